/*
 * Polls for a trigger file, builds dump file names and writes the dumps. A trigger is consumed by
 * deleting it, so one file asks for one dump. Image bytes go to a temporary file in the target's
 * own directory, which is renamed into place only after the write and the close have both
 * succeeded. Failures are printed and returned as false or as no value; none are thrown on
 * purpose.
 */
#include "video_core/renderer_vulkan/presenter/frame_dump.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace Vulkan {

namespace {

/// Writes all of `bytes` to `fd`; false with errno set on failure.
bool WriteAll(int fd, std::span<const u8> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            // A signal arrived before any byte was written, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may be short: if 600 of 1000 bytes go out, the next call starts at offset 600
        // with 400 left.
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

void ReportFrameDumpFailure(std::string_view message) {
    // The precision bounds the print, because a string_view need not end in a null byte.
    std::printf("Frame dump: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
}

FrameDumpTrigger FrameDumpTrigger::FromEnvironment() {
    const char* value = std::getenv("ZQ_FRAME_DUMP_TRIGGER");
    return FrameDumpTrigger{value == nullptr ? std::nullopt : std::optional<std::string>{value}};
}

bool FrameDumpTrigger::Take() {
    if (!path) {
        return false;
    }
    struct stat info {};
    // lstat looks at the link itself, so a link to a regular file fails the check below.
    if (::lstat(path->c_str(), &info) != 0) {
        // No trigger: no request, and a later trigger of the wrong kind is reported again.
        reported = false;
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        if (!reported) {
            ReportFrameDumpFailure(fmt::format("trigger {} is not a regular file; ignored", *path));
            reported = true;
        }
        return false;
    }
    // Removal comes before the request is granted; a trigger left in place would ask for a dump on
    // every call.
    if (::unlink(path->c_str()) != 0) {
        if (!reported) {
            ReportFrameDumpFailure(
                fmt::format("cannot remove trigger {}: {}", *path, std::strerror(errno)));
            reported = true;
        }
        return false;
    }
    reported = false;
    return true;
}

std::string DumpDirectory() {
    const char* value = std::getenv("ZQ_DUMP_DIR");
    return value == nullptr || value[0] == '\0' ? std::string{"out/dump"} : std::string{value};
}

std::optional<std::string> DumpFilePath(std::string_view directory, std::string_view name,
                                        s32 number, u32 width, u32 height) {
    // For example, name "frame", number 7 and 1920 x 1080 in "out/dump" give
    // "out/dump/frame_007_1920x1080.raw".
    std::string path =
        fmt::format("{}/{}_{:03d}_{}x{}.raw", directory, name, number, width, height);
    if (path.size() > MaxDumpPathBytes) {
        ReportFrameDumpFailure(
            fmt::format("file name of {} bytes is longer than {}; {} image not dumped", path.size(),
                        MaxDumpPathBytes, name));
        return std::nullopt;
    }
    return path;
}

bool WriteDumpFile(const std::string& path, std::span<const u8> bytes) {
    const std::filesystem::path target{path};
    const std::filesystem::path directory = target.parent_path();
    // A bare file name has no parent path, and there is then no directory to make.
    if (!directory.empty()) {
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error) {
            ReportFrameDumpFailure(
                fmt::format("cannot create directory {}: {}", directory.string(), error.message()));
            return false;
        }
    }
    // mkstemp overwrites the six X's in this string, which afterwards holds the real name. Staying
    // in the same directory keeps the later rename within one file system.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        ReportFrameDumpFailure(
            fmt::format("cannot create a temporary file for {}: {}", path, std::strerror(errno)));
        return false;
    }
    // mkstemp makes the file private; a dump is as readable as any other output file.
    ::fchmod(fd, 0644);
    const bool written = WriteAll(fd, bytes);
    // Saved because close may change errno.
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    // Some file systems report a failed write only at close, so its result counts too.
    if (!written || !closed) {
        ReportFrameDumpFailure(fmt::format("cannot write {}: {}", temporary,
                                           std::strerror(written ? errno : write_errno)));
        ::unlink(temporary.c_str());
        return false;
    }
    // The finished file replaces any earlier dump of the same name at once: a reader sees the old
    // file or the whole new one. A link in its place is replaced, not written through.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved before unlink can overwrite it.
        const int rename_errno = errno;
        ::unlink(temporary.c_str());
        ReportFrameDumpFailure(
            fmt::format("cannot put {} in place: {}", path, std::strerror(rename_errno)));
        return false;
    }
    return true;
}

} // namespace Vulkan
