#pragma once

// Stage compilation's seams for tests: a recompiler that declares chosen resources and emits a
// two-word module, a record writer that keeps what was written, and buffer V#s in user data.
// Test tree only.

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "shader_recompiler/frontend/instruction.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace ProgramsTest {

using Shader::HwStage;
using Bindings = Shader::Backend::Bindings;

/// What the fake recompiler declares for a shader, and how far it advances the bindings (the
/// numbers the real emitter would reach for those declarations).
struct FakeShader {
    u32 buffers = 1;            ///< V#s at user data 0, 4, ...
    bool per_mip_image = false; ///< one image bound per mip level, T# at user data 8
    u32 samplers = 0;
    u32 ud_mask = 0;
    Bindings advance{1, 1, 0};
    bool throws = false;      ///< translation throws std::runtime_error "boom"
    bool throws_int = false;  ///< translation throws 1
    bool emit_throws = false; ///< emission throws std::runtime_error "emit boom"
    /// The user-data register pair that holds the fetch shader's address, when it has one.
    std::optional<u32> fetch_shader_sgpr = std::nullopt;
};

class FakeBuilder : public Vulkan::ModuleBuilder {
public:
    std::vector<u32> Recompile(std::span<const u32> code, Shader::Info& info,
                               Shader::RuntimeInfo& runtime, Bindings& bindings) override {
        ++recompiles;
        Shader::IR::Program program = Declare(code, info);
        return Emit(runtime, program, bindings);
    }
    Shader::IR::Program Translate(std::span<const u32> code, Shader::Pools&, Shader::Info& info,
                                  Shader::RuntimeInfo&) override {
        return Declare(code, info);
    }
    /// Translation: the shader's resources go into `info`.
    Shader::IR::Program Declare(std::span<const u32>, Shader::Info& info) {
        ++translations;
        const FakeShader& shader = shaders.at(info.program_hash);
        if (shader.throws) {
            throw std::runtime_error{"boom"};
        }
        if (shader.throws_int) {
            throw 1;
        }
        for (u32 i = 0; i < shader.buffers; ++i) {
            Shader::BufferResource buffer{};
            for (u16 k = 0; k < 4; ++k) {
                buffer.sharp.locations[k] = static_cast<u16>(4 * i + k);
            }
            buffer.sharp.location_mask = 0xF;
            info.buffers.push_back(buffer);
        }
        if (shader.per_mip_image) {
            Shader::ImageResource image{};
            for (u16 k = 0; k < 8; ++k) {
                image.sharp.locations[k] = static_cast<u16>(8 + k);
            }
            image.sharp.location_mask = 0xFF;
            image.mip_kind = 1;
            info.images.push_back(image);
        }
        for (u32 i = 0; i < shader.samplers; ++i) {
            info.samplers.push_back({});
        }
        info.ud_mask = shader.ud_mask;
        if (shader.fetch_shader_sgpr) {
            info.has_fetch_shader = true;
            info.fetch_shader_sgpr = *shader.fetch_shader_sgpr;
        }
        info.flatbuf_size_dw = 16;
        info.srt_walker = walker;
        info.RefreshFlatBuf();
        Shader::IR::Program program{};
        program.info = &info;
        return program;
    }
    std::vector<u32> Emit(const Shader::RuntimeInfo&, Shader::IR::Program& program,
                          Bindings& bindings) override {
        const u64 hash = program.info->program_hash;
        if (on_emit) {
            on_emit(hash);
        }
        const FakeShader& shader = shaders.at(hash);
        if (shader.emit_throws) {
            throw std::runtime_error{"emit boom"};
        }
        bindings.descriptor_binding += shader.advance.descriptor_binding;
        bindings.buffer_index += shader.advance.buffer_index;
        bindings.user_data_count += shader.advance.user_data_count;
        return {0x07230203, static_cast<u32>(hash)};
    }
    vk::ShaderModule CreateModule(std::span<const u32>, const std::string&) override {
        return vk::ShaderModule{reinterpret_cast<VkShaderModule>(++modules)};
    }
    void DestroyModule(vk::ShaderModule) override { ++destroyed; }

    std::map<u64, FakeShader> shaders;
    Shader::SrtWalker walker = nullptr;
    /// Called at the start of each emission (on the compile worker in the background road).
    std::function<void(u64 hash)> on_emit;
    std::atomic<u32> recompiles{0};   ///< synchronous compilations
    std::atomic<u32> translations{0}; ///< synchronous and background
    std::atomic<u64> modules{0};
    std::atomic<u32> destroyed{0};
};

class RecordingWriter : public Vulkan::CacheRecordWriter {
public:
    void WriteShaderMeta(const Shader::StageSpecialization&, u64 name_key,
                         u64 permutation) override {
        meta.push_back({name_key, permutation});
    }
    void WriteSpirv(HwStage, u64 hash, u64 permutation, std::span<const u32>) override {
        spirv.push_back({hash, permutation});
    }
    void WriteComputeKey(u64) override {}
    void WriteGraphicsKey(const Vulkan::GraphicsPipelineKey&, u64,
                          const Vulkan::GraphicsPipelineSavedState&) override {}
    std::vector<std::pair<u64, u64>> meta;
    std::vector<std::pair<u64, u64>> spirv;
};

/// Compilation looks up patch modules under the user directory: points the process at a fresh one
/// under TMPDIR, removed at the end. True when it is set up.
inline bool UseFreshUserDirectory() {
    static const TestSupport::TempDir user_dir;
    static const bool paths = !user_dir.Path().empty() &&
                              setenv("ZQ_GPU_USER_DIR", user_dir.Path().c_str(), 1) == 0 &&
                              Common::InitUserPaths();
    return paths;
}

/// A buffer V# with `stride`, as four user-data dwords.
inline void PutV(std::array<u32, 16>& user_data, u32 at, u32 stride) {
    user_data[at] = 0x1000;
    user_data[at + 1] = stride << 16;
    user_data[at + 2] = 64;
    user_data[at + 3] = 04 | 05 << 3 | 06 << 6 | 07 << 9 | 10u << 15;
}

} // namespace ProgramsTest
