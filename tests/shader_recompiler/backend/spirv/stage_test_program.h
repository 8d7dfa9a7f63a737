// A graphics-stage program for backend tests: one block opened with the prologue, closed with the
// epilogue, emitted for a stage and a barycentric profile variant and checked with spirv-val.

#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/attribute.h"

namespace ZqTest {

enum class Bary { None, Amd, Khr };

/// A graphics program of one block, opened with the prologue; `Finish` closes it with the
/// epilogue, collects the info, emits and validates.
using Shader::HwStage;
using Shader::SwStage;
using Attribute = Shader::IR::Attribute;
using Opcode = Shader::IR::Opcode;
using Value = Shader::IR::Value;

struct StageProgram : TestProgram {
    IR::Block* b;

    StageProgram(HwStage hw, SwStage sw, Bary bary = Bary::None) {
        info.stage = hw;
        info.logical_stage = sw;
        runtime_info.logical_stage = static_cast<u32>(sw);
        runtime_info.hw_stage = hw;
        profile.supports_amd_explicit_vertex_parameter = bary == Bary::Amd ? 1 : 0;
        profile.supports_fragment_shader_barycentric = bary == Bary::Khr ? 1 : 0;
        // As the test device: no 32-bit denormal flushing.
        profile.supports_fp32_denorm_flush = false;
        profile.max_viewport_width = 16384;
        profile.max_viewport_height = 16384;
        switch (sw) {
        case SwStage::TessellationControl:
            runtime_info.hull = {};
            runtime_info.hull.in_cp_count = 3;
            runtime_info.hull.thread_count = 3;
            break;
        case SwStage::TessellationEval:
            runtime_info.domain = {};
            runtime_info.domain.tess_type = 1;
            break;
        case SwStage::Geometry:
            runtime_info.geometry = {};
            runtime_info.geometry.gs_input_primitive = 4;
            runtime_info.geometry.gs_output_primitive = 2;
            runtime_info.geometry.gs_output_vertices = 3;
            runtime_info.geometry.gs_invocations = 1;
            runtime_info.geometry.gs_input_vertex_dwords = 4;
            break;
        default:
            break;
        }
        b = NewBlock();
        Add(b, Opcode::Prologue);
    }

    IR::Inst* Get(Attribute a, u32 component = 0, u32 index = 0) {
        return Add(b, Opcode::GetAttribute, {Value{a}, Value{component}, Value{index}});
    }
    IR::Inst* GetU32(Attribute a, u32 component = 0) {
        return Add(b, Opcode::GetAttributeU32, {Value{a}, Value{component}});
    }
    void Set(Attribute a, Value value, u32 component = 0) {
        Add(b, Opcode::SetAttribute, {Value{a}, value, Value{component}});
    }
    /// Writes `value` to every component of colour output 0.
    void Colour(Value value) {
        for (u32 c = 0; c < 4; ++c) {
            Set(Attribute::RenderTarget0, value, c);
        }
    }

    std::vector<u32> words;

    /// The module's disassembly (raw ids); the module passed spirv-val.
    std::string Finish(std::string_view env = "vulkan1.3") {
        Add(b, Opcode::Epilogue);
        Syntax({BlockNode(b), ReturnNode()});
        CollectInfo();
        words = Emit();
        const ToolResult val = ValidateSpirv(words, env);
        const std::string dis = DisassembleSpirv(words).output;
        EXPECT_TRUE(val.Ok()) << val.output << dis;
        return dis;
    }
};

} // namespace ZqTest
