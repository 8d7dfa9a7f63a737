#pragma once

// Common::ReportedInputs: the set of input values one site has already reported. Guest state can
// repeat a bad value on every draw, so sites that warn about guest values warn once per distinct
// value for the process's life. Thread-safe.

#include <mutex>
#include <unordered_set>

#include "common/types.h"

namespace Common {

class ReportedInputs {
public:
    /// True the first time `input` is offered.
    bool FirstTime(u64 input) {
        std::scoped_lock lock{mutex};
        return seen.insert(input).second;
    }

private:
    std::mutex mutex;
    std::unordered_set<u64> seen;
};

} // namespace Common
