// DMA_DATA: fills and copies between guest memory and GDS, handed to the rasterizer. On the
// graphics ring the packet runs in order with the queued draws; on a compute queue it runs at once,
// and a copy that only patches the group counts of a later DISPATCH_DIRECT in the same command
// buffer becomes an indirect dispatch instead.

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "video_core/amdgpu/in_order_steps.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_context.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

namespace {

// The driver writes DMA_DATA packets with this destination as placeholders; they do nothing.
constexpr u32 IgnoredDestination = 0x3022C;

constexpr std::size_t DmaPacketDwords = 7;

enum class DmaSelect : u32 {
    Memory = 0,
    Gds = 1,
    Data = 2, // source only: the value in dword 2
    MemoryL2 = 3,
};

bool IsMemory(DmaSelect select) {
    return select == DmaSelect::Memory || select == DmaSelect::MemoryL2;
}

struct DmaFields {
    DmaSelect source_select;
    DmaSelect destination_select;
    u32 source_low; // source address bits 31:0, GDS offset or fill value
    VAddr source_address;
    u32 destination_low; // destination address bits 31:0 or GDS offset
    VAddr destination_address;
    u32 count; // bytes
    bool destination_address_space;
};

// The packet is bounded by its buffer; dwords that a short packet lacks read as 0.
DmaFields DecodeDma(std::span<const u32> packet) {
    const auto dword = [&](std::size_t k) { return k < packet.size() ? packet[k] : 0u; };
    return {
        .source_select = static_cast<DmaSelect>((dword(1) >> 29) & 3),
        .destination_select = static_cast<DmaSelect>((dword(1) >> 20) & 3),
        .source_low = dword(2),
        .source_address = dword(2) | (static_cast<VAddr>(dword(3)) << 32),
        .destination_low = dword(4),
        .destination_address = dword(4) | (static_cast<VAddr>(dword(5)) << 32),
        .count = dword(6) & 0x1FFFFF,
        .destination_address_space = ((dword(6) >> 27) & 1) != 0,
    };
}

// The operation table: every supported pair of selects reaches FillBuffer or CopyBuffer.
void ApplyDmaOperation(RasterizerInterface& rasterizer, const DmaFields& dma) {
    const DmaSelect source = dma.source_select;
    const DmaSelect destination = dma.destination_select;
    if (source == DmaSelect::Data && destination == DmaSelect::Gds) {
        rasterizer.FillBuffer(dma.destination_low, dma.count, dma.source_low, true);
    } else if (source == DmaSelect::Data && IsMemory(destination)) {
        rasterizer.FillBuffer(dma.destination_address, dma.count, dma.source_low, false);
    } else if (source == DmaSelect::Gds && IsMemory(destination)) {
        rasterizer.CopyBuffer(dma.destination_address, dma.source_low, dma.count, false, true);
    } else if (IsMemory(source) && destination == DmaSelect::Gds) {
        rasterizer.CopyBuffer(dma.destination_low, dma.source_address, dma.count, true, false);
    } else if (IsMemory(source) && IsMemory(destination)) {
        rasterizer.CopyBuffer(dma.destination_address, dma.source_address, dma.count, false, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", static_cast<u32>(source),
                        static_cast<u32>(destination));
    }
}

} // namespace

void Liverpool::RunDmaData(Liverpool& gpu, std::span<const u32> packet) {
    const DmaFields dma = DecodeDma(packet);
    ASSERT(!dma.destination_address_space);
    ApplyDmaOperation(*gpu.rasterizer_, dma);
}

void Liverpool::HandleDmaData(const PacketContext& packet) {
    if (packet.Dword(4) == IgnoredDestination || !rasterizer_) {
        return;
    }
    // The pipe keeps a whole packet's worth of dwords, a short packet's missing ones as 0.
    std::array<u32, DmaPacketDwords> payload{};
    std::copy_n(packet.packet.begin(), std::min(packet.packet.size(), payload.size()),
                payload.begin());
    if (!rasterizer_->RunInOrder(&RunDmaData, *this, payload,
                                 BitNumber(CpOptimizationBit::WritesInPipe))) {
        return;
    }
    const DmaFields dma = DecodeDma(payload);
    if (IsMemory(dma.destination_select)) {
        rasterizer_->RecordGpuWriteRange(dma.destination_address, dma.count);
    }
}

void Liverpool::HandleComputeDmaData(const PacketContext& packet, std::span<const u32> buffer,
                                     DispatchPatchList& patches) {
    if (packet.Dword(4) == IgnoredDestination || !rasterizer_) {
        return;
    }
    const DmaFields dma = DecodeDma(packet.packet);
    ASSERT(!dma.destination_address_space);

    // The dispatch patch: the copy would rewrite the three group counts of a DISPATCH_DIRECT in
    // this very buffer. Only a whole, aligned count triple whose header lies in the buffer too is
    // taken for one; anything else is an ordinary copy.
    const VAddr start = reinterpret_cast<VAddr>(buffer.data());
    const VAddr end = start + buffer.size_bytes();
    const VAddr target = dma.destination_address;
    if (IsMemory(dma.source_select) && IsMemory(dma.destination_select) && dma.count == 12 &&
        target % 4 == 0 && target >= start + 4 && target < end && end - target >= 12) {
        const std::size_t header_index = (target - start) / 4 - 1;
        const u32 header = buffer[header_index];
        if (Pm4PacketType(header) == Pm4Type::Type3 &&
            Pm4Type3Header{header}.Opcode() == Pm4ItOpcode::DispatchDirect) {
            patches.push_back({target - 4, dma.source_address});
            return;
        }
    }
    ApplyDmaOperation(*rasterizer_, dma);
}

} // namespace AmdGpu
