// Fetch shaders assembled by llvm-mc (-mcpu=bonaire) and placed in guest memory: the parse into
// attributes and index offsets, the per-thread cache, the capture that replaces guest memory, the
// draw packet's V#s, the V# adjustments, and the inlined call run on the IR evaluator (number
// conversions, swizzles, exactly the loaded registers), the dump, the guards against guest code
// that runs out of memory or points nowhere, and mutated fetch shaders in forked children.
//
// These tests map guest memory in the system's placement window, so they stay out of the
// sanitizer build.

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/path_util.h"
#include "common/startup_switches.h"
#include "core/memory/memory_test_util.h"
#include "shader_recompiler/frontend/translate/translator_test_support.h"
#include "support/fuzz_cases.h"
#include "support/phased_child.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

using Core::MemoryManager;
using IR::Attribute;
using testing::ExitedWithCode;

constexpr u64 WINDOW_SIZE = 0x10000000; // 256 MiB
constexpr u64 MAPPED = 0x10000;         // 64 KiB of flexible memory at the window's start
constexpr u64 CODE = 0x1000;            // offsets in the mapping
constexpr u64 TABLE = 0x8000;
constexpr u32 FETCH_LANES = 2;

const std::vector<CorpusLine>& Corpus() {
    static const std::vector<CorpusLine> corpus = ReadCorpus("fetch_shader_corpus.txt");
    return corpus;
}

/// The words of the given llvm-mc lines, in order.
std::vector<u32> Program(const std::vector<std::string_view>& lines) {
    std::vector<u32> words;
    for (const std::string_view text : lines) {
        bool found = false;
        for (const CorpusLine& line : Corpus()) {
            if (line.text == text) {
                words.insert(words.end(), line.words.begin(), line.words.end());
                found = true;
            }
        }
        if (!found) {
            throw std::invalid_argument(std::string(text));
        }
    }
    return words;
}

constexpr std::string_view SETPC = "s_setpc_b64 s[0:1]";
constexpr std::string_view LOAD_X4 = "s_load_dwordx4 s[8:11], s[2:3], 0x4";
constexpr std::string_view FETCH_XYZW = "buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen";

/// A V#: base address, destination selects, number and data format, and bits 48-61 of dword 1
/// (the stride) set so that changes to them show.
FetchSharp Sharp(u64 base, std::array<u32, 4> select = {4, 5, 6, 7}, u32 number_format = 7,
                 u32 data_format = 14) {
    const u32 dword3 = select[0] | select[1] << 3 | select[2] << 6 | select[3] << 9 |
                       number_format << 12 | data_format << 15;
    return FetchSharp{{base | (u64{0x2A} << 48), u64{dword3} << 32 | 0xFFFFFFFFu}};
}

class FetchShaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = MemoryTest::FreeRange(WINDOW_SIZE);
        MemoryManager::Instance().SetPlacementWindowForTests(window_, window_ + WINDOW_SIZE);
    }
    void SetUp() override {
        MemoryManager::Instance().ResetForTests();
        u64 address = window_;
        ASSERT_EQ(MemoryManager::Instance().MapFlexible(&address, MAPPED, 0x3, GuestMemory::MapFixed),
                  0);
        ThreadFetchSharpCapture() = nullptr;
        DrawPacketSharps::Current() = {};
        Common::GetDisabledOptimizationsMask().live = 0;
        SetUpInfo(info);
    }
    void TearDown() override {
        ThreadFetchSharpCapture() = nullptr;
        DrawPacketSharps::Current() = {};
        Common::GetDisabledOptimizationsMask().live = 0;
        MemoryManager::Instance().ResetForTests();
    }

    /// An Info whose user data points s[4:5] at the code and s[2:3] at the V# table.
    void SetUpInfo(Info& target) {
        target.user_data = user_data;
        target.has_fetch_shader = true;
        target.fetch_shader_sgpr = 4;
        target.stage = HwStage::Vertex;
        target.logical_stage = SwStage::Vertex;
        target.program_hash = 0x1234abcd;
        SetPair(2, window_ + TABLE);
        SetPair(4, window_ + CODE);
    }
    void SetPair(u32 reg, u64 value) {
        user_data[reg] = static_cast<u32>(value);
        user_data[reg + 1] = static_cast<u32>(value >> 32);
    }
    void PutCode(const std::vector<u32>& words, u64 offset = CODE) {
        ASSERT_TRUE(GuestMemory::Write(window_ + offset, words.data(), words.size() * 4));
    }
    void PutSharp(u32 dword_offset, const FetchSharp& sharp) {
        ASSERT_TRUE(GuestMemory::Write(window_ + TABLE + 4 * dword_offset, sharp.words.data(), 16));
    }
    static std::vector<u8> FetchAttributeBytes(const FetchAttribute& a) {
        const auto* bytes = reinterpret_cast<const u8*>(&a);
        return {bytes, bytes + sizeof(a)};
    }

    static inline u64 window_ = 0;
    std::array<u32, 16> user_data{};
    Info info{};
};

TEST_F(FetchShaderTest, TheExampleParsesToOneAttribute) {
    PutCode(Program({LOAD_X4, FETCH_XYZW, "s_waitcnt vmcnt(0)", SETPC}));
    const std::optional<FetchShaderLayout> layout = ParseFetchShader(info);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->size, 4u + 8u + 4u + 4u);
    ASSERT_EQ(layout->attributes.size(), 1u);
    EXPECT_EQ(FetchAttributeBytes(layout->attributes[0]),
              (std::vector<u8>{0, 4, 4, 2, 4, 0, 0, 0, 0}));
    EXPECT_EQ(layout->vertex_offset_sgpr, 0xFF);
    EXPECT_EQ(layout->instance_offset_sgpr, 0xFF);
    // No fetch shader: nothing is read.
    Info none{};
    EXPECT_FALSE(ParseFetchShader(none));
}

TEST_F(FetchShaderTest, AttributesRecordTheirLoadsAndEveryRegisterOfAWideLoad) {
    // V#s at dwords 0 and 4 of one eight-dword load, a buffer V# loaded through S_BUFFER_LOAD
    // and a V# that no scalar load wrote.
    PutCode(Program({"s_load_dwordx8 s[8:15], s[2:3], 0x0",
                     "buffer_load_format_xyzw v[4:7], v3, s[12:15], 0 idxen offset:16",
                     "buffer_load_format_x v8, v1, s[8:11], 0 idxen offset:12",
                     "s_buffer_load_dwordx4 s[16:19], s[4:7], 0x8",
                     "buffer_load_format_xyz v[9:11], v2, s[16:19], 0 idxen",
                     "tbuffer_load_format_xy v[4:5], v0, s[8:11], 0 "
                     "format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_UINT] idxen",
                     SETPC}));
    const auto layout = ParseFetchShader(info);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->attributes.size(), 4u);
    EXPECT_EQ(FetchAttributeBytes(layout->attributes[0]),
              (std::vector<u8>{0, 4, 4, 2, 4, 3, 16, 0, 0}));
    EXPECT_EQ(FetchAttributeBytes(layout->attributes[1]),
              (std::vector<u8>{1, 8, 1, 2, 0, 1, 12, 0, 0}));
    EXPECT_EQ(FetchAttributeBytes(layout->attributes[2]),
              (std::vector<u8>{2, 9, 3, 4, 8, 2, 0, 0, 0}));
    // The typed load carries its own formats: data format 5 (16_16), number format 4 (uint).
    EXPECT_EQ(FetchAttributeBytes(layout->attributes[3]),
              (std::vector<u8>{3, 4, 2, 2, 0, 0, 0, 5, 4}));
}

TEST_F(FetchShaderTest, IndexAdditionsNameTheOffsetRegistersAndOthersStop) {
    PutCode(Program({"v_add_i32_e32 v0, vcc, s5, v0", "v_add_i32_e32 v3, vcc, s7, v3", LOAD_X4,
                     FETCH_XYZW, SETPC}));
    const auto layout = ParseFetchShader(info);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->vertex_offset_sgpr, 5);
    EXPECT_EQ(layout->instance_offset_sgpr, 7);
    EXPECT_EXIT(
        {
            PutCode(Program({"v_add_i32_e32 v1, vcc, s5, v1", SETPC}));
            static_cast<void>(ParseFetchShader(info));
        },
        ExitedWithCode(23), StopPattern("Unreachable code!"));
}

TEST_F(FetchShaderTest, TheCacheParsesChangedBytesAgainAndEmptiesPastItsLimit) {
    const auto parses = [] { return ThreadFetchShaderCacheStats().parses; };
    PutCode(Program({LOAD_X4, FETCH_XYZW, SETPC}));
    static_cast<void>(ParseFetchShader(info));
    const u64 first = parses();
    EXPECT_EQ(ParseFetchShader(info)->attributes.size(), 1u);
    EXPECT_EQ(parses(), first); // the same bytes: taken from the cache

    PutCode(Program({LOAD_X4, FETCH_XYZW, FETCH_XYZW, SETPC}));
    EXPECT_EQ(ParseFetchShader(info)->attributes.size(), 2u);
    EXPECT_EQ(parses(), first + 1);

    Common::GetDisabledOptimizationsMask().live = 0x2;
    static_cast<void>(ParseFetchShader(info));
    static_cast<void>(ParseFetchShader(info));
    EXPECT_EQ(parses(), first + 3);
    Common::GetDisabledOptimizationsMask().live = 0;

    // 4,096 entries fill the cache; the next address it does not hold empties it first. (Earlier
    // tests of this thread may have left entries, so the addresses are tried until one is new.)
    std::vector<u32> returns(8192, Program({SETPC})[0]);
    PutCode(returns, 0);
    Info other{};
    SetUpInfo(other);
    for (u32 i = 0; ThreadFetchShaderCacheStats().entries < 4096; ++i) {
        ASSERT_LT(i, 8192u);
        SetPair(4, window_ + 4 * i);
        static_cast<void>(ParseFetchShader(other));
    }
    for (u32 i = 0;; ++i) {
        ASSERT_LT(i, 8192u);
        const u64 before = parses();
        SetPair(4, window_ + 4 * i);
        static_cast<void>(ParseFetchShader(other));
        if (parses() != before) {
            break;
        }
        EXPECT_EQ(ThreadFetchShaderCacheStats().entries, 4096u);
    }
    EXPECT_EQ(ThreadFetchShaderCacheStats().entries, 1u);
}

TEST_F(FetchShaderTest, ACaptureAnswersForItsInfoWithoutReadingGuestMemory) {
    PutCode(Program({LOAD_X4, FETCH_XYZW, SETPC}));
    PutSharp(4, Sharp(0x1000));
    FetchSharpCapture capture;
    CaptureFetchShaderSharps(capture, info);
    ASSERT_TRUE(capture.layout);
    ASSERT_EQ(capture.sharps.size(), 1u);
    EXPECT_EQ(capture.info, &info);
    EXPECT_EQ(capture.sharps[0], Sharp(0x1000));

    // The guest rewrites the fetch shader and the V# afterwards; the capture still answers.
    PutCode(Program({"s_nop 0", SETPC}));
    PutSharp(4, Sharp(0x2000));
    ThreadFetchSharpCapture() = &capture;
    const auto layout = ParseFetchShader(info);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->attributes.size(), 1u);
    EXPECT_EQ(GetSharp(layout->attributes[0], info), Sharp(0x1000));
    // Another Info reads guest memory.
    Info other{};
    SetUpInfo(other);
    EXPECT_EQ(ParseFetchShader(other)->attributes.size(), 0u);
    EXPECT_EQ(GetSharp(capture.layout->attributes[0], other), Sharp(0x2000));
    // An attribute the capture does not hold stops.
    FetchAttribute stranger = layout->attributes[0];
    stranger.dest_vgpr = 9;
    EXPECT_EXIT(static_cast<void>(GetSharp(stranger, info)), ExitedWithCode(23),
                StopPattern("Unreachable code!\nFetch attribute missing from compiler snapshot"));
}

TEST_F(FetchShaderTest, TheDrawPacketListAnswersForItsAttributes) {
    PutCode(Program({LOAD_X4, FETCH_XYZW, FETCH_XYZW, SETPC}));
    PutSharp(4, Sharp(0x1000));
    const auto layout = ParseFetchShader(info);
    ASSERT_TRUE(layout);
    const std::array<FetchSharp, 1> captured{Sharp(0x5000)};
    DrawPacketSharps::Current() = {&info, layout->attributes.data(), captured.data(), 1};
    EXPECT_EQ(GetSharp(layout->attributes[0], info), Sharp(0x5000));
    EXPECT_EQ(GetSharp(layout->attributes[1], info), Sharp(0x1000)); // past the list's count
    Info other{};
    SetUpInfo(other);
    EXPECT_EQ(GetSharp(layout->attributes[0], other), Sharp(0x1000));
}

TEST_F(FetchShaderTest, TheSharpMovesByTheOffsetModulo2To40AndTakesTheTypedFormats) {
    PutCode(Program({"s_load_dwordx4 s[12:15], s[2:3], 0x0",
                     "buffer_load_format_xyzw v[4:7], v3, s[12:15], 0 idxen offset:16",
                     "tbuffer_load_format_xy v[4:5], v0, s[8:11], 0 "
                     "format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_UINT] idxen",
                     SETPC}));
    PutSharp(0, Sharp(0xFF'FFFF'FFF8));
    const auto layout = ParseFetchShader(info);
    ASSERT_TRUE(layout);
    const FetchSharp moved = GetSharp(layout->attributes[0], info);
    EXPECT_EQ(moved.BaseAddress(), 0x8u);
    EXPECT_EQ(moved.words[0] >> 40, Sharp(0).words[0] >> 40); // the rest of dwords 0-1 stays
    EXPECT_EQ(moved.words[1], Sharp(0).words[1]);
    // The typed load's formats replace the V#'s (which no scalar load wrote here: table s0).
    SetPair(0, window_ + TABLE + 0x100);
    ASSERT_TRUE(GuestMemory::Write(window_ + TABLE + 0x100, Sharp(0x40).words.data(), 16));
    const FetchSharp typed = GetSharp(layout->attributes[1], info);
    EXPECT_EQ(typed.NumberFormat(), 4u);
    EXPECT_EQ(typed.DataFormat(), 5u);
    EXPECT_EQ(typed.BaseAddress(), 0x40u);
    EXPECT_EQ(typed.DstSelect(3), 7u);
}

/// A translator for the vertex stage whose Info is the fixture's.
struct FetchTranslation {
    Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    RuntimeInfo runtime_info{};
    Profile profile{};
    Translator translator;
    IR::Testing::Evaluator eval{FETCH_LANES};

    explicit FetchTranslation(Info& info) : translator{info, runtime_info, profile} {
        translator.SetBlock(*block);
        for (u32 reg = 0; reg < 256; ++reg) {
            for (u32 lane = 0; lane < FETCH_LANES; ++lane) {
                eval.SetVectorReg(reg, lane, 0xDEADBEEF);
            }
        }
    }
    void Emit() {
        translator.EmitFetch(DecodeOne(Program({"s_swappc_b64 s[0:1], s[4:5]"})));
    }
    void Input(u32 ordinal, std::array<u32, 4> bits) {
        for (u32 c = 0; c < 4; ++c) {
            for (u32 lane = 0; lane < FETCH_LANES; ++lane) {
                eval.SetAttributeU32(Attribute::Param0 + static_cast<int>(ordinal), c, lane,
                                     bits[c]);
            }
        }
    }
    void Run() { eval.Run(*block); }
    u32 V(u32 reg) const { return eval.VectorReg(reg, 1); }
    f32 VF(u32 reg) const { return std::bit_cast<f32>(V(reg)); }
};

TEST_F(FetchShaderTest, TheCallReadsEachAttributeIntoItsRegisters) {
    PutCode(Program({LOAD_X4, FETCH_XYZW, "buffer_load_format_x v8, v1, s[8:11], 0 idxen offset:12",
                     SETPC}));
    PutSharp(4, Sharp(0x1000));
    FetchTranslation t{info};
    t.Emit();
    EXPECT_TRUE(info.has_fetch_shader);
    EXPECT_EQ(info.fetch_shader_sgpr, 4u);
    ASSERT_TRUE(t.translator.fetch_layout);
    EXPECT_EQ(t.translator.fetch_layout->attributes.size(), 2u);
    t.Input(0, {std::bit_cast<u32>(1.5f), std::bit_cast<u32>(2.5f), std::bit_cast<u32>(3.5f),
                std::bit_cast<u32>(4.5f)});
    t.Input(1, {std::bit_cast<u32>(9.0f), 0, 0, 0});
    t.Run();
    EXPECT_EQ(t.VF(4), 1.5f);
    EXPECT_EQ(t.VF(5), 2.5f);
    EXPECT_EQ(t.VF(6), 3.5f);
    EXPECT_EQ(t.VF(7), 4.5f);
    EXPECT_EQ(t.VF(8), 9.0f);
    EXPECT_EQ(t.V(9), 0xDEADBEEFu); // one component: nothing after it
}

TEST_F(FetchShaderTest, NumberFormatsConvertAsTheTableSays) {
    struct Case {
        u32 number_format;
        u32 data_format;
        u32 input;
        f32 expected;
    };
    const std::vector<Case> cases{
        {2, 10, 200, 200.0f},                                     // unsigned scaled
        {3, 12, static_cast<u32>(-5), -5.0f},                     // signed scaled
        {6, 1, static_cast<u32>(-128), -255.0f / 255.0f},         // no-zero, 8-bit
        {6, 10, 127, 255.0f / 255.0f},                            // no-zero, 8_8_8_8
        {6, 2, 7, 15.0f / 65535.0f},                              // no-zero, 16-bit
        {0, 4, 0x80000000u, 0.5f},                                // 32-bit unsigned normalised
        {0, 14, 0x40000000u, 0.25f},                              // the same, four components
        {0, 10, std::bit_cast<u32>(0.75f), 0.75f},                // 8-bit unorm: no conversion
        {7, 14, std::bit_cast<u32>(-2.0f), -2.0f},                // float: none
        {4, 4, std::bit_cast<u32>(1.25f), 1.25f},                 // uint: the bits pass
    };
    for (const Case& c : cases) {
        PutCode(Program({LOAD_X4, FETCH_XYZW, SETPC}));
        PutSharp(4, Sharp(0, {4, 5, 6, 7}, c.number_format, c.data_format));
        FetchTranslation t{info};
        t.Emit();
        t.Input(0, {c.input, c.input, c.input, c.input});
        t.Run();
        EXPECT_EQ(t.VF(4), c.expected) << c.number_format << " " << c.data_format;
    }
    EXPECT_EXIT(
        {
            PutCode(Program({LOAD_X4, FETCH_XYZW, SETPC}));
            PutSharp(4, Sharp(0, {4, 5, 6, 7}, 6, 4));
            FetchTranslation t{info};
            t.Emit();
        },
        ExitedWithCode(23), StopPattern("Unreachable code!\ndata_fmt = 4"));
}

TEST_F(FetchShaderTest, SwizzlesFollowTheSelectsAndTheDataFormat) {
    struct Case {
        std::array<u32, 4> select;
        u32 data_format;
        std::array<f32, 4> expected;
    };
    // Inputs x = 1, y = 2, z = 3, w = 4.
    const std::vector<Case> cases{
        {{4, 5, 6, 7}, 8, {4, 3, 2, 1}},  // 10_10_10_2: (w, z, y, x)
        {{4, 5, 6, 7}, 7, {3, 2, 1, 4}},  // 11_11_10: (z, y, x, w)
        {{7, 0, 0, 1}, 4, {1, 0, 0, 1}},  // one component: alpha reads red
        {{7, 0, 2, 3}, 14, {4, 0, 0, 0}}, // selects 2 and 3 give zero
        {{5, 1, 4, 6}, 14, {2, 1, 1, 3}},
    };
    for (const Case& c : cases) {
        PutCode(Program({LOAD_X4, FETCH_XYZW, SETPC}));
        PutSharp(4, Sharp(0, c.select, 7, c.data_format));
        FetchTranslation t{info};
        t.Emit();
        t.Input(0, {std::bit_cast<u32>(1.0f), std::bit_cast<u32>(2.0f), std::bit_cast<u32>(3.0f),
                    std::bit_cast<u32>(4.0f)});
        t.Run();
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(t.VF(4 + i), c.expected[i]) << c.data_format << " component " << i;
        }
    }
}

TEST_F(FetchShaderTest, TheCallStopsWithoutALayoutAndPastParam31) {
    PutCode(Program({LOAD_X4, FETCH_XYZW, SETPC}));
    FetchSharpCapture empty;
    empty.info = &info;
    EXPECT_EXIT(
        {
            ThreadFetchSharpCapture() = &empty;
            FetchTranslation t{info};
            t.Emit();
        },
        ExitedWithCode(23), StopPattern("Assertion Failed!"));
    std::vector<std::string_view> lines{LOAD_X4};
    for (int i = 0; i < 33; ++i) {
        lines.push_back("buffer_load_format_x v8, v1, s[8:11], 0 idxen offset:12");
    }
    lines.push_back(SETPC);
    PutCode(Program(lines));
    EXPECT_EXIT(
        {
            FetchTranslation t{info};
            t.Emit();
        },
        ExitedWithCode(23), StopPattern("Unreachable code!\nOverflow on register arithmetic"));
}

/// In a fresh child: with ZQ_DUMP_SHADERS=1 the call writes the fetch shader's bytes, and only
/// those, to dumps/vs_{hash}.fetch.bin; exits 0 when the file holds exactly them.
[[noreturn]] void DumpInChild(Info& info, const std::function<void(const std::vector<u32>&)>& put) {
    char pattern[] = "/tmp/zq_fetch_dump_XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    setenv("ZQ_GPU_USER_DIR", dir.c_str(), 1);
    setenv("ZQ_DUMP_SHADERS", "1", 1);
    if (!Common::InitUserPaths()) {
        std::_Exit(2);
    }
    const std::vector<u32> code = Program({LOAD_X4, FETCH_XYZW, SETPC});
    std::vector<u32> padded = code;
    padded.push_back(0xBF800000); // a word after the return is not part of it
    put(padded);
    FetchTranslation t{info};
    t.Emit();
    const std::filesystem::path path =
        Common::GetUserPath(Common::ShaderDir) / "dumps" / "vs_0x000000001234abcd.fetch.bin";
    std::ifstream file{path, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    const bool same = bytes.size() == code.size() * 4 &&
                      std::memcmp(bytes.data(), code.data(), bytes.size()) == 0;
    std::filesystem::remove_all(dir);
    std::_Exit(same ? 0 : 1);
}

TEST_F(FetchShaderTest, TheDumpHoldsTheFetchShadersBytes) {
    ::TestSupport::FreshProcess fresh;
    const auto put = [this](const std::vector<u32>& words) { PutCode(words); };
    EXPECT_EXIT(DumpInChild(info, put), ExitedWithCode(0), "");
}

TEST_F(FetchShaderTest, GuestCodeRunningOutOfMemoryStopsAndUnmappedTablesReadZeros) {
    // Instructions up to the end of the mapping and no return: a clean stop naming the address.
    const u64 start = MAPPED - 16;
    PutCode(Program({"s_nop 0", "s_nop 0", "s_nop 0", "s_nop 0"}), start);
    SetPair(4, window_ + start);
    EXPECT_EXIT(static_cast<void>(ParseFetchShader(info)), ExitedWithCode(23),
                StopPattern(fmt::format("Assertion Failed!\nFetch shader at {:#x} has no "
                                        "S_SETPC_B64 in the 16 bytes of guest memory accessible "
                                        "there",
                                        window_ + start)));
    // An address in no mapping at all.
    SetPair(4, window_ + MAPPED + 0x100000);
    EXPECT_EXIT(static_cast<void>(ParseFetchShader(info)), ExitedWithCode(23),
                StopPattern(fmt::format("Assertion Failed!\nFetch shader at {:#x} has no "
                                        "S_SETPC_B64 in the 0 bytes of guest memory accessible "
                                        "there",
                                        window_ + MAPPED + 0x100000)));

    // A V# table pointer into unmapped memory: the V# reads as zeros (then moved by the offset).
    SetPair(4, window_ + CODE);
    PutCode(Program({LOAD_X4, "buffer_load_format_xyzw v[4:7], v3, s[12:15], 0 idxen offset:16",
                     SETPC}));
    const auto layout = ParseFetchShader(info);
    ASSERT_TRUE(layout);
    SetPair(0, window_ + MAPPED + 0x100000);
    EXPECT_EQ(GetSharp(layout->attributes[0], info), (FetchSharp{{16, 0}}));
}

TEST_F(FetchShaderTest, AWideLoadsUpperHalfResolvesAndRegistersOutsideTheUserDataStop) {
    PutCode(Program({"s_load_dwordx8 s[8:15], s[2:3], 0x0",
                     "buffer_load_format_xy v[6:7], v0, s[12:15], 0 idxen", SETPC}));
    PutSharp(4, Sharp(0x7700));
    const auto layout = ParseFetchShader(info);
    ASSERT_TRUE(layout);
    EXPECT_EQ(GetSharp(layout->attributes[0], info), Sharp(0x7700));
    // A fetch shader address beyond the user data stops instead of reading past it.
    info.fetch_shader_sgpr = 15;
    EXPECT_EXIT(static_cast<void>(ParseFetchShader(info)), ExitedWithCode(23),
                StopPattern("Assertion Failed!\nFetch shader address in s[15:16] lies outside "
                            "the 16 user-data registers"));
}

TEST_F(FetchShaderTest, OnlyTheLoadedComponentsAreWrittenUpToV255) {
    // Two two-component attributes, v6 first, then v4: both survive.
    PutCode(Program({"s_load_dwordx8 s[8:15], s[2:3], 0x0",
                     "buffer_load_format_xy v[6:7], v0, s[12:15], 0 idxen",
                     "buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen", SETPC}));
    PutSharp(0, Sharp(0));
    PutSharp(4, Sharp(0));
    {
        FetchTranslation t{info};
        t.Emit();
        t.Input(0, {std::bit_cast<u32>(6.0f), std::bit_cast<u32>(7.0f), 0, 0});
        t.Input(1, {std::bit_cast<u32>(4.0f), std::bit_cast<u32>(5.0f), 0, 0});
        t.Run();
        EXPECT_EQ(t.VF(4), 4.0f);
        EXPECT_EQ(t.VF(5), 5.0f);
        EXPECT_EQ(t.VF(6), 6.0f);
        EXPECT_EQ(t.VF(7), 7.0f);
        EXPECT_EQ(t.V(8), 0xDEADBEEFu);
    }
    PutCode(Program({LOAD_X4, "buffer_load_format_xyzw v[252:255], v0, s[8:11], 0 idxen",
                     SETPC}));
    FetchTranslation t{info};
    t.Emit();
    t.Input(0, {1, 2, 3, 4});
    t.Run();
    EXPECT_EQ(t.V(252), 1u);
    EXPECT_EQ(t.V(255), 4u);
}

TEST_F(FetchShaderTest, MutatedFetchShadersParseTranslateOrStopCleanly) {
    enum Phase : char { Parsing = 'p', Translating = 't', Done = 'd' };
    const std::vector<u32> base = Program(
        {"s_load_dwordx8 s[8:15], s[2:3], 0x0", "v_add_i32_e32 v0, vcc, s5, v0",
         "buffer_load_format_xyzw v[4:7], v3, s[12:15], 0 idxen offset:16",
         "tbuffer_load_format_xy v[4:5], v0, s[8:11], 0 "
         "format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_UINT] idxen",
         "buffer_load_format_x v8, v1, s[8:11], 0 idxen offset:12", "s_waitcnt vmcnt(0)",
         SETPC});
    for (u32 i = 0; i < 16; ++i) {
        PutSharp(4 * i, Sharp(0x100 * i, {4, 5, 6, 7}, i % 8, i));
    }
    u32 done = 0;
    u32 stops = 0;
    const ::TestSupport::FuzzRun run = ::TestSupport::RunFuzzCases(20261214, 300, [&](auto& c) {
        std::vector<u32> words = base;
        MutateCodeWords(c.rng, words);
        c.Keep(words);
        // The code ends at the mapping's end, so a lost return runs out of memory.
        const u64 start = MAPPED - 4 * words.size();
        PutCode(words, start);
        SetPair(4, window_ + start);
        const ::TestSupport::PhasedChildResult outcome =
            ::TestSupport::RunPhasedChild(Parsing, [&](const auto& mark) {
                static_cast<void>(ParseFetchShader(info));
                mark(Translating);
                FetchTranslation t{info};
                t.Emit();
                mark(Done);
            });
        ASSERT_TRUE(outcome.clean) << "crashed in phase " << outcome.phase;
        done += outcome.phase == Done;
        stops += !outcome.success;
    });
    if (run.Complete()) {
        EXPECT_GT(done, 20u);
        EXPECT_GT(stops, 20u);
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
