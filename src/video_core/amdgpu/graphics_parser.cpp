// The graphics-ring parser: one coroutine task per draw command buffer. It decodes PM4 packets of
// types 0, 2 and 3, applies each type-3 packet's register state, dispatches the opcode to its
// handler and yields back to the CP loop whenever a packet must wait for another thread.
//
// The buffer is guest data: every packet is checked against the end of the buffer before anything
// reads its body, handlers read only inside their packet, and nested indirect buffers are limited
// in depth.

#include <array>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "video_core/amdgpu/command_memory.h"
#include "video_core/amdgpu/cp_usage_snapshot.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_context.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/task_steps.h"

namespace AmdGpu {

namespace {

// Opcodes that do not first wait for the draw pipe and the recorder to catch up: their effect
// either goes into the pipe in order or touches no renderer state.
constexpr std::bitset<256> MakeNoDrainOpcodes() {
    std::bitset<256> set;
    for (const u32 opcode : {0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x24, 0x25, 0x26, 0x27, 0x28,
                             0x2A, 0x2C, 0x2D, 0x2F, 0x35, 0x37, 0x38, 0x3C, 0x3F, 0x42, 0x46,
                             0x47, 0x48, 0x50, 0x58, 0x68, 0x69, 0x76, 0x79, 0x85, 0x86, 0x9D}) {
        set.set(opcode);
    }
    return set;
}
const std::bitset<256> no_drain_opcodes = MakeNoDrainOpcodes();

// A wait still failing after this long is reported once.
constexpr auto LongWait = std::chrono::seconds{5};

// The NUL-terminated text of a marker NOP from body dword 2 on, never past the packet.
std::string_view MarkerText(std::span<const u32> packet) {
    if (packet.size() <= 2) {
        return {};
    }
    const char* text = reinterpret_cast<const char*>(packet.data() + 2);
    const std::size_t max_length = (packet.size() - 2) * sizeof(u32);
    return {text, strnlen(text, max_length)};
}

} // namespace

Liverpool::Task Liverpool::ProcessGraphics(VAddr dcb_address, u32 dcb_size, VAddr ccb_address,
                                           u32 ccb_size, u64 sequence) {
    DrawPreparationInterface* preparation = nullptr;
    if (sequence != NoSequence && rasterizer_) {
        preparation = rasterizer_->DrawPreparation();
        if (preparation) {
            preparation->BeginSubmission(sequence, regs, state_hash);
        }
    }
    const u32 depth = nesting_depth;
    if (depth == 0) {
        // The file may have been written outside the parsers while no task ran.
        lookup_block_mask.reset = 1;
    }
    if (dcb_stats_enabled_) {
        AccountDcbStatistics(dcb_address, dcb_size, depth);
    }
    ce_counter = 0;
    de_counter = 0;
    // The constant engine runs as a task of its own that only this task resumes: now, when the DE
    // waits for it, and at the end of the DCB.
    Task ce_task;
    if (ccb_size != 0) {
        ce_task = ProcessCeUpdate(ccb_address, ccb_size, 0);
        ce_task.Resume();
    }

    const u32* dcb = reinterpret_cast<const u32*>(dcb_address);
    u32 remaining = dcb_size;
    while (remaining != 0) {
        if (pending_commands.load(std::memory_order_acquire) != 0) {
            ProcessCommandsSlow();
        }
        const u32 header = dcb[0];
        switch (Pm4PacketType(header)) {
        case Pm4Type::Type2:
            ++dcb;
            --remaining;
            continue;
        case Pm4Type::Type0: {
            const Pm4Type0Header type0{header};
            UNREACHABLE_MSG("Unimplemented PM4 type 0, base reg: {}, size: {}",
                            type0.BaseRegister(), type0.ValueCount());
        }
        case Pm4Type::Type1:
            UNREACHABLE_MSG("Wrong PM4 type {}", 1);
        case Pm4Type::Type3:
            break;
        }

        const Pm4Type3Header type3{header};
        // Checked before any handler reads the body: a truncated last packet is dropped whole.
        const auto bounded = PacketContext::Bound(std::span{dcb, remaining});
        if (!bounded) {
            break;
        }
        const PacketContext& packet = *bounded;
        const u32 length = type3.PacketDwords();
        ApplyStatePacket(regs, packet.packet, state_hash, &register_block_mask);

        const Pm4ItOpcode opcode = type3.Opcode();
        const u32 opcode_value = static_cast<u32>(opcode);
        if (rasterizer_ && !no_drain_opcodes.test(opcode_value)) {
            rasterizer_->DrainDrawPipe(opcode_value, 809, "ProcessGraphics");
            rasterizer_->WaitRecorderProgress();
        }

        u32 advance = length;
        switch (opcode) {
        case Pm4ItOpcode::Nop:
            HandleNop(packet);
            break;
        case Pm4ItOpcode::SetBase:
            HandleSetBase(packet);
            break;
        case Pm4ItOpcode::ClearState:
        case Pm4ItOpcode::IndexBufferSize:
        case Pm4ItOpcode::IndexBase:
        case Pm4ItOpcode::IndexType:
        case Pm4ItOpcode::NumInstances:
        case Pm4ItOpcode::SetConfigReg:
        case Pm4ItOpcode::SetUconfigReg:
        case Pm4ItOpcode::ContextControl:
        case Pm4ItOpcode::PfpSyncMe:
        case Pm4ItOpcode::AcquireMem:
            break; // the register state above is the whole effect
        case Pm4ItOpcode::SetPredication:
            HandleSetPredication();
            break;
        case Pm4ItOpcode::WriteData:
            HandleWriteData(packet);
            break;
        case Pm4ItOpcode::CopyData:
            HandleCopyData(packet);
            break;
        case Pm4ItOpcode::WaitRegMem:
        case Pm4ItOpcode::MemSemaphore:
        case Pm4ItOpcode::Rewind:
            if (!WaitPasses(packet, true)) {
                const auto started = wait_clock_();
                bool warned = false;
                do {
                    if (!warned && wait_clock_() - started > LongWait) {
                        warned = true;
                        ReportLongWait(packet);
                    }
                    co_await WaitYield{rasterizer_, wait_yield_};
                } while (!WaitPasses(packet, false));
            }
            break;
        case Pm4ItOpcode::EventWrite:
            HandleEventWrite(packet);
            break;
        case Pm4ItOpcode::EventWriteEop:
            HandleEventWriteEop(packet);
            break;
        case Pm4ItOpcode::EventWriteEos:
            HandleEventWriteEos(packet);
            break;
        case Pm4ItOpcode::DmaData:
            HandleDmaData(packet);
            break;
        case Pm4ItOpcode::IncrementDeCounter:
            ++de_counter;
            break;
        case Pm4ItOpcode::WaitOnCeCounter:
            WaitOnCeCounter(ce_task);
            break;
        case Pm4ItOpcode::DispatchDirect:
        case Pm4ItOpcode::DispatchIndirect:
        case Pm4ItOpcode::DrawIndirect:
        case Pm4ItOpcode::DrawIndexIndirect:
        case Pm4ItOpcode::DrawIndex2:
        case Pm4ItOpcode::DrawIndirectMulti:
        case Pm4ItOpcode::DrawIndexAuto:
        case Pm4ItOpcode::DrawIndexOffset2:
        case Pm4ItOpcode::DrawIndexIndirectMulti:
        case Pm4ItOpcode::DrawIndexIndirectCountMulti:
            HandleDrawOrDispatch(packet, preparation);
            break;
        case Pm4ItOpcode::StrmoutBufferUpdate:
            HandleStrmoutBufferUpdate(packet);
            break;
        case Pm4ItOpcode::SetContextReg:
            HandleTargetHints(packet);
            break;
        case Pm4ItOpcode::SetShReg:
            HandleComputeShRegs(packet, GraphicsQueue);
            break;
        case Pm4ItOpcode::GetLodStats:
            LOG_WARNING(Render_Vulkan, "Unimplemented IT_GET_LOD_STATS");
            break;
        case Pm4ItOpcode::CondExec: {
            const VAddr address =
                (packet.Dword(1) & ~3u) | (static_cast<VAddr>(packet.Dword(2) & 0xFFFF) << 32);
            const u32 exec_count = packet.Dword(3) & 0x3FFF;
            if ((packet.Dword(2) >> 28) != 0) {
                LOG_WARNING(Render, "IT_COND_EXEC used a reserved command");
            }
            if (LoadCommandMemory<u8>(address, "IT_COND_EXEC") != 1) {
                // The skipped packets are not parsed at all.
                const u64 skip = u64{length} + exec_count;
                if (skip > remaining) {
                    ReportPacketOverrun(skip, remaining);
                    advance = remaining;
                } else {
                    advance = static_cast<u32>(skip);
                }
            }
            break;
        }
        case Pm4ItOpcode::IndirectBuffer: {
            const VAddr address =
                packet.Dword(1) | (static_cast<VAddr>(packet.Dword(2) & 0xFFFF) << 32);
            const u32 size = packet.Dword(3) & 0xFFFFF;
            // Each level resumes the next from its own frame, so an unbounded chain (a buffer
            // that calls itself) would overflow the stack.
            ASSERT_MSG(depth < MaxIndirectDepth, "indirect buffers nested deeper than {}",
                       MaxIndirectDepth);
            Task nested = ProcessGraphics(address, size, 0, 0, NoSequence);
            // Read by the nested task as it starts: no other graphics task runs before it ends.
            nesting_depth = depth + 1;
            while (!nested.Done()) {
                co_await NestedTaskStep{nested, rasterizer_};
            }
            nesting_depth = depth;
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", opcode_value,
                            type3.BodyDwords());
        }

        dcb += advance;
        remaining -= advance;
    }

    if (ce_task) {
        FinishCeTask(ce_task);
    }
    if (rasterizer_ && sequence != NoSequence) {
        rasterizer_->RetireHeldResources();
    }
    if (preparation) {
        preparation->EndSubmission();
    }
    if (sequence != NoSequence && Common::FrameStatsEnabled()) {
        TakeCpUsageSnapshot();
    }
}

void Liverpool::AccountDcbStatistics(VAddr dcb_address, u32 dcb_size, u32 depth) {
    const std::string report = dcb_statistics_.Account(
        {reinterpret_cast<const u32*>(dcb_address), dcb_size}, depth, DcbStatistics::Clock::now());
    if (!report.empty()) {
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
}

bool Liverpool::WaitPasses(const PacketContext& packet, bool first) {
    switch (packet.Opcode()) {
    case Pm4ItOpcode::WaitRegMem:
        return first ? WaitRegMemFirst(packet) : WaitRegMemRetry(packet);
    case Pm4ItOpcode::MemSemaphore:
        return MemSemaphore(packet);
    default:
        // REWIND: without a rasterizer it is ignored; with one it waits for the valid bit, which
        // the game's CPU sets in the packet itself.
        return !rasterizer_ || (RewindWord(packet) >> 31) != 0;
    }
}

u32 Liverpool::RewindWord(const PacketContext& packet) {
    return LoadCommandMemory<u32>(reinterpret_cast<VAddr>(packet.packet.data() + 1), "IT_REWIND");
}

void Liverpool::HandleNop(const PacketContext& packet) {
    if (packet.Header().Count() == 0) {
        return; // a one-dword NOP's body is whatever the buffer held
    }
    if (packet.Dword(1) == static_cast<u32>(Pm4NopTag::FlipPoint)) {
        HandleFlipPoint(packet);
        return;
    }
    if (!markers_enabled || !rasterizer_) {
        return;
    }
    switch (static_cast<Pm4NopTag>(packet.Dword(1))) {
    case Pm4NopTag::PushMarker:
        rasterizer_->DrainDrawPipe(261, 3058, "ScopeMarkerBegin");
        rasterizer_->PushDebugLabel(MarkerText(packet.packet));
        break;
    case Pm4NopTag::PopMarker:
        rasterizer_->DrainDrawPipe(261, 3070, "ScopeMarkerEnd");
        rasterizer_->PopDebugLabel();
        break;
    case Pm4NopTag::PushColorMarker: {
        rasterizer_->DrainDrawPipe(261, 3093, "ScopedMarkerInsertColor");
        // The driver writes the colour 8 bytes past the text's terminating zero, at byte
        // 17 + length; a packet too short to hold it there gives colour 0.
        const std::string_view text = MarkerText(packet.packet);
        const std::size_t color_offset = 17 + text.size();
        u32 argb = 0;
        if (color_offset + sizeof(u32) <= packet.packet.size_bytes()) {
            std::memcpy(&argb, reinterpret_cast<const u8*>(packet.packet.data()) + color_offset,
                        sizeof(argb));
        }
        const std::array<float, 4> color{
            static_cast<float>((argb >> 16) & 0xFF) / 255.0f,
            static_cast<float>((argb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(argb & 0xFF) / 255.0f,
            static_cast<float>(argb >> 24) / 255.0f,
        };
        rasterizer_->InsertDebugLabel(text, color);
        break;
    }
    default:
        break; // other tags, the flip point among them, are not markers
    }
}

} // namespace AmdGpu
