#include "common/io_file.h"

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/logging/log.h"

namespace Common {
namespace {

const char* ModeString(FileAccessMode mode, FileType type) {
    const bool text = type == FileType::Text;
    switch (mode) {
    case FileAccessMode::Read:
        return text ? "r" : "rb";
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return text ? "r+" : "r+b";
    case FileAccessMode::Append:
        return text ? "a" : "ab";
    case FileAccessMode::ReadAppend:
        return text ? "a+" : "a+b";
    case FileAccessMode::Create:
        return text ? "w" : "wb";
    }
    // An unknown mode opens with an empty mode string, which the C library refuses (EINVAL) and
    // which is then reported like any other failed open.
    return "";
}

} // namespace

IoFile::IoFile(const std::filesystem::path& path, FileAccessMode mode, FileType type) {
    Open(path, mode, type);
}

IoFile::~IoFile() {
    Close();
}

void IoFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type) {
    Close();
    path_ = path;
    mode_ = mode;
    type_ = type;
    errno = 0;
    file_ = std::fopen(path_.c_str(), ModeString(mode_, type_));
    if (file_ == nullptr) {
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  path_.string(), GetErrnoMessage());
    }
}

void IoFile::Close() {
    if (file_ == nullptr) {
        return;
    }
    errno = 0;
    const int result = std::fclose(file_);
    // The stream is gone even when fclose fails: never close it a second time.
    file_ = nullptr;
    if (result != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}",
                  path_.string(), GetErrnoMessage());
    }
}

u64 IoFile::GetSize() {
    if (file_ == nullptr) {
        return 0;
    }
    // The size is asked of the file system, so buffered writes must reach it first.
    std::fflush(file_);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path_, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  path_.string(), ec.message());
        return 0;
    }
    return static_cast<u64>(size);
}

bool IoFile::Flush() {
    if (file_ == nullptr) {
        return false;
    }
    if (std::fflush(file_) != 0) {
        // Reported through the result; later reads and writes are judged on their own.
        std::clearerr(file_);
        return false;
    }
    return true;
}

IoResult IoFile::ReadRaw(void* data, std::size_t element_size, std::size_t count) {
    // An empty transfer may come with a null pointer, which the C library must not see.
    if (file_ == nullptr || count == 0 || element_size == 0) {
        return {};
    }
    IoResult result{.count = std::fread(data, element_size, count, file_)};
    if (std::ferror(file_) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to read file, error = {}", GetErrnoMessage());
        // Reported once: the next operation on this stream is judged on its own.
        std::clearerr(file_);
        result.error = true;
    }
    return result;
}

IoResult IoFile::WriteRaw(const void* data, std::size_t element_size, std::size_t count) {
    // An empty transfer may come with a null pointer, which the C library must not see.
    if (file_ == nullptr || count == 0 || element_size == 0) {
        return {};
    }
    IoResult result{.count = std::fwrite(data, element_size, count, file_)};
    if (std::ferror(file_) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to write to file, error = {}", GetErrnoMessage());
        std::clearerr(file_);
        result.error = true;
    }
    return result;
}

} // namespace Common
