// The Exit Game entry on the synthetic game image of both builds: the generated pieces as a
// disassembler reads them, the System-menu and title-menu hooks run through the patched game
// functions, the quit after saving, and a real run that the entry ends through the window.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "game_patches_fixture.h"
#include "runtime/patches/exit_game.h"

namespace {

using GameFixture::Build;
using namespace Runtime::Patches;
using PatchTest::Disassemble;
using PatchTest::WordAt;

// Looked for both in what Patch() returns and in the output of the real process.
constexpr const char* ExitLine = "Exit Game: added to the title menu and the System menus\n";

// Follows an x86 relative jump from its 32-bit displacement field. The displacement counts from
// the end of the instruction, so a field at 0x101 holding 0x20 leads to 0x125; tail is for
// instructions with more bytes after the field.
const u8* JumpTarget(const u8* field, std::size_t tail = 0) {
    s32 displacement;
    std::memcpy(&displacement, field, 4);
    return field + 4 + tail + displacement;
}

// The disassembler prints immediates in decimal after a dollar sign, addresses included.
std::string Imm(u64 value) {
    return "$" + std::to_string(value);
}

// A piece read in order: instructions over `length` bytes, or (no lines) the 8-byte target of the
// 14-byte jump just read.
struct Segment {
    std::size_t length;
    std::vector<std::string> lines;
    u64 target = 0;
};
// Walks the segments without gaps, so each length must match its instructions exactly or all later
// checks shift. A jump through (%rip) takes 6 bytes and reads its target from the 8 bytes right
// behind it, which is why code and targets alternate.
void ExpectPiece(const u8* piece, const std::vector<Segment>& segments) {
    const u8* at = piece;
    for (const Segment& segment : segments) {
        if (segment.lines.empty()) {
            EXPECT_EQ(WordAt(at), segment.target) << "target at +" << (at - piece);
            at += 8;
        } else {
            EXPECT_EQ(Disassemble(at, segment.length), segment.lines) << "at +" << (at - piece);
            at += segment.length;
        }
    }
}

// Returns a copy, so a record fetched earlier does not change when the game function is called
// again.
GameFixture::GameCall Calls(const u8* record) {
    GameFixture::GameCall call;
    std::memcpy(&call, record, sizeof(call));
    return call;
}

// Holds how many saves had happened when the quit was requested; -1 means no request yet.
int saves_at_quit = -1;
// The quit callback takes no argument, so it reaches the running fixture's counter through this
// pointer.
PatchTest::CountingSettings* counting = nullptr;
void FakeQuit() {
    saves_at_quit = counting->saves;
}

class ExitGamePatches : public PatchTest::PatchedGame {
public:
    void SetUp() override {
        PatchedGame::SetUp();
        counting = &services_;
        saves_at_quit = -1;
        SetQuitRequest(&FakeQuit);
    }
    void TearDown() override {
        // The callback reads the fixture's services_ through counting, so it is taken out before
        // the fixture goes away.
        SetQuitRequest(nullptr);
        PatchedGame::TearDown();
    }
    GameFixture::GameCall Call(u32 index) const {
        return Calls(At(GameFixture::GameCallRecord(index)));
    }
    // The pieces carry absolute 64-bit addresses, so an image offset must be turned into the
    // address it has in this run.
    u64 Game(u32 offset) const { return reinterpret_cast<u64>(At(offset)); }
    PatchTest::CountingSettings services_;
};

TEST_P(ExitGamePatches, PiecesAsTheDisassemblerReadsThem) {
    ASSERT_NE(Patch().find(ExitLine), std::string::npos);
    // P0, through the title menu's retargeted jne.
    const u8* const p0 = JumpTarget(At(0xA42669));
    // The address is known only at run time, so it is read out of the code itself: movabsq has 2
    // bytes before its 8-byte immediate.
    const u64 title_item_cell = WordAt(p0 + 2);
    // If %rcx equals the value in the cell, ExitFromTitleMenu is called and control goes on at
    // 0xA420D8. Otherwise "jne 26" skips the load (10), the call (2), the jump (6) and its target
    // (8), and lands on the second jump, to 0xA4201B.
    ExpectPiece(p0, {{33,
                      {"movabsq " + Imm(title_item_cell) + ", %rax", "cmpq (%rax), %rcx", "jne 26",
                       "movabsq " + Imm(reinterpret_cast<u64>(&ExitFromTitleMenu)) + ", %rax",
                       "callq *%rax", "jmpq *(%rip)"}},
                     {0, {}, Game(0xA420D8)},
                     {6, {"jmpq *(%rip)"}},
                     {0, {}, Game(0xA4201B)}});

    // One row for each System menu, with the five offsets unpacked below as a to e. Pieces replace
    // code at a, b, c and e, while d only marks where the third piece's moved bytes end.
    const u32 menus[2][5] = {{0x77F44F, 0x77EC06, 0x7806BC, 0x7806C4, 0x7806ED},
                             {0x7DCCD4, 0x7DC30D, 0x7DC905, 0x7DC90A, 0x7DCEB4}};
    u64 flag = 0;
    for (const auto& [a, b, c, d, e] : menus) {
        SCOPED_TRACE(a);
        // Each site now jumps to its piece, the rest of the range no-ops.
        const u8* const p1 = JumpTarget(At(a) + 1);
        EXPECT_EQ(Disassemble(At(a) + 5, 3), (std::vector<std::string>{"nop", "nop", "nop"}));
        if (flag == 0) {
            // Taken from the first menu and then expected in the second too, so both menus must
            // share one flag byte.
            flag = WordAt(p1 + 2);
        }
        const std::string r11 = "movabsq " + Imm(flag) + ", %r11";
        // The flag is cleared first and set only if the item under the cursor carries the marker;
        // "jne 4" skips just the 4-byte store. Offset 13828 is 0x3604, where the item test below
        // finds ExitItemMarker. The closing movzwl runs on both paths and fills the 8 bytes the
        // site gave up, hence the return to a + 8.
        ExpectPiece(p1, {{45,
                          {r11, "movb $0, (%r11)", "cmpl $1163413844, 13828(%rax,%rcx)", "jne 4",
                           "movb $1, (%r11)", "movzwl 13824(%rax,%rcx), %esi", "jmpq *(%rip)"}},
                         {0, {}, Game(a + 8)}});

        const u8* const p2 = JumpTarget(At(b) + 1);
        const std::string message = "movabsq " + Imm(Game(0x280DB0)) + ", %rax";
        const std::string text_function = "movabsq " + Imm(Game(0x2C590)) + ", %rax";
        // The second branch starts after 68 bytes of code and an 8-byte target, at 76, and its
        // first instruction holds the text's address 2 bytes in.
        const u64 description = WordAt(p2 + 76 + 2);
        EXPECT_STREQ(reinterpret_cast<const char*>(description),
                     "Close the game and return to the desktop.");
        // The item's place is its index times 9488, or 0x2510, the distance between items. Without
        // the marker the game's message function at 0x280DB0 is called with the arguments set up
        // above. With it, "je 26" leads to the branch that puts the description into %rsi and
        // calls the text function instead. Both return to b + 28.
        ExpectPiece(p2, {{68,
                          {"movl $886, %esi", "movl $4288, %edi", "addl 1928(%rbx), %esi",
                           "addq 256(%r14), %rdi", "movslq 1928(%rbx), %rax",
                           "imulq $9488, %rax, %rax", "cmpl $1163413844, 13828(%rbx,%rax)", "je 26",
                           message, "callq *%rax", "jmpq *(%rip)"}},
                         {0, {}, Game(b + 28)},
                         {28,
                          {"movabsq " + Imm(description) + ", %rsi", text_function, "callq *%rax",
                           "jmpq *(%rip)"}},
                         {0, {}, Game(b + 28)}});

        const u8* const p3 = JumpTarget(At(c) + 1);
        std::vector<std::string> moved = {"movl $732, %esi"};
        // The moved bytes differ between the menus: 8 in the first, a 5-byte movl and a 3-byte
        // nopl, and just the 5-byte movl in the second.
        if (d - c == 8) {
            moved.push_back("nopl (%rax)");
        }
        const std::size_t copied = d - c;
        // Behind the moved bytes come 34 bytes of code and an 8-byte target, which puts the
        // question's branch at copied + 42.
        const u64 question = WordAt(p3 + copied + 42 + 2);
        EXPECT_STREQ(reinterpret_cast<const char*>(question),
                     "Exit the game?\nAny unsaved progress will be lost.");
        std::vector<std::string> p3_lines = moved;
        for (const std::string& line :
             {r11, std::string("cmpb $0, (%r11)"), std::string("jne 26"), message,
              std::string("callq *%rax"), std::string("jmpq *(%rip)")}) {
            p3_lines.push_back(line);
        }
        // This piece does not look at the item again but reads the flag left by the cursor piece.
        // Clear means the game's own message, set means the exit question.
        ExpectPiece(p3, {{copied + 34, p3_lines},
                         {0, {}, Game(d + 5)},
                         {28,
                          {"movabsq " + Imm(question) + ", %rsi", text_function, "callq *%rax",
                           "jmpq *(%rip)"}},
                         {0, {}, Game(d + 5)}});

        const u8* const p4 = JumpTarget(At(e) + 1);
        // With the flag clear, the byte at 322 is set as the game would and control returns to e +
        // 14. With it set, "jne 34" leads to a jump, not a call, into ExitAfterConfirmation, so
        // control does not come back to the piece.
        ExpectPiece(
            p4, {{42,
                  {r11, "cmpb $0, (%r11)", "jne 34", "movabsq " + Imm(Game(0x21D7500)) + ", %rax",
                   "movq (%rax), %rax", "movb $1, 322(%rax)", "jmpq *(%rip)"}},
                 {0, {}, Game(e + 14)},
                 {18,
                  {"movabsq " + Imm(reinterpret_cast<u64>(&ExitAfterConfirmation)) + ", %rax",
                   "jmpq *%rax", "jmpq *(%rip)"}},
                 {0, {}, Game(e + 14)}});
    }
    // The four hooked functions enter their hooks.
    const struct {
        u32 offset;
        void (*hook)(void*);
    } hooks[] = {{0xA455B0, &TitleMenuHook},
                 {0xA432F0, &TitleMenuDestroyHook},
                 {0x7827D0, &SystemMenuHookA},
                 {0x7DE9E0, &SystemMenuHookB}};
    for (const auto& hook : hooks) {
        // The entry of each function is now a jump to code that starts by loading the hook's
        // address, found 2 bytes in.
        const u8* const entry = JumpTarget(At(hook.offset) + 1);
        EXPECT_EQ(WordAt(entry + 2), reinterpret_cast<u64>(hook.hook));
    }
}

// A System-menu list as the game lays it out: items 0x2510 bytes apart, the count at 0x2F650
// and two copies of it at 0x7A0 and 0x7A4.
struct SystemMenuList {
    std::vector<u8> bytes = std::vector<u8>(0x2F660, 0);
    explicit SystemMenuList(s32 count) {
        for (const u64 offset : {0x2F650, 0x7A0, 0x7A4}) {
            std::memcpy(bytes.data() + offset, &count, 4);
        }
        // Fills two fields of each item with values the hook must overwrite, so that finding 0xC3
        // and 0 later proves a write. The last of the 20 items has its field at 0x2F641, just
        // below the count at 0x2F650.
        for (s32 i = 0; i < 20; ++i) {
            bytes[0x2510 * i + 0x1440] = 0xFF;
            bytes[0x2510 * i + 0x3611] = 0x77;
        }
    }
    // Copies the value out, so that any offset can be read whatever its alignment.
    template <typename T>
    T At(u64 offset) const {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof(value));
        return value;
    }
};

TEST_P(ExitGamePatches, SystemMenusGainTheExitItem) {
    Patch();
    const u32 menus[] = {0x7827D0, 0x7DE9E0};
    // The two menus keep the pointer to their list at different places in the object.
    const u64 list_field[] = {0x598, 0x4D8};
    for (int m = 0; m < 2; ++m) {
        SCOPED_TRACE(m);
        const auto system_menu = reinterpret_cast<void (*)(void*)>(At(menus[m]));
        std::vector<u8> object(0x600, 0);
        SystemMenuList list(5);
        u8* const list_address = list.bytes.data();
        std::memcpy(object.data() + list_field[m], &list_address, 8);

        system_menu(object.data());
        EXPECT_EQ(Call(GameFixture::ExitSystemA + m).calls, 1u); // the game's function ran
        // With five items the new one takes index 5, so it starts at 5 x 0x2510 = 0xB950.
        const u64 item = 0x2510 * 5;
        EXPECT_EQ(list.At<u32>(item + 0x3604), ExitItemMarker);
        EXPECT_EQ(list.At<u32>(item + 0x3600), 14u);
        EXPECT_EQ(list.At<u32>(item + 0x3280), 0xDEADBEEFu); // styled from the game's data
        EXPECT_EQ(list.bytes[item + 0x1440], 0xC3);
        EXPECT_EQ(list.bytes[item + 0x3611], 0);
        // All three counts must move together from 5 to 6.
        for (const u64 offset : {0x2F650, 0x7A0, 0x7A4}) {
            EXPECT_EQ(list.At<s32>(offset), 6);
        }
        GameFixture::TextCall text;
        std::memcpy(&text, At(GameFixture::TextCallRecord), sizeof(text));
        EXPECT_EQ(text.object, reinterpret_cast<u64>(list_address + item + 0x33D0));
        EXPECT_STREQ(reinterpret_cast<const char*>(text.text), "Exit Game");

        // Rebuilt with the item already there: nothing is added twice.
        system_menu(object.data());
        EXPECT_EQ(list.At<s32>(0x2F650), 6);
        EXPECT_NE(list.At<u32>(0x2510 * 6 + 0x3604), ExitItemMarker);

        // A full menu (20 items), an empty one and no list: nothing.
        for (const s32 count : {20, 0}) {
            SystemMenuList other(count);
            u8* const other_address = other.bytes.data();
            std::memcpy(object.data() + list_field[m], &other_address, 8);
            system_menu(object.data());
            EXPECT_EQ(other.At<s32>(0x2F650), count);
            for (s32 i = 0; i < 20; ++i) {
                EXPECT_NE(other.At<u32>(0x2510 * i + 0x3604), ExitItemMarker);
            }
        }
        // A null list pointer has nothing to compare afterwards; the call must simply return.
        std::memset(object.data() + list_field[m], 0, 8);
        system_menu(object.data());
    }
}

TEST_P(ExitGamePatches, TitleMenuItemIsMadeOnceAndReused) {
    Patch();
    const auto title = reinterpret_cast<void (*)(void*)>(At(0xA455B0));
    const auto destroy = reinterpret_cast<void (*)(void*)>(At(0xA432F0));
    std::vector<u8> menu(0xA000, 0);
    const f32 width = 321.5f;
    std::memcpy(menu.data() + 0x9DA8, &width, 4);

    title(menu.data());
    EXPECT_EQ(Call(GameFixture::ExitTitleMenu).calls, 1u);
    // Asserted because the item's address is dereferenced below; without an allocation it would
    // point nowhere useful.
    ASSERT_EQ(Call(GameFixture::ExitAllocate).calls, 1u);
    EXPECT_EQ(Call(GameFixture::ExitAllocate).arguments[0], 0x570u);
    EXPECT_EQ(Call(GameFixture::ExitConstruct).calls, 1u);
    const u64 item_address = Call(GameFixture::ExitConstruct).arguments[0];
    u8* const item = reinterpret_cast<u8*>(item_address);
    EXPECT_EQ(Call(GameFixture::ExitPrepare).arguments[0], item_address);
    EXPECT_EQ(Call(GameFixture::ExitAddToList).arguments[0],
              reinterpret_cast<u64>(menu.data() + 0x9C60));
    EXPECT_EQ(Call(GameFixture::ExitAddToList).arguments[1], item_address);
    u32 value;
    std::memcpy(&value, item + 0x1F0, 4);
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_EQ(item[0x41A] & 1, 1);
    std::memcpy(&value, item + 0x494, 4);
    EXPECT_EQ(value, 0xFF050A19u);
    // The label is a part of the item at 0x340, so the value 2 read at 0x540 is the label's field
    // at 0x200.
    EXPECT_EQ(Call(GameFixture::ExitShowLabel).arguments[0], item_address + 0x340);
    std::memcpy(&value, item + 0x540, 4);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(Call(GameFixture::ExitActivateLabel).calls, 1u);
    EXPECT_EQ(item[0x340 + 0xD8] & 0x40, 0x40); // marked by the game's function
    GameFixture::TextCall text;
    std::memcpy(&text, At(GameFixture::TextCallRecord), sizeof(text));
    EXPECT_EQ(text.object, item_address + 0x340);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.text), "Exit Game");
    const u32 text_calls = text.calls;
    f32 copies[2];
    // The width set at 0x9DA8 must appear in both floats at 0x9FD0. It is copied, not computed, so
    // exact comparison is right.
    std::memcpy(copies, menu.data() + 0x9FD0, 8);
    EXPECT_EQ(copies[0], width);
    EXPECT_EQ(copies[1], width);

    // Reopened: the same item, not allocated again, its label not set again.
    title(menu.data());
    EXPECT_EQ(Call(GameFixture::ExitAllocate).calls, 1u);
    // Opening the menu adds the item to the list again, although it is allocated and constructed
    // only once.
    EXPECT_EQ(Call(GameFixture::ExitAddToList).calls, 2u);
    EXPECT_EQ(Call(GameFixture::ExitActivateLabel).calls, 1u); // already in state 2
    std::memcpy(&text, At(GameFixture::TextCallRecord), sizeof(text));
    EXPECT_EQ(text.calls, text_calls);

    // Destroyed, then a new title menu: a new item.
    destroy(menu.data());
    EXPECT_EQ(Call(GameFixture::ExitTitleDestroy).calls, 1u);
    title(menu.data());
    EXPECT_EQ(Call(GameFixture::ExitAllocate).calls, 2u);
}

TEST_P(ExitGamePatches, QuitComesAfterTheSave) {
    Patch();
    ExitAfterConfirmation();
    EXPECT_EQ(services_.saves, 1);
    // FakeQuit noted the save count at the moment of the request. Had the quit come before the
    // save, this would be 0.
    EXPECT_EQ(saves_at_quit, 1);

    alignas(8) u8 object[16] = {};
    ExitFromTitleMenu(object);
    const GameFixture::GameCall leave = Call(GameFixture::ExitLeaveTitle);
    EXPECT_EQ(leave.calls, 1u);
    EXPECT_EQ(leave.arguments[0], reinterpret_cast<u64>(object));
    EXPECT_EQ(leave.arguments[1], 0x3F3u);
    // Only the low half is compared, because the x86-64 calling convention leaves the upper bits
    // of a 32-bit argument undefined.
    EXPECT_EQ(leave.arguments[2] & 0xFFFFFFFF, 0u);
    EXPECT_EQ(saves_at_quit, 2);
}

// The real zqport under Xvfb: the entry runs the first System menu's cursor code on an Exit item
// and the confirmation path; the settings are saved, the quit event reaches the window thread and
// the process ends with status 0.
TEST_P(ExitGamePatches, EndsTheProcessThroughTheWindow) {
    const std::string boot = LoaderTest::TempPath("exit_game.bin");
    ASSERT_TRUE(BootTool::WriteBootFile(
        GameFixture::GameBootDescription(GetParam(), {}, GameFixture::ExitEntryOffset), boot));
    const std::string user = LoaderTest::TempPath("user");
    const LoaderTest::ProcessResult result =
        LoaderTest::RunProcess({LoaderTest::ZqportPath(), boot, "--app0", app0_, "--user", user});
    // Requires a normal exit as well as status 0, so an end by signal does not pass.
    EXPECT_TRUE(result.exited && result.status == 0) << result.status << result.err;
    EXPECT_NE(result.out.find(ExitLine), std::string::npos) << result.out;
    // Shows that guest code was really entered, so status 0 cannot come from a run that ended
    // before it.
    EXPECT_NE(result.out.find("Entering original x86-64 code at guest offset 0x1100"),
              std::string::npos);
}

// The tests above name one set of offsets for both builds; only the boot description of the
// process test looks at the parameter.
INSTANTIATE_TEST_SUITE_P(BothBuilds, ExitGamePatches,
                         testing::Values(Build::Reference, Build::Second),
                         [](const testing::TestParamInfo<Build>& info) {
                             return info.param == Build::Reference ? "reference" : "second";
                         });

} // namespace
