#pragma once

// A fresh directory under TMPDIR (or /tmp), removed with everything in it at the end of a test.
// Only the process that made it removes it: a forked child that exits leaves its parent's alone.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace TestSupport {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string{base != nullptr && base[0] != '\0' ? base : "/tmp"} + "/zq_test_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        if (getpid() != owner_) {
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
    pid_t owner_ = getpid();
};

} // namespace TestSupport
