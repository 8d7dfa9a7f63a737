/*
 * Checks the command blocks that set the GPU's default state, both dword by dword and by their
 * effect on registers. Tables of rows give the packets in order; CheckBlock picks the rows for one
 * block and model, encodes them and compares them with what the driver function wrote into a
 * sentinel-filled buffer. It then replays the written packets into one register file and the rows
 * into another, and compares the two. Problems are gathered as text, empty when nothing differs.
 * Further tests cover lengths, null buffers and the published SDK version, shared state that its
 * users set back to 0.
 */
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/neo_mode_process.h"
#include "core/libraries/gnmdriver/pm4_walk.h"
#include "core/libraries/gnmdriver/sdk_version.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace Libraries::GnmDriver;

using TestSupport::kSlack;
using TestSupport::kUnwritten;

// ---- the default-state rows, written out from the hardware documentation's point of view:
// absolute register numbers, and the blocks as names ----

struct PartRow {
    // CS here is the packet that CheckBlock treats as CLEAR_STATE; the same two letters in the
    // blocks field name the compute block.
    const char* packet; // CC, CS, AM, NI (no register); SH, CSH (compute SH), CTX, UC
    // Stays 0 for packets without a register, which is how CheckBlock keeps them out of the
    // register comparison.
    u32 reg;            // absolute register number of the first value
    // A packet without a register needs at least one value: EncodeRow puts the body size minus one
    // in the header, which would wrap for an empty body.
    std::vector<u32> values;
    // Names are separated by spaces, because HoldsRow looks for a name with a space on each side.
    const char* blocks; // names of the blocks that hold the row
    const char* models; // "both", "neo" (Pro model only) or "base" (base model only)
    // Must stay below 16 to fit its four bits: 4 with register 0xC258 gives the offset dword
    // 0x40000258.
    u32 index = 0;      // bits 31-28 of the offset dword
};

// Table order is packet order, since CheckBlock joins the encoded rows as they stand. A register
// can have two rows when blocks differ: 0x2C07 is 0x1FF in H and H175 but 0x1701FF in H200 and
// H350. Their block lists must not overlap, or one block would be expected to write both.
const std::vector<PartRow>& GraphicsRows() {
    static const std::vector<PartRow> rows = {
        {"CC", 0, {0x80000000, 0x80000000}, "H H175 H200 H350 C400", "both"},
        {"CS", 0, {0}, "H H175 H200 H350 C400", "both"},
        {"AM", 0, {0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 0xA}, "H H175 H200 H350", "both"},
        {"SH", 0x2E16, {0xFFFFFFFF}, "H H175 H200 H350", "both"},
        {"SH", 0x2E17, {0xFFFFFFFF}, "H H175 H200 H350", "both"},
        {"SH", 0x2E19, {0xFFFFFFFF}, "H200 H350", "neo"},
        {"SH", 0x2E1A, {0xFFFFFFFF}, "H200 H350", "neo"},
        {"SH", 0x2E15, {0}, "H H175 H200 H350", "both"},
        {"CTX", 0xA2F9, {0x2D}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA282, {0x8}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA280, {0x80008}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA281, {0xFFFF0000}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA204, {0}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA206, {0x43F}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA083, {0xFFFF}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA317, {0x10}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA2FA, {0x3F800000}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA2FC, {0x3F800000}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA2FB, {0x3F800000}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA2FD, {0x3F800000}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA202, {0xCC0010}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA30E, {0xFFFFFFFF}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA30F, {0xFFFFFFFF}, "H H175 H200 H350 C400", "both"},
        {"NI", 0, {1}, "H H175 H200 H350 C400", "both"},
        {"SH", 0x2C07, {0x1FF}, "H H175", "both"},
        {"SH", 0x2C07, {0x1701FF}, "H200 H350", "both"},
        {"SH", 0x2C46, {0x1FF}, "H H175", "both"},
        {"SH", 0x2C46, {0x1701FD}, "H200 H350", "both"},
        {"SH", 0x2C87, {0x1FF}, "H H175", "both"},
        {"SH", 0x2C87, {0x1701FF}, "H200 H350", "both"},
        {"SH", 0x2CC7, {0x1FF}, "H H175", "both"},
        {"SH", 0x2CC7, {0x1701FD}, "H200 H350", "both"},
        {"SH", 0x2D07, {0}, "H H175", "both"},
        {"SH", 0x2D07, {0x17}, "H200 H350", "both"},
        {"SH", 0x2D47, {0x1FF}, "H H175", "both"},
        {"SH", 0x2D47, {0x1701FD}, "H200 H350", "both"},
        {"SH", 0x2C47, {0x1C}, "H200 H350", "both"},
        {"CTX", 0xA1B1, {0x2}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA101, {0}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA100, {0xFFFFFFFF}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA103, {0}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA284, {0}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA290, {0}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA2AE, {0}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA102, {0}, "H350 C400", "both"},
        {"CTX", 0xA292, {0}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA293, {0x6000000}, "H", "both"},
        {"CTX", 0xA293, {0x6020000}, "H175 H200 H350 C400", "both"},
        {"CTX", 0xA2F8, {0}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA2DE, {0x1E9}, "H H175 H200 H350 C400", "both"},
        {"CTX", 0xA0EB, {0xFF00FF00, 0xFF00}, "H200 H350 C400", "neo"},
        {"CTX", 0xA295, {0x100, 0x100, 0x4}, "H H175 H200 H350 C400", "both"},
        {"UC", 0xC200, {0xE0000000}, "H H175 H200 H350", "both"},
        {"UC", 0xC258, {0x6D007F}, "H200 H350 C400", "neo", 4},
        {"CTX", 0xA2AA, {0xFF}, "H350 C400", "base"},
    };
    return rows;
}

// On the base model these make 3 + 2 + 2 + 3 + 3 = 13 dwords; the Pro-only row adds a header, an
// offset and two values, which gives 17. Both sums are the filler positions listed for SHORT in
// Blocks.
const std::vector<PartRow>& ShortContextRows() {
    static const std::vector<PartRow> rows = {
        {"CC", 0, {0x80000000, 0x80000000}, "SHORT", "both"},
        {"CS", 0, {0}, "SHORT", "both"},
        {"NI", 0, {1}, "SHORT", "both"},
        {"CTX", 0xA102, {0}, "SHORT", "both"},
        {"CTX", 0xA202, {0xCC0010}, "SHORT", "both"},
        {"CTX", 0xA0EB, {0xFF00FF00, 0xFF00}, "SHORT", "neo"},
    };
    return rows;
}

// Three register rows of 3 dwords and one packet of 7 make 16 dwords on the base model. The two
// Pro-only rows bring that to 22.
const std::vector<PartRow>& ComputeRows() {
    static const std::vector<PartRow> rows = {
        {"CSH", 0x2E16, {0xFFFFFFFF}, "CS", "both"},
        {"CSH", 0x2E17, {0xFFFFFFFF}, "CS", "both"},
        {"CSH", 0x2E19, {0xFFFFFFFF}, "CS", "neo"},
        {"CSH", 0x2E1A, {0xFFFFFFFF}, "CS", "neo"},
        {"CSH", 0x2E15, {0x170}, "CS", "both"},
        {"AM", 0, {0x28000000, 0, 0, 0, 0, 0xA}, "CS", "both"},
    };
    return rows;
}

// Decides whether a block contains a row on the given model; CheckBlock uses it both for the
// expected dwords and for the wanted registers, so the two views cover the same rows.
bool HoldsRow(const PartRow& row, std::string_view block, bool neo) {
    const std::string_view models = row.models;
    if ((models == "neo" && !neo) || (models == "base" && neo)) {
        return false;
    }
    // The padding keeps a short name from matching inside a longer one: " H " is not found in "
    // H175 H200 H350 C400 ", while a plain search for "H" would be.
    const std::string blocks = fmt::format(" {} ", row.blocks);
    return blocks.find(fmt::format(" {} ", block)) != std::string::npos;
}

// The row's packet, encoded here by hand: header, then (for a register write) the offset dword
// within the register's space, then the values.
std::vector<u32> EncodeRow(const PartRow& row) {
    const std::string_view kind = row.packet;
    u32 opcode = 0;
    u32 shader_type = 0;
    // Doubles as the mark for packets that have no offset dword: it stays 0 for CC, CS, AM and NI.
    u32 space = 0;
    if (kind == "CC") {
        opcode = 0x28;
    } else if (kind == "CS") {
        opcode = 0x12;
    } else if (kind == "AM") {
        opcode = 0x58;
    } else if (kind == "NI") {
        opcode = 0x2F;
    } else if (kind == "SH" || kind == "CSH") {
        opcode = 0x76;
        // This is the only difference between the two kinds: register 0x2E16 gets header
        // 0xC0017602 as CSH and 0xC0017600 as SH.
        shader_type = kind == "CSH" ? 1 : 0;
        space = 0x2C00;
    } else if (kind == "CTX") {
        opcode = 0x69;
        space = 0xA000;
    } else if (kind == "UC") {
        opcode = 0x79;
        space = 0xC000;
    }
    std::vector<u32> body;
    if (space != 0) {
        body.push_back((row.reg - space) | (row.index << 28));
    }
    body.insert(body.end(), row.values.begin(), row.values.end());
    // The count field holds the body size minus one. The CTX row for 0xA2F9 has the body 0x2F9,
    // 0x2D, so its header is 0xC0016900; CC has two values and no offset, which gives 0xC0012800.
    std::vector<u32> packet{0xC0000000u | (static_cast<u32>(body.size() - 1) << 16) |
                            (opcode << 8) | (shader_type << 1)};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// Ties a driver function to its table and to the place where its packets must end. The filler
// positions are stated apart from the rows, so a row missing from a table shows up as a size
// difference.
struct BlockCase {
    const char* name;
    // Takes a buffer and its length in dwords and returns the number of dwords the block takes up,
    // or 0 when the call is refused.
    std::function<u32(u32*, u32)> write;
    u32 length;
    const std::vector<PartRow>& (*rows)();
    u32 filler_base; // dword index of the filler header on the base model
    u32 filler_neo;
};

// The names must match those in the rows, or HoldsRow selects nothing. The two filler positions
// differ by the model-specific rows: H350 gains 13 Pro-only dwords and loses a base-only row of 3,
// so its filler moves from 136 to 146.
std::vector<BlockCase> Blocks() {
    return {
        {"H", sceGnmDrawInitDefaultHardwareState, 256, GraphicsRows, 127, 127},
        {"H175", sceGnmDrawInitDefaultHardwareState175, 256, GraphicsRows, 127, 127},
        {"H200", sceGnmDrawInitDefaultHardwareState200, 256, GraphicsRows, 130, 143},
        {"H350", sceGnmDrawInitDefaultHardwareState350, 256, GraphicsRows, 136, 146},
        {"C400", sceGnmDrawInitToDefaultContextState400, 256, GraphicsRows, 96, 100},
        {"SHORT", sceGnmDrawInitToDefaultContextState, 32, ShortContextRows, 13, 17},
        {"CS", sceGnmDispatchInitDefaultHardwareState, 256, ComputeRows, 16, 22},
    };
}

// SH offsets 0x200 to 0x250 are the compute registers, which the command processor keeps per
// queue rather than in the register file.
bool ReachesRegisterFile(const PartRow& row) {
    const std::string_view kind = row.packet;
    // The bounds are absolute register numbers, the offsets above plus 0x2C00, with both ends
    // included.
    return !((kind == "SH" || kind == "CSH") && row.reg >= 0x2E00 && row.reg <= 0x2E50);
}

// Writes the block and checks it against the rows; returns the problems found.
std::string CheckBlock(const BlockCase& block, bool neo) {
    std::string problems;
    const auto problem = [&](const std::string& text) {
        problems += fmt::format("{} ({}): {}\n", block.name, neo ? "neo" : "base", text);
    };

    std::vector<u32> expected;
    for (const PartRow& row : block.rows()) {
        if (HoldsRow(row, block.name, neo)) {
            const std::vector<u32> packet = EncodeRow(row);
            expected.insert(expected.end(), packet.begin(), packet.end());
        }
    }
    const u32 filler_at = neo ? block.filler_neo : block.filler_base;
    // This compares two hand-written tables with each other, so the check goes on to the driver's
    // output even when they disagree.
    if (expected.size() != filler_at) {
        problem(fmt::format("the rows make {} dwords, the filler sits at {}", expected.size(),
                            filler_at));
    }

    // The extra sentinel dwords behind the block make a write past its length visible.
    std::vector<u32> span(block.length + kSlack, kUnwritten);
    const u32 written = block.write(span.data(), block.length);
    if (written != block.length) {
        problem(fmt::format("returned {}", written));
        return problems;
    }

    const TestSupport::Pm4Walk walk = TestSupport::WalkType3Chain(span, block.length);
    if (!walk.problem.empty()) {
        problem(walk.problem);
        // The checks below take the last packet as the filler and replay the others, which needs a
        // chain that was walked to its end.
        return problems;
    }
    const TestSupport::WalkedPacket& filler = walk.packets.back();
    // The filler's header and body must fill the rest of the block. For H, 256 - 127 - 2 = 127, so
    // the header is 0xC07F1000, and its 129 dwords end at 256.
    const u32 filler_header = 0xC0001000u | ((block.length - filler_at - 2) << 16);
    if (filler.position != filler_at || filler.header != filler_header || filler.packet[1] != 0) {
        problem(fmt::format("filler {:#010x}, {:#x} at {}, expected {:#010x}, 0 at {}",
                            filler.header, filler.packet[1], filler.position, filler_header,
                            filler_at));
    }
    // Cut where the filler was found, not where it was expected, so a misplaced filler still
    // leaves the packets before it to be compared in full.
    const std::vector<u32> packets(span.begin(), span.begin() + filler.position);
    if (packets != expected) {
        problem(fmt::format("packets\n  got      {:#010x}\n  expected {:#010x}",
                            fmt::join(packets, " "), fmt::join(expected, " ")));
    }
    // Starts after the filler's header and first body dword and runs through the slack, so it
    // covers both the filler's unwritten body and the end of the block.
    for (u32 i = filler.position + 2; i < span.size(); ++i) {
        if (span[i] != kUnwritten) {
            problem(fmt::format("dword {} written past the filler's first body dword", i));
            break;
        }
    }

    // The command processor's own reading of the block, from a zeroed register file, against the
    // rows: CLEAR_STATE's defaults, then every register write and the instance count.
    auto actual = std::make_unique<AmdGpu::RegisterFile>();
    u64 hash = 0;
    // Leaves out the last packet, which is the filler.
    for (std::size_t i = 0; i + 1 < walk.packets.size(); ++i) {
        AmdGpu::Liverpool::ApplyStatePacket(*actual, walk.packets[i].packet, hash, nullptr);
    }
    auto wanted = std::make_unique<AmdGpu::RegisterFile>();
    // Rows are applied in table order. The CS row stands before the register rows, so they
    // override the defaults it loads; the other way round the defaults would wipe them out.
    for (const PartRow& row : block.rows()) {
        if (!HoldsRow(row, block.name, neo)) {
            continue;
        }
        const std::string_view kind = row.packet;
        if (kind == "CS") {
            for (const auto& [reg, value] : AmdGpu::ClearStateDefaults()) {
                wanted->reg_array[reg] = value;
            }
        } else if (kind == "NI") {
            // An NI row carries no register number, so the register its value lands in is named
            // here.
            wanted->reg_array[0xC24D] = row.values[0];
        } else if (row.reg != 0 && ReachesRegisterFile(row)) {
            // Values go to consecutive registers: the row at 0xA295 has three and fills 0xA295 to
            // 0xA297.
            for (std::size_t v = 0; v < row.values.size(); ++v) {
                wanted->reg_array[row.reg + v] = row.values[v];
            }
        }
    }
    // Comparing the whole file also catches a change to a register that no row mentions.
    for (u32 reg = 0; reg < AmdGpu::NumRegisters; ++reg) {
        if (actual->reg_array[reg] != wanted->reg_array[reg]) {
            problem(fmt::format("register {:#06x} = {:#x}, expected {:#x}", reg,
                                actual->reg_array[reg], wanted->reg_array[reg]));
        }
    }
    return problems;
}

// The flag only selects the expectations. The caller must have set the matching mode for the
// driver, or the Pro-only and base-only rows are reported as differences.
std::string CheckEveryBlock(bool neo) {
    std::string problems;
    for (const BlockCase& block : Blocks()) {
        problems += CheckBlock(block, neo);
    }
    return problems;
}

TEST(DefaultState, EveryBlockOnTheBaseModel) {
    TestSupport::ExpectNoProblemsWithNeoMode(nullptr, [] { return CheckEveryBlock(false); });
}

TEST(DefaultState, EveryBlockOnTheProModel) {
    TestSupport::ExpectNoProblemsWithNeoMode("1", [] { return CheckEveryBlock(true); });
}

// ---- length rules ----

TEST(DefaultState, LengthRules) {
    // Here result is the expected return value, and 0 also means that the buffer must stay
    // untouched.
    struct Case {
        const char* what;
        std::function<u32(u32*, u32)> write;
        u32 len;
        u32 result;
    };
    // The two kinds of rule show in the numbers: the hardware-state blocks take 256 dwords or more
    // and still use just 256, while the two context blocks take exactly 256 or exactly 32 and
    // refuse longer buffers too.
    const std::vector<Case> cases = {
        {"H 255", sceGnmDrawInitDefaultHardwareState, 255, 0},
        {"H 4096", sceGnmDrawInitDefaultHardwareState, 4096, 256},
        {"H175 255", sceGnmDrawInitDefaultHardwareState175, 255, 0},
        {"H175 4096", sceGnmDrawInitDefaultHardwareState175, 4096, 256},
        {"H200 255", sceGnmDrawInitDefaultHardwareState200, 255, 0},
        {"H200 4096", sceGnmDrawInitDefaultHardwareState200, 4096, 256},
        {"H350 255", sceGnmDrawInitDefaultHardwareState350, 255, 0},
        {"H350 257", sceGnmDrawInitDefaultHardwareState350, 257, 256},
        {"CS 255", sceGnmDispatchInitDefaultHardwareState, 255, 0},
        {"CS 4096", sceGnmDispatchInitDefaultHardwareState, 4096, 256},
        {"C400 255", sceGnmDrawInitToDefaultContextState400, 255, 0},
        {"C400 257", sceGnmDrawInitToDefaultContextState400, 257, 0},
        {"C400 4096", sceGnmDrawInitToDefaultContextState400, 4096, 0},
        {"C400 256", sceGnmDrawInitToDefaultContextState400, 256, 256},
        {"short 31", sceGnmDrawInitToDefaultContextState, 31, 0},
        {"short 33", sceGnmDrawInitToDefaultContextState, 33, 0},
        {"short 256", sceGnmDrawInitToDefaultContextState, 256, 0},
        {"short 32", sceGnmDrawInitToDefaultContextState, 32, 32},
    };
    for (const Case& c : cases) {
        std::vector<u32> span(c.len + kSlack, kUnwritten);
        // An assertion rather than an expectation, so a wrong result ends the test before the
        // buffer is walked.
        ASSERT_EQ(c.write(span.data(), c.len), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(span, std::vector<u32>(c.len + kSlack, kUnwritten)) << c.what;
            continue;
        }
        // The block's packets and filler, and nothing past the filler's first body dword.
        const TestSupport::Pm4Walk walk = TestSupport::WalkType3Chain(span, c.result);
        ASSERT_EQ(walk.problem, "") << c.what;
        const u32 untouched_from = walk.packets.back().position + 2;
        for (u32 i = untouched_from; i < span.size(); ++i) {
            ASSERT_EQ(span[i], kUnwritten) << c.what << " dword " << i;
        }
    }
}

// A null buffer is answered like a short one: nothing is written and the result is 0.
TEST(DefaultState, NullBufferWritesNothing) {
    // With this version the internal command takes 256 dwords, so its 0 in the loop comes from the
    // null buffer and not from the length.
    PublishSdkVersion(0x4000000);
    for (const auto& write : std::vector<std::function<u32(u32*, u32)>>{
             sceGnmDrawInitDefaultHardwareState, sceGnmDrawInitDefaultHardwareState175,
             sceGnmDrawInitDefaultHardwareState200, sceGnmDrawInitDefaultHardwareState350,
             sceGnmDispatchInitDefaultHardwareState, sceGnmDrawInitToDefaultContextState400,
             sceGnmDrawInitToDefaultContextStateInternalCommand}) {
        EXPECT_EQ(write(nullptr, 256), 0u);
    }
    // Kept out of the loop because this block takes only 32 dwords; with 256 it would be refused
    // for its length.
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState(nullptr, 32), 0u);
    // Moves the internal command to its 32-dword block, so that the null buffer is again the only
    // reason to refuse.
    PublishSdkVersion(0);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(nullptr, 32), 0u);
}

// The internal pair stands for the short block before SDK 0x4000000 and for the 400 block from it.
TEST(DefaultState, InternalCommandFollowsTheSdkVersion) {
    struct Case {
        u32 sdk;
        u32 size;
        std::function<u32(u32*, u32)> same_as;
    };
    // 0x3FFFFFF and 0x4000000 sit on either side of the switch; 0 and 0x4508001 lie further out.
    const std::vector<Case> cases = {
        {0, 32, sceGnmDrawInitToDefaultContextState},
        {0x3FFFFFF, 32, sceGnmDrawInitToDefaultContextState},
        {0x4000000, 256, sceGnmDrawInitToDefaultContextState400},
        {0x4508001, 256, sceGnmDrawInitToDefaultContextState400},
    };
    for (const Case& c : cases) {
        PublishSdkVersion(c.sdk);
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), c.size) << c.sdk;
        // Both buffers have room for the larger block whatever the case, so comparing them whole
        // also shows that the 32-dword block leaves the rest alone.
        std::vector<u32> internal(256 + kSlack, kUnwritten);
        std::vector<u32> direct(256 + kSlack, kUnwritten);
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(internal.data(), c.size),
                  c.size);
        c.same_as(direct.data(), c.size);
        EXPECT_EQ(internal, direct) << c.sdk;
        // The other block's length is refused.
        const u32 other = c.size == 32 ? 256 : 32;
        std::vector<u32> refused(256 + kSlack, kUnwritten);
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(refused.data(), other), 0u);
        EXPECT_EQ(refused, std::vector<u32>(256 + kSlack, kUnwritten));
    }
    // The published version outlives this test, so the last case's value must not be left for
    // later ones.
    PublishSdkVersion(0);
}

} // namespace
