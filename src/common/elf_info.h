#pragma once

// The GPU layer's record of the game it serves, filled once from the game's param.sfo values when
// the GPU layer starts and only read afterwards.

#include <string>
#include <string_view>

#include "common/types.h"

namespace Common {

class ElfInfo {
public:
    /// The process's record, created empty (not initialised) on the first call; never fails. The
    /// first call and the filling happen on the main thread before other threads read it.
    static ElfInfo& Instance();

    bool initialized = false;
    /// The title identifier; "UNKNOWN" when the runtime passed none.
    std::string game_serial;
    std::string title;
    std::string app_version;
    u32 sdk_version = 0;
    u32 psf_attributes = 0;
};

/// The title identifier of the record. `initialized` is the record's filled flag: false is a broken
/// invariant of the GPU layer and ends the process through the GPU assertion stop (status 23).
std::string_view GameSerial(bool initialized);

} // namespace Common
