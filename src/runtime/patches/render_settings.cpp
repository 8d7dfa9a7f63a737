/*
 * Makes the game render at a chosen size and aspect ratio by changing numbers in its code and
 * data. ApplyRenderSettings comes first: it parses the settings, checks the places to be patched,
 * falls back to a narrower picture where a check fails, and records the outcome in decisions and
 * the environment. ApplyRenderScalePatch then writes what was decided and does not check again.
 * Both therefore need the same image, and the second does nothing unless the first set enabled.
 */
#include "runtime/patches/render_settings.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <sys/mman.h>

#include "core/memory/memory_manager.h"
#include "runtime/patches/game_patching.h"
#include "runtime/runtime_settings.h"

namespace Runtime::Patches {

namespace {

// Reset at the start of ApplyRenderSettings, so an early return there leaves enabled false and the
// game unpatched.
RenderDecisions decisions;

// The offsets name the 32-bit immediates themselves; the opcode byte lies just before each.
constexpr std::array<u32, 3> ProWidthSites{0x3D9FD, 0x3DB77, 0x3E2BD};
constexpr std::array<u32, 3> ProHeightSites{0x3DA19, 0x3DB5B, 0x3E2DD};
constexpr std::array<u32, 2> BattleWidthSites{0x2377DA, 0x2379B4};
constexpr std::array<u32, 2> BattleHeightSites{0x23780C, 0x2379E0};
constexpr u32 BattleFloatWidth = 0xAF31B4;
constexpr u32 BattleFloatHeight = 0xAF31B8;
constexpr u32 ProjectionScale = 0x234CDB;
constexpr u32 InverseAspect = 0xAF3350;
constexpr u32 RenderTargetHeapWord = 0xAF26F0;
// The corner coordinates of the quads are x, y float pairs centred on the screen, from -960, -540
// to 960, 540. Only the x values change with the aspect ratio.
constexpr u32 QuadA = 0x1602AD8;
constexpr u32 QuadB = 0x1600CE8;
constexpr u32 QuadC = 0xAF1F90;

// One RIP-relative scalar load of a 16:9 constant: the load's offset, the constant it reads and
// which float of the constants page replaces it (0 view width, 1 left edge, 2 right edge).
struct ConstantLoad {
    u32 site;
    u32 constant;
    u32 kind;
};
// The loads are redirected instead of overwriting the constants, so other code that reads the same
// constants keeps the 16:9 values.
constexpr std::array<ConstantLoad, 10> ConstantLoads{{
    {0x386121, 0xAF3290, 0},
    {0x2E0DDA, 0xAF3290, 0},
    {0x2E0E1F, 0xAF3298, 1},
    {0x2E0E27, 0xAF31AC, 2},
    {0x2E17CF, 0xAF3290, 0},
    {0x2E1823, 0xAF3298, 1},
    {0x2E182B, 0xAF31AC, 2},
    {0x3868EB, 0xAF31AC, 2},
    {0x940E79, 0xAF3290, 0},
    {0x9458A8, 0xAF3290, 0},
}};

u32 FloatBits(f32 value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

bool DwordIs(const GuestImage& image, u32 offset, u32 expected) {
    u32 value;
    return ReadGameDword(image, offset, value) && value == expected;
}

// Compares bit patterns, so a value that is merely close does not pass.
bool FloatIs(const GuestImage& image, u32 offset, f32 expected) {
    return DwordIs(image, offset, FloatBits(expected));
}

// A mov immediate: one of the opcode bytes right before the offset, the value at it.
bool ImmediateIs(const GuestImage& image, u32 offset, std::initializer_list<u8> opcodes,
                 u32 expected) {
    const u32 at = GameOffset(offset);
    // The five bytes are the opcode and its immediate; checking from at - 1 keeps the opcode read
    // below inside the image.
    if (at == 0 || !ImageHolds(image, at - 1, 5) || !DwordIs(image, offset, expected)) {
        return false;
    }
    const u8 opcode = image.base[at - 1];
    for (const u8 candidate : opcodes) {
        if (opcode == candidate) {
            return true;
        }
    }
    return false;
}

bool FloatsAre(const GuestImage& image, u32 offset, std::initializer_list<f32> values) {
    for (const f32 value : values) {
        if (!FloatIs(image, offset, value)) {
            return false;
        }
        offset += 4;
    }
    return true;
}

bool ProImmediatesVerified(const GuestImage& image) {
    for (const u32 site : ProWidthSites) {
        if (!ImmediateIs(image, site, {0xB9}, 3840)) {
            return false;
        }
    }
    for (const u32 site : ProHeightSites) {
        if (!ImmediateIs(image, site, {0xB9}, 2160)) {
            return false;
        }
    }
    return true;
}

// The image offset of the constant a load reads, when the site is the expected load.
bool LoadReadsConstant(const GuestImage& image, const ConstantLoad& load) {
    const u32 site = GameOffset(load.site);
    const u32 constant = GameOffset(load.constant);
    if (site == 0 || constant == 0 || !ImageHolds(image, site, 8)) {
        return false;
    }
    const u8* const bytes = image.base + site;
    s32 displacement;
    std::memcpy(&displacement, bytes + 4, sizeof(displacement));
    // The form expected is a two-byte VEX prefix (C5 and one more byte), opcode, ModRM and
    // displacement, 8 bytes in all. Mask 0xC7 drops the register field, so any destination
    // register passes, while 0x05 demands RIP-relative addressing.
    return bytes[0] == 0xC5 && (bytes[3] & 0xC7) == 0x05 &&
           static_cast<s64>(site) + 8 + displacement == static_cast<s64>(constant);
}

bool AspectSitesVerified(const GuestImage& image) {
    // QuadA's 32 bytes end at 0x1602AF7, so the image must be larger than that. The matched
    // instruction ends in the float 2 / 1920, which ApplyAspectPatch replaces; its immediate
    // starts 7 bytes in.
    if (image.size <= 0x1602AF7 ||
        !MatchGameBytes(image, ProjectionScale - 7,
                        "C784248001000089888"
                        "83A") ||
        !FloatIs(image, InverseAspect, 0.5625f) ||
        !FloatsAre(image, QuadA,
                   {-960.0f, -540.0f, 960.0f, -540.0f, 960.0f, 540.0f, -960.0f, 540.0f}) ||
        !FloatsAre(image, QuadB, {-960.0f, -540.0f, 960.0f, 540.0f}) ||
        !FloatsAre(image, QuadC, {-960.0f, -540.0f}) ||
        !FloatsAre(image, QuadC + 0x10, {960.0f, 540.0f})) {
        return false;
    }
    for (const ConstantLoad& load : ConstantLoads) {
        if (!LoadReadsConstant(image, load)) {
            return false;
        }
    }
    return true;
}

bool HeapWordVerified(const GuestImage& image) {
    const u32 at = GameOffset(RenderTargetHeapWord);
    if (at == 0 || !ImageHolds(image, at, 8)) {
        return false;
    }
    u64 value;
    std::memcpy(&value, image.base + at, sizeof(value));
    return value == GameRenderTargetHeap;
}

bool BattleMapVerified(const GuestImage& image) {
    for (const u32 site : BattleWidthSites) {
        if (!ImmediateIs(image, site, {0xBC, 0xBE}, 2880)) {
            return false;
        }
    }
    for (const u32 site : BattleHeightSites) {
        if (!ImmediateIs(image, site, {0xBB, 0xBF}, 1620)) {
            return false;
        }
    }
    return FloatIs(image, BattleFloatWidth, 2880.0f) && FloatIs(image, BattleFloatHeight, 1620.0f);
}

// Rounds down to an even width (1000 gives 1777, then 1776). The result is thus never wider than
// 16:9, and a size that fell back to it cannot trigger ApplyAspectPatch.
u32 SixteenByNineWidth(u32 height) {
    return (height * 16 / 9) & ~1u;
}

// Cross-multiplies to stay exact: 1920x1080 compares 17280 with 17280 and is not wider, while
// 2560x1080 compares 17280 with 23040 and is.
bool WiderThanSixteenByNine(u32 width, u32 height) {
    return static_cast<u64>(height) * 16 < static_cast<u64>(width) * 9;
}

// Points the ten loads at a page holding the widened constants and rewrites the projection, the
// inverse aspect and the screen quads. Writes nothing of it when a load cannot reach the page.
void ApplyAspectPatch(const GuestImage& image, u32 width, u32 height) {
    // The view keeps a height of 1080 units and grows sideways. For 2560x1080 it is 2560 wide with
    // edges at -1280 and 1280, a projection scale of 2 / 2560 and an inverse aspect of 0.421875.
    const f32 view = 1080.0f * static_cast<f32>(width) / static_cast<f32>(height);
    const f32 half = 0.5f * view;
    const f32 inverse = static_cast<f32>(height) / static_cast<f32>(width);

    u8* const page = TakeHookPage();
    std::array<s32, ConstantLoads.size()> displacements{};
    bool reachable = true;
    // All displacements are computed before the first write, so an unreachable page leaves the
    // constants, projection and quads consistent with each other. Each counts from the end of its
    // 8-byte load to the float selected by kind.
    for (std::size_t i = 0; i < ConstantLoads.size(); ++i) {
        const u64 site_end = image.Address(GameOffset(ConstantLoads[i].site)) + 8;
        reachable =
            reachable && Rel32To(site_end, reinterpret_cast<u64>(page) + 4 * ConstantLoads[i].kind,
                                 displacements[i]);
    }
    if (!reachable) {
        std::printf("Aspect ratio: unavailable (no memory in reach); the image is stretched\n");
        ProtectHookPage(page, PROT_READ);
        return;
    }
    const f32 constants[3] = {view, -half, half};
    std::memcpy(page, constants, sizeof(constants));
    WriteGameFloat(image, ProjectionScale, 2.0f / view);
    WriteGameFloat(image, InverseAspect, inverse);
    // In QuadA the four corners take 8 bytes each: the first and last (0 and 24) lie on the left,
    // the middle two (8 and 16) on the right.
    for (const u32 left : {QuadA, QuadA + 24, QuadB, QuadC}) {
        WriteGameFloat(image, left, -half);
    }
    for (const u32 right : {QuadA + 8, QuadA + 16, QuadB + 8, QuadC + 0x10}) {
        WriteGameFloat(image, right, half);
    }
    for (std::size_t i = 0; i < ConstantLoads.size(); ++i) {
        WriteGameDword(image, ConstantLoads[i].site + 4, static_cast<u32>(displacements[i]));
    }
    std::printf("Aspect ratio: %.3f (%ux%u), experimental\n",
                static_cast<f64>(width) / static_cast<f64>(height), width, height);
    ProtectHookPage(page, PROT_READ);
}

bool HasPrefix(const char* value, const char* keyword) {
    for (; *keyword != '\0'; ++value, ++keyword) {
        // Setting bit 0x20 lowers a letter and leaves a digit unchanged, so keywords must be
        // written in lower case. Text after the keyword is ignored: "4K (supersampling)" matches
        // "4k".
        if (*value == '\0' || (*value | 0x20) != *keyword) {
            return false;
        }
    }
    return true;
}

} // namespace

// Tries the keywords first, then reads a plain number limited to 0.5 to 2. Blank, zero, negative,
// NaN or unreadable input gives 1. "720" without its p is a number and ends up as 2.
f32 ParseRenderScale(const char* value) {
    while (*value == ' ' || *value == '\t') {
        ++value;
    }
    if (*value == '\0') {
        return 1.0f;
    }
    static constexpr struct {
        const char* keyword;
        f32 scale;
    } keywords[] = {{"native", 1.0f},      {"1080p", 1.0f},      {"480p", 0.5f},
                    {"720p", 0.6666667f},  {"900p", 0.8333333f}, {"1440p", 1.0f},
                    {"1800p", 1.6666666f}, {"4k", 2.0f},         {"2160p", 2.0f}};
    for (const auto& entry : keywords) {
        if (HasPrefix(value, entry.keyword)) {
            return entry.scale;
        }
    }
    const f32 scale = std::strtof(value, nullptr);
    if (scale > 0.0f) {
        return std::fmin(std::fmax(scale, 0.5f), 2.0f);
    }
    return 1.0f;
}

// "21:9" stands for 64 / 27, which makes 1080 lines exactly 2560 wide; 21 / 9 would give 2520.
// Other pairs are divided, so "32:9" gives 3.556. Ratios that are not clearly wider than 16:9,
// such as 4:3, or that exceed 4 yield 16:9.
f32 ParseAspectRatio(const char* value) {
    constexpr f32 sixteen_by_nine = 16.0f / 9.0f;
    f32 ratio = sixteen_by_nine;
    f32 width = 0.0f;
    f32 height = 0.0f;
    if (std::strcmp(value, "21:9") == 0) {
        ratio = 64.0f / 27.0f;
    } else if (std::sscanf(value, "%f:%f", &width, &height) == 2 && width > 0.0f && height > 0.0f) {
        ratio = width / height;
    }
    return ratio > 1.7787778f && ratio <= 4.0f ? ratio : sixteen_by_nine;
}

// Rounds to the nearest integer, then down to even. Scale 0.8333333 with ratio 64 / 27 gives 900
// lines and 2133.3 columns, which become 2132.
RenderSize ComputeRenderSize(f32 scale, f32 ratio) {
    const u32 height = static_cast<u32>(scale * 1080.0f + 0.5f) & ~1u;
    const u32 width = static_cast<u32>(static_cast<f32>(height) * ratio + 0.5f) & ~1u;
    return {width, height};
}

u64 RenderTargetHeapBytes(u32 width, u32 height) {
    const f64 w = width;
    const f64 h = height;
    // An estimate in MiB with a quarter added on top. For 3840x2160 it comes to 955, which the
    // next line rounds up to a multiple of 16 MiB, here 960, before the cap applies.
    const u64 mib = static_cast<u64>(((44.75 * w * h + 19.6 * w * w) / 1000000.0 + 104.0) * 1.25);
    const u64 bytes = ((mib + 15) << 20) & ~0xFFFFFFULL;
    return bytes < MaxRenderTargetHeap ? bytes : MaxRenderTargetHeap;
}

const RenderDecisions& GetRenderDecisions() {
    return decisions;
}

void ApplyRenderSettings(const char* app0, const GuestImage& image) {
    decisions = RenderDecisions{};
    if (!IsSupportedGameBuild(app0)) {
        return;
    }
    char scale_text[64];
    char ratio_text[64];
    ReadRuntimeSetting("ZQ_RENDER_SCALE", "render_resolution", scale_text);
    ReadRuntimeSetting("ZQ_ASPECT_RATIO", "aspect_ratio", ratio_text);
    const f32 scale = ParseRenderScale(scale_text);
    const f32 ratio = ParseAspectRatio(ratio_text);
    // The exact float comparison works because ParseAspectRatio returns this same constant for
    // everything it does not widen. At the standard size nothing needs patching.
    if (ratio == 16.0f / 9.0f && scale > 0.999f && scale < 1.001f) {
        return;
    }

    auto [width, height] = ComputeRenderSize(scale, ratio);
    // The immediates already hold 3840x2160, so that size needs neither the check nor a write.
    if (!(width == 3840 && height == 2160) && !ProImmediatesVerified(image)) {
        std::printf("Render scale: unavailable (code signature); the game renders at 1920x1080\n");
        return;
    }
    if (WiderThanSixteenByNine(width, height) && !AspectSitesVerified(image)) {
        std::printf("Aspect ratio: unavailable (code signature); the game renders at 16:9\n");
        // Gives up the width but keeps the chosen height: 5120x2160 becomes 3840x2160. If
        // 1920x1080 remains, there is nothing left to change.
        width = SixteenByNineWidth(height);
        if (width == 1920 && height == 1080) {
            return;
        }
    }
    decisions.enabled = true;
    decisions.width = width;
    decisions.height = height;

    const u64 heap = RenderTargetHeapBytes(width, height);
    if (heap > GameRenderTargetHeap) {
        if (HeapWordVerified(image)) {
            decisions.heap_bytes = heap;
            // Only the excess over the game's own heap is added to the direct memory allowance.
            decisions.direct_memory_allowance = heap - GameRenderTargetHeap;
            GuestMemory::AddDirectMemoryAllowance(decisions.direct_memory_allowance);
        } else {
            std::printf("Aspect ratio: unavailable (render target memory, code signature); the "
                        "game renders at 16:9\n");
            // The local width keeps the wide value from here on, so the code below must read
            // decisions.width.
            decisions.width = SixteenByNineWidth(height);
        }
    }

    decisions.battle_map_patchable = BattleMapVerified(image);
    // The message matters only above the game's 2880x1620; a smaller render size leaves the battle
    // map's numbers untouched in any case.
    if (!decisions.battle_map_patchable && (decisions.height > 1620 || decisions.width > 2880)) {
        std::printf("Battle map: unavailable (code signature); drawn at 2880x1620 at most\n");
    }

    char number[16];
    SetRuntimeEnv("ZQ_NEO_MODE", "1", 0);
    std::snprintf(number, sizeof(number), "%u", decisions.width);
    SetRuntimeEnv("ZQ_INTERNAL_WIDTH", number, KeepExistingValue);
    std::snprintf(number, sizeof(number), "%u", decisions.height);
    SetRuntimeEnv("ZQ_INTERNAL_HEIGHT", number, KeepExistingValue);
}

// Relies on the checks made by ApplyRenderSettings, so it must run after it and before the game
// reads the patched numbers.
void ApplyRenderScalePatch(const GuestImage& image) {
    if (!decisions.enabled) {
        return;
    }
    const u32 width = decisions.width;
    const u32 height = decisions.height;
    if (!(width == 3840 && height == 2160)) {
        for (const u32 site : ProWidthSites) {
            WriteGameDword(image, site, width);
        }
        for (const u32 site : ProHeightSites) {
            WriteGameDword(image, site, height);
        }
        if (WiderThanSixteenByNine(width, height)) {
            ApplyAspectPatch(image, width, height);
        }
    }
    // One dimension above the limit is enough, and then both are written. The integers and the two
    // floats describe the same size and have to change together.
    if (decisions.battle_map_patchable && (width > 2880 || height > 1620)) {
        for (const u32 site : BattleWidthSites) {
            WriteGameDword(image, site, width);
        }
        for (const u32 site : BattleHeightSites) {
            WriteGameDword(image, site, height);
        }
        WriteGameFloat(image, BattleFloatWidth, static_cast<f32>(width));
        WriteGameFloat(image, BattleFloatHeight, static_cast<f32>(height));
        std::printf("Battle map: %ux%u (the game's Pro limit is 2880x1620)\n", width, height);
    }
    // Zero means that the game's heap is large enough or its size word was not recognised; the
    // word then stays as it is.
    if (decisions.heap_bytes != 0) {
        WriteGameQword(image, RenderTargetHeapWord, decisions.heap_bytes);
        std::printf("Render targets: %lu MiB (the game's Pro heap is %lu MiB)\n",
                    static_cast<unsigned long>(decisions.heap_bytes >> 20), 768UL);
    }
    std::printf("Render scale: %ux%u (PS4 Pro path)\n", width, height);
}

} // namespace Runtime::Patches
