// Buffer and shared-memory loads, stores and atomics on the Vulkan device.

#include <algorithm>
#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

// Runs buffer and shared-memory loads, stores and atomics in small compute programs and compares
// the memory left behind with values worked out on the CPU. Most tests build a TestProgram and
// pass it with its initial buffers to EmitAndRun, which emits, validates and runs it and returns
// the same buffers afterwards. Buffers are listed in the order the program added them, and type
// masks must be complete before that call. The atomic tests store each returned old value in a
// second buffer, so both the result and the effect on memory are checked.
constexpr u32 AllTypes =
    static_cast<u32>(IR::Type::U8 | IR::Type::U16 | IR::Type::U32 | IR::Type::U64 | IR::Type::F32);

/// Emits, validates and runs the program with the given buffers; returns them after the run.
std::vector<std::vector<u32>> EmitAndRun(TestProgram& t, std::vector<std::vector<u32>> buffers) {
    // These flags are written into the caller's program, so every program run through here is
    // emitted with 64-bit atomics enabled.
    t.profile.supports_buffer_int64_atomics = true;
    t.profile.supports_shared_int64_atomics = true;
    // Has to come after the last instruction is added and before Emit, so that the program's info
    // reflects the finished code.
    t.CollectInfo();
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. The
    // empty result tells the caller to stop, which is why callers assert the buffer count first.
    EXPECT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;
    if (!val.Ok()) {
        return {};
    }
    ComputeJob job;
    job.buffers = std::move(buffers);
    job.push_constants.assign(120, 0);
    const std::string error = RequireDevice().Run(words, job);
    // A device error is recorded, but the buffers are still returned, so the caller's value checks
    // run as well.
    EXPECT_TRUE(error.empty()) << error;
    return job.buffers;
}

TEST(MemoryEmittersOnDevice, LoadsAndStoresOfEveryWidth) {
    TestProgram t;
    const u32 in = t.AddBuffer(AllTypes, 0, false);
    const u32 out = t.AddBuffer(AllTypes);
    IR::Block* b = t.NewBlock();
    // Both indices count units of the opcode's element: bytes for U8, halves for U16, qwords for
    // U64. The vector forms count dwords, not whole vectors, so a U32x3 load at 1 reads dwords 1
    // to 3.
    const auto copy = [&](Opcode load, Opcode store, u32 from, u32 to) {
        IR::Inst* value = t.Add(b, load, {Value{in}, U(from)});
        t.Add(b, store, {Value{out}, U(to), Value{value}});
    };
    copy(Opcode::LoadBufferU32x3, Opcode::StoreBufferU32x3, 1, 0);   // dwords 1..3 -> 0..2
    copy(Opcode::LoadBufferF32x4, Opcode::StoreBufferF32x4, 4, 3);   // dwords 4..7 -> 3..6
    // Byte 28 and half 15 of the next copy both lie in output dword 7, in bits 0 to 7 and 16 to
    // 31. Each narrow store must therefore leave the rest of the dword alone, or the other check
    // fails.
    copy(Opcode::LoadBufferU8, Opcode::StoreBufferU8, 33, 28);       // byte 33 -> byte 28
    copy(Opcode::LoadBufferU16, Opcode::StoreBufferU16, 17, 15);     // half 17 -> half 15
    copy(Opcode::LoadBufferU64, Opcode::StoreBufferU64, 5, 4);       // qword 5 -> qword 4
    copy(Opcode::LoadBufferU32x2, Opcode::StoreBufferU32x2, 12, 10); // dwords 12,13 -> 10,11
    copy(Opcode::LoadBufferF32, Opcode::StoreBufferF32, 14, 12);     // dword 14 -> 12
    copy(Opcode::LoadBufferU32x4, Opcode::StoreBufferU32x4, 0, 13);  // dwords 0..3 -> 13..16
    copy(Opcode::LoadBufferF32x2, Opcode::StoreBufferF32x2, 6, 17);  // dwords 6,7 -> 17,18
    copy(Opcode::LoadBufferF32x3, Opcode::StoreBufferF32x3, 1, 19);  // dwords 1..3 -> 19..21
    t.Syntax({BlockNode(b), ReturnNode()});

    std::vector<u32> input(16);
    for (u32 i = 0; i < input.size(); ++i) {
        // The second term makes the halves of a dword differ: dword 8 is 0x09890909, so half 17 is
        // 0x0989 and half 16 is 0x0909. The top byte runs from 0x01 to 0x11, so read as f32 each
        // word is a normal number, and the float copies meet no NaN or denormal whose bits could
        // change.
        input[i] = 0x01010101u * (i + 1) + 0x00100000u * i;
    }
    // The 22 output dwords are exactly what the copies cover, from dword 0 to dword 21.
    const auto buffers = EmitAndRun(t, {input, std::vector<u32>(22, 0)});
    ASSERT_EQ(buffers.size(), 2u);
    const auto& o = buffers[1];
    const auto byte = [](const std::vector<u32>& v, u32 i) {
        // Bytes are numbered from the low end of each dword: byte 33 is bits 8 to 15 of dword 8.
        return (v[i / 4] >> (8 * (i % 4))) & 0xFF;
    };
    const auto half = [](const std::vector<u32>& v, u32 i) {
        return (v[i / 2] >> (16 * (i % 2))) & 0xFFFF;
    };
    // Longer vectors are checked at their first and last dword, which catches a wrong start index
    // or a wrong component count.
    EXPECT_EQ(o[0], input[1]);
    EXPECT_EQ(o[2], input[3]);
    EXPECT_EQ(o[3], input[4]);
    EXPECT_EQ(o[6], input[7]);
    EXPECT_EQ(byte(o, 28), byte(input, 33));
    EXPECT_EQ(half(o, 15), half(input, 17));
    // Qword 5 covers input dwords 10 and 11, and qword 4 covers output dwords 8 and 9.
    EXPECT_EQ(o[8], input[10]);
    EXPECT_EQ(o[9], input[11]);
    EXPECT_EQ(o[10], input[12]);
    EXPECT_EQ(o[11], input[13]);
    EXPECT_EQ(o[12], input[14]);
    EXPECT_EQ(o[13], input[0]);
    EXPECT_EQ(o[16], input[3]);
    EXPECT_EQ(o[17], input[6]);
    EXPECT_EQ(o[18], input[7]);
    EXPECT_EQ(o[19], input[1]);
    EXPECT_EQ(o[21], input[3]);
}

TEST(MemoryEmittersOnDevice, BufferAtomicsReturnTheOldValue) {
    TestProgram t;
    const u32 mem = t.AddBuffer(AllTypes);
    const u32 out = t.AddBuffer();
    IR::Block* b = t.NewBlock();
    // Counts the stored old values and later sizes the output buffer.
    u32 slot = 0;
    // dword i of `mem` starts as given below; each atomic works on its own dword.
    const std::vector<std::pair<Opcode, std::vector<Value>>> rows{
        {Opcode::BufferAtomicIAdd32, {U(0), U(5)}},
        {Opcode::BufferAtomicISub32, {U(1), U(5)}},
        {Opcode::BufferAtomicSMin32, {U(2), U(static_cast<u32>(-3))}},
        {Opcode::BufferAtomicUMin32, {U(3), U(2)}},
        {Opcode::BufferAtomicSMax32, {U(4), U(static_cast<u32>(-3))}},
        {Opcode::BufferAtomicUMax32, {U(5), U(0xF0000000u)}},
        {Opcode::BufferAtomicAnd32, {U(6), U(0x0F0F0F0Fu)}},
        {Opcode::BufferAtomicOr32, {U(7), U(0xF0000000u)}},
        {Opcode::BufferAtomicXor32, {U(8), U(0xFFFFFFFFu)}},
        {Opcode::BufferAtomicSwap32, {U(9), U(77)}},
        {Opcode::BufferAtomicInc32, {U(10)}},
        {Opcode::BufferAtomicDec32, {U(11)}},
        {Opcode::BufferAtomicCmpSwap32, {U(12), U(99), U(10)}},
        {Opcode::BufferAtomicCmpSwap32, {U(13), U(99), U(1234)}},
        {Opcode::BufferAtomicFCmpSwap32, {U(14), Value{5.0f}, Value{-0.0f}}},
        {Opcode::BufferAtomicFMax32, {U(15), Value{2.0f}}},
        {Opcode::BufferAtomicFMax32, {U(16), Value{-2.0f}}},
        {Opcode::BufferAtomicFMax32, {U(17), Value{-2.0f}}},
        {Opcode::BufferAtomicFMin32, {U(18), Value{-2.0f}}},
        {Opcode::BufferAtomicIAdd64, {U(10), Value{u64{1} << 40}}},
    };
    for (const auto& [op, args] : rows) {
        // The rows leave out the buffer operand, so it is put in front here. What follows is the
        // element index and then the operation's own operands.
        std::vector<Value> all{Value{mem}};
        all.insert(all.end(), args.begin(), args.end());
        IR::Inst* old = &*b->PrependNewInst(b->end(), op, all);
        // Its old value is 64 bits wide and would not fit a dword slot. The row must stay last: as
        // long as nothing before it is skipped, slot i, row i and dword i coincide, which the
        // old-value loop relies on.
        if (op == Opcode::BufferAtomicIAdd64) {
            continue; // checked through memory
        }
        // The store has to match the atomic's result type, since float atomics return an f32.
        const Opcode store =
            IR::TypeOf(op) == IR::Type::F32 ? Opcode::StoreBufferF32 : Opcode::StoreBufferU32;
        t.Add(b, store, {Value{out}, U(slot++), Value{old}});
    }
    // The buffer was added with the default types, so the float stores above need F32 declared
    // before emission.
    t.info.buffers[out].used_types |= static_cast<u32>(IR::Type::F32);
    t.Syntax({BlockNode(b), ReturnNode()});

    const auto f = [](f32 v) { return std::bit_cast<u32>(v); };
    // Entry i is the start value for row i. Dword 19 is padding, so that the 64-bit row begins at
    // dword 20, which is qword 10.
    std::vector<u32> memory{10,          10,      4,        3,  4,  7,  0xFFFFFFFFu, 1,
                            0x12345678u, 1,       41,       41, 10, 10, f(0.0f),     f(3.0f),
                            f(-1.0f),    f(1.0f), f(-1.0f), 0,  5,  0};
    const auto buffers = EmitAndRun(t, {memory, std::vector<u32>(slot, 0xDEADBEEF)});
    ASSERT_EQ(buffers.size(), 2u);
    const auto& m = buffers[0];
    const auto& o = buffers[1];
    for (u32 i = 0; i < slot; ++i) {
        // The expected old values are the start values themselves, because each dword is touched
        // by one atomic.
        EXPECT_EQ(o[i], memory[i]) << "old value of row " << i;
    }
    EXPECT_EQ(m[0], 15u);
    EXPECT_EQ(m[1], 5u);
    // The operand -3 tells signed from unsigned: an unsigned minimum would keep 4 here, and an
    // unsigned maximum would replace the 4 in dword 4.
    EXPECT_EQ(m[2], static_cast<u32>(-3));
    EXPECT_EQ(m[3], 2u);
    EXPECT_EQ(m[4], 4u);
    EXPECT_EQ(m[5], 0xF0000000u);
    EXPECT_EQ(m[6], 0x0F0F0F0Fu);
    EXPECT_EQ(m[7], 0xF0000001u);
    EXPECT_EQ(m[8], ~0x12345678u);
    EXPECT_EQ(m[9], 77u);
    // The operands are index, new value and comparand. Row 12 compares with 10, finds it and
    // stores 99; row 13 compares with 1234 and leaves 10 in place.
    EXPECT_EQ(m[12], 99u); // compared equal
    EXPECT_EQ(m[13], 10u); // did not
    EXPECT_EQ(m[14], f(0.0f)) << "-0.0 must not match a stored +0.0";
    EXPECT_EQ(m[15], f(3.0f));  // max(3, 2)
    EXPECT_EQ(m[16], f(-1.0f)); // max(-1, -2)
    EXPECT_EQ(m[17], f(1.0f));  // max(1, -2)
    EXPECT_EQ(m[18], f(-2.0f)); // min(-1, -2)
    // qword 10 (dwords 20, 21): 5 + 2^40; the counters at dwords 10 and 11 are 42 and 40.
    EXPECT_EQ(m[20], 5u);
    EXPECT_EQ(m[21], 1u << 8);
    EXPECT_EQ(m[10], 42u);
    EXPECT_EQ(m[11], 40u);
}

TEST(MemoryEmittersOnDevice, SharedMemoryOfOneWidthRunsAndOfTwoWidthsValidates) {
    // The first pass uses 32-bit accesses alone and runs on the device; the second adds 64-bit
    // accesses to the same memory.
    for (const bool two_widths : {false, true}) {
        TestProgram t;
        t.runtime_info.compute.shared_memory_size = 64;
        t.profile.supports_workgroup_explicit_memory_layout = true;
        const u32 out = t.AddBuffer();
        IR::Block* b = t.NewBlock();
        // Offsets into shared memory are in bytes, so 12 is the fourth dword. The atomics form a
        // chain: 40 is written, the add returns 40 and leaves 42, the increment returns 42 and
        // leaves 43, and the swap finds its comparand 43, returns it and leaves 7.
        t.Add(b, Opcode::WriteSharedU32, {U(12), U(40)});
        IR::Inst* old = t.Add(b, Opcode::SharedAtomicIAdd32, {U(12), U(2)});
        IR::Inst* inc = t.Add(b, Opcode::SharedAtomicInc32, {U(12)});
        IR::Inst* swap = t.Add(b, Opcode::SharedAtomicCmpSwap32, {U(12), U(7), U(43)});
        IR::Inst* now = t.Add(b, Opcode::LoadSharedU32, {U(12)});
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, U(0), Value{old}});
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, U(1), Value{inc}});
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, U(2), Value{swap}});
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, U(3), Value{now}});
        if (two_widths) {
            // Byte 16 as a u64 is element 2 of the u64 view; byte 20 falls into the same one.
            t.Add(b, Opcode::WriteSharedU64, {U(16), Value{u64{0x1111111122222222}}});
            IR::Inst* wide = t.Add(b, Opcode::SharedAtomicIAdd64, {U(20), Value{u64{1}}});
            IR::Inst* low = t.Add(b, Opcode::LoadSharedU32, {U(16)});
            t.Add(b, Opcode::StoreBufferU32, {Value{out}, U(4), Value{low}});
            IR::Inst* wide_now = t.Add(b, Opcode::LoadSharedU64, {U(16)});
            // The atomic returns the value before its add, so the two differ by one and the
            // selection below would yield 1.
            IR::Inst* same = t.Add(b, Opcode::IEqual64, {Value{wide_now}, Value{wide}});
            IR::Inst* bit = t.Add(b, Opcode::SelectU32, {Value{same}, U(0), U(1)});
            t.Add(b, Opcode::StoreBufferU32, {Value{out}, U(5), Value{bit}});
        }
        t.Syntax({BlockNode(b), ReturnNode()});
        if (two_widths) {
            // Aliased widths need VK_KHR_workgroup_memory_explicit_layout, which lavapipe lacks
            // (hosts without it get shared memory lowered to 32 bits before emission): the
            // module is validated, not run.
            t.profile.supports_shared_int64_atomics = true;
            // This branch does not go through EmitAndRun, so it has to collect the program's info
            // itself before Emit.
            t.CollectInfo();
            const ToolResult val = ValidateSpirv(t.Emit(), "vulkan1.3");
            EXPECT_TRUE(val.Ok()) << val.output;
            continue;
        }
        const auto buffers = EmitAndRun(t, {std::vector<u32>(6, 0xDEADBEEF)});
        ASSERT_EQ(buffers.size(), 1u);
        const auto& o = buffers[0];
        EXPECT_EQ(o[0], 40u);
        EXPECT_EQ(o[1], 42u);
        EXPECT_EQ(o[2], 43u);
        EXPECT_EQ(o[3], 7u);
    }
}

TEST(MemoryEmittersDeathTest, DataShareCountersStop) {
    TestProgram t;
    IR::Block* b = t.NewBlock();
    t.Add(b, Opcode::DataConsume, {U(0), Value{true}});
    t.Syntax({BlockNode(b), ReturnNode()});
    // Emit runs in a child process, so its exit with code 23 leaves the remaining tests
    // unaffected.
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23), "Unreachable code!\nSPIR-V Instruction");
}

// Serves as the workgroup size and as the length of each row's slice in the operand and old-value
// buffers, so the two must stay the same number.
constexpr u32 Lanes = 64;

// One atomic and its CPU model. value gives the operand of an invocation, and fold applies the
// operation once to a memory word. Floats travel as their bit patterns. Both are plain function
// pointers, so the lambdas assigned to them cannot capture anything.
struct AtomicRow {
    Opcode op;
    u32 initial;
    u32 (*value)(u32 lane);
    u32 (*fold)(u32 memory, u32 value);
};

/// The shared-memory form of a buffer atomic, Void for those that have none.
Opcode SharedFormOf(Opcode op) {
    switch (op) {
    case Opcode::BufferAtomicIAdd32:
        return Opcode::SharedAtomicIAdd32;
    case Opcode::BufferAtomicISub32:
        return Opcode::SharedAtomicISub32;
    case Opcode::BufferAtomicSMin32:
        return Opcode::SharedAtomicSMin32;
    case Opcode::BufferAtomicUMin32:
        return Opcode::SharedAtomicUMin32;
    case Opcode::BufferAtomicSMax32:
        return Opcode::SharedAtomicSMax32;
    case Opcode::BufferAtomicUMax32:
        return Opcode::SharedAtomicUMax32;
    case Opcode::BufferAtomicAnd32:
        return Opcode::SharedAtomicAnd32;
    case Opcode::BufferAtomicOr32:
        return Opcode::SharedAtomicOr32;
    case Opcode::BufferAtomicXor32:
        return Opcode::SharedAtomicXor32;
    case Opcode::BufferAtomicInc32:
        return Opcode::SharedAtomicInc32;
    case Opcode::BufferAtomicDec32:
        return Opcode::SharedAtomicDec32;
    // The float minimum and maximum rows end here, and the test then leaves them out of the
    // shared-memory pass.
    default:
        return Opcode::Void;
    }
}

enum class AtomicTarget {
    Buffer,            ///< buffer atomics, float min and max through the integer fallback
    BufferNativeFloat, ///< the same with the host's float atomic min and max
    Shared,            ///< the shared-memory forms, one shared word per row
};

// 64 invocations hit one dword per atomic at once; the final memory equals a sequential model
// of the operation over the invocations' values (every operation here commutes), and the old
// values the counters return are a permutation of the sequence. Every row runs on buffer memory
// (float min and max both natively, as lavapipe offers shaderBufferFloat32AtomicMinMax, and
// through the integer fallback) and, where it has a shared-memory form, on shared memory.
TEST(MemoryEmittersOnDevice, AtomicsOfSixtyFourInvocationsMatchASequentialModel) {
    using Row = AtomicRow;
    const auto f = [](f32 v) { return std::bit_cast<u32>(v); };
    // Static, so that the fold lambdas can use it without a capture; a capturing lambda would not
    // convert to the function pointers in AtomicRow.
    static const auto as_f = [](u32 v) { return std::bit_cast<f32>(v); };
    // Operands are chosen so that the results depend on many invocations or on the sign. The add
    // row ends at 5 + 3 * 2016 + 64 = 6117, and the subtraction wraps below zero at 1000 - 2016.
    // The AND and OR rows cover each bit twice, ending at 0 and at all ones. The signed minimum is
    // -900 from lane 0, the float maximum 46.5 from lane 62 and the float minimum -78.75 from lane
    // 63.
    const Row rows[] = {
        {Opcode::BufferAtomicIAdd32, 5, [](u32 i) { return i * 3 + 1; },
         [](u32 m, u32 v) { return m + v; }},
        {Opcode::BufferAtomicISub32, 1000, [](u32 i) { return i; },
         [](u32 m, u32 v) { return m - v; }},
        {Opcode::BufferAtomicSMin32, 7, [](u32 i) { return (i * 37u) - 900u; },
         [](u32 m, u32 v) { return static_cast<u32>(std::min<s32>(m, v)); }},
        {Opcode::BufferAtomicUMin32, 0xFFFFFFF0u, [](u32 i) { return i * 0x01000193u; },
         [](u32 m, u32 v) { return std::min(m, v); }},
        {Opcode::BufferAtomicSMax32, static_cast<u32>(-5), [](u32 i) { return 0u - i * 11u; },
         [](u32 m, u32 v) { return static_cast<u32>(std::max<s32>(m, v)); }},
        {Opcode::BufferAtomicUMax32, 3, [](u32 i) { return i * 0x01000193u; },
         [](u32 m, u32 v) { return std::max(m, v); }},
        {Opcode::BufferAtomicAnd32, 0xFFFFFFFFu, [](u32 i) { return ~(1u << (i % 32)) | (i & 1); },
         [](u32 m, u32 v) { return m & v; }},
        {Opcode::BufferAtomicOr32, 0, [](u32 i) { return 1u << (i % 32); },
         [](u32 m, u32 v) { return m | v; }},
        {Opcode::BufferAtomicXor32, 0x12345678u, [](u32 i) { return i * 0x9E3779B9u; },
         [](u32 m, u32 v) { return m ^ v; }},
        {Opcode::BufferAtomicInc32, 10, [](u32) { return 0u; }, [](u32 m, u32) { return m + 1; }},
        {Opcode::BufferAtomicDec32, 100, [](u32) { return 0u; }, [](u32 m, u32) { return m - 1; }},
        // Float max and min (native, or through the integer fallback) on values of both signs.
        {Opcode::BufferAtomicFMax32, f(-100.0f),
         [](u32 i) { return std::bit_cast<u32>((i % 2 ? -1.0f : 1.0f) * static_cast<f32>(i) * 0.75f); },
         [](u32 m, u32 v) { return std::bit_cast<u32>(std::max(as_f(m), as_f(v))); }},
        {Opcode::BufferAtomicFMin32, f(3.5f),
         [](u32 i) { return std::bit_cast<u32>((i % 3 ? 1.0f : -1.0f) * static_cast<f32>(i) * 1.25f); },
         [](u32 m, u32 v) { return std::bit_cast<u32>(std::min(as_f(m), as_f(v))); }},
    };
    for (const AtomicTarget target :
         {AtomicTarget::Buffer, AtomicTarget::BufferNativeFloat, AtomicTarget::Shared}) {
        SCOPED_TRACE(static_cast<int>(target));
        const bool shared = target == AtomicTarget::Shared;
        TestProgram t;
        // All lanes sit in one workgroup, so they share the same shared memory and the barriers
        // below hold them together.
        t.runtime_info.compute.workgroup_size = {Lanes, 1, 1};
        // One dword per row. Rows without a shared form keep their unused word, so that r * 4 is
        // the byte offset of every row.
        t.runtime_info.compute.shared_memory_size = static_cast<u32>(std::size(rows)) * 4;
        // Enabled in one pass only, so the other buffer pass takes the integer fallback with the
        // same rows.
        t.profile.supports_buffer_atomic_float_min_max = target == AtomicTarget::BufferNativeFloat;
        const u32 mem = t.AddBuffer();
        const u32 values = t.AddBuffer(static_cast<u32>(IR::Type::U32 | IR::Type::F32), 0, false);
        const u32 olds = t.AddBuffer();
        IR::Block* b = t.NewBlock();
        IR::Inst* lane =
            t.Add(b, Opcode::GetAttributeU32, {Value{IR::Attribute::LocalInvocationId}, Value{0u}});
        if (shared) {
            // Every invocation clears each row's word and then sets its initial value, with
            // atomics so that the invocations do not race.
            for (u32 r = 0; r < std::size(rows); ++r) {
                t.Add(b, Opcode::SharedAtomicAnd32, {U(r * 4), U(0)});
            }
            // Without this barrier a slow invocation could clear a word after another had already
            // set its initial value.
            t.Add(b, Opcode::Barrier);
            for (u32 r = 0; r < std::size(rows); ++r) {
                // All 64 invocations OR in the same bits, so the word ends at the initial value
                // however often this is applied.
                t.Add(b, Opcode::SharedAtomicOr32, {U(r * 4), U(rows[r].initial)});
            }
            // Keeps the measured atomics from starting before every word holds its initial value.
            t.Add(b, Opcode::Barrier);
        }
        for (u32 r = 0; r < std::size(rows); ++r) {
            const Row& row = rows[r];
            const Opcode op = shared ? SharedFormOf(row.op) : row.op;
            if (op == Opcode::Void) {
                continue;
            }
            // Row r owns elements r * 64 to r * 64 + 63 of both the operand and the old-value
            // buffer: lane 5 of row 2 uses element 133.
            IR::Inst* index = t.Add(b, Opcode::IAdd32, {Value{lane}, Value{r * Lanes}});
            std::vector<Value> args{Value{mem}, Value{r}};
            if (shared) {
                // The shared forms take a byte offset alone, in place of the buffer and dword
                // index.
                args = {U(r * 4)};
            }
            const bool is_float = row.op == Opcode::BufferAtomicFMax32 || row.op == Opcode::BufferAtomicFMin32;
            // Increment and decrement take no operand. Their slice of the input buffer is still
            // filled, with zeros, so the slices of later rows do not move.
            if (row.op != Opcode::BufferAtomicInc32 && row.op != Opcode::BufferAtomicDec32) {
                args.push_back(Value{t.Add(b, is_float ? Opcode::LoadBufferF32 : Opcode::LoadBufferU32,
                                           {Value{values}, Value{index}})});
            }
            IR::Inst* old = &*b->PrependNewInst(b->end(), op, args);
            t.Add(b, is_float ? Opcode::StoreBufferF32 : Opcode::StoreBufferU32,
                  {Value{olds}, Value{index}, Value{old}});
        }
        if (shared) {
            // The final words reach the buffer through an OR into its zeroed dwords.
            t.Add(b, Opcode::Barrier);
            for (u32 r = 0; r < std::size(rows); ++r) {
                if (SharedFormOf(rows[r].op) != Opcode::Void) {
                    // Every invocation ORs the same final word into a dword that starts at 0, so
                    // the repeats change nothing and need no chosen writer.
                    t.Add(b, Opcode::BufferAtomicOr32,
                          {Value{mem}, Value{r}, Value{t.Add(b, Opcode::LoadSharedU32, {U(r * 4)})}});
                }
            }
        }
        // The type masks are completed before EmitAndRun, since the float rows load and store f32
        // in buffers added with the default types.
        t.info.buffers[olds].used_types |= static_cast<u32>(IR::Type::F32);
        t.info.buffers[mem].used_types |= static_cast<u32>(IR::Type::F32); // native float atomics
        t.Syntax({BlockNode(b), ReturnNode()});

        std::vector<u32> memory;
        std::vector<u32> inputs;
        for (const Row& row : rows) {
            // The shared pass starts from 0 because its results arrive by OR; bits of the initial
            // value would mix with them. There the shader itself sets the initial values.
            memory.push_back(shared ? 0 : row.initial);
            for (u32 i = 0; i < Lanes; ++i) {
                inputs.push_back(row.value(i));
            }
        }
        const auto buffers =
            EmitAndRun(t, {memory, inputs, std::vector<u32>(inputs.size(), 0xDEADBEEF)});
        ASSERT_EQ(buffers.size(), 3u);
        for (u32 r = 0; r < std::size(rows); ++r) {
            // These rows were not emitted in the shared pass, so their dword is still 0 and has
            // nothing to compare.
            if (shared && SharedFormOf(rows[r].op) == Opcode::Void) {
                continue;
            }
            u32 expected = rows[r].initial;
            for (u32 i = 0; i < Lanes; ++i) {
                // Folds in lane order, which the device need not follow; the total is the same in
                // any order because the operations commute.
                expected = rows[r].fold(expected, rows[r].value(i));
            }
            EXPECT_EQ(buffers[0][r], expected) << "row " << r;
            // Every old value is a state the sequence passes through: for the counters the olds
            // are the initial value and the 63 states after it, each once.
            if (rows[r].op == Opcode::BufferAtomicInc32 || rows[r].op == Opcode::BufferAtomicDec32) {
                // The order in which lanes reach the counter is arbitrary, so their old values are
                // sorted before the comparison.
                std::vector<u32> seen(buffers[2].begin() + r * Lanes, buffers[2].begin() + (r + 1) * Lanes);
                std::sort(seen.begin(), seen.end());
                for (u32 i = 0; i < Lanes; ++i) {
                    // Sorted olds run from 10 to 73 for the increment and from 37 to 100 for the
                    // decrement, whose smallest old value is 100 - 63. The numbers repeat the
                    // rows' initial values and Lanes - 1, so they have to change together with
                    // those. A lost update would show up as a repeated value.
                    const u32 state = rows[r].op == Opcode::BufferAtomicInc32 ? 10 + i : 100 - 63 + i;
                    EXPECT_EQ(seen[i], state) << "row " << r;
                }
            }
        }
    }
}

} // namespace
