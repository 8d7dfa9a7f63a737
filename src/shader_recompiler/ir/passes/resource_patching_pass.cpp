// Resource patching, buffer half: binds every buffer the discovery pass listed to a numbered
// entry of the Info's buffer list and rewrites the accesses to use that number and an element
// index computed from the V# read at compile time, so the compiled shader is specific to the V#
// fields it read (stride, swizzle, formats). The binding code rebuilds the same V# from the
// entry's recipe at every draw.
//
// Assumes the discovery list of this program and flattened descriptor reads (the flattening
// pass has run). Guarantees: argument 0 of every buffer access and of ReadConstBuffer is a U32
// immediate binding number; argument 1 of every buffer load, store and atomic is an element
// index. Entries are only appended, guest buffers first in order of first use, then the GDS
// buffer. Image instructions are bound and shaped by the image binding and argument steps.

#include "shader_recompiler/ir/passes/resource_patching_pass.h"

#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/operand_helper.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Type;
using IR::Value;

constexpr u32 TypeMask(Type type) {
    return static_cast<u32>(type);
}

/// The used types, written and formatted flags a buffer access gives its binding.
struct BufferUse {
    u32 types;
    bool written;
    bool formatted;
};

BufferUse UseOf(Opcode op, const Profile& profile) {
    constexpr u32 formatted_types = TypeMask(Type::U8 | Type::U16 | Type::U32 | Type::F32);
    switch (op) {
    case Opcode::ReadConstBuffer:
        return {TypeMask(Type::U32), false, false};
    case Opcode::LoadBufferU8:
        return {TypeMask(Type::U8), false, false};
    case Opcode::StoreBufferU8:
        return {TypeMask(Type::U8), true, false};
    case Opcode::LoadBufferU16:
        return {TypeMask(Type::U16), false, false};
    case Opcode::StoreBufferU16:
        return {TypeMask(Type::U16), true, false};
    case Opcode::LoadBufferU32:
    case Opcode::LoadBufferU32x2:
    case Opcode::LoadBufferU32x3:
    case Opcode::LoadBufferU32x4:
        return {TypeMask(Type::U32), false, false};
    case Opcode::StoreBufferU32:
    case Opcode::StoreBufferU32x2:
    case Opcode::StoreBufferU32x3:
    case Opcode::StoreBufferU32x4:
        return {TypeMask(Type::U32), true, false};
    // The backend reads and writes floats through the buffer's f32 view, which is declared only
    // for bindings whose types hold F32.
    case Opcode::LoadBufferF32:
    case Opcode::LoadBufferF32x2:
    case Opcode::LoadBufferF32x3:
    case Opcode::LoadBufferF32x4:
        return {TypeMask(Type::F32), false, false};
    case Opcode::StoreBufferF32:
    case Opcode::StoreBufferF32x2:
    case Opcode::StoreBufferF32x3:
    case Opcode::StoreBufferF32x4:
        return {TypeMask(Type::F32), true, false};
    case Opcode::LoadBufferU64:
        return {TypeMask(Type::U64), false, false};
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return {TypeMask(Type::U64), true, false};
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        // Without native float min/max the backend works on the bits through the u32 view.
        return {TypeMask(profile.supports_buffer_atomic_float_min_max ? Type::F32 : Type::U32),
                true, false};
    case Opcode::LoadBufferFormatF32:
        return {formatted_types, false, true};
    case Opcode::StoreBufferFormatF32:
        return {formatted_types, true, true};
    default:
        // The remaining 32-bit atomics.
        return {TypeMask(Type::U32), true, false};
    }
}

SharpLocation<4> BufferSharpLocation(const SharpSources& sources) {
    // A phi of more than four descriptors does not fit a four-dword recipe.
    ASSERT_MSG(sources.count <= 4, "Buffer descriptor with {} sources", sources.count);
    return SharpLocationFromSources<4>(sources);
}

bool SameRecipe(const BufferResource& a, const BufferResource& b) {
    return a.kind == b.kind && a.sharp.constants == b.sharp.constants &&
           a.sharp.locations == b.sharp.locations &&
           a.sharp.location_mask == b.sharp.location_mask && a.pattern == b.pattern &&
           a.pattern_immediate == b.pattern_immediate;
}

void BindBuffer(Info& info, const DiscoveredResource& record, const Profile& profile) {
    Inst& inst = *record.inst;
    BufferResource candidate{};
    candidate.sharp = BufferSharpLocation(record.sharp);
    candidate.pattern = record.sharp.pattern;
    candidate.pattern_immediate = record.sharp.pattern_immediate;
    u32 index = 0;
    while (index < info.buffers.size() && !SameRecipe(info.buffers[index], candidate)) {
        ++index;
    }
    if (index == info.buffers.size()) {
        AppendBufferResource(info, candidate);
    }
    BufferResource& entry = info.buffers[index];
    const BufferUse use = UseOf(inst.GetOpcode(), profile);
    entry.used_types |= use.types;
    entry.is_written |= use.written ? 1 : 0;
    entry.is_formatted |= use.formatted ? 1 : 0;
    inst.SetArg(0, Value{index});
}

/// Bytes per element of a buffer access; formatted ones by the data format that applies.
u32 AccessSize(const Inst& inst, u32 sharp_data_format) {
    switch (inst.GetOpcode()) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 1;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 2;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return 8;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32: {
        const u32 inst_format = inst.Flags<IR::BufferInstInfo>().inst_data_format;
        switch (inst_format != 0 ? inst_format : sharp_data_format) {
        case 0:  // FormatInvalid
        case 1:  // Format8
        case 15: // no format
            return 1;
        case 2: // Format16
        case 3: // Format8_8
            return 2;
        default:
            return 4;
        }
    }
    default:
        return 4;
    }
}

} // namespace

u16 SharpLocationFromSource(const Inst& inst) {
    u64 slot = 0;
    switch (inst.GetOpcode()) {
    case Opcode::GetUserData:
        return static_cast<u16>(inst.Arg(0).ScalarReg());
    case Opcode::ReadConstBuffer:
        slot = inst.Flags() >> 48;
        break;
    default:
        slot = inst.Flags() & 0xFFFF;
        break;
    }
    if (slot == 0) {
        LOG_WARNING(Render_Recompiler, "Sharp source was not flatenned");
        return UNFLATTENED_LOCATION;
    }
    return static_cast<u16>(slot);
}

IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const Inst& inst, const Info& info,
                               const std::array<u32, 4>& sharp, u32 stride) {
    const IR::BufferInstInfo flags = inst.Flags<IR::BufferInstInfo>();
    const bool swizzle = (sharp[1] >> 31) != 0;
    const u32 data_format = (sharp[3] >> 15) & 0xF;
    const u32 element_size_field = (sharp[3] >> 19) & 3;
    const u32 index_stride_field = (sharp[3] >> 21) & 3;
    const bool add_thread_id = ((sharp[3] >> 23) & 1) != 0;
    const u32 size = AccessSize(inst, data_format);
    const u32 shift = static_cast<u32>(std::countr_zero(size));
    const u32 mask = size - 1;
    const IR::U32 soffset = IR::GetBufferAddressComponent(inst, 2);
    const auto imm = [](u32 value) { return IR::U32{Value{value}}; };

    if (flags.index_enable && !flags.offset_enable && soffset.IsImmediate() && !swizzle &&
        !add_thread_id && (stride & mask) == 0 && ((flags.inst_offset + soffset.U32()) & mask) == 0) {
        const IR::U32 index = IR::GetBufferAddressComponent(inst, 0);
        return IR::U32{ir.IAdd(IR::U32{ir.IMul(index, imm(stride >> shift))},
                               imm((flags.inst_offset + soffset.U32()) >> shift))};
    }

    IR::U32 index = imm(0);
    if (flags.index_enable) {
        index = IR::U32{ir.IAdd(imm(0), IR::GetBufferAddressComponent(inst, 0))};
    }
    if (add_thread_id) {
        ASSERT_MSG(info.stage == HwStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        index = IR::U32{ir.IAdd(index, ir.MakeInst<IR::U32>(Opcode::LaneId))};
    }
    IR::U32 offset = IR::U32{ir.IAdd(imm(flags.inst_offset), soffset)};
    if (flags.offset_enable) {
        offset = IR::U32{ir.IAdd(offset, IR::GetBufferAddressComponent(inst, 1))};
    }
    IR::U32 address;
    if (!swizzle) {
        address = IR::U32{ir.IAdd(IR::U32{ir.IMul(index, imm(stride))}, offset)};
    } else {
        // Swizzled buffers interleave elements of consecutive indices in blocks of
        // `index_stride` records, `element_size` bytes at a time.
        const IR::U32 index_stride = imm(8u << index_stride_field);
        const IR::U32 element_size = imm(2u << element_size_field);
        const IR::U32 index_msb = ir.MakeInst<IR::U32, 2>(Opcode::UDiv32, index, index_stride);
        const IR::U32 index_lsb = ir.MakeInst<IR::U32, 2>(Opcode::UMod32, index, index_stride);
        const IR::U32 offset_msb = ir.MakeInst<IR::U32, 2>(Opcode::UDiv32, offset, element_size);
        const IR::U32 offset_lsb = ir.MakeInst<IR::U32, 2>(Opcode::UMod32, offset, element_size);
        const IR::U32 block = IR::U32{ir.IAdd(IR::U32{ir.IMul(index_msb, imm(stride))},
                                              IR::U32{ir.IMul(offset_msb, element_size)})};
        const IR::U32 within = IR::U32{
            ir.IAdd(IR::U32{ir.IMul(index_lsb, element_size)}, offset_lsb)};
        address = IR::U32{ir.IAdd(IR::U32{ir.IMul(block, index_stride)}, within)};
    }
    if (shift == 0) {
        return address;
    }
    return IR::U32{ir.ShiftRightLogical(address, imm(shift))};
}

void ResourcePatchingPass(Info& info, const DiscoveryResult& result, const Profile& profile) {
    for (const DiscoveredResource& record : result) {
        if (IsBufferAccess(record.inst->GetOpcode())) {
            BindBuffer(info, record, profile);
        } else if (IsImageAccess(record.inst->GetOpcode())) {
            PatchImageSharp(record, info, profile);
        }
        // GDS accesses wait for the second walk so that their buffer follows every guest buffer.
    }
    for (const DiscoveredResource& record : result) {
        Inst& inst = *record.inst;
        const Opcode op = inst.GetOpcode();
        if (op == Opcode::Void) {
            continue;
        }
        if (IsBufferAccess(op)) {
            const BufferResource& entry = info.buffers[inst.Arg(0).U32()];
            const std::array<u32, 4> sharp = ReadBufferSharp(info, entry);
            if (op == Opcode::ReadConstBuffer) {
                continue;
            }
            IR::IREmitter ir{inst};
            const u32 stride = (sharp[1] >> 16) & 0x3FFF;
            inst.SetArg(1, CalculateBufferAddress(ir, inst, info, sharp, stride));
        } else if (IsGdsAccess(inst)) {
            PatchGlobalDataShareAccess(inst, info);
        } else if (IsImageAccess(op)) {
            PatchImageArgs(inst, info);
        }
    }
}

} // namespace Shader::Optimization
