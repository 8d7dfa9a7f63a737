#pragma once

// A user data directory of the test's own and a fresh title per test, so that every storage the
// tests open has a root of its own under <temporary>/cache.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/temp_dir.h"
#include "common/types.h"
#include "support/hang_guard.h"
#include "video_core/cache_storage/cache_storage.h"

namespace StorageTest {

namespace fs = std::filesystem;

inline std::vector<u8> ReadBytes(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

inline void WriteBytes(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

/// Sorted file names directly in `dir`.
inline std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// Makes `title` the process's title identifier.
inline void SetTitle(const std::string& title) {
    Common::ElfInfo& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = title;
}

/// A title not used before in this process.
inline std::string FreshTitle() {
    static std::atomic<int> next{0};
    return "TEST" + std::to_string(next++);
}

/// Waits (up to the hang guard) until the I/O thread of the process's storage has written every
/// blob queued before the call: writes run one at a time in queue order, so a marker queued last
/// reaches its rename only after every earlier one was renamed. Call while no other thread
/// queues writes.
inline void WaitForQueuedWrites() {
    Storage::CacheStorage& storage = Storage::CacheStorage::Instance();
    ASSERT_TRUE(storage.IsReady());
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    storage.SetBeforeRenameHook([reached](const fs::path&) { reached->set_value(); });
    storage.Write(Storage::BlobType::Bin, "queued_writes_marker", std::span<const u8>{});
    storage.SetBeforeRenameHook({});
    ASSERT_EQ(done.wait_for(TestSupport::kHangGuard), std::future_status::ready)
        << "the storage's I/O thread never reached the marker";
}

inline fs::path CacheDir() {
    return Common::GetUserPath(Common::CacheDir);
}

/// Gives the test program a user data directory of its own (once per test suite). A test that
/// ends its process with exit() still removes it, as a static.
class UserDirTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        user_dir_.emplace();
        setenv("ZQ_GPU_USER_DIR", user_dir_->Path().c_str(), 1);
        // The switch is read once per process; tests of its values run in fresh processes.
        unsetenv("ZQ_PIPELINE_CACHE");
        ASSERT_TRUE(Common::InitUserPaths());
    }
    static void TearDownTestSuite() { user_dir_.reset(); }

    static inline std::optional<TestSupport::TempDir> user_dir_;
};

} // namespace StorageTest
