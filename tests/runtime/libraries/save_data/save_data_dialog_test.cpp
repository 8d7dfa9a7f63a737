/*
 * Drives the save data dialog from open to result, with a scripted choice screen instead of a real
 * window. OpenParam lays out the guest's parameter block, the open call hands its list to
 * FakeScreen::Begin, a test sets FakeScreen::answer, and the next status poll picks that answer up
 * for the result call to report. The fake's members are static and so shared between tests. An
 * answer has to be set after the open, because Begin resets it.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/libraries/save_data/save_fixture.h"
#include "runtime/libraries/save_data_dialog/save_data_dialog.h"

namespace {

using namespace SaveTest;
using namespace Libraries::SaveDataDialog;

// A choice screen that records what it was shown and answers what the test sets.
struct FakeScreen {
    // When false, Begin refuses and the dialog ends as cancelled. SetUp puts it back to true,
    // since a static keeps its value from one test to the next.
    static inline bool window = true;
    // -1 means no answer yet, -2 means cancelled, and 0 or more is the index of the chosen entry.
    // It is atomic because one test writes it while other threads poll.
    static inline std::atomic<s32> answer{-1};
    static inline std::string title;
    static inline std::vector<std::string> labels;
    static inline std::vector<std::string> icons;

    static bool Begin(const char* t, const char* const* l, const char* const* i, s32 count) {
        if (!window) {
            return false;
        }
        title = t;
        // The strings are copied, so a test can still read them after Begin has returned, whatever
        // the caller does with its arrays.
        labels.assign(l, l + count);
        icons.clear();
        for (s32 n = 0; n < count; ++n) {
            // A std::string must not be built from a null pointer, so an entry without an icon is
            // recorded as an empty string.
            icons.emplace_back(i[n] != nullptr ? i[n] : "");
        }
        answer = -1;
        return true;
    }
    static s32 Answer() { return answer.load(); }
};
constexpr ChoiceScreen kFakeScreen{FakeScreen::Begin, FakeScreen::Answer};

// The raw parameter block as the guest would pass it. It stores pointers into itself, so the
// object has to stay alive and in place while the dialog uses it; a copy would still point at the
// original's lists.
struct OpenParam {
    u8 bytes[120] = {};
    u8 items[40] = {};
    // Room for four names. The constructor does not check the count, so a test may pass at most
    // four.
    char names[4][kDirNameSize] = {};
    int new_item = 1;

    OpenParam(u32 mode, u32 display_type, std::vector<std::string> dir_names, bool with_new) {
        // Fields go in by byte offset: mode at 52, display type at 56, the pointer to the item
        // block at 72 and the user data at 112. memcpy avoids any demand on the alignment of the
        // byte array.
        std::memcpy(bytes + 52, &mode, 4);
        std::memcpy(bytes + 56, &display_type, 4);
        const u64 user_data = 0x1234;
        std::memcpy(bytes + 112, &user_data, 8);
        const void* items_pointer = items;
        std::memcpy(bytes + 72, &items_pointer, 8);
        for (std::size_t i = 0; i < dir_names.size(); ++i) {
            std::snprintf(names[i], kDirNameSize, "%s", dir_names[i].c_str());
        }
        const void* names_pointer = names;
        const u32 count = static_cast<u32>(dir_names.size());
        // Within the item block the names pointer sits at 16, the count at 24 and the new-item
        // pointer at 32. The names are one contiguous array, so entry n starts n * kDirNameSize
        // bytes in.
        std::memcpy(items + 16, &names_pointer, 8);
        std::memcpy(items + 24, &count, 4);
        // A non-null pointer is what puts the "New save" entry at the head of the list, which
        // shifts the saves up by one index.
        const void* new_pointer = with_new ? &new_item : nullptr;
        std::memcpy(items + 32, &new_pointer, 8);
    }
};

// The result block the dialog fills in. dir_name and param point to buffers owned by the caller,
// so a test sets them before the call.
struct Result {
    u32 mode;
    s32 result;
    u32 button;
    u32 pad;
    char* dir_name;
    SaveParamRecord* param;
    u64 user_data;
};
// Four 32-bit fields and two 64-bit pointers come to 16 + 16 = 32 bytes, so a change to the layout
// stops the build here.
static_assert(offsetof(Result, user_data) == 32);

class SaveDialogTest : public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        SetChoiceScreen(&kFakeScreen);
        FakeScreen::window = true;
        // The dialog's state outlives a test, and initialising twice is an error, so it is
        // terminated first. The return value is ignored because the dialog may not be initialised
        // yet.
        sceSaveDataDialogTerminate();
        ASSERT_EQ(sceSaveDataDialogInitialize(), 0);
    }
    void TearDown() override {
        sceSaveDataDialogTerminate();
        SetChoiceScreen(nullptr);
        SaveFixture::TearDown();
    }
};

TEST_F(SaveDialogTest, ASaveListWithANewItem) {
    WriteParam("SAVE01", 1, 1'700'000'000);
    WriteParam("SAVE02", 2, 1'700'000'000);
    // SAVE03 has no param.bin: listed by its name.
    fs::create_directories(Root() / "SAVE03");
    // Mode 1 is the list, and display types 1, 2 and 3 give the titles "Save game", "Load game"
    // and "Delete save".
    OpenParam param(1, 1, {"SAVE01", "SAVE02", "SAVE03"}, true);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataDialogOpen(param.bytes), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list (Save game): 4 entries shown\n");
    EXPECT_EQ(FakeScreen::title, "Save game");
    ASSERT_EQ(FakeScreen::labels.size(), 4u);
    EXPECT_EQ(FakeScreen::labels[0], "New save");
    // rfind with position 0 can match only at the start, so this checks the title line and leaves
    // the rest of the label open.
    EXPECT_EQ(FakeScreen::labels[1].rfind("T SAVE01\n", 0), 0u) << FakeScreen::labels[1];
    EXPECT_EQ(FakeScreen::labels[3], "SAVE03");
    EXPECT_EQ(FakeScreen::icons[0], "");
    // The icon path is handed over by name alone: WriteParam creates no icon0.png.
    EXPECT_EQ(FakeScreen::icons[2], (Root() / "SAVE02.sce_sys/icon0.png").string());

    Result result{};
    EXPECT_EQ(sceSaveDataDialogGetResult(&result), kErrorNotFinished);
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 2);

    // Index 0 is the new save and 1 is SAVE01, so 2 chooses SAVE02.
    FakeScreen::answer = 2;
    ::testing::internal::CaptureStdout();
    // The poll itself moves the dialog from 2 (running) to 3 (finished) and prints the choice,
    // which is why the output is captured around it.
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list: chose SAVE02\n");
    char name[kDirNameSize];
    // With no zero byte in the buffer beforehand, the terminator that EXPECT_STREQ relies on has
    // to come from the result call.
    std::memset(name, 'x', sizeof(name));
    SaveParamRecord record{};
    result.dir_name = name;
    result.param = &record;
    ASSERT_EQ(sceSaveDataDialogGetResult(&result), 0);
    EXPECT_EQ(result.mode, 1u);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.button, 1u);
    EXPECT_STREQ(name, "SAVE02");
    EXPECT_EQ(record.user_param, 2u);
    EXPECT_EQ(result.user_data, 0x1234u);
    EXPECT_EQ(sceSaveDataDialogGetResult(nullptr), kErrorMissingArgument);
}

TEST_F(SaveDialogTest, AnswersNewSaveAndCancel) {
    OpenParam param(1, 2, {"SAVE01"}, true);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataDialogOpen(param.bytes), 0);
    FakeScreen::answer = 0;
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 3);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: SaveDataDialog list: new save\n"), std::string::npos);
    // The old text shows that choosing a new save clears the name instead of leaving the buffer
    // untouched.
    char name[kDirNameSize] = "junk";
    Result result{};
    result.dir_name = name;
    ASSERT_EQ(sceSaveDataDialogGetResult(&result), 0);
    EXPECT_EQ(result.button, 1u);
    EXPECT_EQ(result.result, 0);
    EXPECT_STREQ(name, "");

    ::testing::internal::CaptureStdout();
    // A finished dialog can be opened again without a terminate and initialise in between.
    ASSERT_EQ(sceSaveDataDialogOpen(param.bytes), 0);
    FakeScreen::answer = -2;
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 3);
    EXPECT_NE(
        ::testing::internal::GetCapturedStdout().find("Runtime: SaveDataDialog list: cancelled\n"),
        std::string::npos);
    ASSERT_EQ(sceSaveDataDialogGetResult(&result), 0);
    // A cancelled list reports result 1 and button 0, where a choice reports 0 and 1.
    EXPECT_EQ(result.result, 1);
    EXPECT_EQ(result.button, 0u);
}

TEST_F(SaveDialogTest, EmptyListsNoWindowAndOtherModes) {
    // With no saves and no new-save entry there is nothing to choose, so the open call finishes
    // the dialog itself.
    OpenParam empty(1, 2, {}, false);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataDialogOpen(empty.bytes), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list (Load game): no saves, cancelled\n");
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 3);
    Result result{};
    ASSERT_EQ(sceSaveDataDialogGetResult(&result), 0);
    EXPECT_EQ(result.result, 1);
    EXPECT_EQ(result.button, 0u);

    FakeScreen::window = false;
    OpenParam one(1, 3, {"SAVE01"}, false);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataDialogOpen(one.bytes), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list (Delete save): no window, cancelled\n");
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 3);

    OpenParam message(3, 0, {}, false);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataDialogOpen(message.bytes), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog opened; completed immediately (no dialog UI yet)\n");
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 3);
    // The dialog finished during the open, so there is nothing left to close.
    EXPECT_EQ(sceSaveDataDialogClose(nullptr), kErrorNotRunning);
    ASSERT_EQ(sceSaveDataDialogGetResult(&result), 0);
    EXPECT_EQ(result.button, 1u);

    // Mode 5 stays at status 2 until it is closed, and progress values are accepted only during
    // that time.
    OpenParam progress(5, 0, {}, false);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataDialogOpen(progress.bytes), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog progress bar opened (runs until closed)\n");
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 2);
    EXPECT_EQ(sceSaveDataDialogProgressBarSetValue(0, 50), 0);
    EXPECT_EQ(sceSaveDataDialogProgressBarSetValue(1, 50), kErrorInvalidValue);
    EXPECT_EQ(sceSaveDataDialogClose(nullptr), 0);
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 3);
    EXPECT_EQ(sceSaveDataDialogProgressBarSetValue(0, 50), kErrorNotRunning);

    EXPECT_EQ(sceSaveDataDialogInitialize(), kErrorAlreadyInitialized);
    EXPECT_EQ(sceSaveDataDialogOpen(nullptr), kErrorMissingArgument);
    EXPECT_EQ(sceSaveDataDialogIsReadyToDisplay(), 1);
    EXPECT_EQ(sceSaveDataDialogTerminate(), 0);
    // The namespace is spelled out because SaveTest also brings in the save data library's
    // kErrorNotInitialized, and the bare name would be ambiguous.
    EXPECT_EQ(sceSaveDataDialogTerminate(), Libraries::SaveDataDialog::kErrorNotInitialized);
    EXPECT_EQ(sceSaveDataDialogOpen(message.bytes),
              Libraries::SaveDataDialog::kErrorNotInitialized);
    EXPECT_EQ(sceSaveDataDialogInitialize(), 0);
}

// Game threads open, poll and read results while the window thread answers: the dialog's state
// is under one lock, so every result read is whole.
TEST_F(SaveDialogTest, ThreadsShareTheDialog) {
    // Without a new-save entry, answer 0 is SAVE01 and 1 is SAVE02, so a finished choice has to
    // carry one of those names.
    OpenParam param(1, 1, {"SAVE01", "SAVE02"}, false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                sceSaveDataDialogUpdateStatus();
                char name[kDirNameSize];
                Result result{};
                result.dir_name = name;
                // Unfinished and cancelled rounds are skipped, since name is uninitialised until a
                // result fills it.
                if (sceSaveDataDialogGetResult(&result) == 0 && result.result == 0 &&
                    result.button == 1) {
                    EXPECT_TRUE(std::string(name) == "SAVE01" || std::string(name) == "SAVE02")
                        << name;
                }
            }
        });
    }
    ::testing::internal::CaptureStdout();
    for (int round = 0; round < 300; ++round) {
        sceSaveDataDialogOpen(param.bytes);
        // Each third round cancels and the others alternate, so rounds 0 to 5 answer 0, 1, -2, 1,
        // 0, -2. The open's return is not checked, because the previous dialog may still be
        // running if no worker has polled it.
        FakeScreen::answer = round % 3 == 2 ? -2 : round % 2;
    }
    // The workers hold references to stop, so they must be joined before it goes out of scope.
    // Joining before the capture ends also keeps their output inside it.
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    ::testing::internal::GetCapturedStdout();
}

} // namespace
