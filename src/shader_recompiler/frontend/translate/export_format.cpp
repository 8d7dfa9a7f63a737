// What a pixel-shader export does with its registers, by the colour export format of its target
// (the 4-bit format code of the target's export format register field): the number format in
// which a compressed export unpacks its 16-bit halves, and the components an uncompressed export
// carries. Formats outside the tables stop the process: the export would otherwise be written in
// a layout nobody asked for.

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/number_format.h"

namespace Shader::Gcn {

u32 NumberFormatCompressed(u32 export_format) {
    switch (export_format) {
    case 4: // four 16-bit floats
        return static_cast<u32>(AmdGpu::NumberFormat::Float);
    case 5: // four 16-bit unsigned normalized
        return static_cast<u32>(AmdGpu::NumberFormat::Unorm);
    case 6: // four 16-bit signed normalized
        return static_cast<u32>(AmdGpu::NumberFormat::Snorm);
    case 7: // four 16-bit unsigned integers
        return static_cast<u32>(AmdGpu::NumberFormat::Uint);
    case 8: // four 16-bit signed integers
        return static_cast<u32>(AmdGpu::NumberFormat::Sint);
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}", export_format);
    }
}

u32 MaskFromExportFormat(u32 enable_mask, u32 export_format) {
    switch (export_format) {
    case 1: // red
        return enable_mask & 1;
    case 2: // red, green
        return enable_mask & 3;
    case 3: // red, alpha
        return enable_mask & 9;
    case 9: // all four
        return enable_mask & 0xFF;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", export_format);
    }
}

} // namespace Shader::Gcn
