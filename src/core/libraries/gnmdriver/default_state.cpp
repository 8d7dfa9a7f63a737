/*
 * Builds fixed GPU packet streams from three constexpr tables, selecting rows by a block bit and
 * the console model. The driver functions check the caller's span, choose a table and a block, and
 * go through WriteBlock, which emits the selected rows in table order and pads the rest with a
 * filler. SubmissionPreamble selects from the same graphics table but caches the packets in
 * vectors, without filler. A changed row therefore affects each block whose bit it carries, and
 * often the preamble too. The tables never change at run time, and compile-time checks prove that
 * each stream fits its block.
 */
#include "core/libraries/gnmdriver/default_state.h"

#include <initializer_list>
#include <vector>

#include "common/logging/log.h"
#include "common/neo_mode.h"
#include "core/libraries/gnmdriver/packet_writer.h"
#include "core/libraries/gnmdriver/sdk_version.h"

namespace Libraries::GnmDriver {

namespace {

using Op = AmdGpu::Pm4ItOpcode;
using Block = DefaultStateBlock;

// ---- membership ----

constexpr u8 Bit(Block block) {
    // The block's enum value is its bit number: Hw175 is 1 and gives 0x02, Compute is 6 and gives
    // 0x40.
    return static_cast<u8>(1u << static_cast<u32>(block));
}

constexpr u8 H = Bit(Block::Hw);
constexpr u8 H175 = Bit(Block::Hw175);
constexpr u8 H200 = Bit(Block::Hw200);
constexpr u8 H350 = Bit(Block::Hw350);
constexpr u8 C400 = Bit(Block::Context400);
// HwAll is 0x0F and All is 0x1F. Rows marked HwAll are those that the 400 context block must not
// contain.
constexpr u8 HwAll = H | H175 | H200 | H350;
constexpr u8 All = HwAll | C400;
constexpr u8 Short = Bit(Block::ShortContext);
constexpr u8 Compute = Bit(Block::Compute);

// Which blocks hold a row, on the base model and on the Pro model.
struct Blocks {
    // A zero mask keeps the row out of every block on that model.
    u8 base;
    u8 neo;
};
constexpr Blocks Both(u8 blocks) {
    return {blocks, blocks};
}
constexpr Blocks NeoOnly(u8 blocks) {
    return {0, blocks};
}
constexpr Blocks BaseOnly(u8 blocks) {
    return {blocks, 0};
}

// ---- rows ----

constexpr DefaultStateRow Packet(Op opcode, u32 shader_type, std::initializer_list<u32> body,
                                 Blocks blocks) {
    // A row has room for six body dwords. The tables are constexpr, so a longer body stops the
    // build instead of writing past the array.
    DefaultStateRow row{opcode, shader_type, static_cast<u32>(body.size()),
                        {},     blocks.base, blocks.neo};
    u32 i = 0;
    for (const u32 dword : body) {
        row.body[i++] = dword;
    }
    return row;
}

constexpr DefaultStateRow Plain(Op opcode, std::initializer_list<u32> body, Blocks blocks) {
    return Packet(opcode, 0, body, blocks);
}

// A register write: the offset dword within the packet's space, then the values.
constexpr DefaultStateRow Reg(Op opcode, u32 shader_type, u32 offset,
                              std::initializer_list<u32> values, Blocks blocks) {
    // The body starts with the offset alone and grows by one dword per value, so at most five
    // values fit. The row at 0x295 with three values has a body of 4 dwords and a packet of 5.
    DefaultStateRow row = Packet(opcode, shader_type, {offset}, blocks);
    for (const u32 value : values) {
        row.body[row.body_dwords++] = value;
    }
    return row;
}
constexpr DefaultStateRow Sh(u32 offset, u32 value, Blocks blocks) {
    return Reg(Op::SetShReg, 0, offset, {value}, blocks);
}
// Differs from Sh only in the shader type, which ends up in the packet header and not in the
// offset.
constexpr DefaultStateRow ComputeSh(u32 offset, u32 value, Blocks blocks) {
    return Reg(Op::SetShReg, 1, offset, {value}, blocks);
}
// Several values go to consecutive registers: the pair at 0x0EB sets 0x0EB and 0x0EC.
constexpr DefaultStateRow Ctx(u32 offset, std::initializer_list<u32> values, Blocks blocks) {
    return Reg(Op::SetContextReg, 0, offset, values, blocks);
}
constexpr DefaultStateRow Uconfig(u32 offset, u32 value, Blocks blocks) {
    return Reg(Op::SetUconfigReg, 0, offset, {value}, blocks);
}

constexpr u32 Ones = 0xFFFFFFFFu;
constexpr u32 OneF = 0x3F800000u; // 1.0f

// The graphics stream. Rows whose value differs between generations appear once per value, with
// disjoint memberships, at the same place in the order.
constexpr std::array graphics_rows{
    Plain(Op::ContextControl, {0x80000000u, 0x80000000u}, Both(All)),
    Plain(Op::ClearState, {0}, Both(All)),
    // Action bits, size, size high, base low, base high, poll interval.
    Plain(Op::AcquireMem, {0x2EC47FC0u, Ones, 0, 0, 0, 0xA}, Both(HwAll)),
    Sh(0x216, Ones, Both(HwAll)),
    Sh(0x217, Ones, Both(HwAll)),
    Sh(0x219, Ones, NeoOnly(H200 | H350)),
    Sh(0x21A, Ones, NeoOnly(H200 | H350)),
    Sh(0x215, 0, Both(HwAll)),
    Ctx(0x2F9, {0x2D}, Both(All)),
    Ctx(0x282, {0x8}, Both(All)),
    Ctx(0x280, {0x00080008}, Both(All)),
    Ctx(0x281, {0xFFFF0000u}, Both(All)),
    Ctx(0x204, {0}, Both(All)),
    Ctx(0x206, {0x43F}, Both(All)),
    Ctx(0x083, {0xFFFF}, Both(All)),
    Ctx(0x317, {0x10}, Both(All)),
    Ctx(0x2FA, {OneF}, Both(All)),
    Ctx(0x2FC, {OneF}, Both(All)),
    Ctx(0x2FB, {OneF}, Both(All)),
    Ctx(0x2FD, {OneF}, Both(All)),
    Ctx(0x202, {0x00CC0010}, Both(All)),
    Ctx(0x30E, {Ones}, Both(All)),
    Ctx(0x30F, {Ones}, Both(All)),
    Plain(Op::NumInstances, {1}, Both(All)),
    Sh(0x007, 0x000001FF, Both(H | H175)),
    Sh(0x007, 0x001701FF, Both(H200 | H350)),
    Sh(0x046, 0x000001FF, Both(H | H175)),
    Sh(0x046, 0x001701FD, Both(H200 | H350)),
    Sh(0x087, 0x000001FF, Both(H | H175)),
    Sh(0x087, 0x001701FF, Both(H200 | H350)),
    Sh(0x0C7, 0x000001FF, Both(H | H175)),
    Sh(0x0C7, 0x001701FD, Both(H200 | H350)),
    Sh(0x107, 0, Both(H | H175)),
    Sh(0x107, 0x00000017, Both(H200 | H350)),
    Sh(0x147, 0x000001FF, Both(H | H175)),
    Sh(0x147, 0x001701FD, Both(H200 | H350)),
    Sh(0x047, 0x0000001C, Both(H200 | H350)),
    Ctx(0x1B1, {0x2}, Both(All)),
    Ctx(0x101, {0}, Both(All)),
    Ctx(0x100, {Ones}, Both(All)),
    Ctx(0x103, {0}, Both(All)),
    Ctx(0x284, {0}, Both(All)),
    Ctx(0x290, {0}, Both(All)),
    Ctx(0x2AE, {0}, Both(All)),
    Ctx(0x102, {0}, Both(H350 | C400)),
    Ctx(0x292, {0}, Both(All)),
    Ctx(0x293, {0x06000000}, Both(H)),
    Ctx(0x293, {0x06020000}, Both(H175 | H200 | H350 | C400)),
    Ctx(0x2F8, {0}, Both(All)),
    Ctx(0x2DE, {0x1E9}, Both(All)),
    Ctx(0x0EB, {0xFF00FF00u, 0x0000FF00}, NeoOnly(H200 | H350 | C400)),
    Ctx(0x295, {0x100, 0x100, 0x4}, Both(All)),
    Uconfig(0x200, 0xE0000000u, Both(HwAll)),
    // Index 4 in the offset dword's top bits (register 0x258).
    Uconfig(0x40000258, 0x006D007F, NeoOnly(H200 | H350 | C400)),
    Ctx(0x2AA, {0xFF}, BaseOnly(H350 | C400)),
};

// Takes 13 dwords on the base model and 17 on the Pro model, leaving 19 or 15 of the block's 32
// for the filler.
constexpr std::array short_context_rows{
    Plain(Op::ContextControl, {0x80000000u, 0x80000000u}, Both(Short)),
    Plain(Op::ClearState, {0}, Both(Short)),
    Plain(Op::NumInstances, {1}, Both(Short)),
    Ctx(0x102, {0}, Both(Short)),
    Ctx(0x202, {0x00CC0010}, Both(Short)),
    Ctx(0x0EB, {0xFF00FF00u, 0x0000FF00}, NeoOnly(Short)),
};

// Takes 16 dwords on the base model and 22 on the Pro model, where the writes to 0x219 and 0x21A
// are added.
constexpr std::array compute_rows{
    ComputeSh(0x216, Ones, Both(Compute)),
    ComputeSh(0x217, Ones, Both(Compute)),
    ComputeSh(0x219, Ones, NeoOnly(Compute)),
    ComputeSh(0x21A, Ones, NeoOnly(Compute)),
    ComputeSh(0x215, 0x170, Both(Compute)),
    Plain(Op::AcquireMem, {0x28000000u, 0, 0, 0, 0, 0xA}, Both(Compute)),
};

template <std::size_t N>
constexpr u32 StreamDwords(const std::array<DefaultStateRow, N>& rows, Block block, bool neo) {
    u32 dwords = 0;
    for (const DefaultStateRow& row : rows) {
        // PacketDwords includes the header, so the sum is the exact space the rows take in the
        // command buffer.
        dwords += row.In(block, neo) ? row.PacketDwords() : 0;
    }
    return dwords;
}

// Every block leaves room for at least a two-dword filler.
template <std::size_t N>
constexpr bool FitsWithFiller(const std::array<DefaultStateRow, N>& rows, Block block,
                              u32 block_dwords) {
    // Both models are checked because their rows differ. The 2 covers the filler's header and
    // first body dword, which are written even when the rest is left alone.
    return StreamDwords(rows, block, false) + 2 <= block_dwords &&
           StreamDwords(rows, block, true) + 2 <= block_dwords;
}
// A row that makes a stream too long fails here at build time, so WriteBlock needs no bounds check
// of its own.
static_assert(FitsWithFiller(graphics_rows, Block::Hw, DefaultStateBlockDwords));
static_assert(FitsWithFiller(graphics_rows, Block::Hw175, DefaultStateBlockDwords));
static_assert(FitsWithFiller(graphics_rows, Block::Hw200, DefaultStateBlockDwords));
static_assert(FitsWithFiller(graphics_rows, Block::Hw350, DefaultStateBlockDwords));
static_assert(FitsWithFiller(graphics_rows, Block::Context400, DefaultStateBlockDwords));
static_assert(FitsWithFiller(short_context_rows, Block::ShortContext, ShortContextBlockDwords));
static_assert(FitsWithFiller(compute_rows, Block::Compute, DefaultStateBlockDwords));

// Lays the block's rows from cmd[0], then the filler to `block_dwords`; returns `block_dwords`.
u32 WriteBlock(u32* cmd, std::span<const DefaultStateRow> rows, Block block, bool neo,
               u32 block_dwords) {
    // `cmd` must have room for `block_dwords`; the callers check that before they get here.
    u32 position = 0;
    for (const DefaultStateRow& row : rows) {
        if (row.In(block, neo)) {
            position += WriteDefaultStateRow(row, cmd + position);
        }
    }
    // The checks above guarantee that at least two dwords remain, so the subtraction cannot wrap.
    WriteFiller(cmd + position, block_dwords - position);
    return block_dwords;
}

bool IsNeo() {
    // Any value other than 1 counts as the base model.
    return Common::NeoMode() == 1;
}

// A 256-dword block into a span of at least 256 dwords. `has_neo_rows` says whether the block
// differs on the Pro model; the ones that do not never consult the switch.
u32 WriteIfRoom(u32* cmd, u32 len, std::span<const DefaultStateRow> rows, Block block,
                bool has_neo_rows) {
    // A longer span is accepted, but only its first 256 dwords belong to the block and the result
    // is still 256.
    if (cmd == nullptr || len < DefaultStateBlockDwords) {
        return 0;
    }
    // The flag is tested first, so IsNeo is not called when it is false. Passing false for a block
    // that has Pro rows would leave them out.
    return WriteBlock(cmd, rows, block, has_neo_rows && IsNeo(), DefaultStateBlockDwords);
}

u32 WriteShortContext(u32* cmd, u32 len) {
    // The length must match exactly; a larger span is refused too, unlike in WriteIfRoom.
    if (cmd == nullptr || len != ShortContextBlockDwords) {
        return 0;
    }
    return WriteBlock(cmd, short_context_rows, Block::ShortContext, IsNeo(),
                      ShortContextBlockDwords);
}

u32 WriteContext400(u32* cmd, u32 len) {
    // Also an exact match, although the block is as long as those WriteIfRoom accepts in larger
    // spans.
    if (cmd == nullptr || len != DefaultStateBlockDwords) {
        return 0;
    }
    return WriteBlock(cmd, graphics_rows, Block::Context400, IsNeo(), DefaultStateBlockDwords);
}

// The first SDK generation whose games use the 400 context block (the 350 preamble's generation).
constexpr u32 Context400SdkVersion = Preamble350SdkVersion;

// A hardware-state block's rows as one packet stream, less the packets that only the game's own
// block carries.
std::vector<u32> BuildPreamble(Block block, bool neo) {
    std::vector<u32> words;
    for (const DefaultStateRow& row : graphics_rows) {
        // With ContextControl skipped, the preamble begins with the ClearState packet, so the
        // register writes that follow are not undone by it.
        if (!row.In(block, neo) || row.opcode == Op::ContextControl ||
            row.opcode == Op::AcquireMem) {
            continue;
        }
        const std::size_t at = words.size();
        // Resizing can move the storage, so the write address is taken from data() afterwards and
        // only the index is kept across it.
        words.resize(at + row.PacketDwords());
        WriteDefaultStateRow(row, words.data() + at);
    }
    return words;
}

} // namespace

std::span<const DefaultStateRow> GraphicsDefaultStateRows() {
    // The span refers to a constant with static storage, so callers may keep it.
    return graphics_rows;
}

std::span<const DefaultStateRow> ShortContextStateRows() {
    return short_context_rows;
}

std::span<const DefaultStateRow> ComputeDefaultStateRows() {
    return compute_rows;
}

u32 WriteDefaultStateRow(const DefaultStateRow& row, u32* out) {
    // `out` needs room for the header plus the body. The returned length lets WriteBlock advance
    // to the next packet.
    out[0] = row.Header();
    for (u32 i = 0; i < row.body_dwords; ++i) {
        out[1 + i] = row.body[i];
    }
    return row.PacketDwords();
}

std::span<const u32> SubmissionPreamble(u32 sdk_version) {
    if (sdk_version < Preamble200SdkVersion) {
        // A local static is built once, on the first call that gets here, and C++ makes concurrent
        // first calls wait for it. That keeps the returned span valid.
        static const std::vector<u32> base = BuildPreamble(Block::Hw, false);
        return base;
    }
    // Indexed by [350 generation][Neo mode].
    static const std::array<std::array<std::vector<u32>, 2>, 2> variants{{
        {BuildPreamble(Block::Hw200, false), BuildPreamble(Block::Hw200, true)},
        {BuildPreamble(Block::Hw350, false), BuildPreamble(Block::Hw350, true)},
    }};
    // All four variants exist after the first call, so this only picks one. Version 0x3500000 in
    // Neo mode gives [0][1], the Hw200 rows for the Pro model; 0x4000000 moves to the second pair.
    return variants[sdk_version >= Preamble350SdkVersion ? 1 : 0][IsNeo() ? 1 : 0];
}

u32 sceGnmDrawInitDefaultHardwareState(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // False holds because each Hw row has the same mask for both models. Adding a model-specific
    // row to this block would require true here.
    return WriteIfRoom(cmd, len, graphics_rows, Block::Hw, false);
}

// Its packets differ from the Hw block's only in register 0x293, which gets 0x06020000 instead of
// 0x06000000.
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIfRoom(cmd, len, graphics_rows, Block::Hw175, false);
}

// The Pro model gets 13 more dwords, for 0x219, 0x21A, the pair at 0x0EB and 0x258; the filler
// shrinks by as much.
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIfRoom(cmd, len, graphics_rows, Block::Hw200, true);
}

// Adds to the Hw200 rows a zero write to 0x102 on both models and a write to 0x2AA on the base
// model only.
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIfRoom(cmd, len, graphics_rows, Block::Hw350, true);
}

u32 sceGnmDispatchInitDefaultHardwareState(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIfRoom(cmd, len, compute_rows, Block::Compute, true);
}

u32 sceGnmDrawInitToDefaultContextState(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteShortContext(cmd, len);
}

// Shares the graphics table but selects no AcquireMem packet and no SH register writes.
u32 sceGnmDrawInitToDefaultContextState400(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteContext400(cmd, len);
}

u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Both writers insist on an exact length, so a span of 256 dwords is refused below the 400
    // generation and one of 32 from it on.
    return SdkVersion() < Context400SdkVersion ? WriteShortContext(cmd, len)
                                               : WriteContext400(cmd, len);
}

u32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Must use the same version test as the command function above. If the two disagreed, a caller
    // reserving this many dwords would get 0 back and no block.
    return SdkVersion() < Context400SdkVersion ? ShortContextBlockDwords : DefaultStateBlockDwords;
}

} // namespace Libraries::GnmDriver
