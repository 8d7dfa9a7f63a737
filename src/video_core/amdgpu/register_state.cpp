#include "video_core/amdgpu/register_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

namespace {

constexpr u32 NumClearStateDefaults = 77;

constexpr std::array<std::pair<u32, u32>, NumClearStateDefaults> MakeClearStateDefaults() {
    std::array<std::pair<u32, u32>, NumClearStateDefaults> table{};
    u32 n = 0;
    const auto add = [&](u32 reg, u32 value) { table[n++] = {reg, value}; };
    add(0xA00D, 0x40004000);
    // The 85-register block from 0xA080: scissors, viewport scissors and depth ranges.
    add(0xA081, 0x80000000);
    add(0xA082, 0x40004000);
    add(0xA083, 0xDEADBEEF);
    add(0xA085, 0x40004000);
    add(0xA087, 0x40004000);
    add(0xA089, 0x40004000);
    add(0xA08B, 0x40004000);
    add(0xA08C, 0xAA99AAAA);
    add(0xA08E, 0xDEADBEEF);
    add(0xA08F, 0xDEADBEEF);
    add(0xA090, 0x80000000);
    add(0xA091, 0x40004000);
    for (u32 k = 0; k < 16; ++k) {
        add(0xA094 + 2 * k, 0x80000000);
        add(0xA095 + 2 * k, 0x40004000);
    }
    for (u32 k = 0; k < 16; ++k) {
        add(0xA0B5 + 2 * k, 0x3F800000); // 1.0f
    }
    add(0xA0D4, 0x2A00161A);
    add(0xA1B6, 2);
    add(0xA204, 0x00090000);
    add(0xA205, 4);
    add(0xA295, 0x100);
    add(0xA296, 0x80);
    add(0xA297, 2);
    add(0xA2AA, 0x1000);
    add(0xA2F7, 0x1000);
    add(0xA2F9, 5);
    for (u32 reg = 0xA2FA; reg <= 0xA2FD; ++reg) {
        add(reg, 0x3F800000);
    }
    add(0xA316, 0xE);
    add(0xA317, 0x10);
    return table;
}

constexpr auto clear_state_defaults = MakeClearStateDefaults();
static_assert(clear_state_defaults.back().first == 0xA317, "table size matches its entries");

// Body dword i, or 0 for a dword that a short packet does not have: a packet is never read past
// its own length.
u32 Dw(std::span<const u32> body, std::size_t i) {
    return i < body.size() ? body[i] : 0;
}

// One register's block, without MarkRange's loop: the draw packets mark two or three a packet.
void Mark(RegisterBlockMask* mask, u32 reg) {
    if (mask) {
        const u32 block = reg / RegisterBlockMask::BlockRegisters;
        mask->bits[block / 64] |= u64{1} << (block % 64);
        mask->words |= u32{1} << (block / 64);
    }
}

// The caller has checked that the body holds its offset dword.
void SetRegisterRange(RegisterFile& regs, u32 base, std::span<const u32> body,
                      RegisterBlockMask* mask) {
    const u32 first = base + (body[0] & 0xFFFF);
    const auto values = body.subspan(1);
    if (first >= NumRegisters) {
        return;
    }
    SetRegisters(regs, first, values);
    if (mask && !values.empty()) {
        mask->MarkRange(first, first + static_cast<u32>(values.size()));
    }
}

} // namespace

bool RegisterBlockMask::Any() const {
    return std::any_of(bits.begin(), bits.end(), [](u64 word) { return word != 0; });
}

std::span<const std::pair<u32, u32>> ClearStateDefaults() {
    return clear_state_defaults;
}

void ResetRegisterFile(RegisterFile& regs) {
    regs.reg_array.fill(0);
    for (const auto& [reg, value] : clear_state_defaults) {
        regs.reg_array[reg] = value;
    }
}

void Liverpool::ApplyStatePacket(Regs& regs, std::span<const u32> packet, u64& state_hash,
                                 RegisterBlockMask* mask) {
    if (packet.empty()) {
        return;
    }
    const Pm4Type3Header header{packet[0]};
    const auto body = packet.subspan(1);
    auto& r = regs.reg_array;
    const Pm4ItOpcode opcode = header.Opcode();
    // A register-setting packet cut short before its offset dword names no register: it is
    // refused whole (no write, no mark, no hash), and nothing past it is read.
    if (body.empty() &&
        (opcode == Pm4ItOpcode::SetConfigReg || opcode == Pm4ItOpcode::SetContextReg ||
         opcode == Pm4ItOpcode::SetShReg || opcode == Pm4ItOpcode::SetUconfigReg)) {
        return;
    }
    switch (opcode) {
    case Pm4ItOpcode::ClearState:
        ResetRegisterFile(regs);
        if (mask) {
            mask->Clear();
            mask->reset = 1;
        }
        break;
    case Pm4ItOpcode::IndexBufferSize:
        r[0xC24C] = Dw(body, 0);
        Mark(mask, 0xC24C);
        break;
    case Pm4ItOpcode::IndexBase:
        r[0xA1FA] = Dw(body, 0);
        r[0xA1F9] = (r[0xA1F9] & ~0xFFu) | (Dw(body, 1) & 0xFF);
        Mark(mask, 0xA1E0);
        break;
    case Pm4ItOpcode::DrawIndex2:
        r[0xA29E] = Dw(body, 0); // maximum size
        r[0xA1FA] = Dw(body, 1);
        r[0xA1F9] = (r[0xA1F9] & ~0xFFu) | (Dw(body, 2) & 0xFF);
        r[0xC24C] = Dw(body, 3); // index count
        r[0xA1FC] = Dw(body, 4); // draw initiator
        Mark(mask, 0xC240);
        Mark(mask, 0xA1E0);
        Mark(mask, 0xA280);
        break;
    case Pm4ItOpcode::IndexType:
        r[0xA29F] = Dw(body, 0);
        Mark(mask, 0xA280);
        break;
    case Pm4ItOpcode::DrawIndexAuto:
        r[0xC24C] = Dw(body, 0); // index count
        r[0xA1FC] = Dw(body, 1); // draw initiator
        Mark(mask, 0xC240);
        Mark(mask, 0xA1E0);
        break;
    case Pm4ItOpcode::NumInstances:
        r[0xC24D] = Dw(body, 0);
        Mark(mask, 0xC240);
        break;
    case Pm4ItOpcode::DrawIndexOffset2:
        // Body dword 2, the index offset, is passed to the draw, not stored.
        r[0xA29E] = Dw(body, 0);
        r[0xC24C] = Dw(body, 2);
        r[0xA1FC] = Dw(body, 3);
        Mark(mask, 0xC240);
        Mark(mask, 0xA1E0);
        Mark(mask, 0xA280);
        break;
    case Pm4ItOpcode::EventWrite:
        if ((Dw(body, 0) & 0x3F) != 0x1F) {
            return; // only this event type carries state
        }
        r[0xC03F] |= 1;
        Mark(mask, 0xC03F);
        break;
    case Pm4ItOpcode::SetConfigReg:
        SetRegisterRange(regs, RegSpace::Config, body, mask);
        break;
    case Pm4ItOpcode::SetContextReg:
        SetRegisterRange(regs, RegSpace::Context, body, mask);
        break;
    case Pm4ItOpcode::SetShReg: {
        const u32 offset = Dw(body, 0) & 0xFFFF;
        if (offset < ComputeShOffsetFirst || offset > ComputeShOffsetLast) {
            SetRegisterRange(regs, RegSpace::Sh, body, mask);
        }
        break;
    }
    case Pm4ItOpcode::SetUconfigReg:
        SetRegisterRange(regs, RegSpace::Uconfig, body, mask);
        break;
    default:
        return;
    }
    state_hash = FoldStateHash(state_hash, packet);
}

} // namespace AmdGpu
