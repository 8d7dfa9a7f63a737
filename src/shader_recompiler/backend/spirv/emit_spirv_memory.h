#pragma once

// Element pointers shared by the buffer and shared-memory emitters.

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Backend::SPIRV {

/// The buffer record a patched handle names; stops on a handle that is not an immediate table
/// position.
const BufferDefinition& BufferOf(EmitContext& ctx, const IR::Value& handle);
/// The buffer's view of `alias`; stops, naming the buffer and width, when it was not declared.
const BufferView& BufferViewOf(EmitContext& ctx, const IR::Value& handle, BufferAlias alias);
/// `index` plus the buffer's offset in units of the view's element, when one was loaded.
Id BufferIndex(EmitContext& ctx, const BufferDefinition& buffer, BufferAlias alias, Id index);
/// Pointer to element `index` (offset added) of the buffer's view; member index `u32_zero`.
Id BufferPointer(EmitContext& ctx, const IR::Value& handle, BufferAlias alias, Id index);
/// An atomic of the builder: (result type, pointer, scope, semantics, value).
using AtomicOp = Id (Spirv::Module::*)(Id, Id, Id, Id, Id);

/// Float min or max on the u32 bits at `pointer` for hosts without native float atomics:
/// `positive` (SMin or SMax) runs for a non-negative value, `negative` (UMax or UMin) for a
/// negative one; returns the old value as f32.
Id FloatMinMaxOnBits(EmitContext& ctx, Id pointer, Id value, AtomicOp positive, AtomicOp negative);

/// Pointer to the shared-memory element holding byte `address` in the view of 2^shift bytes.
Id SharedPointer(EmitContext& ctx, Id address, u32 shift);

} // namespace Shader::Backend::SPIRV
