// The IME dialog on a scripted text entry: answers from ZQ_IME_TEXT, the default text, the hand
// over to the entry and back, the text written into the game's buffer, and the panel sizes.

#include <array>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "runtime/libraries/common_dialog/ime_dialog.h"
#include "support/scoped_env.h"

namespace {

using namespace Libraries::ImeDialog;
using TestSupport::ScopedEnv;

// Plays the on-screen text entry. Request records what the dialog hands over, the test then sets
// text and result as a player would, and the dialog collects both through Poll. A result of 0
// means still typing, 1 accepted and 2 cancelled.
class ScriptedTextEntry final : public TextEntryHost {
public:
    std::string text;
    std::string prompt;
    u32 result = 0;
    int requests = 0;

    void Request(const std::string& t, const std::string& p) override {
        text = t;
        prompt = p;
        // Without this reset the answer to the previous request would finish the next dialog at
        // its first poll.
        result = 0;
        ++requests;
    }
    std::pair<std::string, u32> Poll() override { return {text, result}; }
};

// Gives each test a zeroed text buffer and parameters that point to it, and afterwards returns the
// dialog to its closed state.
class ImeDialogTest : public ::testing::Test {
protected:
    // Both variables can decide the dialog's text, so the fixture takes control of them to keep
    // the outcome independent of the shell that runs the tests.
    ScopedEnv ime_text{"ZQ_IME_TEXT", nullptr};
    ScopedEnv user_name{"ZQ_USER_NAME", nullptr};
    // Sixteen units of text, matching max_text_length, plus one for the terminating zero.
    std::array<char16_t, 17> buffer{};
    ImeDialogParameters parameters{};

    void SetUp() override {
        parameters.text_buffer = buffer.data();
        parameters.max_text_length = 16;
    }
    void TearDown() override {
        // A test's ScriptedTextEntry is a local that is already destroyed when TearDown runs, so
        // the host pointer is dropped before the dialog is touched again.
        SetTextEntryHost(nullptr);
        sceImeDialogTerm();
    }
    // Reads up to the first zero unit, so it relies on the dialog terminating the text.
    std::u16string Buffer() const { return std::u16string{buffer.data()}; }
};

TEST_F(ImeDialogTest, TheVariableAnswersAtOnce) {
    ScopedEnv answer{"ZQ_IME_TEXT", "H\xC3\xA9ro"};
    // The entry is installed only to show that it is passed over: with the variable set, requests
    // stays 0.
    ScriptedTextEntry entry;
    SetTextEntryHost(&entry);
    testing::internal::CaptureStdout();
    ASSERT_EQ(sceImeDialogInit(&parameters, nullptr), 0);
    // The status is 0 with no dialog, 1 while one is open and 2 once it has finished.
    EXPECT_EQ(sceImeDialogGetStatus(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: ImeDialog text: H\xC3\xA9ro\n");
    EXPECT_EQ(entry.requests, 0);
    // The two UTF-8 bytes C3 A9 become the single unit 00E9.
    EXPECT_EQ(Buffer(), u"H\u00e9ro");
    s32 result = 7;
    EXPECT_EQ(sceImeDialogGetResult(&result), 0);
    EXPECT_EQ(result, 0);
}

TEST_F(ImeDialogTest, WithoutAWindowTheDefaultTextIsAccepted) {
    // An unset name and an empty one both fall back to Ranger.
    const std::pair<const char*, const char16_t*> cases[] = {
        {nullptr, u"Ranger"}, {"", u"Ranger"}, {"Kestrel", u"Kestrel"}};
    for (const auto& [name, expected] : cases) {
        ScopedEnv user{"ZQ_USER_NAME", name};
        // The buffer's content counts as the game's initial text, so a name left from the previous
        // round would be offered again in place of the expected one.
        buffer.fill(0);
        testing::internal::CaptureStdout();
        ASSERT_EQ(sceImeDialogInit(&parameters, nullptr), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(sceImeDialogGetStatus(), 2);
        EXPECT_EQ(Buffer(), expected);
        sceImeDialogTerm();
    }
    // The game's own initial text wins over the name.
    buffer = {u'a', u'b'};
    testing::internal::CaptureStdout();
    ASSERT_EQ(sceImeDialogInit(&parameters, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: ImeDialog text: ab\n");
}

TEST_F(ImeDialogTest, TheTextEntryAcceptsOrCancels) {
    ScriptedTextEntry entry;
    SetTextEntryHost(&entry);
    // The last character lies outside the basic plane. It is stored as the pair D83C DFAE and must
    // reach the prompt as one four-byte UTF-8 sequence, not as two of three bytes.
    const std::u16string title = u"Name \U0001F3AE";
    parameters.title = title.c_str();
    testing::internal::CaptureStdout();
    ASSERT_EQ(sceImeDialogInit(&parameters, nullptr), 0);
    // A second open while one is running is refused before it reaches the entry, so the request
    // count stays at 1.
    EXPECT_EQ(sceImeDialogInit(&parameters, nullptr), kErrorBusy);
    EXPECT_EQ(entry.requests, 1);
    EXPECT_EQ(entry.text, "Ranger");
    EXPECT_EQ(entry.prompt, "Name \xF0\x9F\x8E\xAE");
    EXPECT_EQ(sceImeDialogGetStatus(), 1);
    EXPECT_EQ(sceImeDialogGetResult(nullptr), Libraries::ImeDialog::kErrorNotFinished);
    // Sixteen units fit; the rest of the typed text does not.
    entry.text = "0123456789abcdefXYZ";
    // The next status call polls the entry, sees this result and reports 2, with the text already
    // in the buffer. Of the 19 typed characters 16 are kept, and buffer[16] takes the terminator.
    entry.result = 1;
    EXPECT_EQ(sceImeDialogGetStatus(), 2);
    EXPECT_EQ(Buffer(), u"0123456789abcdef");
    EXPECT_EQ(buffer[16], 0);
    s32 result = 7;
    EXPECT_EQ(sceImeDialogGetResult(&result), 0);
    EXPECT_EQ(result, 0);

    // A new dialog may open once the last one finished.
    buffer.fill(0);
    parameters.title = nullptr;
    ASSERT_EQ(sceImeDialogInit(&parameters, nullptr), 0);
    // A null title is replaced by a default prompt.
    EXPECT_EQ(entry.prompt, "Text");
    entry.result = 2;
    EXPECT_EQ(sceImeDialogGetStatus(), 2);
    EXPECT_EQ(sceImeDialogGetResult(&result), 0);
    // The dialog's own result is 0 for accepted and 1 for cancelled, unlike the entry's 1 and 2.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(sceImeDialogTerm(), 0);
    EXPECT_EQ(sceImeDialogGetStatus(), 0);
    EXPECT_EQ(sceImeDialogGetResult(&result), Libraries::ImeDialog::kErrorNotFinished);

    // A busy dialog whose window went away is cancelled.
    ASSERT_EQ(sceImeDialogInit(&parameters, nullptr), 0);
    // The entry's result is still 0 here, so only the loss of the host can end the dialog.
    SetTextEntryHost(nullptr);
    EXPECT_EQ(sceImeDialogGetStatus(), 2);
    EXPECT_EQ(sceImeDialogGetResult(&result), 0);
    EXPECT_EQ(result, 1);
    // One capture spans all three dialogs, so it also shows that the refused second open printed
    // nothing. The accepted line carries the full typed text, not the 16 units that fit the
    // buffer.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc "
              "or Circle cancels\n"
              "Runtime: ImeDialog text: 0123456789abcdefXYZ\n"
              "Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc "
              "or Circle cancels\n"
              "Runtime: ImeDialog cancelled\n"
              "Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc "
              "or Circle cancels\n"
              "Runtime: ImeDialog cancelled\n");
}

TEST_F(ImeDialogTest, InvalidParameters) {
    EXPECT_EQ(sceImeDialogInit(nullptr, nullptr), kErrorInvalidParameter);
    parameters.max_text_length = 0;
    EXPECT_EQ(sceImeDialogInit(&parameters, nullptr), kErrorInvalidParameter);
    // The length is made valid again so that the null buffer alone causes the next refusal.
    parameters.max_text_length = 16;
    parameters.text_buffer = nullptr;
    EXPECT_EQ(sceImeDialogInit(&parameters, nullptr), kErrorInvalidParameter);
    // A refused open must leave no dialog behind.
    EXPECT_EQ(sceImeDialogGetStatus(), 0);
}

TEST(ImePanelTest, PanelSizes) {
    // Bit 0 of option adds 100 to the height for types 1 and 2 but changes nothing for type 3. Bit
    // 14 doubles both sides after that: type 1 with both bits gives 793 * 2 = 1586 by (528 + 100)
    // * 2 = 1256.
    const struct {
        s32 type;
        u32 option;
        s32 code;
        u32 width, height;
    } cases[] = {
        {0, 0, 0, 793, 528},
        {2, 1, 0, 793, 628},
        {3, 0, 0, 370, 522},
        {3, 1, 0, 370, 522},
        {0, 1u << 14, 0, 1586, 1056},
        {3, 1u << 14, 0, 740, 1044},
        {1, 1 | 1u << 14, 0, 1586, 1256},
        {4, 0, kErrorInvalidPanelType, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.option);
        ImeDialogParameters parameters{};
        parameters.type = c.type;
        parameters.option = c.option;
        // Both sizes start at 0, which is also what the invalid type must leave in them.
        u32 width = 0;
        u32 height = 0;
        EXPECT_EQ(sceImeDialogGetPanelSizeExtended(&parameters, nullptr, &width, &height), c.code);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
    // The three pointers are made null one at a time, since each must be refused on its own.
    ImeDialogParameters parameters{};
    u32 size = 0;
    EXPECT_EQ(sceImeDialogGetPanelSizeExtended(nullptr, nullptr, &size, &size),
              kErrorNullPanelArgument);
    EXPECT_EQ(sceImeDialogGetPanelSizeExtended(&parameters, nullptr, nullptr, &size),
              kErrorNullPanelArgument);
    EXPECT_EQ(sceImeDialogGetPanelSizeExtended(&parameters, nullptr, &size, nullptr),
              kErrorNullPanelArgument);
}

} // namespace
