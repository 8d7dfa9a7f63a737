// The fetch-shader call of a vertex-type shader (S_SWAPPC_B64): instead of running the fetch
// shader, each attribute it loads is read as an IR attribute, converted and swizzled as its V#
// says, and written to the registers the fetch shader would have filled. The base-vertex and
// base-instance adjustments belong to the prologue, which reads the layout's offset registers.

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/io_file.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Gcn {

namespace {

/// The V#'s destination selects, reordered for the formats whose components the host reads in
/// another order, and with alpha read as red for one-component formats.
std::array<u8, 4> FetchSwizzle(const FetchSharp& sharp) {
    std::array<u8, 4> select{};
    for (u32 i = 0; i < 4; ++i) {
        select[i] = static_cast<u8>(sharp.DstSelect(i));
    }
    switch (sharp.DataFormat()) {
    case 7: // 11_11_10
        return {select[2], select[1], select[0], select[3]};
    case 8: // 10_10_10_2
        return {select[3], select[2], select[1], select[0]};
    case 1: // 8, 16, 32: one component
    case 2:
    case 4:
        for (u8& s : select) {
            s = s == 7 ? u8{4} : s;
        }
        return select;
    default:
        return select;
    }
}

/// With ZQ_DUMP_SHADERS on, the fetch shader's bytes go to "dumps/vs_{hash}.fetch.bin".
void DumpFetchShader(const Info& info, u32 size) {
    const std::filesystem::path directory = IR::ShaderDumpDirectory();
    if (directory.empty()) {
        return;
    }
    std::vector<u8> code(size);
    GuestMemory::Read(FetchShaderAddress(info), code.data(), code.size());
    Common::IoFile file{directory / fmt::format("vs_{:#018x}.fetch.bin", info.program_hash),
                        Common::FileAccessMode::Create};
    if (!file.IsOpen()) {
        return; // the file layer has reported it; translation does not depend on the dump
    }
    const Common::IoResult result = file.WriteRaw(code.data(), 1, code.size());
    ASSERT_MSG(result.Ok() && result.count == code.size(), "Failed to write to file, error = {}",
               std::strerror(errno));
}

} // namespace

void Translator::EmitFetch(const DecodedInstruction& inst) {
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr = inst.src[0].code;
    fetch_layout = ParseFetchShader(info);
    ASSERT(fetch_layout.has_value());
    DumpFetchShader(info, fetch_layout->size);

    IR::IREmitter& ir = Ir();
    for (const FetchAttribute& attribute : fetch_layout->attributes) {
        if (attribute.ordinal > 31) {
            UNREACHABLE_MSG("Overflow on register arithmetic");
        }
        const FetchSharp sharp = GetSharp(attribute, info);
        const IR::Attribute param = IR::Attribute::Param0 + attribute.ordinal;
        std::array<IR::F32, 4> components;
        for (u32 c = 4; c-- > 0;) {
            components[c] = ir.GetAttribute(param, c);
        }
        IR::Value value = ir.CompositeConstruct(components[0], components[1], components[2],
                                                components[3]);
        // A V#'s 3-bit number format: scaled, no-zero and 32-bit unorm data convert here.
        const AmdGpu::NumberConversion conversion =
            AmdGpu::MapNumberConversion(static_cast<AmdGpu::NumberFormat>(sharp.NumberFormat()),
                                        static_cast<AmdGpu::DataFormat>(sharp.DataFormat()));
        if (conversion != AmdGpu::NumberConversion::None) {
            for (u32 c = 0; c < 4; ++c) {
                components[c] = IR::ApplyReadNumberConversion(
                    ir, IR::F32{ir.CompositeExtract(value, c)}, conversion);
            }
            value = ir.CompositeConstruct(components[0], components[1], components[2],
                                          components[3]);
        }
        const IR::Value swizzled = IR::SwizzleComponents(ir, value, FetchSwizzle(sharp));
        // Exactly the loaded components: the registers after them belong to other attributes.
        ASSERT_MSG(attribute.num_components <= 4, "Fetch attribute with {} components",
                   attribute.num_components);
        const auto first = static_cast<IR::VectorReg>(attribute.dest_vgpr);
        for (u32 c = 0; c < attribute.num_components; ++c) {
            ir.SetVectorReg(first + static_cast<int>(c), IR::F32{ir.CompositeExtract(swizzled, c)});
        }
    }
}

} // namespace Shader::Gcn
