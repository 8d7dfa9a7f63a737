// A failing write of a blob, made to fail in a child process by a preloaded shim (fsync or rename
// fails with EIO for the blob's files): one Error line, the old final file unchanged, no temporary
// file left, and the process goes on writing other blobs.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/cache_storage/storage_fixture.h"

namespace {

using namespace StorageTest;
using Storage::BlobType;
using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Sets a variable for the object's lifetime (children started meanwhile inherit it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The child's part: writes the blob with the failure armed, then a second blob, and exits 0 when
// the failure left exactly one Error line, the old content and no temporary file.
[[noreturn]] void FailOneWrite(const std::string& failing_call) {
    SetTitle("WRITEERR");
    Storage::CacheStorage storage;
    if (!storage.Open()) {
        std::exit(2);
    }
    const fs::path root = storage.Root();
    const std::vector<u8> old_content{1, 2, 3};
    const std::vector<u8> new_content{4, 5, 6, 7};
    const std::vector<u8> marker{8};
    WriteBytes(root / "profile.bin", old_content);
    setenv("ZQ_TEST_IO_FAIL", (failing_call + ":profile").c_str(), 1);
    CaptureStderr();
    storage.Write(BlobType::Bin, "profile", std::span{new_content});
    storage.Write(BlobType::Bin, "marker", std::span{marker});
    while (ReadBytes(root / "marker.bin") != marker) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    const std::string log = GetCapturedStderr();
    std::size_t errors = 0;
    for (std::size_t at = log.find("<Error>"); at != std::string::npos;
         at = log.find("<Error>", at + 1)) {
        ++errors;
    }
    const bool ok = errors == 1 && ReadBytes(root / "profile.bin") == old_content &&
                    Listing(root) == std::vector<std::string>{"marker.bin", "profile.bin"};
    if (!ok) {
        std::fprintf(stderr, "errors=%zu log=%s\n", errors, log.c_str());
    }
    std::exit(ok ? 0 : 1);
}

class WriteErrorTest : public UserDirTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WriteErrorTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
    TestSupport::FreshProcess fresh;
    // The child is a fresh start of this program with the shim preloaded; the sanitizer runtime
    // is told not to insist on coming first.
    ScopedEnv preload{"LD_PRELOAD", ZQ_IO_FAIL_SHIM};
    ScopedEnv asan{"ASAN_OPTIONS", "verify_asan_link_order=0"};
    const std::string failing_call = GetParam();
    EXPECT_EXIT(FailOneWrite(failing_call), ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteErrorTest, ::testing::Values("fsync", "rename"));

} // namespace
