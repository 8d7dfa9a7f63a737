#pragma once

// How a console function name gives its NID. Shared by the NID table's generator, the table and
// the test boot-file tool, so that all three name a function the same way.

#include <string>
#include <string_view>

namespace Runtime {

/// True for "Func_" followed by 16 upper-case hexadecimal digits: the name of a function known
/// only by its NID, whose value those digits are.
bool IsNidOnlyName(std::string_view name);

/// The NID of a function name: a NID-only name carries its NID's value; any other name is
/// hashed (Common::NidFromName).
std::string NidOfFunctionName(std::string_view name);

} // namespace Runtime
