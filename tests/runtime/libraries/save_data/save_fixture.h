/*
 * Supplies the base class of the save data tests, with one helper that mounts through the public
 * call and another that writes a save straight to disk. Root has to build the same path as the
 * library does from the identity set in SetUp, or the tests would look in the wrong place.
 */
#pragma once

// A fresh user directory per test, the game's save title "TEST00001", save data initialised and
// every slot free at the start.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/libraries/save_data/save_data.h"

namespace SaveTest {

namespace fs = std::filesystem;
using namespace Libraries::SaveData;

class SaveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id, suite and test name keep tests that run in parallel out of each other's
        // directories.
        user =
            fs::path(::testing::TempDir()) / (std::string("zq_save_") + std::to_string(getpid()) +
                                              "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(user);
        fs::create_directories(user);
        SetSaveDataIdentity(user.c_str(), "TEST00001");
        sceSaveDataInitialize(nullptr);
        for (int slot = 0; slot < 16; ++slot) {
            // Unmounting has to follow the initialise, since it is refused before that. A free
            // slot just returns an error, which is ignored.
            sceSaveDataUmount(("/savedata" + std::to_string(slot)).c_str());
        }
    }
    void TearDown() override { fs::remove_all(user); }

    fs::path Root(int user_id = 1, const char* title = "TEST00001") const {
        return user / "savedata" / std::to_string(user_id) / title;
    }

    s32 Mount(const char* dir_name, u32 mode, MountResult& result, const char* title = nullptr,
              s32 user_id = 1) {
        // Starts zeroed, so fields not set here are zero, and a null title means the game's own.
        MountRequest request{};
        request.user_id = user_id;
        request.title_id = title;
        request.dir_name = dir_name;
        request.mount_mode = mode;
        return sceSaveDataMount(&request, &result);
    }

    /// Writes a save's param.bin directly, with a chosen modification time.
    void WriteParam(const std::string& dir_name, u32 user_param, s64 mtime) {
        // The system files sit in a sibling directory named after the save, not inside it.
        const fs::path system = Root() / (dir_name + ".sce_sys");
        fs::create_directories(Root() / dir_name);
        fs::create_directories(system);
        SaveParamRecord record{};
        std::snprintf(record.title, sizeof(record.title), "T %s", dir_name.c_str());
        record.user_param = user_param;
        // The temporary stream closes at the end of this statement. A later flush would replace
        // the modification time set below.
        std::ofstream(system / "param.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(&record), sizeof(record));
        // The file clock may count from a different epoch than the system clock, so the time is
        // converted and not copied.
        fs::last_write_time(
            system / "param.bin",
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(mtime)));
    }

    fs::path user;
};

} // namespace SaveTest
