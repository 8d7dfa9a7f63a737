#pragma once

// Deterministic stand-ins for the pipeline cache's key refresh and the descriptor reads, and a
// random command-stream generator, for the draw-preparation tests and bench.
//
// The key builder reads a fixed set of registers of the file it is given: program addresses of
// the vertex and pixel stages (0x2C48, 0x2C08), their user data (0x2C4C.., 0x2C0C..), and a range
// of context registers. So a slot can be checked against the same builder run on the registers
// the GPU thread holds at that draw.

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/draw_preparation/preparation_services.h"

namespace TestSupport {

inline constexpr u32 PsProgramRegister = 0x2C08;
inline constexpr u32 PsUserDataRegister = 0x2C0C;
inline constexpr u32 VsProgramRegister = 0x2C48;
inline constexpr u32 VsUserDataRegister = 0x2C4C;
inline constexpr u32 KeyContextRegister = 0xA100; // 32 registers copied into the key

/// A stage record with an image, a sampler and a buffer read from user data 0-7, 8-11 and 12-15.
inline Shader::Info MakeUserDataInfo(Shader::HwStage stage) {
    Shader::Info info{};
    info.stage = stage;
    Shader::ImageResource image{};
    image.sharp.location_mask = 0xFF;
    for (u16 i = 0; i < 8; ++i) {
        image.sharp.locations[i] = i;
    }
    image.is_atomic = 1;
    info.images.push_back(image);
    Shader::SamplerResource sampler{};
    sampler.sharp.location_mask = 0xF;
    for (u16 i = 0; i < 4; ++i) {
        sampler.sharp.locations[i] = static_cast<u16>(8 + i);
    }
    sampler.pattern = Shader::SharpPattern::SamplerClearClamp;
    info.samplers.push_back(sampler);
    Shader::BufferResource buffer{};
    buffer.sharp.location_mask = 0xF;
    for (u16 i = 0; i < 4; ++i) {
        buffer.sharp.locations[i] = static_cast<u16>(12 + i);
    }
    info.buffers.push_back(buffer);
    return info;
}

class FakeKeyBuilder final : public Vulkan::DrawKeyBuilder {
public:
    FakeKeyBuilder()
        : vs_info_(MakeUserDataInfo(Shader::HwStage::Vertex)),
          ps_info_(MakeUserDataInfo(Shader::HwStage::Fragment)) {}

    /// The key of `regs` as the builder computes it (what the GPU thread's lookup would build).
    static Vulkan::GraphicsPipelineKey KeyOf(const AmdGpu::RegisterFile& regs) {
        Vulkan::GraphicsPipelineKey key;
        std::memset(&key, 0, sizeof(key));
        const auto& r = regs.reg_array;
        key.stage_hashes[0] = r[PsProgramRegister];
        key.stage_hashes[3] = r[VsProgramRegister];
        for (u32 i = 0; i < 32; ++i) {
            key.vertex_formats[i] = r[KeyContextRegister + i];
        }
        key.cb_shader_mask = r[0xA08F];
        key.primitive = static_cast<u16>(r[0xA1FC] & 0x3FF); // the draw initiator
        return key;
    }

    /// The registers KeyOf and the stage table read.
    static constexpr std::array<std::pair<u32, u32>, 7> ReadRanges{{
        {PsProgramRegister, PsProgramRegister + 1},
        {PsUserDataRegister, PsUserDataRegister + 16},
        {VsProgramRegister, VsProgramRegister + 1},
        {VsUserDataRegister, VsUserDataRegister + 16},
        {0xA08F, 0xA090},
        {KeyContextRegister, KeyContextRegister + 32},
        {0xA1FC, 0xA1FD},
    }};
    Vulkan::RegisterRanges RegistersRead() const override { return ReadRanges; }

    bool RefreshGraphicsKey(Vulkan::DrawKeyContext& context) override {
        ++refreshes;
        const AmdGpu::RegisterFile& regs = *context.regs;
        context.key = KeyOf(regs);
        if (context.stages == nullptr) {
            return true;
        }
        Vulkan::PreparationStageTable& table = *context.stages;
        const auto add = [&](u32 program_register, u32 user_data_register, Shader::HwStage stage,
                             const Shader::Info& info) {
            Vulkan::PreparationStageEntry& entry = table.entries[table.count++];
            entry.program_key = u64{regs.reg_array[program_register]} | u64{1} << 40;
            entry.program_hash = entry.program_key * 31;
            entry.hw_stage = static_cast<u32>(stage);
            entry.flat_buffer_base = regs.reg_array[program_register] + 0x100;
            entry.user_data.assign(regs.reg_array.begin() + user_data_register,
                                   regs.reg_array.begin() + user_data_register + user_data_count);
            entry.variant_index = 0;
            (*context.programs)[entry.program_key] = {&info};
        };
        add(VsProgramRegister, VsUserDataRegister, Shader::HwStage::Vertex, vs_info_);
        add(PsProgramRegister, PsUserDataRegister, Shader::HwStage::Fragment, ps_info_);
        context.vs_info = &vs_info_;
        context.fetch_shader = fetch_shader;
        return true;
    }

    /// User-data dwords recorded per stage (16: every binding is located).
    std::size_t user_data_count = 16;
    /// Calls of RefreshGraphicsKey (from every thread).
    std::atomic<u64> refreshes{0};
    std::optional<Shader::FetchShaderLayout> fetch_shader;

private:
    Shader::Info vs_info_;
    Shader::Info ps_info_;
};

/// The translator's reads, but fetch attributes' V#s from a table by ordinal.
class FakeDescriptorReader final : public Vulkan::PreparationDescriptorReader {
public:
    std::array<u32, 8> ReadImageSharp(const Shader::ImageResource& image,
                                      const Shader::Info& info) const override {
        return real_.ReadImageSharp(image, info);
    }
    std::array<u32, 4> ReadBufferSharp(const Shader::BufferResource& buffer,
                                       const Shader::Info& info) const override {
        return real_.ReadBufferSharp(buffer, info);
    }
    Shader::FetchSharp GetSharp(const Shader::FetchAttribute& attribute,
                                const Shader::Info&) const override {
        return vertex_sharps.at(attribute.ordinal);
    }

    std::map<u8, Shader::FetchSharp> vertex_sharps;

private:
    Vulkan::ShaderDescriptorReader real_;
};

/// Random command streams of register writes (context and user-data registers the key builder
/// reads, and others), CLEAR_STATE, NOPs, fillers and direct draws.
/// A register file with the two programs the fake key builder reads set.
inline AmdGpu::RegisterFile StartRegisters() {
    AmdGpu::RegisterFile regs{};
    regs.reg_array[PsProgramRegister] = 0x1000;
    regs.reg_array[VsProgramRegister] = 0x2000;
    return regs;
}

class StreamGenerator {
public:
    explicit StreamGenerator(u32 seed) : rng_(seed) {}

    std::vector<u32> Make(u32 packets, u32 clear_state_per_mille = 5) {
        std::vector<u32> out;
        using Op = AmdGpu::Pm4ItOpcode;
        const auto type3 = [&out](Op opcode, std::vector<u32> body) {
            out.push_back(AmdGpu::MakeType3Header(opcode, static_cast<u32>(body.size())));
            out.insert(out.end(), body.begin(), body.end());
        };
        for (u32 i = 0; i < packets; ++i) {
            const u32 pick = Uniform(1000);
            if (pick < clear_state_per_mille) {
                type3(Op::ClearState, {0});
            } else if (pick < 300) {
                type3(Op::DrawIndexAuto, {Uniform(100), Uniform(4)});
            } else if (pick < 320) {
                type3(Op::DrawIndex2, {Uniform(9), Uniform(9), 0, Uniform(50), 0});
            } else if (pick < 330) {
                type3(Op::DrawIndexOffset2, {Uniform(9), Uniform(9), Uniform(50), 0});
            } else if (pick < 340) {
                out.push_back(AmdGpu::Pm4Type2Filler);
            } else if (pick < 360) {
                type3(Op::Nop, {Uniform(5)});
            } else if (pick < 620) {
                // Context registers, around the range the key reads (never VGT_SHADER_STAGES_EN).
                const u32 count = 1 + Uniform(6);
                std::vector<u32> body{0x80 + Uniform(0x1C0)};
                for (u32 k = 0; k < count; ++k) {
                    body.push_back(static_cast<u32>(rng_()));
                }
                type3(Op::SetContextReg, body);
            } else {
                // Stage programs and user data.
                const u32 count = 1 + Uniform(8);
                std::vector<u32> body{0x08 + Uniform(0x58)};
                for (u32 k = 0; k < count; ++k) {
                    body.push_back(static_cast<u32>(rng_()) | 1);
                }
                type3(Op::SetShReg, body);
            }
        }
        return out;
    }

    u32 Uniform(u32 bound) { return static_cast<u32>(rng_() % bound); }

private:
    std::mt19937 rng_;
};

} // namespace TestSupport
