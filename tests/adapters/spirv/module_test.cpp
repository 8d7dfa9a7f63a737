/*
 * Checks the SPIR-V builder by the ids it returns, by the words it assembles and by what the
 * SPIR-V validator and disassembler say about them. Where a whole module is checked, its words go
 * from Assemble to ValidateSpirv, DisassembleSpirv or both. Expected strings with raw ids such as
 * %7 depend on the order of declarations, so a new declaration placed ahead of others shifts them.
 * Misuse is tested in child processes, since the builder ends the process when it is called
 * wrongly.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include <spirv/unified1/GLSL.std.450.h>

#include "adapters/spirv/loop_sum_module.h"
#include "adapters/spirv/module.h"
#include "harness/vulkan_compute/spirv_tools.h"

namespace {

using Spirv::Id;

// Walks the instruction stream after the five header words. The first word of an instruction
// carries its length in words in the high half and its opcode in the low half: 0x00020011 is
// OpCapability, two words long, so the walk moves on by 2. A length of zero, which no valid
// instruction has, advances by one word so that the loop still ends.
std::size_t CountInstructions(const std::vector<std::uint32_t>& words, spv::Op op) {
    std::size_t count = 0;
    for (std::size_t i = 5; i < words.size();) {
        const std::uint32_t length = words[i] >> 16;
        if ((words[i] & 0xFFFF) == static_cast<std::uint32_t>(op)) {
            ++count;
        }
        i += length == 0 ? 1 : length;
    }
    return count;
}

// The ids themselves are compared, so a declaration counts as identical only if its operands and
// their order match: signedness, component count, storage class and member order each give a new
// id. SPIR-V needs this for types, since it forbids declaring the same non-aggregate type twice.
TEST(SpirvBuilder, IdenticalDeclarationsShareOneId) {
    Spirv::Module m;
    const Id u32 = m.TypeInt(32, false);
    EXPECT_EQ(m.TypeInt(32, false), u32);
    EXPECT_NE(m.TypeInt(32, true), u32);
    const Id f32 = m.TypeFloat(32);
    EXPECT_EQ(m.TypeFloat(32), f32);
    EXPECT_EQ(m.TypeVector(u32, 4), m.TypeVector(u32, 4));
    EXPECT_NE(m.TypeVector(u32, 4), m.TypeVector(u32, 3));
    EXPECT_EQ(m.TypePointer(spv::StorageClass::Input, f32),
              m.TypePointer(spv::StorageClass::Input, f32));
    EXPECT_NE(m.TypePointer(spv::StorageClass::Input, f32),
              m.TypePointer(spv::StorageClass::Output, f32));
    EXPECT_EQ(m.TypeStruct(u32, f32), m.TypeStruct(u32, f32));
    EXPECT_NE(m.TypeStruct(u32, f32), m.TypeStruct(f32, u32));
    EXPECT_EQ(m.TypeFunction(m.TypeVoid()), m.TypeFunction(m.TypeVoid()));

    EXPECT_EQ(m.Constant(u32, 7u), m.Constant(u32, 7u));
    EXPECT_NE(m.Constant(u32, 7u), m.Constant(u32, 8u));
    // Equal bits of different types are different constants.
    EXPECT_NE(m.Constant(u32, 0u), m.Constant(m.TypeInt(32, true), 0u));
    // 0.0f and -0.0f compare equal as floats but differ in the sign bit, so constants have to be
    // matched by their bits. Merging them would change results such as 1 / x.
    EXPECT_NE(m.Constant(f32, 0.0f), m.Constant(f32, -0.0f));
    EXPECT_EQ(m.Constant(f32, 1.5f), m.Constant(f32, 1.5f));
    const Id b = m.TypeBool();
    EXPECT_EQ(m.ConstantTrue(b), m.ConstantTrue(b));
    EXPECT_NE(m.ConstantTrue(b), m.ConstantFalse(b));
    const Id u64 = m.TypeInt(64, false);
    EXPECT_EQ(m.Constant(u64, std::uint64_t{1} << 40), m.Constant(u64, std::uint64_t{1} << 40));
    // A u32 value given for a 64-bit type is the same 64-bit constant.
    EXPECT_EQ(m.Constant(u64, 5u), m.Constant(u64, std::uint64_t{5}));

    // Both declarations below were made earlier in this test, so the count must stand still.
    // Comparing returned ids alone would miss a builder that takes a fresh id and then throws it
    // away.
    const std::uint32_t before = m.IdCount();
    m.Constant(u32, 7u);
    m.TypeVector(u32, 4);
    EXPECT_EQ(m.IdCount(), before) << "a repeated declaration must not take an id";
}

TEST(SpirvBuilder, WideAndNarrowConstantsEncodeTheirWidth) {
    Spirv::Module m;
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Int64);
    m.AddCapability(spv::Capability::Int16);
    m.AddCapability(spv::Capability::Float64);
    m.AddCapability(spv::Capability::Linkage); // no entry point in this module
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    // The three types come first and so get %1, %2 and %3, with their constants on %4 to %6 and
    // i16 on %7. The OpConstant strings looked for below name these type ids.
    const Id u16 = m.TypeInt(16, false);
    const Id u64 = m.TypeInt(64, false);
    const Id f64 = m.TypeFloat(64);
    m.Constant(u16, 0xFFFFFu); // high bits beyond the width are dropped
    m.Constant(u64, std::uint64_t{0x1234567890ABCDEF});
    m.Constant(f64, 0.1);
    // Signed narrow integers are sign-extended into the word, whichever way the value is given.
    const Id i16 = m.TypeInt(16, true);
    // 0xFFFF is -1 in 16 bits and becomes 0xFFFFFFFF when sign-extended, so the spelling on the
    // next line must find the same id. 0x7FFF has a clear sign bit and stays 32767.
    const Id minus_one = m.Constant(i16, 0xFFFFu);
    EXPECT_EQ(m.Constant(i16, 0xFFFFFFFFu), minus_one);
    m.Constant(i16, 0x7FFFu);
    const auto words = m.Assemble();
    const auto val = ZqTest::ValidateSpirv(words, "spv1.6");
    EXPECT_TRUE(val.Ok()) << val.output;
    const auto dis = ZqTest::DisassembleSpirv(words);
    EXPECT_NE(dis.output.find("OpConstant %1 65535"), std::string::npos) << dis.output;
    EXPECT_NE(dis.output.find("OpConstant %2 1311768467294899695"), std::string::npos)
        << dis.output;
    EXPECT_NE(dis.output.find("OpConstant %3 0.1"), std::string::npos) << dis.output;
    EXPECT_NE(dis.output.find("OpConstant %7 -1"), std::string::npos) << dis.output;
    EXPECT_NE(dis.output.find("OpConstant %7 32767"), std::string::npos) << dis.output;
}

TEST(SpirvBuilder, CapabilitiesExtensionsAndImportsAreSets) {
    Spirv::Module m;
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::ImageQuery);
    m.AddCapability(spv::Capability::ImageQuery);
    m.AddExtension("SPV_KHR_float_controls");
    m.AddExtension("SPV_KHR_float_controls");
    const Id glsl = m.GetExtInstImport("GLSL.std.450");
    EXPECT_EQ(m.GetExtInstImport("GLSL.std.450"), glsl);
    EXPECT_NE(m.GetExtInstImport("SPV_AMD_gcn_shader"), glsl);
    EXPECT_TRUE(m.HasCapability(spv::Capability::ImageQuery));
    EXPECT_FALSE(m.HasCapability(spv::Capability::Float64));
    EXPECT_TRUE(m.HasExtension("SPV_KHR_float_controls"));
    const auto words = m.Assemble();
    EXPECT_EQ(CountInstructions(words, spv::Op::OpCapability), 2u);
    EXPECT_EQ(CountInstructions(words, spv::Op::OpExtension), 1u);
    EXPECT_EQ(CountInstructions(words, spv::Op::OpExtInstImport), 2u);
}

TEST(SpirvBuilder, HeaderAndLogicalLayout) {
    Spirv::Module m{0x00010500};
    // Add pieces out of layout order: the assembled module must still be in layout order.
    const Id void_type = m.TypeVoid();
    const Id fn =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.OpLabel();
    m.OpReturn();
    m.OpFunctionEnd();
    m.Name(fn, "main");
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, fn, "main", {});
    m.AddExecutionMode(fn, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    m.AddCapability(spv::Capability::Shader);
    m.String("0x1234abcd");
    const auto words = m.Assemble();
    ASSERT_GE(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);
    EXPECT_EQ(words[1], 0x00010500u);
    EXPECT_EQ(words[2], 0u);
    // This word is the id bound, which must be greater than every id in use. Ids start at 1, so a
    // module with n ids has the bound n + 1.
    EXPECT_EQ(words[3], m.IdCount() + 1);
    EXPECT_EQ(words[4], 0u);
    const auto val = ZqTest::ValidateSpirv(words, "vulkan1.2");
    EXPECT_TRUE(val.Ok()) << val.output;
}

TEST(SpirvBuilder, HandBuiltLoopModuleValidatesAndShowsNames) {
    const auto words = ZqTest::BuildLoopSumModule();
    const auto val = ZqTest::ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output;
    const auto dis = ZqTest::DisassembleSpirv(words);
    ASSERT_TRUE(dis.Ok()) << dis.output;
    // The numbers follow the declarations in BuildLoopSumModule: void is %1, u32 is %3 after bool,
    // the struct is %8 and main is %15. The phis are looked up by name alone, so their own ids may
    // change.
    for (const char* expected :
         {"OpName %1 \"void_id\"", "OpName %3 \"u32_id\"", "OpMemberName %8 0 \"values\"",
          "OpName %8 \"OutBuffer\"", "OpName %11 \"out_buffer\"", "\"sum\"", "\"k\"",
          "OpExecutionMode %15 LocalSize 64 1 1", "OpEntryPoint GLCompute %15 \"main\" %11 %13"}) {
        EXPECT_NE(dis.output.find(expected), std::string::npos) << expected << "\n" << dis.output;
    }
}

TEST(SpirvBuilder, NamesOfEveryLengthAreTerminated) {
    // Strings of length 3, 4 and 5 exercise the padding: a multiple of four needs a whole
    // extra word for its terminating NUL.
    Spirv::Module m;
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Linkage); // no entry point in this module
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    // With its NUL, abc fills one word exactly, abcd spills into a second word that holds only
    // zeros, and abcde uses two words with three zero bytes at the end. A wrong word count would
    // make a reader start the next instruction at the wrong word.
    m.Name(m.TypeVoid(), "abc");
    m.Name(m.TypeBool(), "abcd");
    m.Name(m.TypeFloat(32), "abcde");
    m.Name(m.TypeInt(32, false), "");
    const auto words = m.Assemble();
    const auto dis = ZqTest::DisassembleSpirv(words);
    ASSERT_TRUE(dis.Ok()) << dis.output;
    EXPECT_NE(dis.output.find("OpName %2 \"abcd\""), std::string::npos) << dis.output;
    EXPECT_NE(dis.output.find("OpName %3 \"abcde\""), std::string::npos) << dis.output;
    EXPECT_NE(dis.output.find("OpName %4 \"\""), std::string::npos) << dis.output;
    const auto val = ZqTest::ValidateSpirv(words, "spv1.6");
    EXPECT_TRUE(val.Ok()) << val.output;
}

TEST(SpirvBuilder, PhiOperandsArePatchedInPlace) {
    Spirv::Module m;
    const Id u32 = m.TypeInt(32, false);
    const Id label = m.AllocateId();
    const Id pairs[] = {Id{}, label, Id{}, label};
    // The position has to be read before OpPhi, since it names the first word of the next
    // instruction to be emitted. Later declarations such as the constant below leave it valid.
    const std::size_t pos = m.CodePosition();
    m.OpPhi(u32, pairs);
    EXPECT_EQ(m.PhiOperandCount(pos), 2u);
    EXPECT_EQ(m.PhiOperandValue(pos, 0), Id{});
    EXPECT_EQ(m.PhiOperandLabel(pos, 1), label);
    const Id c = m.Constant(u32, 3u);
    const Id other = m.AllocateId();
    m.PatchPhiOperand(pos, 1, c, other);
    EXPECT_EQ(m.PhiOperandValue(pos, 1), c);
    EXPECT_EQ(m.PhiOperandLabel(pos, 1), other);
    EXPECT_EQ(m.PhiOperandValue(pos, 0), Id{});
}

// Misuse of the builder is a bug of its caller: the assertion stop, naming the builder, before
// anything is written.
TEST(SpirvBuilderDeathTest, MisuseStops) {
    struct Case {
        const char* name;
        // A plain function pointer, so the cases must be lambdas without captures. They can still
        // call WithPhi because it is static and needs no capture.
        void (*misuse)(Spirv::Module&);
    };
    // A module with one two-pair phi at the returned position.
    static constexpr auto WithPhi = [](Spirv::Module& m) {
        const Id u32 = m.TypeInt(32, false);
        const Id label = m.AllocateId();
        const Id pairs[] = {Id{}, label, Id{}, label};
        const std::size_t pos = m.CodePosition();
        m.OpPhi(u32, pairs);
        return pos;
    };
    // Each case breaks one rule. Pairs count from 0, so index 2 is one past the end of a two-pair
    // phi; the position plus 1 is the phi's second word, not the start of an instruction; and 999
    // is an id this module has not handed out.
    const Case cases[] = {
        {"phi operand past the last pair",
         [](Spirv::Module& m) {
             const std::size_t pos = WithPhi(m);
             m.PatchPhiOperand(pos, 2, m.Constant(m.TypeInt(32, false), 3u), m.AllocateId());
         }},
        {"phi query on a word that is no phi",
         [](Spirv::Module& m) { static_cast<void>(m.PhiOperandCount(WithPhi(m) + 1)); }},
        {"phi patched with an id from nowhere",
         [](Spirv::Module& m) { m.PatchPhiOperand(WithPhi(m), 0, Id{999}, m.AllocateId()); }},
        {"label placed twice",
         [](Spirv::Module& m) {
             const Id label = m.AllocateId();
             m.AddLabel(label);
             m.AddLabel(label);
         }},
        {"label from nowhere", [](Spirv::Module& m) { m.AddLabel(Id{999}); }},
        {"vector of no type", [](Spirv::Module& m) { static_cast<void>(m.TypeVector(Id{}, 4)); }},
        {"boolean OpConstant",
         [](Spirv::Module& m) { static_cast<void>(m.Constant(m.TypeBool(), 1u)); }},
        {"branch to no label", [](Spirv::Module& m) { m.OpBranch(Id{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, because the stop ends the process with code 23.
        // If the misuse goes unnoticed, exit(0) ends the child with another code and the case
        // fails. The pattern accepts whatever message the builder gives, as long as it is one line
        // between the two fixed ones.
        EXPECT_EXIT(
            {
                Spirv::Module m;
                c.misuse(m);
                std::exit(0);
            },
            ::testing::ExitedWithCode(23),
            "Assertion Failed!\nSPIR-V builder: [^\n]+\nSTOP: GPU library assertion failed");
    }
}

TEST(SpirvBuilder, IdenticalDecorationsAreKeptOnce) {
    Spirv::Module m;
    const Id u32 = m.TypeInt(32, false);
    const Id array = m.TypeRuntimeArray(u32);
    m.Decorate(array, spv::Decoration::ArrayStride, 4u);
    // Asking for the type again gives back the id of array, so this decorates the same id with the
    // same stride. If the type got a new id instead, the count of OpDecorate below would be 2.
    m.Decorate(m.TypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4u);
    const Id s = m.TypeStruct(array);
    m.MemberDecorate(s, 0, spv::Decoration::Offset, 0u);
    m.MemberDecorate(s, 0, spv::Decoration::Offset, 0u);
    const auto words = m.Assemble();
    EXPECT_EQ(CountInstructions(words, spv::Op::OpDecorate), 1u);
    EXPECT_EQ(CountInstructions(words, spv::Op::OpMemberDecorate), 1u);
}

// A module that touches most instruction encoders; spirv-val checks operand order and types.
TEST(SpirvBuilder, InstructionEncodersProduceValidCode) {
    Spirv::Module m{0x00010600};
    // Optional groups of instructions used below need their capability declared, or validation
    // rejects the module: Int64Atomics for the 64-bit OpAtomicIAdd, for example, and
    // ImageGatherExtended for the gather with the Offset operand.
    for (const auto cap :
         {spv::Capability::Shader, spv::Capability::Int64, spv::Capability::Int16,
          spv::Capability::GroupNonUniform, spv::Capability::GroupNonUniformBallot,
          spv::Capability::GroupNonUniformShuffle, spv::Capability::GroupNonUniformQuad,
          spv::Capability::GroupNonUniformVote, spv::Capability::ImageQuery,
          spv::Capability::StorageImageReadWithoutFormat,
          spv::Capability::StorageImageWriteWithoutFormat, spv::Capability::ImageGatherExtended,
          spv::Capability::Int64Atomics, spv::Capability::ShaderClockKHR}) {
        m.AddCapability(cap);
    }
    m.AddExtension("SPV_KHR_shader_clock");
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id glsl = m.GetExtInstImport("GLSL.std.450");

    const Id void_type = m.TypeVoid();
    const Id b = m.TypeBool();
    const Id u32 = m.TypeInt(32, false);
    const Id i32 = m.TypeInt(32, true);
    const Id u16 = m.TypeInt(16, false);
    const Id u64 = m.TypeInt(64, false);
    const Id f32 = m.TypeFloat(32);
    const Id f32x2 = m.TypeVector(f32, 2);
    const Id f32x4 = m.TypeVector(f32, 4);
    const Id u32x2 = m.TypeVector(u32, 2);
    const Id u32x4 = m.TypeVector(u32, 4);
    const Id i32x2 = m.TypeVector(i32, 2);
    // Result types for instructions that return two values. OpIAddCarry gives sum and carry, the
    // extended multiplies give low and high half, and both members must have the operand type. The
    // frexp struct holds a float significand and an integer exponent.
    const Id full_u32 = m.TypeStruct(u32, u32);
    const Id full_i32 = m.TypeStruct(i32, i32);
    const Id frexp = m.TypeStruct(f32, i32);

    const Id c0 = m.Constant(u32, 0u);
    const Id c1 = m.Constant(u32, 1u);
    const Id c3 = m.Constant(u32, 3u);
    const Id c8 = m.Constant(u32, 8u);
    const Id f1 = m.Constant(f32, 1.0f);
    const Id f_half = m.Constant(f32, 0.5f);
    // Scopes and memory semantics are passed to instructions as ids of constants, not as literal
    // words, so each value used below needs a constant.
    const Id device = m.Constant(u32, static_cast<std::uint32_t>(spv::Scope::Device));
    const Id subgroup = m.Constant(u32, static_cast<std::uint32_t>(spv::Scope::Subgroup));
    const Id workgroup = m.Constant(u32, static_cast<std::uint32_t>(spv::Scope::Workgroup));
    const Id relaxed = c0;
    const Id acq_rel = m.Constant(u32, 0x108u); // AcquireRelease | WorkgroupMemory
    const Id coord2 = m.ConstantComposite(f32x2, f_half, f_half);
    const Id icoord = m.ConstantComposite(i32x2, m.Constant(i32, 0u), m.Constant(i32, 0u));
    const Id undef = m.OpUndef(u32);
    const Id null = m.ConstantNull(u32x4);

    // Storage buffer of u32 and a u64 view on another binding.
    const Id rta = m.TypeRuntimeArray(u32);
    m.Decorate(rta, spv::Decoration::ArrayStride, 4u);
    const Id block = m.TypeStruct(rta);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    const Id buffer = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                          spv::StorageClass::StorageBuffer);
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(buffer, spv::Decoration::Binding, 0u);
    const Id u32_sb = m.TypePointer(spv::StorageClass::StorageBuffer, u32);
    const Id rta64 = m.TypeRuntimeArray(u64);
    m.Decorate(rta64, spv::Decoration::ArrayStride, 8u);
    const Id block64 = m.TypeStruct(rta64);
    m.Decorate(block64, spv::Decoration::Block);
    m.MemberDecorate(block64, 0, spv::Decoration::Offset, 0u);
    const Id buffer64 = m.AddGlobalVariable(
        m.TypePointer(spv::StorageClass::StorageBuffer, block64), spv::StorageClass::StorageBuffer);
    m.Decorate(buffer64, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(buffer64, spv::Decoration::Binding, 1u);
    const Id u64_sb = m.TypePointer(spv::StorageClass::StorageBuffer, u64);

    // A sampled image, a sampler and a storage image.
    const Id image2d =
        m.TypeImage(f32, spv::Dim::Dim2D, 0, false, false, 1, spv::ImageFormat::Unknown);
    const Id depth2d =
        m.TypeImage(f32, spv::Dim::Dim2D, 1, false, false, 1, spv::ImageFormat::Unknown);
    // The 2 marks an image that is accessed without a sampler. The R32ui format is stated because
    // the image is also the target of an atomic, which needs a known integer texel format.
    const Id storage2d =
        m.TypeImage(u32, spv::Dim::Dim2D, 0, false, false, 2, spv::ImageFormat::R32ui);
    const Id sampler_type = m.TypeSampler();
    // Images and samplers are bound directly as UniformConstant variables, without a Block struct.
    // The bindings passed in start at 2 because the two storage buffers already hold 0 and 1 in
    // set 0.
    const auto uniform_var = [&](Id type, std::uint32_t binding) {
        const Id var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::UniformConstant, type),
                                           spv::StorageClass::UniformConstant);
        m.Decorate(var, spv::Decoration::DescriptorSet, 0u);
        m.Decorate(var, spv::Decoration::Binding, binding);
        return var;
    };
    const Id tex = uniform_var(image2d, 2);
    const Id depth_tex = uniform_var(depth2d, 3);
    const Id samp = uniform_var(sampler_type, 4);
    const Id simg = uniform_var(storage2d, 5);
    const Id shared =
        m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Workgroup, m.TypeArray(u32, c8)),
                            spv::StorageClass::Workgroup);
    const Id u32_wg = m.TypePointer(spv::StorageClass::Workgroup, u32);
    const Id u32_img = m.TypePointer(spv::StorageClass::Image, u32);

    // A helper function with a parameter, called from main.
    const Id helper_type = m.TypeFunction(u32, u32);
    // Reserved now so that main can call the helper before it is defined. The same id is later
    // given to OpFunction, which then defines it instead of taking a new one.
    const Id helper = m.AllocateId();
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.OpLabel();
    // Function variables must stand at the start of the function's first block, hence right after
    // the label. The initializer makes the later load yield 3.
    const Id local = m.AddLocalVariable(m.TypePointer(spv::StorageClass::Function, u32), c3);
    const Id p0 = m.OpAccessChain(u32_sb, buffer, c0, c0);
    const Id x = m.OpLoad(u32, p0);
    const Id s = m.OpBitcast(i32, x);
    const Id f = m.OpConvertUToF(f32, x);
    std::vector<Id> results;
    // Gathers the results to be summed at the end, so that the ids of these instructions are used
    // by a later one. Each must be a 32-bit integer for that sum, which is why signed, float, wide
    // and boolean results are bitcast, converted or selected first.
    const auto keep = [&](Id id) { results.push_back(id); };
    keep(m.OpIAdd(u32, x, c1));
    keep(m.OpISub(u32, x, c1));
    keep(m.OpIMul(u32, x, c3));
    keep(m.OpUDiv(u32, x, c3));
    keep(m.OpUMod(u32, x, c3));
    keep(m.OpBitcast(u32, m.OpSDiv(i32, s, s)));
    keep(m.OpBitcast(u32, m.OpSMod(i32, s, s)));
    keep(m.OpBitcast(u32, m.OpSRem(i32, s, s)));
    keep(m.OpBitcast(u32, m.OpSNegate(i32, s)));
    keep(m.OpNot(u32, x));
    keep(m.OpShiftLeftLogical(u32, x, c1));
    keep(m.OpShiftRightLogical(u32, x, c1));
    keep(m.OpShiftRightArithmetic(u32, x, c1));
    keep(m.OpBitwiseAnd(u32, x, c3));
    keep(m.OpBitwiseOr(u32, x, c3));
    keep(m.OpBitwiseXor(u32, x, c3));
    // Offset 1 and count 3 select bits 1 to 3. With x = 0xFF the insert puts 001 there and gives
    // 0xF3; with x = 8 the two extracts below read 100, which is 4 unsigned and -4 sign-extended.
    keep(m.OpBitFieldInsert(u32, x, c1, c1, c3));
    keep(m.OpBitFieldUExtract(u32, x, c1, c3));
    keep(m.OpBitFieldSExtract(u32, x, c1, c3));
    keep(m.OpBitReverse(u32, x));
    keep(m.OpBitCount(u32, x));
    keep(m.OpCompositeExtract(u32, m.OpIAddCarry(full_u32, x, c1), 1u));
    keep(m.OpCompositeExtract(u32, m.OpUMulExtended(full_u32, x, x), 1u));
    keep(m.OpBitcast(u32, m.OpCompositeExtract(i32, m.OpSMulExtended(full_i32, s, s), 0u)));
    keep(m.OpUConvert(u32, m.OpUConvert(u16, x)));
    keep(m.OpUConvert(u32, m.OpUConvert(u64, x)));
    keep(m.OpBitcast(u32, m.OpSConvert(i32, m.OpSConvert(m.TypeInt(64, true), s))));
    keep(m.OpConvertFToU(u32, f));
    keep(m.OpBitcast(u32, m.OpConvertFToS(i32, f)));
    // The value is (f - 1) + f * (f / 1), so f = 2 gives 5. NoContraction keeps the add from being
    // fused with the multiply into one operation with a single rounding.
    const Id g = m.OpFAdd(f32, m.OpFSub(f32, f, f1), m.OpFMul(f32, f, m.OpFDiv(f32, f, f1)));
    m.Decorate(g, spv::Decoration::NoContraction);
    keep(m.OpConvertFToU(u32, m.OpFNegate(f32, m.OpConvertSToF(f32, s))));
    keep(m.OpConvertFToU(u32, m.OpExtInst(f32, glsl, GLSLstd450FAbs, g)));
    keep(m.OpConvertFToU(u32, m.OpExtInst(f32, glsl, GLSLstd450Fma, g, f, f1)));
    keep(m.OpBitcast(
        u32, m.OpCompositeExtract(i32, m.OpExtInst(frexp, glsl, GLSLstd450FrexpStruct, g), 1u)));
    const Id v4 = m.OpCompositeConstruct(f32x4, g, f, f1, f_half);
    const Id v4b = m.OpCompositeInsert(f32x4, f1, v4, 2u);
    // Shuffle indices count through both operands as one list of eight: 0 is the first component
    // of v4b, which is g, and 5 is the second component of v4, which is f. The multiply below then
    // gives (g * f, f * f), and the kept value is f * f.
    const Id v2 = m.OpVectorShuffle(f32x2, v4b, v4, 0u, 5u);
    keep(m.OpConvertFToU(u32, m.OpCompositeExtract(f32, m.OpVectorTimesScalar(f32x2, v2, f), 1u)));
    // Comparisons and logic.
    std::vector<Id> bools{m.OpIEqual(b, x, c1),
                          m.OpINotEqual(b, x, c1),
                          m.OpUGreaterThan(b, x, c1),
                          m.OpUGreaterThanEqual(b, x, c1),
                          m.OpULessThan(b, x, c1),
                          m.OpULessThanEqual(b, x, c1),
                          m.OpSGreaterThan(b, s, s),
                          m.OpSGreaterThanEqual(b, s, s),
                          m.OpSLessThan(b, s, s),
                          m.OpSLessThanEqual(b, s, s),
                          m.OpFOrdEqual(b, f, f1),
                          m.OpFOrdNotEqual(b, f, f1),
                          m.OpFOrdLessThan(b, f, f1),
                          m.OpFOrdLessThanEqual(b, f, f1),
                          m.OpFOrdGreaterThan(b, f, f1),
                          m.OpFOrdGreaterThanEqual(b, f, f1),
                          m.OpFUnordEqual(b, f, f1),
                          m.OpFUnordNotEqual(b, f, f1),
                          m.OpFUnordLessThan(b, f, f1),
                          m.OpFUnordLessThanEqual(b, f, f1),
                          m.OpFUnordGreaterThan(b, f, f1),
                          m.OpFUnordGreaterThanEqual(b, f, f1),
                          m.OpIsNan(b, f),
                          m.OpIsInf(b, f)};
    // Chains the comparison results into one bool so that each is used. The value is no plain
    // disjunction: cond && !cond is false and changes nothing, and any != (any == cond) reduces to
    // !cond, so each pass leaves the negation of its own cond. With any = false and cond = true,
    // the inner test is false and so is the result.
    Id any = bools[0];
    for (const Id cond : bools) {
        any = m.OpLogicalOr(b, any, m.OpLogicalAnd(b, cond, m.OpLogicalNot(b, cond)));
        any = m.OpLogicalNotEqual(b, any, m.OpLogicalEqual(b, any, cond));
    }
    keep(m.OpSelect(u32, any, x, c1));
    // Subgroup operations.
    const Id ballot = m.OpGroupNonUniformBallot(u32x4, subgroup, any);
    keep(m.OpGroupNonUniformBallotFindLSB(u32, subgroup, ballot));
    keep(m.OpSelect(u32, m.OpGroupNonUniformInverseBallot(b, subgroup, ballot), c1, c0));
    keep(m.OpSelect(u32, m.OpGroupNonUniformAny(b, subgroup, any), c1, c0));
    keep(m.OpGroupNonUniformBroadcastFirst(u32, subgroup, x));
    keep(m.OpGroupNonUniformBroadcast(u32, subgroup, x, c1));
    keep(m.OpGroupNonUniformShuffle(u32, subgroup, x, c1));
    keep(m.OpGroupNonUniformShuffleXor(u32, subgroup, x, c1));
    keep(m.OpGroupNonUniformQuadBroadcast(u32, subgroup, x, c1));
    keep(m.OpCompositeExtract(u32, m.OpReadClockKHR(u32x2, subgroup), 0u));
    // Atomics on the buffer, shared memory and the storage image.
    const Id p1 = m.OpAccessChain(u32_sb, buffer, c0, c1);
    keep(m.OpAtomicIAdd(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicISub(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicSMin(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicUMin(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicSMax(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicUMax(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicAnd(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicOr(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicXor(u32, p1, device, relaxed, c1));
    keep(m.OpAtomicExchange(u32, p1, device, relaxed, c1));
    // Takes two semantics operands, one for a successful exchange and one for a failed one, where
    // the other atomics here take one.
    keep(m.OpAtomicCompareExchange(u32, p1, device, relaxed, relaxed, c1, c0));
    keep(m.OpAtomicIIncrement(u32, p1, device, relaxed));
    keep(m.OpAtomicIDecrement(u32, p1, device, relaxed));
    keep(m.OpAtomicLoad(u32, p1, device, relaxed));
    keep(m.OpUConvert(u32, m.OpAtomicIAdd(u64, m.OpAccessChain(u64_sb, buffer64, c0, c0), device,
                                          relaxed, m.Constant(u64, 1u))));
    const Id sp = m.OpAccessChain(u32_wg, shared, c1);
    m.OpStore(sp, x);
    keep(m.OpAtomicIAdd(u32, sp, workgroup, relaxed, c1));
    m.OpControlBarrier(workgroup, workgroup, acq_rel);
    m.OpMemoryBarrier(device, acq_rel);
    // Takes the image variable itself, not a loaded image, and yields a pointer an atomic can use.
    // The last operand is the sample number, which must be 0 for an image that is not
    // multisampled.
    const Id ip = m.OpImageTexelPointer(u32_img, simg, icoord, c0);
    keep(m.OpAtomicIAdd(u32, ip, device, relaxed, c1));
    // Image instructions.
    const Id image = m.OpLoad(image2d, tex);
    const Id sampler = m.OpLoad(sampler_type, samp);
    // A sampled image must be used in the block that creates it; main has a single block, so this
    // holds for the uses below.
    const Id sampled = m.OpSampledImage(m.TypeSampledImage(image2d), image, sampler);
    const Id depth_sampled =
        m.OpSampledImage(m.TypeSampledImage(depth2d), m.OpLoad(depth2d, depth_tex), sampler);
    const Id zero_f = m.Constant(f32, 0.0f);
    // A compute shader has no implicit derivatives by default, so the level is given explicitly.
    // Sampling takes it as a float, while the fetch further down takes an integer level and
    // integer coordinates.
    const Id lod_ops[] = {zero_f};
    const Id t1 =
        m.OpImageSampleExplicitLod(f32x4, sampled, coord2, spv::ImageOperandsMask::Lod, lod_ops);
    const Id t2 = m.OpImageSampleDrefExplicitLod(f32, depth_sampled, coord2, f_half,
                                                 spv::ImageOperandsMask::Lod, lod_ops);
    const Id offset_ops[] = {icoord};
    const Id t3 =
        m.OpImageGather(f32x4, sampled, coord2, c0, spv::ImageOperandsMask::Offset, offset_ops);
    const Id t4 = m.OpImageDrefGather(f32x4, depth_sampled, coord2, f_half);
    const Id i0 = m.Constant(i32, 0u);
    const Id fetch_lod[] = {i0};
    const Id t6 = m.OpImageFetch(f32x4, image, icoord, spv::ImageOperandsMask::Lod, fetch_lod);
    const Id storage = m.OpLoad(storage2d, simg);
    const Id t7 = m.OpImageRead(u32x4, storage, icoord);
    m.OpImageWrite(storage, icoord, t7);
    keep(m.OpCompositeExtract(u32, m.OpImageQuerySizeLod(u32x2, image, i0), 0u));
    keep(m.OpImageQueryLevels(u32, image));
    keep(m.OpCompositeExtract(u32, m.OpImageQuerySize(u32x2, storage), 1u));
    for (const Id t : {t1, t3, t4, t6}) {
        keep(m.OpConvertFToU(u32, m.OpCompositeExtract(f32, t, 0u)));
    }
    keep(m.OpConvertFToU(u32, t2));
    keep(m.OpCompositeExtract(u32, null, 3u));
    keep(m.OpLoad(u32, local));
    keep(m.OpFunctionCall(u32, helper, x));
    keep(undef);
    Id total = c0;
    for (const Id r : results) {
        total = m.OpIAdd(u32, total, r);
    }
    m.OpStore(p0, total);
    m.OpReturn();
    m.OpFunctionEnd();

    // The helper, defined after its call: a selection with a phi.
    m.OpFunction(u32, spv::FunctionControlMask::MaskNone, helper_type, helper);
    const Id param = m.OpFunctionParameter(u32);
    const Id entry = m.OpLabel();
    const Id then_label = m.AllocateId();
    const Id merge = m.AllocateId();
    const Id cond = m.OpIEqual(b, param, c0);
    // The merge instruction must stand directly before the branch. The false edge goes straight to
    // merge, so the phi has entry as its second predecessor.
    m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(cond, then_label, merge);
    m.AddLabel(then_label);
    const Id doubled = m.OpIAdd(u32, param, param);
    m.OpBranch(merge);
    m.AddLabel(merge);
    // One pair per predecessor of merge. A param of 0 takes the then branch and gives 0 + 0 = 0; a
    // param of 5 skips it and comes through from entry as 5.
    const Id pairs[] = {doubled, then_label, param, entry};
    m.OpReturnValue(m.OpPhi(u32, pairs));
    m.OpFunctionEnd();

    const Id interfaces[] = {buffer, buffer64, tex, depth_tex, samp, simg, shared};
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 4u, 1u, 1u);
    const auto words = m.Assemble();
    const auto val = ZqTest::ValidateSpirv(words, "vulkan1.3");
    EXPECT_TRUE(val.Ok()) << val.output;
}

} // namespace
