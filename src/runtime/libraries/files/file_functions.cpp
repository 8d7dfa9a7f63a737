/*
 * Exposes each file operation under the names the game calls, in a sceKernel form and a posix form
 * over the same FileSystem method. FileSystem returns a count or 0 on success and a negated host
 * error number on failure; the forms differ only in the helper that turns that result into what
 * the caller expects. No state is kept here, so a change in file behaviour belongs in FileSystem
 * and a change in error reporting in the four helpers.
 */
#include "runtime/libraries/files/file_functions.h"

#include "runtime/libraries/files/file_system.h"
#include "runtime/libraries/kernel/console_errno.h"
#include "runtime/libraries/kernel/guest_errno.h"

namespace Libraries::Files {

namespace {

using Kernel::ConsoleErrnoTable;
using Kernel::ConsoleErrorCode;

/// A core's result as a console function's: counts pass, -errno becomes 0x8002xxxx.
s64 Console64(s64 result) {
    if (result >= 0) {
        return result;
    }
    // The core's result is negated back to a positive host error number, which is what
    // ConsoleErrorCode takes.
    return static_cast<s64>(ConsoleErrorCode(static_cast<int>(-result)));
}

// Narrowing keeps the low 32 bits, where the whole error code lies. It suits results that are 0, a
// descriptor or a small count; byte counts and offsets go through Console64.
s32 Console32(s64 result) {
    return static_cast<s32>(Console64(result));
}

/// A core's result as a POSIX twin's: -errno sets the guest errno and becomes -1.
s64 Posix64(s64 result) {
    if (result >= 0) {
        return result;
    }
    // The errno is touched on failure alone, so a successful call leaves the guest's earlier value
    // in place, as POSIX callers expect.
    Kernel::SetGuestErrno(ConsoleErrnoTable::Translate(static_cast<int>(-result)));
    return -1;
}

// The -1 survives the narrowing unchanged, so callers can compare with it in either width.
s32 Posix32(s64 result) {
    return static_cast<s32>(Posix64(result));
}

FileSystem& Fs() {
    return GetFileSystem();
}

} // namespace

// On success this is a guest descriptor, an index into FileSystem's table and not the host's
// number.
s32 sceKernelOpen(const char* path, s32 flags, s32 mode) {
    return Console32(Fs().Open(path, flags, mode));
}
s32 sceKernelClose(s32 fd) {
    return Console32(Fs().Close(fd));
}
// A count smaller than size passes through as it is, and 0 means the end of the file.
s64 sceKernelRead(s32 fd, void* buffer, u64 size) {
    return Console64(Fs().Read(fd, buffer, size));
}
s64 sceKernelPread(s32 fd, void* buffer, u64 size, s64 offset) {
    return Console64(Fs().Pread(fd, buffer, size, offset));
}
s64 sceKernelWrite(s32 fd, const void* data, u64 size) {
    return Console64(Fs().Write(fd, data, size));
}
s64 sceKernelPwrite(s32 fd, const void* data, u64 size, s64 offset) {
    return Console64(Fs().Pwrite(fd, data, size, offset));
}
// Stays 64 bits wide because the new offset may lie beyond 2 GiB.
s64 sceKernelLseek(s32 fd, s64 offset, s32 whence) {
    return Console64(Fs().Lseek(fd, offset, whence));
}
s32 sceKernelFtruncate(s32 fd, s64 length) {
    return Console32(Fs().Ftruncate(fd, length));
}
s32 sceKernelFsync(s32 fd) {
    return Console32(Fs().Fsync(fd));
}
s32 sceKernelFstat(s32 fd, void* out_stat) {
    return Console32(Fs().Fstat(fd, out_stat));
}
s32 sceKernelStat(const char* path, void* out_stat) {
    return Console32(Fs().Stat(path, out_stat));
}
s32 sceKernelCheckReachability(const char* path) {
    // FileSystem::Stat refuses a null output with EFAULT, so the record is needed even though its
    // contents are dropped.
    ConsoleStat scratch{};
    return Console32(Fs().Stat(path, &scratch));
}
s32 sceKernelMkdir(const char* path, s32 mode) {
    // The second argument selects the operation in FileSystem::ModifyPath: 0 makes a directory, 1
    // removes one and 2 unlinks a file. The numbers must stay in step with the switch there; the
    // mode matters for 0 alone.
    return Console32(Fs().ModifyPath(path, 0, mode));
}
s32 sceKernelRmdir(const char* path) {
    return Console32(Fs().ModifyPath(path, 1, 0));
}
s32 sceKernelUnlink(const char* path) {
    return Console32(Fs().ModifyPath(path, 2, 0));
}
s32 sceKernelRename(const char* old_path, const char* new_path) {
    return Console32(Fs().Rename(old_path, new_path));
}
s32 sceKernelTruncate(const char* path, s64 length) {
    return Console32(Fs().Truncate(path, length));
}
s32 sceKernelGetdirentries(s32 fd, void* buffer, u64 size, s64* base) {
    // base receives the position from before the read, counted in entries.
    return Console32(Fs().ReadDirectoryEntries(fd, buffer, size, base));
}
s32 sceKernelGetdents(s32 fd, void* buffer, u64 size) {
    // Same read without reporting the position; a null base is allowed for that.
    return Console32(Fs().ReadDirectoryEntries(fd, buffer, size, nullptr));
}

// From here on the same core calls are made with the Posix helpers. A parameter changed in one
// form has to be changed in its twin as well.
s32 posix_open(const char* path, s32 flags, s32 mode) {
    return Posix32(Fs().Open(path, flags, mode));
}
s32 posix_close(s32 fd) {
    return Posix32(Fs().Close(fd));
}
s64 posix_read(s32 fd, void* buffer, u64 size) {
    return Posix64(Fs().Read(fd, buffer, size));
}
s64 posix_pread(s32 fd, void* buffer, u64 size, s64 offset) {
    return Posix64(Fs().Pread(fd, buffer, size, offset));
}
s64 posix_write(s32 fd, const void* data, u64 size) {
    return Posix64(Fs().Write(fd, data, size));
}
s64 posix_pwrite(s32 fd, const void* data, u64 size, s64 offset) {
    return Posix64(Fs().Pwrite(fd, data, size, offset));
}
s64 posix_lseek(s32 fd, s64 offset, s32 whence) {
    return Posix64(Fs().Lseek(fd, offset, whence));
}
s32 posix_ftruncate(s32 fd, s64 length) {
    return Posix32(Fs().Ftruncate(fd, length));
}
s32 posix_fsync(s32 fd) {
    return Posix32(Fs().Fsync(fd));
}
s32 posix_fstat(s32 fd, void* out_stat) {
    return Posix32(Fs().Fstat(fd, out_stat));
}
s32 posix_stat(const char* path, void* out_stat) {
    return Posix32(Fs().Stat(path, out_stat));
}
s32 posix_mkdir(const char* path, s32 mode) {
    return Posix32(Fs().ModifyPath(path, 0, mode));
}
s32 posix_rmdir(const char* path) {
    return Posix32(Fs().ModifyPath(path, 1, 0));
}
s32 posix_unlink(const char* path) {
    return Posix32(Fs().ModifyPath(path, 2, 0));
}
s32 posix_rename(const char* old_path, const char* new_path) {
    return Posix32(Fs().Rename(old_path, new_path));
}
s32 posix_truncate(const char* path, s64 length) {
    // For a save that is open for writing this changes the pending temporary, not the file it will
    // replace.
    return Posix32(Fs().Truncate(path, length));
}
s32 posix_access(const char* path, s32 mode) {
    // Works on the path alone and opens nothing; FileSystem keeps the low three bits of mode.
    return Posix32(Fs().Access(path, mode));
}
s32 posix_getdirentries(s32 fd, void* buffer, u64 size, s64* base) {
    return Posix32(Fs().ReadDirectoryEntries(fd, buffer, size, base));
}

} // namespace Libraries::Files
