#include "common/error.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace Common {

std::string GetErrnoMessage() {
    std::array<char, 255> buffer{};
    // The GNU strerror_r returns a pointer to the text, which may be a static string rather than
    // the buffer.
    return strerror_r(errno, buffer.data(), buffer.size());
}

} // namespace Common
