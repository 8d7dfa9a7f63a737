/*
 * Declares what a shader's SPIR-V module needs before its instructions are emitted, and turns IR
 * values into SPIR-V ids. The constructor runs the declaration steps in a fixed order: types and
 * constants come first because the later steps build on their ids. The usage flags and buffer list
 * in Info decide what is declared, so they must be complete by then. LoadBufferOffsets stands
 * apart: it emits instructions, so it has to be called once a function body is open. The bit-field
 * helpers likewise emit code at the current position.
 */
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/push_data.h"

namespace Shader::Backend::SPIRV {

namespace {

// Types are bit flags, so the result can be tested against the `used_types` and `shared_types`
// masks.
constexpr u32 TypeBit(IR::Type type) {
    return static_cast<u32>(type);
}

// Guest buffers give an empty name here, and DefineBufferView numbers them instead.
constexpr std::string_view BufferName(BufferType type) {
    switch (type) {
    case BufferType::Flatbuf:
        return "srt_flatbuf";
    case BufferType::BdaPagetable:
        return "bda_pagetable";
    case BufferType::FaultBuffer:
        return "fault_buffer";
    case BufferType::GdsBuffer:
        return "gds_buffer";
    case BufferType::SharedMemory:
        return "ssbo_shmem";
    case BufferType::ClipPlanes:
        return "clip_planes";
    case BufferType::Guest:
        break;
    }
    return {};
}

} // namespace

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& binding_)
    : Spirv::Module{profile_.spirv_version}, info{info_}, runtime_info{runtime_info_},
      profile{profile_}, binding{binding_}, stage{info_.stage}, l_stage{info_.logical_stage} {
    // Has to follow the same flag as `physical_u32_ptr`: pointers into PhysicalStorageBuffer
    // memory are only valid under the 64-bit physical addressing model.
    SetMemoryModel(info.uses_dma ? spv::AddressingModel::PhysicalStorageBuffer64
                                 : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    // Names the shader in module dumps; nothing refers to it.
    String(fmt::format("{:#x}", info.program_hash));
    AddCapability(spv::Capability::Shader);
    DefineTypesAndConstants();
    DefineAuxData();
    DefineInputs();
    DefineOutputs();
    DefineSharedMemory();
    DefineBufferTable();
    DefineImagesAndSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// Immediates become constants on demand, while an Opaque value yields the id stored on its
// instruction. That instruction must already have been emitted; EmitConditionRef and EmitGetPcLo
// assert on the id they receive for this reason.
Id EmitContext::Def(const IR::Value& value) {
    switch (value.Tag()) {
    case IR::Type::Opaque:
        return Id{value.Inst()->Definition()};
    case IR::Type::Void:
        return Id{};
    case IR::Type::U1:
        return value.U1() ? true_id : false_id;
    case IR::Type::U32:
        return Constant(u32_id, value.U32());
    case IR::Type::U64:
        return Constant(u64_id, value.U64());
    case IR::Type::F32:
        return Constant(f32_id, value.F32());
    case IR::Type::F64:
        // `f64_id` exists only when `uses_fp64` was set, which is why TouchesFloat64 also looks at
        // immediate arguments.
        ASSERT(f64_id);
        return Constant(f64_id, value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    // Types without a case, such as U16 immediates, stop the process instead of producing a wrong
    // constant.
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Tag());
    }
}

void EmitContext::DefineTypesAndConstants() {
    void_id = Name(TypeVoid(), "void_id");
    bool_id = Name(TypeBool(), "bool_id");
    u8_id = Name(TypeInt(8, false), "u8_id");
    i8_id = Name(TypeInt(8, true), "i8_id");
    u16_id = Name(TypeInt(16, false), "u16_id");
    i16_id = Name(TypeInt(16, true), "i16_id");
    // Optional types are left undeclared when unused, as declaring a 16-bit or 64-bit float
    // obliges the module to have the matching capability. Code that uses their ids must be covered
    // by the same flag.
    if (info.uses_fp16) {
        f16_id = Name(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        f64_id = Name(TypeFloat(64), "f64_id");
    }
    f32_id = Name(TypeFloat(32), "f32_id");
    i32_id = Name(TypeInt(32, true), "i32_id");
    u32_id = Name(TypeInt(32, false), "u32_id");
    u64_id = Name(TypeInt(64, false), "u64_id");
    // Slots are indexed by component count, so entries 0 and 1 of each table are never filled.
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            f16vec_id[n] = Name(TypeVector(f16_id, n), fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            f64vec_id[n] = Name(TypeVector(f64_id, n), fmt::format("f64vec{}_id", n));
        }
        f32vec_id[n] = Name(TypeVector(f32_id, n), fmt::format("f32vec{}_id", n));
        i32vec_id[n] = Name(TypeVector(i32_id, n), fmt::format("i32vec{}_id", n));
        u32vec_id[n] = Name(TypeVector(u32_id, n), fmt::format("u32vec{}_id", n));
        bvec_id[n] = Name(TypeVector(bool_id, n), fmt::format("bvec{}_id", n));
    }

    true_id = ConstantTrue(bool_id);
    false_id = ConstantFalse(bool_id);
    u8_one = Constant(u8_id, 1u);
    u8_zero = Constant(u8_id, 0u);
    u16_zero = Constant(u16_id, 0u);
    u32_one = Constant(u32_id, 1u);
    u32_zero = Constant(u32_id, 0u);
    f32_zero = Constant(f32_id, 0.0f);
    u64_one = Constant(u64_id, u64{1});
    u64_zero = Constant(u64_id, u64{0});
    // Given as bits so that the constant is exactly this float, about 6.2831855, with no rounding
    // of a decimal literal.
    two_pi = Constant(f32_id, std::bit_cast<f32>(0x40C90FDBu));

    input_f32 = Name(TypePointer(spv::StorageClass::Input, f32_id), "input_f32");
    input_u32 = Name(TypePointer(spv::StorageClass::Input, u32_id), "input_u32");
    input_s32 = Name(TypePointer(spv::StorageClass::Input, i32_id), "input_s32");
    output_f32 = Name(TypePointer(spv::StorageClass::Output, f32_id), "output_f32");
    output_u32 = Name(TypePointer(spv::StorageClass::Output, u32_id), "output_u32");
    output_s32 = Name(TypePointer(spv::StorageClass::Output, i32_id), "output_s32");

    // SPIR-V's extended arithmetic returns a struct of two members of the operand type, and the
    // struct form of frexp returns the significand with an integer exponent. These are the result
    // types for such instructions.
    full_result_i32x2 = Name(TypeStruct(i32_id, i32_id), "full_result_i32x2");
    full_result_u32x2 = Name(TypeStruct(u32_id, u32_id), "full_result_u32x2");
    frexp_result_f32 = Name(TypeStruct(f32_id, i32_id), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(TypeStruct(f64_id, i32_id), "frexp_result_f64");
    }
    if (info.uses_dma) {
        physical_u32_ptr = TypePointer(spv::StorageClass::PhysicalStorageBuffer, u32_id);
    }
}

void EmitContext::DefineAuxData() {
    // The layout of Shader::PushData: 4 viewport floats, 16 user-data words, 40 buffer-offset
    // bytes; 120 bytes in all.
    const Id members[] = {f32_id,       f32_id,       f32_id,       f32_id,
                          u32vec_id[4], u32vec_id[4], u32vec_id[4], u32vec_id[4],
                          u32vec_id[4], u32vec_id[4], u32vec_id[2]};
    // Names, offsets and `members` are parallel lists: entry i of each describes the same member.
    // A change to PushData must be made in all three, and the assertion below checks only selected
    // offsets and the total size.
    static constexpr std::array<std::string_view, 11> names = {
        "xoffset",  "yoffset",  "xscale",       "yscale",       "ud_regs0",    "ud_regs1",
        "ud_regs2", "ud_regs3", "buf_offsets0", "buf_offsets1", "buf_offsets2"};
    static constexpr std::array<u32, 11> offsets = {0, 4, 8, 12, 16, 32, 48, 64, 80, 96, 112};
    static_assert(offsets[1] == offsetof(PushData, yoffset) &&
                  offsets[3] == offsetof(PushData, yscale) &&
                  offsets[4] == offsetof(PushData, ud_regs) &&
                  offsets[8] == offsetof(PushData, buf_offsets) && 112 + 8 == sizeof(PushData));
    // The builder merges identical structs; no other struct of the module has these members, so
    // the Block decoration and the offsets stay on this one.
    push_data_block = Name(TypeStruct(members), "AuxData");
    Decorate(push_data_block, spv::Decoration::Block);
    for (u32 i = 0; i < names.size(); ++i) {
        MemberName(push_data_block, i, names[i]);
        MemberDecorate(push_data_block, i, spv::Decoration::Offset, offsets[i]);
    }
    const Id pointer = TypePointer(spv::StorageClass::PushConstant, push_data_block);
    push_data = Name(AddGlobalVariable(pointer, spv::StorageClass::PushConstant), "push_data");
    // From SPIR-V 1.4 on, an entry point must list every global variable it uses, not only inputs
    // and outputs, so push constants are added too.
    interfaces.push_back(push_data);
}

// Loads each guest buffer's byte offset from the push data and derives the element offsets its
// views need. Must run after DefineBufferTable; when the profile needs no offsets, the offset ids
// keep their initial state.
void EmitContext::LoadBufferOffsets() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    const Id pointer_type = TypePointer(spv::StorageClass::PushConstant, u32_id);
    for (u32 i = 0; i < buffers.size(); ++i) {
        BufferDefinition& buffer = buffers[i];
        if (buffer.buffer_type != BufferType::Guest) {
            continue;
        }
        // Each slot has one byte, packed 16 to a uvec4 from member 8 on. Slot 22 is in member 8 +
        // 22 / 16 = 9, component (22 / 4) % 4 = 1, and byte 22 % 4 = 2, so bits 16 to 23 are
        // extracted.
        const u32 slot = buffer.binding;
        // The push data holds 40 offset bytes. Internal buffers are skipped by this loop but still
        // use up slot numbers.
        ASSERT(slot < 40);
        const Id word =
            OpLoad(u32_id, OpAccessChain(pointer_type, push_data, ConstU32(8 + slot / 16),
                                         ConstU32((slot / 4) % 4)));
        buffer.offset =
            Name(OpBitFieldUExtract(u32_id, word, ConstU32(8 * (slot % 4)), ConstU32(8)),
                 fmt::format("buf{}_off", slot));
        // The same index works for both lists because DefineBufferTable adds exactly one
        // definition per resource, in order.
        const u32 used = info.buffers[i].used_types;
        // Turns the byte offset into an element offset: 16 bytes become 8 words, 4 dwords or 2
        // qwords. The name pattern arrives as a variable, so fmt has to check it at run time.
        const auto shifted = [&](u32 shift, std::string_view format) {
            return Name(OpShiftRightLogical(u32_id, buffer.offset, ConstU32(shift)),
                        fmt::format(fmt::runtime(format), slot));
        };
        if (used & static_cast<u32>(IR::Type::U16)) {
            buffer.offset_word = shifted(1, "buf{}_word_off");
        }
        // F32 views index in dwords as well: they need the 32-bit offset too.
        if (used & static_cast<u32>(IR::Type::U32 | IR::Type::F32)) {
            buffer.offset_dwords = shifted(2, "buf{}_dword_off");
        }
        if (used & static_cast<u32>(IR::Type::U64)) {
            buffer.offset_qwords = shifted(3, "buf{}_qword_off");
        }
    }
}

// Declares one workgroup variable per element width in use. With a single width it is a plain
// array; with several, each is a block laid over the same memory.
void EmitContext::DefineSharedMemory() {
    const u32 widths = info.shared_types &
                       (TypeBit(IR::Type::U16) | TypeBit(IR::Type::U32) | TypeBit(IR::Type::U64));
    const int count = std::popcount(widths);
    if (count == 0) {
        return;
    }
    ASSERT(stage == HwStage::Compute);
    // Shared memory that moved to the storage buffer leaves the workgroup memory to the wave64
    // slots alone.
    const bool moved = std::any_of(info.buffers.begin(), info.buffers.end(), [](const auto& b) {
        return static_cast<BufferType>(b.kind) == BufferType::SharedMemory;
    });
    // The extra bytes are added in both cases, so they remain available after the shader's own
    // shared memory has moved out.
    const u32 size =
        (moved ? 0u : runtime_info.compute.shared_memory_size) + info.extra_shared_memory;
    const bool aliased = count > 1;
    // Aliased views of one memory are only defined with explicit workgroup layout; without it a
    // driver may place them apart, which no validator notices.
    ASSERT_MSG(!aliased || profile.supports_workgroup_explicit_memory_layout,
               "Shared memory is accessed with {} element widths, which a host without explicit "
               "workgroup memory layout cannot declare",
               count);
    // Fills in the variable, its type and its element pointer through the references. The length
    // is rounded up so a partial last element is still covered: 10 bytes give 5 u16, 3 u32 or 2
    // u64 elements.
    const auto define = [&](u32 element_size, Id element_type, std::string_view name, Id& variable,
                            Id& variable_type, Id& element_pointer) {
        // A zero-sized workgroup memory still needs one element: SPIR-V arrays are not empty.
        const Id length = ConstU32(std::max(1u, (size + element_size - 1) / element_size));
        const Id array = TypeArray(element_type, length);
        variable_type = array;
        // Explicit layout needs a Block struct with member offsets, so access to an aliased view
        // goes through member 0 before the element index. The unaliased array has no such level,
        // and pointer code must tell the two apart.
        if (aliased) {
            variable_type = TypeStruct(array);
            Decorate(variable_type, spv::Decoration::Block);
            MemberDecorate(variable_type, 0, spv::Decoration::Offset, 0u);
        }
        const Id pointer = TypePointer(spv::StorageClass::Workgroup, variable_type);
        element_pointer = TypePointer(spv::StorageClass::Workgroup, element_type);
        variable = Name(AddGlobalVariable(pointer, spv::StorageClass::Workgroup), name);
        interfaces.push_back(variable);
        // The stride belongs to the explicit layout, so it is left off when the variable is a bare
        // array.
        if (aliased) {
            // The views overlay the same memory.
            Decorate(array, spv::Decoration::ArrayStride, element_size);
            Decorate(variable, spv::Decoration::Aliased);
        }
    };
    if (widths & TypeBit(IR::Type::U16)) {
        define(2, u16_id, "shared_mem_u16", shared_memory_u16, shared_memory_u16_type,
               shared_u16_ptr);
    }
    if (widths & TypeBit(IR::Type::U32)) {
        define(4, u32_id, "shared_mem_u32", shared_memory_u32, shared_memory_u32_type,
               shared_u32_ptr);
    }
    if (widths & TypeBit(IR::Type::U64)) {
        define(8, u64_id, "shared_mem_u64", shared_memory_u64, shared_memory_u64_type,
               shared_u64_ptr);
    }
}

// Creates one definition per resource at the same index, which lets a handle's table position
// address either list. Every view of a buffer shares its descriptor binding.
void EmitContext::DefineBufferTable() {
    for (u32 index = 0; index < info.buffers.size(); ++index) {
        const BufferResource& resource = info.buffers[index];
        // The V# the binding sees at compile time (the null buffer when it cannot be read).
        const std::array<u32, 4> sharp = ReadBufferSharp(info, resource);
        const BufferType type = static_cast<BufferType>(resource.kind);
        // Tests a three-bit field, bits 27 to 29, of the fourth V# dword. The result only matters
        // for written buffers, since DefineBufferView ignores it for read-only ones.
        const bool coherent = type == BufferType::SharedMemory || ((sharp[3] >> 27) & 7u) == 3u;
        // Positions of the internal buffers are kept so that they can be found without a handle
        // from the IR.
        switch (type) {
        case BufferType::Flatbuf:
            flatbuf_index = index;
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = index;
            break;
        case BufferType::FaultBuffer:
            fault_buffer_index = index;
            break;
        default:
            break;
        }
        BufferDefinition& definition = buffers.emplace_back();
        // Counts every buffer, internal ones included, whereas `descriptor_binding` is the number
        // placed in the Binding decoration. The two counters advance separately and need not be
        // equal.
        definition.binding = binding.buffer_index++;
        definition.buffer_type = type;
        const bool written = resource.is_written != 0;
        const auto uses = [&](IR::Type t) { return (resource.used_types & TypeBit(t)) != 0; };
        struct ViewKind {
            IR::Type type;
            BufferAlias alias;
            u32 shift;
            Id element;
        };
        // `shift` is the base-2 logarithm of the element size in bytes, so 3 stands for the 8-byte
        // U64 view. U32 and F32 have the same size but need separate views because their element
        // types differ.
        const ViewKind kinds[] = {
            {IR::Type::U64, BufferAlias::U64, 3, u64_id},
            {IR::Type::U32, BufferAlias::U32, 2, u32_id},
            {IR::Type::F32, BufferAlias::F32, 2, f32_id},
            {IR::Type::U16, BufferAlias::U16, 1, u16_id},
            {IR::Type::U8, BufferAlias::U8, 0, u8_id},
        };
        for (const ViewKind& kind : kinds) {
            if (uses(kind.type)) {
                definition.views[static_cast<u32>(kind.alias)] =
                    DefineBufferView(written, coherent, kind.shift, type, kind.element);
            }
        }
        // Advanced only after all views are defined, because DefineBufferView reads it; advancing
        // it inside the loop would spread one buffer over several bindings.
        ++binding.descriptor_binding;
    }
}

BufferView EmitContext::DefineBufferView(bool is_written, bool is_coherent, u32 shift,
                                         BufferType type, Id element_type) {
    const Id array = TypeRuntimeArray(element_type);
    const Id block = TypeStruct(array);
    // Identical types share one id, so a second buffer with U32 elements gets the same array and
    // struct again. The insert succeeds only the first time, which keeps the layout decorations
    // from being applied twice.
    if (decorated_runtime_arrays.insert(array.value).second) {
        Decorate(array, spv::Decoration::ArrayStride, 1u << shift);
        Decorate(block, spv::Decoration::Block);
        MemberName(block, 0, "data");
        MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    }
    const Id pointer = TypePointer(spv::StorageClass::StorageBuffer, block);
    const Id element_pointer = TypePointer(spv::StorageClass::StorageBuffer, element_type);
    const Id variable = AddGlobalVariable(pointer, spv::StorageClass::StorageBuffer);
    Decorate(variable, spv::Decoration::Binding, binding.descriptor_binding);
    Decorate(variable, spv::Decoration::DescriptorSet, 0u);
    // Coherent is added only to written views; a read-only view gets NonWritable even when
    // `is_coherent` is true.
    if (!is_written) {
        Decorate(variable, spv::Decoration::NonWritable);
    } else if (is_coherent) {
        Decorate(variable, spv::Decoration::Coherent);
    }
    // The buffer at slot 0 is therefore called ssbo_1. Names serve module dumps and do not affect
    // binding.
    if (type == BufferType::Guest) {
        // buffer_index has already been advanced past this buffer's slot.
        Name(variable, fmt::format("ssbo_{}", binding.buffer_index));
    } else {
        Name(variable, BufferName(type));
    }
    interfaces.push_back(variable);
    return {variable, element_pointer};
}

// Unpacks four fields, zero-extended. A field at offset 10 with width 10 taken from 0xC00 gives 3.
// Offset plus width must not exceed 32, or SPIR-V leaves the result undefined.
std::array<Id, 4> EmitContext::ExtractBitFields(Id value, std::span<const BitField, 4> fields) {
    std::array<Id, 4> result;
    for (u32 i = 0; i < 4; ++i) {
        result[i] = OpBitFieldUExtract(u32_id, value, ConstU32(fields[i].offset),
                                       ConstU32(fields[i].width));
    }
    return result;
}

// Copies each field's top bit upwards, so a 10-bit field of 0x3FF becomes 0xFFFFFFFF. The ids are
// still typed u32 and need a bitcast before use as signed operands.
std::array<Id, 4> EmitContext::ExtractSignedBitFields(Id value,
                                                      std::span<const BitField, 4> fields) {
    std::array<Id, 4> result;
    for (u32 i = 0; i < 4; ++i) {
        result[i] = OpBitFieldSExtract(u32_id, value, ConstU32(fields[i].offset),
                                       ConstU32(fields[i].width));
    }
    return result;
}

// Chains the inserts, each working on the previous result, so bits of `base` outside the three
// fields survive. With base 0xC0000000, inserting 5 at offset 10 with width 10 gives 0xC0001400.
// Only the low `width` bits of each value are used.
Id EmitContext::InsertBitFields(Id base, std::span<const Id, 3> values,
                                std::span<const BitField, 3> fields) {
    Id result = base;
    for (u32 i = 0; i < 3; ++i) {
        result = OpBitFieldInsert(u32_id, result, values[i], ConstU32(fields[i].offset),
                                  ConstU32(fields[i].width));
    }
    return result;
}

} // namespace Shader::Backend::SPIRV
