#pragma once

// The console kernel's file functions and their POSIX twins, over the file system of
// file_system.h. Console functions return 0 (or a count) or 0x80020000 plus the console error
// number (sign-extended for 64-bit counts); the twins store the console number in the guest errno
// and return -1.

#include "common/types.h"

namespace Libraries::Files {

s32 sceKernelOpen(const char* path, s32 flags, s32 mode);
s32 sceKernelClose(s32 fd);
s64 sceKernelRead(s32 fd, void* buffer, u64 size);
s64 sceKernelPread(s32 fd, void* buffer, u64 size, s64 offset);
s64 sceKernelWrite(s32 fd, const void* data, u64 size);
s64 sceKernelPwrite(s32 fd, const void* data, u64 size, s64 offset);
s64 sceKernelLseek(s32 fd, s64 offset, s32 whence);
s32 sceKernelFtruncate(s32 fd, s64 length);
s32 sceKernelFsync(s32 fd);
s32 sceKernelFstat(s32 fd, void* out_stat);
s32 sceKernelStat(const char* path, void* out_stat);
/// Also serves sceKernelChmod and sceKernelUtimes: 0 when the path exists.
s32 sceKernelCheckReachability(const char* path);
s32 sceKernelMkdir(const char* path, s32 mode);
s32 sceKernelRmdir(const char* path);
s32 sceKernelUnlink(const char* path);
s32 sceKernelRename(const char* old_path, const char* new_path);
s32 sceKernelTruncate(const char* path, s64 length);
s32 sceKernelGetdirentries(s32 fd, void* buffer, u64 size, s64* base);
s32 sceKernelGetdents(s32 fd, void* buffer, u64 size);

s32 posix_open(const char* path, s32 flags, s32 mode);
s32 posix_close(s32 fd);
s64 posix_read(s32 fd, void* buffer, u64 size);
s64 posix_pread(s32 fd, void* buffer, u64 size, s64 offset);
s64 posix_write(s32 fd, const void* data, u64 size);
s64 posix_pwrite(s32 fd, const void* data, u64 size, s64 offset);
s64 posix_lseek(s32 fd, s64 offset, s32 whence);
s32 posix_ftruncate(s32 fd, s64 length);
s32 posix_fsync(s32 fd);
s32 posix_fstat(s32 fd, void* out_stat);
s32 posix_stat(const char* path, void* out_stat);
s32 posix_mkdir(const char* path, s32 mode);
s32 posix_rmdir(const char* path);
s32 posix_unlink(const char* path);
s32 posix_rename(const char* old_path, const char* new_path);
s32 posix_truncate(const char* path, s64 length);
s32 posix_access(const char* path, s32 mode);
s32 posix_getdirentries(s32 fd, void* buffer, u64 size, s64* base);

} // namespace Libraries::Files
