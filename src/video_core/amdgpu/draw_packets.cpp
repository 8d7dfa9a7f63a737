// Handlers of the graphics ring's packets that start work on the host GPU (draws and dispatches),
// set the base of indirect arguments, feed the graphics queue's compute registers and record the
// driver's target hints. The register state of these packets is already applied when they run.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_context.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

namespace {

// Absolute register numbers: HandleTargetHints adds the context base to the packet's offset before
// comparing with them.
constexpr u32 DepthTargetSetup = 0xA010;
constexpr u32 ColorTargetSetup = 0xA318; // first register of color target 0
// Seven registers into color target 0's block, where the second packet of a split setup starts.
constexpr u32 ColorTargetSecondGroup = 0xA31F;
// Registers per color target: target 1 starts at 0xA318 + 15 = 0xA327.
constexpr u32 ColorTargetStride = 15;

// Each result, the default included, has one placeholder, which ScopedMarker fills with the
// packet's address. The string reaches fmt through fmt::runtime, so a label with a second
// placeholder would compile and then throw when the marker is opened.
std::string_view DrawLabelFormat(Pm4ItOpcode opcode) {
    switch (opcode) {
    case Pm4ItOpcode::DrawIndex2:
        return "gfx:{}:DrawIndex2";
    case Pm4ItOpcode::DrawIndexAuto:
        return "gfx:{}:DrawIndexAuto";
    case Pm4ItOpcode::DrawIndexOffset2:
        return "gfx:{}:DrawIndexOffset2";
    case Pm4ItOpcode::DrawIndirect:
        return "gfx:{}:DrawIndirect";
    case Pm4ItOpcode::DrawIndexIndirect:
        return "gfx:{}:DrawIndexIndirect";
    case Pm4ItOpcode::DrawIndirectMulti:
        return "gfx:{}:DrawIndirectMulti";
    case Pm4ItOpcode::DrawIndexIndirectMulti:
        return "gfx:{}:DrawIndexIndirectMulti";
    case Pm4ItOpcode::DrawIndexIndirectCountMulti:
        return "gfx:{}:DrawIndexIndirectCountMulti";
    case Pm4ItOpcode::DispatchDirect:
        return "gfx:{}:DispatchDirect";
    case Pm4ItOpcode::DispatchIndirect:
        return "gfx:{}:DispatchIndirect";
    default:
        return "gfx:{}";
    }
}

// Opens a debug-label scope around one draw or dispatch when the rasterizer's markers are on.
class ScopedMarker {
public:
    // MarkersEnabled is read once and kept, so begin and end stay paired even if the setting
    // changes while the scope is open.
    ScopedMarker(RasterizerInterface& rasterizer, Pm4ItOpcode opcode, const void* address)
        : rasterizer_(rasterizer), enabled_(rasterizer.MarkersEnabled()) {
        if (enabled_) {
            rasterizer_.ScopeMarkerBegin(
                fmt::format(fmt::runtime(DrawLabelFormat(opcode)), fmt::ptr(address)));
        }
    }
    ~ScopedMarker() {
        if (enabled_) {
            rasterizer_.ScopeMarkerEnd();
        }
    }
    // A copy would end the same scope a second time.
    ScopedMarker(const ScopedMarker&) = delete;
    ScopedMarker& operator=(const ScopedMarker&) = delete;

private:
    RasterizerInterface& rasterizer_;
    bool enabled_;
};

} // namespace

// Direct draws pass their prepared draw on to the rasterizer, indirect ones pass `indirect_base`
// with the packet's own offset, and dispatches work from the queue's stored compute registers.
// HandleSetBase must therefore have run before an indirect packet.
void Liverpool::HandleDrawOrDispatch(const PacketContext& packet,
                                     DrawPreparationInterface* preparation) {
    const Pm4ItOpcode opcode = packet.Opcode();
    // A negative `current_queue` falls back to the state of queue 0.
    auto& compute_regs = queue_states[current_queue < 0 ? 0 : current_queue].compute_regs;
    if (opcode == Pm4ItOpcode::DispatchDirect) {
        // Stored also without a rasterizer: later indirect dispatches test the initiator.
        compute_regs[0] = packet.Dword(4); // dispatch initiator
        compute_regs[1] = packet.Dword(1); // thread groups x, y, z
        compute_regs[2] = packet.Dword(2);
        compute_regs[3] = packet.Dword(3);
    }
    if (!rasterizer_) {
        return;
    }
    // Called once for each direct draw and for no other opcode, so the preparation side must count
    // the same three opcodes to stay in step. Without a preparation the rasterizer gets null.
    const auto prepared = [preparation] {
        return preparation ? preparation->NextPreparedDraw() : nullptr;
    };
    // Used by the indirect draws alone. In DrawIndexOffset2 the same dword 2 is the index offset
    // and is read unmasked below.
    const u32 base_vertex_reg = packet.Dword(2) & 0xFFFF;
    const u32 start_instance_reg = packet.Dword(3) & 0xFFFF;

    switch (opcode) {
    case Pm4ItOpcode::DrawIndex2:
    case Pm4ItOpcode::DrawIndexAuto:
    case Pm4ItOpcode::DrawIndexOffset2: {
        const Vulkan::PreparedDraw* draw = prepared();
        const bool indexed = opcode != Pm4ItOpcode::DrawIndexAuto;
        const u32 index_offset = opcode == Pm4ItOpcode::DrawIndexOffset2 ? packet.Dword(2) : 0;
        ScopedMarker marker{*rasterizer_, opcode, packet.Address()};
        rasterizer_->Draw(indexed, index_offset, draw);
        break;
    }
    case Pm4ItOpcode::DrawIndirect:
    case Pm4ItOpcode::DrawIndexIndirect: {
        const bool indexed = opcode == Pm4ItOpcode::DrawIndexIndirect;
        ScopedMarker marker{*rasterizer_, opcode, packet.Address()};
        // One draw without a count buffer. The stride is the size of one argument record: five
        // dwords (20 bytes) when indexed, four (16 bytes) when not.
        rasterizer_->DrawIndirect(indexed, indirect_base, packet.Dword(1), indexed ? 20 : 16, 1, 0,
                                  base_vertex_reg, start_instance_reg);
        break;
    }
    case Pm4ItOpcode::DrawIndirectMulti:
    case Pm4ItOpcode::DrawIndexIndirectMulti: {
        const bool indexed = opcode == Pm4ItOpcode::DrawIndexIndirectMulti;
        ScopedMarker marker{*rasterizer_, opcode, packet.Address()};
        // Here the packet itself gives the stride (dword 5) and the number of draws (dword 4).
        rasterizer_->DrawIndirect(indexed, indirect_base, packet.Dword(1), packet.Dword(5),
                                  packet.Dword(4), 0, base_vertex_reg, start_instance_reg);
        break;
    }
    case Pm4ItOpcode::DrawIndexIndirectCountMulti: {
        // Bit 30 of dword 4 says that dwords 6 and 7 hold the address of a draw count in memory.
        // When it is clear, those dwords are ignored and the address passed on is 0.
        const bool has_count = (packet.Dword(4) >> 30) & 1;
        const VAddr count_address =
            has_count ? packet.Dword(6) | (static_cast<VAddr>(packet.Dword(7)) << 32) : 0;
        ScopedMarker marker{*rasterizer_, opcode, packet.Address()};
        rasterizer_->DrawIndirect(true, indirect_base, packet.Dword(1), packet.Dword(8),
                                  packet.Dword(5), count_address, base_vertex_reg,
                                  start_instance_reg);
        break;
    }
    case Pm4ItOpcode::DispatchDirect:
        // Bit 0 of the initiator enables the dispatch. When it is clear nothing is launched, but
        // the registers stored above keep their new values.
        if (compute_regs[0] & 1) {
            ScopedMarker marker{*rasterizer_, opcode, packet.Address()};
            rasterizer_->DispatchDirect();
        }
        break;
    case Pm4ItOpcode::DispatchIndirect:
        // Tests the initiator stored in the queue's registers, for example by an earlier
        // DispatchDirect, so register order matters for this packet too.
        if (compute_regs[0] & 1) {
            ScopedMarker marker{*rasterizer_, opcode, packet.Address()};
            rasterizer_->DispatchIndirect(indirect_base, packet.Dword(1));
        }
        break;
    default:
        UNREACHABLE();
    }
}

void Liverpool::HandleSetBase(const PacketContext& packet) {
    const u32 base_index = packet.Dword(1) & 0xF;
    ASSERT(base_index == 1); // only the base of indirect draw and dispatch arguments exists
    // Builds a 48-bit address: dword 2 = 0x1000 and dword 3 = 0x12 give 0x1200001000. It stays in
    // force for later indirect packets until the next SET_BASE.
    indirect_base = packet.Dword(2) | (static_cast<u64>(packet.Dword(3) & 0xFFFF) << 32);
}

// Copies a register write into the queue's compute block, whose element 0 is the dispatch
// initiator and elements 1 to 3 the group counts that HandleDrawOrDispatch also stores.
void Liverpool::HandleComputeShRegs(const PacketContext& packet, u32 queue_index) {
    const u32 offset = packet.Dword(1) & 0xFFFF;
    // The first register alone decides: a packet that starts outside the compute range is ignored
    // as a whole.
    if (offset < ComputeShOffsetFirst || offset > ComputeShOffsetLast) {
        return;
    }
    // Skips the header and the offset dword, so the packet must have at least two dwords.
    const auto values = packet.packet.subspan(2);
    ASSERT(values.size() <= NumComputeRegs);
    const u32 first = offset - ComputeShOffsetFirst;
    ASSERT_MSG(first + values.size() <= NumComputeRegs,
               "SET_SH_REG writes {} compute registers from element {}, past the block of {}",
               values.size(), first, NumComputeRegs);
    auto& compute_regs = queue_states[queue_index].compute_regs;
    // The assert above keeps this copy inside the block: with `first` = 2, two values land in
    // elements 2 and 3.
    std::copy(values.begin(), values.end(), compute_regs.begin() + first);
}

// Recognises target setups by their first register and value count, and keeps the hint that
// follows them. The order of the tests matters, since a second-group register also passes the
// first color range check.
void Liverpool::HandleTargetHints(const PacketContext& packet) {
    const u32 first_reg = RegSpace::Context + (packet.Dword(1) & 0xFFFF);
    const u32 count = packet.Header().Count();
    // A hint is a one-value NOP right after the setup; a setup at the very end of the buffer has
    // none, which is the same fault as a missing one.
    const auto hint_after_packet = [&](std::size_t index, const char* what) {
        // Both the NOP header and its value must lie in the buffer, so index 0 needs two following
        // dwords and the depth case, index 12, needs fourteen.
        const bool present =
            packet.following.size() > index + 1 && packet.following[index] == Pm4NopHintHeader;
        ASSERT_MSG(present, "NOP hint is missing in {} setup sequence", what);
        return packet.following[index + 1];
    };

    // A depth setup with another count resets the hint to 0, so a previous target's hint does not
    // linger.
    if (first_reg == DepthTargetSetup) {
        // Dwords 22 and 23 counted from this packet's header (a count-8 packet is 10 dwords).
        depth_target_hint = count == 8 ? hint_after_packet(22 - 10, "DB") : 0;
        return;
    }
    if (first_reg >= ColorTargetSetup) {
        const u32 delta = first_reg - ColorTargetSetup;
        const u32 target = delta / ColorTargetStride;
        // 0xA336 gives delta 30, hence target 2 with remainder 0. A register inside a target's
        // block, such as 0xA31F with remainder 7, falls through to the second-group test.
        if (target < color_target_hints.size() && delta % ColorTargetStride == 0) {
            // Other counts carry no hint here and clear the stored one.
            const bool has_hint = count == 11 || count == 13 || count == 14;
            color_target_hints[target] = has_hint ? hint_after_packet(0, "CB") : 0;
            return;
        }
    }
    if (first_reg >= ColorTargetSecondGroup) {
        const u32 delta = first_reg - ColorTargetSecondGroup;
        const u32 target = delta / ColorTargetStride;
        // 0xA32E gives delta 15, hence target 1. Unlike the first group, a count other than 4
        // leaves the stored hint as it was.
        if (target < color_target_hints.size() && delta % ColorTargetStride == 0 && count == 4) {
            color_target_hints[target] = hint_after_packet(0, "CB");
        }
    }
}

void Liverpool::HandleStrmoutBufferUpdate(const PacketContext& packet) {
    static constexpr std::array<std::string_view, 4> source_names{
        "BufferOffset", "VgtStrmoutBufferFilledSize", "SrcAddress", "None"};
    // Control 0x104 decodes to update_memory 0, source 2 (SrcAddress) and buffer 1. The two-bit
    // mask keeps the name index within the four entries.
    const u32 control = packet.Dword(1);
    LOG_WARNING(Render_Vulkan,
                "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, source_select = {}, "
                "buffer_select = {}",
                control & 1, source_names[(control >> 1) & 3], (control >> 8) & 3);
}

} // namespace AmdGpu
