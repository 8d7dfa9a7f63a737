/*
 * Recognises names that spell out their NID and converts them directly, while all other names go
 * through the hash.
 */
#include "runtime/nid_rule.h"

#include "common/nid.h"
#include "common/types.h"

namespace Runtime {

namespace {

constexpr std::string_view NidOnlyPrefix = "Func_";

} // namespace

bool IsNidOnlyName(std::string_view name) {
    // Exactly 21 characters pass; a lower-case digit makes the name an ordinary one, which is
    // hashed.
    if (name.size() != NidOnlyPrefix.size() + 16 || !name.starts_with(NidOnlyPrefix)) {
        return false;
    }
    for (const char c : name.substr(NidOnlyPrefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string NidOfFunctionName(std::string_view name) {
    if (!IsNidOnlyName(name)) {
        return Common::NidFromName(name);
    }
    u64 value = 0;
    // Most significant digit first: a name ending in 1F ends with 1 << 4 | 15, which is 31.
    for (const char c : name.substr(NidOnlyPrefix.size())) {
        value = value << 4 | static_cast<u64>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    return Common::NidFromValue(value);
}

} // namespace Runtime
