/*
 * Rewrites a short run of game code so that the difficulty flags are read from a 4-byte cell in a
 * hook page. If that cell cannot be reached, the constant in the code is changed instead, and only
 * when the setting is on.
 */
#include "runtime/patches/difficulty_unlock.h"

#include <cstdio>
#include <cstring>

#include <sys/mman.h>

#include "common/ui_state.h"
#include "runtime/patches/game_patching.h"

namespace Runtime::Patches {

namespace {
// or al, r15b; movzx eax, al; and eax, 1; or eax, 4
constexpr u32 DifficultyFlags = 0x5ADECF;
} // namespace

void ApplyDifficultyUnlockPatch(const GuestImage& image) {
    const u32 offset = GameOffset(DifficultyFlags);
    if (offset == 0 || !ImageHolds(image, offset, 12) ||
        !MatchGameBytes(image, DifficultyFlags, "4408F80FB6C083E00183C804")) {
        return;
    }
    const bool unlocked = Ui::GetSettings().unlock_true_quillmar.load();
    u8* const flags = image.base + offset;
    u8* const page = TakeHookPage();
    s32 displacement;
    // The cell is addressed relative to the end of the rewritten code, hence the 12.
    if (page != nullptr &&
        Rel32To(reinterpret_cast<u64>(flags) + 12, reinterpret_cast<u64>(page), displacement)) {
        // 4 is the constant the game itself sets; 5 adds bit 0, the unlock.
        const u32 cell = unlocked ? 5 : 4;
        std::memcpy(page, &cell, sizeof(cell));
        ProtectHookPage(page, PROT_READ | PROT_WRITE);
        // and eax, 1; or eax, [cell]
        static constexpr u8 code[] = {0x83, 0xE0, 0x01, 0x0B, 0x05};
        // The movzx makes room: and eax, 1 already clears the upper bits. Three bytes stay and
        // nine are replaced (3 for the and, 6 for the or), again 12.
        std::memcpy(flags + 3, code, sizeof(code));
        std::memcpy(flags + 8, &displacement, sizeof(displacement));
        Ui::DifficultyUnlockCell().store(reinterpret_cast<u32*>(page));
        Ui::ApplyDifficultyUnlock();
        if (unlocked) {
            std::printf("True Quillmar: unlocked at New Game prompt\n");
        }
        return;
    }
    if (unlocked) {
        flags[11] = 0x05; // or eax, 5
        std::printf("True Quillmar: unlocked at New Game prompt (startup patch)\n");
    }
}

} // namespace Runtime::Patches
