// The vector ALU corpus (llvm-mc's words) through the whole recompiler on the Vulkan device: every
// instruction whose lanes compute apart from each other (vector, scalar and constant sources, a
// vector destination) runs in a compute shader of 64 invocations that loads v0-v7 from a buffer,
// executes it and stores its destination; the values must equal the instruction-set model of the
// translator tests run on the same registers. Instructions that read other lanes, M0 or the lane
// masks, and the transcendental approximations whose host precision differs, are left to the
// evaluator tests.

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/frontend/translate/translator_test_support.h"
#include "shader_recompiler/recompiler/device_stage.h"

namespace Shader::RecompilerTest {
namespace {

using Gcn::TranslatorTest::AsmInstruction;
using Gcn::TranslatorTest::AsmOperand;
using Gcn::TranslatorTest::WaveState;

constexpr u32 INPUT_REGS = 8; ///< v0-v7 are loaded from the input buffer
constexpr u32 CASES_PER_SHADER = 48;
constexpr u32 SCRATCH_SGPR = 95; ///< the buffer offsets of the harness code

/// The opcodes this test leaves out, each with its reason; everything else in the corpus whose
/// lanes compute apart runs on the device.
std::string_view LeftOutReason(const std::string& name) {
    static const std::map<std::string, std::string_view, std::less<>> reasons{
        {"V_READLANE_B32", "reads another lane"},
        {"V_WRITELANE_B32", "writes another lane"},
        {"V_READFIRSTLANE_B32", "reads another lane"},
        {"V_MBCNT_LO_U32_B32", "depends on the lane number"},
        {"V_MBCNT_HI_U32_B32", "depends on the lane number"},
        {"V_MOVRELS_B32", "indexed by M0, which this test does not load"},
        {"V_MOVRELD_B32", "indexed by M0, which this test does not load"},
        {"V_MOVRELSD_B32", "indexed by M0, which this test does not load"},
        {"V_CNDMASK_B32", "reads a lane mask, which this test does not load"},
        // Lavapipe computes 0 - (+0) as -0 although the module asks for IEEE results (no
        // contraction, signed zeros, infinities and NaNs preserved): the driver's fault.
        {"V_SUB_F32", "the driver's signed zero"},
        // Vulkan's precision rules let the driver fuse or not; the instruction set fuses.
        {"V_FMA_F32", "fusion is the driver's choice"},
    };
    if (const auto it = reasons.find(name); it != reasons.end()) {
        return it->second;
    }
    for (const char* approximation : {"RCP", "RSQ", "SQRT", "LOG", "EXP", "SIN", "COS"}) {
        if (name.find(approximation) != std::string::npos) {
            return "the host's approximation has its own precision";
        }
    }
    return {};
}

/// The corpus lines the device can check, with their parsed form.
struct DeviceCase {
    std::string text;
    AsmInstruction inst;
};

std::vector<DeviceCase> DeviceCases() {
    std::vector<DeviceCase> cases;
    for (const Gcn::TranslatorTest::CorpusLine& line :
         Gcn::TranslatorTest::ReadCorpus("vector_alu_corpus.txt")) {
        if (!Gcn::TranslatorTest::DecodableCorpusLine(line)) {
            continue;
        }
        const AsmInstruction inst = Gcn::TranslatorTest::ParseAsm(line.text);
        if (inst.vdst.kind != AsmOperand::Kind::Vgpr || inst.sdst ||
            !LeftOutReason(inst.name).empty() ||
            inst.vdst.reg + inst.vdst.count > INPUT_REGS) {
            continue;
        }
        const bool sources_ok = std::all_of(inst.srcs.begin(), inst.srcs.end(), [](const auto& s) {
            switch (s.kind) {
            case AsmOperand::Kind::Vgpr:
                return s.reg + s.count <= INPUT_REGS;
            case AsmOperand::Kind::Sgpr:
                return s.reg + s.count <= SCRATCH_SGPR;
            case AsmOperand::Kind::Constant:
            case AsmOperand::Kind::Literal:
                return true;
            default:
                return false;
            }
        });
        if (sources_ok) {
            cases.push_back({line.text, inst});
        }
    }
    return cases;
}

/// The shader of cases [first, last): per case, v0-v7 reloaded, its scalar sources set, the
/// instruction, its destination registers stored to output slots 2k and 2k + 1.
std::string ShaderSource(const std::vector<DeviceCase>& cases, std::size_t first, std::size_t last,
                         const WaveState& state) {
    std::string s{FIRST_INSTRUCTION};
    // The V#s move out of the way of the scalar sources: input s[96:99], output s[100:103].
    s += "s_mov_b64 s[96:97], s[0:1]\ns_mov_b64 s[98:99], s[2:3]\n"
         "s_mov_b64 s[100:101], s[4:5]\ns_mov_b64 s[102:103], s[6:7]\n"
         "v_lshlrev_b32 v200, 2, v0\n";
    for (std::size_t k = first; k < last; ++k) {
        const AsmInstruction& inst = cases[k].inst;
        for (u32 r = 0; r < INPUT_REGS; ++r) {
            s += fmt::format("s_mov_b32 s{}, 0x{:x}\n"
                             "buffer_load_dword v{}, v200, s[96:99], s{} offen\n",
                             SCRATCH_SGPR, r * 256, r, SCRATCH_SGPR);
        }
        s += "s_waitcnt vmcnt(0)\n";
        for (const AsmOperand& src : inst.srcs) {
            for (u32 i = 0; src.kind == AsmOperand::Kind::Sgpr && i < src.count; ++i) {
                s += fmt::format("s_mov_b32 s{}, 0x{:x}\n", src.reg + i, state.sgpr[src.reg + i]);
            }
        }
        s += cases[k].text + "\n";
        for (u32 i = 0; i < inst.vdst.count; ++i) {
            s += fmt::format("s_mov_b32 s{}, 0x{:x}\n"
                             "buffer_store_dword v{}, v200, s[100:103], s{} offen\n",
                             SCRATCH_SGPR, (2 * (k - first) + i) * 256, inst.vdst.reg + i,
                             SCRATCH_SGPR);
        }
    }
    return s + "s_endpgm\n";
}

/// Equal bits, or two NaNs. A clamped NaN is left out: the model keeps the NaN, the host's clamp
/// gives 0 (the hardware's clamp also gives 0; the model and the IR evaluator differ there).
bool SameValue(u32 expected, u32 actual, bool clamped) {
    const f32 e = std::bit_cast<f32>(expected);
    const f32 a = std::bit_cast<f32>(actual);
    return expected == actual || (std::isnan(e) && std::isnan(a)) ||
           (clamped && std::isnan(e) && actual == 0);
}

/// Equal doubles, or two NaNs, or a denormal result that the device flushed to a zero: lavapipe
/// offers neither preserving nor flushing double denormals (the module's request is a hint
/// there), and the model keeps them.
bool SameDouble(u64 expected, u64 actual) {
    const f64 e = std::bit_cast<f64>(expected);
    const bool denormal = std::fpclassify(e) == FP_SUBNORMAL;
    return expected == actual || (std::isnan(e) && std::isnan(std::bit_cast<f64>(actual))) ||
           (denormal && (actual << 1) == 0);
}

TEST(VectorAluOnDevice, LaneIndependentCorpusCasesMatchTheModel) {
    const std::vector<DeviceCase> cases = DeviceCases();
    ASSERT_GT(cases.size(), 500u);
    std::mt19937 rng{31};
    u32 mismatches = 0;
    for (std::size_t first = 0; first < cases.size(); first += CASES_PER_SHADER) {
        const std::size_t last = std::min(cases.size(), first + CASES_PER_SHADER);
        const WaveState state = Gcn::TranslatorTest::RandomWaveState(rng);
        const std::vector<u32> words = AssembleGcn(ShaderSource(cases, first, last, state));

        DeviceStage stage;
        stage.runtime_info.allocated_vgpr_count = 256;
        stage.runtime_info.num_user_data = 8;
        stage.profile.supports_fp32_denorm_flush = false;
        stage.profile.supports_fp32_denorm_preserve = true;
        stage.runtime_info.denorm_mode_f32 = 3; // the model keeps denormals
        std::copy(RAW_BUFFER_SHARP.begin(), RAW_BUFFER_SHARP.end(), stage.user_data.begin());
        std::copy(RAW_BUFFER_SHARP.begin(), RAW_BUFFER_SHARP.end(), stage.user_data.begin() + 4);
        stage.Compile(words);
        ASSERT_FALSE(HasFailure()) << cases[first].text << "...";

        ZqTest::ComputeJob job;
        std::vector<u32> input(INPUT_REGS * 64);
        for (u32 r = 0; r < INPUT_REGS; ++r) {
            for (u32 lane = 0; lane < 64; ++lane) {
                input[r * 64 + lane] = state.vgpr[r][lane];
            }
        }
        job.buffers = {input, std::vector<u32>(2 * CASES_PER_SHADER * 64, 0xDEADBEEF)};
        job.push_constants = stage.PushConstants();
        const std::string error = ZqTest::RequireDevice().Run(stage.spirv, job);
        ASSERT_TRUE(error.empty()) << error;

        for (std::size_t k = first; k < last; ++k) {
            WaveState expected = state;
            ASSERT_TRUE(Gcn::TranslatorTest::ExecuteModel(expected, cases[k].inst))
                << cases[k].text;
            const AsmInstruction& inst = cases[k].inst;
            if (inst.vdst.count == 2 && inst.name.ends_with("_F64")) {
                for (u32 lane = 0; lane < 64; ++lane) {
                    const auto pair = [&](auto word) {
                        return (u64{word(inst.vdst.reg + 1)} << 32) | word(inst.vdst.reg);
                    };
                    const u64 want =
                        pair([&](u32 reg) { return expected.vgpr[reg][lane]; });
                    const u64 got = pair([&](u32 reg) {
                        return job.buffers[1][(2 * (k - first) + reg - inst.vdst.reg) * 64 + lane];
                    });
                    if (!SameDouble(want, got) && mismatches++ < 20) {
                        ADD_FAILURE() << cases[k].text << " lane " << lane << ": expected "
                                      << fmt::format("{:#018x}, got {:#018x}", want, got);
                    }
                }
                continue;
            }
            for (u32 i = 0; i < inst.vdst.count; ++i) {
                for (u32 lane = 0; lane < 64; ++lane) {
                    const u32 want = expected.vgpr[inst.vdst.reg + i][lane];
                    const u32 got = job.buffers[1][(2 * (k - first) + i) * 64 + lane];
                    if (!SameValue(want, got, inst.clamp) && mismatches++ < 20) {
                        ADD_FAILURE() << cases[k].text << " lane " << lane << ": expected "
                                      << fmt::format("{:#x}, got {:#x}", want, got);
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
} // namespace Shader::RecompilerTest
