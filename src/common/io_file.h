#pragma once

// The GPU layer's file object: a C library stream together with the path it was opened with.
// Open failures are logged and seen through IsOpen; read and write errors are logged and returned
// to the caller, which decides whether it can go on (a cache skips the blob, a dump is dropped).

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <span>

#include "common/types.h"

namespace Common {

enum class FileAccessMode : u32 {
    Read = 1,       // existing file, reading
    Write = 2,      // existing file, reading and writing, not truncated
    ReadWrite = 3,  // as Write
    Append = 4,     // created when missing, writes go to the end
    ReadAppend = 5, // as Append, also reading
    Create = 8,     // created when missing, truncated when present
};

enum class FileType : u32 {
    Binary = 0, // also any value other than Text
    Text = 1,
};

/// Outcome of one read or write: the elements transferred and whether the stream reported an
/// error (already logged). A short read at end of file is not an error.
struct [[nodiscard]] IoResult {
    std::size_t count = 0;
    bool error = false;

    bool Ok() const { return !error; }
};

/// Owns its stream; not shared between threads (different objects may be used concurrently).
class IoFile {
public:
    IoFile() = default;
    IoFile(const std::filesystem::path& path, FileAccessMode mode,
           FileType type = FileType::Binary);
    ~IoFile();

    IoFile(const IoFile&) = delete;
    IoFile& operator=(const IoFile&) = delete;

    /// Closes any stream held, then opens `path`. A failure is logged (class "Common.Filesystem")
    /// and leaves the object closed; see IsOpen.
    void Open(const std::filesystem::path& path, FileAccessMode mode,
              FileType type = FileType::Binary);

    /// Closes the stream if one is open; a failing close is logged. The object is closed
    /// afterwards.
    void Close();

    bool IsOpen() const { return file_ != nullptr; }

    const std::filesystem::path& GetPath() const { return path_; }

    /// Size in bytes of the file at the stored path, counting writes still buffered in the stream.
    /// 0 when closed, and 0 (logged) when the file system cannot tell.
    u64 GetSize();

    /// Hands buffered output to the operating system (no sync to storage). False on failure or
    /// when closed.
    [[nodiscard]] bool Flush();

    /// One read of `count` elements of `element_size` bytes. Nothing happens when closed or when
    /// there is nothing to read.
    IoResult ReadRaw(void* data, std::size_t element_size, std::size_t count);

    /// One write of `count` elements of `element_size` bytes. Nothing happens when closed or when
    /// there is nothing to write.
    IoResult WriteRaw(const void* data, std::size_t element_size, std::size_t count);

    template <typename T>
    IoResult WriteRaw(const T* data, std::size_t count) {
        return WriteRaw(static_cast<const void*>(data), sizeof(T), count);
    }

    template <typename T, std::size_t Extent>
    IoResult WriteSpan(std::span<T, Extent> data) {
        return WriteRaw(static_cast<const void*>(data.data()), sizeof(T), data.size());
    }

private:
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    FileAccessMode mode_ = FileAccessMode::Read;
    FileType type_ = FileType::Binary;
};

} // namespace Common
