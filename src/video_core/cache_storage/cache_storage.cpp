/*
 * Keeps pipeline cache blobs as single files in one directory per title. Open must succeed first:
 * it sets root_, starts the I/O thread and raises ready_, without which the public operations do
 * nothing. Writes copy their data into a task on queue_ and return before the file exists, while
 * reads and directory scans run on the calling thread. The free functions at the end forward to
 * the shared instance.
 */
#include "video_core/cache_storage/cache_storage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/env.h"
#include "common/logging/log.h"
#include "common/path_util.h"

namespace Storage {
namespace {

namespace fs = std::filesystem;

// Looks at the last extension only, so a leftover "x.spv.tmp" has ".tmp" and matches no kind.
// ends_with passes over the dot that extension() includes.
bool BelongsTo(const fs::path& path, BlobType kind) {
    return path.extension().string().ends_with(GetBlobFileExtension(kind));
}

} // namespace

std::string_view GetBlobFileExtension(BlobType kind) {
    switch (kind) {
    case BlobType::Meta:
        return "meta";
    case BlobType::Spv:
        return "spv";
    case BlobType::Key:
        return "key";
    case BlobType::Bin:
        return "bin";
    }
    UNREACHABLE();
}

// The environment is read on the first call only; later changes to the variable have no effect in
// this process.
bool PipelineCacheEnabled() {
    static const bool enabled = GetEnvBool("ZQ_PIPELINE_CACHE", true);
    return enabled;
}

// The identifier becomes a directory name, so separators and dots are refused: "ABCD-12345"
// passes, while "AB/CD", ".." and anything over 15 characters do not.
bool IsValidTitleId(std::string_view title_id) {
    return !title_id.empty() && title_id.size() <= 15 &&
           std::all_of(title_id.begin(), title_id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

CacheStorage::CacheStorage() = default;

CacheStorage::~CacheStorage() = default;

CacheStorage& CacheStorage::Instance() {
    static const std::unique_ptr<CacheStorage> instance = std::make_unique<CacheStorage>();
    return *instance;
}

// Calling it again once open returns true without starting a second thread. A failed attempt
// leaves ready_ false, so a later call tries again from the start.
bool CacheStorage::Open() {
    if (ready_ || !PipelineCacheEnabled()) {
        return ready_;
    }
    const std::string_view title_id = Common::ElfInfo::Instance().GameSerial();
    if (!IsValidTitleId(title_id)) {
        LOG_WARNING(Render,
                    "Pipeline cache off for this run: title identifier \"{}\" cannot name "
                    "a cache directory",
                    title_id);
        return false;
    }
    fs::path root = Common::GetUserPath(Common::CacheDir) / title_id;
    std::error_code ec;
    // The result is ignored because it is also false for a directory that already exists; the
    // error code and the check below decide.
    fs::create_directories(root, ec);
    if (ec || !fs::is_directory(root, ec)) {
        LOG_ERROR(Render, "Pipeline cache off for this run: cannot create {}: {}", root.string(),
                  ec ? ec.message() : "not a directory");
        return false;
    }
    root_ = std::move(root);
    io_thread_ = std::jthread{[this](std::stop_token stop) { IoThreadMain(stop, queue_); }};
    // Raised last, when root_ and the thread are in place, since the other methods take it as
    // leave to use them.
    ready_ = true;
    return true;
}

// Deletes regular files of whatever extension, leftover temporaries included, and keeps the
// directory itself. It does not touch queue_, so a write still waiting there can create its file
// afterwards.
void CacheStorage::Clear() {
    if (!ready_) {
        return;
    }
    u64 removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it{root_, ec}, end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, so that one file that cannot be examined or removed is skipped
        // instead of ending the loop.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) {
            continue;
        }
        if (fs::remove(it->path(), entry_ec) && !entry_ec) {
            ++removed;
        }
    }
    LOG_WARNING(Render, "Pipeline cache cleared ({} files): it is rebuilt for this build", removed);
}

u64 CacheStorage::CountBlobs(BlobType kind) const {
    if (!ready_) {
        return 0;
    }
    u64 count = 0;
    std::error_code ec;
    // An error ends the scan, and the count reached so far is returned.
    for (fs::directory_iterator it{root_, ec}, end; !ec && it != end; it.increment(ec)) {
        count += BelongsTo(it->path(), kind) ? 1 : 0;
    }
    return count;
}

// Runs `callback` on the calling thread and gives it ownership of the bytes. Files that
// ReadWholeFile rejects are passed over. `stop` may be empty; otherwise it is asked before each
// entry, including those of other kinds.
void CacheStorage::ForEachBlob(BlobType kind,
                               const std::function<void(std::vector<u8>&&)>& callback,
                               const std::function<bool()>& stop) const {
    if (!ready_) {
        return;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator{root_}) {
        if (stop && stop()) {
            return;
        }
        if (!BelongsTo(entry.path(), kind)) {
            continue;
        }
        if (std::optional<std::vector<u8>> bytes = ReadWholeFile(entry.path())) {
            callback(std::move(*bytes));
        }
    }
}

fs::path CacheStorage::BlobPath(BlobType kind, const fs::path& name) const {
    fs::path path = root_ / name;
    // Replaces anything after the last dot, so "a.b" and "a.c" would both become "a.spv". Names
    // should carry no dot of their own.
    path.replace_extension(GetBlobFileExtension(kind));
    return path;
}

// True means queued, not stored: the task drops the result of WriteThroughTemporary, and a failure
// shows only in the log. The hook is copied now, so changing before_rename_ later does not affect
// this task.
bool CacheStorage::QueueWrite(BlobType kind, fs::path name, std::vector<u8> bytes) {
    fs::path target = BlobPath(kind, name);
    IoTask task{
        [target = std::move(target), bytes = std::move(bytes), hook = before_rename_]() mutable {
            fs::path temporary = target;
            // Gives "x.spv.tmp" beside the target, which keeps the rename within one directory.
            // Writes of the same blob share this name, so their tasks must not overlap.
            temporary += ".tmp";
            WriteThroughTemporary(target, temporary, bytes, hook);
        }};
    queue_.Push(std::move(task));
    return true;
}

bool CacheStorage::Write(BlobType kind, fs::path name, std::span<const u8> data) {
    if (!ready_) {
        return false;
    }
    // The copy lets the caller free or change its data as soon as this returns.
    return QueueWrite(kind, std::move(name), std::vector<u8>(data.begin(), data.end()));
}

bool CacheStorage::Write(BlobType kind, fs::path name, std::span<const u32> data) {
    if (!ready_) {
        return false;
    }
    // Words are stored in host byte order (little-endian).
    std::vector<u8> bytes(data.size_bytes());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) {
        std::memcpy(bytes.data(), data.data(), bytes.size());
    }
    return QueueWrite(kind, std::move(name), std::move(bytes));
}

// Leaves `out` untouched when the storage is not open, but empties it when the file is missing or
// unreadable. Queued writes are not consulted, so a blob just passed to Write may not be found
// yet.
void CacheStorage::Read(BlobType kind, const fs::path& name, std::vector<u8>& out) const {
    if (!ready_) {
        return;
    }
    out = ReadWholeFile(BlobPath(kind, name)).value_or(std::vector<u8>{});
}

void CacheStorage::Read(BlobType kind, const fs::path& name, std::vector<u32>& out) const {
    if (!ready_) {
        return;
    }
    // A file of 10 bytes yields two words; the last two bytes are dropped.
    out = ReadWholeWordFile(BlobPath(kind, name)).value_or(std::vector<u32>{});
}

bool WriteVector(BlobType kind, fs::path name, const std::vector<u8>& data) {
    return CacheStorage::Instance().Write(kind, std::move(name), std::span{data});
}

bool WriteVector(BlobType kind, fs::path name, const std::vector<u32>& data) {
    return CacheStorage::Instance().Write(kind, std::move(name), std::span{data});
}

void ReadVector(BlobType kind, const fs::path& name, std::vector<u8>& out) {
    CacheStorage::Instance().Read(kind, name, out);
}

void ReadVector(BlobType kind, const fs::path& name, std::vector<u32>& out) {
    CacheStorage::Instance().Read(kind, name, out);
}

void WriteSpirv(std::span<const u32> words, u64 shader_hash, u64 permutation) {
    CacheStorage& storage = CacheStorage::Instance();
    if (!storage.IsReady()) {
        return;
    }
    // The hash is padded to 16 digits after "0x", so hash 0x1a2b with permutation 3 is stored as
    // "0x0000000000001a2b_3.spv".
    storage.Write(BlobType::Spv, fmt::format("{:#018x}_{}", shader_hash, permutation), words);
}

} // namespace Storage
