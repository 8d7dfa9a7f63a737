// Recompiling a corpus of compute shaders (TranslateProgram and SPIR-V emission) against glslang
// compiling GLSL shaders that compute the same things to SPIR-V. The GCN code is assembled by
// llvm-mc before timing. glslang is the library, called in this process with the settings of
// glslangValidator -V (parse, link, SPIR-V for Vulkan 1.0; the words it makes are those of the
// tool). glslang's process set-up is done once before the runs, and each side compiles the whole
// corpus once, untimed, before its timed runs. Goal: ours at most half of glslang's.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/median_reporter.h"

namespace {

constexpr int kRepetitions = 7;
constexpr u32 kShaders = 16;

/// Shader k: out[i] = f(in[i]) with k + 2 rounds of acc = 2 acc + x in a loop, k extra
/// mix steps, and a divergent inversion of odd inputs.
std::string GcnSource(u32 k) {
    std::string s = "s_mov_b32 vcc_hi, 0x1234\n"
                    "v_lshlrev_b32 v1, 2, v0\n"
                    "buffer_load_dword v2, v1, s[0:3], 0 offen\n"
                    "s_waitcnt vmcnt(0)\n"
                    "v_mov_b32 v3, 0\n";
    s += fmt::format("s_mov_b32 s8, {}\n", k + 2);
    s += "v_lshlrev_b32 v3, 1, v3\n"
         "v_add_i32 v3, vcc, v3, v2\n"
         "s_sub_u32 s8, s8, 1\n"
         "s_cmp_lg_u32 s8, 0\n"
         "s_cbranch_scc1 -5\n";
    for (u32 m = 0; m < k; ++m) {
        s += fmt::format("v_xor_b32 v3, 0x{:x}, v3\nv_mul_lo_i32 v3, v3, {}\n", 0x9E3779B9u + m,
                         3 + 2 * m);
    }
    s += "v_and_b32 v4, 1, v2\n"
         "v_cmp_eq_u32 vcc, 1, v4\n"
         "s_and_saveexec_b64 s[10:11], vcc\n"
         "s_cbranch_execz 1\n"
         "v_not_b32 v3, v3\n"
         "s_or_b64 exec, exec, s[10:11]\n"
         "buffer_store_dword v3, v1, s[4:7], 0 offen\n"
         "s_endpgm\n";
    return s;
}

std::string GlslSource(u32 k) {
    std::string s = "#version 450\n"
                    "layout(local_size_x = 64) in;\n"
                    "layout(std430, binding = 0) readonly buffer In { uint a[]; };\n"
                    "layout(std430, binding = 1) writeonly buffer Out { uint b[]; };\n"
                    "void main() {\n"
                    "    uint i = gl_LocalInvocationID.x;\n"
                    "    uint x = a[i];\n"
                    "    uint acc = 0u;\n";
    s += fmt::format("    for (uint r = 0u; r < {}u; ++r) {{ acc = 2u * acc + x; }}\n", k + 2);
    for (u32 m = 0; m < k; ++m) {
        s += fmt::format("    acc = (acc ^ 0x{:x}u) * {}u;\n", 0x9E3779B9u + m, 3 + 2 * m);
    }
    s += "    if ((x & 1u) != 0u) { acc = ~acc; }\n"
         "    b[i] = acc;\n"
         "}\n";
    return s;
}

struct Corpus {
    std::vector<std::vector<u32>> gcn;
    std::vector<std::string> glsl;

    Corpus() {
        for (u32 k = 0; k < kShaders; ++k) {
            gcn.push_back(Shader::RecompilerTest::AssembleGcn(GcnSource(k)));
            glsl.push_back(GlslSource(k));
        }
    }
};

const Corpus& TheCorpus() {
    static const Corpus corpus;
    return corpus;
}

/// Our recompile of every shader of the corpus; returns the SPIR-V words made.
std::size_t RecompileCorpus(const Corpus& corpus, Shader::Pools& pools) {
    const std::array<u32, 16> user_data{0, 0, 0x10000, 4u << 15, 0, 0, 0x10000, 4u << 15};
    std::size_t words = 0;
    for (const std::vector<u32>& code : corpus.gcn) {
        Shader::Info info{};
        info.stage = Shader::HwStage::Compute;
        info.logical_stage = Shader::SwStage::Compute;
        info.flatbuf.assign(user_data.begin(), user_data.end());
        info.user_data = user_data;
        Shader::RuntimeInfo runtime_info{};
        runtime_info.num_user_data = 8;
        runtime_info.allocated_vgpr_count = 8;
        runtime_info.compute.workgroup_size = {64, 1, 1};
        Shader::Profile profile{};
        profile.float64_supported = true;
        profile.subgroup_size = 8;
        profile.max_shared_memory_size = 32768;
        Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, runtime_info, profile);
        Shader::Backend::Bindings bindings{};
        words += Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings).size();
    }
    return words;
}

/// glslang's compile of every GLSL shader of the corpus; returns the SPIR-V words made. A shader
/// it refuses ends the run.
std::size_t GlslangCorpus(const Corpus& corpus) {
    std::size_t words = 0;
    for (const std::string& source : corpus.glsl) {
        glslang::TShader shader{EShLangCompute};
        const char* text = source.c_str();
        shader.setStrings(&text, 1);
        shader.setEnvInput(glslang::EShSourceGlsl, EShLangCompute, glslang::EShClientVulkan, 100);
        shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
        shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
        const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
        glslang::TProgram program;
        bool compiled = shader.parse(GetDefaultResources(), 100, false, messages);
        if (compiled) {
            program.addShader(&shader);
            compiled = program.link(messages);
        }
        if (!compiled) {
            std::fprintf(stderr, "glslang refused a corpus shader:\n%s%s\n%s", shader.getInfoLog(),
                         program.getInfoLog(), source.c_str());
            std::exit(1);
        }
        std::vector<unsigned int> spirv;
        glslang::GlslangToSpv(*program.getIntermediate(EShLangCompute), spirv);
        words += spirv.size();
    }
    return words;
}

void BM_RecompileCorpus(benchmark::State& state) {
    const Corpus& corpus = TheCorpus();
    Shader::Pools pools;
    RecompileCorpus(corpus, pools); // warm-up, as glslang's below
    std::size_t words = 0;
    for (auto _ : state) {
        words = RecompileCorpus(corpus, pools);
        benchmark::DoNotOptimize(words);
    }
    state.counters["spirv words"] = static_cast<double>(words);
}
BENCHMARK(BM_RecompileCorpus)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_GlslangCorpus(benchmark::State& state) {
    const Corpus& corpus = TheCorpus();
    GlslangCorpus(corpus); // warm-up, as ours above
    std::size_t words = 0;
    for (auto _ : state) {
        words = GlslangCorpus(corpus);
        benchmark::DoNotOptimize(words);
    }
    state.counters["spirv words"] = static_cast<double>(words);
}
BENCHMARK(BM_GlslangCorpus)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    // glslang's one-time process set-up, outside every timed run.
    glslang::InitializeProcess();
    const int status = Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        std::printf("%u compute shaders\n", kShaders);
        Bench::PrintTimePair(reporter, "recompiling the corpus", "BM_RecompileCorpus",
                             "BM_GlslangCorpus", 0.5);
    });
    glslang::FinalizeProcess();
    return status;
}
