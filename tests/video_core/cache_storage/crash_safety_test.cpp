// Kill-safety of blob writes: a child process rewrites a 4 MiB blob and a few hundred small ones
// through the storage in a loop while the parent SIGKILLs it at moments drawn from a fixed seed.
// After every kill each final file holds exactly its previous content or one the child wrote,
// whole, and nothing but leftover *.tmp files lies beside them.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/cache_storage/cache_storage.h"
#include "video_core/cache_storage/storage_fixture.h"

namespace {

using namespace StorageTest;
using Storage::BlobType;

constexpr int SmallBlobs = 300;
constexpr std::size_t BigSize = 4u << 20;

std::string BlobName(int index) {
    return index == 0 ? "big" : "s" + std::to_string(index);
}

std::size_t BlobSize(int index) {
    return index == 0 ? BigSize : 16 + static_cast<std::size_t>(index * 37 % 2000);
}

// Content of blob `index` in generation `generation`: the two numbers, then bytes that depend on
// both, so any mix of two generations or a cut file is detected.
std::vector<u8> Content(int index, u64 generation) {
    std::vector<u8> bytes(BlobSize(index));
    const u64 header[2] = {generation, static_cast<u64>(index)};
    std::memcpy(bytes.data(), header, sizeof(header));
    u64 state = generation * 0x9e3779b97f4a7c15ull + static_cast<u64>(index);
    for (std::size_t i = sizeof(header); i < bytes.size(); i += 8) {
        state += 0x9e3779b97f4a7c15ull;
        u64 z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(bytes.data() + i, &z, std::min<std::size_t>(8, bytes.size() - i));
    }
    return bytes;
}

// The generation in a complete file, or nothing when the file is not one whole generation of it.
std::optional<u64> GenerationOf(const fs::path& path, int index) {
    const std::vector<u8> bytes = ReadBytes(path);
    if (bytes.size() < 16) {
        return std::nullopt;
    }
    u64 generation = 0;
    std::memcpy(&generation, bytes.data(), sizeof(generation));
    if (bytes != Content(index, generation)) {
        return std::nullopt;
    }
    return generation;
}

class CrashSafetyTest : public UserDirTest {
protected:
    void SetUp() override {
        SetTitle(FreshTitle());
        root_ = CacheDir() / Common::ElfInfo::Instance().game_serial;
        fs::create_directories(root_);
        for (int i = 0; i <= SmallBlobs; ++i) {
            const fs::path path = root_ / (BlobName(i) + ".bin");
            ASSERT_TRUE(
                Storage::WriteThroughTemporary(path, path.string() + ".tmp", Content(i, 0)));
            generation_.push_back(0);
        }
    }

    // Runs in the forked child: rewrites every blob, generation after generation, until killed.
    // Small blobs go first, the big one last, so a generation is done when the big one has it.
    [[noreturn]] void ChildLoop(u64 first_generation, Storage::BeforeRenameHook hook) {
        Storage::CacheStorage storage;
        storage.SetBeforeRenameHook(std::move(hook));
        if (!storage.Open() || storage.Root() != root_) {
            _exit(3);
        }
        for (u64 generation = first_generation;; ++generation) {
            for (int i = SmallBlobs; i >= 0; --i) {
                const std::vector<u8> bytes = Content(i, generation);
                storage.Write(BlobType::Bin, BlobName(i), std::span{bytes});
            }
            while (GenerationOf(root_ / "big.bin", 0) != generation) {
                std::this_thread::sleep_for(std::chrono::microseconds{200});
            }
        }
    }

    // After a kill of a child whose generations start at `first`: every blob holds its previous
    // generation or one of the child's, whole; the rest of the root is temporary files.
    void CheckAfterKill(u64 first) {
        for (int i = 0; i <= SmallBlobs; ++i) {
            const std::optional<u64> generation = GenerationOf(root_ / (BlobName(i) + ".bin"), i);
            ASSERT_TRUE(generation.has_value()) << BlobName(i);
            ASSERT_TRUE(*generation == generation_[i] || *generation >= first)
                << BlobName(i) << " holds generation " << *generation;
            generation_[i] = *generation;
        }
        for (const std::string& name : Listing(root_)) {
            if (!name.ends_with(".tmp")) {
                const std::string stem = name.substr(0, name.size() - 4);
                ASSERT_TRUE(name.ends_with(".bin") &&
                            (stem == "big" || (stem[0] == 's' && std::stoi(stem.substr(1)) >= 1 &&
                                               std::stoi(stem.substr(1)) <= SmallBlobs)))
                    << name;
            }
        }
    }

    fs::path root_;
    std::vector<u64> generation_;
};

TEST_F(CrashSafetyTest, KilledWriterLeavesOldOrNewContent) {
    std::mt19937 random{20261213};
    std::uniform_int_distribution<int> delay_us{0, 60000};
    int kills_with_leftovers = 0;
    for (int round = 1; round <= 30; ++round) {
        const u64 first = static_cast<u64>(round) * 1000000;
        const int delay = delay_us(random);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ChildLoop(first, {});
        }
        std::this_thread::sleep_for(std::chrono::microseconds{delay});
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
        CheckAfterKill(first);
        const std::vector<std::string> names = Listing(root_);
        kills_with_leftovers += std::any_of(
            names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".tmp"); });
    }
    RecordProperty("kills_with_leftover_temporary_files", kills_with_leftovers);
}

// The child is held between a complete temporary file of the big blob and its rename; a kill
// there keeps the old big blob and leaves the new content only in big.bin.tmp.
TEST_F(CrashSafetyTest, KillBetweenFlushAndRenameKeepsOldFile) {
    for (int round = 1; round <= 3; ++round) {
        const u64 first = static_cast<u64>(round) * 1000000;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            ChildLoop(first, [fd = ready[1]](const fs::path& temporary) {
                if (temporary.filename() == "big.bin.tmp") {
                    const char byte = 1;
                    (void)!write(fd, &byte, 1);
                    pause();
                }
            });
        }
        close(ready[1]);
        pollfd wait_for{.fd = ready[0], .events = POLLIN, .revents = 0};
        const int polled = poll(&wait_for, 1, 30000);
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_EQ(polled, 1) << "the child never reached the rename";
        const u64 old_generation = generation_[0];
        CheckAfterKill(first);
        EXPECT_EQ(generation_[0], old_generation);
        EXPECT_EQ(GenerationOf(root_ / "big.bin.tmp", 0), first);
        for (int i = 1; i <= SmallBlobs; ++i) {
            EXPECT_EQ(generation_[i], first) << BlobName(i);
        }
    }
}

} // namespace
