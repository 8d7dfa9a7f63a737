/*
 * Checks the placeholder a game leaves for a flip and rewrites it in place into packets the
 * command processor can run. CheckFlipPlaceholder must come first, since the rewrite asserts on an
 * unknown kind. The rewrite saves the game's fields, overwrites the front with the flip label
 * write and the tagged NOP, then builds the tail from the saved fields. In each kind the packets
 * together still span exactly 64 dwords, so parsing goes on at the right place.
 */
#include "core/libraries/gnmdriver/flip_placeholder.h"

#include <algorithm>
#include <array>

#include "common/assert.h"

namespace Libraries::GnmDriver {

namespace {

using Op = AmdGpu::Pm4ItOpcode;
using AmdGpu::MakeType3Header;

// Positions in the placeholder.
constexpr u32 KindDword = 1;
constexpr u32 LabelLowDword = 2;
constexpr u32 LabelHighDword = 3;
constexpr u32 LabelValueDword = 4;
constexpr u32 EventTypeDword = 5;
constexpr u32 CacheActionDword = 6;
constexpr u32 TailDword = 58; // the kind's own packets fill dwords 58-63

// WRITE_DATA's control word: the destination is memory.
constexpr u32 WriteDataToMemory = 0x500;
// EVENT_WRITE_EOP's data control: an interrupt only, or a 32-bit write then an interrupt once the
// write is confirmed.
constexpr u32 EopInterruptOnly = 0x01000000;
constexpr u32 EopWriteThenInterrupt = 0x22000000;

constexpr u32 WriteDataHeader = MakeType3Header(Op::WriteData, 4);
constexpr u32 EventWriteEopHeader = MakeType3Header(Op::EventWriteEop, 5);
static_assert(WriteDataHeader == 0xC0033700u && EventWriteEopHeader == 0xC0044700u);

// The NOP from dword 5 up to (not including) dword `end`.
constexpr u32 NopUpTo(u32 end) {
    return MakeType3Header(Op::Nop, end - EventTypeDword - 1);
}

bool IsKnownKind(u32 marker) {
    switch (static_cast<FlipPayload>(marker)) {
    case FlipPayload::Plain:
    case FlipPayload::WithLabel:
    case FlipPayload::WithInterrupt:
    case FlipPayload::WithLabelInterrupt:
        return true;
    // A rewritten placeholder is not a kind to rewrite again, so its tag counts as unknown.
    case FlipPayload::Patched:
        break;
    }
    return false;
}

} // namespace

FlipPlaceholderFault CheckFlipPlaceholder(std::span<const u32, FlipPlaceholderDwords> placeholder) {
    if (placeholder[0] != FlipPlaceholderHeader) {
        return FlipPlaceholderFault::NoPlaceholder;
    }
    const u32 marker = placeholder[KindDword];
    // Only WithLabel is refused for a misaligned label; WithLabelInterrupt passes and has its low
    // two bits cleared in the rewrite.
    if (marker == static_cast<u32>(FlipPayload::WithLabel) &&
        (placeholder[LabelLowDword] & 3) != 0) {
        return FlipPlaceholderFault::MisalignedLabel;
    }
    return IsKnownKind(marker) ? FlipPlaceholderFault::None : FlipPlaceholderFault::UnknownKind;
}

void RewriteFlipPlaceholder(std::span<u32, FlipPlaceholderDwords> p, VAddr label_address) {
    // Dwords 0 to 6 are overwritten below while the tail still needs the label, value and event
    // fields from them, so they are copied out first.
    std::array<u32, 7> saved;
    std::copy_n(p.begin(), saved.size(), saved.begin());
    const auto kind = static_cast<FlipPayload>(saved[KindDword]);
    ASSERT_MSG(IsKnownKind(saved[KindDword]), "Flip placeholder kind {:#x} was not checked",
               saved[KindDword]);

    const VAddr label = label_address & ~VAddr{3};
    p[0] = WriteDataHeader;
    p[1] = WriteDataToMemory;
    p[2] = static_cast<u32>(label);
    p[3] = static_cast<u32>(label >> 32);
    p[4] = 1; // a flip of this buffer is pending
    p[6] = static_cast<u32>(FlipPayload::Patched);

    // Six bits of event type go to bits 5-0 and six bits of cache action to bits 17-12: 0x14 and
    // 0x3B give 0x3B514.
    const u32 event_control =
        WriteDataToMemory | (saved[EventTypeDword] & 0x3F) | (saved[CacheActionDword] & 0x3F) << 12;
    u32* const tail = p.data() + TailDword;
    switch (kind) {
    case FlipPayload::Plain:
        p[5] = NopUpTo(FlipPlaceholderDwords);
        break;
    case FlipPayload::WithLabel:
        // WRITE_DATA takes 5 dwords, one less than the tail, so the NOP also covers dword 58 and
        // the packet starts at tail[1].
        p[5] = NopUpTo(TailDword + 1);
        tail[1] = WriteDataHeader;
        tail[2] = WriteDataToMemory;
        tail[3] = saved[LabelLowDword] & ~3u;
        tail[4] = saved[LabelHighDword];
        tail[5] = saved[LabelValueDword];
        break;
    case FlipPayload::WithInterrupt:
        p[5] = NopUpTo(TailDword);
        tail[0] = EventWriteEopHeader;
        tail[1] = event_control;
        tail[2] = 0;
        tail[3] = EopInterruptOnly;
        tail[4] = 0;
        tail[5] = 0;
        break;
    case FlipPayload::WithLabelInterrupt:
        p[5] = NopUpTo(TailDword);
        tail[0] = EventWriteEopHeader;
        tail[1] = event_control;
        tail[2] = saved[LabelLowDword] & ~3u;
        // The high address shares its dword with the control bits, so it is cut to 16 bits before
        // they are merged in.
        tail[3] = (saved[LabelHighDword] & 0xFFFF) | EopWriteThenInterrupt;
        tail[4] = saved[LabelValueDword];
        tail[5] = 0;
        break;
    case FlipPayload::Patched:
        break;
    }
}

} // namespace Libraries::GnmDriver
