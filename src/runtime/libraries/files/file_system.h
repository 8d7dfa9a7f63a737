#pragma once

// The console's file system on the host: the mount table that maps console paths ("/app0/...",
// "/savedata0/...", relative paths) to host paths, and the table of open guest files over host
// descriptors. One mutex guards both tables; it is taken after the save mutex, never before it.
//
// The cores return 0 or a count on success and a negative host error number on failure; the
// console functions in file_functions.h translate those for the game.

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/types.h"
#include "runtime/libraries/files/directory_listing.h"

namespace Libraries::Files {

constexpr std::size_t kMaxMounts = 16;
constexpr std::size_t kGuestPrefixSize = 64;
constexpr std::size_t kMountDirectorySize = 512;
constexpr std::size_t kHostPathSize = 1024;
constexpr int kMaxGuestFiles = 1024;
constexpr int kFirstGuestFile = 3;

struct MountEntry {
    char guest_prefix[kGuestPrefixSize];
    char host_directory[kMountDirectorySize];
};

/// One open guest file. The record is owned by its slot until close takes it out; I/O through a
/// descriptor holds a reference (`io_refs`, under the file-system mutex), and close waits for the
/// last reference before the host descriptor is closed, so a new open can never be handed the
/// same host descriptor while an older read or write still uses it.
struct GuestFileRecord {
    int host_fd = -1;
    /// Set by writes and truncations; only meaningful when `temporary_path` is not empty.
    std::atomic<u32> written{0};
    std::unique_ptr<DirectoryListing> listing;
    /// Index of the next listing entry to return (directories only).
    u64 directory_position = 0;
    char guest_path[512] = {};
    /// For a safe save: the file the temporary replaces at close, and the temporary itself.
    std::string final_path;
    std::string temporary_path;
    u32 io_refs = 0;
};

struct FileStatistics {
    u64 opened;
    u64 reads;
    u64 bytes_read;
    u64 writes;
    u64 not_found;
};

/// The process-wide mount and open-file tables (one instance, `GetFileSystem`).
class FileSystem {
public:
    /// Adds or replaces a mount. Silently does nothing when the table is full or a string is too
    /// long. A "/savedata" prefix also deletes interrupted safe-save temporaries below `host_dir`.
    void MountGuestPath(const char* guest_prefix, const char* host_dir);

    /// Removes the mount with exactly this prefix (the last entry moves into its place); true when
    /// one was removed.
    bool UnmountGuestPath(const char* guest_prefix);

    /// Maps a console path; 0 or a positive host error number (2, 13, 36).
    int MapGuestPath(const char* guest_path, char (&host)[kHostPathSize]);

    /// Replaces `host` by the temporary of the open safe save whose final path it is, OR-ing
    /// `mark` into that record's written flag; nothing when no such save is open.
    void RedirectToPendingSave(char (&host)[kHostPathSize], u32 mark);

    /// The cores of the file functions. Results: >= 0 success, < 0 a negated host error number.
    s64 Open(const char* guest_path, s32 console_flags, s32 mode);
    s64 Close(s32 fd);
    s64 Read(s32 fd, void* buffer, u64 size);
    s64 Pread(s32 fd, void* buffer, u64 size, s64 offset);
    s64 Write(s32 fd, const void* data, u64 size);
    s64 Pwrite(s32 fd, const void* data, u64 size, s64 offset);
    s64 Lseek(s32 fd, s64 offset, s32 whence);
    s64 Ftruncate(s32 fd, s64 length);
    s64 Fsync(s32 fd);
    s64 Fstat(s32 fd, void* out_stat);
    s64 Stat(const char* guest_path, void* out_stat);
    s64 ModifyPath(const char* guest_path, int kind, s32 mode);
    s64 Rename(const char* old_path, const char* new_path);
    s64 Truncate(const char* guest_path, s64 length);
    s64 Access(const char* guest_path, s32 mode);
    s64 ReadDirectoryEntries(s32 fd, void* buffer, u64 size, s64* base);

    FileStatistics Statistics() const;

private:
    class IoRef;

    int MapLocked(const char* guest_path, char (&host)[kHostPathSize]);
    void RemoveInterruptedSavesLocked(const std::string& directory, int depth);
    s64 Register(std::unique_ptr<GuestFileRecord> record);
    s64 OpenSafeSave(const char* guest_path, const std::string& final_path, const char* current,
                     int host_flags, s32 mode);

    mutable std::mutex mutex_;
    std::condition_variable io_done_;
    std::array<MountEntry, kMaxMounts> mounts_{};
    std::size_t mount_count_ = 0;
    std::array<std::unique_ptr<GuestFileRecord>, kMaxGuestFiles> files_;

    std::atomic<u32> temporary_sequence_{0};
    std::atomic<u64> opened_{0};
    std::atomic<u64> reads_{0};
    std::atomic<u64> bytes_read_{0};
    std::atomic<u64> writes_{0};
    std::atomic<u64> not_found_{0};
};

FileSystem& GetFileSystem();

/// True for paths the game may not create, change or remove: relative paths and "/app0" or
/// "/hostapp" and everything below them.
bool IsReadOnlyGuestPath(const char* guest_path);

/// Console open flags to host open flags (close-on-exec always added).
int ConvertOpenFlags(s32 console_flags);

/// The 120-byte console stat record.
struct ConsoleStat {
    u32 device;
    u32 inode;
    u16 mode;
    u16 link_count;
    u32 user_id;
    u32 group_id;
    u32 special_device;
    s64 access_time[2];
    s64 modification_time[2];
    s64 change_time[2];
    s64 size;
    s64 blocks;
    u32 block_size;
    u32 flags;
    u32 generation;
    u32 spare;
    s64 birth_time[2];
};
static_assert(sizeof(ConsoleStat) == 120);

} // namespace Libraries::Files
