// Hull and domain transforms: LDS control-point and patch accesses become attribute and patch
// accesses (the addresses decoded as the console lays them out), factor stores become
// tessellation levels, a pass-through hull copies its inputs, and guest strides and addresses
// the host interface cannot hold stop before any IR is built for them.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::DomainShaderTransform;
using Optimization::HullShaderTransform;

constexpr u32 INPUT_REGION = 0;
constexpr u32 OUTPUT_REGION = 1;
constexpr u32 PATCH_REGION = 2;

/// One block of a hull (or domain) program and its runtime info; Run transforms it, folds
/// constants and drops the dead instructions so the text shows what the rewrite computes.
struct TessFixture : ProgramFixture {
    Info info;
    RuntimeInfo runtime_info;
    Block* b = NewBlock();

    explicit TessFixture(SwStage stage = SwStage::TessellationControl) {
        info.logical_stage = stage;
        info.stage = stage == SwStage::TessellationControl ? HwStage::Hull : HwStage::Vertex;
        program.info = &info;
        runtime_info.logical_stage = static_cast<u32>(stage);
        // A hull of 4 output control points of 32 bytes, inputs of 16 bytes: no pass-through.
        runtime_info.hull.in_cp_stride = 16;
        runtime_info.hull.out_cp_stride = 32;
        runtime_info.hull.out_region_base = 0x200;
        runtime_info.hull.thread_count = 4;
        runtime_info.hull.domain = 2;
    }
    Inst* Load(u32 offset) { return Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(offset)}); }
    /// A plain buffer store (the hull transform looks at every buffer store's address).
    void Store(const Value& value, u32 offset = 0) {
        Inst* const address =
            Add(b, Opcode::CompositeConstructU32x3, {Imm(0), Imm(offset), Imm(0)});
        Add(b, Opcode::StoreBufferU32, {Imm(1), V(address), value});
    }
    void Run() {
        if (info.logical_stage == SwStage::TessellationControl) {
            HullShaderTransform(program, runtime_info);
        } else {
            DomainShaderTransform(program, runtime_info);
        }
        ComputePostOrder();
        Optimization::ConstantPropagationPass(program);
        Optimization::DeadCodeEliminationPass(program);
    }
    u32 LdsLeft() const {
        return Count(Opcode::LoadSharedU32) + Count(Opcode::LoadSharedU64) +
               Count(Opcode::WriteSharedU32) + Count(Opcode::WriteSharedU64);
    }
};

TEST(HullShaderTransform, ControlPointAndPatchAddressesDecodeAsTheConsoleLaysThemOut) {
    TessFixture f;
    Inst* const x = f.Load(0);
    // Output region, stride 32: IMul32(x, 32) is a whole number of control points and is dropped
    // before the modulo, while the control-point index divides the whole address.
    Inst* const scaled = f.Add(f.b, Opcode::IMul32, {V(x), Imm(32)});
    Inst* const at20 = f.Add(f.b, Opcode::IAdd32, {V(scaled), Imm(20)});
    f.Store(V(f.Add(f.b, Opcode::LoadSharedU32, {V(at20)}, OUTPUT_REGION)));
    f.Add(f.b, Opcode::WriteSharedU32, {V(at20), Imm(7)}, OUTPUT_REGION);
    // Input region, stride 16: a 64-bit read at 36 is control point 2, components 1 and 2.
    f.Store(V(f.Add(f.b, Opcode::LoadSharedU64, {Imm(36)}, INPUT_REGION)), 4);
    // The same address written: the invocation's own output point, attribute 1, component 1.
    // A 64-bit patch-constant write at 24 writes generic components 6 and 7 (patches 12, 13).
    Inst* const wide = f.Add(f.b, Opcode::LoadBufferU64, {Imm(0), Imm(8)});
    f.Add(f.b, Opcode::WriteSharedU64, {Imm(24), V(wide)}, PATCH_REGION);
    f.Run();
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = IMul32 %0, 32
  %2 = IAdd32 %1, 20
  %3 = UDiv32 %2, 32
  %4 = ReadTcsGenericOuputAttribute %3, 1, 1
  %5 = BitCastU32F32 %4
  %6 = CompositeConstructU32x3 0, 0, 0
  StoreBufferU32 1, %6, %5
  SetTcsGenericAttribute 1e-44f, 1, 1
  %7 = GetTessGenericAttribute 2, 0, 1
  %8 = BitCastU32F32 %7
  %9 = GetTessGenericAttribute 2, 0, 2
  %10 = BitCastU32F32 %9
  %11 = CompositeConstructU32x2 %8, %10
  %12 = PackUint2x32 %11
  %13 = CompositeConstructU32x3 0, 4, 0
  StoreBufferU32 1, %13, %12
  %14 = LoadBufferU64 0, 8
  %15 = UnpackUint2x32 %14
  %16 = CompositeExtractU32x2 %15, 0
  %17 = CompositeExtractU32x2 %15, 1
  %18 = BitCastF32U32 %16
  SetPatch 12, %18
  %19 = BitCastF32U32 %17
  SetPatch 13, %19
)");
    EXPECT_EQ(f.LdsLeft(), 0u);
}

struct FactorCase {
    u32 domain;
    Opcode store;
    u32 inst_offset;
    u32 immediate_offset;
    std::vector<u32> patches;
};

TEST(HullShaderTransform, FactorStoresBecomeTheDomainsTessellationLevels) {
    const std::vector<FactorCase> cases = {
        // Quads: four outer factors from offset 0.
        {2, Opcode::StoreBufferU32x4, 0, 0, {0, 1, 2, 3}},
        // Quads: the two inner factors from the instruction offset plus the immediate.
        {2, Opcode::StoreBufferU32x2, 8, 8, {4, 5}},
        // Triangles: factor 3 is the inner one.
        {1, Opcode::StoreBufferU32, 12, 0, {4}},
        {1, Opcode::StoreBufferU32x3, 0, 0, {0, 1, 2}},
        // Isolines: detail and density.
        {0, Opcode::StoreBufferU32x2, 0, 0, {0, 1}},
    };
    for (const FactorCase& c : cases) {
        TessFixture f;
        f.runtime_info.hull.domain = c.domain;
        Inst* const base =
            f.Add(f.b, Opcode::GetAttributeU32, {Value{Attribute::TessFactorsBufferBase}, Imm(0)});
        Inst* const address =
            f.Add(f.b, Opcode::CompositeConstructU32x3, {Imm(0), Imm(c.immediate_offset), V(base)});
        // Factor 0 is already an F32 bit cast: it is written without another conversion.
        Inst* const f0 = f.Add(f.b, Opcode::BitCastU32F32, {Value{1.5f}});
        std::vector<Value> dwords{V(f0)};
        for (u32 i = 1; i < c.patches.size(); ++i) {
            dwords.push_back(V(f.Load(4 * i)));
        }
        Value data = dwords[0];
        if (dwords.size() == 2) {
            data = V(f.Add(f.b, Opcode::CompositeConstructU32x2, {dwords[0], dwords[1]}));
        } else if (dwords.size() == 3) {
            data =
                V(f.Add(f.b, Opcode::CompositeConstructU32x3, {dwords[0], dwords[1], dwords[2]}));
        } else if (dwords.size() == 4) {
            data = V(f.Add(f.b, Opcode::CompositeConstructU32x4,
                           {dwords[0], dwords[1], dwords[2], dwords[3]}));
        }
        BufferInstInfo flags{};
        flags.inst_offset = c.inst_offset;
        f.Add(f.b, c.store, {Imm(0), V(address), data}, flags.Raw());
        // A store to another buffer stays a store.
        Inst* const other = f.Add(f.b, Opcode::CompositeConstructU32x3, {Imm(0), Imm(0), Imm(0)});
        f.Add(f.b, Opcode::StoreBufferU32, {Imm(1), V(other), Imm(9)});
        f.Run();
        std::vector<u32> written;
        bool first_is_direct = false;
        for (const Inst& inst : f.b->Instructions()) {
            if (inst.GetOpcode() == Opcode::SetPatch) {
                written.push_back(static_cast<u32>(inst.Arg(0).Patch()));
                if (written.size() == 1) {
                    first_is_direct = inst.Arg(1) == Value{1.5f};
                }
            }
        }
        EXPECT_EQ(written, c.patches) << "domain " << c.domain;
        EXPECT_TRUE(first_is_direct) << "domain " << c.domain;
        // Only the other buffer's store is left.
        EXPECT_EQ(f.Count(Opcode::StoreBufferU32) + f.Count(Opcode::StoreBufferU32x2) +
                      f.Count(Opcode::StoreBufferU32x3) + f.Count(Opcode::StoreBufferU32x4),
                  1u)
            << "domain " << c.domain;
    }
}

TEST(HullShaderTransform, APassThroughHullCopiesEveryInputComponentAfterThePrologue) {
    TessFixture f;
    f.runtime_info.hull.in_cp_stride = 40;
    f.runtime_info.hull.out_cp_stride = 40;
    f.runtime_info.hull.out_region_base = 0;
    f.runtime_info.hull.thread_count = 1;
    f.Add(f.b, Opcode::Prologue);
    Inst* const after = f.Load(0);
    Inst* const last = f.Load(4);
    HullShaderTransform(f.program, f.runtime_info);
    // 40 bytes are three attributes of four components: 12 reads and 12 writes after the
    // prologue and the instruction that follows it.
    EXPECT_EQ(f.Count(Opcode::GetTessGenericAttribute), 12u);
    EXPECT_EQ(f.Count(Opcode::SetTcsGenericAttribute), 12u);
    auto it = f.b->begin();
    EXPECT_EQ(it->GetOpcode(), Opcode::Prologue);
    EXPECT_EQ(&*++it, after);
    EXPECT_EQ((++it)->GetOpcode(), Opcode::GetAttributeU32);
    EXPECT_EQ(it->Arg(0), Value{Attribute::InvocationId});
    const Inst* const invocation = &*it;
    u32 pair = 0;
    for (++it; &*it != last; ++it, ++pair) {
        ASSERT_EQ(it->GetOpcode(), Opcode::GetTessGenericAttribute);
        EXPECT_EQ(it->Arg(0), Value{const_cast<Inst*>(invocation)});
        EXPECT_EQ(it->Arg(1), Value{pair / 4});
        EXPECT_EQ(it->Arg(2), Value{pair % 4});
        const Inst* const read = &*it;
        ++it;
        ASSERT_EQ(it->GetOpcode(), Opcode::SetTcsGenericAttribute);
        EXPECT_EQ(it->Arg(0), Value{const_cast<Inst*>(read)});
        EXPECT_EQ(it->Arg(1), Value{pair / 4});
        EXPECT_EQ(it->Arg(2), Value{pair % 4});
    }
    EXPECT_EQ(pair, 12u);
}

TEST(DomainShaderTransform, ReadsBecomeControlPointAttributesAndPatches) {
    TessFixture f{SwStage::TessellationEval};
    f.runtime_info.domain.out_cp_stride = 32;
    f.Store(V(f.Add(f.b, Opcode::LoadSharedU32, {Imm(8)}, PATCH_REGION)));
    // 64 bits at 8: patch values 8 and 9, the lower address in the low half.
    f.Store(V(f.Add(f.b, Opcode::LoadSharedU64, {Imm(8)}, PATCH_REGION)), 4);
    // 64 bits of control point 1 at byte 24 of it: attribute 1, components 2 and 3.
    f.Store(V(f.Add(f.b, Opcode::LoadSharedU64, {Imm(56)}, OUTPUT_REGION)), 8);
    f.Run();
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = GetPatch 8
  %1 = BitCastU32F32 %0
  %2 = CompositeConstructU32x3 0, 0, 0
  StoreBufferU32 1, %2, %1
  %3 = GetPatch 8
  %4 = BitCastU32F32 %3
  %5 = GetPatch 9
  %6 = BitCastU32F32 %5
  %7 = CompositeConstructU32x2 %4, %6
  %8 = PackUint2x32 %7
  %9 = CompositeConstructU32x3 0, 4, 0
  StoreBufferU32 1, %9, %8
  %10 = GetTessGenericAttribute 1, 1, 2
  %11 = BitCastU32F32 %10
  %12 = GetTessGenericAttribute 1, 1, 3
  %13 = BitCastU32F32 %12
  %14 = CompositeConstructU32x2 %11, %13
  %15 = PackUint2x32 %14
  %16 = CompositeConstructU32x3 0, 8, 0
  StoreBufferU32 1, %16, %15
)");
}

using HullShaderTransformDeathTest = ::testing::Test;

/// A hull or domain program of one LDS access that guest data makes impossible.
struct BadAccess {
    const char* name;
    SwStage stage;
    Opcode op;
    u32 region;
    bool computed_address;
    u32 address;
    u32 stride; ///< the stride the access uses (hull in/out or domain out)
    std::string message;
};

TEST(HullShaderTransformDeathTest, GuestStridesAndAddressesTheHostCannotHoldStop) {
    const std::string past = "Patch constant at byte ";
    const std::vector<BadAccess> cases = {
        {"output read, stride 0", SwStage::TessellationControl, Opcode::LoadSharedU32,
         OUTPUT_REGION, false, 4, 0, "Hull output control-point stride 0 is not 1 to 512 bytes"},
        {"input read, stride past the host slots", SwStage::TessellationControl,
         Opcode::LoadSharedU32, INPUT_REGION, false, 4, 0x10000,
         "Hull input control-point stride 65536 is not 1 to 512 bytes"},
        {"output write, stride 0", SwStage::TessellationControl, Opcode::WriteSharedU32,
         OUTPUT_REGION, false, 4, 0, "Hull output control-point stride 0 is not 1 to 512 bytes"},
        {"patch write past component 119", SwStage::TessellationControl, Opcode::WriteSharedU32,
         PATCH_REGION, false, 480, 32, past + "480 lies past generic patch component 119"},
        {"64-bit patch write whose second dword is past", SwStage::TessellationControl,
         Opcode::WriteSharedU64, PATCH_REGION, false, 476, 32,
         past + "476 lies past generic patch component 119"},
        {"patch write at a computed address", SwStage::TessellationControl, Opcode::WriteSharedU32,
         PATCH_REGION, true, 0, 32, "patch addr non imm, inst "},
        {"patch read in a hull", SwStage::TessellationControl, Opcode::LoadSharedU32, PATCH_REGION,
         false, 0, 32, "Unhandled read of patchconst attribute in hull shader"},
        {"domain read, stride 0", SwStage::TessellationEval, Opcode::LoadSharedU32, OUTPUT_REGION,
         false, 4, 0, "Domain input control-point stride 0 is not 1 to 512 bytes"},
        {"domain patch read past component 119", SwStage::TessellationEval, Opcode::LoadSharedU64,
         PATCH_REGION, false, 0xFFFFFFFC, 32,
         past + "4294967292 lies past generic patch component 119"},
        {"domain patch read at a computed address", SwStage::TessellationEval,
         Opcode::LoadSharedU32, PATCH_REGION, true, 0, 32, "patch addr non imm, inst "},
        {"domain read without region steps", SwStage::TessellationEval, Opcode::LoadSharedU32,
         INPUT_REGION, false, 0, 32, ""},
    };
    for (const BadAccess& c : cases) {
        const auto run = [&c] {
            TessFixture f{c.stage};
            // hull.out_cp_stride is also domain.out_cp_stride.
            f.runtime_info.hull.in_cp_stride = c.stride;
            f.runtime_info.hull.out_cp_stride = c.stride;
            const Value address = c.computed_address ? V(f.Load(0)) : Imm(c.address);
            const bool write = c.op == Opcode::WriteSharedU32 || c.op == Opcode::WriteSharedU64;
            if (write) {
                const Value data = c.op == Opcode::WriteSharedU64
                                       ? V(f.Add(f.b, Opcode::LoadBufferU64, {Imm(0), Imm(8)}))
                                       : Imm(1);
                f.Add(f.b, c.op, {address, data}, c.region);
            } else {
                f.Store(V(f.Add(f.b, c.op, {address}, c.region)));
            }
            f.Run();
        };
        const std::string head = "Assertion Failed!" + (c.message.empty() ? "" : "\n" + c.message);
        // The non-immediate address is named by its instruction's pointer.
        const bool pointer = c.message.ends_with("inst ");
        const std::string pattern = c.message.empty() ? Literal(head + "\nSTOP")
                                    : pointer         ? Literal(head) + "0x[0-9a-f]+\n(.|\n)*STOP"
                                                      : StopPattern(head);
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(23), pattern) << c.name;
    }
}

TEST(HullShaderTransformDeathTest, FactorStoresOfOtherShapesStop) {
    const auto store = [](u32 index, std::optional<u32> offset, bool composite_data) {
        TessFixture f;
        Inst* const base =
            f.Add(f.b, Opcode::GetAttributeU32, {Value{Attribute::TessFactorsBufferBase}, Imm(0)});
        const Value offset_value = offset ? Imm(*offset) : V(f.Load(0));
        Inst* const address =
            f.Add(f.b, Opcode::CompositeConstructU32x3, {Imm(index), offset_value, V(base)});
        const Value data = composite_data ? V(f.Load(4)) : Imm(0);
        f.Add(f.b, composite_data ? Opcode::StoreBufferU32x2 : Opcode::StoreBufferU32,
              {Imm(0), V(address), data});
        f.Run();
    };
    const std::string pattern = "Assertion Failed!\nunhandled pattern in tess factor store";
    EXPECT_EXIT(store(1, 0, false), ::testing::ExitedWithCode(23), StopPattern(pattern));
    EXPECT_EXIT(store(0, std::nullopt, false), ::testing::ExitedWithCode(23), StopPattern(pattern));
    // Two dwords whose data is no composite, and a factor past the quad's six.
    EXPECT_EXIT(store(0, 0, true), ::testing::ExitedWithCode(23),
                Literal("Assertion Failed!\nSTOP"));
    EXPECT_EXIT(store(0, 24, false), ::testing::ExitedWithCode(23),
                Literal("Assertion Failed!\nSTOP"));
}

} // namespace
} // namespace Shader::IR::Testing
