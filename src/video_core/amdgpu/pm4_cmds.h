#pragma once

// PM4 packet encoding shared by the command processor's parsers and the graphics driver's packet
// writers: the header layouts, the type-3 opcodes and the register-space bases. One definition for
// both sides, so a writer and the parser cannot disagree about a field.

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

/// Packet type, bits 31:30 of every header.
enum class Pm4Type : u32 {
    Type0 = 0, // register write: base register and count + 1 values
    Type1 = 1, // never produced by the driver
    Type2 = 2, // one-dword filler
    Type3 = 3, // opcode packet
};

inline constexpr Pm4Type Pm4PacketType(u32 header) {
    return static_cast<Pm4Type>(header >> 30);
}

/// Header of a type-0 packet.
struct Pm4Type0Header {
    u32 raw;

    constexpr u32 BaseRegister() const { return raw & 0xFFFF; }
    /// Number of values that follow the header (the field holds one less).
    constexpr u32 ValueCount() const { return ((raw >> 16) & 0x3FFF) + 1; }
};
static_assert(sizeof(Pm4Type0Header) == 4);

/// Type-3 opcodes under the command processor's names.
enum class Pm4ItOpcode : u32 {
    Nop = 0x10,
    SetBase = 0x11,
    ClearState = 0x12,
    IndexBufferSize = 0x13,
    DispatchDirect = 0x15,
    DispatchIndirect = 0x16,
    AtomicGds = 0x1D,
    Atomic = 0x1E,
    OcclusionQuery = 0x1F,
    SetPredication = 0x20,
    RegRmw = 0x21,
    CondExec = 0x22,
    PredExec = 0x23,
    DrawIndirect = 0x24,
    DrawIndexIndirect = 0x25,
    IndexBase = 0x26,
    DrawIndex2 = 0x27,
    ContextControl = 0x28,
    IndexType = 0x2A,
    DrawIndirectMulti = 0x2C,
    DrawIndexAuto = 0x2D,
    NumInstances = 0x2F,
    DrawIndexMultiAuto = 0x30,
    IndirectBufferConst = 0x33,
    StrmoutBufferUpdate = 0x34,
    DrawIndexOffset2 = 0x35,
    WriteData = 0x37,
    DrawIndexIndirectMulti = 0x38,
    MemSemaphore = 0x39,
    WaitRegMem = 0x3C,
    IndirectBuffer = 0x3F,
    CopyData = 0x40,
    CommandProcessorDma = 0x41,
    PfpSyncMe = 0x42,
    SurfaceSync = 0x43,
    CondWrite = 0x45,
    EventWrite = 0x46,
    EventWriteEop = 0x47,
    EventWriteEos = 0x48,
    ReleaseMem = 0x49,
    PreambleCntl = 0x4A,
    DmaData = 0x50,
    ContextRegRmw = 0x51,
    AcquireMem = 0x58,
    Rewind = 0x59,
    LoadShReg = 0x5F,
    LoadConfigReg = 0x60,
    LoadContextReg = 0x61,
    SetConfigReg = 0x68,
    SetContextReg = 0x69,
    SetContextRegIndirect = 0x73,
    SetShReg = 0x76,
    SetShRegOffset = 0x77,
    SetQueueReg = 0x78,
    SetUconfigReg = 0x79,
    WriteConstRam = 0x81,
    DumpConstRam = 0x83,
    IncrementCeCounter = 0x84,
    IncrementDeCounter = 0x85,
    WaitOnCeCounter = 0x86,
    WaitOnDeCounterDiff = 0x88,
    GetLodStats = 0x8E,
    // Not in the hardware's name list, but written by the driver and parsed.
    DrawIndexIndirectCountMulti = 0x9D,
};

/// The opcode's name, or an empty view for a value without one.
std::string_view Pm4OpcodeName(Pm4ItOpcode opcode);

/// Header of a type-3 packet. The packet is count + 2 dwords long: the header and count + 1 body
/// dwords.
struct Pm4Type3Header {
    u32 raw;

    constexpr Pm4Type Type() const { return Pm4PacketType(raw); }
    /// The count field: number of body dwords minus 1.
    constexpr u32 Count() const { return (raw >> 16) & 0x3FFF; }
    constexpr Pm4ItOpcode Opcode() const { return static_cast<Pm4ItOpcode>((raw >> 8) & 0xFF); }
    constexpr u32 ShaderType() const { return (raw >> 1) & 1; }
    constexpr u32 Predicate() const { return raw & 1; }
    /// Body dwords that follow the header.
    constexpr u32 BodyDwords() const { return Count() + 1; }
    /// The whole packet's length in dwords, header included.
    constexpr u32 PacketDwords() const { return Count() + 2; }
};
static_assert(sizeof(Pm4Type3Header) == 4);

/// The header word of a type-3 packet with `body_dwords` (1 to 0x4000) dwords after it.
constexpr u32 MakeType3Header(Pm4ItOpcode opcode, u32 body_dwords, u32 shader_type = 0,
                              u32 predicate = 0) {
    return 0xC0000000u | (((body_dwords - 1) << 16) & 0x3FFF0000u) |
           (static_cast<u32>(opcode) << 8) | ((shader_type & 1) << 1) | (predicate & 1);
}

/// One-dword filler packet.
inline constexpr u32 Pm4Type2Filler = 0x80000000u;

/// A NOP with one body dword: the hint that follows a color or depth target setup.
inline constexpr u32 Pm4NopHintHeader = MakeType3Header(Pm4ItOpcode::Nop, 1);
static_assert(Pm4NopHintHeader == 0xC0001000u);

/// First body dword of the NOP marker packets.
enum class Pm4NopTag : u32 {
    PushMarker = 0x68750001,
    PopMarker = 0x68750002,
    SetMarker = 0x68750003,
    PushColorMarker = 0x6875000E,
    FlipPoint = 0x68750776, // first of the submission path's flip placeholders
};

/// Register-space bases: absolute register = base + the offset a SET_*_REG packet carries.
namespace RegSpace {
inline constexpr u32 Config = 0x2000;
inline constexpr u32 Sh = 0x2C00;
inline constexpr u32 Context = 0xA000;
inline constexpr u32 Uconfig = 0xC000;
} // namespace RegSpace

/// The SET_SH_REG offsets of the compute registers 0x2E00 to 0x2E50 (element 0 of the compute
/// block first), which a graphics SET_SH_REG feeds into the queue's compute block, not the file.
inline constexpr u32 ComputeShOffsetFirst = 0x200;
inline constexpr u32 ComputeShOffsetLast = 0x250;

/// Logs at Error that a packet of `packet_dwords` is longer than the `remaining_dwords` left in its
/// buffer; the line is neither formatted nor written when the log threshold is above Error. Always
/// returns: the caller then treats the rest of the buffer as consumed.
void ReportPacketOverrun(u64 packet_dwords, u64 remaining_dwords);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::Pm4ItOpcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::Pm4ItOpcode opcode, FormatContext& ctx) const {
        const std::string_view name = AmdGpu::Pm4OpcodeName(opcode);
        if (name.empty()) {
            return fmt::format_to(ctx.out(), "{:#x}", static_cast<u32>(opcode));
        }
        return fmt::formatter<std::string_view>::format(name, ctx);
    }
};
