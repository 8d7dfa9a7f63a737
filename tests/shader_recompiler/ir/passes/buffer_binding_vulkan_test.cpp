// Buffer binding end to end on the Vulkan device: translated-style buffer accesses (a V# from
// user data, the {index, offset, scalar offset} address) go through resource discovery and
// patching and the SPIR-V backend, and read and write the bytes a model of the console's buffer
// addressing names, also behind the binding offsets that a 16-byte-aligned host puts in the push
// constants; GDS append counters hand out distinct slots.

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/ir/buffer_inst_info.h"
#include "shader_recompiler/ir/passes/bound_program.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;
using Shader::IR::Testing::V;

constexpr u32 Lanes = 64;

/// A compute program of one workgroup of 64 invocations reading its V#s from user data.
struct BindingProgram : TestProgram {
    IR::Block* b = NewBlock();
    std::array<IR::Inst*, 16> u{};
    IR::Inst* lane = nullptr;

    BindingProgram() {
        runtime_info.compute.workgroup_size = {Lanes, 1, 1};
        info.flatbuf.assign(16, 0);
        Add(b, Opcode::Prologue);
        for (u32 i = 0; i < u.size(); ++i) {
            u[i] = Add(b, Opcode::GetUserData, {Value{static_cast<IR::ScalarReg>(i)}});
        }
        lane =
            Add(b, Opcode::GetAttributeU32, {Value{IR::Attribute::LocalInvocationId}, Value{0u}});
    }
    IR::Inst* Vsharp(u32 r) {
        return Add(b, Opcode::CompositeConstructU32x4,
                   {V(u[r]), V(u[r + 1]), V(u[r + 2]), V(u[r + 3])});
    }
    IR::Inst* Address(Value index, Value offset, Value soffset) {
        return Add(b, Opcode::CompositeConstructU32x3, {index, offset, soffset});
    }
    std::vector<u32> Compile() { return CompileBoundProgram(*this, b); }
};

u32 Flags(bool idxen, bool offen, u32 inst_offset) {
    IR::BufferInstInfo flags{};
    flags.index_enable = idxen ? 1 : 0;
    flags.offset_enable = offen ? 1 : 0;
    flags.inst_offset = inst_offset;
    return flags.Raw();
}

struct Vsharp {
    u32 stride;
    bool swizzle;
    u32 element_size_field;
    u32 index_stride_field;
    std::array<u32, 4> Words() const {
        return {0, (stride << 16) | (swizzle ? 1u << 31 : 0u), 0,
                (element_size_field << 19) | (index_stride_field << 21) | (4u << 15)};
    }
};

/// The console's byte address of element (index, offset) of a V#.
u32 ConsoleAddress(const Vsharp& v, u32 index, u32 offset) {
    if (!v.swizzle) {
        return index * v.stride + offset;
    }
    const u32 index_stride = 8u << v.index_stride_field;
    const u32 element_size = 2u << v.element_size_field;
    return (index / index_stride * v.stride + offset / element_size * element_size) * index_stride +
           (index % index_stride) * element_size + offset % element_size;
}

struct AddressCase {
    const char* name;
    Vsharp sharp;
    bool idxen;
    bool offen;
    u32 inst_offset;
    u32 soffset; ///< read from user data s12: not an immediate
    /// The per-lane index and offset the address parts carry.
    u32 (*index)(u32 lane);
    u32 (*offset)(u32 lane);
};

// Invocation i takes its address parts from a table D, copies one dword of buffer A at (index(i),
// offset(i)) to dword i of C and writes 0x1000 + i to buffer B at the same place. Bindings in
// order of first use: D, A, B, C; their offsets within the bindings (bytes): 0, 8, 4, 0.
TEST(BufferBindingOnDevice, PlainStridedAndSwizzledAccessesHitTheModelsBytes) {
    const AddressCase cases[] = {
        {"plain: offsets only",
         {0, false, 0, 0},
         false,
         true,
         4,
         0,
         [](u32) { return 0u; },
         [](u32 i) { return 4 * i; }},
        {"strided",
         {12, false, 0, 0},
         true,
         false,
         4,
         0,
         [](u32 i) { return i; },
         [](u32) { return 0u; }},
        {"strided with scalar and lane offsets",
         {20, false, 0, 0},
         true,
         true,
         0,
         8,
         [](u32 i) { return i / 2; },
         [](u32 i) { return 4 * (i % 2); }},
        {"swizzled: element 4, index stride 16",
         {8, true, 1, 1},
         true,
         true,
         0,
         0,
         [](u32 i) { return i / 2; },
         [](u32 i) { return 4 * (i % 2); }},
        {"swizzled: element 8, index stride 8",
         {16, true, 2, 0},
         true,
         true,
         0,
         0,
         [](u32 i) { return i / 4; },
         [](u32 i) { return 4 * (i % 4); }},
    };
    constexpr std::array<u32, 4> binding_offsets{0, 8, 4, 0};
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindingProgram t;
        t.profile.needs_buffer_offsets = true;
        const auto words = c.sharp.Words();
        for (u32 r : {0u, 4u}) {
            std::copy(words.begin(), words.end(), t.info.flatbuf.begin() + r);
        }
        const Vsharp c_sharp{4, false, 0, 0};
        const auto c_words = c_sharp.Words();
        std::copy(c_words.begin(), c_words.end(), t.info.flatbuf.begin() + 8);
        t.info.flatbuf[12] = c.soffset;

        std::vector<u32> indexes(Lanes);
        std::vector<u32> offsets(Lanes);
        for (u32 i = 0; i < Lanes; ++i) {
            indexes[i] = c.index(i);
            offsets[i] = c.offset(i);
        }
        // The parts of lane i are D[2i] and D[2i + 1]; D's V# is made of immediates.
        const Vsharp d_sharp{8, false, 0, 0};
        const auto d_words = d_sharp.Words();
        IR::Inst* const d =
            t.Add(t.b, Opcode::CompositeConstructU32x4,
                  {Value{d_words[0]}, Value{d_words[1]}, Value{d_words[2]}, Value{d_words[3]}});
        IR::Inst* const d_addr = t.Address(V(t.lane), Value{0u}, Value{0u});
        IR::Inst* const parts =
            t.Add(t.b, Opcode::LoadBufferU32x2, {V(d), V(d_addr)}, Flags(true, false, 0));
        IR::Inst* const index = t.Add(t.b, Opcode::CompositeExtractU32x2, {V(parts), Value{0u}});
        IR::Inst* const offset = t.Add(t.b, Opcode::CompositeExtractU32x2, {V(parts), Value{1u}});

        IR::Inst* const addr = t.Address(V(index), V(offset), V(t.u[12]));
        const u32 flags = Flags(c.idxen, c.offen, c.inst_offset);
        IR::Inst* const loaded =
            t.Add(t.b, Opcode::LoadBufferU32, {V(t.Vsharp(0)), V(addr)}, flags);
        IR::Inst* const value = t.Add(t.b, Opcode::IAdd32, {V(t.lane), Value{0x1000u}});
        t.Add(t.b, Opcode::StoreBufferU32, {V(t.Vsharp(4)), V(addr), V(value)}, flags);
        IR::Inst* const c_addr = t.Address(V(t.lane), Value{0u}, Value{0u});
        t.Add(t.b, Opcode::StoreBufferU32, {V(t.Vsharp(8)), V(c_addr), V(loaded)},
              Flags(true, false, 0));
        const auto module = t.Compile();
        ASSERT_EQ(t.info.buffers.size(), 4u) << "the table, A, B and C";

        ComputeJob job;
        std::vector<u32> a(1024);
        for (u32 i = 0; i < a.size(); ++i) {
            a[i] = 0xA0000000u + i;
        }
        std::vector<u32> table(2 * Lanes);
        for (u32 i = 0; i < Lanes; ++i) {
            table[2 * i] = indexes[i];
            table[2 * i + 1] = offsets[i];
        }
        job.buffers = {table, a, std::vector<u32>(1024, 0), std::vector<u32>(Lanes, 0xDEADBEEF)};
        job.push_constants = UserDataPushConstants(t);
        for (u32 slot = 0; slot < binding_offsets.size(); ++slot) {
            job.push_constants[80 + slot] = static_cast<u8>(binding_offsets[slot]);
        }
        const std::string error = RequireDevice().Run(module, job);
        ASSERT_TRUE(error.empty()) << error;
        for (u32 i = 0; i < Lanes; ++i) {
            const u32 byte = ConsoleAddress(c.sharp, c.idxen ? indexes[i] : 0,
                                            c.inst_offset + c.soffset + (c.offen ? offsets[i] : 0));
            ASSERT_EQ(job.buffers[3][i], a[(binding_offsets[1] + byte) / 4]) << "lane " << i;
            ASSERT_EQ(job.buffers[2][(binding_offsets[2] + byte) / 4], 0x1000u + i) << "lane " << i;
        }
    }
}

// 64 invocations append to a GDS counter the console way (result plus the count of active
// lanes below); after patching each performs its own atomic and gets its own slot.
TEST(BufferBindingOnDevice, GdsAppendsGiveEveryInvocationItsOwnSlot) {
    BindingProgram t;
    const Value cond{true};
    IR::Inst* const append = t.Add(t.b, Opcode::DataAppend, {Value{0u}, cond});
    const auto lanes_below = [&](Value base, bool half) {
        IR::Inst* const ballot = t.Add(t.b, Opcode::Ballot, {cond});
        IR::Inst* const halves = t.Add(t.b, Opcode::UnpackUint2x32, {V(ballot)});
        IR::Inst* const word =
            t.Add(t.b, Opcode::CompositeExtractU32x2, {V(halves), Value{half ? 1u : 0u}});
        return t.Add(t.b, Opcode::MaskedBitCount32, {V(word), base, Value{half}});
    };
    IR::Inst* const upper = lanes_below(Value{0u}, true);
    IR::Inst* const lower = lanes_below(V(upper), false);
    IR::Inst* const slot = t.Add(t.b, Opcode::IAdd32, {V(append), V(lower)});
    const Vsharp out{4, false, 0, 0};
    const auto words = out.Words();
    std::copy(words.begin(), words.end(), t.info.flatbuf.begin());
    IR::Inst* const addr = t.Address(V(t.lane), Value{0u}, Value{0u});
    t.Add(t.b, Opcode::StoreBufferU32, {V(t.Vsharp(0)), V(addr), V(slot)}, Flags(true, false, 0));
    const auto module = t.Compile();
    ASSERT_EQ(t.info.buffers.size(), 2u);
    EXPECT_EQ(t.info.buffers[1].kind, 4);

    ComputeJob job;
    job.buffers = {std::vector<u32>(Lanes, 0xDEADBEEF), std::vector<u32>(4, 0)};
    job.push_constants = UserDataPushConstants(t);
    const std::string error = RequireDevice().Run(module, job);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<u32> slots = job.buffers[0];
    std::sort(slots.begin(), slots.end());
    for (u32 i = 0; i < Lanes; ++i) {
        EXPECT_EQ(slots[i], i);
    }
    EXPECT_EQ(job.buffers[1][0], Lanes);
}

} // namespace
