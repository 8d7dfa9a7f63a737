/*
 * Checks how state packets change the register file, the mask of touched register blocks and the
 * running state hash. Most tests build a stream with Pm4Builder, feed it through ApplyAll to
 * Liverpool::ApplyStatePacket, and compare the three results with values worked out separately: a
 * hand-written default list, a plain bool model of the mask, or a Python model of the hash.
 * Packets are passed to ApplyStatePacket directly where the span is deliberately cut short. The
 * remaining tests drive RegisterBlockMask and SetRegisters without any packets.
 */
#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_output.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_builder.h"

namespace {

using AmdGpu::Liverpool;
using AmdGpu::RegisterBlockMask;
using AmdGpu::RegisterFile;
using TestSupport::Pm4Builder;
using Op = AmdGpu::Pm4ItOpcode;

// Applies every type-3 packet of a well-formed stream.
void ApplyAll(RegisterFile& regs, const std::vector<u32>& stream, u64& hash,
              RegisterBlockMask* mask) {
    // The hash is passed on by reference, so it accumulates over the packets of the stream and
    // over repeated calls with the same variable. A null mask is passed through as it is. The
    // ASSERT macros return only from this function, so after a malformed stream the calling test
    // goes on with the packets applied so far.
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const AmdGpu::Pm4Type3Header header{stream[pos]};
        ASSERT_EQ(header.Type(), AmdGpu::Pm4Type::Type3);
        // This must come before the subspan call, whose behaviour is undefined when the count runs
        // past the end of the stream. PacketDwords includes the header, so adding it to the
        // position lands on the next header.
        ASSERT_LE(pos + header.PacketDwords(), stream.size());
        Liverpool::ApplyStatePacket(regs, std::span{stream}.subspan(pos, header.PacketDwords()),
                                    hash, mask);
        pos += header.PacketDwords();
    }
}

// Gives the first register of each marked block in ascending order, so expected lists must be
// ascending too. A block is 32 registers: a mark for 0xA03F is reported as 0xA020.
std::vector<u32> MarkedBlocks(const RegisterBlockMask& mask) {
    std::vector<u32> first_registers;
    for (u32 block = 0; block < RegisterBlockMask::NumBlocks; ++block) {
        if (mask.IsMarked(block)) {
            first_registers.push_back(block * RegisterBlockMask::BlockRegisters);
        }
    }
    return first_registers;
}

// Each test gets a fresh fixture, so it starts from a zeroed register file, an unmarked mask and a
// hash of 0; several tests below rely on that.
class RegisterStateTest : public ::testing::Test {
protected:
    std::unique_ptr<RegisterFile> regs = std::make_unique<RegisterFile>();
    RegisterBlockMask mask;
    u64 hash = 0;
};

// The CLEAR_STATE defaults as the written register list gives them, transcribed by hand from that
// list (not from the code's table): `count` registers from `first`, `stride` apart, each holding
// `value`. Every other register is 0 after CLEAR_STATE.
struct DefaultRun {
    u32 first;
    u32 count;
    u32 stride;
    u32 value;
};
// A stride of 2 describes one half of interleaved pairs: the run at 0xA094 covers 0xA094, 0xA096
// and so on to 0xA0B2, and the run at 0xA095 fills the odd registers between them up to 0xA0B3.
// The counts add up to 77 registers, a number the first test checks, so update it together with
// this list.
constexpr DefaultRun kWrittenClearStateDefaults[] = {
    {0xA00D, 1, 1, 0x40004000},
    // The 85 dwords from 0xA080 to 0xA0D4: scissors, viewport scissors and depth ranges.
    {0xA081, 1, 1, 0x80000000},
    {0xA082, 1, 1, 0x40004000},
    {0xA083, 1, 1, 0xDEADBEEF},
    {0xA085, 4, 2, 0x40004000}, // 0xA085, 0xA087, 0xA089, 0xA08B
    {0xA08C, 1, 1, 0xAA99AAAA},
    {0xA08E, 1, 1, 0xDEADBEEF},
    {0xA08F, 1, 1, 0xDEADBEEF},
    {0xA090, 1, 1, 0x80000000},
    {0xA091, 1, 1, 0x40004000},
    {0xA094, 16, 2, 0x80000000},
    {0xA095, 16, 2, 0x40004000},
    {0xA0B5, 16, 2, 0x3F800000}, // 1.0
    {0xA0D4, 1, 1, 0x2A00161A},
    {0xA1B6, 1, 1, 2},
    {0xA204, 1, 1, 0x00090000},
    {0xA205, 1, 1, 4},
    {0xA295, 1, 1, 0x100},
    {0xA296, 1, 1, 0x80},
    {0xA297, 1, 1, 2},
    {0xA2AA, 1, 1, 0x1000},
    {0xA2F7, 1, 1, 0x1000},
    {0xA2F9, 1, 1, 5},
    {0xA2FA, 4, 1, 0x3F800000},
    {0xA316, 1, 1, 0xE},
    {0xA317, 1, 1, 0x10},
};

// The whole register file that CLEAR_STATE leaves, from the written list.
std::vector<u32> WrittenClearStateFile() {
    std::vector<u32> file(AmdGpu::NumRegisters, 0);
    std::vector<bool> listed(AmdGpu::NumRegisters, false);
    for (const DefaultRun& run : kWrittenClearStateDefaults) {
        for (u32 i = 0; i < run.count; ++i) {
            const u32 reg = run.first + i * run.stride;
            // A second entry for the same register would silently replace the first value, so a
            // mistake in the list is reported here instead of showing up as a wrong default.
            EXPECT_FALSE(listed[reg]) << "listed twice: " << std::hex << reg;
            listed[reg] = true;
            file[reg] = run.value;
        }
    }
    return file;
}

// The file is first filled with a pattern and the mask marked at 0x2000, so a register that
// CLEAR_STATE fails to write, or a mark that it fails to drop, is seen. Afterwards no block may be
// marked; the reset flag alone says that the whole file changed.
TEST_F(RegisterStateTest, ClearStateWritesDefaultsAndResetsMask) {
    const std::vector<u32> expected = WrittenClearStateFile();
    regs->reg_array.fill(0x55555555);
    mask.MarkRange(0x2000, 0x2100);
    ApplyAll(*regs, Pm4Builder{}.ClearState().Dwords(), hash, &mask);

    // Every register of the file: its listed default, or 0.
    u32 listed = 0;
    for (u32 reg = 0; reg < AmdGpu::NumRegisters; ++reg) {
        EXPECT_EQ(regs->reg_array[reg], expected[reg]) << "register " << std::hex << reg;
        // Counts the non-zero expectations, which equals the number of listed registers only
        // because no listed default is 0.
        listed += expected[reg] != 0;
    }
    EXPECT_EQ(listed, 77u);
    // The code's table (also used to rebuild the reset state) holds exactly the listed defaults.
    u32 table_rows = 0;
    for (const auto& [reg, value] : AmdGpu::ClearStateDefaults()) {
        ASSERT_LT(reg, AmdGpu::NumRegisters);
        EXPECT_EQ(value, expected[reg]) << "table row " << std::hex << reg;
        ++table_rows;
    }
    // Comparing values row by row cannot notice a missing row, and it accepts a row that gives 0
    // to an unlisted register, so the number of rows is compared as well.
    EXPECT_EQ(table_rows, listed);
    EXPECT_TRUE(MarkedBlocks(mask).empty());
    EXPECT_EQ(mask.reset, 1);
    EXPECT_NE(hash, 0u);
}

TEST_F(RegisterStateTest, ClearStateWithoutMaskChangesOnlyTheFile) {
    Liverpool::ApplyStatePacket(*regs, Pm4Builder{}.ClearState().Dwords(), hash, nullptr);
    EXPECT_EQ(regs->reg_array[0xA00D], 0x40004000u);
}

struct MarkCase {
    const char* name;
    std::vector<u32> stream;
    std::vector<u32> blocks; // first register of each marked block
};

// A packet marks the blocks of the registers it writes, even when the value stays the same: the
// offset draw writes initiator 0 over a 0 and still marks 0xA1E0. Context offset 0x1F is register
// 0xA01F, the last of its block, so a second value spills into block 0xA020. DRAW_INDEX_AUTO
// carries no maximum size, so unlike the other draws it leaves 0xA280 unmarked. Compute registers
// are not kept in the file and mark nothing.
TEST_F(RegisterStateTest, PacketsMarkTheirBlocks) {
    const std::vector<MarkCase> cases{
        {"context one value at 0x1F", Pm4Builder{}.SetContextReg(0x1F, {1}).Dwords(), {0xA000}},
        {"context two values at 0x1F",
         Pm4Builder{}.SetContextReg(0x1F, {1, 2}).Dwords(),
         {0xA000, 0xA020}},
        {"config", Pm4Builder{}.SetConfigReg(0x40, {1, 2, 3}).Dwords(), {0x2040}},
        {"uconfig", Pm4Builder{}.SetUconfigReg(0x24C, {7}).Dwords(), {0xC240}},
        {"sh graphics", Pm4Builder{}.SetShReg(0x0C, {7}).Dwords(), {0x2C00}},
        {"sh compute", Pm4Builder{}.SetShReg(0x240, {7}).Dwords(), {}},
        {"no values", Pm4Builder{}.SetContextReg(0x10, {}).Dwords(), {}},
        {"index buffer size", Pm4Builder{}.Type3(Op::IndexBufferSize, {9}).Dwords(), {0xC240}},
        {"draw index 2", Pm4Builder{}.DrawIndex2(1, 2, 3, 4).Dwords(), {0xA1E0, 0xA280, 0xC240}},
        {"draw index offset 2",
         Pm4Builder{}.DrawIndexOffset2(1, 2, 3).Dwords(),
         {0xA1E0, 0xA280, 0xC240}},
        {"draw index auto", Pm4Builder{}.DrawIndexAuto(3).Dwords(), {0xA1E0, 0xC240}},
        {"event write 0x1F", Pm4Builder{}.Type3(Op::EventWrite, {0x1F}).Dwords(), {0xC020}},
        {"event write other", Pm4Builder{}.Type3(Op::EventWrite, {0x16}).Dwords(), {}},
        {"nop", Pm4Builder{}.Nop(0x12345678, 3).Dwords(), {}},
        {"range clipped at the end",
         Pm4Builder{}.SetUconfigReg(0xFFE, {1, 2, 3, 4}).Dwords(),
         {0xCFE0}},
    };
    for (const auto& c : cases) {
        // Mask and hash are new for each case so that marks cannot leak into the next one. The
        // register file is shared, which is harmless because only marks are compared.
        RegisterBlockMask case_mask;
        u64 case_hash = 0;
        ApplyAll(*regs, c.stream, case_hash, &case_mask);
        EXPECT_EQ(MarkedBlocks(case_mask), c.blocks) << c.name;
        EXPECT_EQ(case_mask.reset, 0) << c.name;
    }
}

// The draw road scans, clears and moves masks by the words they note: a block marked at any step
// is seen, and a cleared or moved mask holds nothing.
TEST(RegisterBlockMaskWords, ScansClearsAndMovesSeeEveryMarkedBlock) {
    // The fixed seed makes a failing step repeatable. The two bool vectors model the masks block
    // by block and are updated alongside them at every step.
    std::mt19937 random{103};
    RegisterBlockMask source;
    RegisterBlockMask target;
    std::vector<bool> expected_source(RegisterBlockMask::NumBlocks);
    std::vector<bool> expected_target(RegisterBlockMask::NumBlocks);
    // Collects blocks only from the words that ForEachWord visits, so a marked block whose word
    // was not noted would be missing from the result. Clearing the lowest set bit each round steps
    // through the marks: bits 0b1010 in word 1 give blocks 65 and 67.
    const auto scanned = [](const RegisterBlockMask& mask) {
        std::vector<bool> seen(RegisterBlockMask::NumBlocks);
        mask.ForEachWord([&](u32 word, u64 bits) {
            for (; bits != 0; bits &= bits - 1) {
                seen[word * 64 + std::countr_zero(bits)] = true;
            }
        });
        return seen;
    };
    for (int step = 0; step < 2000; ++step) {
        switch (random() % 8) {
        case 0:
            source.Clear();
            std::fill(expected_source.begin(), expected_source.end(), false);
            break;
        case 1:
            source.MoveTo(target);
            // Moving merges into the target instead of replacing it: blocks already marked there
            // stay marked, and the source ends up empty.
            for (u32 b = 0; b < RegisterBlockMask::NumBlocks; ++b) {
                expected_target[b] = expected_target[b] || expected_source[b];
                expected_source[b] = false;
            }
            break;
        case 2:
            target.Clear();
            std::fill(expected_target.begin(), expected_target.end(), false);
            break;
        default: {
            // Five of the eight random outcomes come here, so marks have time to build up between
            // clears and moves. The end may lie up to 200 registers past the start, and so past
            // the file, which covers clipping too.
            const u32 first = random() % AmdGpu::NumRegisters;
            const u32 end = first + 1 + random() % 200;
            source.MarkRange(first, end);
            for (u32 r = first; r < std::min(end, AmdGpu::NumRegisters); r += 32) {
                expected_source[r / 32] = true;
            }
            // Stepping by 32 from an unaligned start can miss the last block. For 0x1F to 0x21 the
            // loop visits only 0x1F in block 0, and this line adds block 1 for register 0x20. The
            // start is always inside the file, so subtracting 1 cannot wrap.
            expected_source[(std::min(end, AmdGpu::NumRegisters) - 1) / 32] = true;
        }
        }
        ASSERT_EQ(scanned(source), expected_source) << "step " << step;
        ASSERT_EQ(scanned(target), expected_target) << "step " << step;
        ASSERT_EQ(source.Any(), std::find(expected_source.begin(), expected_source.end(), true) !=
                                    expected_source.end());
    }
}

// Marking sets whole words' runs of blocks at once and register writes take a short path for a
// few registers: ranges inside one block, across blocks, across one or several mask words, a
// whole word, the whole file and past its end mark exactly the blocks they touch, and writes of
// 0 to 9 registers at each such place change exactly those registers.
TEST(RegisterRanges, MarkAndWriteExactlyTheirRegisters) {
    // Ends are exclusive. One mask word covers 64 blocks, or 0x800 registers, so 0x7FF to 0x801
    // crosses a word boundary, 0x800 to 0x1000 is exactly word 1, and 0x7E0 to 0x1020 fills word 1
    // with one block on either side.
    const std::vector<std::pair<u32, u32>> ranges{
        {0x10, 0x11},     {0x1F, 0x21},     {0x7E0, 0x800},   {0x7FF, 0x801},  {0x7E0, 0x1020},
        {0x800, 0x1000},  {0x0, 0xD000},    {0x2C08, 0x2C0A}, {0xA1F0, 0xA290}, {0xCFF0, 0xD100},
        {0xCFFF, 0xD000}, {0x1000, 0x1000}, {0xD000, 0xD004}, {0x3FF, 0x4C01},
    };
    for (const auto& [first, end] : ranges) {
        RegisterBlockMask mask;
        mask.MarkRange(first, end);
        std::vector<u32> expected;
        for (u32 block = 0; block < RegisterBlockMask::NumBlocks; ++block) {
            const u32 block_first = block * RegisterBlockMask::BlockRegisters;
            // Tests whether the block overlaps the clipped range. An empty range yields no block
            // here only if it starts on a block boundary, as 0x1000 does; an empty range at 0x1010
            // would wrongly expect block 0x1000, so keep added empty ranges aligned.
            if (block_first < std::min(end, AmdGpu::NumRegisters) &&
                first < block_first + RegisterBlockMask::BlockRegisters) {
                expected.push_back(block_first);
            }
        }
        EXPECT_EQ(MarkedBlocks(mask), expected) << std::hex << first << "-" << end;
        u32 noted = 0;
        for (const u32 block_first : expected) {
            // Bit n of the note stands for mask word n: block 0x800 is number 64 and sets bit 1.
            // Comparing for equality also catches words noted without any mark in them.
            noted |= 1u << (block_first / RegisterBlockMask::BlockRegisters / 64);
        }
        EXPECT_EQ(mask.words, noted) << std::hex << first << "-" << end;
    }
    auto regs = std::make_unique<RegisterFile>();
    for (const u32 first : {0x0u, 0x1Fu, 0x2C08u, 0xCFF8u, 0xCFFDu, 0xCFFFu, 0xD000u}) {
        for (u32 count = 0; count <= 9; ++count) {
            std::vector<u32> values(count);
            for (u32 i = 0; i < count; ++i) {
                // The values differ within a write and from one count to the next, for example
                // 0x301 and 0x302 for a count of 2, so a shifted or stale write cannot pass. None
                // equals the fill pattern.
                values[i] = 0x100 * (count + 1) + i + 1;
            }
            regs->reg_array.fill(0xEEEEEEEE);
            AmdGpu::SetRegisters(*regs, first, values);
            for (u32 r = 0; r < AmdGpu::NumRegisters; ++r) {
                // Values aimed past the file have no register to compare and must simply be
                // dropped: from 0xCFFD with a count of 9, only the first three land. The registers
                // around the write must keep the fill pattern.
                const u32 expected =
                    r >= first && r < first + count ? values[r - first] : 0xEEEEEEEE;
                ASSERT_EQ(regs->reg_array[r], expected)
                    << std::hex << first << " count " << count << " register " << r;
            }
        }
    }
}

TEST_F(RegisterStateTest, PacketsWriteTheirRegisters) {
    // Dwords returns a reference into the temporary builder. Plain auto copies the vector; binding
    // a reference here would leave it dangling after this statement.
    auto stream = Pm4Builder{}
                      .SetContextReg(0x1F9, {0xFFFFFF00})
                      .Type3(Op::IndexBase, {0x1000, 0xABCD0012})
                      .Type3(Op::IndexType, {1})
                      .Type3(Op::NumInstances, {6})
                      .DrawIndexOffset2(0x40, 0x99, 12, 0x22)
                      .SetShReg(0x240, {5, 6})
                      .Dwords();
    ApplyAll(*regs, stream, hash, nullptr);
    EXPECT_EQ(regs->reg_array[0xA1FA], 0x1000u);
    // SET_CONTEXT_REG first puts 0xFFFFFF00 here, then INDEX_BASE supplies 0xABCD0012 as its high
    // dword. Only the byte 0x12 is merged in and the upper 24 bits survive, which is why the
    // context write has to come first.
    EXPECT_EQ(regs->reg_array[0xA1F9], 0xFFFFFF12u); // low byte only
    EXPECT_EQ(regs->reg_array[0xA29F], 1u);
    EXPECT_EQ(regs->reg_array[0xC24D], 6u);
    EXPECT_EQ(regs->reg_array[0xA29E], 0x40u);
    EXPECT_EQ(regs->reg_array[0xC24C], 12u);
    EXPECT_EQ(regs->reg_array[0xA1FC], 0x22u);
    EXPECT_EQ(regs->reg_array[0x2E40], 0u); // compute registers do not reach the file
}

TEST_F(RegisterStateTest, WritesPastTheFileAreClippedAndShortPacketsReadZeros) {
    // Offset 0xFFFF in the uconfig space is far past the last register.
    ApplyAll(*regs, Pm4Builder{}.SetUconfigReg(0xFFFF, {1, 2}).Dwords(), hash, &mask);
    // Must be checked before the next packet, which does mark a block in the same mask.
    EXPECT_TRUE(MarkedBlocks(mask).empty());
    ApplyAll(*regs, Pm4Builder{}.SetUconfigReg(0xFFE, {1, 2, 3}).Dwords(), hash, &mask);
    EXPECT_EQ(regs->reg_array[0xCFFE], 1u);
    // The first two values land in the last two registers, and the third is dropped.
    EXPECT_EQ(regs->reg_array[0xCFFF], 2u);

    // A one-dword DRAW_INDEX_2 provides only the maximum size; the rest read as 0.
    regs->reg_array[0xA1FC] = 7;
    ApplyAll(*regs, Pm4Builder{}.Type3(Op::DrawIndex2, {0x33}).Dwords(), hash, nullptr);
    EXPECT_EQ(regs->reg_array[0xA29E], 0x33u);
    // The 7 stored beforehand shows that the missing initiator is written as 0 and not left alone.
    EXPECT_EQ(regs->reg_array[0xA1FC], 0u);
}

// A register-setting packet cut to its header lacks the offset dword: it is refused whole, and
// nothing after the header is read (the dwords that follow it here would otherwise be written).
TEST_F(RegisterStateTest, HeaderOnlyRegisterPacketsAreRefused) {
    for (const auto& stream : {Pm4Builder{}.SetConfigReg(0x10, {1, 2, 3}).Dwords(),
                               Pm4Builder{}.SetContextReg(0x10, {1, 2, 3}).Dwords(),
                               Pm4Builder{}.SetShReg(0x10, {1, 2, 3}).Dwords(),
                               Pm4Builder{}.SetUconfigReg(0x10, {1, 2, 3}).Dwords()}) {
        u64 case_hash = 0x1234;
        // The header still announces its full body while the span holds one dword. ApplyAll would
        // stop at such a stream, so the packet is handed over directly.
        Liverpool::ApplyStatePacket(*regs, std::span{stream}.first(1), case_hash, &mask);
        EXPECT_EQ(case_hash, 0x1234u) << std::hex << stream[0];
    }
    EXPECT_FALSE(mask.Any());
    EXPECT_TRUE(std::all_of(regs->reg_array.begin(), regs->reg_array.end(),
                            [](u32 value) { return value == 0; }));
    // An empty span is refused the same way.
    Liverpool::ApplyStatePacket(*regs, std::span<const u32>{}, hash, &mask);
    // The fixture's hash was not used in the loop above, so it must still be 0.
    EXPECT_EQ(hash, 0u);
}

TEST_F(RegisterStateTest, PacketsWithoutStateLeaveEverythingAlone) {
    for (const auto& stream : {Pm4Builder{}.Nop(0, 4).Dwords(),
                               Pm4Builder{}.Type3(Op::DrawIndirect, {0, 1, 2, 3}).Dwords(),
                               Pm4Builder{}.Type3(Op::EventWrite, {0x2F}).Dwords()}) {
        // Starting from a non-zero hash tells an untouched hash apart from one that was reset to
        // 0.
        u64 case_hash = 0x1234;
        ApplyAll(*regs, stream, case_hash, &mask);
        EXPECT_EQ(case_hash, 0x1234u);
    }
    EXPECT_FALSE(mask.Any());
    EXPECT_TRUE(std::all_of(regs->reg_array.begin(), regs->reg_array.end(),
                            [](u32 value) { return value == 0; }));
    // A compute SET_SH_REG stores nothing but is hashed.
    ApplyAll(*regs, Pm4Builder{}.SetShReg(0x240, {1}).Dwords(), hash, &mask);
    // A packet can therefore change the hash while the mask stays empty, so an unmarked mask does
    // not imply an unchanged hash.
    EXPECT_NE(hash, 0u);
    EXPECT_FALSE(mask.Any());
}

// Whether a mask is supplied must affect neither the stored registers nor the hash. Both runs read
// the same finished stream, so the random numbers are drawn only once.
TEST_F(RegisterStateTest, SameStreamGivesSameFileAndHashWithOrWithoutMask) {
    std::mt19937 engine{7};
    const auto rng = [&engine] { return static_cast<u32>(engine()); };
    Pm4Builder builder;
    builder.ClearState();
    for (int i = 0; i < 200; ++i) {
        builder.SetContextReg(rng() % 0x300, {rng(), rng()}).DrawIndexAuto(rng() % 100);
    }
    auto other = std::make_unique<RegisterFile>();
    u64 other_hash = 0;
    ApplyAll(*regs, builder.Dwords(), hash, &mask);
    ApplyAll(*other, builder.Dwords(), other_hash, nullptr);
    EXPECT_EQ(hash, other_hash);
    EXPECT_TRUE(regs->reg_array == other->reg_array);
}

// The hash of random packet lists against an independent Python model of its formula.
TEST_F(RegisterStateTest, StateHashAgreesWithPythonModel) {
    // Needs this environment variable to point at the source tree and python3 to be runnable;
    // without them the test fails and is not skipped.
    const char* source_dir = std::getenv("ZQ_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    const std::string command =
        std::string("python3 ") + source_dir + "/tests/video_core/amdgpu/state_hash.py 20261213 16";
    const std::optional<std::string> output = TestSupport::CommandOutput(command);
    ASSERT_TRUE(output.has_value()) << command;

    std::istringstream lines{*output};
    std::string line;
    int compared = 0;
    while (std::getline(lines, line)) {
        std::istringstream words{line};
        std::vector<u32> stream;
        std::string word;
        // A line holds the dwords of one packet list in hex, then "=", then the expected hash. If
        // the separator is missing, the loop consumes the whole line and the assertion after it
        // fails.
        while (words >> word && word != "=") {
            stream.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        ASSERT_TRUE(words >> word);
        const u64 expected = std::stoull(word, nullptr, 16);
        // Each list starts from a new file and a hash of 0, so the lists do not depend on one
        // another.
        auto file = std::make_unique<RegisterFile>();
        u64 list_hash = 0;
        ApplyAll(*file, stream, list_hash, nullptr);
        EXPECT_EQ(list_hash, expected) << "list " << compared;
        ++compared;
    }
    // Matches the count given to the script. Without this check, empty or shortened output would
    // pass with few or no comparisons made.
    EXPECT_EQ(compared, 16);
}

} // namespace
