/*
 * Gives each file system test its own host directories and puts guest mounts on top of them. SetUp
 * builds the directories and then mounts them, so a test can act through guest paths and check the
 * same bytes with the two host helpers, which bypass the mounts. TearDown deletes the directories
 * but leaves the mounts registered until the next SetUp replaces them.
 */
#pragma once

// A fresh host tree per test, mounted at "/app0", "/hostapp", "/temp0" and "/savedata0" of the
// process-wide file system (earlier tests' mounts of those prefixes are replaced).

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/libraries/files/file_system.h"

namespace FilesTest {

namespace fs = std::filesystem;

inline std::string ReadHostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteHostFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class FilesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and both test names keep test processes that run at the same time out of
        // each other's trees.
        root =
            fs::path(::testing::TempDir()) / (std::string("zq_files_") + std::to_string(getpid()) +
                                              "_" + info->test_suite_name() + "_" + info->name());
        // Process ids get reused, so a killed run may have left a tree under this very name.
        fs::remove_all(root);
        for (const char* dir : {"app0", "temp0", "save0"}) {
            fs::create_directories(root / dir);
        }
        auto& files = Libraries::Files::GetFileSystem();
        files.MountGuestPath("/app0", (root / "app0").c_str());
        files.MountGuestPath("/hostapp", (root / "app0").c_str());
        files.MountGuestPath("/temp0", (root / "temp0").c_str());
        files.MountGuestPath("/savedata0", (root / "save0").c_str());
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

} // namespace FilesTest
