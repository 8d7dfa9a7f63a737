// Memory waits and writes of the graphics ring: WAIT_REG_MEM, MEM_SEMAPHORE, WRITE_DATA, and the
// two packets that are only reported (COPY_DATA, SET_PREDICATION).
//
// A wait never blocks the CP thread while other work could run: the handlers here answer whether
// the packet is done, and the parser yields when it is not. The one sleep, on a video-out label,
// still runs the host commands queued meanwhile, since one of them may be what changes the label.

#include <atomic>
#include <chrono>
#include <cstring>
#include <stop_token>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "core/fault/write_log.h"
#include "video_core/amdgpu/command_memory.h"
#include "video_core/amdgpu/in_order_steps.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_context.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

namespace {

// The wait's fields; the parser hands over whole 7-dword packets only after bounding them, and a
// shorter one reads its missing dwords as 0.
u32 Field(std::span<const u32> packet, std::size_t k) {
    return k < packet.size() ? packet[k] : 0;
}

VAddr WaitAddress(std::span<const u32> packet) {
    return (static_cast<VAddr>(Field(packet, 3)) << 32) | (Field(packet, 2) & ~3u);
}

bool IsMemorySpace(std::span<const u32> packet) {
    return ((Field(packet, 1) >> 4) & 1) != 0;
}

VAddr SemaphoreAddress(std::span<const u32> packet) {
    return (Field(packet, 1) & ~7u) | (static_cast<VAddr>(Field(packet, 2) & 0xFF) << 32);
}

} // namespace

bool Liverpool::TestValue(u32 function, u32 value, u32 reference, u32 mask) {
    const u32 v = value & mask;
    switch (function) {
    case 0:
        return true;
    case 1:
        return v < reference;
    case 2:
        return v <= reference;
    case 3:
        return v == reference;
    case 4:
        return v != reference;
    case 5:
        return v >= reference;
    case 6:
        return v > reference;
    default:
        UNREACHABLE();
    }
}

u32 Liverpool::WaitValue(const PacketContext& packet) const {
    if (IsMemorySpace(packet.packet)) {
        return LoadCommandMemory<u32>(WaitAddress(packet.packet), "IT_WAIT_REG_MEM");
    }
    const u32 offset = packet.Dword(2) & 0xFFFF;
    // The offset field reaches past the file; such registers read as 0.
    return offset < NumRegisters ? regs.reg_array[offset] : 0;
}

bool Liverpool::TestWait(const PacketContext& packet) const {
    return TestValue(packet.Dword(1) & 7, WaitValue(packet), packet.Dword(4), packet.Dword(5));
}

bool Liverpool::WaitRegMemFirst(const PacketContext& packet) {
    const VAddr address = WaitAddress(packet.packet);
    const bool memory = IsMemorySpace(packet.packet);
    if (memory && video_out_port != nullptr && address >= video_out_port->first_label &&
        address <= video_out_port->last_label && ComputeWorkPending() == false) {
        return LabelSleep(packet);
    }
    if (memory && rasterizer_ && rasterizer_->HasDrawPipe() && !pending_writes.empty() &&
        !Common::OptimizationDisabled(BitNumber(CpOptimizationBit::EarlyWaitPass))) {
        const u64 consumed = rasterizer_->DrawPipeConsumedPosition();
        for (auto it = pending_writes.rbegin(); it != pending_writes.rend(); ++it) {
            if (it->pipe_position <= consumed) {
                break; // this one and all older ones have been written to memory
            }
            if (it->address <= address && address + 4 <= it->address + it->size) {
                const u32 value = static_cast<u32>(it->value >> (8 * (address - it->address)));
                if (TestValue(packet.Dword(1) & 7, value, packet.Dword(4), packet.Dword(5))) {
                    return true;
                }
                break;
            }
        }
    }
    return WaitRegMemRetry(packet);
}

bool Liverpool::WaitRegMemRetry(const PacketContext& packet) {
    while (true) {
        if (TestWait(packet)) {
            return true;
        }
        if (rasterizer_ && rasterizer_->HasDrawPipe() &&
            rasterizer_->DrawPipeConsumedPosition() != rasterizer_->DrawPipeWritePosition()) {
            rasterizer_->DrainDrawPipe(0x3C, 1304, "ProcessGraphics");
            continue;
        }
        return false;
    }
}

void Liverpool::ReportLongWait(const PacketContext& packet) const {
    std::string_view name = "IT_REWIND";
    VAddr address = reinterpret_cast<VAddr>(packet.packet.data() + 1);
    u64 reference = u64{1} << 31; // the valid bit
    u64 value = 0;
    switch (packet.Opcode()) {
    case Pm4ItOpcode::WaitRegMem:
        name = "IT_WAIT_REG_MEM";
        address =
            IsMemorySpace(packet.packet) ? WaitAddress(packet.packet) : packet.Dword(2) & 0xFFFF;
        reference = packet.Dword(4);
        value = WaitValue(packet);
        break;
    case Pm4ItOpcode::MemSemaphore:
        name = "IT_MEM_SEMAPHORE";
        address = SemaphoreAddress(packet.packet);
        reference = 1; // any value from 1 up
        value = LoadCommandMemory<u64>(address, name);
        break;
    default:
        value = RewindWord(packet);
        break;
    }
    LOG_WARNING(Render, "{} at {:#x} still waits after 5 s: reference {:#x}, value {:#x}", name,
                address, reference, value);
}

bool Liverpool::ComputeWorkPending() {
    // The compute queues themselves, not the submission count against the graphics queue: that
    // count rises only after a new graphics task is queued, so for a moment it would hide a
    // pending compute task.
    for (u32 q = 1; q < queue_count; ++q) {
        std::scoped_lock lock{queue_states[q].lock};
        if (!queue_states[q].tasks.empty()) {
            return true;
        }
    }
    return false;
}

bool Liverpool::LabelSleep(const PacketContext& packet) {
    if (rasterizer_) {
        rasterizer_->DrainDrawPipe(0x3C, 1286, "ProcessGraphics");
    }
    LabelWaitView& view = *video_out_port;
    // A stop request and a queued host command both wake the sleep (see QueueHostCommand).
    std::stop_callback wake_on_stop{cp_stop_, [&view] {
                                        std::scoped_lock lock{*view.mutex};
                                        view.condition->notify_all();
                                    }};
    label_sleeper_.store(&view);
    std::unique_lock lock{*view.mutex};
    bool passed = false;
    while (!(passed = TestWait(packet))) {
        if (cp_stop_.stop_requested()) {
            break;
        }
        if (pending_commands.load() != 0) {
            lock.unlock();
            ProcessCommandsSlow();
            lock.lock();
            continue;
        }
        view.condition->wait(lock);
    }
    lock.unlock();
    label_sleeper_.store(nullptr);
    return passed;
}

bool Liverpool::MemSemaphore(const PacketContext& packet) {
    const VAddr address = SemaphoreAddress(packet.packet);
    const bool signal = (packet.Dword(2) >> 29) == 6;
    if (signal) {
        u64 value = 1;
        if (((packet.Dword(2) >> 20) & 1) == 0) {
            value = LoadCommandMemory<u64>(address, "IT_MEM_SEMAPHORE") + 1;
        }
        WriteCommandMemory(address, &value, sizeof(value), "IT_MEM_SEMAPHORE");
        return true;
    }
    const u64 value = LoadCommandMemory<u64>(address, "IT_MEM_SEMAPHORE");
    if (value == 0) {
        return false;
    }
    const u64 decremented = value - 1;
    WriteCommandMemory(address, &decremented, sizeof(decremented), "IT_MEM_SEMAPHORE");
    return true;
}

void Liverpool::WriteDataInOrder(Liverpool& gpu, std::span<const u32> packet) {
    if (RasterizerInterface* rasterizer = gpu.rasterizer_) {
        WaitHostCopiesAndRecorder(*rasterizer);
    }
    const VAddr address = packet[2] | (static_cast<VAddr>(packet[3]) << 32);
    const auto data = packet.subspan(4);
    if (Common::WriteLogLevel() == 1) {
        Core::RecordGuestWrite(address, data.data(), data.size_bytes(),
                               static_cast<u32>(Core::WriteKind::WriteData));
    }
    WriteCommandMemory(address, data.data(), data.size_bytes(), "IT_WRITE_DATA");
}

void Liverpool::HandleWriteData(const PacketContext& packet) {
    const u32 control = packet.Dword(1);
    const u32 destination = (control >> 8) & 0xF;
    ASSERT_MSG(destination == 2 || destination == 5, "IT_WRITE_DATA destination select {}",
               destination);
    ASSERT_MSG(((control >> 16) & 1) == 0, "IT_WRITE_DATA with write-one-address");
    if (packet.packet.size() < 4) {
        return; // no address: nothing to write
    }
    const VAddr address = packet.Dword(2) | (static_cast<VAddr>(packet.Dword(3)) << 32);
    const auto data = packet.packet.subspan(4);
    if (!rasterizer_) {
        WriteCommandMemory(address, data.data(), data.size_bytes(), "IT_WRITE_DATA");
        return;
    }
    if (Common::WriteLogLevel() == 2) {
        Core::RecordGuestWrite(address, data.data(), data.size_bytes(),
                               static_cast<u32>(Core::WriteKind::WriteDataDecoded));
    }
    if (rasterizer_->RunInOrder(&WriteDataInOrder, *this, packet.packet,
                                BitNumber(CpOptimizationBit::WritesInPipe))) {
        if (data.size_bytes() <= 8) {
            u64 value = 0;
            std::memcpy(&value, data.data(), data.size_bytes());
            pending_writes.push_back({address, value, static_cast<u32>(data.size_bytes()),
                                      rasterizer_->DrawPipeWritePosition()});
        }
        rasterizer_->RecordGpuWriteRange(address, data.size_bytes());
    }
}

void Liverpool::HandleCopyData(const PacketContext& packet) {
    const u32 control = packet.Dword(1);
    LOG_WARNING(Render,
                "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, wr_confirm = "
                "{}, engine_sel = {}",
                control & 0xF, (control >> 8) & 0xF, (control >> 16) & 1, (control >> 20) & 1,
                control >> 30);
}

void Liverpool::HandleSetPredication() {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        LOG_WARNING(Render, "Unimplemented IT_SET_PREDICATION");
    }
}

} // namespace AmdGpu
