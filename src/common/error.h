#pragma once

#include <string>

namespace Common {

/// The text of the calling thread's current errno.
std::string GetErrnoMessage();

} // namespace Common
