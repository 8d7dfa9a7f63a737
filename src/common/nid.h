#pragma once

// Console symbol identifiers (NIDs): the 11-character names that import tables use for functions
// and data. A NID carries a 64-bit value; for named symbols that value is derived from the name.

#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Common {

/// The NID of a symbol name: SHA-1 over the name followed by a fixed 16-byte suffix, the first
/// eight digest bytes read as a little-endian value, then NidFromValue.
std::string NidFromName(std::string_view name);

/// The 11-character text of a 64-bit NID value: the value (most significant byte first) followed
/// by two zero bits, as eleven 6-bit digits over A-Z, a-z, 0-9, '+', '-'.
std::string NidFromValue(u64 value);

/// The value of an 11-character NID, or nothing when the text is not one.
std::optional<u64> NidToValue(std::string_view nid);

/// "Func_" and the value's 16 upper-case hexadecimal digits: the name of a symbol known only by
/// its NID.
std::string FuncNameFromNid(u64 value);

} // namespace Common
