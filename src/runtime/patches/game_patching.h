#pragma once

// What every built-in game patch shares: the test for a build the patches know, the offset
// translation to the second known build, the routines that verify and rewrite game code, the
// code pieces written into hook pages and the hook pages themselves.
//
// All of it runs on the main thread during start-up, before any guest code, while the image is
// still writable. Offsets are offsets of the reference build; every routine translates them when
// the second build was recognised.

#include <array>

#include "common/types.h"
#include "runtime/guest_image.h"

namespace Runtime::Patches {

/// {start, end (exclusive), delta}: a reference offset in [start, end) lies at offset + delta in
/// the second build.
struct OffsetTranslationRow {
    u32 start;
    u32 end;
    s32 delta;
};

/// Searched in order; the first row that covers an offset wins.
inline constexpr std::array<OffsetTranslationRow, 29> OffsetTranslationTable{{
    {0x4C0, 0x4C7, 0},
    {0x9760, 0x9767, 0},
    {0x2B550, 0x2B5D1, 384},
    {0x2C590, 0x2C59C, 384},
    {0x32FC0, 0x33037, 384},
    {0x3D9BD, 0x3E31D, 384},
    {0x1FDF80, 0x1FE000, 944},
    {0x233DF4, 0x234D1B, 960},
    {0x2377D0, 0x2379F0, 960},
    {0x280A50, 0x280DB4, 992},
    {0x2E0D9A, 0x2E186B, 2544},
    {0x3860E1, 0x38692B, 3008},
    {0x5ADE78, 0x5ADEE0, 5248},
    {0x5C9D00, 0x5C9D08, 5248},
    {0x735370, 0x73A01E, -9936},
    {0x77EC06, 0x7806FC, -10112},
    {0x7827D0, 0x7827D6, -10096},
    {0x7DC30D, 0x7DE9E6, -9024},
    {0x940E39, 0x9458E8, -9616},
    {0x9E9900, 0x9ED29A, -8848},
    {0xA27AD2, 0xA27BFE, -8848},
    {0xA4201B, 0xA4A728, -8736},
    {0xAF1F50, 0xAF1FE0, -8672},
    {0xAF26F0, 0xAF26F8, -8672},
    {0xAF3164, 0xAF3390, -8624},
    {0xD7C900, 0xD7CBEC, -8384},
    {0x14FCD70, 0x14FCDF0, 0},
    {0x1600CA8, 0x1602B18, 0},
    {0x21D7500, 0x21D7508, 32},
}};

/// The param.sfo values of the two builds the patches know.
inline constexpr const char* SupportedTitleId = "CUSA90417";
inline constexpr const char* ReferenceAppVersion = "01.04";
inline constexpr const char* SecondAppVersion = "01.00";
inline constexpr const char* SecondVersion = "01.05";

/// Reads TITLE_ID, APP_VER and VERSION from "<app0>/sce_sys/param.sfo" afresh. True for the
/// reference build (translation off) or the second build (translation on); false for anything
/// else, a missing file or key included, leaving the translation flag as it was.
bool IsSupportedGameBuild(const char* app0);

/// True once IsSupportedGameBuild recognised the second build.
bool TranslationActive();

/// The row search over OffsetTranslationTable; 0 when no row covers the offset.
u32 TranslateGameOffset(u32 offset);

/// The offset in the loaded build: unchanged for the reference build, translated (0 when
/// uncovered) for the second.
u32 GameOffset(u32 reference_offset);

/// The reach test of a 32-bit displacement: true when it fits in a signed 32-bit value.
constexpr bool FitsRel32(s64 displacement) {
    return static_cast<u64>(displacement) + 0x80000000ULL <= 0xFFFFFFFFULL;
}
/// The displacement from the end of an instruction to a target, when it is reachable.
bool Rel32To(u64 instruction_end, u64 target, s32& displacement);

/// The image bytes at the (translated) offset, for code the caller has verified.
inline u8* GameBytesAt(const GuestImage& image, u32 offset) {
    return image.base + GameOffset(offset);
}

/// True when [offset, offset + length) lies inside the image.
bool ImageHolds(const GuestImage& image, u64 offset, u64 length);

/// True when the (translated) offset holds an E8 call whose target is the (translated) function
/// offset. An uncovered offset, or a call that lies outside the image, is no such call.
bool IsCallToGameOffset(const GuestImage& image, u32 call_offset, u32 function_offset);

/// IsCallToGameOffset with the game function at 0x280DB0.
bool IsCallToGameFunction(const GuestImage& image, u32 offset);

/// True when the bytes at the (translated) offset equal the hex text (two digits per byte). An
/// uncovered offset, a run outside the image or malformed hex never matches.
bool MatchGameBytes(const GuestImage& image, u32 offset, const char* hex);

/// The 32-bit value at the (translated) offset; false when it lies outside the image.
bool ReadGameDword(const GuestImage& image, u32 offset, u32& value);

// The write helpers translate the offset and refuse (write nothing, return false) when the
// translation is 0 or the field lies outside the image. Callers verify first, so a refusal means
// the caller skipped a check; they treat it like differing code.

/// Stores target - (field address + 4) as a signed 32-bit value; refused when out of reach.
bool WriteGameRel32(const GuestImage& image, u32 offset, u64 target);
/// ORs bits into the 32-bit word at the offset.
bool OrGameDword(const GuestImage& image, u32 offset, u32 bits);
/// Stores a 32-bit word (an immediate or a float's bits) at the offset.
bool WriteGameDword(const GuestImage& image, u32 offset, u32 value);
bool WriteGameFloat(const GuestImage& image, u32 offset, f32 value);
bool WriteGameQword(const GuestImage& image, u32 offset, u64 value);

/// 48 B8 imm64 FF E0 (mov rax, target; jmp rax): 12 bytes; returns piece + 12.
u8* EmitRaxJump(u8* piece, u64 target);
/// FF 25 00 00 00 00 imm64 (jmp [rip]; target): 14 bytes, no register changed; returns piece + 14.
u8* EmitAbsoluteJump(u8* piece, u64 target);
/// EmitAbsoluteJump to image + the translated offset.
u8* EmitJumpToGame(const GuestImage& image, u8* piece, u32 offset);

/// Hooks the game function at the offset, whose first six bytes are whole instructions (the
/// caller verified them): a 32-byte entry at the cursor (12-byte jump to the hook, the six
/// displaced bytes, a 14-byte jump back to the function + 6), then E9 to the entry and 90 over
/// the sixth byte. Returns the trampoline (entry + 12), or 0 with nothing written when the offset
/// is not covered or the entry is out of reach of a near jump. The cursor advances on success.
u64 HookGameFunction(const GuestImage& image, u32 offset, const void* hook, u8*& cursor);

/// E9 with the displacement to the target at the offset, then length - 5 bytes of 90. Returns
/// false with nothing written when the offset is not covered, the range lies outside the image,
/// the length is below 5 or the target is out of reach.
bool RedirectGameRange(const GuestImage& image, u32 offset, u32 length, u64 target);

/// Where hook pages come from: AllocateGuestPages by default. Tests put pages elsewhere.
using HookPageSource = void* (*)(u64 size);
void SetHookPageSource(HookPageSource source);

/// One fresh read/write host page for a patch ("mmap failed" stops the run when none is left).
u8* TakeHookPage();
/// The host page size.
u64 HookPageSize();
/// Gives a hook page its final protection (PROT_ flags); "mprotect failed" stops the run.
void ProtectHookPage(void* page, int protection);

} // namespace Runtime::Patches
