/*
 * Turns pipeline binaries into checked records on disk and back. EncodePipelineBinaryBlob builds
 * the bytes that WriteFile can store; loading goes through ReadBounded for the raw bytes and
 * Decode for the checks, and FindLegacyFile ends in the same loading path after looking up
 * candidates in a per-directory index. Parsing shortens one span from the front with every
 * successful read, so the order of the reads is the record layout. Threads share the legacy index,
 * behind its mutex, and the atomic counter that keeps temporary names apart.
 */
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_file.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <fmt/format.h>

#include "video_core/cache_storage/atomic_file.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;

// Writes the lowest byte first whatever the host's byte order: 0x31425047 becomes 47 50 42 31,
// which reads as "GPB1" in the file.
void AppendU32(std::vector<u8>& out, u32 value) {
    const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8),
                         static_cast<u8>(value >> 16), static_cast<u8>(value >> 24)};
    out.insert(out.end(), bytes, bytes + 4);
}

void AppendU64(std::vector<u8>& out, u64 value) {
    AppendU32(out, static_cast<u32>(value));
    AppendU32(out, static_cast<u32>(value >> 32));
}

// Starts at the highest byte, so bytes[0] ends up lowest, the reverse of AppendU64. There is no
// length check: the caller must have 8 readable bytes.
u64 LoadU64(const u8* bytes) {
    u64 value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

bool SameBytes(std::span<const u8> a, std::span<const u8> b) {
    // An empty span may hold a null pointer, which memcmp must not be given even for a length of
    // 0.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool ValidKey(std::span<const u8> key) {
    return !key.empty() && key.size() <= MaxPipelineBinaryKeySize;
}

// The whole file when it is a regular file of 1 byte to 64 MiB that reads completely; its size is
// taken from the opened file itself, so a concurrent rename cannot mix two files.
std::optional<std::vector<u8>> ReadBounded(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::vector<u8>> result;
    struct stat status {};
    // The size is checked before the buffer is allocated from it. S_ISREG also refuses a
    // directory, which open accepts for reading.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 1 &&
        static_cast<u64>(status.st_size) <= MaxPipelineBinaryFileSize) {
        std::vector<u8> bytes(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            // read may return fewer bytes than asked for, so the loop goes on from `done`. If the
            // file shrank meanwhile, read returns 0, `done` stays short and the result stays
            // empty.
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (done == bytes.size()) {
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

std::optional<PipelineBinaryEntries> Decode(std::span<const u8> file,
                                            std::span<const u8> global_key,
                                            std::span<const u8> pipeline_key, u64 expected_header) {
    using namespace PipelineBinaryCache;
    if (file.size() < 8 || !ValidKey(global_key) || !ValidKey(pipeline_key)) {
        return std::nullopt;
    }
    // The last 8 bytes hold the hash of everything before them. Checking it first means the fields
    // are parsed only from bytes that match it, but the lengths are still bounded one by one
    // below.
    std::span<const u8> body = file.first(file.size() - 8);
    if (XXH3_64bits(body.data(), body.size()) != LoadU64(file.data() + body.size())) {
        return std::nullopt;
    }
    // The order matters: each ReadU32 moves `body` on, and || runs left to right, so the size test
    // comes before LoadU64 touches 8 bytes. A ReadU32 that fails gives an empty optional, which
    // equals neither constant.
    if (ReadU32(body) != PipelineBinaryMagic || ReadU32(body) != PipelineBinaryVersion ||
        body.size() < 8 || LoadU64(body.data()) != expected_header) {
        return std::nullopt;
    }
    body = body.subspan(8);
    const auto global = ReadBytes(body, MaxPipelineBinaryKeySize);
    if (!global || !SameBytes(*global, global_key)) {
        return std::nullopt;
    }
    const auto pipeline = ReadBytes(body, MaxPipelineBinaryKeySize);
    if (!pipeline || !SameBytes(*pipeline, pipeline_key)) {
        return std::nullopt;
    }
    const std::optional<u32> count = ReadU32(body);
    if (!count || *count < 1 || *count > MaxPipelineBinaryCount) {
        return std::nullopt;
    }
    // The count is at most 32 here, so a forged or odd value cannot cause a large allocation.
    PipelineBinaryEntries entries(*count);
    for (PipelineBinaryEntry& entry : entries) {
        const auto key = ReadBytes(body, MaxPipelineBinaryKeySize);
        if (!key) {
            return std::nullopt;
        }
        const auto data = ReadBytes(body, MaxPipelineBinaryFileSize);
        if (!data) {
            return std::nullopt;
        }
        // `key` and `data` are views into the file buffer, which ReadFile frees on return, so the
        // entries need their own copies.
        entry.key.assign(key->begin(), key->end());
        entry.data.assign(data->begin(), data->end());
    }
    // Bytes left between the last entry and the hash mean the count and the contents disagree, so
    // the whole record is refused.
    if (!body.empty()) {
        return std::nullopt;
    }
    return entries;
}

// Older-form files of one binary directory: name part -> {path, the sixteen-digit value}.
struct LegacyCandidate {
    fs::path path;
    u64 value;
};
using LegacyIndex = std::unordered_multimap<std::string, LegacyCandidate>;

// A directory's presence in the map means it has been scanned, even when its index is empty. The
// mutex guards both the map and the indexes in it.
struct LegacyIndexes {
    std::mutex mutex;
    std::map<fs::path, LegacyIndex> directories;
};

LegacyIndexes& Indexes() {
    static LegacyIndexes indexes;
    return indexes;
}

void ScanLegacy(const fs::path& directory, LegacyIndex& index) {
    std::error_code ec;
    // A missing directory sets `ec` and leaves the index empty. An error while stepping ends the
    // scan but keeps the entries found so far.
    for (fs::directory_iterator it{directory, ec}, end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string stem = path.stem().string();
        // Sixteen digits, an underscore and at least one more character are needed:
        // "0123456789abcdef_0aff.bin" gives the name "0aff" and the value 0x0123456789abcdef. A
        // name made by HexName has no underscore and is skipped.
        if (path.extension() != ".bin" || stem.size() <= 17 || stem[16] != '_') {
            continue;
        }
        // The digits are read as strtoull reads base 16, and must be consumed exactly.
        char digits[17]{};
        std::memcpy(digits, stem.data(), 16);
        char* parsed_end = nullptr;
        const unsigned long long value = std::strtoull(digits, &parsed_end, 16);
        // strtoull stops at the first character it cannot use, so any stop before the sixteenth
        // means the prefix is not a plain number. The seventeenth array element stays zero and
        // ends the string.
        if (parsed_end != digits + 16) {
            continue;
        }
        // Files with different digits can share one name part, which is why the index is a
        // multimap.
        index.emplace(stem.substr(17), LegacyCandidate{path, static_cast<u64>(value)});
    }
}

} // namespace

std::vector<u8> EncodePipelineBinaryBlob(std::span<const u8> global_key,
                                         std::span<const u8> pipeline_key,
                                         const PipelineBinaryEntries& entries) {
    using namespace PipelineBinaryCache;
    if (!ValidKey(global_key) || !ValidKey(pipeline_key) || entries.empty() ||
        entries.size() > MaxPipelineBinaryCount) {
        return {};
    }
    std::vector<u8> out;
    AppendU32(out, PipelineBinaryMagic);
    AppendU32(out, PipelineBinaryVersion);
    // The header value is always 0 here, so ReadFile finds such a record only with an
    // `expected_header` of 0.
    AppendU64(out, 0);
    AppendKeyPart(out, global_key);
    AppendKeyPart(out, pipeline_key);
    AppendU32(out, static_cast<u32>(entries.size()));
    for (const PipelineBinaryEntry& entry : entries) {
        // The 16 covers this entry's two u32 lengths and the final 8-byte hash, so a finished
        // record stays within what ReadBounded accepts. With 32-byte keys the part before the
        // entries is 92 bytes; an entry with a 32-byte key and 100 data bytes gives 92 + 32 + 100
        // + 16 = 240, the exact file size.
        if (!ValidKey(entry.key) || entry.data.empty() ||
            entry.data.size() > MaxPipelineBinaryFileSize ||
            out.size() + entry.key.size() + entry.data.size() + 16 > MaxPipelineBinaryFileSize) {
            return {};
        }
        AppendKeyPart(out, entry.key);
        AppendKeyPart(out, entry.data);
    }
    // The hash is computed before AppendU64 grows `out`, so it covers everything except itself.
    AppendU64(out, XXH3_64bits(out.data(), out.size()));
    return out;
}

namespace PipelineBinaryCache {

// Also carries an entry's data, not just keys. The length is not checked here: the caller must
// keep it above 0 and within the limit that ReadBytes will apply.
void AppendKeyPart(std::vector<u8>& out, std::span<const u8> bytes) {
    AppendU32(out, static_cast<u32>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::optional<u32> ReadU32(std::span<const u8>& in) {
    if (in.size() < 4) {
        return std::nullopt;
    }
    // Each byte is widened before the shift, since a promoted int could overflow when shifted by
    // 24.
    const u32 value = static_cast<u32>(in[0]) | static_cast<u32>(in[1]) << 8 |
                      static_cast<u32>(in[2]) << 16 | static_cast<u32>(in[3]) << 24;
    in = in.subspan(4);
    return value;
}

std::optional<std::span<const u8>> ReadBytes(std::span<const u8>& in, std::size_t limit) {
    // Works on a copy, so a refused length leaves `in` where it was. From 03 00 00 00 aa bb cc dd
    // it returns aa bb cc and leaves `in` at dd. The result points into the caller's buffer and
    // must not outlive it.
    std::span<const u8> rest = in;
    const std::optional<u32> length = ReadU32(rest);
    if (!length || *length == 0 || *length > limit || *length > rest.size()) {
        return std::nullopt;
    }
    in = rest.subspan(*length);
    return rest.first(*length);
}

std::vector<u8> KeyBytes(const VkPipelineBinaryKeyKHR& key) {
    if (key.keySize < 1 || key.keySize > MaxPipelineBinaryKeySize) {
        return {};
    }
    return std::vector<u8>(key.key, key.key + key.keySize);
}

// Keeps leading zeros, so different keys get different names: the bytes 0a ff give "0aff", and a
// 32-byte key gives 64 characters.
std::string HexName(std::span<const u8> pipeline_key) {
    std::string name;
    name.reserve(pipeline_key.size() * 2);
    for (const u8 byte : pipeline_key) {
        fmt::format_to(std::back_inserter(name), "{:02x}", byte);
    }
    return name;
}

std::optional<PipelineBinaryEntries> ReadFile(const fs::path& path, std::span<const u8> global_key,
                                              std::span<const u8> pipeline_key,
                                              u64 expected_header) {
    const std::optional<std::vector<u8>> file = ReadBounded(path);
    if (!file) {
        return std::nullopt;
    }
    return Decode(*file, global_key, pipeline_key, expected_header);
}

std::optional<PipelineBinaryEntries> FindLegacyFile(const fs::path& directory,
                                                    std::string_view name,
                                                    std::span<const u8> global_key,
                                                    std::span<const u8> pipeline_key) {
    // Candidates are copied out under the lock so that the files can be read without it.
    std::vector<LegacyCandidate> candidates;
    {
        LegacyIndexes& indexes = Indexes();
        std::scoped_lock lock{indexes.mutex};
        auto [it, inserted] = indexes.directories.try_emplace(directory);
        if (inserted) {
            // The scan runs under the lock, so a second thread asking for the same directory waits
            // for a complete index. Files added after the scan are not found.
            ScanLegacy(directory, it->second);
        }
        const auto [first, last] = it->second.equal_range(std::string{name});
        for (auto candidate = first; candidate != last; ++candidate) {
            candidates.push_back(candidate->second);
        }
    }
    for (const LegacyCandidate& candidate : candidates) {
        // The digits from the name serve as the expected header value. Both keys must match as
        // well, so a candidate that fails just passes the turn to the next.
        if (auto entries = ReadFile(candidate.path, global_key, pipeline_key, candidate.value)) {
            return entries;
        }
    }
    return std::nullopt;
}

bool WriteFile(const fs::path& path, const u8* bytes, std::size_t size) {
    if (size < 1 || size > MaxPipelineBinaryFileSize) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return false;
    }
    // Tells apart two writers in this process that read the same clock value.
    static std::atomic<u64> sequence{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    fs::path temporary = path;
    // += adds no separator, so the temporary file lies beside its target: "0aff.bin" becomes
    // something like "0aff.bin.123456.0.tmp". Its .tmp extension also makes ScanLegacy pass over
    // it.
    temporary +=
        fmt::format(".{}.{}.tmp", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                    sequence.fetch_add(1));
    return Storage::WriteThroughTemporary(path, temporary, std::span{bytes, size});
}

} // namespace PipelineBinaryCache
} // namespace Vulkan
