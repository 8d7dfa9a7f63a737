// Shader info collection. Records in the Info which features the finished program uses, so that
// the backend declares exactly the types, capabilities, interface variables and buffers it needs.
// Assumes every rewriting pass has run; only ever sets flags and adds mask bits (nothing is
// cleared first: flags set earlier by the translator stay), except that the direct-memory-access
// switch may clear `uses_dma` and `readconst_modes` afterwards.

#include "shader_recompiler/backend/spirv/shader_info_collection.h"

#include "shader_recompiler/backend/spirv/direct_memory_access.h"

#include <new>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::Optimization {

namespace {

constexpr u8 FLATBUF_KIND = BufferKind::FlatBuffer;
constexpr u8 PAGETABLE_KIND = BufferKind::PageTable;
constexpr u8 FAULT_BUFFER_KIND = BufferKind::FaultBuffer;

// IR types are bit flags, so `used_types` can take the type directly as a mask with one bit set.
// DefineBufferTable later declares a view for each bit and uses `written` to decide whether the
// view is NonWritable.
void AppendBuffer(Info& info, IR::Type used_types, u8 kind, bool written) {
    BufferResource buffer{};
    buffer.used_types = static_cast<u32>(used_types);
    buffer.kind = kind;
    buffer.is_written = written ? 1 : 0;
    AppendBufferResource(info, buffer);
}

// Collects a union of element widths. DefineSharedMemory declares one view per width bit, and more
// than one width makes the views aliased.
void AddSharedType(Info& info, IR::Type type) {
    info.shared_types |= static_cast<u32>(type);
}

// Keeps one byte per attribute and one bit per component: component 2 sets 0x04, and a later
// access to component 0 makes it 0x05. Both values are read as immediates, so the attribute and
// the component must be constants by the time this pass runs.
void MarkAttribute(std::array<u8, NUM_ATTRIBUTE_SLOTS>& bytes, const IR::Value& attribute,
                   const IR::Value& component) {
    const u64 index = static_cast<u64>(attribute.Attribute());
    const u32 comp = component.U32();
    // The byte has eight bits, so a component of 8 or more could not be recorded; the index is
    // checked before it reaches the array.
    ASSERT(index < NUM_ATTRIBUTE_SLOTS && comp < 8);
    bytes[index] |= static_cast<u8>(1u << comp);
}

/// Bit (patch - 6) / 4 of uses_patches for a generic patch slot. The six tessellation levels
/// (0 to 5) have no generic slot and record no bit.
void MarkGenericPatch(Info& info, const IR::Value& patch) {
    const u64 value = static_cast<u64>(patch.Patch());
    if (value >= static_cast<u64>(IR::Patch::Component0)) {
        // The four components of a generic patch share one bit: values 14 to 17 all give slot 2,
        // which sets mask 0x4.
        const u64 slot = (value - 6) / 4;
        ASSERT(slot < 32);
        info.uses_patches |= 1u << slot;
    }
}

} // namespace

/// True when the instruction makes or reads a 64-bit float: the module then needs the f64 type
/// and the Float64 capability, also for an F64 immediate that becomes a constant.
bool TouchesFloat64(const IR::Inst& inst) {
    if (inst.Type() == IR::Type::F64) {
        return true;
    }
    // The result type alone is not enough, because a comparison or conversion can take a 64-bit
    // float and return something else. Empty arguments and null instruction references are passed
    // over before their type is asked for.
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        const IR::Value arg = inst.Arg(i);
        if (!arg.IsEmpty() && (arg.IsImmediate() || arg.Inst() != nullptr) &&
            arg.Type() == IR::Type::F64) {
            return true;
        }
    }
    return false;
}

void CollectShaderInfoFromInst(Info& info, const IR::Inst& inst) {
    using IR::Opcode;
    // Checked ahead of the switch so that it covers every opcode, including those that only reach
    // the default case.
    if (TouchesFloat64(inst)) {
        info.uses_fp64 = true;
    }
    switch (inst.GetOpcode()) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        break;
    case Opcode::ReadConst:
        // The flag is set after the append, so only the first read adds a record, and an append
        // that throws leaves the flag false.
        if (!info.has_readconst) {
            AppendBuffer(info, IR::Type::U32, FLATBUF_KIND, false);
            info.has_readconst = true;
        }
        // No flat-buffer offset was assigned: the read goes to guest memory.
        if ((inst.Flags() & 0xFFFFFFFFu) == 0) {
            // The low 32 bits of the flags are the value EmitReadConst tests as its flat-buffer
            // offset, so both places agree on which reads have no slot. A single such read
            // switches direct memory access on for the whole shader.
            info.readconst_modes |= 3u;
            info.uses_dma = true;
        }
        break;
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        AddSharedType(info, IR::Type::U16);
        break;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicDec32:
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicCmpSwap32:
    case Opcode::SharedAtomicWriteHalf32:
        AddSharedType(info, IR::Type::U32);
        break;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        AddSharedType(info, IR::Type::U64);
        break;
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        AddSharedType(info, IR::Type::U64);
        // Only the 64-bit atomics set this; plain 64-bit loads and stores need the U64 view alone.
        info.uses_shared_int64_atomics = true;
        break;
    case Opcode::GetUserData:
        // The remainder keeps the shift inside the 32-bit mask; register 5 sets 0x20.
        info.ud_mask |= 1u << (static_cast<u32>(inst.Arg(0).ScalarReg()) % 32);
        break;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        MarkAttribute(info.attribute_loads, inst.Arg(0), inst.Arg(1));
        break;
    case Opcode::SetAttribute:
        // The component is argument 2 here, not argument 1 as in the attribute reads.
        MarkAttribute(info.attribute_stores, inst.Arg(0), inst.Arg(2));
        break;
    case Opcode::GetPatch:
        MarkGenericPatch(info, inst.Arg(0));
        break;
    // The two comparisons rely on the order of the patch enum: outer levels first, then interior
    // levels, then generic components. The outer test must come first, since outer levels would
    // also pass the second one.
    case Opcode::SetPatch: {
        const u64 patch = static_cast<u64>(inst.Arg(0).Patch());
        if (patch <= static_cast<u64>(IR::Patch::TessellationLodBottom)) {
            info.stores_tess_level_outer = true;
        } else if (patch <= static_cast<u64>(IR::Patch::TessellationLodInteriorV)) {
            info.stores_tess_level_inner = true;
        } else {
            MarkGenericPatch(info, inst.Arg(0));
        }
        break;
    }
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        break;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        break;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        break;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        // DefineTypesAndConstants creates the 16-bit float types only when this is set, so an
        // opcode that handles F16 values has to be listed here.
        info.uses_fp16 = true;
        break;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = true;
        break;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        break;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        break;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        break;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        break;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        break;
    case Opcode::ImageWrite:
        info.has_storage_images = true;
        break;
    case Opcode::LaneId:
        info.uses_group_nonuniform = true;
        break;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.uses_group_ballot = true;
        info.uses_group_nonuniform = true;
        break;
    // SPIR-V puts the broadcast instructions these two become under the ballot capability,
    // although no ballot is made.
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
        info.uses_group_ballot = true;
        break;
    case Opcode::WriteLane: // compares with the lane id
        info.uses_group_ballot = true;
        info.uses_group_nonuniform = true;
        break;
    case Opcode::QuadBroadcast:
        info.uses_group_quad = true;
        break;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_group_shuffle = true;
        break;
    case Opcode::Memtime:
        info.uses_shader_clock = true;
        break;
    default:
        break;
    }
}

// The switch is applied after the whole walk because any instruction, even the last, can still set
// `uses_dma`.
void CollectShaderInfoPass(IR::Program& program) {
    Info& info = *program.info;
    for (IR::Block* block : program.post_order_blocks) {
        for (const IR::Inst& inst : *block) {
            CollectShaderInfoFromInst(info, inst);
        }
    }
    // With the switch off, reads without a flat-buffer slot stay in the program and EmitReadConst
    // turns them into 0. The flat-buffer record stays in the list, as other reads may use it.
    if (!Backend::SPIRV::DirectMemoryAccessEnabled()) {
        info.uses_dma = false;
        info.readconst_modes = 0;
        return;
    }
    if (info.uses_dma) {
        // Room for both records is checked before either is added, so a full list stops here with
        // the shader's name instead of failing halfway through the pair.
        ASSERT_MSG(info.buffers.size() + 2 <= MAX_BUFFERS,
                   "Shader {:#x} has no room for its direct-memory-access buffers ({} buffers)",
                   info.program_hash, info.buffers.size());
        // Appended behind the existing records, so table positions already held by buffer handles
        // stay valid.
        AppendBuffer(info, IR::Type::U64, PAGETABLE_KIND, true);
        AppendBuffer(info, IR::Type::U32, FAULT_BUFFER_KIND, true);
        LOG_ERROR(Render, "Enabling DMA for shader {:#x}", info.program_hash);
    }
}

} // namespace Shader::Optimization
