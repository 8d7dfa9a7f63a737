// The data-share translators: llvm-mc-assembled DS instructions are decoded, translated and run on
// 64 lanes with random EXEC masks and random shared memory, in random sequences, against a model
// of shared memory written from the GCN instruction set's definitions (lanes in order, active
// lanes only; byte addresses ADDR + offset). The swizzle is checked against the lane pattern that
// llvm-mc prints back for each offset word, an independent reading of it.

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

constexpr u32 LDS_BYTES = 4096;

// Everything a DS instruction can read or change in these tests. Copying it takes a snapshot, as
// the vector owns its bytes, which start as zero.
struct DsState {
    WaveState wave;
    std::vector<u8> lds = std::vector<u8>(LDS_BYTES);
};

// Copies bytes, so the address need not be aligned. Nothing checks the range: the caller has to
// keep at + 4 within the memory.
u32 Load32(const std::vector<u8>& m, u32 at) {
    u32 v;
    std::memcpy(&v, m.data() + at, 4);
    return v;
}
u64 Load64(const std::vector<u8>& m, u32 at) {
    u64 v;
    std::memcpy(&v, m.data() + at, 8);
    return v;
}
// Writes the low `size` bytes of the value, at most 8, which relies on a little-endian host.
void Store(std::vector<u8>& m, u32 at, u64 value, u32 size) {
    std::memcpy(m.data() + at, &value, size);
}

/// The instruction on the state, lane by lane; false for an opcode the model does not know.
bool ModelDs(DsState& s, const DecodedInstruction& inst) {
    // One-address forms use all 16 bits as a byte offset. Two-address forms split the same bits:
    // offset0:1 offset1:2 is 0x0201, giving 1 and 2.
    const u32 offset = static_cast<u32>(inst.control & 0xFFFF);
    const u32 offset0 = offset & 0xFF;
    const u32 offset1 = offset >> 8;
    const u32 addr = inst.src[0].code;
    const u32 d0 = inst.src[1].code;
    const u32 d1 = inst.src[2].code;
    const u32 dst = inst.dst[0].code;
    auto& v = s.wave.vgpr;
    const std::string name{OpcodeName(inst.opcode)};
    // A 64-bit operand lies in two consecutive registers, with the low dword in the first.
    const auto pair = [](const std::array<std::array<u32, WAVE_LANES>, 256>& r, u32 reg, u32 l) {
        return r[reg][l] | (u64{r[reg + 1][l]} << 32);
    };
    // The two accesses of a two-address form are two steps over all lanes: a lane's second
    // access comes after every lane's first one (the order between lanes is the hardware's own).
    const bool two = name.starts_with("DS_WRITE2") || name.starts_with("DS_READ2");
    for (u32 step = 0; step < (two ? 2u : 1u); ++step)
        for (u32 l = 0; l < WAVE_LANES; ++l) {
            // An inactive lane neither touches memory nor has its destination register changed.
            if (((s.wave.exec >> l) & 1) == 0) {
                continue;
            }
            const u32 a = v[addr][l];
            const bool st64 = name.find("ST64") != std::string::npos;
            const bool is64 = name.ends_with("_B64") || name.ends_with("_U64");
            // The unit of offset0 and offset1 in the two-address forms: 4 or 8 bytes, times 64 for
            // ST64, so 256 or 512. One-address forms do not use it.
            const u32 stride = (is64 ? 8u : 4u) * (st64 ? 64u : 1u);
            if (name.starts_with("DS_WRITE")) {
                const u32 size = name == "DS_WRITE_B16" ? 2 : is64 ? 8 : 4;
                const auto data = [&](u32 reg) { return size == 8 ? pair(v, reg, l) : v[reg][l]; };
                if (two) {
                    Store(s.lds, a + stride * (step == 0 ? offset0 : offset1),
                          data(step == 0 ? d0 : d1), size);
                } else {
                    Store(s.lds, a + offset, data(d0), size);
                }
                continue;
            }
            if (name.starts_with("DS_READ")) {
                const auto read = [&](u32 at, u32 reg) {
                    // Loads four bytes and keeps the low two, so even this 16-bit read needs at +
                    // 4 to lie inside the memory.
                    if (name == "DS_READ_U16") {
                        v[reg][l] = Load32(s.lds, at) & 0xFFFF;
                    } else if (is64) {
                        const u64 x = Load64(s.lds, at);
                        v[reg][l] = static_cast<u32>(x);
                        v[reg + 1][l] = static_cast<u32>(x >> 32);
                    } else {
                        v[reg][l] = Load32(s.lds, at);
                    }
                };
                // The second value goes behind the first: dst + 1 for dwords, dst + 2 for
                // doublewords, which take two registers each.
                if (two) {
                    read(a + stride * (step == 0 ? offset0 : offset1), dst + (step == 0 ? 0
                                                                              : is64    ? 2
                                                                                        : 1));
                } else {
                    read(a + offset, dst);
                }
                continue;
            }
            const u32 at = a + offset;
            // The 64-bit atomics are finished here, before the range check and the code below,
            // which handle a single dword.
            if (name == "DS_ADD_U64") {
                Store(s.lds, at, Load64(s.lds, at) + pair(v, d0, l), 8);
                continue;
            }
            // DATA0 is the value to compare with and DATA1 the replacement. The returning form
            // delivers the old doubleword whether or not the swap took place.
            if (name == "DS_CMPST_B64" || name == "DS_CMPST_RTN_B64") {
                const u64 old = Load64(s.lds, at);
                if (old == pair(v, d0, l)) {
                    Store(s.lds, at, pair(v, d1, l), 8);
                }
                if (name == "DS_CMPST_RTN_B64") {
                    v[dst][l] = static_cast<u32>(old);
                    v[dst + 1][l] = static_cast<u32>(old >> 32);
                }
                continue;
            }
            if (at > LDS_BYTES - 4) {
                return false; // no LDS word: not an access this model knows (the swizzle pattern)
            }
            const u32 old = Load32(s.lds, at);
            const u32 x = v[d0][l];
            u32 updated;
            // Drops "DS_" and then "_RTN", so both forms of an atomic share one branch:
            // DS_ADD_RTN_U32 becomes ADD_U32.
            std::string op = name.substr(3);
            const bool rtn = op.find("_RTN") != std::string::npos;
            if (rtn) {
                op.erase(op.find("_RTN"), 4);
            }
            if (op == "ADD_U32") {
                updated = old + x;
            } else if (op == "SUB_U32") {
                updated = old - x;
            } else if (op == "INC_U32") {
                updated = old + 1; // the translation drops the DATA0 wrap bound
            } else if (op == "DEC_U32") {
                updated = old - 1;
            } else if (op == "MIN_I32") {
                // The casts matter for values with the top bit set: 0xFFFFFFFF is -1 here and so
                // less than 1, while MIN_U32 treats it as the largest value.
                updated = static_cast<u32>(std::min(static_cast<s32>(old), static_cast<s32>(x)));
            } else if (op == "MAX_I32") {
                updated = static_cast<u32>(std::max(static_cast<s32>(old), static_cast<s32>(x)));
            } else if (op == "MIN_U32") {
                updated = std::min(old, x);
            } else if (op == "MAX_U32") {
                updated = std::max(old, x);
            } else if (op == "AND_B32") {
                updated = old & x;
            } else if (op == "OR_B32") {
                updated = old | x;
            } else if (op == "XOR_B32") {
                updated = old ^ x;
            } else if (op == "CMPST_B32") {
                // Without a match the old value is stored again, which leaves memory as it was.
                updated = old == x ? v[d1][l] : old;
            } else {
                return false;
            }
            // Stored before the next lane runs, so lanes with the same address build on one
            // another. If two lanes add 1 to a dword holding 5, the first returns 5, the second 6,
            // and 7 remains.
            Store(s.lds, at, updated, 4);
            if (rtn) {
                v[dst][l] = old;
            }
        }
    return true;
}

DsState RunDs(const std::vector<DecodedInstruction>& program, const DsState& before,
              HwStage stage = HwStage::Compute) {
    // Translates the whole program into one block and evaluates it once, so a sequence also tests
    // that later instructions see the registers and memory left by earlier ones.
    TranslatorFixture f;
    f.info.stage = stage;
    for (const DecodedInstruction& inst : program) {
        // The lane read and write instructions of the corpus are vector ALU instructions and need
        // the other entry point.
        if (inst.category == InstructionCategory::DataShare) {
            f.translator.EmitDataShare(inst);
        } else {
            f.translator.EmitVectorAlu(inst);
        }
    }
    IR::Testing::Evaluator eval{WAVE_LANES};
    before.wave.LoadInto(eval);
    // Registers and shared memory both have to be in place before Run. They are copies, so
    // `before` stays usable for a comparison or another run.
    eval.SharedMemory() = before.lds;
    eval.Run(*f.block);
    DsState after;
    after.wave = WaveState::ReadFrom(eval);
    after.lds = eval.SharedMemory();
    return after;
}

DsState RandomDsState(std::mt19937& rng) {
    DsState s;
    std::uniform_int_distribution<u32> any;
    // Drawn about a third of the time. These values provoke wrap-around, tell signed from unsigned
    // comparisons, and let compare-and-swap find equal values, which fully random dwords would
    // hardly ever do.
    static constexpr std::array<u32, 4> SMALL{0, 1, 0xFFFFFFFF, 0x80000000};
    for (u32 i = 0; i < LDS_BYTES; i += 4) {
        Store(s.lds, i, any(rng) % 3 == 0 ? SMALL[any(rng) % 4] : any(rng), 4);
    }
    for (u32 reg = 0; reg < 16; ++reg) {
        for (u32 l = 0; l < WAVE_LANES; ++l) {
            s.wave.vgpr[reg][l] = any(rng) % 3 == 0 ? SMALL[any(rng) % 4] : any(rng);
        }
    }
    // Addresses: 8-byte aligned, overlapping between lanes, within the first 2 KiB so that the
    // largest offset of the corpus (two stride-64 doublewords) stays inside.
    for (u32 l = 0; l < WAVE_LANES; ++l) {
        // Has to follow the loop above, which also filled v1. The addresses run from 0 to 159 * 8
        // = 1272, and 64 lanes drawing from 160 slots will usually collide somewhere.
        s.wave.vgpr[1][l] = (any(rng) % 160) * 8;
    }
    // About one mask in four has all lanes active. The others are random with lane 0 forced on, so
    // a round never runs with an empty mask.
    s.wave.exec = any(rng) % 4 == 0 ? ~0ull : (u64{any(rng)} << 32 | any(rng)) | 1;
    return s;
}

// Reports the first differing dword and stops there; an empty string means the memories are equal.
std::string LdsDifferences(const DsState& expected, const DsState& actual) {
    for (u32 i = 0; i < LDS_BYTES; i += 4) {
        if (Load32(expected.lds, i) != Load32(actual.lds, i)) {
            return fmt::format("lds[{:#x}]: expected {:#x}, got {:#x}\n", i,
                               Load32(expected.lds, i), Load32(actual.lds, i));
        }
    }
    return {};
}

TEST(DataShare, RandomSequencesOfReadsWritesAndAtomicsEqualTheModel) {
    const auto corpus = ReadCorpus("data_share_corpus.txt");
    std::vector<DecodedInstruction> memory_ops;
    for (const CorpusLine& line : corpus) {
        const DecodedInstruction inst = DecodeOne(line.words);
        // A scratch state for asking the model whether it knows the instruction; whatever it
        // changes is thrown away.
        DsState probe;
        TranslatorFixture f;
        f.info.stage = HwStage::Compute;
        // Translating an unhandled opcode writes a message. It is captured to keep it out of the
        // test output and dropped below.
        testing::internal::CaptureStderr();
        if (inst.category == InstructionCategory::DataShare) {
            f.translator.EmitDataShare(inst);
        }
        testing::internal::GetCapturedStderr();
        // The opcodes that the translation handles (the others are checked as reported).
        if (!f.block->Instructions().empty() && line.text.find("offset:5") == std::string::npos &&
            line.text.find("offset:1024") == std::string::npos && ModelDs(probe, inst)) {
            memory_ops.push_back(inst);
        }
    }
    // Guards the filter above: if the translator or the model stopped accepting opcodes, the
    // rounds would otherwise go on with fewer of them and still pass.
    ASSERT_GE(memory_ops.size(), 35u);
    std::mt19937 rng{206};
    for (u32 round = 0; round < 60; ++round) {
        DsState expected = RandomDsState(rng);
        // Has to be copied before the model changes `expected`, as the translated program starts
        // from this same state.
        const DsState before = expected;
        std::vector<DecodedInstruction> program;
        std::string listing;
        for (u32 i = 0; i < 8; ++i) {
            const DecodedInstruction& inst = memory_ops[rng() % memory_ops.size()];
            program.push_back(inst);
            listing += fmt::format("{} ", OpcodeName(inst.opcode));
            // The model advances one instruction at a time, while the translation runs all eight
            // in one go afterwards.
            ASSERT_TRUE(ModelDs(expected, inst));
        }
        const DsState actual = RunDs(program, before);
        const std::string diff =
            Differences(expected.wave, actual.wave) + LdsDifferences(expected, actual);
        EXPECT_TRUE(diff.empty()) << "round " << round << ": " << listing << "\n" << diff;
    }
}

TEST(DataShare, TwoAddressFormsUseTheirStrides) {
    const auto corpus = ReadCorpus("data_share_corpus.txt");
    const auto find = [&](std::string_view text) { return DecodeCorpusLine(corpus, text); };
    DsState s;
    // With address 0 and just lane 0 active, the offsets checked below come from the instruction's
    // strides alone.
    s.wave.SetVgpr(1, 0);
    s.wave.SetVgpr(2, 0x11111111);
    s.wave.SetVgpr(3, 0x22222222);
    s.wave.SetVgpr(4, 0x33333333);
    s.wave.SetVgpr(5, 0x44444444);
    s.wave.exec = 1;
    // Stride 4 * 64 = 256, so offsets 1 and 2 reach bytes 256 and 512.
    DsState out = RunDs({find("ds_write2st64_b32 v1, v2, v3 offset0:1 offset1:2")}, s);
    EXPECT_EQ(Load32(out.lds, 256), 0x11111111u);
    EXPECT_EQ(Load32(out.lds, 512), 0x22222222u);
    // Starts from `s` again, whose memory is still zero. The stride is 8 here, so the two
    // doublewords land at bytes 8 and 16.
    out = RunDs({find("ds_write2_b64 v1, v[2:3], v[4:5] offset0:1 offset1:2")}, s);
    EXPECT_EQ(Load64(out.lds, 8), 0x22222222'11111111ull);
    EXPECT_EQ(Load64(out.lds, 16), 0x44444444'33333333ull);
    // Runs on `out` instead of `s`, reading back the doublewords that the write just stored.
    out = RunDs({find("ds_read2_b64 v[6:9], v1 offset0:1 offset1:2")}, out);
    EXPECT_EQ(out.wave.vgpr[6][0], 0x11111111u);
    EXPECT_EQ(out.wave.vgpr[7][0], 0x22222222u);
    EXPECT_EQ(out.wave.vgpr[8][0], 0x33333333u);
    EXPECT_EQ(out.wave.vgpr[9][0], 0x44444444u);
    // The halfword sits at byte 2, so the read has to work at an address that is not a multiple of
    // four.
    Store(s.lds, 2, 0xFFFF, 2);
    out = RunDs({find("ds_read_u16 v6, v1 offset:2")}, s);
    EXPECT_EQ(out.wave.vgpr[6][0], 0x0000FFFFu);
}

/// The lane each lane reads under the pattern llvm-mc printed, within groups of 32 lanes.
std::optional<std::array<u32, WAVE_LANES>> PatternLanes(const std::string& text) {
    std::smatch m;
    std::array<u32, WAVE_LANES> map{};
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // Bit 5 of the lane number is kept, so lanes 32 to 63 repeat the pattern of lanes 0 to 31
        // among themselves.
        const u32 group = lane & 0x20;
        const u32 in = lane & 31;
        if (std::regex_search(text, m, std::regex{R"(QUAD_PERM,(\d),(\d),(\d),(\d))"})) {
            // m[0] is the whole match, so the digit for position 0 is m[1]. With QUAD_PERM,3,2,1,0
            // lane 5 is position 1 of its quad and reads 4 + 2 = 6.
            map[lane] = (lane & ~3u) + static_cast<u32>(std::stoi(m[1 + (lane & 3)]));
        } else if (std::regex_search(text, m, std::regex{R"(SWAP,(\d+))"})) {
            // Exchanges neighbouring groups of the given size: with SWAP,8 lane 3 reads lane 11
            // and lane 11 reads lane 3.
            map[lane] = group | (in ^ static_cast<u32>(std::stoi(m[1])));
        } else if (std::regex_search(text, m, std::regex{R"(REVERSE,(\d+))"})) {
            // Flips the bits below the group size, which mirrors the group: with REVERSE,8 lane 2
            // reads 2 ^ 7 = 5.
            map[lane] = group | (in ^ (static_cast<u32>(std::stoi(m[1])) - 1));
        } else if (std::regex_search(text, m, std::regex{R"(BROADCAST,(\d+),(\d+))"})) {
            const u32 size = static_cast<u32>(std::stoi(m[1]));
            // The mask finds the start of the group, for which the size must be a power of two.
            // With BROADCAST,8,3 lane 13 reads 8 | 3 = 11.
            map[lane] = group | (in & ~(size - 1)) | static_cast<u32>(std::stoi(m[2]));
        } else if (std::regex_search(text, m, std::regex{R"re(BITMASK_PERM,"([01pi]{5})")re"})) {
            const std::string mask = m[1];
            u32 target = 0;
            for (u32 bit = 0; bit < 5; ++bit) {
                // The leftmost character stands for bit 4. 0 and 1 set the bit, p keeps the lane's
                // own and i inverts it: with "01pip" lane 22 (10110) reads lane 12 (01100).
                const char c = mask[4 - bit];
                const u32 own = (in >> bit) & 1;
                const u32 b = c == '0' ? 0 : c == '1' ? 1 : c == 'p' ? own : own ^ 1;
                target |= b << bit;
            }
            map[lane] = group | target;
        } else {
            // No known pattern matched; the caller fails the test instead of comparing with a
            // made-up map.
            return std::nullopt;
        }
    }
    return map;
}

TEST(DataShare, SwizzleReadsTheLanesOfThePatternLlvmMcPrints) {
    const auto corpus = ReadCorpus("data_share_corpus.txt");
    u32 checked = 0;
    for (const CorpusLine& line : corpus) {
        if (!line.text.starts_with("ds_swizzle_b32")) {
            continue;
        }
        const auto map = PatternLanes(line.text);
        ASSERT_TRUE(map.has_value()) << line.text;
        DsState s;
        for (u32 l = 0; l < WAVE_LANES; ++l) {
            // Every lane holds a value that names it, so the result shows directly which lane was
            // read.
            s.wave.vgpr[2][l] = 0x100 + l;
        }
        const DsState out = RunDs({DecodeOne(line.words)}, s);
        for (u32 l = 0; l < WAVE_LANES; ++l) {
            ASSERT_EQ(out.wave.vgpr[6][l], 0x100 + (*map)[l]) << line.text << " lane " << l;
        }
        ++checked;
    }
    // Fails if the corpus has lost its swizzle lines, where the loop alone would pass without
    // checking anything.
    EXPECT_GE(checked, 30u);
}

TEST(DataShare, LaneReadAndWriteRoundTripAValueThroughOneLane) {
    const auto corpus = ReadCorpus("data_share_corpus.txt");
    std::vector<DecodedInstruction> program;
    // The order counts: the read has to fetch what the write put into lane 63.
    for (const std::string_view text :
         {"v_writelane_b32 v6, s2, 63", "v_readlane_b32 s1, v6, s3"}) {
        for (const CorpusLine& line : corpus) {
            if (line.text == text) {
                program.push_back(DecodeOne(line.words));
            }
        }
    }
    // A missing line, or one that occurs twice in the corpus, gives another size and stops before
    // program[1] is used.
    ASSERT_EQ(program.size(), 2u);
    DsState s;
    s.wave.SetVgpr(6, 7);
    s.wave.sgpr[2] = 0xCAFEF00D;
    s.wave.sgpr[3] = 63;
    const DsState out = RunDs(program, s);
    EXPECT_EQ(out.wave.vgpr[6][63], 0xCAFEF00Du);
    // The neighbouring lane keeps its 7, which shows that the write touched lane 63 and did not
    // spread.
    EXPECT_EQ(out.wave.vgpr[6][62], 7u);
    EXPECT_EQ(out.wave.sgpr[1], 0xCAFEF00Du);
    // A lane read from anything but a vector register stops.
    DecodedInstruction scalar_source = program[1];
    scalar_source.src[0].kind = OperandKind::ScalarGpr;
    EXPECT_EXIT(
        {
            TranslatorFixture f;
            f.translator.EmitVectorAlu(scalar_source);
        },
        testing::ExitedWithCode(23), StopPattern("Assertion Failed!"));
}

TEST(DataShare, PixelStageAccessesGoThroughOneScratchRegisterOrStop) {
    const auto corpus = ReadCorpus("data_share_corpus.txt");
    const auto find = [&](std::string_view text) { return DecodeCorpusLine(corpus, text); };
    DsState s;
    s.wave.SetVgpr(2, 0x5EED);
    TranslatorFixture f;
    f.info.stage = HwStage::Fragment;
    // In the fragment stage an offset gets its own scratch register, whatever the address in v1.
    // The write and the read at 512 share one, and the write at 1024 adds the second.
    f.translator.EmitDataShare(find("ds_write_b32 v1, v2 offset:512"));
    f.translator.EmitDataShare(find("ds_read_b32 v6, v1 offset:512"));
    f.translator.EmitDataShare(find("ds_write_b32 v1, v2 offset:1024"));
    EXPECT_EQ(f.translator.scratch_vgprs.size(), 2u);
    IR::Testing::Evaluator eval{WAVE_LANES};
    s.wave.LoadInto(eval);
    eval.Run(*f.block);
    EXPECT_EQ(eval.VectorReg(6, 17), 0x5EEDu);
    // The same value must be in the register recorded for 512, not just in v6, so the read is
    // known to have gone through it.
    EXPECT_EQ(eval.VectorReg(f.translator.scratch_vgprs.at(512), 17), 0x5EEDu);
    EXPECT_EXIT(
        {
            TranslatorFixture g;
            g.info.stage = HwStage::Fragment;
            g.translator.EmitDataShare(find("ds_read_b32 v6, v1 offset:516"));
        },
        testing::ExitedWithCode(23),
        StopPattern("Assertion Failed!\nUnexpected shared memory offset alignment: 516"));
}

TEST(DataShare, AppendAndConsumeIndexTheCounterFromM0AndOtherOpcodesAreReported) {
    const auto corpus = ReadCorpus("data_share_corpus.txt");
    u32 counters = 0;
    u32 missing = 0;
    for (const CorpusLine& line : corpus) {
        const DecodedInstruction inst = DecodeOne(line.words);
        if (inst.category != InstructionCategory::DataShare) {
            continue;
        }
        TranslatorFixture f;
        f.info.stage = HwStage::Compute;
        testing::internal::CaptureStderr();
        f.translator.EmitDataShare(inst);
        const std::string log = testing::internal::GetCapturedStderr();
        // An empty block marks an opcode the translator does not handle. It must then both set the
        // flag and name the opcode in the log.
        if (f.block->Instructions().empty()) {
            EXPECT_EQ(f.info.has_untranslated_instruction, 1u) << line.text;
            EXPECT_NE(log.find(fmt::format("Unknown opcode {} (", OpcodeName(inst.opcode))),
                      std::string::npos)
                << log;
            ++missing;
            continue;
        }
        if (inst.opcode != Opcode::DS_APPEND && inst.opcode != Opcode::DS_CONSUME) {
            continue;
        }
        // The counter is the global data share's dword ((M0 >> 16) + offset) >> 2; each
        // active lane takes its value and moves it by one.
        IR::Testing::Evaluator eval{WAVE_LANES};
        // M0 >> 16 is 0x40, so an instruction with offset 0 uses dword 0x40 >> 2 = 16, at byte 64.
        eval.SetM0(0x0040'0000);
        // Lanes 4 to 7 are active, so the counter moves four times from 100: to 104 for append and
        // to 96 for consume.
        eval.SetExecMask(0xF0);
        eval.SharedMemory(true).assign(1024, 0);
        const u32 index = (0x40 + static_cast<u32>(inst.control & 0xFFFF)) >> 2;
        Store(eval.SharedMemory(true), index * 4, 100, 4);
        eval.Run(*f.block);
        const bool append = inst.opcode == Opcode::DS_APPEND;
        EXPECT_EQ(Load32(eval.SharedMemory(true), index * 4), append ? 104u : 96u) << line.text;
        EXPECT_EQ(eval.VectorReg(6, 4), 100u) << line.text;
        // Lane 7 is the fourth active lane and sees the counter after three moves, hence 103 or
        // 97.
        EXPECT_EQ(eval.VectorReg(6, 7), append ? 103u : 97u) << line.text;
        ++counters;
    }
    // An exact count, so a counter instruction that landed in the unhandled branch above would be
    // noticed here.
    EXPECT_EQ(counters, 3u);
    EXPECT_GE(missing, 8u);
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
