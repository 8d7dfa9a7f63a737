/*
 * Recognises which of two game builds is loaded and gives the other patches bounds-checked reads,
 * writes and jumps on its code. IsSupportedGameBuild has to run first, because its flag decides
 * whether GameOffset shifts an offset or passes it through. The read, write and hook helpers reach
 * the image through FieldAt, which translates and then checks the range, so they refuse before a
 * byte changes. Jump pieces are emitted into a hook page, and a near jump written over game code
 * leads to them.
 */
#include "runtime/patches/game_patching.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "runtime/fatal_stop.h"
#include "runtime/game_identity.h"
#include "runtime/loader.h"
#include "runtime/param_sfo.h"

namespace Runtime::Patches {

namespace {

// Set by IsSupportedGameBuild; read by every helper below. Written on the main thread during
// start-up only, read later by hooks on any thread.
std::atomic<bool> translation_active{false};
// Never null: SetHookPageSource swaps null for the default, so TakeHookPage can call it unchecked.
std::atomic<HookPageSource> hook_page_source{&AllocateGuestPages};

// The address of the field at the translated offset with `length` bytes in the image, or null.
u8* FieldAt(const GuestImage& image, u32 offset, u64 length) {
    // 0 doubles as the mark for an uncovered offset, so a field at offset 0 itself is also
    // refused.
    const u32 translated = GameOffset(offset);
    if (translated == 0 || image.base == nullptr || !ImageHolds(image, translated, length)) {
        return nullptr;
    }
    return image.base + translated;
}

} // namespace

bool IsSupportedGameBuild(const char* app0) {
    const std::string path = ParamSfoPath(app0 != nullptr ? app0 : ".");
    // The buffers start zeroed, so a value that is not filled in compares as empty text and
    // matches no build.
    char title_id[32] = {};
    char app_version[32] = {};
    char version[32] = {};
    ReadParamSfoValue(path.c_str(), "TITLE_ID", title_id, sizeof(title_id), nullptr);
    ReadParamSfoValue(path.c_str(), "APP_VER", app_version, sizeof(app_version), nullptr);
    ReadParamSfoValue(path.c_str(), "VERSION", version, sizeof(version), nullptr);
    if (std::strcmp(title_id, SupportedTitleId) != 0) {
        return false;
    }
    if (std::strcmp(app_version, ReferenceAppVersion) == 0) {
        translation_active.store(false, std::memory_order_relaxed);
        return true;
    }
    // The reference build is accepted on APP_VER alone; this one needs VERSION to match as well.
    if (std::strcmp(app_version, SecondAppVersion) == 0 &&
        std::strcmp(version, SecondVersion) == 0) {
        translation_active.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool TranslationActive() {
    return translation_active.load(std::memory_order_relaxed);
}

u32 TranslateGameOffset(u32 offset) {
    for (const OffsetTranslationRow& row : OffsetTranslationTable) {
        if (offset >= row.start && offset < row.end) {
            // The sum is signed because some deltas are negative: 0x280DB0 + 992 gives 0x281190,
            // while 0x735370 - 9936 gives 0x732CA0.
            return static_cast<u32>(static_cast<s64>(offset) + row.delta);
        }
    }
    return 0;
}

u32 GameOffset(u32 reference_offset) {
    return TranslationActive() ? TranslateGameOffset(reference_offset) : reference_offset;
}

bool Rel32To(u64 instruction_end, u64 target, s32& displacement) {
    // The unsigned subtraction wraps for a target behind the instruction and the cast turns that
    // into a negative distance: end 0x1005 and target 0x1000 give -5.
    const s64 distance = static_cast<s64>(target - instruction_end);
    if (!FitsRel32(distance)) {
        return false;
    }
    displacement = static_cast<s32>(distance);
    return true;
}

bool ImageHolds(const GuestImage& image, u64 offset, u64 length) {
    // Testing length first keeps the subtraction from wrapping, and offset + length, which could
    // overflow, is never formed. With size 0x1000 and length 4 the last offset accepted is 0xFFC.
    return length <= image.size && offset <= image.size - length;
}

bool IsCallToGameOffset(const GuestImage& image, u32 call_offset, u32 function_offset) {
    const u8* const call = FieldAt(image, call_offset, 5);
    const u32 function = GameOffset(function_offset);
    if (call == nullptr || function == 0 || call[0] != 0xE8) {
        return false;
    }
    s32 displacement;
    std::memcpy(&displacement, call + 1, sizeof(displacement));
    // A call's displacement counts from the end of its five bytes: E8 at 0x100 with displacement
    // 0x20 targets 0x125. Both sides are offsets in the loaded build, so the base address drops
    // out.
    const s64 target = static_cast<s64>(call - image.base) + 5 + displacement;
    return target == static_cast<s64>(function);
}

bool IsCallToGameFunction(const GuestImage& image, u32 offset) {
    return IsCallToGameOffset(image, offset, 0x280DB0);
}

bool MatchGameBytes(const GuestImage& image, u32 offset, const char* hex) {
    const std::size_t digits = std::strlen(hex);
    if (digits == 0 || digits % 2 != 0) {
        return false;
    }
    // Two digits make one byte, so the whole run is range-checked before the first comparison.
    const u8* const bytes = FieldAt(image, offset, digits / 2);
    if (bytes == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < digits / 2; ++i) {
        unsigned value = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &value) != 1 || bytes[i] != value) {
            return false;
        }
    }
    return true;
}

bool ReadGameDword(const GuestImage& image, u32 offset, u32& value) {
    const u8* const field = FieldAt(image, offset, 4);
    if (field == nullptr) {
        return false;
    }
    std::memcpy(&value, field, sizeof(value));
    return true;
}

bool WriteGameRel32(const GuestImage& image, u32 offset, u64 target) {
    u8* const field = FieldAt(image, offset, 4);
    s32 displacement;
    // The displacement is taken from field + 4, so the field must be the last part of its
    // instruction. The target is an absolute address, not an image offset.
    if (field == nullptr || !Rel32To(reinterpret_cast<u64>(field) + 4, target, displacement)) {
        return false;
    }
    std::memcpy(field, &displacement, sizeof(displacement));
    return true;
}

bool OrGameDword(const GuestImage& image, u32 offset, u32 bits) {
    u32 value;
    if (!ReadGameDword(image, offset, value)) {
        return false;
    }
    return WriteGameDword(image, offset, value | bits);
}

bool WriteGameDword(const GuestImage& image, u32 offset, u32 value) {
    u8* const field = FieldAt(image, offset, 4);
    if (field == nullptr) {
        return false;
    }
    std::memcpy(field, &value, sizeof(value));
    return true;
}

bool WriteGameFloat(const GuestImage& image, u32 offset, f32 value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return WriteGameDword(image, offset, bits);
}

bool WriteGameQword(const GuestImage& image, u32 offset, u64 value) {
    u8* const field = FieldAt(image, offset, 8);
    if (field == nullptr) {
        return false;
    }
    std::memcpy(field, &value, sizeof(value));
    return true;
}

// Overwrites rax, so it suits only places where rax holds nothing that is still needed.
u8* EmitRaxJump(u8* piece, u64 target) {
    piece[0] = 0x48;
    piece[1] = 0xB8;
    std::memcpy(piece + 2, &target, sizeof(target));
    piece[10] = 0xFF;
    piece[11] = 0xE0;
    return piece + 12;
}

u8* EmitAbsoluteJump(u8* piece, u64 target) {
    // The zero displacement makes the jump read its target from the eight bytes directly behind
    // it, where the next copy puts them.
    static constexpr u8 jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(piece, jump, sizeof(jump));
    std::memcpy(piece + 6, &target, sizeof(target));
    return piece + 14;
}

u8* EmitJumpToGame(const GuestImage& image, u8* piece, u32 offset) {
    // GameOffset's 0 for an uncovered offset is not caught here, so the caller must pass an offset
    // the table covers.
    return EmitAbsoluteJump(piece, image.Address(GameOffset(offset)));
}

// The hook can run the displaced function through the returned trampoline. The six bytes execute
// at a new address there, so they must not depend on their own position. The caller also provides
// 32 writable bytes at the cursor.
u64 HookGameFunction(const GuestImage& image, u32 offset, const void* hook, u8*& cursor) {
    u8* const function = FieldAt(image, offset, 6);
    s32 displacement;
    if (function == nullptr || !Rel32To(reinterpret_cast<u64>(function) + 5,
                                        reinterpret_cast<u64>(cursor), displacement)) {
        return 0;
    }
    u8* const entry = cursor;
    u8* piece = EmitRaxJump(entry, reinterpret_cast<u64>(hook));
    // These bytes must be copied before the E9 below overwrites them. The layout is 12 + 6 + 14 =
    // 32 bytes, which is how far the cursor moves.
    std::memcpy(piece, function, 6);
    EmitAbsoluteJump(piece + 6, reinterpret_cast<u64>(function) + 6);
    function[0] = 0xE9;
    std::memcpy(function + 1, &displacement, sizeof(displacement));
    function[5] = 0x90;
    cursor = entry + 32;
    return reinterpret_cast<u64>(entry) + 12;
}

bool RedirectGameRange(const GuestImage& image, u32 offset, u32 length, u64 target) {
    if (length < 5) {
        return false;
    }
    u8* const range = FieldAt(image, offset, length);
    s32 displacement;
    if (range == nullptr || !Rel32To(reinterpret_cast<u64>(range) + 5, target, displacement)) {
        return false;
    }
    range[0] = 0xE9;
    std::memcpy(range + 1, &displacement, sizeof(displacement));
    // A length of exactly 5 leaves nothing to fill; a length of 8 gets three bytes of 90 behind
    // the jump.
    std::memset(range + 5, 0x90, length - 5);
    return true;
}

void SetHookPageSource(HookPageSource source) {
    hook_page_source.store(source != nullptr ? source : &AllocateGuestPages);
}

u64 HookPageSize() {
    return static_cast<u64>(sysconf(_SC_PAGESIZE));
}

u8* TakeHookPage() {
    return static_cast<u8*>(hook_page_source.load()(HookPageSize()));
}

void ProtectHookPage(void* page, int protection) {
    // Protection applies to whole pages, so the pointer must be the start of the page, and all
    // pieces must be written before write access is removed.
    if (mprotect(page, HookPageSize(), protection) != 0) {
        FatalStop("mprotect failed");
    }
}

} // namespace Runtime::Patches
