#pragma once

// VideoCore::FaultManager turns shader faults into residency. Shaders that reach guest memory
// through the BDA page table and find a block without memory set the block's bit in the fault
// buffer (one bit per sparse block; block b is bit b % 32 of u32 word b / 32). ProcessFaultBuffer
// records a compute pass that lists the set bits as block addresses in one of eight host-readable
// readback slots and clears them; once the GPU has passed that submission, the parse step merges
// the listed blocks into ranges and makes each resident through EnsureResident.
//
// Slot layout (8,192 bytes): u32 count of bits found at byte 0 (it may exceed the room), then u64
// block addresses at bytes 8 * i for i = 1 .. 1,023.
//
// Threads: ProcessFaultBuffer runs on the thread that records GPU work; the parse step on the
// thread that pops the scheduler's pending operations, serialised with the buffer cache's callers.

#include <array>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

class FaultManager {
public:
    static constexpr u32 SlotCount = 8;
    static constexpr u64 SlotSize = 8192;
    static constexpr u32 MaxPageFaults = 1024;

    /// Creates the fault buffer (zero-filled by a recorded fill), the readback buffer and the
    /// parser pipeline. Failures stop with "vk::Result=...".
    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 BufferCache& buffer_cache);
    ~FaultManager();

    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    /// Records the parser pass into a free slot (waiting for the slot's previous pass and running
    /// its parse step first) and queues the parse step for the current tick.
    void ProcessFaultBuffer();

    Buffer& GetFaultBuffer() { return fault_buffer; }
    Buffer& GetReadbackBuffer() { return readback_buffer; }
    /// The tick slot `slot` waits for; 0 when free.
    u64 SlotTick(u32 slot) const { return slot_ticks[slot]; }
    u32 NextSlot() const { return next_slot; }

private:
    void ParseSlot(u32 slot);

    Vulkan::Scheduler& scheduler;
    BufferCache& buffer_cache;
    boost::icl::interval_set<u64> ranges;
    u64 block_size;
    u64 total_blocks;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer readback_buffer;
    std::array<u64, SlotCount> slot_ticks{};
    u32 next_slot = 0;
    vk::Device device;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

} // namespace VideoCore
