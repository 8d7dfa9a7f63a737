/*
 * Maps save-data calls onto host directories. SaveRoot turns a user and a title into a path,
 * MountSaveData claims one of the slots for a save below it, and later calls find that slot again
 * through SlotOf from the mount point string alone. Parameter records travel through ReadSaveParam
 * and WriteSaveParam, which keep them in the system directory beside the save. The memory calls
 * use no slot: the setup call must have recorded a file and a size before AccessMemory will
 * transfer bytes. The shared state sits behind one non-recursive mutex, so helpers that lock it
 * must be called with it released.
 */
#include "runtime/libraries/save_data/save_data.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/libraries/files/file_system.h"

namespace Libraries::SaveData {

namespace {

constexpr int kSlots = 16;
constexpr u32 kModeReadOnly = 0x1;
// Demands a new save: MountSaveData answers kErrorExists when the directory is already there.
constexpr u32 kModeCreate = 0x4;
// Accepts both cases: an existing save is mounted as it is, a missing one is created first.
constexpr u32 kModeCreateIfMissing = 0x20;

// One mount. The paths are fixed at mount time, so later calls need neither the user nor the title
// again.
struct SaveDataSlot {
    bool in_use = false;
    std::string save_directory;
    std::string system_directory;
};

struct SaveState {
    std::mutex mutex; // the save mutex
    bool initialized = false;
    std::array<SaveDataSlot, kSlots> slots;
    std::string user_directory = "user";
    std::string own_title = "UNKNOWN";
    std::string memory_file;
    // Zero means that no memory file has been set up; AccessMemory then answers
    // kErrorMemoryNotReady.
    u64 memory_size = 0;
    // The counters are atomic so that GetSaveDataStatistics can read them without taking the
    // mutex.
    std::atomic<u64> mounts{0};
    std::atomic<u64> memory_writes{0};
};

// The function-local static is built on first use, and C++ makes that construction thread-safe.
SaveState& State() {
    static SaveState state;
    return state;
}

/// The save root of a user and title ("" or null title: the game's own); empty when the title
/// breaks the dir-name rule, so that no title can move the root.
std::string SaveRoot(s32 user_id, const char* title_id) {
    SaveState& state = State();
    // At most 32 bytes are read, so a title field without a terminator is not overrun. Such a
    // title keeps length 32 and then fails the rule, which allows 31.
    const std::string title = title_id != nullptr && title_id[0] != '\0'
                                  ? std::string(title_id, strnlen(title_id, 32))
                                  : state.own_title;
    if (title_id != nullptr && title_id[0] != '\0' && !IsValidDirName(title_id)) {
        return {};
    }
    // The game's own title is checked here because SetSaveDataIdentity stores it unchecked. With
    // the default user directory, user 1 and title "ABC" give "user/savedata/1/ABC".
    if (!IsValidDirName(title.c_str())) {
        return {};
    }
    return state.user_directory + "/savedata/" + std::to_string(user_id) + "/" + title;
}

// False also when stat fails, so a missing path and an unreadable one look the same to callers.
// Symbolic links are followed.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Judged by the error code, because create_directories returns false for a directory that already
// exists. Missing parents are created too.
bool MakeDirectories(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return !error || IsDirectory(path);
}

/// Writes the record with the current time; a file that cannot be opened is skipped.
void WriteSaveParam(const std::string& system_directory, const SaveParamRecord& record) {
    // The stamp goes into a copy, so the caller's record keeps its own time and whatever time it
    // carried is not written.
    SaveParamRecord stamped = record;
    stamped.time_stamp = static_cast<s64>(std::time(nullptr));
    const std::string path = system_directory + "/param.bin";
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(&stamped, sizeof(stamped), 1, file);
        std::fclose(file);
    }
}

/// Reads a record; false (with zeros) for a missing or short file. The time stamp is the file's
/// modification time.
bool ReadSaveParam(const std::string& system_directory, SaveParamRecord& record) {
    record = SaveParamRecord{};
    const std::string path = system_directory + "/param.bin";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    // One item of the full record size: fread returns 1 only when every byte arrived, so a
    // truncated file counts as incomplete.
    const bool complete = std::fread(&record, sizeof(record), 1, file) == 1;
    std::fclose(file);
    if (!complete) {
        // A short read may have filled part of the record; clearing it again keeps the promise of
        // zeros on failure.
        record = SaveParamRecord{};
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        record.time_stamp = st.st_mtim.tv_sec;
    }
    return true;
}

// The inverse of SlotOf. The longest result, "/savedata15", takes 12 bytes with its terminator and
// so fits the 16-byte field of MountResult.
std::string MountPointOf(int slot) {
    return "/savedata" + std::to_string(slot);
}

/// The slot a mount point names, or -1.
int SlotOf(const SaveState& state, const char* mount_point) {
    // The prefix is 9 characters long, so the digits start at index 9.
    if (mount_point == nullptr || std::strncmp(mount_point, "/savedata", 9) != 0) {
        return -1;
    }
    const char* digits = mount_point + 9;
    // One or two decimal digits only, which also keeps atoi far from overflow. "/savedata16"
    // passes this test but fails the slot limit below, and "/savedata07" names slot 7.
    if (digits[0] == '\0' || std::strlen(digits) > 2 ||
        !std::all_of(digits, digits + std::strlen(digits),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    const int slot = std::atoi(digits);
    return slot < kSlots && state.slots[slot].in_use ? slot : -1;
}

// Shared body of the three mount calls. It validates and builds the paths, decides between opening
// and creating, then claims a slot under the mutex. The caller must not hold the save mutex, since
// it is locked here twice.
s32 MountSaveData(s32 user_id, const char* title_id, const char* dir_name, u32 mode,
                  MountResult* result) {
    SaveState& state = State();
    {
        // Held for the flag alone; the path checks that follow run without the mutex, and it is
        // taken again for the slot table.
        std::scoped_lock lock(state.mutex);
        if (!state.initialized) {
            return kErrorNotInitialized;
        }
    }
    if (user_id < 0) {
        return kErrorUser;
    }
    if (dir_name == nullptr || result == nullptr || !IsValidDirName(dir_name)) {
        return kErrorParameter;
    }
    const std::string root = SaveRoot(user_id, title_id);
    if (root.empty()) {
        return kErrorParameter;
    }
    const std::string save_directory = root + "/" + dir_name;
    // The system directory is a sibling of the save, not a child, so the mounted directory does
    // not contain the record or the icon.
    const std::string system_directory = save_directory + ".sce_sys";
    bool create = false;
    // Existing save: refused only if kModeCreate is set, even when kModeCreateIfMissing is set as
    // well. Missing save: either bit creates it, and with neither the mount fails with
    // kErrorNotFound.
    if (IsDirectory(save_directory)) {
        if (mode & kModeCreate) {
            return kErrorExists;
        }
    } else if (mode & (kModeCreate | kModeCreateIfMissing)) {
        create = true;
    } else {
        return kErrorNotFound;
    }
    std::string mount_point;
    {
        std::scoped_lock lock(state.mutex);
        int free_slot = -1;
        // The scan goes on after the first free slot, because a later slot may already hold this
        // save. With slot 0 free and slot 1 holding it, stopping early would mount the same
        // directory twice.
        for (int n = 0; n < kSlots; ++n) {
            if (state.slots[n].in_use && state.slots[n].save_directory == save_directory) {
                return kErrorBusy;
            }
            if (!state.slots[n].in_use && free_slot < 0) {
                free_slot = n;
            }
        }
        if (free_slot < 0) {
            return kErrorNoSlot;
        }
        // Directories are made only once a slot is certain, so a full table leaves no new save
        // behind on the host.
        if (create) {
            if (!MakeDirectories(save_directory) || !MakeDirectories(system_directory)) {
                return kErrorInternal;
            }
            // A new save starts with an all-zero record apart from the time, so that later reads
            // find a complete file.
            WriteSaveParam(system_directory, SaveParamRecord{});
        }
        state.slots[free_slot] = SaveDataSlot{true, save_directory, system_directory};
        // The whole result is cleared first, so the padding bytes reach the game as zeros.
        std::memset(result, 0, sizeof(*result));
        mount_point = MountPointOf(free_slot);
        std::memcpy(result->mount_point, mount_point.c_str(), mount_point.size() + 1);
        result->mount_status = create ? 1 : 0;
        // Called with the save mutex held, which is the lock order the header lays down.
        Files::GetFileSystem().MountGuestPath(mount_point.c_str(), save_directory.c_str());
        state.mounts.fetch_add(1);
    }
    std::printf("Runtime: save data '%s' mounted at %s (%s%s)\n", dir_name, mount_point.c_str(),
                create ? "created" : "existing", (mode & kModeReadOnly) ? ", read-only" : "");
    return 0;
}

// Takes and releases the mutex by itself. Calling it with the mutex already held would lock a
// std::mutex twice on one thread.
bool Initialized() {
    SaveState& state = State();
    std::scoped_lock lock(state.mutex);
    return state.initialized;
}

// Callback of nftw. Returning 0 keeps the walk going even if an entry could not be removed; any
// other value would stop it.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
    ::remove(path);
    return 0;
}

// FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
// FTW_PHYS removes a symbolic link itself instead of following it to its target. A path that does
// not exist makes nftw return at once.
void RemoveTree(const std::string& path) {
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

/// Reads or writes the memory file; `write` picks the direction.
s32 AccessMemory(void* buffer, u64 size, s64 offset, bool write) {
    SaveState& state = State();
    // Held for the whole transfer, so reads and writes of the memory file do not interleave and a
    // new setup cannot change path or size midway.
    std::scoped_lock lock(state.mutex);
    if (!state.initialized) {
        return kErrorNotInitialized;
    }
    if (buffer == nullptr || offset < 0) {
        return kErrorParameter;
    }
    if (state.memory_size == 0) {
        return kErrorMemoryNotReady;
    }
    // Compared without forming offset + size, which could wrap.
    if (size > state.memory_size || static_cast<u64>(offset) > state.memory_size - size) {
        return kErrorParameter;
    }
    const int fd = ::open(state.memory_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return kErrorInternal;
    }
    u64 done = 0;
    // pread and pwrite may move fewer bytes than asked, so the loop continues at offset + done. A
    // size of 0 skips it and succeeds.
    while (done < size) {
        const ssize_t n =
            write ? ::pwrite(fd, static_cast<const u8*>(buffer) + done, size - done, offset + done)
                  : ::pread(fd, static_cast<u8*>(buffer) + done, size - done, offset + done);
        // An interrupted call is simply repeated. End of file or another error leaves the loop
        // with done below size, which is reported as kErrorInternal.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<u64>(n);
    }
    ::close(fd);
    if (done != size) {
        return kErrorInternal;
    }
    // Only complete writes are counted; reads and failed transfers are not.
    if (write) {
        state.memory_writes.fetch_add(1);
    }
    return 0;
}

} // namespace

// Both pointers must be non-null, as they are assigned to std::string. Paths already stored in
// mounted slots do not change.
void SetSaveDataIdentity(const char* user_directory, const char* own_title_id) {
    SaveState& state = State();
    std::scoped_lock lock(state.mutex);
    state.user_directory = user_directory;
    state.own_title = own_title_id;
}

bool IsValidDirName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    // A result equal to kDirNameSize means no terminator within the field, so the name is refused
    // without reading past it.
    const std::size_t length = strnlen(name, kDirNameSize);
    if (length == 0 || length >= kDirNameSize || name[0] == '.') {
        return false;
    }
    const std::string_view view(name, length);
    // Without separators or "..", a name appended to a root stays exactly one level below it.
    return view.find("..") == std::string_view::npos && view.find('/') == std::string_view::npos &&
           view.find('\\') == std::string_view::npos;
}

std::string OwnSaveRoot() {
    return SaveRoot(1, nullptr);
}

// Works on the record on disk and needs neither a mount nor initialization. Each failure is the
// same -1.
s32 ReadSaveParamForDialog(const char* dir_name, SaveParamRecord* out) {
    if (out == nullptr || !IsValidDirName(dir_name)) {
        return -1;
    }
    const std::string root = OwnSaveRoot();
    if (root.empty()) {
        return -1;
    }
    return ReadSaveParam(root + "/" + dir_name + ".sce_sys", *out) ? 0 : -1;
}

SaveDataStatistics GetSaveDataStatistics() {
    return {State().mounts.load(), State().memory_writes.load()};
}

// Repeated calls succeed and change nothing; the parameter is not read.
s32 sceSaveDataInitialize(const void*) {
    std::scoped_lock lock(State().mutex);
    State().initialized = true;
    return 0;
}

s32 sceSaveDataInitialize2(const void* parameter) {
    return sceSaveDataInitialize(parameter);
}

s32 sceSaveDataInitialize3(const void* parameter) {
    return sceSaveDataInitialize(parameter);
}

// Clears only the flag, so a second call in a row answers kErrorNotInitialized.
s32 sceSaveDataTerminate() {
    std::scoped_lock lock(State().mutex);
    if (!State().initialized) {
        return kErrorNotInitialized;
    }
    State().initialized = false;
    return 0;
}

s32 sceSaveDataMount(const MountRequest* request, MountResult* result) {
    if (!Initialized()) {
        return kErrorNotInitialized;
    }
    if (request == nullptr) {
        return kErrorParameter;
    }
    return MountSaveData(request->user_id, request->title_id, request->dir_name,
                         request->mount_mode, result);
}

// This request has no title field, so the null title selects the game's own.
s32 sceSaveDataMount2(const MountRequest2* request, MountResult* result) {
    if (!Initialized()) {
        return kErrorNotInitialized;
    }
    if (request == nullptr) {
        return kErrorParameter;
    }
    return MountSaveData(request->user_id, nullptr, request->dir_name, request->mount_mode, result);
}

// Needs an explicit title pointer. The fixed mode carries no create bit, so a save that does not
// exist gives kErrorNotFound.
s32 sceSaveDataTransferringMount(const TransferringMountRequest* request, MountResult* result) {
    if (!Initialized()) {
        return kErrorNotInitialized;
    }
    if (request == nullptr || request->title_id == nullptr || request->dir_name == nullptr) {
        return kErrorParameter;
    }
    return MountSaveData(request->user_id, request->title_id, request->dir_name, kModeReadOnly,
                         result);
}

s32 sceSaveDataUmount(const char* mount_point) {
    SaveState& state = State();
    std::scoped_lock lock(state.mutex);
    if (!state.initialized) {
        return kErrorNotInitialized;
    }
    const int slot = SlotOf(state, mount_point);
    if (slot < 0) {
        return kErrorNotFound;
    }
    // The name is rebuilt from the slot number, so that "/savedata07" unmounts the "/savedata7"
    // that was registered.
    Files::GetFileSystem().UnmountGuestPath(MountPointOf(slot).c_str());
    // An empty slot makes the number available again and lets the same save be mounted anew.
    state.slots[slot] = SaveDataSlot{};
    return 0;
}

s32 sceSaveDataGetMountInfo(const char* mount_point, MountInfo* info) {
    SaveState& state = State();
    std::scoped_lock lock(state.mutex);
    if (!state.initialized) {
        return kErrorNotInitialized;
    }
    if (info == nullptr) {
        return kErrorParameter;
    }
    if (SlotOf(state, mount_point) < 0) {
        return kErrorNotFound;
    }
    *info = MountInfo{32768, 16384, {}};
    return 0;
}

// Changes one part of the record by reading it, replacing the chosen field and writing it all
// back. The other fields survive; if the file is missing, they start as zeros.
s32 sceSaveDataSetParam(const char* mount_point, u32 type, const void* data, u64 size) {
    SaveState& state = State();
    std::scoped_lock lock(state.mutex);
    if (!state.initialized) {
        return kErrorNotInitialized;
    }
    if (data == nullptr) {
        return kErrorParameter;
    }
    const int slot = SlotOf(state, mount_point);
    if (slot < 0) {
        return kErrorNotMounted;
    }
    SaveParamRecord record;
    ReadSaveParam(state.slots[slot].system_directory, record);
    // Stops at the terminator or at size, whichever comes first, and leaves one byte for a
    // terminator. A 200-character title is cut to 127 in its 128-byte field, and clearing first
    // leaves no remains of a longer old text.
    const auto copy_text = [&](char* field, std::size_t field_size) {
        const std::size_t length =
            std::min<std::size_t>(strnlen(static_cast<const char*>(data), size), field_size - 1);
        std::memset(field, 0, field_size);
        std::memcpy(field, data, length);
    };
    switch (type) {
    case 0:
        if (size < sizeof(SaveParamRecord)) {
            return kErrorParameter;
        }
        // Replaces the whole record, including its time stamp, which WriteSaveParam then
        // overwrites with the current time.
        std::memcpy(&record, data, sizeof(record));
        break;
    case 1:
        copy_text(record.title, sizeof(record.title));
        break;
    case 2:
        copy_text(record.subtitle, sizeof(record.subtitle));
        break;
    case 3:
        copy_text(record.detail, sizeof(record.detail));
        break;
    case 4:
        if (size < 4) {
            return kErrorParameter;
        }
        std::memcpy(&record.user_param, data, 4);
        break;
    default:
        return kErrorParameter;
    }
    WriteSaveParam(state.slots[slot].system_directory, record);
    return 0;
}

s32 sceSaveDataSaveIcon(const char* mount_point, const SaveIcon* icon) {
    SaveState& state = State();
    std::scoped_lock lock(state.mutex);
    if (!state.initialized) {
        return kErrorNotInitialized;
    }
    if (icon == nullptr || icon->buffer == nullptr) {
        return kErrorParameter;
    }
    const int slot = SlotOf(state, mount_point);
    if (slot < 0) {
        return kErrorNotMounted;
    }
    const std::string path = state.slots[slot].system_directory + "/icon0.png";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return kErrorInternal;
    }
    // fwrite returns 0 for an item of size 0, so an empty icon is tested separately and counts as
    // complete.
    const bool complete =
        icon->data_size == 0 || std::fwrite(icon->buffer, icon->data_size, 1, file) == 1;
    // Buffered bytes may reach the file only at fclose, so its result decides success too.
    const bool closed = std::fclose(file) == 0;
    return complete && closed ? 0 : kErrorInternal;
}

s32 sceSaveDataDelete(const TransferringMountRequest* request) {
    if (!Initialized()) {
        return kErrorNotInitialized;
    }
    if (request == nullptr || !IsValidDirName(request->dir_name)) {
        return kErrorParameter;
    }
    const std::string root = SaveRoot(request->user_id, request->title_id);
    if (root.empty()) {
        return kErrorParameter;
    }
    const std::string save_directory = root + "/" + request->dir_name;
    if (!IsDirectory(save_directory)) {
        return kErrorNotFound;
    }
    RemoveTree(save_directory);
    RemoveTree(save_directory + ".sce_sys");
    std::printf("Runtime: save data '%s' deleted\n", request->dir_name);
    return 0;
}

// Runs through the name once, and on a mismatch lets the last "%" swallow one more character. For
// "A0B01" against "%01", the "0" at index 1 matches but "B" does not match "1"; the pattern
// returns to its "0" and the match succeeds from index 3.
bool MatchDirNamePattern(const char* name, const char* pattern) {
    // Greedy matching with one back-track point: the last "%" seen.
    const char* star = nullptr;
    const char* star_name = nullptr;
    while (*name != '\0') {
        // Tested before the literal comparison, so "%" in a pattern is always a wildcard. A later
        // one replaces the back-track point, as the part before it is already matched.
        if (*pattern == '%') {
            star = pattern++;
            star_name = name;
        } else if (*pattern != '\0' && (*pattern == '_' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++star_name;
        } else {
            return false;
        }
    }
    // The name is used up, so what remains of the pattern may only be "%", which also matches
    // nothing.
    while (*pattern == '%') {
        ++pattern;
    }
    return *pattern == '\0';
}

s32 sceSaveDataDirNameSearch(const DirNameSearchCond* cond, DirNameSearchResult* result) {
    if (!Initialized()) {
        return kErrorNotInitialized;
    }
    if (cond == nullptr || result == nullptr) {
        return kErrorParameter;
    }
    // Set before the later failures, so the caller finds zero counts on those paths as well.
    result->hit_count = 0;
    result->set_count = 0;
    const std::string root = SaveRoot(cond->user_id, cond->title_id);
    if (root.empty()) {
        return kErrorParameter;
    }
    DIR* directory = opendir(root.c_str());
    // A root that cannot be opened, such as one where nothing was ever saved, is an empty result
    // and not an error.
    if (directory == nullptr) {
        return 0;
    }
    struct Entry {
        std::string name;
        SaveParamRecord param;
    };
    std::vector<Entry> entries;
    entries.reserve(16);
    const bool filter = cond->pattern != nullptr && cond->pattern[0] != '\0';
    while (const dirent* entry = readdir(directory)) {
        const std::size_t length = std::strlen(entry->d_name);
        // Skips dot entries, names too long for the 32-byte result field, and the system
        // directories. The length > 8 test keeps the suffix pointer inside the name.
        if (entry->d_name[0] == '.' || length > 31 ||
            (length > 8 && std::strcmp(entry->d_name + length - 8, ".sce_sys") == 0) ||
            (filter && !MatchDirNamePattern(entry->d_name, cond->pattern))) {
            continue;
        }
        Entry& taken = entries.emplace_back();
        taken.name = entry->d_name;
        // The result is ignored on purpose of listing: a save without a readable record still
        // appears, with a zeroed one.
        ReadSaveParam(root + "/" + taken.name + ".sce_sys", taken.param);
    }
    closedir(directory);
    const bool descending = cond->sort_order != 0;
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        // Descending order swaps the operands instead of negating the result. Negation would make
        // equal elements compare as less than each other, which std::sort does not allow.
        const Entry& x = descending ? b : a;
        const Entry& y = descending ? a : b;
        switch (cond->sort_key) {
        case 1:
            return x.param.user_param < y.param.user_param;
        case 3:
            return x.param.time_stamp < y.param.time_stamp;
        default:
            return std::strcmp(x.name.c_str(), y.name.c_str()) < 0;
        }
    });
    result->hit_count = static_cast<u32>(entries.size());
    // hit_count reports all matches, set_count those copied out. Five saves with a capacity of 3
    // give 5 and 3.
    const u32 set = std::min<u32>(result->capacity, result->hit_count);
    result->set_count = set;
    for (u32 i = 0; i < set; ++i) {
        // Each output array is optional. Names have at most 31 characters here, so the cleared
        // field keeps its terminator.
        if (result->dir_names != nullptr) {
            std::memset(result->dir_names[i], 0, kDirNameSize);
            std::memcpy(result->dir_names[i], entries[i].name.c_str(), entries[i].name.size());
        }
        if (result->params != nullptr) {
            result->params[i] = entries[i].param;
        }
        if (result->infos != nullptr) {
            result->infos[i] = MountInfo{32768, 16384, {}};
        }
    }
    return 0;
}

// Creates or enlarges the memory file and records its path and usable size for AccessMemory. The
// directory is named after the root with ".memory" added, so it lies outside the root that
// sceSaveDataDirNameSearch lists.
s32 sceSaveDataSetupSaveDataMemory(s32 user_id, u64 size, const SaveParamRecord* param) {
    if (!Initialized()) {
        return kErrorNotInitialized;
    }
    if (size == 0) {
        return kErrorParameter;
    }
    const std::string root = SaveRoot(user_id, nullptr);
    if (root.empty()) {
        return kErrorParameter;
    }
    const std::string directory = root + ".memory";
    if (!MakeDirectories(directory)) {
        return kErrorInternal;
    }
    SaveState& state = State();
    {
        std::scoped_lock lock(state.mutex);
        const std::string file = directory + "/memory.dat";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return kErrorInternal;
        }
        struct stat st {};
        // The file only grows, and ftruncate fills the new part with zeros. A 4096-byte file set
        // up with size 1024 keeps its 4096 bytes, but AccessMemory then refuses access past 1024.
        const bool sized =
            ::fstat(fd, &st) == 0 && (static_cast<u64>(st.st_size) >= size ||
                                      ::ftruncate(fd, static_cast<off_t>(size)) == 0);
        ::close(fd);
        if (!sized) {
            return kErrorInternal;
        }
        // Stored only after the file has the needed length, so a failed setup leaves the earlier
        // path and size in force.
        state.memory_file = file;
        state.memory_size = size;
        if (param != nullptr) {
            WriteSaveParam(directory, *param);
        }
    }
    std::printf("Runtime: save data memory ready (%llu bytes)\n",
                static_cast<unsigned long long>(size));
    return 0;
}

s32 sceSaveDataGetSaveDataMemory(s32, void* buffer, u64 size, s64 offset) {
    return AccessMemory(buffer, size, offset, false);
}

// The const_cast only fits the shared signature; with write set, AccessMemory just reads from the
// buffer.
s32 sceSaveDataSetSaveDataMemory(s32, const void* data, u64 size, s64 offset) {
    return AccessMemory(const_cast<void*>(data), size, offset, true);
}

} // namespace Libraries::SaveData
