// The constant engine: the task that parses a submission's constant command buffer (CCB). It fills
// the 48 KiB constant RAM, dumps parts of it into guest memory and keeps in step with the draw
// engine (the DCB's task) through two counters. It is not queued anywhere: its DE task resumes it
// at its start, whenever the DE waits for the CE counter, and at the end of the DCB; the CE task
// suspends back to the DE task when it must wait for the DE counter.
//
// The CCB is guest data: packets are bounded by the buffer before their body is read, constant-RAM
// ranges by the RAM, and nested buffers in depth.

#include <coroutine>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "video_core/amdgpu/command_memory.h"
#include "video_core/amdgpu/in_order_steps.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_context.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/task_steps.h"

namespace AmdGpu {

Liverpool::Task Liverpool::ProcessCeUpdate(VAddr ccb_address, u32 ccb_size, u32 depth) {
    const u32* ccb = reinterpret_cast<const u32*>(ccb_address);
    u32 remaining = ccb_size;
    while (remaining != 0) {
        if (pending_commands.load(std::memory_order_acquire) != 0) {
            ProcessCommandsSlow();
        }
        const u32 header = ccb[0];
        if (Pm4PacketType(header) != Pm4Type::Type3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", static_cast<u32>(Pm4PacketType(header)));
        }
        const Pm4Type3Header type3{header};
        const auto bounded = PacketContext::Bound(std::span{ccb, remaining});
        if (!bounded) {
            break;
        }
        const PacketContext& packet = *bounded;
        const u32 length = type3.PacketDwords();

        switch (type3.Opcode()) {
        case Pm4ItOpcode::Nop:
            break;
        case Pm4ItOpcode::IndirectBufferConst: {
            const VAddr address =
                packet.Dword(1) | (static_cast<VAddr>(packet.Dword(2) & 0xFFFF) << 32);
            const u32 size = packet.Dword(3) & 0xFFFFF;
            // As on the graphics ring: each level resumes the next from its own frame.
            ASSERT_MSG(depth < MaxIndirectDepth, "constant buffers nested deeper than {}",
                       MaxIndirectDepth);
            Task nested = ProcessCeUpdate(address, size, depth + 1);
            while (!nested.Done()) {
                co_await NestedTaskStep{nested, rasterizer_};
            }
            break;
        }
        case Pm4ItOpcode::WriteConstRam:
            WriteConstRam(packet);
            break;
        case Pm4ItOpcode::DumpConstRam:
            DumpConstRam(packet);
            break;
        case Pm4ItOpcode::IncrementCeCounter:
            ++ce_counter;
            break;
        case Pm4ItOpcode::WaitOnDeCounterDiff: {
            const u32 diff = packet.Dword(1);
            // Unsigned: with the CE ahead the difference wraps, and the CE waits for the DE.
            while (de_counter - ce_counter >= diff) {
                if (rasterizer_) {
                    rasterizer_->PublishWrites();
                }
                co_await std::suspend_always{};
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(type3.Opcode()), type3.BodyDwords());
        }

        ccb += length;
        remaining -= length;
    }
}

void Liverpool::WriteConstRam(const PacketContext& packet) {
    const u32 offset = packet.Dword(1) & 0xFFFF;
    const auto data = packet.packet.subspan(std::min<std::size_t>(packet.packet.size(), 2));
    ASSERT_MSG(u64{offset} + data.size_bytes() <= ConstantRamBytes,
               "IT_WRITE_CONST_RAM of {} bytes at offset {:#x} passes the {}-byte constant RAM",
               data.size_bytes(), offset, ConstantRamBytes);
    std::memcpy(constant_ram_.data() + offset, data.data(), data.size_bytes());
}

void Liverpool::DumpConstRam(const PacketContext& packet) {
    const u32 offset = packet.Dword(1) & 0xFFFF;
    const u32 size = (packet.Dword(2) << 2) & 0x1FFFC;
    const VAddr destination = packet.Dword(3) | (static_cast<VAddr>(packet.Dword(4)) << 32);
    ASSERT_MSG(u64{offset} + size <= ConstantRamBytes,
               "IT_DUMP_CONST_RAM of {} bytes at offset {:#x} passes the {}-byte constant RAM",
               size, offset, ConstantRamBytes);

    // A draw still queued in the pipe may read the destination: the dump waits for the pipe
    // unless the range is known and no queued draw reads one of the known ranges.
    if (rasterizer_ && rasterizer_->HasDrawPipe() && IsCpThread()) {
        ConstantDumpRanges& dumps = rasterizer_->ConstantDumps();
        const bool known = dumps.Note(destination, destination + size);
        if (!known ||
            Common::OptimizationDisabled(BitNumber(CpOptimizationBit::ConstantDumpReuse)) ||
            rasterizer_->DrawPipeConsumedPosition() < dumps.last_reader_position) {
            rasterizer_->DrainDrawPipe(256, 487, "BeforeConstRamDump");
        }
    }
    WriteCommandMemory(destination, constant_ram_.data() + offset, size, "IT_DUMP_CONST_RAM");
}

void Liverpool::WaitOnCeCounter(Task& ce_task) {
    while (de_counter >= ce_counter) {
        if (!ce_task || ce_task.Done()) {
            return;
        }
        const u32 ce_before = ce_counter;
        ce_task.Resume();
        if (!ce_task.Done() && ce_counter == ce_before) {
            // The CE stopped at a wait for the DE counter, which cannot move while the DE waits
            // here: resuming it again would spin for ever.
            LOG_ERROR(Render,
                      "IT_WAIT_ON_CE_COUNTER: the constant engine waits for the draw engine "
                      "(DE counter {}, CE counter {}); the draw engine goes on",
                      de_counter, ce_counter);
            return;
        }
    }
}

void Liverpool::FinishCeTask(Task& ce_task) {
    if (ce_task.Done()) {
        return;
    }
    ce_task.Resume();
    if (!ce_task.Done()) {
        // Its only possible wait is for a DE counter that no packet will change any more.
        LOG_ERROR(Render,
                  "constant engine still waits for the draw engine at the end of its DCB (DE "
                  "counter {}, CE counter {}); the rest of its CCB is dropped",
                  de_counter, ce_counter);
    }
    ce_task.Destroy();
}

} // namespace AmdGpu
