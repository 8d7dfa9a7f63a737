#pragma once

// The one video-out port: the display buffers the game registers on it (16 slots in up to 4
// attribute groups), their 16 labels, and the flip and vblank status records the game polls. The
// records below have the game's layouts.

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace Libraries::VideoOut {

/// The only valid port handle.
constexpr s32 kPortHandle = 1;
constexpr u32 kMaxDisplayBuffers = 16;
constexpr u32 kMaxAttributeGroups = 4;

// The console's video-out error codes, returned as the function result.
constexpr s32 kErrorInvalidValue = static_cast<s32>(0x80290001);
constexpr s32 kErrorInvalidAddress = static_cast<s32>(0x80290002);
constexpr s32 kErrorInvalidPitch = static_cast<s32>(0x80290004);
constexpr s32 kErrorInvalidTilingMode = static_cast<s32>(0x80290007);
constexpr s32 kErrorInvalidAspectRatio = static_cast<s32>(0x80290008);
constexpr s32 kErrorResourceBusy = static_cast<s32>(0x80290009);
constexpr s32 kErrorInvalidIndex = static_cast<s32>(0x8029000A);
constexpr s32 kErrorInvalidHandle = static_cast<s32>(0x8029000B);
constexpr s32 kErrorInvalidEventQueue = static_cast<s32>(0x8029000C);
constexpr s32 kErrorInvalidEvent = static_cast<s32>(0x8029000D);
constexpr s32 kErrorNoEmptySlot = static_cast<s32>(0x8029000F);
constexpr s32 kErrorSlotOccupied = static_cast<s32>(0x80290010);
constexpr s32 kErrorFlipQueueFull = static_cast<s32>(0x80290012);

// Kernel event idents of video-out events (filter VideoOut).
constexpr u64 kFlipEventIdent = 6;
constexpr u64 kVblankEventIdent = 7;

/// The name of a pixel format for log lines; formats outside the table print their number.
std::string PixelFormatName(u32 pixel_format);

/// The resolution record handed to the game.
#pragma pack(push, 4)
struct ResolutionStatus {
    s32 width = 0;
    s32 height = 0;
    s32 view_width = 0;
    s32 view_height = 0;
    u64 rate_code = 0;
    f32 screen_size = 0.0f;
    std::array<u8, 16> reserved{};
};
#pragma pack(pop)
static_assert(sizeof(ResolutionStatus) == 44);

struct FlipStatus {
    u64 count = 0;         ///< flips carried out
    u64 process_time = 0;  ///< process time of the last flip, microseconds
    u64 tsc = 0;           ///< time-stamp counter at the last flip
    s64 flip_arg = -1;     ///< argument of the last flip
    u64 submit_tsc = 0;    ///< time-stamp counter at the last submission
    u64 reserved0 = 0;
    s32 gc_queue_num = 0;     ///< end-of-pipe flips submitted and not yet carried out
    s32 flip_pending_num = 0; ///< flips submitted and not yet carried out
    s32 current_buffer = -1;  ///< buffer of the last flip, -1 for a blank flip
    u32 reserved1 = 0;
};
static_assert(sizeof(FlipStatus) == 64);

struct VblankStatus {
    u64 count = 0;
    u64 process_time = 0; ///< microseconds
    u64 tsc = 0;
    std::array<u64, 2> reserved{};
};
static_assert(sizeof(VblankStatus) == 40);

struct BufferSlot {
    s32 group_index = -1; ///< -1: not registered
    VAddr address = 0;
    VAddr second_address = 0;
};

/// Lives inside the driver from its construction to the end of the process. Lock order: none of
/// the three mutexes is held while another is taken, except an event queue's mutex under
/// `label_mutex` (the vblank tick).
struct VideoOutPort {
    ResolutionStatus resolution{};
    std::array<BufferSlot, kMaxDisplayBuffers> buffer_slots{};
    /// 1 while a buffer is submitted by an end-of-pipe flip and not yet released, else 0. The GPU
    /// writes these words from command streams; the host side reads and writes them atomically.
    alignas(64) std::array<u64, kMaxDisplayBuffers> buffer_labels{};
    std::array<BufferAttributeGroup, kMaxAttributeGroups> groups{};
    FlipStatus flip_status{};     ///< under port_mutex
    VblankStatus vblank_status{}; ///< under label_mutex
    /// Queue handles asking for flip and vblank events, in the order added (duplicates allowed).
    /// Under events_mutex; the present thread walks a copy.
    std::vector<s64> flip_events;
    std::vector<s64> vblank_events;
    std::atomic<s32> flip_rate{0};
    /// The buffer of the last carried-out flip; written by flips and by close.
    std::atomic<s32> previous_index{-1};
    std::mutex label_mutex;
    std::condition_variable label_condition;
    std::mutex port_mutex;
    std::mutex events_mutex;
    std::condition_variable vblank_condition;
    std::atomic<bool> is_open{false};
    std::atomic<bool> hdr_requested{false};
    /// What the command processor sleeps on when a command stream waits for a label.
    AmdGpu::Liverpool::LabelWaitView label_view{};

    /// Address of the first label, as the game and the command stream see it.
    VAddr LabelAddress() const { return reinterpret_cast<VAddr>(buffer_labels.data()); }
    u64 LoadLabel(u32 index) const;
    /// Stores `value` into the label, then wakes one label waiter under label_mutex.
    void StoreLabel(u32 index, u64 value);
    /// Empties both event lists, the slots, groups, labels and status records as a close does.
    void Reset();
};

} // namespace Libraries::VideoOut
