#include "game_fixture.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/mman.h>
#include <sys/stat.h>

#include "runtime/loader.h"
#include "runtime/patches/game_patching.h"
#include "sfo_builder.h"

namespace GameFixture {

namespace {

// Little-endian pieces of a run, with RIP-relative displacements for a placed build.
class RunWriter {
public:
    RunWriter(Build build, u32 offset) : base_(PlacedOffset(build, offset)), build_(build) {}

    RunWriter& Bytes(std::initializer_list<u8> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    RunWriter& U32(u32 value) {
        for (int i = 0; i < 4; ++i) {
            bytes_.push_back(static_cast<u8>(value >> (8 * i)));
        }
        return *this;
    }
    RunWriter& U64(u64 value) {
        U32(static_cast<u32>(value));
        return U32(static_cast<u32>(value >> 32));
    }
    RunWriter& F32(f32 value) {
        u32 bits;
        std::memcpy(&bits, &value, 4);
        return U32(bits);
    }
    /// A displacement field to an image offset of this build from the end of an instruction
    /// that ends `tail` bytes after the field.
    RunWriter& RelTo(u32 placed_target, u32 tail = 0) {
        const s64 end = static_cast<s64>(base_) + static_cast<s64>(bytes_.size()) + 4 + tail;
        return U32(static_cast<u32>(static_cast<s64>(placed_target) - end));
    }
    std::size_t Size() const { return bytes_.size(); }
    Build build() const { return build_; }
    std::vector<u8> Take() { return std::move(bytes_); }

private:
    u32 base_;
    Build build_;
    std::vector<u8> bytes_;
};

void Add(std::vector<Site>& sites, const std::string& name, u32 offset, RunWriter& run,
         std::optional<std::size_t> corrupt_at = {}) {
    const std::size_t size = run.Size();
    sites.push_back({name, offset, run.Take(), corrupt_at.value_or(size - 1)});
}

void AddImmediate(std::vector<Site>& sites, Build build, const std::string& name, u32 offset,
                  u8 opcode, u32 value) {
    RunWriter run(build, offset - 1);
    run.Bytes({opcode}).U32(value);
    Add(sites, name, offset - 1, run);
}

void AddFloats(std::vector<Site>& sites, Build build, const std::string& name, u32 offset,
               std::initializer_list<f32> values) {
    RunWriter run(build, offset);
    for (const f32 value : values) {
        run.F32(value);
    }
    Add(sites, name, offset, run);
}

// Records its arguments and the text scale into TextCallRecord, returns 42. Its prologue is the
// one the Exit Game patch verifies.
void AddTextFunction(std::vector<Site>& sites, Build build) {
    RunWriter run(build, 0x2C590);
    run.Bytes({0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x54, 0x53}); // push ...
    run.Bytes({0x48, 0x89, 0x3D}).RelTo(TextCallRecord);                           // mov [rec], rdi
    run.Bytes({0x48, 0x89, 0x35}).RelTo(TextCallRecord + 8);           // mov [rec+8], rsi
    run.Bytes({0x8B, 0x87, 0x64, 0x01, 0x00, 0x00});                   // mov eax, [rdi+356]
    run.Bytes({0x89, 0x05}).RelTo(TextCallRecord + 16);                // mov [rec+16], eax
    run.Bytes({0x8B, 0x87, 0x68, 0x01, 0x00, 0x00});                   // mov eax, [rdi+360]
    run.Bytes({0x89, 0x05}).RelTo(TextCallRecord + 20);                // mov [rec+20], eax
    run.Bytes({0xFF, 0x05}).RelTo(TextCallRecord + 24);                // inc dword [rec+24]
    run.Bytes({0xB8, 0x2A, 0x00, 0x00, 0x00});                         // mov eax, 42
    run.Bytes({0x5B, 0x41, 0x5C, 0x41, 0x5E, 0x41, 0x5F, 0x5D, 0xC3}); // pop ...; ret
    Add(sites, "text-function", 0x2C590, run);
}

// The bubble code around the verified call: keeps the object in r14, copies the text to
// rsp + 0x80, then lea rsi / mov rdi / call as the game has them.
void AddSpeechBubble(std::vector<Site>& sites, Build build) {
    RunWriter run(build, SpeechBubbleFunction);
    run.Bytes({0x41, 0x56});                                     // push r14
    run.Bytes({0x49, 0x89, 0xFE});                               // mov r14, rdi
    run.Bytes({0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00});       // sub rsp, 0x100
    run.Bytes({0x48, 0x8D, 0xBC, 0x24, 0x80, 0x00, 0x00, 0x00}); // lea rdi, [rsp+0x80]
    run.Bytes({0xB9, 0x80, 0x00, 0x00, 0x00});                   // mov ecx, 0x80
    run.Bytes({0xF3, 0xA4});                                     // rep movsb
    if (run.Size() != 0xA27BF9 - 11 - SpeechBubbleFunction) {
        throw std::logic_error("speech-bubble prologue has the wrong length");
    }
    run.Bytes({0x48, 0x8D, 0xB4, 0x24, 0x80, 0x00, 0x00, 0x00, 0x4C, 0x89, 0xF7, 0xE8});
    run.RelTo(PlacedOffset(build, 0x2C590));
    const std::size_t call_end = run.Size();
    run.Bytes({0x48, 0x81, 0xC4, 0x00, 0x01, 0x00, 0x00}); // add rsp, 0x100
    run.Bytes({0x41, 0x5E, 0xC3});                         // pop r14; ret
    Add(sites, "speech-bubble-call", SpeechBubbleFunction, run, call_end - 1);
}

// The decompressor's verified prologue, then a stand-in body: copies the output size's bytes from
// input + header offset + 256 to the output and returns the size.
void AddDecompressor(std::vector<Site>& sites, Build build) {
    RunWriter run(build, Decompressor);
    run.Bytes({0x55, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53}); // push rbp ... rbx
    run.Bytes({0x48, 0x89, 0xCF});                                           // mov rdi, rcx
    run.Bytes({0x49, 0x63, 0xC8});                                           // movsxd rcx, r8d
    const std::size_t prologue_end = run.Size();
    run.Bytes({0x48, 0x63, 0xD2});                                     // movsxd rdx, edx
    run.Bytes({0x48, 0x8D, 0xB4, 0x16, 0x00, 0x01, 0x00, 0x00});       // lea rsi, [rsi+rdx+256]
    run.Bytes({0x48, 0x89, 0xC8});                                     // mov rax, rcx
    run.Bytes({0xF3, 0xA4});                                           // rep movsb
    run.Bytes({0x5B, 0x41, 0x5C, 0x41, 0x5D, 0x41, 0x5E, 0x41, 0x5F}); // pop rbx ... r15
    run.Bytes({0x5D, 0xC3});                                           // pop rbp; ret
    Add(sites, "decompressor", Decompressor, run, prologue_end - 1);
}

void AddHexRun(std::vector<Site>& sites, Build build, const std::string& name, u32 offset,
               const char* hex, std::optional<std::size_t> corrupt_at = {}) {
    RunWriter run(build, offset);
    for (const char* digit = hex; digit[0] != '\0'; digit += 2) {
        run.Bytes({static_cast<u8>(std::stoul(std::string(digit, 2), nullptr, 16))});
    }
    Add(sites, name, offset, run, corrupt_at);
}

// The options code: the verified runs, the 24 table references, the tables themselves, and the
// three functions the patch takes over (text lookup, fill, apply) with small bodies.
void AddOptionsCode(std::vector<Site>& sites, Build build) {
    const struct {
        const char* name;
        u32 offset;
        const char* hex;
    } runs[] = {{"options-or", 0x735719, "83C814"},
                {"options-ja-a", 0x738900, "771E4183FD01"},
                {"options-nop-a", 0x738916, "662E0F1F840000000000"},
                {"options-ja-rel32", 0x738A31, "0F8709CDFFFF"},
                {"options-cmp-r13", 0x73896F, "4183FD05B900000000"},
                // What S3 carries along: mov rax, [rsp+8]; nop dword [rax].
                {"options-moved", 0x73897F, "488B4424080F1F00"},
                {"options-ja-b", 0x739901, "771D4183FD01"},
                {"options-nop-b", 0x7398B6, "662E0F1F840000000000"},
                {"options-header-mask-a", 0x738E88, "B941140000"},
                {"options-header-mask-b", 0x739F82, "B941140000"},
                {"options-toggle-mask", 0x738ED1, "41BC0C681D00"},
                {"options-limit-0", 0x735790, "4983FF13"},
                {"options-limit-1", 0x7357B5, "4983FF14"},
                {"options-limit-2", 0x7357C0, "83FA15"},
                {"options-limit-3", 0x739120, "4183FC13"},
                {"options-limit-4", 0x739135, "4183FC14"},
                {"options-limit-5", 0x7398AA, "4883FB13"},
                {"options-limit-6", 0x7398C6, "4883FB14"}};
    for (const auto& r : runs) {
        AddHexRun(sites, build, r.name, r.offset, r.hex);
    }
    // The text lookup's verified start, then ret (the patch replaces it whole).
    AddHexRun(sites, build, "text-lookup", OptionsTextLookup, "85F67814488B8728010000C3", 10);
    // Fill: inc dword [rdi]. Apply: inc dword [rdi + 0x62E0]. Both after the verified prologue.
    AddHexRun(sites, build, "options-fill", OptionsFill, "554889E54157FF07415F5DC3", 5);
    AddHexRun(sites, build, "options-apply", OptionsApply, "554889E54157FF87E0620000415F5DC3", 5);

    const u32 slots_a = 0xD7C940, slots_b = 0xD7C9A0, rows = 0xD7C9F0, sliders = 0x14FCDB0;
    const u32 leas[24][2] = {
        {0x7353B9, slots_a}, {0x7356FF, slots_a}, {0x738E7D, slots_a}, {0x738ECA, slots_a},
        {0x739049, slots_a}, {0x73913B, slots_a}, {0x739265, slots_a}, {0x739857, slots_a},
        {0x739F77, slots_a}, {0x739FDE, slots_a}, {0x7353B0, slots_b}, {0x735796, slots_b},
        {0x738E74, slots_b}, {0x738ED7, slots_b}, {0x73903E, slots_b}, {0x739126, slots_b},
        {0x7392A5, slots_b}, {0x73985E, slots_b}, {0x739F6C, slots_b}, {0x739FD2, slots_b},
        {0x7353C4, rows},    {0x7357D2, rows},    {0x7392C3, rows},    {0x7389D8, sliders}};
    for (int i = 0; i < 24; ++i) {
        RunWriter run(build, leas[i][0]);
        // lea rsi, [rip + table] or lea r8, [rip + table]: both REX forms.
        run.Bytes({static_cast<u8>(i % 2 == 0 ? 0x48 : 0x4C), 0x8D, 0x05})
            .RelTo(PlacedOffset(build, leas[i][1]));
        Add(sites, "options-lea-" + std::to_string(i), leas[i][0], run);
    }
    // The tables: recognisable words.
    const struct {
        const char* name;
        u32 offset;
        u32 words;
    } tables[] = {{"options-rows", rows, 105},
                  {"options-slots-a", slots_a, 21},
                  {"options-slots-b", slots_b, 20},
                  {"options-sliders", sliders, 28}};
    for (const auto& t : tables) {
        RunWriter run(build, t.offset);
        for (u32 w = 0; w < t.words; ++w) {
            run.U32(t.offset + w);
        }
        Add(sites, t.name, t.offset, run);
    }
    // The New Game prompt's difficulty flags.
    AddHexRun(sites, build, "difficulty-flags", 0x5ADECF, "4408F80FB6C083E00183C804", 0);
}

// A game function with its verified first bytes, then a body that records its first three
// arguments and counts its calls (a GameCall at GameCallRecord(index)), then `tail` (the rest of
// the function: its pops and ret).
void AddRecordingFunction(std::vector<Site>& sites, Build build, const std::string& name,
                          u32 offset, u32 index, std::initializer_list<u8> prologue,
                          std::initializer_list<u8> tail,
                          std::initializer_list<u8> before_tail = {}) {
    RunWriter run(build, offset);
    run.Bytes(prologue);
    const std::size_t prologue_end = run.Size();
    const u32 record = GameCallRecord(index);
    run.Bytes({0x48, 0x89, 0x3D}).RelTo(record + 8);  // mov [rec+8], rdi
    run.Bytes({0x48, 0x89, 0x35}).RelTo(record + 16); // mov [rec+16], rsi
    run.Bytes({0x48, 0x89, 0x15}).RelTo(record + 24); // mov [rec+24], rdx
    run.Bytes({0xFF, 0x05}).RelTo(record);            // inc dword [rec]
    run.Bytes(before_tail);
    run.Bytes(tail);
    Add(sites, name, offset, run, prologue_end - 1);
}

// The Exit Game patch's game functions, title menu and System-menu code.
void AddExitGameCode(std::vector<Site>& sites, Build build) {
    // Allocation: an anonymous mapping of the asked size (zeroed).
    AddRecordingFunction(sites, build, "exit-allocate", 0x9760, ExitAllocate,
                         {0x55, 0x48, 0x89, 0xE5, 0x53, 0x50}, {0x59, 0x5B, 0x5D, 0xC3},
                         {0x48, 0x89, 0xFE,                         // mov rsi, rdi
                          0x31, 0xFF,                               // xor edi, edi
                          0xBA, 0x03, 0x00, 0x00, 0x00,             // mov edx, 3
                          0x41, 0xBA, 0x22, 0x00, 0x00, 0x00,       // mov r10d, 0x22
                          0x49, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, // mov r8, -1
                          0x45, 0x31, 0xC9,                         // xor r9d, r9d
                          0xB8, 0x09, 0x00, 0x00, 0x00,             // mov eax, 9
                          0x0F, 0x05});                             // syscall
    AddRecordingFunction(sites, build, "exit-construct", 0x9ED290, ExitConstruct,
                         {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53},
                         {0x5B, 0x41, 0x5E, 0x41, 0x5F, 0x5D, 0xC3});
    AddRecordingFunction(sites, build, "exit-prepare", 0x9E9900, ExitPrepare,
                         {0x41, 0x56, 0x53, 0x4C, 0x8B, 0xB7, 0xB0, 0x00, 0x00, 0x00},
                         {0x5B, 0x41, 0x5E, 0xC3});
    AddRecordingFunction(sites, build, "exit-add-to-list", 0x9EBCB0, ExitAddToList,
                         {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56, 0x53},
                         {0x5B, 0x41, 0x5E, 0x5D, 0xC3});
    // (target, 0, source): the source's u32 into the target, the 0 at target + 0x24.
    AddHexRun(sites, build, "exit-style", 0x4C0, "C5F96E02897724C5F97E07C3", 5);
    AddRecordingFunction(sites, build, "exit-show-label", 0x33030, ExitShowLabel,
                         {0x55, 0x48, 0x89, 0xE5, 0x53, 0x50}, {0x59, 0x5B, 0x5D, 0xC3});
    AddRecordingFunction(sites, build, "exit-activate-label", 0x280A50, ExitActivateLabel,
                         {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56, 0x53},
                         {0x5B, 0x41, 0x5E, 0x5D, 0xC3});
    AddHexRun(sites, build, "exit-mark-label", 0x32FC0, "808FD800000040C3", 6);
    AddRecordingFunction(sites, build, "exit-message-text", 0x280DB0, ExitMessageText,
                         {0x48, 0x8B, 0x4F, 0x40}, {0xC3});
    AddRecordingFunction(sites, build, "exit-leave-title", 0x5C9D00, ExitLeaveTitle,
                         {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56},
                         {0x41, 0x5E, 0x41, 0x5F, 0x5D, 0xC3});
    const struct {
        const char* name;
        u32 offset;
        u32 index;
    } hooked[] = {{"exit-title-menu", 0xA455B0, ExitTitleMenu},
                  {"exit-title-destroy", 0xA432F0, ExitTitleDestroy},
                  {"exit-system-a", 0x7827D0, ExitSystemA},
                  {"exit-system-b", 0x7DE9E0, ExitSystemB}};
    for (const auto& h : hooked) {
        AddRecordingFunction(sites, build, h.name, h.offset, h.index,
                             {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57}, {0x41, 0x5F, 0x5D, 0xC3});
    }
    AddHexRun(sites, build, "exit-title-choice", 0xA4265D, "498D85205B00004839C10F85AEF9FFFF");
    AddHexRun(sites, build, "exit-style-data", 0xA4A720, "EFBEADDE");
    {
        RunWriter run(build, 0x21D7500);
        run.U64(MenuFlagsObject);
        Add(sites, "exit-menu-global", 0x21D7500, run, 0);
    }
    const u32 menus[2][5] = {{0x77F44F, 0x77EC06, 0x7806BC, 0x7806C4, 0x7806ED},
                             {0x7DCCD4, 0x7DC30D, 0x7DC905, 0x7DC90A, 0x7DCEB4}};
    for (int m = 0; m < 2; ++m) {
        const auto [a, b, c, d, e] = menus[m];
        const std::string menu = "exit-menu" + std::to_string(m);
        {
            // The cursor's item: movzx esi, word [rax+rcx+0x3600]; then on to e.
            RunWriter run(build, a);
            run.Bytes({0x0F, 0xB7, 0xB4, 0x08, 0x00, 0x36, 0x00, 0x00, 0xE9});
            run.RelTo(PlacedOffset(build, e));
            Add(sites, menu + "-a", a, run, 7);
        }
        {
            // The description: mov esi, 0x376; mov edi, 0x10C0; add esi, [rbx+0x788];
            // add rdi, [r14+0x100]; call the message-text function; ret.
            RunWriter run(build, b);
            run.Bytes({0xBE, 0x76, 0x03, 0x00, 0x00, 0xBF, 0xC0, 0x10, 0x00, 0x00, 0x03, 0xB3,
                       0x88, 0x07, 0x00, 0x00, 0x49, 0x03, 0xBE, 0x00, 0x01, 0x00, 0x00, 0xE8});
            run.RelTo(PlacedOffset(build, 0x280DB0));
            run.Bytes({0xC3});
            Add(sites, menu + "-b", b, run, 27);
        }
        {
            // The question: mov esi, 0x2DC; (a 3-byte no-op in the first menu); call; ret.
            RunWriter run(build, c);
            run.Bytes({0xBE, 0xDC, 0x02, 0x00, 0x00});
            if (d - c == 8) {
                run.Bytes({0x0F, 0x1F, 0x00});
            }
            run.Bytes({0xE8}).RelTo(PlacedOffset(build, 0x280DB0));
            run.Bytes({0xC3});
            Add(sites, menu + "-c", c, run, d - c + 4);
        }
        {
            // The choice: mov rax, [rip + global]; mov byte [rax+0x142], 1; ret.
            RunWriter run(build, e);
            run.Bytes({0x48, 0x8B, 0x05}).RelTo(PlacedOffset(build, 0x21D7500));
            run.Bytes({0xC6, 0x80, 0x42, 0x01, 0x00, 0x00, 0x01, 0xC3});
            Add(sites, menu + "-e", e, run, 6);
        }
    }
    {
        // The exit run's entry: an item marked as the Exit item under the cursor, into the first
        // System menu's cursor code, then waiting to be ended.
        RunWriter run(build, ExitEntryOffset);
        run.Bytes({0x48, 0x81, 0xEC, 0x00, 0x40, 0x00, 0x00}); // sub rsp, 0x4000
        run.Bytes({0xC7, 0x84, 0x24, 0x04, 0x36, 0x00, 0x00}).U32(0x45584954);
        run.Bytes({0x48, 0x89, 0xE0, 0x31, 0xC9, 0xE8}); // mov rax, rsp; xor ecx, ecx; call a
        run.RelTo(PlacedOffset(build, menus[0][0]));
        run.Bytes({0xB8, 0x22, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xEB, 0xF7}); // pause, for ever
        Add(sites, "exit-entry", ExitEntryOffset, run, 0);
    }
}

std::vector<u8> FullImage(Build build, const std::optional<std::string>& corrupt) {
    std::vector<u8> image(ImageSize);
    WriteGameImage(image.data(), build, corrupt);
    return image;
}

constexpr u32 MouseSlot = 0x15012F0;

// Words that hold image-relative pointers in the sites: relocated when the image is placed.
std::vector<u32> PointerCells(Build build) {
    return {MouseSlot, MouseStateCell(build), MouseCameraCell(build), MouseCameraHolder + 0xAE38,
            PlacedOffset(build, 0x21D7500)};
}

// Offsets that are the same in both builds, or each build's own.
bool OwnOffset(u32 offset) {
    if (offset >= GameCallRecord(0) && offset < GameCallRecord(GameCallCount)) {
        return true;
    }
    for (const u32 own :
         {TextCallRecord, MouseSlot, EntryOffset, ExitEntryOffset, MouseUpdateRecord,
          MouseUpdate(Build::Reference), MouseUpdate(Build::Second),
          MouseStateCell(Build::Reference), MouseStateCell(Build::Second),
          MouseCameraCell(Build::Reference), MouseCameraCell(Build::Second), MouseState,
          MouseCameraHolder, MouseCameraHolder + 0xAE38, MouseCamera}) {
        if (offset == own) {
            return true;
        }
    }
    return false;
}

} // namespace

u32 PlacedOffset(Build build, u32 reference_offset) {
    if (build == Build::Reference || OwnOffset(reference_offset)) {
        return reference_offset;
    }
    const u32 placed = Runtime::Patches::TranslateGameOffset(reference_offset);
    if (placed == 0) {
        throw std::logic_error("fixture run outside the translation table");
    }
    return placed;
}

std::vector<Site> GameSites(Build build) {
    std::vector<Site> sites;
    // Render scale: the Pro path's size immediates (mov ecx, imm32).
    const u32 pro_width[] = {0x3D9FD, 0x3DB77, 0x3E2BD};
    const u32 pro_height[] = {0x3DA19, 0x3DB5B, 0x3E2DD};
    for (int i = 0; i < 3; ++i) {
        AddImmediate(sites, build, "pro-width-" + std::to_string(i), pro_width[i], 0xB9, 3840);
        AddImmediate(sites, build, "pro-height-" + std::to_string(i), pro_height[i], 0xB9, 2160);
    }
    // Aspect ratio: projection scale (mov dword [rsp+0x180], 2/1920), inverse aspect, quads.
    {
        RunWriter run(build, 0x234CDB - 7);
        run.Bytes({0xC7, 0x84, 0x24, 0x80, 0x01, 0x00, 0x00}).U32(0x3A888889);
        Add(sites, "projection-scale", 0x234CDB - 7, run);
    }
    AddFloats(sites, build, "inverse-aspect", 0xAF3350, {0.5625f});
    AddFloats(sites, build, "quad-a", 0x1602AD8,
              {-960.0f, -540.0f, 960.0f, -540.0f, 960.0f, 540.0f, -960.0f, 540.0f});
    AddFloats(sites, build, "quad-b", 0x1600CE8, {-960.0f, -540.0f, 960.0f, 540.0f});
    AddFloats(sites, build, "quad-c", 0xAF1F90, {-960.0f, -540.0f, 0.0f, 0.0f, 960.0f, 540.0f});
    // The 16:9 constants and the ten loads of them (vmovss xmm0, [rip + constant]).
    AddFloats(sites, build, "constant-view", 0xAF3290, {1920.0f});
    AddFloats(sites, build, "constant-left", 0xAF3298, {-960.0f});
    AddFloats(sites, build, "constant-right", 0xAF31AC, {960.0f});
    const u32 loads[10][2] = {{0x386121, 0xAF3290}, {0x2E0DDA, 0xAF3290}, {0x2E0E1F, 0xAF3298},
                              {0x2E0E27, 0xAF31AC}, {0x2E17CF, 0xAF3290}, {0x2E1823, 0xAF3298},
                              {0x2E182B, 0xAF31AC}, {0x3868EB, 0xAF31AC}, {0x940E79, 0xAF3290},
                              {0x9458A8, 0xAF3290}};
    for (int i = 0; i < 10; ++i) {
        RunWriter run(build, loads[i][0]);
        run.Bytes({0xC5, 0xFA, 0x10, 0x05}).RelTo(PlacedOffset(build, loads[i][1]));
        Add(sites, "load-" + std::to_string(i), loads[i][0], run);
    }
    // Render-target heap and the battle map's limit.
    {
        RunWriter run(build, 0xAF26F0);
        run.U64(0x30000000);
        Add(sites, "heap", 0xAF26F0, run, 3);
    }
    AddImmediate(sites, build, "battle-width-0", 0x2377DA, 0xBC, 2880);
    AddImmediate(sites, build, "battle-width-1", 0x2379B4, 0xBE, 2880);
    AddImmediate(sites, build, "battle-height-0", 0x23780C, 0xBB, 1620);
    AddImmediate(sites, build, "battle-height-1", 0x2379E0, 0xBF, 1620);
    AddFloats(sites, build, "battle-floats", 0xAF31B4, {2880.0f, 1620.0f});
    AddDecompressor(sites, build);
    AddOptionsCode(sites, build);
    AddExitGameCode(sites, build);
    // Speech bubbles and text language.
    AddTextFunction(sites, build);
    AddSpeechBubble(sites, build);
    {
        RunWriter run(build, 0xA27AD2);
        run.Bytes({0xBE, 0xEE, 0x0C, 0x00, 0x00});
        Add(sites, "speech-bubble-size", 0xA27AD2, run);
    }
    {
        RunWriter run(build, 0x233E34);
        run.Bytes({0x8D, 0x48, 0xF7, 0x83, 0xC0, 0xFD, 0xBA, 0x07, 0x00, 0x00, 0x00, 0x83, 0xF9,
                   0x03, 0x0F, 0x42, 0xD0});
        Add(sites, "language-choice", 0x233E34, run);
    }
    {
        RunWriter run(build, EntryOffset);
        run.Bytes({0xB8, 0xE7, 0x00, 0x00, 0x00, 0x31, 0xFF, 0x0F, 0x05}); // exit_group(0)
        Add(sites, "entry", EntryOffset, run);
    }
    // The battle-map cursor's update function in its table: each build's own (image-relative
    // here; relocated when placed), the state and the camera reached through the build's cells.
    {
        RunWriter run(build, MouseSlot);
        run.U64(MouseUpdate(build));
        Add(sites, "mouse-slot", MouseSlot, run, 0);
    }
    {
        // Records rdi and rsi, returns 0x1234 in rax, 0x5678 in rdx, 1.0 in xmm0, 2.0 in xmm1.
        RunWriter run(build, MouseUpdate(build));
        run.Bytes({0x48, 0x89, 0x3D}).RelTo(MouseUpdateRecord);     // mov [rec], rdi
        run.Bytes({0x48, 0x89, 0x35}).RelTo(MouseUpdateRecord + 8); // mov [rec+8], rsi
        run.Bytes({0xB8, 0x34, 0x12, 0x00, 0x00});                  // mov eax, 0x1234
        run.Bytes({0xBA, 0x78, 0x56, 0x00, 0x00});                  // mov edx, 0x5678
        run.Bytes({0xB9, 0x00, 0x00, 0x80, 0x3F});                  // mov ecx, 1.0f
        run.Bytes({0x66, 0x0F, 0x6E, 0xC1});                        // movd xmm0, ecx
        run.Bytes({0xB9, 0x00, 0x00, 0x00, 0x40});                  // mov ecx, 2.0f
        run.Bytes({0x66, 0x0F, 0x6E, 0xC9});                        // movd xmm1, ecx
        run.Bytes({0xC3});
        Add(sites, "mouse-update", MouseUpdate(build), run, 0);
    }
    const u32 cells[][2] = {{MouseStateCell(build), MouseState},
                            {MouseCameraCell(build), MouseCameraHolder},
                            {MouseCameraHolder + 0xAE38, MouseCamera}};
    for (const auto& cell : cells) {
        RunWriter run(build, cell[0]);
        run.U64(cell[1]);
        Add(sites, "mouse-cell-" + std::to_string(cell[0]), cell[0], run, 0);
    }
    return sites;
}

void WriteGameImage(u8* image, Build build, const std::optional<std::string>& corrupt) {
    bool corrupted = false;
    for (const Site& site : GameSites(build)) {
        u8* const at = image + PlacedOffset(build, site.offset);
        std::memcpy(at, site.bytes.data(), site.bytes.size());
        if (corrupt && *corrupt == site.name) {
            at[site.corrupt_at] ^= 0xFF;
            corrupted = true;
        }
    }
    if (corrupt && !corrupted) {
        throw std::invalid_argument("no fixture site named " + *corrupt);
    }
}

Runtime::GuestImage PlaceGameImage(Build build, const std::optional<std::string>& corrupt) {
    Runtime::GuestImage image;
    image.base = static_cast<u8*>(Runtime::AllocateGuestPages(ImageSize));
    image.size = ImageSize;
    image.mapped_size = Runtime::MappedGuestPagesSize(image.base, ImageSize);
    image.segments = {{0, FirstDataOffset, Runtime::SegmentReadable | Runtime::SegmentExecutable},
                      {FirstDataOffset, ImageSize - FirstDataOffset,
                       Runtime::SegmentReadable | Runtime::SegmentWritable}};
    WriteGameImage(image.base, build, corrupt);
    for (const u32 cell : PointerCells(build)) {
        u64 pointer;
        std::memcpy(&pointer, image.base + cell, sizeof(pointer));
        pointer += reinterpret_cast<u64>(image.base);
        std::memcpy(image.base + cell, &pointer, sizeof(pointer));
    }
    if (mprotect(image.base, FirstDataOffset, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        throw std::runtime_error("cannot make the fixture's code executable");
    }
    return image;
}

BootTool::BootDescription
GameBootDescription(Build build, const std::optional<std::string>& corrupt, u32 entry) {
    BootTool::BootDescription description;
    description.image = FullImage(build, corrupt);
    description.entry = entry;
    description.segments = {
        {0, FirstDataOffset, Runtime::SegmentReadable | Runtime::SegmentExecutable},
        {FirstDataOffset, ImageSize - FirstDataOffset,
         Runtime::SegmentReadable | Runtime::SegmentWritable}};
    for (const u32 cell : PointerCells(build)) {
        u64 value;
        std::memcpy(&value, description.image.data() + cell, sizeof(value));
        std::memset(description.image.data() + cell, 0, sizeof(value));
        description.relocations.push_back({.offset = cell,
                                           .kind = Runtime::RelocationImageRelative,
                                           .value = value,
                                           .addend = 0});
    }
    return description;
}

GameVersion VersionOf(Build build) {
    return build == Build::Reference ? GameVersion{"CUSA90417", "01.04", "01.04"}
                                     : GameVersion{"CUSA90417", "01.00", "01.05"};
}

void WriteApp0(const std::string& app0, const GameVersion& version) {
    mkdir(app0.c_str(), 0755);
    mkdir((app0 + "/sce_sys").c_str(), 0755);
    using namespace SfoBuilder;
    const std::vector<u8> sfo = BuildSfo({{"APP_VER", 0x0204, Text(version.app_version)},
                                          {"TITLE_ID", 0x0204, Text(version.title_id)},
                                          {"VERSION", 0x0204, Text(version.version)}});
    std::ofstream out(app0 + "/sce_sys/param.sfo", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sfo.data()), static_cast<std::streamsize>(sfo.size()));
}

std::vector<u8> PlacedBytes(const Runtime::GuestImage& image, Build build, const Site& site) {
    const u8* const at = image.base + PlacedOffset(build, site.offset);
    return {at, at + site.bytes.size()};
}

} // namespace GameFixture
