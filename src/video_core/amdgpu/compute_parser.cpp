// The compute queues: SubmitAsc queues one parsing task per doorbell submission, and the task
// parses the ring's PM4 packets (dispatches, memory waits and writes, DMA, release-memory fences
// and a few state packets) on the CP thread, round-robin with the graphics ring.
//
// Compute packets bypass the register-state rules of the graphics ring and never go through the
// draw pipe: each one first waits until the pipe has executed everything queued. A packet that a
// submission ends inside is kept in the ring's split buffer and completed by the next submission
// on the same queue; only top-level tasks, which advance the game's read pointer, carry one.

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/command_memory.h"
#include "video_core/amdgpu/in_order_steps.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_context.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/task_steps.h"

namespace AmdGpu {

namespace {

// Set before folding a compute SET_SH_REG into the state hash, so that it hashes differently from
// the same packet on the graphics ring.
constexpr u64 ComputeShHashSalt = 0xA5C0A5C0A5C0;

// Caps the span handed to ReleaseMem: a longer packet is cut to its first seven dwords, and a
// shorter one goes as it is.
constexpr std::size_t ReleaseMemDwords = 7;

} // namespace

// The two arrays are indexed differently: queue_states takes vqid itself, while the task gets vqid
// - 1, its index in compute_rings. For vqid 3 these are queue_states[3] and compute_rings[2], so
// the handlers add 1 to get back to queue_states.
void Liverpool::SubmitAsc(u32 vqid, VAddr address, u32 dwords) {
    // vqid 0 wraps and is refused with the rest.
    ASSERT_MSG(vqid - 1 <= NumQueues - 2, "Invalid virtual ASC queue index (vqid {})", vqid);
    auto& queue = queue_states[vqid];
    {
        // The queue lock is dropped before submission_mutex is taken, so the two are not nested
        // here. The task is in its queue before pending_submissions counts it, so whoever sees the
        // count finds the task.
        std::scoped_lock lock{queue.lock};
        queue.tasks.push_back(ProcessCompute(address, dwords, vqid - 1, 0));
    }
    std::scoped_lock lock{submission_mutex};
    // The count only grows here: vqid 3 raises it to at least 4, and a later submission on vqid 1
    // leaves it there.
    queue_count.store(std::max(queue_count.load(), vqid + 1));
    pending_submissions.fetch_add(1, std::memory_order_release);
    gpu_idle = false;
    submission_cv.notify_one();
}

// Moves the game's read pointer on and wraps it at the ring size: in a ring of 1024 dwords, 1020
// plus 8 becomes 4. A size of zero leaves the sum unwrapped, as a modulo by zero is undefined, and
// an address of zero means there is no pointer to move.
void Liverpool::AdvanceReadPointer(const ComputeRing& ring, u32 dwords) {
    if (ring.read_pointer_address == 0) {
        return;
    }
    u32 read_pointer = 0;
    ReadCommandMemory(ring.read_pointer_address, &read_pointer, sizeof(read_pointer));
    read_pointer += dwords;
    if (ring.size_dwords != 0) {
        read_pointer %= ring.size_dwords;
    }
    WriteCommandMemory(ring.read_pointer_address, &read_pointer, sizeof(read_pointer),
                       "compute read pointer");
}

// Handles one packet per turn of the loop and suspends only inside a wait or a nested buffer, so a
// waiting packet stays current until its condition holds. State that outlives a submission is in
// the ring; everything else lives in the coroutine frame.
Liverpool::Task Liverpool::ProcessCompute(VAddr address, u32 dwords, u32 queue, u32 depth) {
    ComputeRing& ring = compute_rings[queue];
    const bool top_level = depth == 0;
    // A view of guest memory, not a copy: each packet is read when its turn comes, so it shows
    // what earlier packets wrote into the buffer.
    const std::span<const u32> buffer{reinterpret_cast<const u32*>(address), dwords};
    // Belongs to this one buffer: the DMA handler and the direct dispatch handler share it, and a
    // nested buffer starts with its own empty list.
    DispatchPatchList patches;
    std::vector<u32> joined; // a split packet put back together
    u32 position = 0;

    while (position < dwords) {
        if (pending_commands.load(std::memory_order_acquire) != 0) {
            ProcessCommandsSlow();
        }
        if (rasterizer_) {
            rasterizer_->DrainDrawPipe(258, 1422, "ProcessCompute");
        }
        const u32 remaining = dwords - position;
        std::span<const u32> packet_dwords;
        u32 consumed = 0; // dwords of this buffer that the packet takes

        // Must come before the header read below: with a packet held over, the buffer starts in
        // the middle of that packet's body.
        if (top_level && ring.split_dwords != 0) {
            // The packet begun at the end of the previous submission.
            const u32 held = ring.split_dwords;
            // At least 1, as a packet is held only while it is incomplete. With 5 of 8 dwords
            // held, 3 are missing; a submission of 2 raises the held count to 7 and ends, and the
            // next one supplies the last dword.
            const u32 missing = Pm4Type3Header{ring.split_packet[0]}.PacketDwords() - held;
            if (remaining < missing) {
                std::copy_n(buffer.begin() + position, remaining, ring.split_packet.begin() + held);
                ring.split_dwords = held + remaining;
                AdvanceReadPointer(ring, remaining);
                co_return;
            }
            // The pieces are joined in the coroutine frame, so the packet survives a suspension
            // and no longer depends on the split buffer, which is marked empty before the packet
            // runs.
            joined.assign(ring.split_packet.begin(), ring.split_packet.begin() + held);
            joined.insert(joined.end(), buffer.begin() + position,
                          buffer.begin() + position + missing);
            ring.split_dwords = 0;
            packet_dwords = joined;
            // Only the dwords taken from this buffer count; the held ones were added to the read
            // pointer when they were stored.
            consumed = missing;
        } else {
            const u32 header = buffer[position];
            const Pm4Type type = Pm4PacketType(header);
            if (type == Pm4Type::Type2) {
                ++position;
                if (top_level) {
                    AdvanceReadPointer(ring, 1);
                }
                continue;
            }
            if (type != Pm4Type::Type3) {
                UNREACHABLE_MSG("Invalid PM4 type {}", static_cast<u32>(type));
            }
            const u32 length = Pm4Type3Header{header}.PacketDwords();
            if (remaining < length) {
                if (!top_level) {
                    // An indirect buffer has no next submission to complete it.
                    ReportPacketOverrun(length, remaining);
                    break;
                }
                // This bound also covers every later piece: the pieces of one packet never add up
                // to more than its length, so the copies stay inside the split buffer.
                ASSERT_MSG(length <= SplitPacketDwords,
                           "compute packet of {} dwords split between submissions is longer than "
                           "the {}-dword split buffer",
                           length, SplitPacketDwords);
                ring.split_packet.resize(SplitPacketDwords);
                std::copy_n(buffer.begin() + position, remaining, ring.split_packet.begin());
                ring.split_dwords = remaining;
                // The read pointer passes these dwords before their packet has run, and the game
                // may then reuse that part of the ring. That is why they are copied out first.
                AdvanceReadPointer(ring, remaining);
                co_return;
            }
            packet_dwords = buffer.subspan(position, length);
            consumed = length;
        }

        const PacketContext packet{packet_dwords, buffer.subspan(position + consumed)};
        // Taken from the packet and not from buffer[position], which is no header when the packet
        // was joined from two submissions.
        const Pm4Type3Header type3 = packet.Header();
        switch (type3.Opcode()) {
        case Pm4ItOpcode::Nop:
        case Pm4ItOpcode::EventWrite:
        case Pm4ItOpcode::AcquireMem:
            break;
        case Pm4ItOpcode::DispatchDirect:
            HandleComputeDispatchDirect(packet, queue, patches);
            break;
        case Pm4ItOpcode::DispatchIndirect:
            HandleComputeDispatchIndirect(packet, queue);
            break;
        case Pm4ItOpcode::WriteData:
            HandleComputeWriteData(packet);
            break;
        case Pm4ItOpcode::MemSemaphore:
            // Tried again after every resumption. The suspension hands the thread back, so another
            // queue can do the work this one waits for.
            while (!MemSemaphore(packet)) {
                co_await WaitYield{rasterizer_, wait_yield_};
            }
            break;
        case Pm4ItOpcode::WaitRegMem:
            ASSERT_MSG(((packet.Dword(1) >> 8) & 1) == 0, "compute IT_WAIT_REG_MEM on the PFP");
            while (!TestWait(packet)) {
                co_await WaitYield{rasterizer_, wait_yield_};
            }
            break;
        case Pm4ItOpcode::Rewind:
            // The word is read anew on each turn, and the wait ends once its bit 31 is set.
            // Without a rasterizer the packet does not wait.
            while (rasterizer_ && (RewindWord(packet) >> 31) == 0) {
                co_await WaitYield{rasterizer_, wait_yield_};
            }
            break;
        case Pm4ItOpcode::IndirectBuffer: {
            // A 48-bit address: a low word of 0x34567000 and a high word of 0x12 give
            // 0x1234567000. The size below is a 20-bit count of dwords.
            const VAddr nested_address =
                packet.Dword(1) | (static_cast<VAddr>(packet.Dword(2) & 0xFFFF) << 32);
            const u32 nested_size = packet.Dword(3) & 0xFFFFF;
            // Each level resumes the next from its own frame, so the limit also bounds the stack.
            // It is checked before the nested task is created.
            ASSERT_MSG(depth < MaxIndirectDepth, "indirect buffers nested deeper than {}",
                       MaxIndirectDepth);
            Task nested = ProcessCompute(nested_address, nested_size, queue, depth + 1);
            // The nested task belongs to this frame and is stepped until it is done, so a wait
            // inside it suspends this task too and the packets after it stay in order.
            while (!nested.Done()) {
                co_await NestedTaskStep{nested, rasterizer_};
            }
            break;
        }
        case Pm4ItOpcode::ReleaseMem:
            ReleaseMem(rasterizer_,
                       packet.packet.first(std::min(packet.packet.size(), ReleaseMemDwords)),
                       ring.pipe);
            break;
        case Pm4ItOpcode::DmaData:
            HandleComputeDmaData(packet, buffer, patches);
            break;
        case Pm4ItOpcode::SetShReg:
            HandleComputeSetShReg(packet, queue);
            break;
        case Pm4ItOpcode::SetQueueReg:
            LOG_WARNING(Render, "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        packet.Dword(1) & 0xFF, (packet.Dword(1) >> 16) & 0x3FF);
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(type3.Opcode()), type3.BodyDwords());
        }

        position += consumed;
        // Done after the packet, waits included, so the pointer does not pass the end of a packet
        // that is still waiting. Dwords of an indirect buffer are not in the ring; only the packet
        // that names it counts.
        if (top_level) {
            AdvanceReadPointer(ring, consumed);
        }
    }
}

void Liverpool::HandleComputeDispatchDirect(const PacketContext& packet, u32 queue,
                                            const DispatchPatchList& patches) {
    // Patches are matched by the guest address of the packet's header. On a match the group counts
    // come from the patch's address instead of the packet, and the queue's registers are left as
    // they were.
    const VAddr header_address = reinterpret_cast<VAddr>(packet.packet.data());
    for (const DispatchPatch& patch : patches) {
        if (patch.dispatch_header == header_address) {
            // Only a task with a rasterizer records patches.
            rasterizer_->DispatchIndirect(patch.counts, 0);
            return;
        }
    }
    const u32 initiator = packet.Dword(4);
    // The initiator and the three group counts are stored even when no dispatch follows: a later
    // indirect dispatch on this queue tests bit 0 of the stored initiator.
    auto& block = queue_states[queue + 1].compute_regs;
    block[0] = initiator;
    block[1] = packet.Dword(1);
    block[2] = packet.Dword(2);
    block[3] = packet.Dword(3);
    if (!rasterizer_ || (initiator & 1) == 0) {
        return;
    }
    // Asked once, so that every begin has its end even if the setting changes during the dispatch;
    // the label is formatted only when it is used.
    const bool markers = rasterizer_->MarkersEnabled();
    if (markers) {
        rasterizer_->ScopeMarkerBegin(
            fmt::format("asc[{}]:{}:DispatchDirect", queue, packet.Address()));
    }
    rasterizer_->DispatchDirect();
    if (markers) {
        rasterizer_->ScopeMarkerEnd();
    }
}

void Liverpool::HandleComputeDispatchIndirect(const PacketContext& packet, u32 queue) {
    // The enable bit comes from the queue's stored initiator, where a direct dispatch also leaves
    // its own, and not from this packet.
    if (!rasterizer_ || (queue_states[queue + 1].compute_regs[0] & 1) == 0) {
        return;
    }
    const VAddr address = packet.Dword(1) | (static_cast<VAddr>(packet.Dword(2) & 0xFFFF) << 32);
    const bool markers = rasterizer_->MarkersEnabled();
    if (markers) {
        rasterizer_->ScopeMarkerBegin(
            fmt::format("asc[{}]:{}:DispatchIndirect", queue, packet.Address()));
    }
    rasterizer_->DispatchIndirect(address, 0);
    if (markers) {
        rasterizer_->ScopeMarkerEnd();
    }
}

void Liverpool::HandleComputeWriteData(const PacketContext& packet) {
    if (rasterizer_) {
        // Comes before the write so that the CPU does not overtake copies and recorded work that
        // precede the packet.
        WaitHostCopiesAndRecorder(*rasterizer_);
    }
    const u32 control = packet.Dword(1);
    const u32 destination = (control >> 8) & 0xF;
    ASSERT_MSG(destination == 2 || destination == 5, "compute IT_WRITE_DATA destination select {}",
               destination);
    // Only the form that writes to consecutive addresses is handled; bit 16 asks for every dword
    // to go to the same address.
    if (((control >> 16) & 1) != 0) {
        UNREACHABLE();
    }
    if (packet.packet.size() < 4) {
        return; // no address: nothing to write
    }
    const VAddr address = packet.Dword(2) | (static_cast<VAddr>(packet.Dword(3)) << 32);
    // Everything after the two address dwords is payload: a packet of 6 dwords writes 8 bytes.
    const auto data = packet.packet.subspan(4);
    WriteCommandMemory(address, data.data(), data.size_bytes(), "IT_WRITE_DATA");
}

void Liverpool::HandleComputeSetShReg(const PacketContext& packet, u32 queue) {
    if (packet.packet.size() < 2) {
        return; // no offset: names no register
    }
    const u32 offset = packet.Dword(1) & 0xFFFF;
    // The first register alone picks the target. Compute offsets, both limits included, go to this
    // queue's own block; any other goes to the registers shared with the graphics ring, which
    // therefore need the dirty mask and the state hash updated.
    if (offset >= ComputeShOffsetFirst && offset <= ComputeShOffsetLast) {
        HandleComputeShRegs(packet, queue + 1);
        return;
    }
    SetRegisters(regs, RegSpace::Sh + offset, packet.packet.subspan(2));
    // The draw pipe sends the groups a packet changed: these are changes too.
    register_block_mask.MarkRange(
        RegSpace::Sh + offset, RegSpace::Sh + offset + static_cast<u32>(packet.packet.size() - 2));
    state_hash = FoldStateHash(state_hash ^ ComputeShHashSalt, packet.packet);
}

} // namespace AmdGpu
