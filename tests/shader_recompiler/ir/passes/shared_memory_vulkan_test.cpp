// Shared memory on the Vulkan device (lavapipe: no explicit workgroup layout, 32 KiB of shared
// memory, subgroups of 8 run one after another): 16-bit accesses lowered to 32-bit ones, adjacent
// halves written by two lanes at once, a kernel whose shared memory moves to the storage buffer
// against the same kernel run natively, and the barrier pass's shaders against a model of the
// console's lockstep wave.

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace {

using namespace ZqTest;
using Shader::IR::Attribute;
using Shader::IR::Opcode;
using Shader::IR::Value;
using Shader::IR::Testing::V;

/// A compute program of `invocations` x 1 x 1 with `shared` bytes of shared memory on a host like
/// lavapipe.
void SetUpCompute(TestProgram& t, std::array<u32, 3> size, u32 shared) {
    t.runtime_info.compute.workgroup_size = size;
    t.runtime_info.compute.shared_memory_size = shared;
    t.profile.max_shared_memory_size = 32768;
    t.profile.subgroup_size = 8;
}

/// The translator's shared-memory steps for this host, then the info collection and emission;
/// every module must pass spirv-val.
std::vector<u32> LowerAndEmit(TestProgram& t) {
    if (!t.profile.supports_workgroup_explicit_memory_layout) {
        Shader::Optimization::LowerSharedMemoryTo32BitPass(t.program);
    }
    Shader::Optimization::SharedMemoryToStoragePass(t.program, t.runtime_info, t.profile);
    t.CollectInfo();
    auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    EXPECT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;
    return words;
}

std::vector<u32> RunJob(const std::vector<u32>& words, std::vector<std::vector<u32>> buffers,
                        u32 groups = 1) {
    ComputeJob job;
    job.buffers = std::move(buffers);
    job.push_constants.assign(120, 0);
    job.groups_x = groups;
    const std::string error = RequireDevice().Run(words, job);
    EXPECT_TRUE(error.empty()) << error;
    return job.buffers[0];
}

IR::Inst* LocalIndex(TestProgram& t, IR::Block* b) {
    return t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationIndex}, Value{0u}});
}

TEST(SharedMemoryOnDevice, SixteenBitAccessesReadAndWriteTheirHalf) {
    TestProgram t;
    SetUpCompute(t, {1, 1, 1}, 16);
    const u32 out = t.AddBuffer();
    IR::Block* b = t.NewBlock();
    t.Add(b, Opcode::WriteSharedU32, {Value{0u}, Value{0x12345678u}});
    t.Add(b, Opcode::WriteSharedU32, {Value{4u}, Value{0xCAFED00Du}});
    t.Add(b, Opcode::WriteSharedU16, {Value{2u}, Value{u16{0xBEEF}}});
    t.Add(b, Opcode::StoreBufferU32,
          {Value{out}, Value{0u}, V(t.Add(b, Opcode::LoadSharedU32, {Value{0u}}))});
    u32 slot = 1;
    for (const u32 address : {6u, 5u, 2u}) {
        IR::Inst* half = t.Add(b, Opcode::LoadSharedU16, {Value{address}});
        t.Add(b, Opcode::StoreBufferU32,
              {Value{out}, Value{slot++}, V(t.Add(b, Opcode::ConvertU32U16, {V(half)}))});
    }
    t.Syntax({BlockNode(b), ReturnNode()});
    const auto words = LowerAndEmit(t);
    EXPECT_TRUE(t.info.buffers.size() == 1) << "one width: the memory stays workgroup memory";
    const auto o = RunJob(words, {std::vector<u32>(4, 0xDEADBEEF)});
    EXPECT_EQ(o[0], 0xBEEF5678u);
    EXPECT_EQ(o[1], 0xCAFEu);
    EXPECT_EQ(o[2], 0xD00Du);
    EXPECT_EQ(o[3], 0xBEEFu);
}

TEST(SharedMemoryOnDevice, TwoLanesWritingAdjacentHalvesKeepBoth) {
    // Invocation i writes 0x100 + i at half i; after a barrier invocation i reads word i / 2.
    TestProgram t;
    SetUpCompute(t, {64, 1, 1}, 128);
    const u32 out = t.AddBuffer();
    IR::Block* b = t.NewBlock();
    IR::Inst* i = LocalIndex(t, b);
    IR::Inst* value =
        t.Add(b, Opcode::ConvertU16U32, {V(t.Add(b, Opcode::IAdd32, {V(i), Value{0x100u}}))});
    t.Add(b, Opcode::WriteSharedU16, {V(t.Add(b, Opcode::IMul32, {V(i), Value{2u}})), V(value)});
    t.Add(b, Opcode::Barrier);
    IR::Inst* word_address =
        t.Add(b, Opcode::IMul32,
              {V(t.Add(b, Opcode::ShiftRightLogical32, {V(i), Value{1u}})), Value{4u}});
    t.Add(b, Opcode::StoreBufferU32,
          {Value{out}, V(i), V(t.Add(b, Opcode::LoadSharedU32, {V(word_address)}))});
    t.Syntax({BlockNode(b), ReturnNode()});
    const auto words = LowerAndEmit(t);
    const auto o = RunJob(words, {std::vector<u32>(64, 0)});
    for (u32 lane = 0; lane < 64; ++lane) {
        const u32 j = lane / 2;
        EXPECT_EQ(o[lane], (0x100u + 2 * j) | ((0x101u + 2 * j) << 16)) << lane;
    }
}

TEST(SharedMemoryOnDevice, LanesRacingOnOneHalfLeaveOneLanesValue) {
    // All 64 invocations store at once into the two halves of word 0: invocation i stores the
    // single bit 1 << (i / 2 % 16) into half i % 2. Each half must end with one lane's value,
    // one bit; clearing the half and OR-ing the value in would leave several lanes' bits.
    TestProgram t;
    SetUpCompute(t, {64, 1, 1}, 16);
    const u32 out = t.AddBuffer();
    IR::Block* b = t.NewBlock();
    IR::Inst* i = LocalIndex(t, b);
    IR::Inst* bit = t.Add(b, Opcode::BitwiseAnd32,
                          {V(t.Add(b, Opcode::ShiftRightLogical32, {V(i), Value{1u}})), Value{15u}});
    IR::Inst* value = t.Add(
        b, Opcode::ConvertU16U32, {V(t.Add(b, Opcode::ShiftLeftLogical32, {Value{1u}, V(bit)}))});
    IR::Inst* half_address =
        t.Add(b, Opcode::IMul32, {V(t.Add(b, Opcode::BitwiseAnd32, {V(i), Value{1u}})), Value{2u}});
    t.Add(b, Opcode::WriteSharedU16, {V(half_address), V(value)});
    t.Add(b, Opcode::Barrier);
    t.Add(b, Opcode::StoreBufferU32,
          {Value{out}, V(i), V(t.Add(b, Opcode::LoadSharedU32, {Value{0u}}))});
    t.Syntax({BlockNode(b), ReturnNode()});
    const auto words = LowerAndEmit(t);
    EXPECT_EQ(t.info.buffers.size(), 1u) << "one width: the memory stays workgroup memory";
    for (int run = 0; run < 8; ++run) {
        const auto o = RunJob(words, {std::vector<u32>(64, 0)});
        EXPECT_EQ(std::popcount(o[0] & 0xFFFF), 1) << std::hex << o[0];
        EXPECT_EQ(std::popcount(o[0] >> 16), 1) << std::hex << o[0];
        EXPECT_TRUE(std::all_of(o.begin(), o.end(), [&](u32 w) { return w == o[0]; }));
    }
}

/// A kernel that uses all of `size` bytes of shared memory: invocation i writes eight words
/// spread over the whole memory, then (after a barrier) sums the eight words invocation 63 - i
/// wrote and an atomic count kept in the last word.
void BuildSpreadKernel(TestProgram& t, u32 size) {
    const u32 out = t.AddBuffer();
    IR::Block* b = t.NewBlock();
    t.Add(b, Opcode::Prologue);  // computes the workgroup index the storage buffer's slices need
    const u32 stride = size / 8; // bytes between an invocation's words
    const u32 step = stride / 64 & ~3u; // bytes between two invocations' words
    IR::Inst* i = LocalIndex(t, b);
    IR::Inst* group = t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::WorkgroupId}, Value{0u}});
    IR::Inst* mirror = t.Add(b, Opcode::ISub32, {Value{63u}, V(i)});
    const auto address_of = [&](IR::Inst* who, u32 k) {
        return t.Add(b, Opcode::IAdd32,
                     {V(t.Add(b, Opcode::IMul32, {V(who), Value{step}})), Value{k * stride}});
    };
    t.Add(b, Opcode::WriteSharedU32, {Value{size - 4}, Value{0u}});
    t.Add(b, Opcode::Barrier);
    for (u32 k = 0; k < 8; ++k) {
        IR::Inst* value = t.Add(b, Opcode::IAdd32,
                                {V(t.Add(b, Opcode::IMul32, {V(i), Value{1000u + k}})),
                                 V(t.Add(b, Opcode::IMul32, {V(group), Value{77u}}))});
        t.Add(b, Opcode::WriteSharedU32, {V(address_of(i, k)), V(value)});
    }
    t.Add(b, Opcode::SharedAtomicIAdd32, {Value{size - 4}, Value{1u}});
    t.Add(b, Opcode::Barrier);
    IR::Inst* sum = t.Add(b, Opcode::LoadSharedU32, {Value{size - 4}});
    for (u32 k = 0; k < 8; ++k) {
        sum = t.Add(b, Opcode::IAdd32,
                    {V(sum), V(t.Add(b, Opcode::LoadSharedU32, {V(address_of(mirror, k))}))});
    }
    IR::Inst* at =
        t.Add(b, Opcode::IAdd32, {V(t.Add(b, Opcode::IMul32, {V(group), Value{64u}})), V(i)});
    t.Add(b, Opcode::StoreBufferU32, {Value{out}, V(at), V(sum)});
    t.Syntax({BlockNode(b), ReturnNode()});
}

TEST(SharedMemoryOnDevice, KernelInTheStorageBufferEqualsTheNativeOne) {
    constexpr u32 Groups = 3;
    std::vector<u32> model(Groups * 64);
    for (u32 g = 0; g < Groups; ++g) {
        for (u32 i = 0; i < 64; ++i) {
            u32 sum = 64; // the atomic count
            for (u32 k = 0; k < 8; ++k) {
                sum += (63 - i) * (1000 + k) + g * 77;
            }
            model[g * 64 + i] = sum;
        }
    }
    struct Variant {
        const char* name;
        u32 size;
        u32 host_max;
        bool moves;
    };
    const Variant variants[] = {
        {"64 KiB, moved", 65536, 32768, true},
        {"16 KiB, native", 16384, 32768, false},
        {"16 KiB, moved", 16384, 8192, true},
    };
    for (const Variant& v : variants) {
        TestProgram t;
        SetUpCompute(t, {64, 1, 1}, v.size);
        t.profile.max_shared_memory_size = v.host_max;
        BuildSpreadKernel(t, v.size);
        const auto words = LowerAndEmit(t);
        ASSERT_EQ(t.info.buffers.size(), v.moves ? 2u : 1u) << v.name;
        std::vector<std::vector<u32>> buffers{std::vector<u32>(Groups * 64, 0)};
        if (v.moves) {
            EXPECT_EQ(t.info.buffers[1].kind, 5u);
            buffers.emplace_back(Groups * v.size / 4, 0xDEADBEEF);
        }
        const auto o = RunJob(words, buffers, Groups);
        EXPECT_EQ(o, model) << v.name;
    }
}

// ---- The barrier pass's shaders ----

/// Emits and runs a barrier-pass shader of 8 x 8 x 1 invocations with needs_lds_barriers forced
/// and returns out[local index].
std::vector<u32> RunWithBarriers(TestProgram& t) {
    t.profile.needs_lds_barriers = true;
    Shader::Optimization::SharedMemoryBarrierPass(t.program, t.runtime_info, t.profile);
    const auto words = LowerAndEmit(t);
    return RunJob(words, {std::vector<u32>(64, 0xDEADBEEF)});
}

TEST(SharedMemoryBarriersOnDevice, ExchangeInOneBlock) {
    // S[i] = 3i + 1; v = S[63 - i]; S[i] = v + 100; out[i] = S[(i + 1) & 63].
    TestProgram t;
    SetUpCompute(t, {8, 8, 1}, 256);
    const u32 out = t.AddBuffer();
    IR::Block* b = t.NewBlock();
    IR::Inst* i = LocalIndex(t, b);
    const auto address = [&](IR::Inst* index) {
        return V(t.Add(b, Opcode::IMul32, {V(index), Value{4u}}));
    };
    t.Add(b, Opcode::WriteSharedU32,
          {address(i), V(t.Add(b, Opcode::IAdd32,
                               {V(t.Add(b, Opcode::IMul32, {V(i), Value{3u}})), Value{1u}}))});
    IR::Inst* v =
        t.Add(b, Opcode::LoadSharedU32, {address(t.Add(b, Opcode::ISub32, {Value{63u}, V(i)}))});
    t.Add(b, Opcode::WriteSharedU32,
          {address(i), V(t.Add(b, Opcode::IAdd32, {V(v), Value{100u}}))});
    IR::Inst* next = t.Add(b, Opcode::BitwiseAnd32,
                           {V(t.Add(b, Opcode::IAdd32, {V(i), Value{1u}})), Value{63u}});
    t.Add(b, Opcode::StoreBufferU32,
          {Value{out}, V(i), V(t.Add(b, Opcode::LoadSharedU32, {address(next)}))});
    t.Syntax({BlockNode(b), ReturnNode()});
    const auto o = RunWithBarriers(t);
    for (u32 lane = 0; lane < 64; ++lane) {
        const u32 j = (lane + 1) & 63;
        EXPECT_EQ(o[lane], 3 * (63 - j) + 1 + 100) << lane;
    }
}

TEST(SharedMemoryBarriersOnDevice, InvocationDependentIfsAndLoops) {
    // Every shader starts with S[i] = i and ends reading S[63 - i] into out[i]; in between,
    // invocation-dependent control flow writes some words.
    enum class Shape { If, NestedIf, BreakLoop };
    for (const Shape shape : {Shape::If, Shape::NestedIf, Shape::BreakLoop}) {
        TestProgram t;
        SetUpCompute(t, {8, 8, 1}, 256);
        const u32 out = t.AddBuffer();
        const auto blocks = [&](u32 n) {
            std::vector<IR::Block*> list;
            for (u32 k = 0; k < n; ++k) {
                list.push_back(t.NewBlock());
            }
            return list;
        };
        const auto b = blocks(shape == Shape::BreakLoop ? 6 : 5);
        IR::Inst* i = LocalIndex(t, b[0]);
        IR::Inst* x =
            t.Add(b[0], Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationId}, Value{0u}});
        IR::Inst* y =
            t.Add(b[0], Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationId}, Value{1u}});
        IR::Inst* address = t.Add(b[0], Opcode::IMul32, {V(i), Value{4u}});
        t.Add(b[0], Opcode::WriteSharedU32, {V(address), V(i)});
        IR::Block* last = b[4];
        IR::Inst* mirror = t.Add(last, Opcode::IMul32,
                                 {V(t.Add(last, Opcode::ISub32, {Value{63u}, V(i)})), Value{4u}});
        t.Add(last, Opcode::StoreBufferU32,
              {Value{out}, V(i), V(t.Add(last, Opcode::LoadSharedU32, {V(mirror)}))});
        std::function<u32(u32)> expected;
        switch (shape) {
        case Shape::If: {
            // if (x * 2 < 8) S[i] = 1000 + i
            IR::Inst* cond = t.Add(b[0], Opcode::ULessThan32,
                                   {V(t.Add(b[0], Opcode::IMul32, {V(x), Value{2u}})), Value{8u}});
            t.Add(b[1], Opcode::WriteSharedU32,
                  {V(address), V(t.Add(b[1], Opcode::IAdd32, {V(i), Value{1000u}}))});
            t.Syntax({BlockNode(b[0]), IfNode(V(cond), b[1], b[4]), BlockNode(b[1]),
                      EndIfNode(b[4]), BlockNode(b[4]), ReturnNode()});
            expected = [](u32 j) { return j % 8 < 4 ? 1000 + j : j; };
            break;
        }
        case Shape::NestedIf: {
            // if (x < 4) { if (y < 2) S[i] = 2000 + i }
            IR::Inst* cond = t.Add(b[0], Opcode::ULessThan32, {V(x), Value{4u}});
            IR::Inst* cond2 = t.Add(b[1], Opcode::ULessThan32, {V(y), Value{2u}});
            t.Add(b[2], Opcode::WriteSharedU32,
                  {V(address), V(t.Add(b[2], Opcode::IAdd32, {V(i), Value{2000u}}))});
            t.Syntax({BlockNode(b[0]), IfNode(V(cond), b[1], b[4]), BlockNode(b[1]),
                      IfNode(V(cond2), b[2], b[3]), BlockNode(b[2]), EndIfNode(b[3]),
                      BlockNode(b[3]), EndIfNode(b[4]), BlockNode(b[4]), ReturnNode()});
            expected = [](u32 j) { return j % 8 < 4 && j / 8 < 2 ? 2000 + j : j; };
            break;
        }
        case Shape::BreakLoop: {
            // c = 0; loop { if (c >= x) break; S[i] = 16 c + x + 500; c++ } while (c < 1000):
            // b1 header, b2 body with the break, b5 the rest of the body, b3 continue, b4 merge.
            IR::Inst* c = t.AddPhi(b[1], IR::Type::U32, {{b[0], Value{0u}}});
            IR::Inst* done = t.Add(b[2], Opcode::UGreaterThanEqual32, {V(c), V(x)});
            t.Add(b[5], Opcode::WriteSharedU32,
                  {V(address), V(t.Add(b[5], Opcode::IAdd32,
                                       {V(t.Add(b[5], Opcode::IMul32, {V(c), Value{16u}})),
                                        V(t.Add(b[5], Opcode::IAdd32, {V(x), Value{500u}}))}))});
            IR::Inst* c1 = t.Add(b[3], Opcode::IAdd32, {V(c), Value{1u}});
            IR::Inst* more = t.Add(b[3], Opcode::ULessThan32, {V(c1), Value{1000u}});
            c->AddPhiOperand(b[3], V(c1));
            t.Syntax({BlockNode(b[0]), BlockNode(b[1]), LoopNode(b[2], b[3], b[4]), BlockNode(b[2]),
                      BreakNode(V(done), b[4], b[5]), BlockNode(b[5]), BlockNode(b[3]),
                      RepeatNode(V(more), b[1], b[4]), BlockNode(b[4]), ReturnNode()});
            expected = [](u32 j) {
                const u32 xj = j % 8;
                return xj == 0 ? j : 16 * (xj - 1) + xj + 500;
            };
            break;
        }
        }
        const auto o = RunWithBarriers(t);
        for (u32 lane = 0; lane < 64; ++lane) {
            EXPECT_EQ(o[lane], expected(63 - lane)) << static_cast<int>(shape) << " lane " << lane;
        }
    }
}

} // namespace
