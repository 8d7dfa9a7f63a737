#pragma once

// The pipeline cache's directory of blobs, one per game title (the cache root: the user cache
// directory joined with the title identifier). Writes are queued to the cache I/O thread and land
// through a temporary file and a rename; reads are synchronous and whole. Until the storage is
// opened every operation does nothing, and with ZQ_PIPELINE_CACHE off it is never opened.

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/cache_storage/atomic_file.h"
#include "video_core/cache_storage/io_task_queue.h"

namespace Storage {

/// The kind of a blob, which selects its file extension.
enum class BlobType : u32 {
    Meta = 0, ///< "meta": record of one compiled shader permutation
    Spv = 1,  ///< "spv": SPIR-V words of one permutation
    Key = 2,  ///< "key": pipeline key record
    Bin = 3,  ///< "bin": the host profile
};

/// "meta", "spv", "key" or "bin" (no dot). Any other value is a broken invariant and stops.
std::string_view GetBlobFileExtension(BlobType kind);

/// The disk-cache switch ZQ_PIPELINE_CACHE, read on the first call only: unset is on; set is on
/// exactly when its first character is '1', 'y' or 't'. Any thread.
bool PipelineCacheEnabled();

/// True for a title identifier that may name a directory under the cache directory: 1 to 15
/// characters of [A-Za-z0-9_-]. Anything else could move the root (and Clear's removals) outside.
bool IsValidTitleId(std::string_view title_id);

class CacheStorage {
public:
    /// Empty and not ready; Instance() holds the process's one storage.
    CacheStorage();
    /// Stops the I/O thread (a batch in progress is finished first; tasks queued after it are not
    /// run and leave no file) and joins it.
    ~CacheStorage();

    CacheStorage(const CacheStorage&) = delete;
    CacheStorage& operator=(const CacheStorage&) = delete;

    /// The process's storage, created empty and not ready on the first call; destroyed by the
    /// exit handlers.
    static CacheStorage& Instance();

    /// Opens the storage once: root = user cache directory / title identifier, created when
    /// missing, then the I/O thread starts and the storage is ready for the rest of the process.
    /// Stays not ready (false, one Warning or Error line) when the switch is off, the title
    /// identifier is not valid or the root cannot be created. Call on one thread, before any other
    /// thread uses the storage; a second call returns the ready flag and changes nothing.
    bool Open();

    bool IsReady() const { return ready_; }
    /// The cache root; empty while not ready.
    const std::filesystem::path& Root() const { return root_; }

    /// Removes every regular file directly in the root (blobs and leftover temporary files;
    /// subdirectories stay) and logs how many went. Removal failures are ignored and not counted.
    void Clear();

    /// Number of entries directly in the root whose extension (with its dot) ends with the kind's
    /// extension: x.key and x.monkey count for Key, x.key.tmp does not.
    u64 CountBlobs(BlobType kind) const;

    /// Reads every blob of `kind` whole, in directory order, and hands each to `callback`. Before
    /// each entry `stop` (when given) is asked and a true answer ends the walk. A blob that cannot
    /// be read whole is skipped. A root that cannot be listed throws the file-system error.
    void ForEachBlob(BlobType kind, const std::function<void(std::vector<u8>&&)>& callback,
                     const std::function<bool()>& stop = {}) const;

    /// Queues the write of a blob (the data is copied) and returns whether it was queued; the I/O
    /// thread writes it crash-safely later. Any thread.
    bool Write(BlobType kind, std::filesystem::path name, std::span<const u8> data);
    bool Write(BlobType kind, std::filesystem::path name, std::span<const u32> data);

    /// Replaces `out` with the whole blob, or with nothing when it is absent or unreadable; leaves
    /// `out` untouched while not ready. Any thread, concurrently with the I/O thread: a read sees
    /// the old or the new content of a blob being rewritten, never a part.
    void Read(BlobType kind, const std::filesystem::path& name, std::vector<u8>& out) const;
    void Read(BlobType kind, const std::filesystem::path& name, std::vector<u32>& out) const;

    /// The final file of a blob: root / name with its extension replaced by the kind's.
    std::filesystem::path BlobPath(BlobType kind, const std::filesystem::path& name) const;

    /// Test seam: called on the I/O thread between a complete, synchronised temporary file and
    /// its rename. Set before writes are queued.
    void SetBeforeRenameHook(BeforeRenameHook hook) { before_rename_ = std::move(hook); }

private:
    bool QueueWrite(BlobType kind, std::filesystem::path name, std::vector<u8> bytes);

    // Destroyed in reverse order: the thread is stopped and joined before the queue it runs on.
    IoTaskQueue queue_;
    BeforeRenameHook before_rename_;
    std::filesystem::path root_;
    bool ready_ = false;
    std::jthread io_thread_;
};

/// The process storage's Write/Read (CacheStorage::Instance()).
bool WriteVector(BlobType kind, std::filesystem::path name, const std::vector<u8>& data);
bool WriteVector(BlobType kind, std::filesystem::path name, const std::vector<u32>& data);
void ReadVector(BlobType kind, const std::filesystem::path& name, std::vector<u8>& out);
void ReadVector(BlobType kind, const std::filesystem::path& name, std::vector<u32>& out);

/// Queues the SPIR-V words of one permutation as the Spv blob "{:#018x}_{}" (hash, index).
void WriteSpirv(std::span<const u32> words, u64 shader_hash, u64 permutation);

} // namespace Storage
