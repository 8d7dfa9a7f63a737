/*
 * Carries out the game's file calls on the host. Paths are translated through a mount table, and
 * guest descriptors index a table of records that hold the host descriptors; failures come back as
 * negated host error numbers. mutex_ guards both tables, while reads and writes run outside it
 * under an IoRef, whose count Close waits for. A regular file opened for writing under /savedata
 * is written to a temporary beside it, which Close renames into place. Until then Open, Stat,
 * Access and Truncate on that path are redirected to the temporary, so the game sees its own
 * changes.
 */
#include "runtime/libraries/files/file_system.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Libraries::Files {

namespace {

// The console's bits differ from the host's, so they must go through ConvertOpenFlags: 0x400
// truncates here, while on x86 Linux it is O_APPEND.
constexpr s32 kConsoleAccessMode = 0x3;
constexpr s32 kConsoleNonBlocking = 0x4;
constexpr s32 kConsoleAppend = 0x8;
constexpr s32 kConsoleSync = 0x80;
constexpr s32 kConsoleCreate = 0x200;
constexpr s32 kConsoleTruncate = 0x400;
constexpr s32 kConsoleExclusive = 0x800;
constexpr s32 kConsoleDirectory = 0x20000;
/// Write-only, read-write, append, create, truncate, exclusive: refused on read-only paths.
constexpr s32 kConsoleChangingFlags = 0xE0B;

constexpr std::size_t kCopyPiece = 64 * 1024;

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

/// True when `path` is `prefix` or lies below it.
bool IsAtOrBelow(const char* path, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    // The character after the prefix must end a component, so "/app0/x" is below "/app0" but
    // "/app01" is not. Equal first characters ensure that path[length] can be read.
    return std::strncmp(path, prefix, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

bool IsSaveDataPath(const char* guest_path) {
    // A plain prefix test on purpose of matching names such as "/savedata0/slot.dat" too, which
    // IsAtOrBelow would refuse.
    return StartsWith(guest_path, "/savedata");
}

bool HasDotDotComponent(const char* path) {
    // Finds ".." only as a whole component: "/app0/../x" is caught, while "a..b" and "..." are
    // ordinary names. Stepping by one character also examines overlapping dots.
    for (const char* p = path; (p = std::strstr(p, "..")) != nullptr; ++p) {
        const bool starts = p == path || p[-1] == '/';
        const bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

bool AudioTraceOn() {
    // The variable is read once, at the first traced call; changing it later has no effect.
    static const bool on = [] {
        const char* value = std::getenv("ZQ_AUDIO_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

/// Retries a read or write interrupted by a signal.
template <typename Call>
ssize_t Retrying(Call call) {
    ssize_t result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

/// Copies `from` into `to`; 0 or a host error number (5 when the host reports none).
int CopyFile(int from, int to) {
    // The nothrow form turns a failed allocation into ENOMEM, so the caller can remove its
    // half-made temporary.
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kCopyPiece]);
    if (!piece) {
        return ENOMEM;
    }
    for (;;) {
        const ssize_t got = Retrying([&] { return ::read(from, piece.get(), kCopyPiece); });
        if (got < 0) {
            return errno != 0 ? errno : EIO;
        }
        if (got == 0) {
            return 0;
        }
        // A write may take fewer bytes than offered, so the rest of the piece is offered again.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                Retrying([&] { return ::write(to, piece.get() + done, got - done); });
            if (put <= 0) {
                // A write of 0 bytes is treated as an error, as retrying it could loop forever.
                return put < 0 && errno != 0 ? errno : EIO;
            }
            done += put;
        }
    }
}

/// Touches every 4 KiB page of the destination before a host read, so that a page the GPU
/// layer watches is made writable by its own fault handling rather than failing the read. The
/// touch is a locked add of 0: it cannot undo a byte that another thread stores meanwhile.
void TouchDestination(void* buffer, u64 size) {
    if (size == 0) {
        return;
    }
    auto* bytes = static_cast<u8*>(buffer);
    // The first page is touched at the buffer's own start, because its page boundary may lie
    // before the buffer.
    __atomic_fetch_add(bytes, u8{0}, __ATOMIC_RELAXED);
    const uintptr_t start = reinterpret_cast<uintptr_t>(bytes);
    // Goes on from the next page boundary. For a start of 0x1F00 and a size of 0x300 it touches
    // 0x2000 and stops at 0x3000. The buffer must be writable over the full size asked for, even
    // where the read returns less.
    for (uintptr_t page = (start | 4095) + 1; page < start + size; page += 4096) {
        __atomic_fetch_add(reinterpret_cast<u8*>(page), u8{0}, __ATOMIC_RELAXED);
    }
}

// Fills a zeroed local record first, so fields not set here reach the game as 0, and copies it out
// without relying on the alignment of out. Device and inode numbers are cut to 32 bits. struct
// stat has no creation time, so the status change time stands in for birth_time. Callers check out
// for null.
void FillStat(const struct stat& st, void* out) {
    ConsoleStat record{};
    record.device = static_cast<u32>(st.st_dev);
    record.inode = static_cast<u32>(st.st_ino);
    record.mode = static_cast<u16>(st.st_mode);
    record.link_count = static_cast<u16>(st.st_nlink);
    record.access_time[0] = st.st_atim.tv_sec;
    record.access_time[1] = st.st_atim.tv_nsec;
    record.modification_time[0] = st.st_mtim.tv_sec;
    record.modification_time[1] = st.st_mtim.tv_nsec;
    record.change_time[0] = st.st_ctim.tv_sec;
    record.change_time[1] = st.st_ctim.tv_nsec;
    record.size = st.st_size;
    record.blocks = st.st_blocks;
    record.block_size = static_cast<u32>(st.st_blksize);
    record.birth_time[0] = st.st_ctim.tv_sec;
    record.birth_time[1] = st.st_ctim.tv_nsec;
    std::memcpy(out, &record, sizeof(record));
}

// A rename is recorded in the directory, so flushing the file alone would not make the new name
// survive a power loss. This is best effort: a failure is not reported.
void FlushDirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const int fd =
        ::open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

} // namespace

// A reference to an open record for the length of one I/O call (see GuestFileRecord).
class FileSystem::IoRef {
public:
    IoRef(FileSystem& fs, s32 fd) : fs_(fs) {
        // Descriptors below kFirstGuestFile are the host's own of the same number. They have no
        // record, so nothing is counted and record_ stays null.
        if (fd >= 0 && fd < kFirstGuestFile) {
            host_fd_ = fd;
            return;
        }
        // An unknown descriptor leaves host_fd_ at -1. The constructor reports nothing itself, so
        // callers must ask Valid() before using the descriptor.
        if (fd < kFirstGuestFile || fd >= kMaxGuestFiles) {
            return;
        }
        std::scoped_lock lock(fs_.mutex_);
        GuestFileRecord* record = fs_.files_[fd].get();
        if (record != nullptr && record->host_fd >= 0) {
            record_ = record;
            host_fd_ = record->host_fd;
            // Counted under the same lock as the lookup; otherwise Close could take the record in
            // between. While the count is above 0 Close does not destroy the record, which keeps
            // the raw pointer usable without the lock.
            ++record->io_refs;
        }
    }
    ~IoRef() {
        if (record_ == nullptr) {
            return;
        }
        std::scoped_lock lock(fs_.mutex_);
        if (--record_->io_refs == 0) {
            // io_done_ serves every descriptor, so all waiters are woken and each checks its own
            // record's count.
            fs_.io_done_.notify_all();
        }
    }
    // A copy would release the same reference twice.
    IoRef(const IoRef&) = delete;
    IoRef& operator=(const IoRef&) = delete;

    bool Valid() const { return host_fd_ >= 0; }
    int HostFd() const { return host_fd_; }
    /// Marks a safe save as written (no effect on other records).
    void MarkWritten() {
        if (record_ != nullptr && !record_->temporary_path.empty()) {
            record_->written.store(1);
        }
    }
    const GuestFileRecord* Record() const { return record_; }

private:
    FileSystem& fs_;
    GuestFileRecord* record_ = nullptr;
    int host_fd_ = -1;
};

FileSystem& GetFileSystem() {
    static FileSystem file_system;
    return file_system;
}

bool IsReadOnlyGuestPath(const char* guest_path) {
    // A null or empty path is not called read-only, so the mapping that follows can report ENOENT
    // instead of EROFS.
    if (guest_path == nullptr || guest_path[0] == '\0') {
        return false;
    }
    // Relative paths count as read-only because MapLocked places them under /app0.
    return guest_path[0] != '/' || IsAtOrBelow(guest_path, "/app0") ||
           IsAtOrBelow(guest_path, "/hostapp");
}

int ConvertOpenFlags(s32 console_flags) {
    int flags = O_CLOEXEC;
    // The value 3 has no meaning of its own and is opened for reading and writing like 2. As a
    // whole example, 0x601 becomes O_WRONLY, O_CREAT and O_TRUNC plus the O_CLOEXEC that every
    // open gets.
    switch (console_flags & kConsoleAccessMode) {
    case 0:
        flags |= O_RDONLY;
        break;
    case 1:
        flags |= O_WRONLY;
        break;
    default:
        flags |= O_RDWR;
        break;
    }
    if (console_flags & kConsoleNonBlocking)
        flags |= O_NONBLOCK;
    if (console_flags & kConsoleAppend)
        flags |= O_APPEND;
    if (console_flags & kConsoleSync)
        flags |= O_SYNC;
    if (console_flags & kConsoleCreate)
        flags |= O_CREAT;
    if (console_flags & kConsoleTruncate)
        flags |= O_TRUNC;
    if (console_flags & kConsoleExclusive)
        flags |= O_EXCL;
    if (console_flags & kConsoleDirectory)
        flags |= O_DIRECTORY;
    return flags;
}

// Mounting a prefix again points the existing entry at the new directory. A full table, or a name
// that does not fit its array with the terminator, leaves the table unchanged, and the caller is
// not told.
void FileSystem::MountGuestPath(const char* guest_prefix, const char* host_dir) {
    std::scoped_lock lock(mutex_);
    MountEntry* entry = nullptr;
    for (std::size_t i = 0; i < mount_count_; ++i) {
        if (std::strcmp(mounts_[i].guest_prefix, guest_prefix) == 0) {
            entry = &mounts_[i];
        }
    }
    if (entry == nullptr) {
        if (mount_count_ >= kMaxMounts || std::strlen(guest_prefix) >= kGuestPrefixSize ||
            std::strlen(host_dir) >= kMountDirectorySize) {
            return;
        }
        entry = &mounts_[mount_count_++];
        std::snprintf(entry->guest_prefix, sizeof(entry->guest_prefix), "%s", guest_prefix);
    } else if (std::strlen(host_dir) >= kMountDirectorySize) {
        return;
    }
    std::snprintf(entry->host_directory, sizeof(entry->host_directory), "%s", host_dir);
    // Leftover temporaries are cleared when save data is mounted. The lock is still held, as the
    // helper needs for reading files_.
    if (StartsWith(guest_prefix, "/savedata")) {
        RemoveInterruptedSavesLocked(host_dir, 0);
    }
}

bool FileSystem::UnmountGuestPath(const char* guest_prefix) {
    std::scoped_lock lock(mutex_);
    for (std::size_t i = 0; i < mount_count_; ++i) {
        if (std::strcmp(mounts_[i].guest_prefix, guest_prefix) == 0) {
            // The last entry fills the gap, which changes the table's order. That is harmless
            // because MapLocked picks by prefix length and not by position.
            mounts_[i] = mounts_[mount_count_ - 1];
            mounts_[--mount_count_] = MountEntry{};
            return true;
        }
    }
    return false;
}

int FileSystem::MapGuestPath(const char* guest_path, char (&host)[kHostPathSize]) {
    return MapLocked(guest_path, host);
}

// Takes mutex_ itself, so callers come without it. Returns 0 or a positive host error number,
// which the public methods negate. host is usable only after a 0.
int FileSystem::MapLocked(const char* guest_path, char (&host)[kHostPathSize]) {
    if (guest_path == nullptr || guest_path[0] == '\0') {
        return ENOENT;
    }
    char full[kHostPathSize];
    // Relative paths start at /app0: "data/a.bin" becomes "/app0/data/a.bin".
    const int length = guest_path[0] == '/'
                           ? std::snprintf(full, sizeof(full), "%s", guest_path)
                           : std::snprintf(full, sizeof(full), "/app0/%s", guest_path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(full)) {
        return ENAMETOOLONG;
    }
    // Refused before the lookup, since such a component could climb out of the mount's host
    // directory.
    if (HasDotDotComponent(full)) {
        return EACCES;
    }
    std::scoped_lock lock(mutex_);
    const MountEntry* best = nullptr;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < mount_count_; ++i) {
        const std::size_t prefix_length = std::strlen(mounts_[i].guest_prefix);
        // The longest matching prefix wins: with mounts on "/app0" and "/app0/patch", the path
        // "/app0/patch/a" uses the second. Starting best_length at 0 means an empty prefix is not
        // chosen.
        if (prefix_length > best_length && IsAtOrBelow(full, mounts_[i].guest_prefix)) {
            best = &mounts_[i];
            best_length = prefix_length;
        }
    }
    if (best == nullptr) {
        std::fprintf(stderr, "Runtime: no mount for guest path %s\n", guest_path);
        return ENOENT;
    }
    const int written =
        std::snprintf(host, sizeof(host), "%s%s", best->host_directory, full + best_length);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof(host)) {
        // Clears the cut-off path, which could otherwise name a different file.
        host[0] = '\0';
        return ENAMETOOLONG;
    }
    return 0;
}

// Swaps host for the temporary of a save still open for writing on exactly that host path, and
// leaves it alone when there is none. A mark of 1 also flags the save as written, for callers
// about to change it; a mark of 0 just looks.
void FileSystem::RedirectToPendingSave(char (&host)[kHostPathSize], u32 mark) {
    std::scoped_lock lock(mutex_);
    for (const auto& record : files_) {
        if (record && !record->temporary_path.empty() && record->final_path == host) {
            std::snprintf(host, sizeof(host), "%s", record->temporary_path.c_str());
            record->written.fetch_or(mark);
            return;
        }
    }
}

// Called with mutex_ held, because it compares against files_. Deletes temporaries that no open
// record claims, such as those left when the process ended during a save.
void FileSystem::RemoveInterruptedSavesLocked(const std::string& directory, int depth) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and "..", without which the recursion would circle or climb, and with them
        // every hidden name.
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = directory + "/" + entry->d_name;
        if (path.size() >= kHostPathSize) {
            continue;
        }
        if (IsSaveTemporaryName(entry->d_name)) {
            // A save still being written may sit in this directory when it is mounted again; its
            // temporary must stay.
            const bool open = std::any_of(files_.begin(), files_.end(), [&](const auto& record) {
                return record && record->temporary_path == path;
            });
            if (!open && ::unlink(path.c_str()) == 0) {
                std::printf("Runtime: removed %s (a save interrupted earlier; the file it would "
                            "have replaced is intact)\n",
                            path.c_str());
            }
            continue;
        }
        bool is_directory = entry->d_type == DT_DIR;
        // Some file systems do not report a type. lstat does not follow links, so a link to a
        // directory is not entered.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_directory = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        // The mounted directory has depth 0, so four levels of subdirectories below it are
        // searched.
        if (is_directory && depth < 4) {
            RemoveInterruptedSavesLocked(path, depth + 1);
        }
    }
    closedir(dir);
}

// Gives the record the lowest free slot, whose index is the descriptor the game sees. On a full
// table the record is dropped, but closing the host descriptor, and removing any temporary, is
// left to the caller.
s64 FileSystem::Register(std::unique_ptr<GuestFileRecord> record) {
    std::scoped_lock lock(mutex_);
    for (int fd = kFirstGuestFile; fd < kMaxGuestFiles; ++fd) {
        if (!files_[fd]) {
            files_[fd] = std::move(record);
            opened_.fetch_add(1, std::memory_order_relaxed);
            return fd;
        }
    }
    return -EMFILE;
}

// Prepares a save so that final_path keeps its old contents until Close. current is the file with
// the present contents: final_path itself, or the temporary of another open save on it. Every
// failure after the temporary exists removes it again.
s64 FileSystem::OpenSafeSave(const char* guest_path, const std::string& final_path,
                             const char* current, int host_flags, s32 mode) {
    struct stat st {};
    const bool exists = ::stat(current, &st) == 0;
    // The create and exclusive rules are checked by hand against the real file; the temporary is a
    // new name, so the host's open could not apply them.
    if (exists && (host_flags & O_CREAT) && (host_flags & O_EXCL)) {
        return -EEXIST;
    }
    if (!exists && !(host_flags & O_CREAT)) {
        return -ENOENT;
    }
    std::string temporary;
    try {
        temporary =
            final_path + "." + std::to_string(temporary_sequence_.fetch_add(1) + 1) + ".zqsave";
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    const int temp_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (temp_fd < 0) {
        return -errno;
    }
    // Without truncation the game expects the old bytes to be there, for example when it rewrites
    // only a header, so they are copied in first.
    if (exists && !(host_flags & O_TRUNC)) {
        const int source = ::open(current, O_RDONLY | O_CLOEXEC);
        const int error = source < 0 ? errno : CopyFile(source, temp_fd);
        if (source >= 0) {
            ::close(source);
        }
        if (error != 0) {
            ::close(temp_fd);
            ::unlink(temporary.c_str());
            return -error;
        }
    }
    ::close(temp_fd);
    // Opened again with the access mode and append or sync flags the game asked for. Creation and
    // truncation are already done, and O_EXCL together with O_CREAT would now fail on the existing
    // temporary.
    const int fd = ::open(temporary.c_str(), host_flags & ~(O_CREAT | O_EXCL | O_TRUNC),
                          mode == 0 ? 0644 : mode);
    if (fd < 0) {
        // errno is saved first, as unlink may overwrite it.
        const int error = errno;
        ::unlink(temporary.c_str());
        return -error;
    }
    auto record = std::make_unique<GuestFileRecord>();
    record->host_fd = fd;
    std::snprintf(record->guest_path, sizeof(record->guest_path), "%s", guest_path);
    record->final_path = final_path;
    record->temporary_path = temporary;
    // Register takes the record, so fd and temporary are used for the cleanup below.
    const s64 result = Register(std::move(record));
    if (result < 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
    }
    return result;
}

namespace {

// Logs the first 32 opens that end up inside the mods directory. It works only with ZQ_MOD_TRACE
// starting with 1 and ZQ_MODS_DIR set, both read once.
void TraceModOpen(const char* guest_path, const char* host_path) {
    static const char* const mods_dir = [] {
        const char* trace = std::getenv("ZQ_MOD_TRACE");
        const char* dir = std::getenv("ZQ_MODS_DIR");
        return trace != nullptr && trace[0] == '1' ? dir : nullptr;
    }();
    static std::atomic<int> traced{0};
    if (mods_dir == nullptr || traced.load(std::memory_order_relaxed) >= 32) {
        return;
    }
    char resolved[PATH_MAX];
    char resolved_mods[PATH_MAX];
    // Both paths are resolved, so a link elsewhere that leads into the mods directory is
    // recognised too.
    if (realpath(host_path, resolved) == nullptr || realpath(mods_dir, resolved_mods) == nullptr) {
        return;
    }
    const std::size_t length = std::strlen(resolved_mods);
    // The separator test keeps a sibling such as "mods2" from matching "mods".
    if (std::strncmp(resolved, resolved_mods, length) != 0 ||
        (resolved[length] != '/' && resolved[length] != '\\')) {
        return;
    }
    // Several threads may pass the earlier test together; the count taken here holds the output to
    // 32 lines.
    if (traced.fetch_add(1) < 32) {
        std::printf("Mods: open %s -> %s\n", guest_path, resolved);
    }
}

} // namespace

s64 FileSystem::Open(const char* guest_path, s32 console_flags, s32 mode) {
    // Checked before mapping, so a write, create or truncate request under these paths fails
    // without touching the host.
    if (IsReadOnlyGuestPath(guest_path) && (console_flags & kConsoleChangingFlags) != 0) {
        return -EROFS;
    }
    char host[kHostPathSize];
    if (const int error = MapGuestPath(guest_path, host)) {
        return -error;
    }
    // Kept before the redirect below changes host: the safe save needs the real name for its
    // rename, and the redirected one for the present contents.
    const std::string final_path = host;
    const bool save_data = IsSaveDataPath(guest_path);
    if (save_data) {
        RedirectToPendingSave(host, 0);
    }
    const int host_flags = ConvertOpenFlags(console_flags);
    const mode_t host_mode = mode == 0 ? 0644 : static_cast<mode_t>(mode);
    const char* open_path = host;
    if (save_data && (console_flags & kConsoleAccessMode) != 0) {
        struct stat st {};
        // A missing file or a regular one is written through a temporary. Anything else, such as a
        // directory, is opened directly and gets the host's own answer.
        if (::stat(host, &st) != 0 || S_ISREG(st.st_mode)) {
            return OpenSafeSave(guest_path, final_path, host, host_flags, mode);
        }
        open_path = final_path.c_str();
    }
    const int fd = ::open(open_path, host_flags, host_mode);
    if (fd < 0) {
        // Saved before printing, which may change errno.
        const int error = errno;
        if (error == ENOENT) {
            not_found_.fetch_add(1, std::memory_order_relaxed);
            std::printf("Runtime: open(%s) -> not found\n", guest_path);
        }
        return -error;
    }
    auto record = std::make_unique<GuestFileRecord>();
    record->host_fd = fd;
    std::snprintf(record->guest_path, sizeof(record->guest_path), "%s", guest_path);
    struct stat st {};
    // The entries are read once at opening, so later changes to the directory do not shift the
    // positions the game reads by.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        try {
            record->listing = std::make_unique<DirectoryListing>(ListDirectory(fd, open_path));
        } catch (const std::bad_alloc&) {
            std::fputs("Out of memory listing directory\n", stderr);
            std::exit(1);
        }
    }
    const s64 result = Register(std::move(record));
    // The table was full, so the host descriptor has no owner and is closed here.
    if (result < 0) {
        ::close(fd);
        return result;
    }
    if (AudioTraceOn() && std::strstr(guest_path, "sound/") != nullptr) {
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", guest_path,
                    static_cast<int>(result), static_cast<long long>(st.st_size));
    }
    TraceModOpen(guest_path, open_path);
    return result;
}

s64 FileSystem::Close(s32 fd) {
    // These belong to the host process, so the game's close is reported as done and has no effect.
    if (fd >= 0 && fd < kFirstGuestFile) {
        return 0;
    }
    if (fd < kFirstGuestFile || fd >= kMaxGuestFiles) {
        return -EBADF;
    }
    std::unique_ptr<GuestFileRecord> record;
    {
        // The lookup and the release of the slot happen under one lock, so of two threads closing
        // the same descriptor one gets the record and the other EBADF.
        std::unique_lock lock(mutex_);
        if (!files_[fd]) {
            return -EBADF;
        }
        record = std::move(files_[fd]);
        // The slot is free again, but the host descriptor stays open until the reads and
        // writes that started before the close have finished.
        io_done_.wait(lock, [&] { return record->io_refs == 0; });
    }
    record->listing.reset();
    if (record->temporary_path.empty()) {
        ::close(record->host_fd);
        return 0;
    }
    // No write or truncate was marked on this save, so the temporary is dropped and the existing
    // file is left alone.
    if (record->written.load() == 0) {
        ::close(record->host_fd);
        ::unlink(record->temporary_path.c_str());
        return 0;
    }
    // Flushed before the rename. In the other order a power loss could leave the final name on
    // data that was not yet stored.
    int error = fsync(record->host_fd) != 0 ? errno : 0;
    ::close(record->host_fd);
    // Both names share a directory, so the rename replaces the old file in one step and a reader
    // sees either the old or the new one.
    if (error == 0 && ::rename(record->temporary_path.c_str(), record->final_path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        std::fprintf(stderr, "Runtime: save file %s not replaced (%s); the old one is kept\n",
                     record->guest_path, std::strerror(error));
        ::unlink(record->temporary_path.c_str());
        return -error;
    }
    // Comes last, as it makes the rename just done durable.
    FlushDirectoryOf(record->final_path);
    return 0;
}

s64 FileSystem::Read(s32 fd, void* buffer, u64 size) {
    // Holds the descriptor open until the method returns, so a Close on another thread waits for
    // this read.
    IoRef ref(*this, fd);
    if (!ref.Valid()) {
        return -EBADF;
    }
    TouchDestination(buffer, size);
    const ssize_t got = ::read(ref.HostFd(), buffer, size);
    if (got < 0) {
        const int error = errno;
        if (AudioTraceOn()) {
            std::printf("Audio trace: read(fd %d, %llu) failed, errno %d\n", fd,
                        static_cast<unsigned long long>(size), error);
        }
        return -error;
    }
    // Failed reads have returned by now, so the statistics count successful ones, including those
    // that return 0 at the end of the file.
    reads_.fetch_add(1, std::memory_order_relaxed);
    bytes_read_.fetch_add(static_cast<u64>(got), std::memory_order_relaxed);
    return got;
}

s64 FileSystem::Pread(s32 fd, void* buffer, u64 size, s64 offset) {
    IoRef ref(*this, fd);
    if (!ref.Valid()) {
        return -EBADF;
    }
    TouchDestination(buffer, size);
    // Reads at the given offset without moving the descriptor's own position, so threads sharing
    // it do not disturb each other.
    const ssize_t got = ::pread(ref.HostFd(), buffer, size, offset);
    if (got < 0) {
        const int error = errno;
        if (AudioTraceOn()) {
            std::printf("Audio trace: pread(fd %d, %llu @%lld) failed, errno %d\n", fd,
                        static_cast<unsigned long long>(size), static_cast<long long>(offset),
                        error);
        }
        return -error;
    }
    reads_.fetch_add(1, std::memory_order_relaxed);
    bytes_read_.fetch_add(static_cast<u64>(got), std::memory_order_relaxed);
    return got;
}

s64 FileSystem::Write(s32 fd, const void* data, u64 size) {
    IoRef ref(*this, fd);
    if (!ref.Valid()) {
        return -EBADF;
    }
    // This mark is what makes Close rename a safe save into place instead of discarding it.
    ref.MarkWritten();
    const ssize_t put = ::write(ref.HostFd(), data, size);
    if (put < 0) {
        return -errno;
    }
    writes_.fetch_add(1, std::memory_order_relaxed);
    return put;
}

s64 FileSystem::Pwrite(s32 fd, const void* data, u64 size, s64 offset) {
    IoRef ref(*this, fd);
    if (!ref.Valid()) {
        return -EBADF;
    }
    ref.MarkWritten();
    const ssize_t put = ::pwrite(ref.HostFd(), data, size, offset);
    return put < 0 ? -errno : put;
}

s64 FileSystem::Ftruncate(s32 fd, s64 length) {
    IoRef ref(*this, fd);
    if (!ref.Valid()) {
        return -EBADF;
    }
    // A changed length counts as a change even when no byte is written.
    ref.MarkWritten();
    return ::ftruncate(ref.HostFd(), length) != 0 ? -errno : 0;
}

s64 FileSystem::Fsync(s32 fd) {
    IoRef ref(*this, fd);
    if (!ref.Valid()) {
        return -EBADF;
    }
    // For a safe save this flushes the temporary; the final file still changes only at Close.
    return ::fsync(ref.HostFd()) != 0 ? -errno : 0;
}

s64 FileSystem::Fstat(s32 fd, void* out_stat) {
    IoRef ref(*this, fd);
    if (!ref.Valid()) {
        return -EBADF;
    }
    // The descriptor is checked first, so a bad one reports EBADF even with a null output.
    if (out_stat == nullptr) {
        return -EFAULT;
    }
    struct stat st {};
    if (::fstat(ref.HostFd(), &st) != 0) {
        return -errno;
    }
    FillStat(st, out_stat);
    return 0;
}

s64 FileSystem::Lseek(s32 fd, s64 offset, s32 whence) {
    if (fd < kFirstGuestFile || fd >= kMaxGuestFiles) {
        return -EBADF;
    }
    {
        std::scoped_lock lock(mutex_);
        GuestFileRecord* record = files_[fd].get();
        if (record == nullptr) {
            return -EBADF;
        }
        if (whence < 0 || whence > 2) {
            return -EINVAL;
        }
        // A directory's position is an index into its listing, not a byte offset, and can be set
        // from the start only. An index past the end is accepted, and the next directory read then
        // returns 0.
        if (record->listing) {
            if (whence != 0 || offset < 0) {
                return -EINVAL;
            }
            record->directory_position = static_cast<u64>(offset);
            return offset;
        }
    }
    // The lock above is released by now, since IoRef takes it again. The descriptor may have been
    // closed in between, hence the second check.
    IoRef ref(*this, fd);
    if (!ref.Valid()) {
        return -EBADF;
    }
    const off_t result = ::lseek(ref.HostFd(), offset, whence);
    return result < 0 ? -errno : result;
}

s64 FileSystem::Stat(const char* guest_path, void* out_stat) {
    char host[kHostPathSize];
    if (const int error = MapGuestPath(guest_path, host)) {
        return -error;
    }
    if (IsSaveDataPath(guest_path)) {
        // Reports the size and times of the version being written, which the final name does not
        // have yet.
        RedirectToPendingSave(host, 0);
    }
    if (out_stat == nullptr) {
        return -EFAULT;
    }
    struct stat st {};
    if (::stat(host, &st) != 0) {
        return -errno;
    }
    FillStat(st, out_stat);
    return 0;
}

// kind is 0 for mkdir and 1 for rmdir; other values unlink. Works on the mapped path itself,
// without the redirect to a pending save.
s64 FileSystem::ModifyPath(const char* guest_path, int kind, s32 mode) {
    if (IsReadOnlyGuestPath(guest_path)) {
        return -EROFS;
    }
    char host[kHostPathSize];
    if (const int error = MapGuestPath(guest_path, host)) {
        return -error;
    }
    int result;
    switch (kind) {
    case 0:
        result = ::mkdir(host, mode == 0 ? 0755 : static_cast<mode_t>(mode));
        break;
    case 1:
        result = ::rmdir(host);
        break;
    default:
        result = ::unlink(host);
        break;
    }
    return result != 0 ? -errno : 0;
}

s64 FileSystem::Rename(const char* old_path, const char* new_path) {
    // Both ends must be writable, as a rename removes one name and creates the other.
    if (IsReadOnlyGuestPath(old_path) || IsReadOnlyGuestPath(new_path)) {
        return -EROFS;
    }
    char old_host[kHostPathSize];
    char new_host[kHostPathSize];
    if (const int error = MapGuestPath(old_path, old_host)) {
        return -error;
    }
    if (const int error = MapGuestPath(new_path, new_host)) {
        return -error;
    }
    return ::rename(old_host, new_host) != 0 ? -errno : 0;
}

s64 FileSystem::Truncate(const char* guest_path, s64 length) {
    if (IsReadOnlyGuestPath(guest_path)) {
        return -EROFS;
    }
    char host[kHostPathSize];
    if (const int error = MapGuestPath(guest_path, host)) {
        return -error;
    }
    if (IsSaveDataPath(guest_path)) {
        // The mark of 1 makes Close keep this change even if the game writes nothing through its
        // descriptor.
        RedirectToPendingSave(host, 1);
    }
    return ::truncate(host, length) != 0 ? -errno : 0;
}

s64 FileSystem::Access(const char* guest_path, s32 mode) {
    char host[kHostPathSize];
    if (const int error = MapGuestPath(guest_path, host)) {
        return -error;
    }
    if (IsSaveDataPath(guest_path)) {
        RedirectToPendingSave(host, 0);
    }
    // The low three bits ask for read (4), write (2) and execute (1); 0 asks only whether the path
    // exists.
    return ::access(host, mode & 7) != 0 ? -errno : 0;
}

s64 FileSystem::ReadDirectoryEntries(s32 fd, void* buffer, u64 size, s64* base) {
    // Held for the whole call because the position in the record is read and advanced here. No
    // IoRef is needed, as the entries come from memory.
    std::scoped_lock lock(mutex_);
    if (fd < kFirstGuestFile || fd >= kMaxGuestFiles || !files_[fd]) {
        return -EBADF;
    }
    GuestFileRecord& record = *files_[fd];
    if (!record.listing) {
        return -EINVAL;
    }
    if (buffer == nullptr) {
        return -EFAULT;
    }
    // The largest record is 264 bytes, for a name of 255, so with this minimum at least one fits
    // and a return of 0 means the end.
    if (size < 512) {
        return -EINVAL;
    }
    // Stored before the read advances the position, so the game can seek back to this batch.
    if (base != nullptr) {
        *base = static_cast<s64>(record.directory_position);
    }
    return static_cast<s64>(WriteDirectoryEntries(*record.listing, record.directory_position,
                                                  static_cast<u8*>(buffer), size));
}

FileStatistics FileSystem::Statistics() const {
    // Each counter is loaded on its own, so the values may come from slightly different moments
    // while other threads work.
    return {opened_.load(), reads_.load(), bytes_read_.load(), writes_.load(), not_found_.load()};
}

} // namespace Libraries::Files
