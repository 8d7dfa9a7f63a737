// Shared memory in a storage buffer: when a compute shader needs more shared memory than the host
// offers, or several widths of it on a host without explicit workgroup layout, every shared
// access moves to the "ssbo_shmem" buffer. Workgroup w owns bytes [w * size, (w + 1) * size) of
// it, and a shared byte address keeps its offset within that slice.
//
// Buffer instructions take element indices in units of their access size, so the byte address
// is shifted right by 1, 2 or 3. The 64-bit shared atomics without a 64-bit buffer form
// (subtract, and, or, xor, compare-swap, increment, decrement) cannot move: such a shader stops
// with a message naming the opcode, before anything is changed.
//
// Runs after the 32-bit lowering; non-compute stages are returned at once.

#include <bit>
#include <optional>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/inst_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

/// The shared-memory buffer kind of the buffer list (declared as "ssbo_shmem").
constexpr u8 SHARED_MEMORY_BUFFER = 5;

struct SharedAccess {
    IR::Type width;   ///< U16, U32 or U64
    Opcode buffer_op; ///< Void when there is no buffer form
};

std::optional<SharedAccess> SharedAccessOf(Opcode op) {
    using T = IR::Type;
    switch (op) {
    case Opcode::LoadSharedU16:
        return SharedAccess{T::U16, Opcode::LoadBufferU16};
    case Opcode::WriteSharedU16:
        return SharedAccess{T::U16, Opcode::StoreBufferU16};
    case Opcode::LoadSharedU32:
        return SharedAccess{T::U32, Opcode::LoadBufferU32};
    case Opcode::WriteSharedU32:
        return SharedAccess{T::U32, Opcode::StoreBufferU32};
    // A word of shared memory, whose half becomes a plain 16-bit store in the buffer.
    case Opcode::SharedAtomicWriteHalf32:
        return SharedAccess{T::U32, Opcode::StoreBufferU16};
    case Opcode::LoadSharedU64:
        return SharedAccess{T::U64, Opcode::LoadBufferU64};
    case Opcode::WriteSharedU64:
        return SharedAccess{T::U64, Opcode::StoreBufferU64};
    case Opcode::SharedAtomicIAdd32:
        return SharedAccess{T::U32, Opcode::BufferAtomicIAdd32};
    case Opcode::SharedAtomicISub32:
        return SharedAccess{T::U32, Opcode::BufferAtomicISub32};
    case Opcode::SharedAtomicSMin32:
        return SharedAccess{T::U32, Opcode::BufferAtomicSMin32};
    case Opcode::SharedAtomicUMin32:
        return SharedAccess{T::U32, Opcode::BufferAtomicUMin32};
    case Opcode::SharedAtomicSMax32:
        return SharedAccess{T::U32, Opcode::BufferAtomicSMax32};
    case Opcode::SharedAtomicUMax32:
        return SharedAccess{T::U32, Opcode::BufferAtomicUMax32};
    case Opcode::SharedAtomicInc32:
        return SharedAccess{T::U32, Opcode::BufferAtomicInc32};
    case Opcode::SharedAtomicDec32:
        return SharedAccess{T::U32, Opcode::BufferAtomicDec32};
    case Opcode::SharedAtomicAnd32:
        return SharedAccess{T::U32, Opcode::BufferAtomicAnd32};
    case Opcode::SharedAtomicOr32:
        return SharedAccess{T::U32, Opcode::BufferAtomicOr32};
    case Opcode::SharedAtomicXor32:
        return SharedAccess{T::U32, Opcode::BufferAtomicXor32};
    case Opcode::SharedAtomicCmpSwap32:
        return SharedAccess{T::U32, Opcode::BufferAtomicCmpSwap32};
    case Opcode::SharedAtomicIAdd64:
        return SharedAccess{T::U64, Opcode::BufferAtomicIAdd64};
    case Opcode::SharedAtomicSMin64:
        return SharedAccess{T::U64, Opcode::BufferAtomicSMin64};
    case Opcode::SharedAtomicUMin64:
        return SharedAccess{T::U64, Opcode::BufferAtomicUMin64};
    case Opcode::SharedAtomicSMax64:
        return SharedAccess{T::U64, Opcode::BufferAtomicSMax64};
    case Opcode::SharedAtomicUMax64:
        return SharedAccess{T::U64, Opcode::BufferAtomicUMax64};
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        return SharedAccess{T::U64, Opcode::Void};
    default:
        return std::nullopt;
    }
}

u32 ElementShift(IR::Type width) {
    return width == IR::Type::U16 ? 1 : width == IR::Type::U32 ? 2 : 3;
}

} // namespace

void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    Info& info = *program.info;
    if (info.stage != HwStage::Compute) {
        return;
    }
    u32 widths = 0;
    for (Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (const auto access = SharedAccessOf(inst.GetOpcode())) {
                widths |= static_cast<u32>(access->width);
            }
        }
    }
    if (widths == 0) {
        return;
    }
    const u32 size = runtime_info.compute.shared_memory_size;
    const bool too_large = profile.max_shared_memory_size < size;
    const bool mixed =
        !profile.supports_workgroup_explicit_memory_layout && std::popcount(widths) > 1;
    if (!too_large && !mixed) {
        return;
    }
    for (Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            const auto access = SharedAccessOf(inst.GetOpcode());
            if (access && access->buffer_op == Opcode::Void) {
                UNREACHABLE_MSG("{} has no storage-buffer form; the shader's shared memory "
                                "cannot move to a storage buffer",
                                inst.GetOpcode());
            }
        }
    }
    for (Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::SharedAtomicWriteHalf32) {
                widths |= static_cast<u32>(IR::Type::U16);
            }
        }
    }
    BufferResource& buffer = info.buffers.emplace_back();
    buffer.used_types = widths;
    buffer.kind = SHARED_MEMORY_BUFFER;
    buffer.is_written = 1;
    const Value handle{static_cast<u32>(info.buffers.size() - 1)};

    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const auto access = SharedAccessOf(inst.GetOpcode());
            if (!access) {
                continue;
            }
            const InstBuilder emit{*block, inst};
            const IR::U32 address{inst.Arg(0)};
            const Value workgroup =
                emit(Opcode::GetAttributeU32, {Value{IR::Attribute::WorkgroupIndex}, Value{0u}});
            const Value base = emit(Opcode::IMul32, {workgroup, Value{size}});
            const Value byte_address = emit(Opcode::IAdd32, {address, base});
            if (inst.GetOpcode() == Opcode::SharedAtomicWriteHalf32) {
                const Value index = emit(Opcode::ShiftRightLogical32, {byte_address, Value{1u}});
                const Value half = emit(Opcode::ConvertU16U32, {inst.Arg(1)});
                emit(access->buffer_op, {handle, index, half});
                inst.Invalidate();
                continue;
            }
            const Value index = emit(Opcode::ShiftRightLogical32,
                                     {byte_address, Value{ElementShift(access->width)}});
            const std::size_t num_data = inst.NumArgs() - 1;
            const Value replacement =
                num_data == 0 ? emit(access->buffer_op, {handle, index})
                : num_data == 1
                    ? emit(access->buffer_op, {handle, index, inst.Arg(1)})
                    : emit(access->buffer_op, {handle, index, inst.Arg(1), inst.Arg(2)});
            if (IR::TypeOf(inst.GetOpcode()) == IR::Type::Void) {
                inst.Invalidate();
            } else {
                inst.ReplaceUsesWithValue(replacement);
            }
        }
    }
}

} // namespace Shader::Optimization
