/*
 * Writes debug markers and GPU wait packets into a command buffer, and answers two queries, the
 * core clock and the tessellation ring address. Markers are NOP packets whose body carries a tag
 * and text for tools, or just zeros, so the GPU skips them. The text lengths come from
 * TextMarkerDwords and ColorMarkerDwords, and the reserved span must match them exactly. The waits
 * are WAIT_REG_MEM packets; the flip wait finds its address through a lookup function passed in,
 * which for the game's entry point is VideoOutFlipLabel.
 */
#include "core/libraries/gnmdriver/markers_and_waits.h"

#include <atomic>
#include <cstring>

#include "common/assert.h"
#include "common/gpu_clock.h"
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/packet_writer.h"
#include "core/libraries/videoout/video_out.h"
#include "core/memory/memory_manager.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::MakeType3Header;
using AmdGpu::Pm4NopTag;
using Op = AmdGpu::Pm4ItOpcode;

// The largest count a header can carry; a NOP may occupy at most this plus 2 dwords.
constexpr u64 MaxCount = 0x3FFF;

// Byte offsets within a marker packet.
constexpr std::size_t TextOffset = 8;
// The colour marker leaves 8 bytes after the text's zero as they were, then the colour.
constexpr std::size_t ColorGap = 8;

constexpr u32 PopMarkerDwords = 6;
constexpr u32 DingDongDwords = 4;
constexpr u32 WaitFlipDoneDwords = 7;
constexpr u32 ComputeWaitDwords = 14;

// WAIT_REG_MEM body 1: compare function in bits 2-0, bit 4 polls memory instead of a register.
constexpr u32 WaitFunctionMask = 7;
constexpr u32 WaitMemorySpace = 0x10;
constexpr u32 WaitEqual = 3;
constexpr u32 WaitPollInterval = 10;
// Addresses up to this are register offsets for the compute wait.
constexpr u64 LastRegisterAddress = 0xFFFF;

constexpr u32 DisplayBufferCount = 16;
constexpr u64 TessellationRingAddress = 0x7F0000000ull;

// Writes the header, tag and zero-terminated text of a marker of `dwords` dwords and returns the
// packet's first byte.
u8* WriteMarkerHead(u32* cmd, u32 dwords, Pm4NopTag tag, const char* text, std::size_t length) {
    cmd[0] = MakeType3Header(Op::Nop, dwords - 1);
    cmd[1] = static_cast<u32>(tag);
    u8* bytes = reinterpret_cast<u8*>(cmd);
    std::memcpy(bytes + TextOffset, text, length + 1);
    return bytes;
}

// `function` is the public entry point's name, passed along so that the error line names it and
// not this helper.
s32 TextMarker(const char* function, u32* cmd, u32 len, const char* text, Pm4NopTag tag) {
    if (cmd == nullptr || text == nullptr) {
        return -1;
    }
    const std::size_t length = std::strlen(text);
    const u64 dwords = TextMarkerDwords(length);
    // The header stores the body length less one, so a packet can reach 0x4001 dwords; the longest
    // text that fits is 32759 bytes. This test comes before the length comparison so that an
    // oversized text is logged and not just refused.
    if (dwords > MaxCount + 2) {
        Common::Log::LogSite("Lib.GnmDriver", Common::Log::Error, __FILE__, __LINE__, function,
                             "Marker text of {} bytes does not fit one packet", length);
        return -1;
    }
    if (len != dwords) {
        return -1;
    }
    u8* bytes = WriteMarkerHead(cmd, len, tag, text, length);
    const std::size_t text_end = TextOffset + length + 1;
    // Clears the rest of the span so no old buffer contents stay in the packet. For a 5-byte text
    // the packet is 36 bytes, the text ends at 14 and 22 bytes are cleared.
    std::memset(bytes + text_end, 0, std::size_t{len} * 4 - text_end);
    return 0;
}

} // namespace

// Integer divisions make this a stepped size, more than the text needs: length 5 gives 1 + 2 * 2 +
// 4 = 9 dwords, and an empty text gives 6.
u64 TextMarkerDwords(u64 length) {
    return length / 4 + 2 * ((length + 12) / 8) + 4;
}

// Length 5 gives 1 + 0 + 9 = 10 dwords. The 9 leaves room for the tag, the gap and the colour even
// with an empty text.
u64 ColorMarkerDwords(u64 length) {
    return length / 4 + 2 * (length / 8) + 9;
}

s32 sceGnmInsertPushMarker(u32* cmd, u32 len, const char* text) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return TextMarker(__func__, cmd, len, text, Pm4NopTag::PushMarker);
}

s32 sceGnmInsertSetMarker(u32* cmd, u32 len, const char* text) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return TextMarker(__func__, cmd, len, text, Pm4NopTag::SetMarker);
}

s32 sceGnmInsertPushColorMarker(u32* cmd, u32 len, const char* text, u32 color) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmd == nullptr || text == nullptr) {
        return -1;
    }
    const std::size_t length = std::strlen(text);
    const u64 dwords = ColorMarkerDwords(length);
    if (dwords > MaxCount + 2) {
        LOG_ERROR(Lib_GnmDriver, "Marker text of {} bytes does not fit one packet", length);
        return -1;
    }
    if (len != dwords) {
        return -1;
    }
    u8* bytes = WriteMarkerHead(cmd, len, Pm4NopTag::PushColorMarker, text, length);
    const std::size_t color_at = TextOffset + length + 1 + ColorGap;
    // The colour follows the text directly, so its offset need not be a multiple of 4 (22 for a
    // 5-byte text) and it is copied as bytes, not stored as a dword.
    std::memcpy(bytes + color_at, &color, sizeof(color));
    const std::size_t color_end = color_at + sizeof(color);
    std::memset(bytes + color_end, 0, std::size_t{len} * 4 - color_end);
    return 0;
}

s32 sceGnmInsertPopMarker(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmd == nullptr || len != PopMarkerDwords) {
        return -1;
    }
    cmd[0] = MakeType3Header(Op::Nop, PopMarkerDwords - 1);
    cmd[1] = static_cast<u32>(Pm4NopTag::PopMarker);
    std::memset(cmd + 2, 0, (PopMarkerDwords - 2) * sizeof(u32));
    return 0;
}

s32 sceGnmInsertDingDongMarker(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmd == nullptr || len != DingDongDwords) {
        return -1;
    }
    // This marker has no tag; its three body dwords are all zero.
    cmd[0] = MakeType3Header(Op::Nop, DingDongDwords - 1);
    std::memset(cmd + 1, 0, (DingDongDwords - 1) * sizeof(u32));
    return 0;
}

std::optional<VAddr> VideoOutFlipLabel(s32 handle, u32 index) {
    uintptr_t labels = 0;
    // Success is a return value of 16, the number of labels, not 0. Labels are 8 bytes apart, so
    // index 3 lies 24 bytes in; `index` is not checked here and must be below 16.
    if (VideoOut::sceVideoOutGetBufferLabelAddress(handle, &labels) !=
        static_cast<s32>(DisplayBufferCount)) {
        return std::nullopt;
    }
    return labels + std::size_t{index} * sizeof(u64);
}

s32 sceGnmInsertWaitFlipDone(u32* cmd, u32 len, s32 video_out_handle, u32 display_buffer_index) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return InsertWaitFlipDone(cmd, len, video_out_handle, display_buffer_index, VideoOutFlipLabel);
}

s32 InsertWaitFlipDone(u32* cmd, u32 len, s32 video_out_handle, u32 display_buffer_index,
                       FlipLabelLookup lookup) {
    // An index past the label array would make the GPU poll a word that is not a label.
    if (cmd == nullptr || len != WaitFlipDoneDwords || display_buffer_index >= DisplayBufferCount) {
        return -1;
    }
    // Looked up only after the arguments pass, so the lookup never sees an index of 16 or more. A
    // handle without labels is an assertion stop, not a -1.
    const std::optional<VAddr> label = lookup(video_out_handle, display_buffer_index);
    ASSERT_MSG(label.has_value(), "sceVideoOutGetBufferLabelAddress call failed");
    const VAddr address = *label & ~VAddr{3};
    cmd[0] = MakeType3Header(Op::WaitRegMem, 6);
    // The wait ends once the masked label equals the reference 0. RewriteFlipPlaceholder writes 1
    // to a flip label, so a pending flip holds the GPU here until the label is cleared.
    cmd[1] = WaitEqual | WaitMemorySpace;
    cmd[2] = static_cast<u32>(address);
    cmd[3] = static_cast<u32>(address >> 32);
    cmd[4] = 0;           // reference: no flip pending
    cmd[5] = 0xFFFFFFFFu; // mask: the label's low word
    cmd[6] = WaitPollInterval;
    return 0;
}

s32 sceGnmComputeWaitOnAddress(u32* cmd, u32 len, u64 address, u32 mask, u32 compare_function,
                               u32 reference) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmd == nullptr || len != ComputeWaitDwords) {
        return -1;
    }
    const bool memory = address > LastRegisterAddress;
    // The 7-dword wait sits between fillers of 4 and 3 dwords, which together make up the 14.
    WriteFiller(cmd, 4);
    u32* wait = cmd + 4;
    wait[0] = MakeType3Header(Op::WaitRegMem, 6);
    // Only the low three bits of the function are kept, so a caller cannot set the memory bit
    // through it; the address alone decides that. 0xFFFF is still a register offset, 0x10000 is
    // memory.
    wait[1] = (compare_function & WaitFunctionMask) | (memory ? WaitMemorySpace : 0u);
    // A memory address is rounded down to a dword, while a register offset is kept as given.
    wait[2] = memory ? static_cast<u32>(address) & 0xFFFFFFFCu : static_cast<u32>(address);
    wait[3] = static_cast<u32>(address >> 32);
    // The packet wants the reference before the mask, the reverse of the parameter order.
    wait[4] = reference;
    wait[5] = mask;
    wait[6] = WaitPollInterval;
    WriteFiller(cmd + 11, 3);
    return 0;
}

u64 sceGnmGetGpuCoreClockFrequency() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return Common::GpuCoreClockFrequency();
}

u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE(Lib_GnmDriver, "called");
    static std::atomic<u64> ring_address{~u64{0}};
    // All ones means not yet set. Two threads may both get in here, but they store the same
    // constant. The release store pairs with the acquire loads, so a thread that sees the address
    // also sees what obtaining the memory manager did before it.
    if (ring_address.load(std::memory_order_acquire) == ~u64{0}) {
        static_cast<void>(Core::MemoryManager::Instance());
        ring_address.store(TessellationRingAddress, std::memory_order_release);
    }
    return ring_address.load(std::memory_order_acquire);
}

} // namespace Libraries::GnmDriver
