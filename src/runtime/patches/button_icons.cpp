/*
 * Hooks the game's decompressor, recognises the icon file in its output and overwrites the display
 * fields of the shown records with those of the chosen icon set. DecompressHook passes each call
 * on and hands candidates to TakeIconFile, which keeps a copy of the records as decoded, groups
 * them by name and applies the current set. SetButtonIconSet repeats that last step when the set
 * changes, so both work on icon_state under its mutex. Sources are read from the untouched copy,
 * which lets sets be switched in any order.
 */
#include "runtime/patches/button_icons.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/mman.h>

#include "runtime/libraries/pad/pad.h"
#include "runtime/patches/game_patching.h"

namespace Runtime::Patches {

namespace {

constexpr u32 Decompressor = 0x1FDFC0;
constexpr u32 HeaderSize = 256;
constexpr u32 RecordSize = 48;
constexpr u32 NameOffset = 16;
// The name fills bytes 16 to 39, between the two runs of display fields that get copied.
constexpr u32 NameSize = 24;
constexpr u32 MaxGroups = 48;
constexpr u64 StatisticsStep = 0x3FFFFFF; // a line once the total grew by more than this
constexpr char IconFileName[] = "Hud_Glyphs.qsb";

// Header fields of the icon file.
constexpr u32 MagicOffset = 0;
constexpr u32 RecordCountOffset = 108;
constexpr u32 FileNameOffset = 128;
constexpr u32 TableOffsetOffset = 248;

// Everything under the icon lock.
struct IconState {
    std::mutex mutex;
    u8* live = nullptr;     ///< the record table in the game's buffer, or null
    u8* pristine = nullptr; ///< owned copy of the records as decoded
    u16 record_count = 0;
    // Record indices of each group: [0] is the base name N, [1] to [3] are N_1 (or its _PS4 form),
    // N_2 and N_3.
    u16 groups[MaxGroups][4] = {};
    u32 group_count = 0;
    // For group k, the group whose record is shown in the Xbox set: k itself unless A and B trade
    // places.
    u8 swap[MaxGroups] = {};
    // Kept when a new icon file is decoded, so the choice carries over to it.
    s32 current_set = IconSetPlayStation;
};
IconState icon_state;

// Stored with release by ResetButtonIcons and loaded with acquire by the hook, which can run on
// any game thread.
std::atomic<DecompressFunction> decompressor{nullptr};

struct Statistics {
    std::atomic<bool> enabled{false};
    std::atomic<u64> files{0};
    std::atomic<u64> bytes{0};
    std::atomic<u64> nanoseconds{0};
    // The byte total at the last printed line; swapping it decides which thread prints the next
    // one.
    std::atomic<u64> printed_bytes{0};
};
Statistics statistics;

bool IsMagic(const u8* bytes) {
    return std::memcmp(bytes, "FMBS", 4) == 0;
}

u64 MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000ULL + static_cast<u64>(now.tv_nsec);
}

const char* NameOf(const u8* records, u32 index) {
    return reinterpret_cast<const char*>(records + static_cast<u64>(index) * RecordSize +
                                         NameOffset);
}

// Bounded by NameSize because a name may fill its 24 bytes without a NUL.
bool NameIs(const u8* records, u32 index, const char* name) {
    return std::strncmp(NameOf(records, index), name, NameSize) == 0;
}

// Record j starts a group: a base name N of 1 to 21 characters, then N_1 (or any name ending in
// _PS4), N_2 and N_3.
bool StartsGroup(const u8* records, u32 j) {
    // Reads records j to j + 3, so the caller must make sure that j + 3 is below the record count.
    const char* const base = NameOf(records, j);
    const std::size_t length = strnlen(base, NameSize);
    // With 21 characters, the base plus a suffix such as "_1" is 23 long and still leaves room for
    // the NUL in a 24-byte name.
    if (length == 0 || length > 21) {
        return false;
    }
    char name[NameSize + 8];
    const int n = static_cast<int>(length);
    std::snprintf(name, sizeof(name), "%.*s_1", n, base);
    const char* const second = NameOf(records, j + 1);
    const std::size_t second_length = strnlen(second, NameSize);
    const bool second_matches =
        std::strncmp(second, name, NameSize) == 0 ||
        (second_length > 4 && std::memcmp(second + second_length - 4, "_PS4", 4) == 0);
    if (!second_matches) {
        return false;
    }
    std::snprintf(name, sizeof(name), "%.*s_2", n, base);
    if (!NameIs(records, j + 2, name)) {
        return false;
    }
    std::snprintf(name, sizeof(name), "%.*s_3", n, base);
    return NameIs(records, j + 3, name);
}

// Scans the pristine names from the front: a match consumes four records, a miss moves on by one.
// Both exits keep j + 3 inside the table.
void FindGroups(IconState& state) {
    state.group_count = 0;
    const u32 count = state.record_count;
    if (count < 4) {
        return;
    }
    for (u32 j = 0;;) {
        if (StartsGroup(state.pristine, j)) {
            u16* const group = state.groups[state.group_count++];
            for (u32 r = 0; r < 4; ++r) {
                group[r] = static_cast<u16>(j + r);
            }
            // Another group needs records j + 4 to j + 7. After a group at 0, a count of 8 allows
            // one more at 4, while a count of 7 ends the scan.
            if (state.group_count == MaxGroups || j + 7 >= count) {
                break;
            }
            j += 4;
        } else {
            if (j + 4 >= count) {
                break;
            }
            j += 1;
        }
    }
    // A and B exchange places in the Xbox set.
    for (u32 k = 0; k < state.group_count; ++k) {
        state.swap[k] = static_cast<u8>(k);
        const u32 r0 = state.groups[k][0];
        const char* partner = nullptr;
        if (NameIs(state.pristine, r0, "BUTTON_A")) {
            partner = "BUTTON_B";
        } else if (NameIs(state.pristine, r0, "BUTTON_B")) {
            partner = "BUTTON_A";
        }
        if (partner == nullptr) {
            continue;
        }
        // If the partner group is absent, swap[k] stays k and the button shows its own Xbox
        // record.
        for (u32 other = 0; other < state.group_count; ++other) {
            if (NameIs(state.pristine, state.groups[other][0], partner)) {
                state.swap[k] = static_cast<u8>(other);
            }
        }
    }
}

// The display fields (bytes 0-15 and 40-43) of a pristine record into a live one.
void CopyDisplayFields(IconState& state, u32 live_index, u32 pristine_index) {
    u8* const to = state.live + static_cast<u64>(live_index) * RecordSize;
    const u8* const from = state.pristine + static_cast<u64>(pristine_index) * RecordSize;
    // The name between these two ranges is left alone; SetButtonIconSet later compares names to
    // tell whether the buffer still holds the icon records.
    std::memcpy(to, from, 16);
    std::memcpy(to + 40, from + 40, 4);
}

// Caller holds the icon lock.
void ApplyButtonIconSet(IconState& state, s32 set) {
    // Records 1 and 2 of a group are the ones shown; 3 holds the Xbox look and 0 the Nintendo one.
    // For PlayStation the source is the record itself, which restores it. With A at records 0-3
    // and B at 4-7, the Xbox set copies record 7 into 1 and 2, and record 3 into 5 and 6.
    for (u32 i = 0; i < state.group_count; ++i) {
        const u16* const group = state.groups[i];
        for (u32 shown = 1; shown <= 2; ++shown) {
            u32 source = group[shown];
            if (set == IconSetXbox) {
                source = state.groups[state.swap[i]][3];
            } else if (set == IconSetNintendo) {
                source = group[0];
            }
            CopyDisplayFields(state, group[shown], source);
        }
    }
}

// Steps 3 and 4 of the hook on a decoded file whose header was copied aside.
void TakeIconFile(const u8 (&header)[HeaderSize], u8* output, s32 result, s32 output_size) {
    // A failed or short decoding is ignored. The name comparison includes the terminating NUL, so
    // a longer name with the same beginning does not match.
    if (result <= 0 || result != output_size || !IsMagic(header + MagicOffset) ||
        std::memcmp(header + FileNameOffset, IconFileName, sizeof(IconFileName)) != 0) {
        return;
    }
    u16 record_count;
    u64 table_offset;
    std::memcpy(&record_count, header + RecordCountOffset, sizeof(record_count));
    std::memcpy(&table_offset, header + TableOffsetOffset, sizeof(table_offset));
    // The table must lie inside the output; computed so that no field can wrap past the test.
    const u64 size = static_cast<u64>(output_size);
    // The table offset counts from the start of the file, but the output starts at file byte 256.
    // An offset of 4096 is output byte 3840; in an output of 5000 bytes that leaves 1160, enough
    // for 24 records (1152) but not 25 (1200).
    const u64 table_bytes = static_cast<u64>(record_count) * RecordSize;
    if (table_offset < HeaderSize || table_offset - HeaderSize > size ||
        table_bytes > size - (table_offset - HeaderSize)) {
        return;
    }
    u8* const table = output + (table_offset - HeaderSize);
    // Asking for at least one byte means a null result stands for failure alone, even with no
    // records.
    u8* const copy = static_cast<u8*>(std::malloc(table_bytes != 0 ? table_bytes : 1));
    if (copy == nullptr) {
        return;
    }
    // Must happen before ApplyButtonIconSet changes the table, or the decoded records would be
    // lost. The copy then belongs to icon_state.
    std::memcpy(copy, table, table_bytes);
    u32 groups;
    {
        std::scoped_lock lock{icon_state.mutex};
        // The old copy is freed under the lock because SetButtonIconSet may be reading it on the
        // pad thread.
        std::free(icon_state.pristine);
        icon_state.live = table;
        icon_state.pristine = copy;
        icon_state.record_count = record_count;
        FindGroups(icon_state);
        ApplyButtonIconSet(icon_state, icon_state.current_set);
        // Taken out under the lock so that the printing can happen after it is released.
        groups = icon_state.group_count;
    }
    std::printf("Button icons: %u button groups in Hud_Glyphs.qsb\n", groups);
}

void CountDecoding(u64 start, s32 output_size) {
    statistics.nanoseconds.fetch_add(MonotonicNanoseconds() - start);
    const u64 files = statistics.files.fetch_add(1) + 1;
    // fetch_add returns the total before the addition, so this call's share is added again to get
    // the new total.
    const u64 bytes =
        statistics.bytes.fetch_add(output_size > 0 ? static_cast<u64>(output_size) : 0) +
        (output_size > 0 ? static_cast<u64>(output_size) : 0);
    u64 printed = statistics.printed_bytes.load();
    // The total must have grown by at least 64 MiB. When several threads get here with the same
    // old value, only the one whose exchange succeeds prints.
    if (bytes - printed <= StatisticsStep ||
        !statistics.printed_bytes.compare_exchange_strong(printed, bytes)) {
        return;
    }
    std::printf("CRILAYLA: %lu files, %lu MiB, %.0f ms decoding\n", files, bytes >> 20,
                static_cast<double>(statistics.nanoseconds.load()) / 1'000'000.0);
}

} // namespace

s32 DecompressHook(void* context, const u8* input, s32 header_offset, u8* output, s32 output_size) {
    const bool counting = statistics.enabled.load(std::memory_order_relaxed);
    const u64 start = counting ? MonotonicNanoseconds() : 0;
    const DecompressFunction decompress = decompressor.load(std::memory_order_acquire);
    s32 result;
    if (header_offset > 0 && IsMagic(input + header_offset)) {
        // The output lacks the file's first 256 bytes, so the header has to come from the input.
        // It is copied before the call, so the later checks do not depend on what the decompressor
        // leaves there.
        u8 header[HeaderSize];
        std::memcpy(header, input + header_offset, HeaderSize);
        result = decompress(context, input, header_offset, output, output_size);
        TakeIconFile(header, output, result, output_size);
    } else {
        result = decompress(context, input, header_offset, output, output_size);
    }
    if (counting) {
        CountDecoding(start, output_size);
    }
    return result;
}

void SetButtonIconSet(s32 set) {
    std::scoped_lock lock{icon_state.mutex};
    if (set == icon_state.current_set) {
        return;
    }
    // Recorded even when no icon file is live; TakeIconFile applies it to the next one.
    icon_state.current_set = set;
    if (icon_state.live == nullptr) {
        return;
    }
    // The game may have released or reused its buffer: every group's names must still be there.
    for (u32 i = 0; i < icon_state.group_count; ++i) {
        for (const u16 record : icon_state.groups[i]) {
            if (std::memcmp(NameOf(icon_state.live, record), NameOf(icon_state.pristine, record),
                            NameSize) != 0) {
                // The buffer now holds something else, so writing stops until another icon file is
                // decoded.
                icon_state.live = nullptr;
                return;
            }
        }
    }
    ApplyButtonIconSet(icon_state, set);
}

void ResetButtonIcons(DecompressFunction function, bool statistics_on) {
    {
        std::scoped_lock lock{icon_state.mutex};
        std::free(icon_state.pristine);
        icon_state.pristine = nullptr;
        icon_state.live = nullptr;
        icon_state.record_count = 0;
        icon_state.group_count = 0;
        icon_state.current_set = IconSetPlayStation;
    }
    // The counters are cleared and the switch is set before the function is published below, so a
    // hook call that sees the new function also sees them reset.
    statistics.files.store(0);
    statistics.bytes.store(0);
    statistics.nanoseconds.store(0);
    statistics.printed_bytes.store(0);
    statistics.enabled.store(statistics_on);
    decompressor.store(function, std::memory_order_release);
}

void InstallButtonIconsPatch(const GuestImage& image) {
    const char* const stats = std::getenv("ZQ_CRILAYLA_STATS");
    // Statistics stay off when the variable is unset, empty or exactly "0".
    const bool statistics_on = stats != nullptr && stats[0] != '\0' && std::strcmp(stats, "0") != 0;
    const u32 offset = GameOffset(Decompressor);
    if (offset == 0 || image.SegmentOf(offset, 16) == nullptr ||
        !MatchGameBytes(image, Decompressor, "554157415641554154534889CF4963C8")) {
        std::printf("Button icons: the game's decompressor is not where v01.04 has it; "
                    "PlayStation icons only\n");
        return;
    }
    u8* const page = TakeHookPage();
    EmitRaxJump(page, reinterpret_cast<u64>(&DecompressHook));
    // The page holds two stubs: at its start a jump to DecompressHook, and 64 bytes in the
    // trampoline back into the game.
    u8* const trampoline = page + 64;
    // The first five bytes are whole instructions (push rbp, push r15, push r14) that work at any
    // address. The trampoline runs them and then continues at byte 5 of the original function.
    std::memcpy(trampoline, image.base + offset, 5);
    EmitRaxJump(trampoline + 5, image.Address(offset) + 5);
    ProtectHookPage(page, PROT_READ | PROT_EXEC);
    s32 displacement;
    // The jump written into the game is five bytes long and its distance counts from its end. It
    // leads to the page, whose stub can hold the full address of DecompressHook.
    if (!Rel32To(image.Address(offset) + 5, reinterpret_cast<u64>(page), displacement)) {
        std::printf("Button icons: hook not reachable; PlayStation icons only\n");
        return;
    }
    // Must come before the jump is written: from then on a game call can enter the hook, which
    // needs the trampoline.
    ResetButtonIcons(reinterpret_cast<DecompressFunction>(trampoline), statistics_on);
    u8* const start = image.base + offset;
    start[0] = 0xE9;
    std::memcpy(start + 1, &displacement, sizeof(displacement));
    // Registered last, because ResetButtonIcons puts the set back to PlayStation and would discard
    // a choice made earlier.
    Libraries::Pad::GetPad().SetButtonIconHook(&SetButtonIconSet);
}

} // namespace Runtime::Patches
