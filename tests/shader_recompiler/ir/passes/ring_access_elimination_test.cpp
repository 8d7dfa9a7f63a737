// Ring-access elimination: export-ring stores, local-stage LDS writes and geometry-ring reads and
// writes become attribute accesses laid out as the console lays the rings out; geometry writes go
// through a copy shader assembled by llvm-mc; guest layouts the rewrite cannot follow stop.

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/fixture_lines.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::RingAccessElimination;

/// The words of the given lines of the copy-shader corpus (llvm-mc, bonaire), in order.
std::vector<u32> CopyShaderCode(const std::vector<std::string_view>& lines) {
    // Read once and kept for the process. Each corpus line holds hex words, a tab, then the
    // instruction text.
    static const std::vector<std::string> corpus =
        Gcn::TestSupport::FixtureLines("translate/copy_shader_corpus.txt");
    std::vector<u32> words;
    for (const std::string_view text : lines) {
        bool found = false;
        for (const std::string& line : corpus) {
            // A line without a tab gives npos, and npos + 1 wraps to 0, so the whole line is
            // compared as text.
            const auto tab = line.find('\t');
            if (line.substr(tab + 1) != text) {
                continue;
            }
            // One instruction may take one or two words or more; they are appended in the order
            // the corpus lists them.
            std::istringstream hex{line.substr(0, tab)};
            std::string word;
            while (hex >> word) {
                words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
            }
            found = true;
            // The first match wins, so a text the corpus repeats still adds its words once.
            break;
        }
        // A missing text fails the test but doesn't end the loop: the words of the other lines are
        // still returned, without a gap marker.
        EXPECT_TRUE(found) << text;
    }
    return words;
}

/// A ring access's flags: both coherence bits, the instruction offset and the index enable.
u32 RingFlags(u32 inst_offset, bool index_enable = false) {
    BufferInstInfo flags{};
    flags.inst_offset = inst_offset;
    flags.index_enable = index_enable;
    // Both bits are needed: with only one of them the pass treats the store as an ordinary buffer
    // store, as the export test checks.
    flags.system_coherent = 1;
    flags.globally_coherent = 1;
    return flags.Raw();
}

// Holds a one-block program with the stage and runtime data the pass reads. The helpers append to
// `b` as they are called, so instructions made for an argument come before the one that uses them,
// which fixes the numbering in the expected texts.
struct RingFixture : ProgramFixture {
    Info info;
    RuntimeInfo runtime_info;
    Block* b = NewBlock();

    explicit RingFixture(HwStage stage) {
        info.stage = stage;
        // Points into this same object, so a copied or moved fixture would still refer to the old
        // one's `info`.
        program.info = &info;
    }
    // The pass rewrites the access but not its address, so these composites remain in the expected
    // texts as unused instructions.
    Inst* Address(const Value& index, const Value& offset, const Value& soffset) {
        return Add(b, Opcode::CompositeConstructU32x3, {index, offset, soffset});
    }
    // Gives a value that isn't an immediate. Its flags lack the coherence bits, so it is not taken
    // for a ring read.
    Inst* Load(u32 offset) { return Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(offset)}); }
    // All three address components are zero, so `inst_offset` alone picks the place in the ring.
    void RingStore(u32 inst_offset, const Value& value) {
        Add(b, Opcode::StoreBufferU32, {Imm(0), V(Address(Imm(0), Imm(0), Imm(0))), value},
            RingFlags(inst_offset));
    }
};

// A byte offset divides by 4 into a dword, and each four dwords make one attribute: Position0 (12)
// first, then the parameters from Param0 (32). Offset 20 is dword 5, so Param0.y; offset 60 is
// dword 15, so Param2.w.
TEST(RingAccessElimination, ExportRingStoresBecomePositionAndParameterWrites) {
    RingFixture f{HwStage::Export};
    // Sixteen dwords make offset 60 the last one a vertex may use.
    f.runtime_info.es_vertex_data_dwords = 16;
    Inst* const x = f.Load(0);
    f.RingStore(0, V(x));
    f.RingStore(20, V(x));
    f.RingStore(60, V(x));
    // Only slc and glc together mark the ring.
    BufferInstInfo plain{};
    plain.inst_offset = 4;
    plain.globally_coherent = 1;
    f.Add(f.b, Opcode::StoreBufferU32, {Imm(0), V(f.Address(Imm(0), Imm(0), Imm(0))), V(x)},
          plain.Raw());
    RingAccessElimination(f.program, f.runtime_info);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = CompositeConstructU32x3 0, 0, 0
  %2 = BitCastF32U32 %0
  SetAttribute 12, %2, 0
  %3 = CompositeConstructU32x3 0, 0, 0
  %4 = BitCastF32U32 %0
  SetAttribute 32, %4, 1
  %5 = CompositeConstructU32x3 0, 0, 0
  %6 = BitCastF32U32 %0
  SetAttribute 34, %6, 3
  %7 = CompositeConstructU32x3 0, 0, 0
  StoreBufferU32 0, %7, %0
)");
    // The text doesn't print flags, so this checks separately that the plain store kept its own.
    EXPECT_EQ(f.b->Instructions().back().Flags(), plain.Raw());
}

// Here the LDS address has no position in front: address / 16 is the parameter and the remainder /
// 4 the component. Address 24 is Param1.z, and the upper half of the 64-bit value goes on to
// Param1.w. Each write leaves a Void behind.
TEST(RingAccessElimination, LocalStageLdsWritesBecomeParametersFromParam0) {
    RingFixture f{HwStage::Local};
    Inst* const wide = f.Add(f.b, Opcode::LoadBufferU64, {Imm(0), Imm(0)});
    f.Add(f.b, Opcode::WriteSharedU64, {Imm(24), V(wide)});
    f.Add(f.b, Opcode::WriteSharedU32, {Imm(0), V(f.Load(8))});
    RingAccessElimination(f.program, f.runtime_info);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU64 0, 0
  %1 = UnpackUint2x32 %0
  %2 = CompositeExtractU32x2 %1, 0
  %3 = CompositeExtractU32x2 %1, 1
  %4 = BitCastF32U32 %2
  SetAttribute 33, %4, 2
  %5 = BitCastF32U32 %3
  SetAttribute 33, %5, 3
  Void
  %6 = LoadBufferU32 0, 8
  %7 = BitCastF32U32 %6
  SetAttribute 32, %7, 0
  Void
)");
}

/// The copy shader of a vertex of five dwords: Position0 from ring offsets 0 to 768, and the
/// fifth dword (offset 1024) exported to `fifth`.
std::vector<u32> FiveDwordCopyShader(std::string_view fifth) {
    // The loads tie ring offsets to registers and the exports tie registers to attributes, so v5
    // links offset 1024 to whatever `fifth` names. `fifth` must match a corpus text exactly.
    return CopyShaderCode(
        {"s_mov_b32 vcc_hi, 0x1234", "buffer_load_dword v1, off, s[0:3], 0 glc slc",
         "buffer_load_dword v2, off, s[0:3], 0 offset:256 glc slc",
         "buffer_load_dword v3, off, s[0:3], 0 offset:512 glc slc",
         "buffer_load_dword v4, off, s[0:3], 0 offset:768 glc slc",
         "buffer_load_dword v5, off, s[0:3], 0 offset:1024 glc slc", "s_waitcnt vmcnt(0)",
         "exp pos0 v1, v2, v3, v4 done", fifth, "s_endpgm"});
}

// Adds a copy shader and output sizes that agree with each other: five dwords loaded, an item size
// of five and four output vertices. Tests change one of these to reach a mismatch. The words are a
// member, so they live as long as the `runtime_info` they are given to.
struct GeometryFixture : RingFixture {
    std::vector<u32> code;
    explicit GeometryFixture(std::string_view fifth = "exp param1 v5, off, off, off")
        : RingFixture{HwStage::Geometry}, code{FiveDwordCopyShader(fifth)} {
        runtime_info.gs_copy_shader_code = code;
        runtime_info.geometry.gs_vert_itemsize = 5;
        runtime_info.geometry.gs_output_vertices = 4;
    }
    // `vertex_offset` counts 4 per vertex and `soffset` 256 per dword, so (8, 1024) is dword 4 of
    // vertex 2.
    Inst* RingRead(u32 vertex_offset, u32 soffset) {
        return Add(b, Opcode::LoadBufferU32,
                   {Imm(0), V(Address(Imm(0), Imm(vertex_offset), Imm(soffset)))}, RingFlags(0));
    }
};

// The dword follows the export layout: 256 is dword 1, Position0.y, and 1536 is dword 6, Param0.z.
// The shared writes only give each read a user, which must end up with the bit-cast attribute.
TEST(RingAccessElimination, GeometryRingReadsTakeTheVertexAndTheAttributeFromTheAddress) {
    GeometryFixture f;
    for (const u32 soffset : {0u, 256u, 1024u, 1536u}) {
        f.Add(f.b, Opcode::WriteSharedU32, {Imm(0), V(f.RingRead(8, soffset))});
    }
    // With the index enabled the vertex comes from the index component.
    f.Add(f.b, Opcode::WriteSharedU32,
          {Imm(0), V(f.Add(f.b, Opcode::LoadBufferU32,
                           {Imm(0), V(f.Address(Imm(4), Imm(99), Imm(0)))}, RingFlags(0, true)))});
    RingAccessElimination(f.program, f.runtime_info);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = CompositeConstructU32x3 0, 8, 0
  %1 = GetAttribute 12, 0, 2
  %2 = BitCastU32F32 %1
  WriteSharedU32 0, %2
  %3 = CompositeConstructU32x3 0, 8, 256
  %4 = GetAttribute 12, 1, 2
  %5 = BitCastU32F32 %4
  WriteSharedU32 0, %5
  %6 = CompositeConstructU32x3 0, 8, 1024
  %7 = GetAttribute 32, 0, 2
  %8 = BitCastU32F32 %7
  WriteSharedU32 0, %8
  %9 = CompositeConstructU32x3 0, 8, 1536
  %10 = GetAttribute 32, 2, 2
  %11 = BitCastU32F32 %10
  WriteSharedU32 0, %11
  %12 = CompositeConstructU32x3 4, 99, 0
  %13 = GetAttribute 12, 0, 1
  %14 = BitCastU32F32 %13
  WriteSharedU32 0, %14
)");
}

TEST(RingAccessElimination, GeometryRingWritesGoWhereTheCopyShaderExportsThem) {
    GeometryFixture f;
    Inst* const x = f.Load(0);
    // Four output vertices of 4 bytes per dword slot: offsets 0-15 are dword 0 of each vertex
    // (ring offset 0, Position0.x), 16 dword 1 (Position0.y), 64 dword 4 (offset 1024, Param1.x).
    f.RingStore(4, V(x));
    f.RingStore(16, V(x));
    f.RingStore(64, V(x));
    RingAccessElimination(f.program, f.runtime_info);
    // The count runs up to the highest parameter exported: Param1 alone gives 2, though Param0 is
    // never written. Position0 doesn't count.
    EXPECT_EQ(f.info.gs_output_attribute_count, 2u);
    EXPECT_EQ(f.info.gs_output_vertex_count, 4u);
    EXPECT_EQ(f.info.gs_output_dwords_per_vertex, 5u);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = CompositeConstructU32x3 0, 0, 0
  %2 = BitCastF32U32 %0
  SetAttribute 12, %2, 0
  Void
  %3 = CompositeConstructU32x3 0, 0, 0
  %4 = BitCastF32U32 %0
  SetAttribute 12, %4, 1
  Void
  %5 = CompositeConstructU32x3 0, 0, 0
  %6 = BitCastF32U32 %0
  SetAttribute 33, %6, 0
  Void
)");
}

TEST(RingAccessElimination, PositionExportsOfTheCopyShaderFollowTheOutputMapAndWarnOnce) {
    // Position1.x: unmapped gives one warning and no write; a point size is written as one.
    for (const VsOutput kind : {VsOutput::None, VsOutput::PointSize}) {
        GeometryFixture f{"exp pos1 v5, off, off, off"};
        // The first entry of `vs_outputs` describes Position1, and its first element the x
        // component.
        f.runtime_info.vs_outputs[0][0] = kind;
        // An item size below the copy shader's five dwords: one warning, and five are used.
        f.runtime_info.geometry.gs_vert_itemsize = 2;
        Inst* const x = f.Load(0);
        // Offsets 64 and 68 are vertices 0 and 1 of the same dword (both / 16 = 4), so each case
        // below expects two results, one per store, while the item size is reported once per run.
        f.RingStore(64, V(x));
        f.RingStore(68, V(x));
        // The capture must surround the pass alone and end before the checks, so that only its
        // messages are counted.
        testing::internal::CaptureStderr();
        RingAccessElimination(f.program, f.runtime_info);
        const std::string log = testing::internal::GetCapturedStderr();
        const auto count = [&log](std::string_view text) {
            std::size_t n = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
                ++n;
            }
            return n;
        };
        EXPECT_EQ(count("VERT_ITEMSIZE 2 is different than actual number of dwords per vertex 5"),
                  1u);
        if (kind == VsOutput::None) {
            EXPECT_EQ(count("The x component of Position1 isn't mapped, skipping"), 2u);
            EXPECT_EQ(f.Count(Opcode::SetAttribute), 0u);
        } else {
            EXPECT_EQ(count("isn't mapped"), 0u);
            EXPECT_EQ(f.Count(Opcode::SetAttribute), 2u);
            EXPECT_EQ(f.b->Instructions().back().GetOpcode(), Opcode::Void);
            for (const Inst& inst : f.b->Instructions()) {
                if (inst.GetOpcode() == Opcode::SetAttribute) {
                    EXPECT_EQ(inst.Arg(0), Value{Attribute::PointSize});
                }
            }
        }
        // The ring stores disappear even when their component is unmapped and nothing replaces
        // them.
        EXPECT_EQ(f.Count(Opcode::StoreBufferU32), 0u);
    }
}

// Each program holds both a ring store and an LDS write, the two forms rewritten elsewhere, so
// unchanged text shows that the stage decides.
TEST(RingAccessElimination, OtherStagesAreLeftAlone) {
    for (const HwStage stage :
         {HwStage::Vertex, HwStage::Hull, HwStage::Fragment, HwStage::Compute}) {
        RingFixture f{stage};
        f.RingStore(0, V(f.Load(0)));
        f.Add(f.b, Opcode::WriteSharedU32, {Imm(0), Imm(1)});
        const std::string before = f.Text();
        RingAccessElimination(f.program, f.runtime_info);
        EXPECT_EQ(f.Text(), before);
    }
}

using RingAccessEliminationDeathTest = ::testing::Test;

TEST(RingAccessEliminationDeathTest, RingLayoutsTheRewriteCannotFollowStop) {
    // STOP directly after the first line means the assertion printed no message of its own.
    const std::string bare = "Assertion Failed!\nSTOP";
    const std::string empty = "Assertion Failed!\nGeometry ring write with an empty ring layout";
    // `run` builds its whole fixture itself, since it executes in the death test's child process.
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"export store past the vertex's dwords",
         [] {
             RingFixture f{HwStage::Export};
             f.runtime_info.es_vertex_data_dwords = 4;
             // Four dwords end at byte 15, so offset 16 is dword 4, the first one outside.
             f.RingStore(16, Imm(1));
             RingAccessElimination(f.program, f.runtime_info);
         },
         Literal(bare)},
        {"local write at a computed address",
         [] {
             RingFixture f{HwStage::Local};
             f.Add(f.b, Opcode::WriteSharedU32, {V(f.Load(0)), Imm(1)});
             RingAccessElimination(f.program, f.runtime_info);
         },
         Literal(bare)},
        {"local write past Param31",
         [] {
             RingFixture f{HwStage::Local};
             // 512 / 16 = 32, one past the last parameter.
             f.Add(f.b, Opcode::WriteSharedU32, {Imm(512), Imm(1)});
             RingAccessElimination(f.program, f.runtime_info);
         },
         StopPattern("Unreachable code!\nOverflow on register arithmetic")},
        {"geometry write of an offset the copy shader never exports",
         [] {
             // The fifth dword is loaded but exported from an unloaded register.
             GeometryFixture f{"exp param3 v9, off, off, off"};
             // Offset 64 is dword 4, ring offset 1024, which is loaded into v5 while the export
             // takes v9, so no attribute is known for it.
             f.RingStore(64, Imm(1));
             RingAccessElimination(f.program, f.runtime_info);
         },
         Literal(bare)},
        {"geometry write with one exported offset",
         [] {
             RingFixture f{HwStage::Geometry};
             const std::vector<u32> code = CopyShaderCode(
                 {"s_mov_b32 vcc_hi, 0x1234", "buffer_load_dword v1, off, s[0:3], 0 glc slc",
                  "exp param0 v5, off, off, off", "s_endpgm"});
             f.runtime_info.gs_copy_shader_code = code;
             // The message's first two numbers come from the copy shader and the last from this
             // field, hence 0 vertices beside 4 output vertices.
             f.runtime_info.geometry.gs_output_vertices = 4;
             f.RingStore(0, Imm(1));
             RingAccessElimination(f.program, f.runtime_info);
         },
         StopPattern(empty + ": 0 vertices of 1 dwords, 4 output vertices")},
        {"geometry write with no output vertices",
         [] {
             GeometryFixture f;
             f.runtime_info.geometry.gs_output_vertices = 0;
             f.RingStore(0, Imm(1));
             RingAccessElimination(f.program, f.runtime_info);
         },
         StopPattern(empty + ": 4 vertices of 5 dwords, 0 output vertices")},
        {"geometry read of a computed vertex",
         [] {
             GeometryFixture f;
             // The index enable is off, so the vertex comes from the offset component, here a
             // loaded value.
             f.Add(f.b, Opcode::LoadBufferU32, {Imm(0), V(f.Address(Imm(0), V(f.Load(0)), Imm(0)))},
                   RingFlags(0));
             RingAccessElimination(f.program, f.runtime_info);
         },
         Literal("Assertion Failed!\nGeometry ring read with a computed vertex, inst 0x")},
        {"geometry read of a computed ring offset",
         [] {
             GeometryFixture f;
             // The vertex is an immediate this time, so only the third component can cause the
             // stop.
             f.Add(f.b, Opcode::LoadBufferU32, {Imm(0), V(f.Address(Imm(0), Imm(0), V(f.Load(0))))},
                   RingFlags(0));
             RingAccessElimination(f.program, f.runtime_info);
         },
         Literal("Assertion Failed!\nGeometry ring read with a computed ring offset, inst 0x")},
    };
    for (const Case& c : cases) {
        // Each case must exit with code 23 and print its pattern; a pass that returns normally
        // fails the case. The child process keeps one stop from ending the others.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(23), c.pattern) << c.name;
    }
}

} // namespace
} // namespace Shader::IR::Testing
