#pragma once

// Stage compilation's seams for tests: a recompiler that declares chosen resources and emits a
// two-word module, a record writer that keeps what was written, and buffer V#s in user data.
// Test tree only.

#include <array>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
    bool throws = false;
};

class FakeBuilder : public Vulkan::ModuleBuilder {
public:
    std::vector<u32> Recompile(std::span<const u32>, Shader::Info& info, Shader::RuntimeInfo&,
                               Bindings& bindings) override {
        ++recompiles;
        const FakeShader& shader = shaders.at(info.program_hash);
        if (shader.throws) {
            throw std::runtime_error{"boom"};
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
        info.flatbuf_size_dw = 16;
        info.srt_walker = walker;
        info.RefreshFlatBuf();
        bindings.descriptor_binding += shader.advance.descriptor_binding;
        bindings.buffer_index += shader.advance.buffer_index;
        bindings.user_data_count += shader.advance.user_data_count;
        return {0x07230203, static_cast<u32>(info.program_hash)};
    }
    vk::ShaderModule CreateModule(std::span<const u32>, const std::string&) override {
        return vk::ShaderModule{reinterpret_cast<VkShaderModule>(++modules)};
    }
    void DestroyModule(vk::ShaderModule) override { ++destroyed; }

    std::map<u64, FakeShader> shaders;
    Shader::SrtWalker walker = nullptr;
    u32 recompiles = 0;
    u64 modules = 0;
    u32 destroyed = 0;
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

/// A buffer V# with `stride`, as four user-data dwords.
inline void PutV(std::array<u32, 16>& user_data, u32 at, u32 stride) {
    user_data[at] = 0x1000;
    user_data[at + 1] = stride << 16;
    user_data[at + 2] = 64;
    user_data[at + 3] = 04 | 05 << 3 | 06 << 6 | 07 << 9 | 10u << 15;
}

} // namespace ProgramsTest
