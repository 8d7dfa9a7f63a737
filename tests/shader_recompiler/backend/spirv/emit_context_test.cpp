// The emit context: push-constant block, shared memory, the buffer table and binding counters.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace {

using namespace ZqTest;
using Shader::Backend::SPIRV::BufferAlias;
using Shader::Backend::SPIRV::BufferType;
using Shader::Backend::SPIRV::EmitContext;

/// Decorations of a module by target id: the decoration and its literals as text.
struct Decorations {
    // A multimap, because one id can carry several decorations. Each value holds the decoration
    // number followed by its literals, so a variable at binding 4 in set 0 has one entry for
    // Binding and another for DescriptorSet.
    std::multimap<u32, std::vector<u32>> by_target;
    // The key pairs the struct type's id with the member index, matching the operand order of
    // OpMemberDecorate.
    std::multimap<std::pair<u32, u32>, std::vector<u32>> by_member;
    std::map<u32, std::string> names;
    std::map<std::pair<u32, u32>, std::string> member_names;

    explicit Decorations(const std::vector<u32>& words) {
        // Skips the five header words, then steps by the word count in the high half of each
        // instruction's first word. The low half is the opcode.
        for (std::size_t i = 5; i < words.size(); i += words[i] >> 16) {
            const u32 op = words[i] & 0xFFFF;
            const u32 count = words[i] >> 16;
            const auto text = [&](std::size_t first) {
                // SPIR-V packs a literal string into words with the first character in the lowest
                // byte and ends it with a nul, so a little-endian host can read it in place as a C
                // string.
                return std::string{reinterpret_cast<const char*>(&words[first])};
            };
            if (op == static_cast<u32>(spv::Op::OpDecorate)) {
                // Copies from the decoration number to the end of the instruction. OpDecorate with
                // one literal is four words long, so two are kept: the decoration and the literal.
                by_target.emplace(words[i + 1], std::vector<u32>(&words[i + 2], &words[i] + count));
            } else if (op == static_cast<u32>(spv::Op::OpMemberDecorate)) {
                // The member index takes one more word here, so the decoration starts at the
                // fourth word instead of the third.
                by_member.emplace(std::pair{words[i + 1], words[i + 2]},
                                  std::vector<u32>(&words[i + 3], &words[i] + count));
            } else if (op == static_cast<u32>(spv::Op::OpName)) {
                names[words[i + 1]] = text(i + 2);
            } else if (op == static_cast<u32>(spv::Op::OpMemberName)) {
                member_names[{words[i + 1], words[i + 2]}] = text(i + 3);
            }
        }
    }

    bool Has(u32 target, spv::Decoration decoration, std::vector<u32> literals = {}) const {
        // Puts the decoration in front of the literals to get the same form the constructor
        // stored. The match is exact: asking for Binding without its literal returns false even on
        // a variable that has a binding.
        literals.insert(literals.begin(), static_cast<u32>(decoration));
        const auto [first, last] = by_target.equal_range(target);
        for (auto it = first; it != last; ++it) {
            if (it->second == literals) {
                return true;
            }
        }
        return false;
    }
    u32 Find(const std::string& name) const {
        for (const auto& [id, text] : names) {
            if (text == name) {
                return id;
            }
        }
        return 0;
    }
};

TEST(EmitContext, PushConstantBlockHasTheAuxDataLayout) {
    TestProgram t;
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    const Decorations d{ctx.Assemble()};
    // The names and Block belong to two different ids: the decoration and "AuxData" go on the
    // struct type, "push_data" on the variable.
    const u32 block = ctx.push_data_block.value;
    EXPECT_EQ(d.names.at(block), "AuxData");
    EXPECT_EQ(d.names.at(ctx.push_data.value), "push_data");
    EXPECT_TRUE(d.Has(block, spv::Decoration::Block));
    // Four 4-byte scalars fill bytes 0 to 15, then each register or offset group starts 16 bytes
    // after the one before: 16 + 4 * 16 = 80 for buf_offsets0. Position in this list is the member
    // index, so the order matters.
    const std::vector<std::pair<std::string, u32>> members{
        {"xoffset", 0},       {"yoffset", 4},       {"xscale", 8},        {"yscale", 12},
        {"ud_regs0", 16},     {"ud_regs1", 32},     {"ud_regs2", 48},     {"ud_regs3", 64},
        {"buf_offsets0", 80}, {"buf_offsets1", 96}, {"buf_offsets2", 112}};
    for (u32 i = 0; i < members.size(); ++i) {
        EXPECT_EQ(d.member_names.at({block, i}), members[i].first);
        const auto it = d.by_member.find({block, i});
        ASSERT_NE(it, d.by_member.end());
        // Compares one entry found for the member, which is dependable as long as Offset is its
        // sole decoration.
        EXPECT_EQ(it->second,
                  (std::vector<u32>{static_cast<u32>(spv::Decoration::Offset), members[i].second}));
    }
    // From SPIR-V 1.4 on, an entry point must list the module variables it uses in every storage
    // class, so the push-constant variable belongs in the interface list too.
    EXPECT_EQ(ctx.interfaces.front(), ctx.push_data);
}

TEST(EmitContext, BufferSlotsAndBindingCountersAdvance) {
    TestProgram t;
    t.AddBuffer(static_cast<u32>(IR::Type::U32), 0, false);
    t.AddBuffer(static_cast<u32>(IR::Type::U64), 2, true);
    t.AddBuffer(static_cast<u32>(IR::Type::U32 | IR::Type::F32), 0, true);
    // The two counters start at different values so that mixing them up would show: three buffers
    // must take descriptor bindings 4, 5 and 6 but buffer indices 0, 1 and 2.
    t.bindings = {.descriptor_binding = 4, .buffer_index = 0, .user_data_count = 0};
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    // The index is a position in the buffer list, here that of the buffer added with kind 2.
    EXPECT_EQ(ctx.bda_pagetable_index, 1u);
    ASSERT_EQ(ctx.buffers.size(), 3u);
    EXPECT_EQ(ctx.buffers[0].binding, 0u);
    EXPECT_EQ(ctx.buffers[1].binding, 1u);
    EXPECT_EQ(ctx.buffers[2].binding, 2u);
    EXPECT_EQ(ctx.buffers[1].buffer_type, BufferType::BdaPagetable);
    // The constructor advances the caller's bindings in place, which lets a following stage
    // continue from them: 0 + 3 = 3 and 4 + 3 = 7.
    EXPECT_EQ(t.bindings.buffer_index, 3u);
    EXPECT_EQ(t.bindings.descriptor_binding, 7u);

    const Decorations d{ctx.Assemble()};
    const auto check_view = [&](u32 buffer, BufferAlias alias, u32 binding, const char* name) {
        const u32 id = ctx.buffers[buffer].View(alias).id.value;
        // A missing view has id 0. The ASSERT leaves just this lambda, so the remaining check_view
        // calls still run.
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(d.Has(id, spv::Decoration::Binding, {binding}));
        EXPECT_TRUE(d.Has(id, spv::Decoration::DescriptorSet, {0}));
        EXPECT_EQ(d.names.at(id), name);
    };
    // The number in the name is one above the buffer's own binding value: 0 gives "ssbo_1" and 2
    // gives "ssbo_3". The page table gets a fixed name instead.
    check_view(0, BufferAlias::U32, 4, "ssbo_1");
    check_view(1, BufferAlias::U64, 5, "bda_pagetable");
    // A buffer used with two types has one variable per type. Both share binding 6, so the extra
    // view does not use up another binding.
    check_view(2, BufferAlias::U32, 6, "ssbo_3");
    check_view(2, BufferAlias::F32, 6, "ssbo_3");
    // U16 is not among this buffer's used types, so no variable was declared and the view keeps
    // the null id.
    EXPECT_EQ(ctx.buffers[2].View(BufferAlias::U16).id, Spirv::Id{});
    // Read-only views are NonWritable; written, non-coherent ones carry no access decoration.
    EXPECT_TRUE(
        d.Has(ctx.buffers[0].View(BufferAlias::U32).id.value, spv::Decoration::NonWritable));
    EXPECT_FALSE(
        d.Has(ctx.buffers[2].View(BufferAlias::U32).id.value, spv::Decoration::NonWritable));
    EXPECT_FALSE(d.Has(ctx.buffers[2].View(BufferAlias::U32).id.value, spv::Decoration::Coherent));
}

TEST(EmitContext, CoherenceComesFromTheDescriptorMemoryType) {
    TestProgram t;
    // Two descriptors of four words each. Bits 27 and up of a descriptor's last word hold the
    // memory type. The second descriptor has the same memory type 3 but also sets bit 30, in the
    // type field.
    t.info.flatbuf = {0, 0, 0, 3u << 27, 0, 0, 0, 1u << 30 | 3u << 27};
    // Buffer 0: memory type 3 read at flat-buffer words 0..3 -> coherent.
    t.AddBuffer();
    // A set mask bit takes that descriptor word from the flat buffer at the given location, so 0xF
    // reads all four words from there.
    t.info.buffers[0].sharp.location_mask = 0xF;
    t.info.buffers[0].sharp.locations = {0, 1, 2, 3};
    // Buffer 1: a nonzero type field makes the descriptor count as zero -> not coherent.
    t.AddBuffer();
    t.info.buffers[1].sharp.location_mask = 0xF;
    t.info.buffers[1].sharp.locations = {4, 5, 6, 7};
    // Buffer 2: an unlocated word reads the descriptor as zero, but kind 5 is always coherent.
    t.AddBuffer(static_cast<u32>(IR::Type::U32), 5);
    t.info.buffers[2].sharp.location_mask = 0x8;
    t.info.buffers[2].sharp.locations = {0, 0, 0, 0xFFFF};
    // Buffer 3: memory type 3 in the constants, but an unlocated word (even one taken from its
    // constant) reads the whole descriptor as zero -> not coherent.
    t.AddBuffer();
    // The mask is left alone here, so the words come from the constants rather than from the flat
    // buffer.
    t.info.buffers[3].sharp.constants = {0, 0, 0, 3u << 27};
    t.info.buffers[3].sharp.locations = {0xFFFF, 0, 0, 0};
    // Buffer 4: the same constants, all located -> coherent.
    t.AddBuffer();
    t.info.buffers[4].sharp.constants = {0, 0, 0, 3u << 27};
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    const Decorations d{ctx.Assemble()};
    EXPECT_TRUE(d.Has(ctx.buffers[0].View(BufferAlias::U32).id.value, spv::Decoration::Coherent));
    EXPECT_FALSE(d.Has(ctx.buffers[1].View(BufferAlias::U32).id.value, spv::Decoration::Coherent));
    EXPECT_TRUE(d.Has(ctx.buffers[2].View(BufferAlias::U32).id.value, spv::Decoration::Coherent));
    EXPECT_FALSE(d.Has(ctx.buffers[3].View(BufferAlias::U32).id.value, spv::Decoration::Coherent));
    EXPECT_TRUE(d.Has(ctx.buffers[4].View(BufferAlias::U32).id.value, spv::Decoration::Coherent));
    EXPECT_EQ(d.names.at(ctx.buffers[2].View(BufferAlias::U32).id.value), "ssbo_shmem");
}

TEST(EmitContext, OneSharedWidthIsAPlainArray) {
    TestProgram t;
    t.info.shared_types = static_cast<u32>(IR::Type::U32);
    // The size is in bytes and does not divide evenly by 4, so the array length must round up: 10
    // / 4 gives 3 elements.
    t.runtime_info.compute.shared_memory_size = 10;
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    const auto words = ctx.Assemble();
    const auto dis = DisassembleSpirv(words).output;
    // The search text is built from the numeric id, so it needs a disassembly that prints ids as
    // numbers and not as friendly names.
    EXPECT_NE(
        dis.find("OpName %" + std::to_string(ctx.shared_memory_u32.value) + " \"shared_mem_u32\""),
        std::string::npos);
    const Decorations d{words};
    EXPECT_FALSE(d.Has(ctx.shared_memory_u32.value, spv::Decoration::Aliased));
    // Asking for an existing type again returns its id, so comparing ids compares the types
    // themselves.
    EXPECT_EQ(ctx.shared_memory_u32_type, ctx.TypeArray(ctx.u32_id, ctx.ConstU32(3)));
    EXPECT_EQ(ctx.shared_memory_u16, Spirv::Id{});
    EXPECT_EQ(ctx.shared_memory_u64, Spirv::Id{});
}

TEST(EmitContext, SeveralSharedWidthsAliasInBlocks) {
    TestProgram t;
    t.info.shared_types = static_cast<u32>(IR::Type::U16 | IR::Type::U64);
    t.profile.supports_workgroup_explicit_memory_layout = true;
    t.runtime_info.compute.shared_memory_size = 6;
    // Added to the 6 bytes above this makes 10, so the u16 view needs 5 elements and the u64 view
    // needs 10 / 8 rounded up, which is 2.
    t.info.extra_shared_memory = 4;
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    const Decorations d{ctx.Assemble()};
    // Both variables cover the same workgroup memory. Without Aliased, a driver could assume that
    // a write through one never changes the other.
    EXPECT_TRUE(d.Has(ctx.shared_memory_u16.value, spv::Decoration::Aliased));
    EXPECT_TRUE(d.Has(ctx.shared_memory_u64.value, spv::Decoration::Aliased));
    const Spirv::Id u16_array = ctx.TypeArray(ctx.u16_id, ctx.ConstU32(5));
    const Spirv::Id u64_array = ctx.TypeArray(ctx.u64_id, ctx.ConstU32(2));
    EXPECT_EQ(ctx.shared_memory_u16_type, ctx.TypeStruct(u16_array));
    EXPECT_EQ(ctx.shared_memory_u64_type, ctx.TypeStruct(u64_array));
    // Explicit workgroup layout requires a stride on the array, here the element size: 2 bytes for
    // u16 and 8 for u64.
    EXPECT_TRUE(d.Has(u16_array.value, spv::Decoration::ArrayStride, {2}));
    EXPECT_TRUE(d.Has(u64_array.value, spv::Decoration::ArrayStride, {8}));
    EXPECT_TRUE(d.Has(ctx.shared_memory_u16_type.value, spv::Decoration::Block));
}

TEST(EmitContext, EmptySharedMemoryStillDeclaresOneElement) {
    TestProgram t;
    // The type is marked as used while no shared size is set. A zero-length array is invalid
    // SPIR-V, so the validator would reject the module if the length were not raised to one.
    t.info.shared_types = static_cast<u32>(IR::Type::U32);
    IR::Block* b0 = t.NewBlock();
    t.Syntax({BlockNode(b0), ReturnNode()});
    const ToolResult val = ValidateSpirv(t.Emit(), "vulkan1.3");
    EXPECT_TRUE(val.Ok()) << val.output;
}

TEST(EmitContextDeathTest, SharedMemoryOutsideComputeStops) {
    TestProgram t;
    t.info.stage = Shader::HwStage::Vertex;
    t.info.logical_stage = Shader::SwStage::Vertex;
    t.info.shared_types = static_cast<u32>(IR::Type::U32);
    // The extra parentheses keep the macro from splitting the braced argument list at its commas.
    // The constructor runs in a child process, which must exit with code 23.
    EXPECT_EXIT((EmitContext{t.profile, t.runtime_info, t.info, t.bindings}),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(EmitContext, TypesFollowTheUsageFlags) {
    TestProgram plain;
    EmitContext a{plain.profile, plain.runtime_info, plain.info, plain.bindings};
    // A null id means the type was never declared. Declaring 64-bit floats would make the module
    // need the Float64 capability, so they depend on the usage flags.
    EXPECT_EQ(a.f64_id, Spirv::Id{});
    EXPECT_EQ(a.f64vec_id[4], Spirv::Id{});
    EXPECT_EQ(a.frexp_result_f64, Spirv::Id{});
    EXPECT_EQ(a.f16_id, Spirv::Id{});
    EXPECT_EQ(a.physical_u32_ptr, Spirv::Id{});
    EXPECT_NE(a.u32vec_id[3], Spirv::Id{});

    TestProgram wide;
    wide.info.uses_fp64 = true;
    wide.info.uses_fp16 = true;
    EmitContext b{wide.profile, wide.runtime_info, wide.info, wide.bindings};
    EXPECT_NE(b.f64_id, Spirv::Id{});
    EXPECT_NE(b.f16vec_id[2], Spirv::Id{});
    EXPECT_NE(b.frexp_result_f64, Spirv::Id{});
    // Equal constants share one id, so this compares the value of two_pi as well as its type.
    EXPECT_EQ(b.two_pi, b.Constant(b.f32_id, 6.2831855f));
}

TEST(EmitContext, BitFieldUtilitiesValidate) {
    TestProgram t;
    const u32 buffer = t.AddBuffer();
    IR::Block* b0 = t.NewBlock();
    t.Syntax({BlockNode(b0), ReturnNode()});
    (void)buffer;
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    // The function is written by hand: OpFunction and OpLabel open it, and FinishComputeModule has
    // to close it before the module is assembled.
    const Spirv::Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                          ctx.TypeFunction(ctx.void_id));
    ctx.OpLabel();
    const auto& view = ctx.buffers[0].View(BufferAlias::U32);
    // The first index picks the block's array member and the second the element, so this points at
    // word 0 of the buffer.
    const Spirv::Id pointer =
        ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero, ctx.u32_zero);
    const Spirv::Id value = ctx.OpLoad(ctx.u32_id, pointer);
    const std::array<Shader::Backend::SPIRV::BitField, 4> fields{
        {{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
    const auto parts = ctx.ExtractBitFields(value, fields);
    const auto signed_parts = ctx.ExtractSignedBitFields(value, fields);
    const std::array<Spirv::Id, 3> inserts{parts[1], signed_parts[2], parts[3]};
    const std::array<Shader::Backend::SPIRV::BitField, 3> insert_fields{{{0, 8}, {8, 8}, {16, 8}}};
    // With 0x44332211 loaded, the inserts are 0x22, 0x33 and 0x44 at bits 0, 8 and 16, giving
    // 0x00443322. The base 0x11 is overwritten in its low byte and supplies the zero top byte. The
    // test validates the module but does not run it.
    ctx.OpStore(pointer, ctx.InsertBitFields(parts[0], inserts, insert_fields));
    FinishComputeModule(ctx, main);
    const ToolResult val = ValidateSpirv(ctx.Assemble(), "vulkan1.3");
    EXPECT_TRUE(val.Ok()) << val.output;
}

} // namespace
