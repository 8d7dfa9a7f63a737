// A hand-built compute module shared by the builder tests: 64 invocations, invocation i writes
// 0 + 1 + ... + i into element i of a storage buffer, through a loop whose counter and sum are
// phis. The loop's labels are reserved before they are placed, and the phis' back-edge operands
// are patched after the loop body exists, as the SPIR-V backend does.

#pragma once

#include <vector>

#include "adapters/spirv/module.h"

namespace ZqTest {

// Assembles the words of a SPIR-V 1.6 compute module, ready for a validator, a disassembler or a
// device. Types, constants and decorated globals are declared first, then main is emitted block by
// block, and last the entry point gets its interface and workgroup size. The declaration order
// matters to callers, because ids are handed out in that order and module_test.cpp looks for
// numbers such as %8 for the block struct. The code positions of the two phis are kept until the
// values they still need exist.
inline std::vector<std::uint32_t> BuildLoopSumModule() {
    using Spirv::Id;
    Spirv::Module m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);

    const Id void_type = m.Name(m.TypeVoid(), "void_id");
    const Id bool_type = m.Name(m.TypeBool(), "bool_id");
    const Id u32 = m.Name(m.TypeInt(32, false), "u32_id");
    const Id uvec3 = m.Name(m.TypeVector(u32, 3), "u32vec3_id");
    const Id u32_zero = m.Constant(u32, 0u);
    const Id u32_one = m.Constant(u32, 1u);

    const Id array = m.TypeRuntimeArray(u32);
    m.Decorate(array, spv::Decoration::ArrayStride, 4u);
    const Id block = m.Name(m.TypeStruct(array), "OutBuffer");
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    m.MemberName(block, 0, "values");
    const Id block_ptr = m.TypePointer(spv::StorageClass::StorageBuffer, block);
    const Id element_ptr = m.TypePointer(spv::StorageClass::StorageBuffer, u32);
    const Id buffer =
        m.Name(m.AddGlobalVariable(block_ptr, spv::StorageClass::StorageBuffer), "out_buffer");
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(buffer, spv::Decoration::Binding, 0u);

    const Id input_uvec3 = m.TypePointer(spv::StorageClass::Input, uvec3);
    const Id invocation =
        m.Name(m.AddGlobalVariable(input_uvec3, spv::StorageClass::Input), "global_id");
    m.Decorate(invocation, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);

    const Id function_type = m.TypeFunction(void_type);
    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, function_type);
    m.Name(main, "main");
    const Id entry = m.OpLabel();
    const Id header = m.AllocateId();
    const Id body = m.AllocateId();
    const Id continue_block = m.AllocateId();
    const Id merge = m.AllocateId();
    const Id gid = m.OpLoad(uvec3, invocation);
    const Id index = m.OpCompositeExtract(u32, gid, 0u);
    m.OpBranch(header);

    m.AddLabel(header);
    const std::size_t counter_phi_pos = m.CodePosition();
    // Each pair is a value and the block it arrives from. Both phis start at zero from entry; Id{}
    // holds the place of the back-edge value, which is computed only in the body.
    const Id placeholder_pairs[] = {u32_zero, entry, Id{}, continue_block};
    const Id counter = m.Name(m.OpPhi(u32, placeholder_pairs), "k");
    const std::size_t sum_phi_pos = m.CodePosition();
    const Id sum = m.Name(m.OpPhi(u32, placeholder_pairs), "sum");
    m.OpLoopMerge(merge, continue_block, spv::LoopControlMask::MaskNone);
    m.OpBranch(body);

    m.AddLabel(body);
    const Id next_sum = m.OpIAdd(u32, sum, counter);
    const Id next_counter = m.OpIAdd(u32, counter, u32_one);
    m.OpBranch(continue_block);

    m.AddLabel(continue_block);
    // The test sits at the bottom, so the body runs at least once. For index 2 the sum goes 0, 1,
    // 3 while next_counter goes 1, 2, 3, and 3 <= 2 fails, which leaves the loop with 3.
    const Id more = m.OpULessThanEqual(bool_type, next_counter, index);
    m.OpBranchConditional(more, header, merge);

    m.AddLabel(merge);
    const Id slot = m.OpAccessChain(element_ptr, buffer, u32_zero, index);
    m.OpStore(slot, next_sum);
    m.OpReturn();
    m.OpFunctionEnd();

    m.PatchPhiOperand(counter_phi_pos, 1, next_counter, continue_block);
    m.PatchPhiOperand(sum_phi_pos, 1, next_sum, continue_block);

    // From SPIR-V 1.4 on, the interface lists every global variable the entry point uses, so the
    // storage buffer belongs here beside the input.
    const Id interfaces[] = {buffer, invocation};
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64u, 1u, 1u);
    return m.Assemble();
}

} // namespace ZqTest
