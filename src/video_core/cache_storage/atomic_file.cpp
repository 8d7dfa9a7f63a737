#include "video_core/cache_storage/atomic_file.h"

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/error.h"
#include "common/io_file.h"
#include "common/logging/log.h"

namespace Storage {
namespace {

// The file object hands data to the kernel only; the kernel's copy must reach the disk before
// the rename, or a power loss can leave the new name on an empty or partial file. A descriptor of
// its own is enough: synchronisation applies to the file, not to the descriptor.
bool SyncFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int saved_errno = errno;
    ::close(fd);
    errno = saved_errno;
    return synced;
}

template <typename T>
std::optional<std::vector<T>> ReadWhole(const std::filesystem::path& path) {
    Common::IoFile file{path, Common::FileAccessMode::Read, Common::FileType::Binary};
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    const u64 size = file.GetSize();
    std::vector<T> data(size / sizeof(T));
    const Common::IoResult body = file.ReadRaw(data.data(), sizeof(T), data.size());
    if (!body.Ok()) {
        return std::nullopt;
    }
    // What follows the elements must be exactly the ignored remainder and then the end: more or
    // fewer bytes mean the size was taken from another file than the one opened (a rename in
    // between) or the file changed under the read.
    std::array<u8, sizeof(T) + 1> tail{};
    const Common::IoResult rest = file.ReadRaw(tail.data(), 1, tail.size());
    if (!rest.Ok()) {
        return std::nullopt;
    }
    if (body.count != data.size() || rest.count != size % sizeof(T)) {
        LOG_ERROR(Common_Filesystem,
                  "File at path={} changed while read: {} bytes expected; ignored", path.string(),
                  size);
        return std::nullopt;
    }
    return data;
}

} // namespace

bool WriteThroughTemporary(const std::filesystem::path& target,
                           const std::filesystem::path& temporary, std::span<const u8> bytes,
                           const BeforeRenameHook& before_rename) {
    bool ok = false;
    {
        Common::IoFile file{temporary, Common::FileAccessMode::Create, Common::FileType::Binary};
        if (!file.IsOpen()) {
            // Logged by the file object; a failed open leaves no file behind to remove.
            return false;
        }
        const Common::IoResult written = file.WriteRaw(bytes.data(), 1, bytes.size());
        if (!written.Ok()) {
            // Logged by the file object.
        } else if (written.count != bytes.size()) {
            LOG_ERROR(Common_Filesystem, "Failed to write {}: {} of {} bytes written",
                      temporary.string(), written.count, bytes.size());
        } else if (!file.Flush()) {
            LOG_ERROR(Common_Filesystem, "Failed to flush {}: {}", temporary.string(),
                      Common::GetErrnoMessage());
        } else if (!SyncFile(temporary)) {
            LOG_ERROR(Common_Filesystem, "Failed to synchronise {}: {}", temporary.string(),
                      Common::GetErrnoMessage());
        } else {
            ok = true;
        }
    }
    if (ok) {
        if (before_rename) {
            before_rename(temporary);
        }
        std::error_code ec;
        std::filesystem::rename(temporary, target, ec);
        if (ec) {
            LOG_ERROR(Common_Filesystem, "Failed to rename {} to {}: {}", temporary.string(),
                      target.string(), ec.message());
            ok = false;
        }
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
    }
    return ok;
}

std::optional<std::vector<u8>> ReadWholeFile(const std::filesystem::path& path) {
    return ReadWhole<u8>(path);
}

std::optional<std::vector<u32>> ReadWholeWordFile(const std::filesystem::path& path) {
    return ReadWhole<u32>(path);
}

} // namespace Storage
