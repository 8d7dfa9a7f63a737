/*
 * Adds an Exit Game item to the game's title menu and two System menus. AddExitGameMenu first
 * verifies the game code it relies on, then emits small pieces of x86-64 into the hook page, hooks
 * four menu functions and redirects the game's code to the pieces. At run time the hooks let the
 * game build its menu and then append the item. The pieces recognise it, by its address in the
 * title menu and by a marker in the System menus, and both ways out end in RequestQuit. Addresses
 * and title-menu pointers are shared through `cells`.
 */
#include "runtime/patches/exit_game.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>

#include "common/ui_state.h"
#include "runtime/libraries/pad/host_mouse.h"
#include "runtime/patches/game_patching.h"

namespace Runtime::Patches {

namespace {

constexpr const char* ExitLabel = "Exit Game";
constexpr const char* ExitDescription = "Close the game and return to the desktop.";
constexpr const char* ExitQuestion = "Exit the game?\nAny unsaved progress will be lost.";

// The game functions the handlers and the pieces call, in the order they are verified.
enum GameFunction : u32 {
    Allocate,
    ConstructItem,
    PrepareItem,
    AddToList,
    SetStyle,
    ShowLabel,
    ActivateLabel,
    MarkLabel,
    SetMessageText,
    SetText,
    LeaveTitle,
    GameFunctionCount,
};
struct FunctionCheck {
    u32 offset;
    const char* hex;
};
// The order must match GameFunction: entry i is verified here and its address becomes
// cells.functions[i].
constexpr FunctionCheck FunctionChecks[GameFunctionCount] = {
    {0x9760, "554889E5535048"},
    {0x9ED290, "554889E54157415653"},
    {0x9E9900, "4156534C8BB7B0000000"},
    {0x9EBCB0, "554889E541565348"},
    {0x4C0, "C5F96E02897724"},
    {0x33030, "554889E5535048"},
    {0x280A50, "554889E541565348"},
    {0x32FC0, "808FD800000040C3"},
    {0x280DB0, "488B4F40"},
    {0x2C590, "554889E54157415641545348"},
    {0x5C9D00, "554889E541574156"},
};

constexpr u32 TitleMenuFunction = 0xA455B0;
constexpr u32 TitleMenuDestroy = 0xA432F0;
constexpr u32 SystemMenuA = 0x7827D0;
constexpr u32 SystemMenuB = 0x7DE9E0;
constexpr u32 TitleChoice = 0xA4265D;
constexpr u32 TitleChosen = 0xA420D8;
constexpr u32 TitleOther = 0xA4201B;
constexpr u32 StyleData = 0xA4A720;
constexpr u32 MenuGlobal = 0x21D7500;

// Patch sites in one System menu: a reads a field of the item under the cursor, b sets the
// description, c starts the confirmation question whose call is at d, and e carries out the
// confirmed choice.
struct MenuSites {
    u32 a, b, c, d, e;
};
constexpr MenuSites Menus[2] = {{0x77F44F, 0x77EC06, 0x7806BC, 0x7806C4, 0x7806ED},
                                {0x7DCCD4, 0x7DC30D, 0x7DC905, 0x7DC90A, 0x7DCEB4}};

// System-menu list layout.
constexpr u64 ItemStride = 0x2510;
constexpr u32 ItemCountOffset = 0x2F650;

// Set by AddExitGameMenu; the rest changes only on the game's menu thread.
struct ExitCells {
    u8* image_base = nullptr;
    u64 functions[GameFunctionCount] = {};
    void* title_menu = nullptr;
    void* title_item = nullptr;
    // In the order of the hooks table in AddExitGameMenu; each hook function uses its own index.
    u64 trampolines[4] = {};
};
ExitCells cells;
// Set by the generated code while the item under the cursor is the Exit item.
u8 exit_selected = 0;
std::atomic<void (*)()> quit_request{&Libraries::Pad::PushHostQuitEvent};

// The called signature is deduced from the arguments, so their types must be exactly what the game
// function takes: a plain 0 goes over as an int, for example.
template <typename... Args>
void CallGame(GameFunction function, Args... args) {
    reinterpret_cast<void (*)(Args...)>(cells.functions[function])(args...);
}

// Game fields are reached by byte offset; memcpy avoids any demand on alignment or type.
template <typename T>
T Field(const void* object, u64 offset) {
    T value;
    std::memcpy(&value, static_cast<const u8*>(object) + offset, sizeof(value));
    return value;
}
template <typename T>
void SetField(void* object, u64 offset, T value) {
    std::memcpy(static_cast<u8*>(object) + offset, &value, sizeof(value));
}

// Little pieces of x86-64, appended at a cursor.
class PieceWriter {
public:
    // No end is checked here, so the caller must provide enough room at `at`.
    PieceWriter(const GuestImage& image, u8* at) : image_(image), at_(at) {}
    u8* At() const { return at_; }
    PieceWriter& Bytes(std::initializer_list<u8> bytes) {
        for (const u8 byte : bytes) {
            *at_++ = byte;
        }
        return *this;
    }
    PieceWriter& Copy(const u8* from, std::size_t length) {
        std::memcpy(at_, from, length);
        at_ += length;
        return *this;
    }
    PieceWriter& U32(u32 value) {
        std::memcpy(at_, &value, 4);
        at_ += 4;
        return *this;
    }
    PieceWriter& U64(u64 value) {
        std::memcpy(at_, &value, 8);
        at_ += 8;
        return *this;
    }
    PieceWriter& MovRax(u64 value) { return Bytes({0x48, 0xB8}).U64(value); }
    PieceWriter& MovR11(u64 value) { return Bytes({0x49, 0xBB}).U64(value); }
    // The short branches in the pieces count on this jump taking 14 bytes: mov rax (10), call (2)
    // and the jump make the 0x1A they skip.
    PieceWriter& JumpToGame(u32 offset) {
        at_ = EmitJumpToGame(image_, at_, offset);
        return *this;
    }
    /// mov rsi, text; mov rax, game 0x2C590; call rax.
    PieceWriter& GameTextCall(const char* text) {
        Bytes({0x48, 0xBE}).U64(reinterpret_cast<u64>(text));
        return MovRax(cells.functions[SetText]).Bytes({0xFF, 0xD0});
    }
    /// mov r11, flag; cmp byte [r11], 0.
    PieceWriter& TestExitSelected() {
        return MovR11(reinterpret_cast<u64>(&exit_selected)).Bytes({0x41, 0x80, 0x3B, 0x00});
    }

private:
    const GuestImage& image_;
    u8* at_;
};

bool MenuCodeMatches(const GuestImage& image, const MenuSites& menu) {
    u32 global_load = 0;
    const u32 e = GameOffset(menu.e);
    // At b + 16 only the opcode of the add is compared. Its displacement may have any value, since
    // P2 copies the instruction whole.
    if (!MatchGameBytes(image, menu.a, "0FB7B40800360000") ||
        !MatchGameBytes(image, menu.b, "BE76030000BFC010000003B388070000") ||
        !MatchGameBytes(image, menu.b + 16, "4903BE") ||
        !IsCallToGameFunction(image, menu.b + 23) || !MatchGameBytes(image, menu.c, "BEDC020000") ||
        !IsCallToGameFunction(image, menu.d) || !MatchGameBytes(image, menu.e, "488B05") ||
        !ReadGameDword(image, menu.e + 3, global_load) ||
        !MatchGameBytes(image, menu.e + 7, "C6804201000001")) {
        return false;
    }
    // The load at e is 7 bytes long and addresses memory relative to its end. P4 uses the address
    // of MenuGlobal directly in place of this load, so the two must agree.
    const s64 target = static_cast<s64>(e) + 7 + static_cast<s32>(global_load);
    return GameOffset(MenuGlobal) != 0 && target == static_cast<s64>(GameOffset(MenuGlobal));
}

// P1 to P4 of one System menu.
u8* EmitMenuPieces(const GuestImage& image, const MenuSites& menu, u8* at, u8* (&pieces)[4]) {
    const u64 flag = reinterpret_cast<u64>(&exit_selected);
    PieceWriter p(image, at);
    // P1: note whether the item under the cursor is the Exit item, then the game's movzx.
    pieces[0] = p.At();
    // The flag is cleared first and set only if the marker matches; the 4-byte branch skips the
    // setting. Going through r11 leaves rax and rcx intact, which both the comparison and the
    // game's movzx use as the item's address.
    p.MovR11(flag).Bytes({0x41, 0xC6, 0x03, 0x00});
    p.Bytes({0x81, 0xBC, 0x08, 0x04, 0x36, 0x00, 0x00}).U32(ExitItemMarker);
    p.Bytes({0x75, 0x04, 0x41, 0xC6, 0x03, 0x01});
    p.Copy(GameBytesAt(image, menu.a), 8).JumpToGame(menu.a + 8);
    // P2: the description: the game's message, or ours for the Exit item.
    pieces[1] = p.At();
    p.Copy(GameBytesAt(image, menu.b), 23);
    // The cursor index times the stride finds the item: index 3 gives 0x6F30, so its marker is
    // read at rbx + 0xA534.
    p.Bytes({0x48, 0x63, 0x83, 0x88, 0x07, 0x00, 0x00});           // movsxd rax, [rbx+0x788]
    p.Bytes({0x48, 0x69, 0xC0}).U32(static_cast<u32>(ItemStride)); // imul rax, rax, stride
    p.Bytes({0x81, 0xBC, 0x03, 0x04, 0x36, 0x00, 0x00}).U32(ExitItemMarker); // cmp [rbx+rax+..]
    p.Bytes({0x74, 0x1A});                                                   // je ours
    p.MovRax(cells.functions[SetMessageText]).Bytes({0xFF, 0xD0}).JumpToGame(menu.b + 28);
    p.GameTextCall(ExitDescription).JumpToGame(menu.b + 28);
    // P3: the confirmation question.
    pieces[2] = p.At();
    // The code before the call is 8 bytes long in the first menu and 5 in the second, so its
    // length is taken from the sites.
    p.Copy(GameBytesAt(image, menu.c), menu.d - menu.c);
    p.TestExitSelected().Bytes({0x75, 0x1A});
    p.MovRax(cells.functions[SetMessageText]).Bytes({0xFF, 0xD0}).JumpToGame(menu.d + 5);
    p.GameTextCall(ExitQuestion).JumpToGame(menu.d + 5);
    // P4: the confirmed choice.
    pieces[3] = p.At();
    p.TestExitSelected().Bytes({0x75, 0x22});
    // For the game's own items this does what the 14 replaced bytes did, with an absolute address
    // because a relative load would not survive the move.
    p.MovRax(image.Address(GameOffset(MenuGlobal))).Bytes({0x48, 0x8B, 0x00}); // mov rax, [rax]
    p.Bytes({0xC6, 0x80, 0x42, 0x01, 0x00, 0x00, 0x01}).JumpToGame(menu.e + 14);
    p.MovRax(reinterpret_cast<u64>(&ExitAfterConfirmation)).Bytes({0xFF, 0xE0});
    p.JumpToGame(menu.e + 14);
    return p.At();
}

void RequestQuit() {
    // Saved first, since the request may end the run.
    Ui::GetUiServices().SaveSettings();
    quit_request.load()();
}

} // namespace

bool AddExitGameMenu(const GuestImage& image, u8* code_page) {
    // One unsigned comparison covers both directions: the page must lie within about 2 GiB of the
    // image base, less 64 MiB. The margin is there because 32-bit jump distances are measured from
    // the patched places, not from the base.
    if (static_cast<u64>(code_page - image.base) + 0x7BFFFFFFULL > 0xF7FFFFFDULL) {
        return false;
    }
    // All checks come before the first write, so a mismatch leaves the game's code as it was.
    for (const FunctionCheck& check : FunctionChecks) {
        if (!MatchGameBytes(image, check.offset, check.hex)) {
            return false;
        }
    }
    for (const u32 hooked : {TitleMenuFunction, TitleMenuDestroy, SystemMenuA, SystemMenuB}) {
        // These are whole instructions (push rbp; mov rbp, rsp; push r15) that do not depend on
        // their address.
        if (!MatchGameBytes(image, hooked, "554889E54157")) {
            return false;
        }
    }
    if (!MatchGameBytes(image, TitleChoice, "498D85205B00004839C10F85AEF9FFFF") ||
        GameOffset(StyleData) == 0 || GameOffset(TitleChosen) == 0 || GameOffset(TitleOther) == 0) {
        return false;
    }
    for (const MenuSites& menu : Menus) {
        if (!MenuCodeMatches(image, menu)) {
            return false;
        }
    }
    // The addresses must be filled in before the pieces are emitted, because EmitMenuPieces writes
    // them into the code as constants.
    cells.image_base = image.base;
    for (u32 i = 0; i < GameFunctionCount; ++i) {
        cells.functions[i] = image.Address(GameOffset(FunctionChecks[i].offset));
    }
    cells.title_menu = nullptr;
    cells.title_item = nullptr;

    // P0: the title menu's choice: ours when it is the Exit item.
    PieceWriter p0(image, code_page);
    // rcx holds the chosen item. If it is not ours, the 0x1A branch skips the call and the first
    // jump and lands on the jump to TitleOther.
    p0.MovRax(reinterpret_cast<u64>(&cells.title_item)).Bytes({0x48, 0x3B, 0x08, 0x75, 0x1A});
    p0.MovRax(reinterpret_cast<u64>(&ExitFromTitleMenu)).Bytes({0xFF, 0xD0});
    p0.JumpToGame(TitleChosen).JumpToGame(TitleOther);
    u8* cursor = p0.At();
    u8* pieces[2][4];
    for (int m = 0; m < 2; ++m) {
        cursor = EmitMenuPieces(image, Menus[m], cursor, pieces[m]);
    }
    const struct {
        u32 offset;
        void (*hook)(void*);
    } hooks[] = {{TitleMenuFunction, &TitleMenuHook},
                 {TitleMenuDestroy, &TitleMenuDestroyHook},
                 {SystemMenuA, &SystemMenuHookA},
                 {SystemMenuB, &SystemMenuHookB}};
    for (int i = 0; i < 4; ++i) {
        cells.trampolines[i] = HookGameFunction(
            image, hooks[i].offset, reinterpret_cast<const void*>(hooks[i].hook), cursor);
    }
    // Retargets the game's jne, whose distance field is at byte 12. It used to lead to TitleOther
    // (0xA4266D - 0x652 = 0xA4201B), which P0 still reaches for other items.
    WriteGameRel32(image, TitleChoice + 12, reinterpret_cast<u64>(code_page));
    for (int m = 0; m < 2; ++m) {
        const MenuSites& menu = Menus[m];
        // Each range covers whole instructions, and its piece returns to the byte after it: the 28
        // bytes at b are the 23 copied ones plus the 5-byte call.
        RedirectGameRange(image, menu.a, 8, reinterpret_cast<u64>(pieces[m][0]));
        RedirectGameRange(image, menu.b, 28, reinterpret_cast<u64>(pieces[m][1]));
        RedirectGameRange(image, menu.c, menu.d + 5 - menu.c, reinterpret_cast<u64>(pieces[m][2]));
        RedirectGameRange(image, menu.e, 14, reinterpret_cast<u64>(pieces[m][3]));
    }
    return true;
}

void InstallExitGameMenu(const GuestImage& image) {
    u8* const page = TakeHookPage();
    if (!AddExitGameMenu(image, page)) {
        std::printf("Exit Game: the game differs from v01.04 here; quit from the Insert menu\n");
        return;
    }
    // Emitting is finished, and what changes at run time, such as exit_selected, lives outside the
    // page, so write access can go.
    ProtectHookPage(page, PROT_READ | PROT_EXEC);
    std::printf("Exit Game: added to the title menu and the System menus\n");
}

void TitleMenuHook(void* title_menu) {
    // The game builds its menu first; the Exit item is added afterwards.
    reinterpret_cast<void (*)(void*)>(cells.trampolines[0])(title_menu);
    void* item = nullptr;
    bool created = false;
    // When the game runs this function again for the same menu, the existing item is reused
    // instead of allocating another.
    if (title_menu == cells.title_menu && cells.title_item != nullptr) {
        item = cells.title_item;
    } else {
        item = reinterpret_cast<void* (*)(u64)>(cells.functions[Allocate])(0x570);
        // Without memory the title menu simply goes without the item.
        if (item == nullptr) {
            return;
        }
        CallGame(ConstructItem, item);
        // Remembered for the reuse test above and for P0, which compares the chosen item with
        // title_item.
        cells.title_menu = title_menu;
        cells.title_item = item;
        created = true;
    }
    u8* const bytes = static_cast<u8*>(item);
    CallGame(PrepareItem, item);
    CallGame(AddToList, static_cast<u8*>(title_menu) + 0x9C60, item);
    CallGame(SetStyle, bytes + 0x1F0, 0, cells.image_base + GameOffset(StyleData));
    bytes[0x41A] |= 1;
    SetField<u32>(item, 0x494, 0xFF050A19);
    if (Field<s32>(item, 0x528) >= 0) {
        CallGame(ShowLabel, bytes + 0x340);
    }
    if (Field<u32>(item, 0x540) != 2) {
        // Saved and put back around ActivateLabel, so this field comes out of the call unchanged.
        const u32 kept = Field<u32>(item, 0x4B4);
        SetField<u32>(item, 0x540, 2);
        CallGame(ActivateLabel, bytes + 0x340);
        SetField<u32>(item, 0x4B4, kept);
        CallGame(MarkLabel, bytes + 0x340);
    }
    if (created) {
        CallGame(SetText, bytes + 0x340, ExitLabel);
    }
    const f32 width = Field<f32>(title_menu, 0x9DA8);
    SetField<f32>(title_menu, 0x9FD0, width);
    SetField<f32>(title_menu, 0x9FD4, width);
}

void TitleMenuDestroyHook(void* object) {
    // Forgotten before the game destroys the menu. Otherwise a later menu at the same address
    // would pass for this one and be given the old item.
    if (object == cells.title_menu) {
        cells.title_menu = nullptr;
        cells.title_item = nullptr;
    }
    reinterpret_cast<void (*)(void*)>(cells.trampolines[1])(object);
}

void SystemMenuHookA(void* object) {
    reinterpret_cast<void (*)(void*)>(cells.trampolines[2])(object);
    // The two System menus differ only in where they keep their list pointer, which is read after
    // the game's function has run.
    AddSystemMenuExitItem(Field<u8*>(object, 0x598));
}

void SystemMenuHookB(void* object) {
    reinterpret_cast<void (*)(void*)>(cells.trampolines[3])(object);
    AddSystemMenuExitItem(Field<u8*>(object, 0x4D8));
}

// Appends the Exit item behind the last item of a System menu list and raises the counts. A null
// list, an implausible count or a list that already has the item is left untouched.
void AddSystemMenuExitItem(u8* list) {
    if (list == nullptr) {
        return;
    }
    const s32 count = Field<s32>(list, ItemCountOffset);
    // At most 19, because the new item then has index 19 and its last byte written here is at
    // 0x2F641, just below the count at 0x2F650. One item more would overwrite the count.
    if (count < 1 || count > 19) {
        return;
    }
    for (s32 i = 0; i < count; ++i) {
        // The hook can see the same list again; the marker prevents a second Exit item.
        if (Field<u32>(list, ItemStride * static_cast<u64>(i) + 0x3604) == ExitItemMarker) {
            return;
        }
    }
    u8* const item = list + ItemStride * static_cast<u64>(count);
    // P1 and P2 compare this field to recognise the item.
    SetField<u32>(item, 0x3604, ExitItemMarker);
    CallGame(SetText, item + 0x33D0, ExitLabel);
    // This is the field that the game's movzx at site a reads for the item under the cursor.
    SetField<u32>(item, 0x3600, 14);
    CallGame(SetStyle, item + 0x3280, 0, cells.image_base + GameOffset(StyleData));
    // Clears bits 2 to 5 and keeps the others.
    item[0x1440] &= 0xC3;
    item[0x3611] = 0;
    // Done last, once the item is filled in. All three fields get the same new count.
    for (const u64 offset : {u64{ItemCountOffset}, u64{0x7A0}, u64{0x7A4}}) {
        SetField<s32>(list, offset, count + 1);
    }
}

void ExitFromTitleMenu(void* object) {
    CallGame(LeaveTitle, object, 0x3F3, 0);
    RequestQuit();
}

void ExitAfterConfirmation() {
    RequestQuit();
}

void SetQuitRequest(void (*request)()) {
    // Null restores the default request, so quit_request is never null when RequestQuit calls it.
    quit_request.store(request != nullptr ? request : &Libraries::Pad::PushHostQuitEvent);
}

} // namespace Runtime::Patches
