#pragma once

// Default GPU state: the fixed packet streams that a game puts at the start of its command buffers
// to bring the GPU into a known state, and the driver functions that write them. Each block is its
// stream's packets from the first dword of the span, then one NOP filler that ends exactly at the
// block's length; only the filler's header and first body dword are written.
//
// The rows are data: one table per stream, each row a packet with the blocks (and the models) that
// contain it. The graphics stream's table serves the four hardware-state generations, the 400
// context-state block and the submission path's preambles alike.

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

/// The default-state blocks, named after the SDK generation that introduced them.
enum class DefaultStateBlock : u32 {
    Hw,           // sceGnmDrawInitDefaultHardwareState
    Hw175,        // sceGnmDrawInitDefaultHardwareState175
    Hw200,        // sceGnmDrawInitDefaultHardwareState200
    Hw350,        // sceGnmDrawInitDefaultHardwareState350
    Context400,   // sceGnmDrawInitToDefaultContextState400
    ShortContext, // sceGnmDrawInitToDefaultContextState
    Compute,      // sceGnmDispatchInitDefaultHardwareState
    Count,
};
static_assert(static_cast<u32>(DefaultStateBlock::Count) <= 8, "membership masks are 8 bits");

/// Block lengths in dwords.
inline constexpr u32 DefaultStateBlockDwords = 256;
inline constexpr u32 ShortContextBlockDwords = 32;

/// One packet of a default-state stream and the blocks that contain it.
struct DefaultStateRow {
    AmdGpu::Pm4ItOpcode opcode;
    u32 shader_type;         // header bit 1: 1 only for the compute block's SH writes
    u32 body_dwords;         // 1 to 6
    std::array<u32, 6> body; // register writes: the offset dword, then consecutive values
    u8 base_blocks;          // bit (1 << block): the row is in that block on the base model
    u8 neo_blocks;           // the same on the Pro model (Neo mode)

    constexpr bool In(DefaultStateBlock block, bool neo) const {
        return (((neo ? neo_blocks : base_blocks) >> static_cast<u32>(block)) & 1) != 0;
    }
    constexpr u32 Header() const {
        return AmdGpu::MakeType3Header(opcode, body_dwords, shader_type);
    }
    constexpr u32 PacketDwords() const { return body_dwords + 1; }
};

/// The graphics stream, in the order written: the rows of the four hardware-state blocks and of
/// the 400 context-state block. The submission preambles are this stream's rows of one block
/// without its ContextControl and AcquireMem packets.
std::span<const DefaultStateRow> GraphicsDefaultStateRows();
/// The 32-dword context block's stream.
std::span<const DefaultStateRow> ShortContextStateRows();
/// The compute block's stream.
std::span<const DefaultStateRow> ComputeDefaultStateRows();

/// Writes the row's packet (header and body) at `out`; returns its length in dwords.
u32 WriteDefaultStateRow(const DefaultStateRow& row, u32* out);

/// SDK versions from which the submission preamble follows the 200 and the 350 hardware state.
inline constexpr u32 Preamble200SdkVersion = 0x2000000;
inline constexpr u32 Preamble350SdkVersion = 0x4000000;

/// The default-state preamble that the submission path hands the command processor ahead of a
/// frame's first submission: the graphics stream's rows of the hardware-state block of the game's
/// SDK generation (Hw below 0x2000000, Hw200 below 0x4000000, else Hw350) without the block's
/// ContextControl and AcquireMem packets and its filler. Below 0x2000000 the Neo-mode switch is not
/// consulted. The words stay valid for the life of the process. Any thread.
std::span<const u32> SubmissionPreamble(u32 sdk_version);

// The driver functions. They take (cmd, reserved length in dwords) and return the dwords of the
// block written, or 0 when nothing was written. None of them writes through a null `cmd` (0).

/// The hardware-state blocks: a 256-dword block when `len` >= 256, else 0. Hw and Hw175 are the
/// same on both models and do not consult the Neo-mode switch.
u32 sceGnmDrawInitDefaultHardwareState(u32* cmd, u32 len);
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmd, u32 len);
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmd, u32 len);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmd, u32 len);
/// The compute block: 256 dwords when `len` >= 256, else 0.
u32 sceGnmDispatchInitDefaultHardwareState(u32* cmd, u32 len);
/// The short context block: 32 when `len` is exactly 32, else 0.
u32 sceGnmDrawInitToDefaultContextState(u32* cmd, u32 len);
/// The 400 context block: 256 when `len` is exactly 256, else 0.
u32 sceGnmDrawInitToDefaultContextState400(u32* cmd, u32 len);
/// The context block of the game's SDK generation: the short block below SDK 0x4000000, else the
/// 400 block; same length rules and result as the chosen one.
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmd, u32 len);
/// The length of that block: 32 below SDK 0x4000000, else 256.
u32 sceGnmDrawInitToDefaultContextStateInternalSize();

} // namespace Libraries::GnmDriver
