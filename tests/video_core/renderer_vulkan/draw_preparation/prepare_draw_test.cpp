// Preparing one draw on a worker's register file: unavailable draws and their counting, equal
// states giving equal slots, the image key, sampler adjustments, unset descriptors and the vertex
// input.

#include <deque>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/startup_switches.h"
#include "video_core/renderer_vulkan/draw_preparation/draw_preparation.h"
#include "video_core/renderer_vulkan/draw_preparation/preparation_fakes.h"
#include "video_core/renderer_vulkan/draw_preparation/prepare_draw.h"

namespace {

using Vulkan::PreparationWorkerState;
using Vulkan::PreparedDraw;
using Vulkan::PreparedStatus;

// A key builder that fails as told.
class FailingKeyBuilder final : public Vulkan::DrawKeyBuilder {
public:
    Vulkan::RegisterRanges RegistersRead() const override { return {}; }
    bool RefreshGraphicsKey(Vulkan::DrawKeyContext& context) override {
        context.stages->failure_counted = counted;
        return result;
    }
    bool result = false;
    bool counted = false;
};

class PrepareDrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& r = worker.working->reg_array;
        r[TestSupport::PsProgramRegister] = 0x1000;
        r[TestSupport::VsProgramRegister] = 0x2000;
        // Vertex user data: an 8_8_8_8 image T#, a sampler, a buffer V#.
        const u32 vs[16] = {0x1000, 0x00A00000, 0x0003C00F, 0x90D00FAC, 0,   0,
                            0,      0,          0xFFFFFFFF, 0x2,        0x3, 0x4,
                            0x4000, 0x10,       0x40,       0x00027FAC};
        std::copy(std::begin(vs), std::end(vs), &r[TestSupport::VsUserDataRegister]);
        std::copy(std::begin(vs), std::end(vs), &r[TestSupport::PsUserDataRegister]);
    }

    u64 Other() { return Vulkan::WorkerFailureCounters().other.load(); }

    PreparationWorkerState worker;
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
};

TEST_F(PrepareDrawTest, UnavailableDrawsAndWhoCountsThem) {
    struct Case {
        const char* name;
        bool hull;
        bool result;
        bool counted;
        u64 other_added;
    };
    for (const Case& c :
         {Case{"hull stage", true, true, false, 1}, Case{"no key", false, false, false, 1},
          Case{"counted by the cache", false, true, true, 0},
          Case{"no key, counted by the cache", false, false, true, 0}}) {
        worker.working->reg_array[Vulkan::ShaderStagesEnableRegister] = c.hull ? 4 : 0;
        FailingKeyBuilder failing;
        failing.result = c.result;
        failing.counted = c.counted;
        PreparedDraw slot;
        const u64 before = Other();
        Vulkan::PrepareDraw(worker, slot, 1, failing, reader, false);
        EXPECT_EQ(slot.Status(), PreparedStatus::Unavailable) << c.name;
        EXPECT_EQ(Other() - before, c.other_added) << c.name;
    }
}

TEST_F(PrepareDrawTest, EqualStatesGiveEqualSlotsInOtherArenaPlaces) {
    PreparedDraw first;
    PreparedDraw second;
    Vulkan::PrepareDraw(worker, first, 42, builder, reader, false);
    Vulkan::PrepareDraw(worker, second, 42, builder, reader, false);
    ASSERT_EQ(first.Status(), PreparedStatus::Prepared);
    ASSERT_EQ(second.Status(), PreparedStatus::Prepared);
    EXPECT_TRUE(first.key == second.key);
    EXPECT_EQ(first.key_hash, second.key_hash);
    EXPECT_EQ(first.key_hash, Vulkan::HashGraphicsPipelineKey(first.key));
    ASSERT_EQ(first.stage_count, 2u);
    ASSERT_EQ(second.stage_count, 2u);
    for (u32 i = 0; i < 2; ++i) {
        const Vulkan::PreparedStage& a = first.stages[i];
        const Vulkan::PreparedStage& b = second.stages[i];
        EXPECT_EQ(a.program_key, b.program_key);
        EXPECT_EQ(a.program_hash, b.program_hash);
        EXPECT_EQ(a.hw_stage, b.hw_stage);
        EXPECT_EQ(a.flat_buffer_base, b.flat_buffer_base);
        EXPECT_EQ(a.variant_index, b.variant_index);
        ASSERT_EQ(a.user_data_count, b.user_data_count);
        ASSERT_EQ(a.image_count, b.image_count);
        ASSERT_EQ(a.sampler_count, b.sampler_count);
        ASSERT_EQ(a.buffer_count, b.buffer_count);
        EXPECT_NE(a.user_data, b.user_data);
        EXPECT_NE(a.images, b.images);
        EXPECT_TRUE(std::equal(a.user_data, a.user_data + a.user_data_count, b.user_data));
        EXPECT_TRUE(std::equal(a.images, a.images + a.image_count, b.images));
        EXPECT_TRUE(std::equal(a.image_keys, a.image_keys + a.image_count, b.image_keys));
        EXPECT_TRUE(std::equal(a.samplers, a.samplers + a.sampler_count, b.samplers));
        EXPECT_TRUE(std::equal(a.buffers, a.buffers + a.buffer_count, b.buffers));
        // Every pointer lies in the worker's arena.
        for (const void* p :
             {static_cast<const void*>(a.user_data), static_cast<const void*>(b.buffers)}) {
            const auto& blocks = worker.arena.Blocks();
            EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [p](const Vulkan::ArenaBlock& k) {
                return p >= k.data.get() && p < k.data.get() + k.dwords;
            }));
        }
    }
    // The resolved descriptors are the user data's.
    const Vulkan::PreparedStage& vs = first.stages[0];
    EXPECT_EQ(vs.images[0], (std::array<u32, 8>{0x1000, 0x00A00000, 0x0003C00F, 0x90D00FAC}));
    EXPECT_EQ(vs.samplers[0], (std::array<u32, 4>{0xFFFFFE00, 0x2, 0x3, 0x4}));
    EXPECT_EQ(vs.buffers[0], (std::array<u32, 4>{0x4000, 0x10, 0x40, 0x00027FAC}));
    EXPECT_EQ(vs.image_keys[0],
              Vulkan::PreparedImageKey(vs.images[0], Shader::ImageResource{.is_atomic = 1}));
}

// Whether two prepared slots hold the same results, the arena data compared by value.
void ExpectSameResults(const PreparedDraw& a, const PreparedDraw& b, const std::string& where) {
    ASSERT_EQ(a.Status(), PreparedStatus::Prepared) << where;
    ASSERT_EQ(b.Status(), PreparedStatus::Prepared) << where;
    EXPECT_TRUE(a.key == b.key) << where;
    EXPECT_EQ(a.key_hash, b.key_hash) << where;
    ASSERT_EQ(a.stage_count, b.stage_count) << where;
    for (u32 i = 0; i < a.stage_count; ++i) {
        const Vulkan::PreparedStage& x = a.stages[i];
        const Vulkan::PreparedStage& y = b.stages[i];
        EXPECT_EQ(x.program_key, y.program_key) << where;
        EXPECT_EQ(x.program_hash, y.program_hash) << where;
        EXPECT_EQ(x.flat_buffer_base, y.flat_buffer_base) << where;
        ASSERT_EQ(x.user_data_count, y.user_data_count) << where;
        ASSERT_EQ(x.image_count, y.image_count) << where;
        ASSERT_EQ(x.sampler_count, y.sampler_count) << where;
        ASSERT_EQ(x.buffer_count, y.buffer_count) << where;
        EXPECT_TRUE(std::equal(x.user_data, x.user_data + x.user_data_count, y.user_data))
            << where;
        EXPECT_TRUE(std::equal(x.images, x.images + x.image_count, y.images)) << where;
        EXPECT_TRUE(std::equal(x.samplers, x.samplers + x.sampler_count, y.samplers)) << where;
        EXPECT_TRUE(std::equal(x.buffers, x.buffers + x.buffer_count, y.buffers)) << where;
    }
}

// With the memo on, a draw that repeats the registers the computation reads takes the results of
// the draw that computed them (the same arena data) with its own state hash. A change to any one
// of those registers makes the draw compute its own results, the same as without the memo; a
// change elsewhere does not.
TEST_F(PrepareDrawTest, ARepeatedStateTakesTheEarlierDrawsResults) {
    std::vector<std::pair<u32, u32>> read{TestSupport::FakeKeyBuilder::ReadRanges.begin(),
                                          TestSupport::FakeKeyBuilder::ReadRanges.end()};
    const Vulkan::RegisterRanges own = Vulkan::PreparationOwnRegisters();
    read.insert(read.end(), own.begin(), own.end());
    worker.memo.Begin(read, false, false);
    std::deque<PreparedDraw> slots; // stable addresses: the memo points at them
    u64 hash = 100;
    const auto prepare = [&]() -> const PreparedDraw& {
        Vulkan::PrepareDraw(worker, slots.emplace_back(), ++hash, builder, reader, false);
        EXPECT_EQ(slots.back().state_hash, hash);
        return slots.back();
    };
    auto& r = worker.working->reg_array;
    // Writes are marked where state packets mark them while the memo is on.
    const auto write = [&](u32 reg, u32 value) {
        r[reg] = value;
        worker.memo.WrittenBlocks()->MarkRange(reg, reg + 1);
    };
    const PreparedDraw& first = prepare();
    ASSERT_EQ(builder.refreshes.load(), 1u);

    // What the draw packets write besides the draw initiator, and registers nothing here reads.
    for (const u32 reg : {0xC24Cu, 0xC24Du, 0xA1FAu, 0xA1F9u, 0xA29Eu, 0xA29Fu, 0x2C0Au, 0xA000u}) {
        write(reg, r[reg] + 0x1234);
        const PreparedDraw& taken = prepare();
        ExpectSameResults(taken, first, fmt::format("register {:#x}", reg));
        EXPECT_EQ(taken.stages[0].user_data, first.stages[0].user_data) << std::hex << reg;
        EXPECT_EQ(taken.stages[1].buffers, first.stages[1].buffers) << std::hex << reg;
    }
    EXPECT_EQ(builder.refreshes.load(), 1u);

    // Each register read, changed alone.
    for (const auto& [begin, end] : read) {
        for (u32 reg = begin; reg < end; ++reg) {
            const u32 saved = r[reg];
            write(reg, r[reg] ^ 0x100);
            const u64 before = builder.refreshes.load();
            const PreparedDraw& computed = prepare();
            EXPECT_EQ(builder.refreshes.load(), before + 1) << std::hex << reg;
            PreparationWorkerState plain; // no memo: computes every draw
            *plain.working = *worker.working;
            PreparedDraw expected;
            Vulkan::PrepareDraw(plain, expected, hash, builder, reader, false);
            ExpectSameResults(computed, expected, fmt::format("register {:#x}", reg));
            write(reg, saved);
        }
    }

    // Two states in turn: each is computed once.
    const u64 before = builder.refreshes.load();
    for (u32 i = 0; i < 8; ++i) {
        write(TestSupport::PsProgramRegister, i % 2 != 0 ? 0x7000 : 0x8000);
        static_cast<void>(prepare());
    }
    EXPECT_EQ(builder.refreshes.load(), before + 2);

    // Off again: every draw computes.
    worker.memo.End();
    static_cast<void>(prepare());
    static_cast<void>(prepare());
    EXPECT_EQ(builder.refreshes.load(), before + 4);
    // On again for the same submission: the entries are still there; for another one, not.
    worker.memo.Begin(read, true, false);
    static_cast<void>(prepare());
    EXPECT_EQ(builder.refreshes.load(), before + 4);
    worker.memo.Begin(read, false, false);
    static_cast<void>(prepare());
    EXPECT_EQ(builder.refreshes.load(), before + 5);
}

// The memo folds the blocks written between looks into every remembered entry, word by word of
// the written-block mask. With its registers spread over four mask words (the most its block
// table holds), a write in any one of them makes the next draw compute, and an entry that saw
// writes in several words over several draws still matches once they are undone.
TEST_F(PrepareDrawTest, TheMemoNotesWritesInEveryMaskWordItReads) {
    // Mask word w covers registers [w * 2048, (w + 1) * 2048): the builder's ranges lie in words
    // 5 and 20, these two in words 6 and 24.
    constexpr std::array<u32, 2> extra{0x3010, 0xC020};
    std::vector<std::pair<u32, u32>> read{TestSupport::FakeKeyBuilder::ReadRanges.begin(),
                                          TestSupport::FakeKeyBuilder::ReadRanges.end()};
    const Vulkan::RegisterRanges own = Vulkan::PreparationOwnRegisters();
    read.insert(read.end(), own.begin(), own.end());
    for (const u32 reg : extra) {
        read.push_back({reg, reg + 1});
    }
    Vulkan::MergeRegisterRanges(read);
    std::deque<PreparedDraw> slots;
    u64 hash = 0;
    const auto prepare = [&] {
        Vulkan::PrepareDraw(worker, slots.emplace_back(), ++hash, builder, reader, false);
    };
    auto& r = worker.working->reg_array;
    const auto write = [&](u32 reg, u32 value) {
        r[reg] = value;
        worker.memo.WrittenBlocks()->MarkRange(reg, reg + 1);
    };
    const std::array<u32, 4> one_per_word{TestSupport::PsProgramRegister, extra[0],
                                          TestSupport::KeyContextRegister, extra[1]};
    for (const u32 reg : one_per_word) {
        worker.memo.Begin(read, false, false);
        const u64 before = builder.refreshes.load();
        prepare();
        const u32 saved = r[reg];
        write(reg, saved + 1);
        prepare();
        EXPECT_EQ(builder.refreshes.load(), before + 2) << std::hex << reg;
        prepare(); // the same state again: remembered
        write(reg, saved);
        prepare(); // the first state, still remembered
        EXPECT_EQ(builder.refreshes.load(), before + 2) << std::hex << reg;
    }
    // Writes in two words, in the two others at the next draw, then all undone before a third:
    // the first entry has seen writes in all four words over three looks and must compare them
    // all before it matches again.
    worker.memo.Begin(read, false, false);
    const u64 before = builder.refreshes.load();
    prepare();
    for (u32 i = 0; i < one_per_word.size(); ++i) {
        write(one_per_word[i], r[one_per_word[i]] + 7);
        if (i % 2 == 1) {
            prepare();
        }
    }
    for (const u32 reg : one_per_word) {
        write(reg, r[reg] - 7);
    }
    prepare();
    EXPECT_EQ(builder.refreshes.load(), before + 3);
    worker.memo.End();
}

// The memo tries first the entry its recent draws suggest (the one before the last when draws
// alternate); whichever it tries first, a draw takes only an entry that holds its registers. Each
// sequence of states (a letter each) prepares every draw as a plain computation would and
// computes each distinct state once.
TEST_F(PrepareDrawTest, TheMemoTakesOnlyAMatchingEntryWhicheverItTriesFirst) {
    std::vector<std::pair<u32, u32>> read{TestSupport::FakeKeyBuilder::ReadRanges.begin(),
                                          TestSupport::FakeKeyBuilder::ReadRanges.end()};
    const Vulkan::RegisterRanges own = Vulkan::PreparationOwnRegisters();
    read.insert(read.end(), own.begin(), own.end());
    Vulkan::MergeRegisterRanges(read);
    auto& r = worker.working->reg_array;
    for (const std::string_view states :
         {"ABABABAB", "AABBAABB", "ABCABCAB", "ABACABAC", "ABABCBCB", "ABBAABBA", "ABCDDCBA"}) {
        worker.memo.Begin(read, false, false);
        std::deque<PreparedDraw> slots;
        const u64 before = builder.refreshes.load();
        u64 hash = 0;
        for (const char state : states) {
            r[TestSupport::KeyContextRegister + 3] = static_cast<u32>(state);
            worker.memo.WrittenBlocks()->MarkRange(TestSupport::KeyContextRegister + 3,
                                                   TestSupport::KeyContextRegister + 4);
            Vulkan::PrepareDraw(worker, slots.emplace_back(), ++hash, builder, reader, false);
            PreparationWorkerState plain;
            *plain.working = *worker.working;
            PreparedDraw expected;
            Vulkan::PrepareDraw(plain, expected, hash, builder, reader, false);
            ExpectSameResults(slots.back(), expected,
                              fmt::format("{}, draw {}", states, slots.size() - 1));
        }
        const std::set<char> distinct{states.begin(), states.end()};
        // Each plain computation refreshes once too.
        EXPECT_EQ(builder.refreshes.load() - before, distinct.size() + states.size()) << states;
        worker.memo.End();
    }
}

// The memo compares the blocks written since a look in 16-byte pieces, a piece overlapping the
// one before it at the end of a run: over runs of 1 to 9, 25 and 32 registers (one crossing a
// block), and over the lookup's own ranges, a change of any one kept register is found when its
// block is marked, the kept registers match again once it is undone, and a marked block whose
// registers did not change matches.
TEST(MemoBlockCompare, FindsAChangeOfEveryKeptRegisterInAMarkedBlock) {
    const std::vector<std::pair<u32, u32>> odd_runs{
        {0x2C00, 0x2C01}, {0x2C02, 0x2C04}, {0x2C05, 0x2C08}, {0x2C08, 0x2C0C}, {0x2C0C, 0x2C11},
        {0x2C11, 0x2C17}, {0x2C18, 0x2C1F}, {0x2C20, 0x2C28}, {0x2C28, 0x2C31}, {0x2C3B, 0x2C54},
        {0xA1E0, 0xA200}, {0xC242, 0xC243},
    };
    const auto check = [](std::span<const std::pair<u32, u32>> ranges, const char* name) {
        Vulkan::GraphicsMemoBlocks blocks;
        ASSERT_TRUE(Vulkan::BuildMemoBlocks(ranges, blocks)) << name;
        auto regs = std::make_unique<AmdGpu::RegisterFile>();
        for (u32 r = 0; r < AmdGpu::NumRegisters; ++r) {
            regs->reg_array[r] = r * 0x9E3779B9u;
        }
        std::vector<u32> kept(Vulkan::RangesRegisterCount(ranges));
        Vulkan::KeepRangeRegisters(ranges, *regs, kept.data());
        const auto matches = [&](u32 marked_register) {
            AmdGpu::RegisterBlockMask mask;
            mask.MarkRange(marked_register, marked_register + 1);
            return Vulkan::KeptBlockRegistersMatch(blocks, kept.data(), *regs,
                                                   Vulkan::MemoBlockWords(blocks, mask));
        };
        for (const auto& [first, end] : ranges) {
            for (u32 r = first; r < end; ++r) {
                EXPECT_TRUE(matches(r)) << name << std::hex << ", unchanged " << r;
                regs->reg_array[r] ^= 0x80000000u;
                EXPECT_FALSE(matches(r)) << name << std::hex << ", changed " << r;
                regs->reg_array[r] ^= 0x80000000u;
            }
        }
    };
    check(odd_runs, "odd runs");
    check(Vulkan::GraphicsMemoRegisterRanges, "lookup ranges");
}

TEST_F(PrepareDrawTest, UnsetOrMissingUserDataGivesTheNullDescriptors) {
    // Only 4 user-data dwords recorded: the image reads 0-7, the sampler 8-11, the buffer 12-15.
    builder.user_data_count = 4;
    PreparedDraw slot;
    Vulkan::PrepareDraw(worker, slot, 1, builder, reader, false);
    ASSERT_EQ(slot.Status(), PreparedStatus::Prepared);
    const Vulkan::PreparedStage& vs = slot.stages[0];
    EXPECT_EQ(vs.images[0], Shader::NULL_IMAGE_SHARP);
    EXPECT_EQ(vs.samplers[0], (std::array<u32, 4>{}));
    EXPECT_EQ(vs.buffers[0], (std::array<u32, 4>{1, 0, 0, 0}));

    // Unflattened locations, and a depth image.
    Shader::Info info = TestSupport::MakeUserDataInfo(Shader::HwStage::Vertex);
    info.images[0].sharp.locations[3] = Shader::UNFLATTENED_LOCATION;
    info.samplers[0].sharp.locations[1] = Shader::UNFLATTENED_LOCATION;
    info.buffers[0].sharp.locations[0] = Shader::UNFLATTENED_LOCATION;
    Shader::ImageResource depth = info.images[0];
    depth.is_depth = 1;
    depth.sharp.locations[3] = 40; // past the user data
    info.images.push_back(depth);
    Vulkan::PreparationStageEntry stage;
    stage.user_data.assign(16, 0x90000000);
    Vulkan::PreparedStage record{};
    Vulkan::ResolveStageResources({&info}, stage, record, worker.arena, reader);
    ASSERT_EQ(record.image_count, 2u);
    EXPECT_EQ(record.images[0], Shader::NULL_IMAGE_SHARP);
    EXPECT_EQ(record.images[1], Shader::NULL_DEPTH_IMAGE_SHARP);
    EXPECT_EQ(record.samplers[0], (std::array<u32, 4>{}));
    EXPECT_EQ(record.buffers[0], (std::array<u32, 4>{1, 0, 0, 0}));
}

TEST(PreparedImageKey, MatchesTheModel) {
    // Expected values from image_key.py.
    const std::array<u32, 8> sharp{0x12345678, 0x00A09ABC, 0xDEADBEEF, 0x90D00FAC,
                                   0x0F0F0F0F, 0x11111111, 0x22222222, 0x33333333};
    struct Case {
        u8 depth, a, b;
        u64 key;
    };
    for (const Case c : {Case{0, 0, 0, 0x0514e0abbe4a4b2dull}, Case{1, 0, 0, 0xbfd3066c414517b8ull},
                         Case{0, 1, 0, 0xdc634933de846f1cull}, Case{0, 0, 1, 0xbf325046b3b78537ull},
                         Case{1, 1, 1, 0x2ba5c2be1745d1edull}}) {
        Shader::ImageResource image{};
        image.is_depth = c.depth;
        image.is_atomic = c.a;
        image.is_array = c.b;
        EXPECT_EQ(Vulkan::PreparedImageKey(sharp, image), c.key)
            << int{c.depth} << int{c.a} << int{c.b};
    }
}

TEST(PreparedSampler, PatternAdjustments) {
    using Shader::SharpPattern;
    const std::array<u32, 4> words{0xFFFFFFFF, 5, 6, 7};
    struct Case {
        SharpPattern pattern;
        u16 operand_location;
        u32 operand;
        u32 word0;
    };
    for (const Case c : {
             Case{SharpPattern::DisableAnisoLod0, 3, 0, 0xFFFFF1FF},
             Case{SharpPattern::DisableAnisoLod0, 3, 0x00001000, 0xFFFFFFFF},
             Case{SharpPattern::DisableAnisoLod0, Shader::UNFLATTENED_LOCATION, 0, 0xFFFFFFFF},
             Case{SharpPattern::SamplerClearClamp, 0xFFFF, 0, 0xFFFFFE00},
             Case{SharpPattern::SamplerClampLastTexel, 0xFFFF, 0, 0xFFFFFE12},
             Case{SharpPattern::SamplerClearAniso, 0xFFFF, 0, 0xFFF8F1FF},
             Case{SharpPattern::None, 0xFFFF, 0, 0xFFFFFFFF},
         }) {
        Shader::SamplerResource sampler{};
        sampler.pattern = c.pattern;
        sampler.pattern_operand_location = c.operand_location;
        const auto adjusted = Vulkan::AdjustPreparedSampler(words, sampler, c.operand);
        EXPECT_EQ(adjusted[0], c.word0) << static_cast<int>(c.pattern) << " " << c.operand;
        EXPECT_EQ(adjusted[3], 7u);
    }
}

TEST(PreparedVertexRanges, MergeTouchingButNotSeparateRanges) {
    struct Case {
        std::vector<Vulkan::VertexRange> in;
        std::vector<std::pair<u64, u64>> out;
    };
    const Case cases[] = {
        {{{0x2000, 0x3000}, {0x1000, 0x2000}}, {{0x1000, 0x3000}}},
        {{{0x1000, 0x1800}, {0x1900, 0x2000}}, {{0x1000, 0x1800}, {0x1900, 0x2000}}},
        {{{0x1000, 0x4000}, {0x1100, 0x1200}, {0x3F00, 0x5000}}, {{0x1000, 0x5000}}},
        {{}, {}},
    };
    for (Case c : cases) {
        Vulkan::MergeVertexRanges(c.in);
        std::vector<std::pair<u64, u64>> got;
        for (const auto& range : c.in) {
            got.emplace_back(range.start, range.end);
        }
        EXPECT_EQ(got, c.out);
    }
}

// A V# with this base, stride, record count and formats.
Shader::FetchSharp VertexSharp(u64 base, u32 stride, u32 records, u32 dfmt, u32 nfmt) {
    Shader::FetchSharp sharp;
    sharp.words[0] = base | (u64{stride} << 48);
    sharp.words[1] = records | (u64{(nfmt << 12) | (dfmt << 15)} << 32);
    return sharp;
}

TEST_F(PrepareDrawTest, VertexInputOnlyWithItsBit) {
    Shader::FetchShaderLayout layout;
    // Ordinal, destination, components, table, offset, index source, address offset, formats.
    layout.attributes.push_back({0, 4, 4, 104, 0, 0, 0, 0, 0});
    layout.attributes.push_back({1, 8, 2, 104, 4, 1, 0, 0, 0});
    layout.attributes.push_back({2, 10, 2, 104, 8, 3, 0, 0, 0});
    builder.fetch_shader = layout;
    // 0x1000 + 16 * 0x100 ends at 0x2000, where the second starts; the third stands apart.
    reader.vertex_sharps[0] = VertexSharp(0x1000, 16, 0x100, 14, 7); // 32_32_32_32 float
    reader.vertex_sharps[1] = VertexSharp(0x2000, 8, 0x200, 11, 0);  // 32_32 unorm: as uint
    reader.vertex_sharps[2] = VertexSharp(0x9000, 0, 0x40, 10, 0);   // 8_8_8_8 unorm, stride 0
    worker.working->reg_array[0xA2A8] = 3;

    {
        PreparedDraw slot;
        Vulkan::PrepareDraw(worker, slot, 1, builder, reader, false);
        ASSERT_EQ(slot.Status(), PreparedStatus::Prepared);
        EXPECT_EQ(slot.vertex_input.valid, 0);
    }
    PreparedDraw slot;
    Vulkan::PrepareDraw(worker, slot, 1, builder, reader, true);
    ASSERT_EQ(slot.Status(), PreparedStatus::Prepared);
    const Vulkan::PreparedVertexInput& input = slot.vertex_input;
    ASSERT_EQ(input.valid, 1);
    ASSERT_EQ(input.attribute_count, 3u);
    EXPECT_EQ(input.attributes[0].format, VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(input.attributes[1].format, VK_FORMAT_R32G32_UINT);
    EXPECT_EQ(input.attributes[2].format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(input.attributes[1].location, 1u);
    EXPECT_EQ(input.bindings[0].stride, 16u);
    EXPECT_EQ(input.bindings[0].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
    EXPECT_EQ(input.bindings[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
    EXPECT_EQ(input.bindings[1].divisor, 3u);
    EXPECT_EQ(input.bindings[2].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
    EXPECT_EQ(input.bindings[2].divisor, 1u);
    ASSERT_EQ(input.range_count, 2u);
    EXPECT_EQ(input.ranges[0].start, 0x1000u);
    EXPECT_EQ(input.ranges[0].end, 0x3000u);
    EXPECT_EQ(input.ranges[1].start, 0x9000u);
    EXPECT_EQ(input.ranges[1].end, 0x9040u);
    EXPECT_EQ(input.range_indices[0], 0);
    EXPECT_EQ(input.range_indices[1], 0);
    EXPECT_EQ(input.range_indices[2], 1);

    // A format without a host form: prepared, without vertex input.
    reader.vertex_sharps[2] = VertexSharp(0x9000, 4, 0x40, 15, 0);
    PreparedDraw unknown;
    Vulkan::PrepareDraw(worker, unknown, 1, builder, reader, true);
    EXPECT_EQ(unknown.Status(), PreparedStatus::Prepared);
    EXPECT_EQ(unknown.vertex_input.valid, 0);

    // No attributes at all: a valid, empty vertex input.
    builder.fetch_shader = Shader::FetchShaderLayout{};
    PreparedDraw empty;
    Vulkan::PrepareDraw(worker, empty, 1, builder, reader, true);
    EXPECT_EQ(empty.vertex_input.valid, 1);
    EXPECT_EQ(empty.vertex_input.attribute_count, 0u);
}

TEST(PreparationArena, AlignsAndTakesLargeRequestsWhole) {
    Vulkan::PreparationArena arena;
    const u32 one = 7;
    const u32* a = arena.Copy(&one, 1);
    const u64 two = 9;
    const u64* b = arena.Copy(&two, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<const u32*>(b) - a, 2);
    std::vector<u32> big(Vulkan::PreparationArena::BlockDwords + 5, 3);
    const u32* c = arena.Copy(big.data(), big.size());
    EXPECT_EQ(*a, 7u);
    EXPECT_EQ(*b, 9u);
    EXPECT_EQ(c[big.size() - 1], 3u);
    ASSERT_EQ(arena.Blocks().size(), 2u);
    EXPECT_EQ(arena.Blocks()[1].dwords, big.size());
    // The next small request does not fit the full block: a fresh ordinary one.
    arena.Copy(&one, 1);
    EXPECT_EQ(arena.Blocks().size(), 3u);
    EXPECT_EQ(arena.TakeBlocks().size(), 3u);
    EXPECT_TRUE(arena.Blocks().empty());
}

} // namespace
