/*
 * Checks the calls that turn shader register records into PM4 packets: dword by dword against
 * written-out tables, through the command processor's own state application, and by the error
 * lines and untouched spans of refused calls. Spans start filled with kUnwritten, so a missing or
 * stray write shows, and the constant records below feed the golden, applied and modifier tables.
 * Checks that need the default log threshold or a given Neo mode collect their problems as text
 * inside a fresh process, because both settings are read once per process. The last part does this
 * for the VGT control command, once per console model.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/error_lines.h"
#include "core/libraries/gnmdriver/neo_mode_process.h"
#include "core/libraries/gnmdriver/pm4_walk.h"
#include "core/libraries/gnmdriver/shader_commands.h"
#include "video_core/amdgpu/liverpool.h"

namespace {
namespace shader_commands {

using namespace Libraries::GnmDriver;

using TestSupport::ErrorLines;
using TestSupport::GoldenCommand;
using TestSupport::kSlack;
using TestSupport::kUnwritten;
using TestSupport::Padded;
constexpr u32 S = kUnwritten;

using ShaderCall = std::function<s32(u32* cmd, u32 len)>;

// Records whose every word differs, so a word in the wrong place shows.
constexpr ComputeShaderRegs Cs{0x1000, 0, 0x102, 0x2A, 64, 2, 1};
// Word 1 is 0 in each of these records, since any other value there is refused. The remaining
// digits tell the stages apart: a 0x24 in some output can only have come from Vs, and a 0x25 only
// from Gs.
constexpr PixelShaderRegs Ps{0x2000, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
constexpr VertexShaderRegs Vs{0x3000, 0, 0x13, 0x24, 0x35, 0x46, 0x57};
constexpr GeometryShaderRegs Gs{0x4000, 0, 0x14, 0x25, 0x36, 0x47, 0x58};
constexpr HullShaderRegs Hs{0x5000, 0, 0x15, 0x26, 0x37, 0x48, 0x59};
constexpr ExportShaderRegs Es{0x6000, 0, 0x16, 0x27};
constexpr LocalShaderRegs Ls{0x7000, 0, 0x17, 0x28};
// Handed to the hull calls as an argument of its own because it is not part of the record; it ends
// up in context register 0x2D6.
constexpr u32 LsHsConfig = 0x6A;

// Every setter and updater, written out dword by dword from the packet layouts.
std::vector<GoldenCommand> GoldenTable() {
    // The 350 forms write the same as the others for a record.
    const std::vector<u32> ps_set =
        Padded({0xC0027600, 0x008,      0x2000, 0,          0xC0027600, 0x00A, 0x11,       0x22,
                0xC0026900, 0x1C4,      0x33,   0x44,       0xC0026900, 0x1B3, 0x55,       0x66,
                0xC0016900, 0x1B6,      0x77,   0xC0016900, 0x1B8,      0x88,  0xC0016900, 0x203,
                0x99,       0xC0016900, 0x08F,  0xAA,       0xC00A1000, 0},
               40);
    // The update form sends SH registers as the set form does, but wraps each context write in a
    // NOP. 0xC0026900, 0x1C4 becomes 0xC0021000, 0xC01E01C4: the low half of the second dword
    // still holds the offset and the values follow unchanged. Each packet keeps its size, so both
    // forms need 40 dwords and end in the same filler.
    const std::vector<u32> ps_update =
        Padded({0xC0027600, 0x008,      0x2000,     0,          0xC0027600, 0x00A,
                0x11,       0x22,       0xC0021000, 0xC01E01C4, 0x33,       0x44,
                0xC0021000, 0xC01E01B3, 0x55,       0x66,       0xC0011000, 0xC01E01B6,
                0x77,       0xC0011000, 0xC01E01B8, 0x88,       0xC0011000, 0xC01E0203,
                0x99,       0xC0011000, 0xC01E008F, 0xAA,       0xC00A1000, 0},
               40);
    // Each command closes with a NOP that fills the reserved length, and a packet spans its count
    // field plus 2 dwords. SetCsShader writes 4 + 4 + 5 = 13 dwords, and 0xC00A1000 spans 10 + 2 =
    // 12, which makes 25. The null pixel shader writes only 7, so its filler is 0xC01F1000 with 31
    // + 2 = 33, which makes 40. A change to any packet's size has to change the filler too. For
    // the modifier 0x3C0, bits 6 to 9 of 0x102 are cleared, leaving 2, and the modifier is then
    // added, giving 0x3C2.
    return {
        {"SetCsShader", 25, [](u32* c, u32 l) { return sceGnmSetCsShader(c, l, &Cs); },
         Padded({0xC0027600, 0x20C, 0x1000, 0, 0xC0027600, 0x212, 0x102, 0x2A, 0xC0037600, 0x207,
                 64, 2, 1, 0xC00A1000, 0},
                25)},
        {"SetCsShaderWithModifier 0x3C0", 25,
         [](u32* c, u32 l) { return sceGnmSetCsShaderWithModifier(c, l, &Cs, 0x3C0); },
         Padded({0xC0027600, 0x20C, 0x1000, 0, 0xC0027600, 0x212, 0x3C2, 0x2A, 0xC0037600, 0x207,
                 64, 2, 1, 0xC00A1000, 0},
                25)},
        {"SetPsShader", 40, [](u32* c, u32 l) { return sceGnmSetPsShader(c, l, &Ps); }, ps_set},
        {"SetPsShader350", 40, [](u32* c, u32 l) { return sceGnmSetPsShader350(c, l, &Ps); },
         ps_set},
        {"UpdatePsShader", 40, [](u32* c, u32 l) { return sceGnmUpdatePsShader(c, l, &Ps); },
         ps_update},
        {"UpdatePsShader350", 40, [](u32* c, u32 l) { return sceGnmUpdatePsShader350(c, l, &Ps); },
         ps_update},
        {"SetPsShader null", 40, [](u32* c, u32 l) { return sceGnmSetPsShader(c, l, nullptr); },
         Padded({0xC0027600, 0x008, 0, 0, 0xC0016900, 0x203, 0, 0xC01F1000, 0}, 40)},
        {"SetPsShader350 null", 40,
         [](u32* c, u32 l) { return sceGnmSetPsShader350(c, l, nullptr); },
         Padded(
             {0xC0027600, 0x008, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x08F, 0xF, 0xC01C1000, 0},
             40)},
        {"UpdatePsShader null", 40,
         [](u32* c, u32 l) { return sceGnmUpdatePsShader(c, l, nullptr); },
         Padded({0xC0027600, 0x008, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC01F1000, 0}, 40)},
        {"UpdatePsShader350 null", 40,
         [](u32* c, u32 l) { return sceGnmUpdatePsShader350(c, l, nullptr); },
         Padded({0xC0027600, 0x008, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x08F, 0xF,
                 0xC01C1000, 0},
                40)},
        {"SetVsShader", 29, [](u32* c, u32 l) { return sceGnmSetVsShader(c, l, &Vs, 0); },
         Padded({0xC0027600, 0x048, 0x3000, 0, 0xC0027600, 0x04A, 0x13, 0x24, 0xC0016900, 0x207,
                 0x57, 0xC0016900, 0x1B1, 0x35, 0xC0016900, 0x1C3, 0x46, 0xC00A1000, 0},
                29)},
        {"UpdateVsShader", 29, [](u32* c, u32 l) { return sceGnmUpdateVsShader(c, l, &Vs, 0); },
         Padded({0xC0027600, 0x048, 0x3000, 0, 0xC0027600, 0x04A, 0x13, 0x24, 0xC0011000,
                 0xC01E0207, 0x57, 0xC0011000, 0xC01E01B1, 0x35, 0xC0011000, 0xC01E01C3, 0x46,
                 0xC00A1000, 0},
                29)},
        {"SetGsShader", 29, [](u32* c, u32 l) { return sceGnmSetGsShader(c, l, &Gs); },
         Padded({0xC0027600, 0x088, 0x4000, 0, 0xC0027600, 0x08A, 0x14, 0x25, 0xC0016900, 0x2E5,
                 0x36, 0xC0016900, 0x29B, 0x47, 0xC0016900, 0x2E4, 0x58, 0xC00A1000, 0},
                29)},
        {"UpdateGsShader", 29, [](u32* c, u32 l) { return sceGnmUpdateGsShader(c, l, &Gs); },
         Padded({0xC0027600, 0x088, 0x4000, 0, 0xC0027600, 0x08A, 0x14, 0x25, 0xC0011000,
                 0xC01E02E5, 0x36, 0xC0011000, 0xC01E029B, 0x47, 0xC0011000, 0xC01E02E4, 0x58,
                 0xC00A1000, 0},
                29)},
        {"SetHsShader", 30, [](u32* c, u32 l) { return sceGnmSetHsShader(c, l, &Hs, LsHsConfig); },
         Padded({0xC0027600, 0x108,      0x5000, 0,    0xC0027600, 0x10A,      0x15,
                 0x26,       0xC0026900, 0x286,  0x48, 0x59,       0xC0016900, 0x2DB,
                 0x37,       0xC0016900, 0x2D6,  0x6A, 0xC00A1000, 0},
                30)},
        {"UpdateHsShader", 30,
         [](u32* c, u32 l) { return sceGnmUpdateHsShader(c, l, &Hs, LsHsConfig); },
         Padded({0xC0027600, 0x108,      0x5000,     0,    0xC0027600, 0x10A,      0x15,
                 0x26,       0xC0021000, 0xC01E0286, 0x48, 0x59,       0xC0011000, 0xC01E02DB,
                 0x37,       0xC0011000, 0xC01E02D6, 0x6A, 0xC00A1000, 0},
                30)},
        {"SetEsShader", 20, [](u32* c, u32 l) { return sceGnmSetEsShader(c, l, &Es, 0); },
         Padded({0xC0027600, 0x0C8, 0x6000, 0, 0xC0027600, 0x0CA, 0x16, 0x27, 0xC00A1000, 0}, 20)},
        {"SetLsShader", 23, [](u32* c, u32 l) { return sceGnmSetLsShader(c, l, &Ls, 0); },
         Padded({0xC0027600, 0x148, 0x7000, 0, 0xC0017600, 0x14B, 0x28, 0xC0027600, 0x14A, 0x17,
                 0x28, 0xC00A1000, 0},
                23)},
    };
}

TEST(ShaderCommands, GoldenPacketsOfEverySetterAndUpdater) {
    for (const GoldenCommand& g : GoldenTable()) {
        std::vector<u32> span(g.len + kSlack, S);
        EXPECT_EQ(g.call(span.data(), g.len), 0) << g.name;
        // The expected dwords are already padded to the command's length; padding them again to
        // g.len + kSlack demands that the slack stays unwritten as well. For SetCsShader that
        // means 33 dwords are compared for a command of 25.
        EXPECT_EQ(span, Padded(g.expected, g.len + kSlack))
            << g.name << "\n  got      " << fmt::format("{:#010x}", fmt::join(span, " "));
    }
}

// The least length is the command's own: one less is refused with nothing written, more is
// accepted and only the command's dwords are written. A null buffer is refused.
TEST(ShaderCommands, ReservedLengthIsAtLeastTheCommand) {
    for (const GoldenCommand& g : GoldenTable()) {
        std::vector<u32> span(g.len + kSlack, S);
        // The refused calls come first and share the span with the accepted one, so the comparison
        // after this call has to see it wholly unwritten.
        EXPECT_EQ(g.call(span.data(), g.len - 1), -1) << g.name;
        EXPECT_EQ(span, std::vector<u32>(g.len + kSlack, S)) << g.name;
        EXPECT_EQ(g.call(nullptr, g.len), -1) << g.name;
        // Five more than needed still lies within the 8 dwords of slack, so the buffer really is
        // as long as the call is told. The filler must not grow to cover the extra five.
        EXPECT_EQ(g.call(span.data(), g.len + 5), 0) << g.name;
        EXPECT_EQ(span, Padded(g.expected, g.len + kSlack)) << g.name;
    }
}

// The set variants reach their record's registers through the command processor's own state
// application; the update variants change the same SH registers and no context register. (The
// compute registers are kept per compute queue, outside this register file.)
TEST(ShaderCommands, CommandProcessorAppliesSetsAndIgnoresCarriers) {
    struct Applied {
        const char* name;
        u32 len;
        ShaderCall set;
        ShaderCall update;                          // null for the stages without one
        std::vector<std::pair<u32, u32>> registers; // {absolute register, value}
    };
    // Packets carry offsets within a register block, while reg_array is indexed by absolute
    // register. These are the bases of the two blocks, so context offset 0x1C4 is looked up at
    // 0xA1C4.
    constexpr u32 Sh = 0x2C00;
    constexpr u32 Ctx = 0xA000;
    // A packet with two values sets two neighbouring registers, hence 0x1C5 after 0x1C4. The high
    // address word at Sh + 0x009 is written as 0 and left out here, because the count below looks
    // only at registers that are not 0.
    const std::vector<std::pair<u32, u32>> ps_registers = {
        {Sh + 0x008, 0x2000}, {Sh + 0x00A, 0x11},  {Sh + 0x00B, 0x22},  {Ctx + 0x1C4, 0x33},
        {Ctx + 0x1C5, 0x44},  {Ctx + 0x1B3, 0x55}, {Ctx + 0x1B4, 0x66}, {Ctx + 0x1B6, 0x77},
        {Ctx + 0x1B8, 0x88},  {Ctx + 0x203, 0x99}, {Ctx + 0x08F, 0xAA},
    };
    // The Ls command writes register 0x14B twice, first alone and then as the second of a pair,
    // but the table names it once: the count below is of registers and not of writes.
    const std::vector<Applied> cases = {
        {"Ps", 40, [](u32* c, u32 l) { return sceGnmSetPsShader(c, l, &Ps); },
         [](u32* c, u32 l) { return sceGnmUpdatePsShader(c, l, &Ps); }, ps_registers},
        {"Ps350", 40, [](u32* c, u32 l) { return sceGnmSetPsShader350(c, l, &Ps); },
         [](u32* c, u32 l) { return sceGnmUpdatePsShader350(c, l, &Ps); }, ps_registers},
        {"Vs",
         29,
         [](u32* c, u32 l) { return sceGnmSetVsShader(c, l, &Vs, 0); },
         [](u32* c, u32 l) { return sceGnmUpdateVsShader(c, l, &Vs, 0); },
         {{Sh + 0x048, 0x3000},
          {Sh + 0x04A, 0x13},
          {Sh + 0x04B, 0x24},
          {Ctx + 0x1B1, 0x35},
          {Ctx + 0x1C3, 0x46},
          {Ctx + 0x207, 0x57}}},
        {"Gs",
         29,
         [](u32* c, u32 l) { return sceGnmSetGsShader(c, l, &Gs); },
         [](u32* c, u32 l) { return sceGnmUpdateGsShader(c, l, &Gs); },
         {{Sh + 0x088, 0x4000},
          {Sh + 0x08A, 0x14},
          {Sh + 0x08B, 0x25},
          {Ctx + 0x2E5, 0x36},
          {Ctx + 0x29B, 0x47},
          {Ctx + 0x2E4, 0x58}}},
        {"Hs",
         30,
         [](u32* c, u32 l) { return sceGnmSetHsShader(c, l, &Hs, LsHsConfig); },
         [](u32* c, u32 l) { return sceGnmUpdateHsShader(c, l, &Hs, LsHsConfig); },
         {{Sh + 0x108, 0x5000},
          {Sh + 0x10A, 0x15},
          {Sh + 0x10B, 0x26},
          {Ctx + 0x2DB, 0x37},
          {Ctx + 0x286, 0x48},
          {Ctx + 0x287, 0x59},
          {Ctx + 0x2D6, 0x6A}}},
        {"Es",
         20,
         [](u32* c, u32 l) { return sceGnmSetEsShader(c, l, &Es, 0); },
         nullptr,
         {{Sh + 0x0C8, 0x6000}, {Sh + 0x0CA, 0x16}, {Sh + 0x0CB, 0x27}}},
        {"Ls",
         23,
         [](u32* c, u32 l) { return sceGnmSetLsShader(c, l, &Ls, 0); },
         nullptr,
         {{Sh + 0x148, 0x7000}, {Sh + 0x14A, 0x17}, {Sh + 0x14B, 0x28}}},
    };
    // Each call gets a register file of its own, so the results of a set and an update can be held
    // side by side and compared. The span has no slack here, and the walk must end exactly at its
    // length, which also proves that the filler's size is right.
    const auto apply = [](const ShaderCall& call, u32 len) {
        auto regs = std::make_unique<AmdGpu::RegisterFile>();
        std::vector<u32> span(len, S);
        EXPECT_EQ(call(span.data(), len), 0);
        const TestSupport::Pm4Walk walk = TestSupport::WalkType3Chain(span, len);
        EXPECT_EQ(walk.problem, "");
        u64 hash = 0;
        for (const TestSupport::WalkedPacket& packet : walk.packets) {
            // Packets are applied in the order they were written, fillers and NOP carriers
            // included, so a NOP that changed a register would show in the comparisons below.
            AmdGpu::Liverpool::ApplyStatePacket(*regs, packet.packet, hash, nullptr);
        }
        return regs;
    };
    constexpr u32 ContextEnd = 0xC000;
    for (const Applied& a : cases) {
        const auto set = apply(a.set, a.len);
        // Counts all registers that are not 0, then takes one off for each listed register. For
        // Ps, 11 registers are set and 11 are listed, which leaves 0. A stray register leaves a
        // remainder, and a missing one wraps the unsigned count round, so both fail the check
        // after the loop.
        u32 nonzero = 0;
        for (const u32 value : set->reg_array) {
            nonzero += value != 0;
        }
        for (const auto& [reg, value] : a.registers) {
            EXPECT_EQ(set->reg_array[reg], value) << a.name << fmt::format(" register {:#x}", reg);
            nonzero -= value != 0;
        }
        EXPECT_EQ(nonzero, 0u) << a.name << ": registers outside the record were set";
        if (!a.update) {
            continue;
        }
        const auto update = apply(a.update, a.len);
        for (u32 reg = 0; reg < update->reg_array.size(); ++reg) {
            const bool context = reg >= Ctx && reg < ContextEnd;
            // The carriers are NOPs to the command processor, so the context range must still be 0
            // after an update, while each register outside it must match the set form. ASSERT ends
            // the test at the first difference, as this loop covers the whole register array and
            // could otherwise report thousands.
            ASSERT_EQ(update->reg_array[reg], context ? 0 : set->reg_array[reg])
                << a.name << fmt::format(" update, register {:#x}", reg);
        }
    }
}

// ---- modifiers and refusals, whose Error lines need the default threshold ----


// Calls `call` on a fresh span and returns its result, the span and the Error lines it wrote.
struct Outcome {
    s32 result;
    // Includes the slack past the length given to the call, so that refusals can be checked for
    // writes beyond the end too.
    std::vector<u32> span;
    std::vector<std::string> errors;
};
// The capture has to begin before the call and be collected right after it, as only one capture of
// stderr can be open at a time. The span is built from the length passed in, so a deliberately
// short length still gets kSlack dwords behind it.
Outcome RunCall(const ShaderCall& call, u32 len) {
    Outcome outcome{0, std::vector<u32>(len + kSlack, S), {}};
    testing::internal::CaptureStderr();
    outcome.result = call(outcome.span.data(), len);
    outcome.errors = ErrorLines(testing::internal::GetCapturedStderr());
    return outcome;
}

TEST(ShaderCommandsDeathTest, ModifiersReplaceRsrc1FieldsOrAreRefused) {
    // The values index the two arrays below, which must keep this order. RSRC1 is dword 6 where a
    // four-dword address packet is followed by a header and an offset. The local stage has a
    // three-dword packet in between, which moves it to dword 9.
    enum Stage { Compute, Vertex, UpdateVertex, Export, Local };
    // The RSRC1 dword of each stage's command, and its length.
    constexpr u32 rsrc1_dword[] = {6, 6, 6, 6, 9};
    constexpr u32 length[] = {25, 29, 29, 20, 23};
    // The inner lambda captures by value because it is called after this one has returned and its
    // parameters are gone. Each call changes a copy of the constant record, so no case affects
    // another.
    const auto call = [](Stage stage, u32 rsrc1, u32 modifier) -> ShaderCall {
        return [=](u32* c, u32 l) {
            switch (stage) {
            case Compute: {
                ComputeShaderRegs r = Cs;
                r.rsrc1 = rsrc1;
                return sceGnmSetCsShaderWithModifier(c, l, &r, modifier);
            }
            case Vertex:
            case UpdateVertex: {
                VertexShaderRegs r = Vs;
                r.rsrc1 = rsrc1;
                return stage == Vertex ? sceGnmSetVsShader(c, l, &r, modifier)
                                       : sceGnmUpdateVsShader(c, l, &r, modifier);
            }
            case Export: {
                ExportShaderRegs r = Es;
                r.rsrc1 = rsrc1;
                return sceGnmSetEsShader(c, l, &r, modifier);
            }
            case Local: {
                LocalShaderRegs r = Ls;
                r.rsrc1 = rsrc1;
                return sceGnmSetLsShader(c, l, &r, modifier);
            }
            }
            // Reached only for a value outside the enum. It is neither the 0 of an accepted call
            // nor the -1 of a refused one, so it would be reported in both kinds of case.
            return -2;
        };
    };
    struct Case {
        Stage stage;
        u32 rsrc1;
        u32 modifier;
        std::optional<u32> written; // nothing: refused
    };
    // A modifier of 0 leaves RSRC1 alone. Otherwise fields are cleared and the modifier is put in
    // their place. With all bits set and 0x040, the vertex and export stages clear bits 6 to 9 and
    // 24 to 25, which gives 0xFCFFFC3F, and adding 0x040 gives 0xFCFFFC7F. The local stage clears
    // bits 24 to 25 only when the modifier uses them: 0x040 gives 0xFFFFFC7F, but 0x01000000 gives
    // 0xFDFFFC3F. The compute stage refuses bit 24 altogether.
    const std::vector<Case> cases = {
        {Compute, 0x102, 0x3C0, 0x3C2},
        {Vertex, 0x102, 0x3C0, 0x3C2},
        {Vertex, 0x102, 0x040, 0x042},
        {Compute, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        {Vertex, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        {Local, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        {Vertex, 0xFFFFFFFF, 0x040, 0xFCFFFC7F},
        {UpdateVertex, 0xFFFFFFFF, 0x040, 0xFCFFFC7F},
        {Export, 0xFFFFFFFF, 0x040, 0xFCFFFC7F},
        {Local, 0xFFFFFFFF, 0x040, 0xFFFFFC7F},
        {Compute, 0xFFFFFFFF, 0x040, 0xFFFFFC7F},
        {Vertex, 0xFFFFFFFF, 0x01000000, 0xFDFFFC3F},
        {Export, 0xFFFFFFFF, 0x01000000, 0xFDFFFC3F},
        {Local, 0xFFFFFFFF, 0x01000000, 0xFDFFFC3F},
        {Compute, 0xFFFFFFFF, 0x01000000, std::nullopt},
        {Compute, 0x102, 0x400, std::nullopt},
        {Compute, 0x102, 0x001, std::nullopt},
        {Vertex, 0x102, 0x400, std::nullopt},
        {UpdateVertex, 0x102, 0x001, std::nullopt},
        {Export, 0x102, 0x400, std::nullopt},
        {Local, 0x102, 0x001, std::nullopt},
        {Local, 0x102, 0x04000000, std::nullopt},
    };
    // The variable is removed in the child, so a threshold inherited from the caller's environment
    // cannot hide the Error lines that the refused cases are compared with.
    TestSupport::ExpectNoProblemsInFreshProcess({{"ZQ_GPU_LOG", nullptr}}, [&] {
        std::string problems;
        for (const Case& c : cases) {
            const std::string what = fmt::format("stage {} rsrc1 {:#x} modifier {:#x}",
                                                 static_cast<int>(c.stage), c.rsrc1, c.modifier);
            const Outcome o = RunCall(call(c.stage, c.rsrc1, c.modifier), length[c.stage]);
            // An accepted modifier must also be silent, so a right RSRC1 accompanied by an error
            // line still counts as a problem.
            if (c.written) {
                if (o.result != 0 || o.span[rsrc1_dword[c.stage]] != *c.written ||
                    !o.errors.empty()) {
                    problems +=
                        fmt::format("{}: result {}, RSRC1 {:#x}, {} errors\n", what, o.result,
                                    o.span[rsrc1_dword[c.stage]], o.errors.size());
                }
                continue;
            }
            // The compute stage's message ends in a full stop and that of the other stages does
            // not. The lines are compared whole, so the difference matters.
            const std::string message =
                c.stage == Compute ? "Invalid modifier mask." : "Invalid modifier mask";
            // A refusal needs all three: -1, a span untouched to the end of its slack, and exactly
            // one error line with this text.
            if (o.result != -1 || o.span != std::vector<u32>(length[c.stage] + kSlack, S) ||
                o.errors != std::vector<std::string>{message}) {
                problems += fmt::format("{}: result {}, errors [{}]\n", what, o.result,
                                        fmt::join(o.errors, "|"));
            }
        }
        return problems;
    });
}

// Refused records: null (where that is not the null pixel shader) and a program address above
// 2^40 (word 1 not 0). Each writes its message and nothing else.
TEST(ShaderCommandsDeathTest, RefusedRecordsWriteTheirMessageAndNothingElse) {
    struct Case {
        const char* name;
        u32 len;
        ShaderCall call;
        const char* message;
    };
    // The test's records with word 1 set.
    static constexpr ComputeShaderRegs HighCs{0x1000, 1, 0x102, 0x2A, 64, 2, 1};
    // Static storage lets the lambdas in the table take the address of these records without a
    // capture; a plain local would have to be captured.
    static constexpr PixelShaderRegs HighPs{0x2000, 1,    0x11, 0x22, 0x33, 0x44,
                                            0x55,   0x66, 0x77, 0x88, 0x99, 0xAA};
    static constexpr VertexShaderRegs HighVs{0x3000, 1, 0x13, 0x24, 0x35, 0x46, 0x57};
    static constexpr GeometryShaderRegs HighGs{0x4000, 1, 0x14, 0x25, 0x36, 0x47, 0x58};
    static constexpr HullShaderRegs HighHs{0x5000, 1, 0x15, 0x26, 0x37, 0x48, 0x59};
    static constexpr ExportShaderRegs HighEs{0x6000, 1, 0x16, 0x27};
    static constexpr LocalShaderRegs HighLs{0x7000, 1, 0x17, 0x28};
    // The texts differ by stage: compute and pixel messages end in a full stop, while those of the
    // vertex, geometry, hull, export and local stages do not. A null pixel record is missing from
    // the table because it is valid and selects the null pixel shader.
    const std::vector<Case> cases = {
        {"Cs null", 25, [](u32* c, u32 l) { return sceGnmSetCsShader(c, l, nullptr); },
         "Null pointer in shader registers."},
        {"CsWithModifier null", 25,
         [](u32* c, u32 l) { return sceGnmSetCsShaderWithModifier(c, l, nullptr, 0); },
         "Null pointer in shader registers."},
        {"Vs null", 29, [](u32* c, u32 l) { return sceGnmSetVsShader(c, l, nullptr, 0); },
         "Null pointer passed as argument"},
        {"UpdateVs null", 29, [](u32* c, u32 l) { return sceGnmUpdateVsShader(c, l, nullptr, 0); },
         "Null pointer passed as argument"},
        {"Gs null", 29, [](u32* c, u32 l) { return sceGnmSetGsShader(c, l, nullptr); },
         "Null pointer passed as argument"},
        {"UpdateGs null", 29, [](u32* c, u32 l) { return sceGnmUpdateGsShader(c, l, nullptr); },
         "Null pointer passed as argument"},
        {"Hs null", 30, [](u32* c, u32 l) { return sceGnmSetHsShader(c, l, nullptr, 0); },
         "Null pointer passed as argument"},
        {"UpdateHs null", 30, [](u32* c, u32 l) { return sceGnmUpdateHsShader(c, l, nullptr, 0); },
         "Null pointer passed as argument"},
        {"Es null", 20, [](u32* c, u32 l) { return sceGnmSetEsShader(c, l, nullptr, 0); },
         "Null pointer passed as argument"},
        {"Ls null", 23, [](u32* c, u32 l) { return sceGnmSetLsShader(c, l, nullptr, 0); },
         "Null pointer passed as argument"},
        {"Cs word 1", 25, [](u32* c, u32 l) { return sceGnmSetCsShader(c, l, &HighCs); },
         "Invalid shader address."},
        {"Ps word 1", 40, [](u32* c, u32 l) { return sceGnmSetPsShader(c, l, &HighPs); },
         "Invalid shader address."},
        {"Ps350 word 1", 40, [](u32* c, u32 l) { return sceGnmSetPsShader350(c, l, &HighPs); },
         "Invalid shader address."},
        {"UpdatePs word 1", 40, [](u32* c, u32 l) { return sceGnmUpdatePsShader(c, l, &HighPs); },
         "Invalid shader address."},
        {"UpdatePs350 word 1", 40,
         [](u32* c, u32 l) { return sceGnmUpdatePsShader350(c, l, &HighPs); },
         "Invalid shader address."},
        {"Vs word 1", 29, [](u32* c, u32 l) { return sceGnmSetVsShader(c, l, &HighVs, 0); },
         "Invalid shader address"},
        {"Gs word 1", 29, [](u32* c, u32 l) { return sceGnmUpdateGsShader(c, l, &HighGs); },
         "Invalid shader address"},
        {"Hs word 1", 30, [](u32* c, u32 l) { return sceGnmSetHsShader(c, l, &HighHs, 0); },
         "Invalid shader address"},
        {"Es word 1", 20, [](u32* c, u32 l) { return sceGnmSetEsShader(c, l, &HighEs, 0); },
         "Invalid shader address"},
        {"Ls word 1", 23, [](u32* c, u32 l) { return sceGnmSetLsShader(c, l, &HighLs, 0); },
         "Invalid shader address"},
        // A bad modifier is reported before a bad address.
        {"Vs word 1 and modifier 1", 29,
         [](u32* c, u32 l) { return sceGnmSetVsShader(c, l, &HighVs, 1); },
         "Invalid modifier mask"},
    };
    TestSupport::ExpectNoProblemsInFreshProcess({{"ZQ_GPU_LOG", nullptr}}, [&] {
        std::string problems;
        for (const Case& c : cases) {
            const Outcome o = RunCall(c.call, c.len);
            if (o.result != -1 || o.span != std::vector<u32>(c.len + kSlack, S) ||
                o.errors != std::vector<std::string>{c.message}) {
                problems += fmt::format("{}: result {}, errors [{}]\n", c.name, o.result,
                                        fmt::join(o.errors, "|"));
            }
            // A short span or a null buffer is refused before the record is looked at, silently.
            const Outcome short_span = RunCall(c.call, c.len - 1);
            // Both refusals return -1, so the result alone cannot tell them apart. The missing
            // message is what shows that the length was checked before the bad record.
            if (short_span.result != -1 || !short_span.errors.empty()) {
                problems += fmt::format("{}: short span gave {} with {} errors\n", c.name,
                                        short_span.result, short_span.errors.size());
            }
        }
        return problems;
    });
}

// ---- VGT control ----

struct VgtCase {
    const char* name;
    std::function<s32(u32*, u32)> call;
    // Both forms are three dwords long, which is why one exact length serves either model. The
    // base form sets context register 0x2AA with opcode 0x69; the Neo form uses opcode 0x79 and
    // another register.
    std::vector<u32> base;
    std::vector<u32> neo;
};

// The group size fills the low half of the value. On the base model the next argument becomes bit
// 16, so (0x7F, 1, 0) gives 0x0001007F, and the last argument leaves no trace. In Neo mode the
// upper half is 0x6D whenever the last argument is 0, whatever the one before it; when it is 1,
// the upper half is 0x74 plus the middle argument, so (1, 1) gives 0x75. Reset uses group size
// 0xFF on the base model but 0x7F in Neo mode.
std::vector<VgtCase> VgtCases() {
    return {
        {"Set (0x7F, 1, 0)",
         [](u32* c, u32 l) { return sceGnmSetVgtControl(c, l, 0x7F, 1, 0); },
         {0xC0016900, 0x2AA, 0x0001007F},
         {0xC0017900, 0x40000258, 0x006D007F}},
        {"Set (0x7F, 0, 1)",
         [](u32* c, u32 l) { return sceGnmSetVgtControl(c, l, 0x7F, 0, 1); },
         {0xC0016900, 0x2AA, 0x0000007F},
         {0xC0017900, 0x40000258, 0x0074007F}},
        {"Set (0x7F, 1, 1)",
         [](u32* c, u32 l) { return sceGnmSetVgtControl(c, l, 0x7F, 1, 1); },
         {0xC0016900, 0x2AA, 0x0001007F},
         {0xC0017900, 0x40000258, 0x0075007F}},
        {"Set (0xFF, 0, 0)",
         [](u32* c, u32 l) { return sceGnmSetVgtControl(c, l, 0xFF, 0, 0); },
         {0xC0016900, 0x2AA, 0x000000FF},
         {0xC0017900, 0x40000258, 0x006D00FF}},
        {"Reset",
         [](u32* c, u32 l) { return sceGnmResetVgtControl(c, l); },
         {0xC0016900, 0x2AA, 0x000000FF},
         {0xC0017900, 0x40000258, 0x006D007F}},
    };
}

// The argument has to agree with the ZQ_NEO_MODE of the process this runs in, since it only
// chooses the expected column and does not switch the mode. Problems are returned as text because
// the check runs in a child process, which prints them and turns them into its exit code.
std::string CheckVgtControl(bool neo) {
    std::string problems;
    for (const VgtCase& c : VgtCases()) {
        std::vector<u32> span(3 + kSlack, S);
        const s32 result = c.call(span.data(), 3);
        // Padding past the three dwords makes the comparison cover the slack as well.
        const std::vector<u32> expected = Padded(neo ? c.neo : c.base, 3 + kSlack);
        if (result != 0 || span != expected) {
            problems +=
                fmt::format("{}: result {} got {:#010x}\n", c.name, result, fmt::join(span, " "));
        }
    }
    // Refusals write nothing, in either mode.
    const std::vector<std::pair<const char*, std::function<s32(u32*, u32)>>> refused = {
        {"len 2", [](u32* c, u32) { return sceGnmSetVgtControl(c, 2, 0x7F, 0, 0); }},
        {"len 4", [](u32* c, u32) { return sceGnmSetVgtControl(c, 4, 0x7F, 0, 0); }},
        {"null", [](u32*, u32) { return sceGnmSetVgtControl(nullptr, 3, 0x7F, 0, 0); }},
        {"group 256", [](u32* c, u32) { return sceGnmSetVgtControl(c, 3, 0x100, 0, 0); }},
        {"partial 2", [](u32* c, u32) { return sceGnmSetVgtControl(c, 3, 0x7F, 2, 0); }},
        {"wd 2", [](u32* c, u32) { return sceGnmSetVgtControl(c, 3, 0x7F, 0, 2); }},
        {"reset len 2", [](u32* c, u32) { return sceGnmResetVgtControl(c, 2); }},
        {"reset null", [](u32*, u32) { return sceGnmResetVgtControl(nullptr, 3); }},
    };
    // The lambdas ignore the length passed here and supply their own faulty argument. Unlike the
    // shader setters, this command takes exactly its own length, so 4 is refused as well as 2. The
    // group size ends at 0xFF, making 0x100 the first refused, and each of the two flags must be 0
    // or 1.
    for (const auto& [name, call] : refused) {
        std::vector<u32> span(3 + kSlack, S);
        if (call(span.data(), 3) != -1 || span != std::vector<u32>(3 + kSlack, S)) {
            problems += fmt::format("{} was not refused cleanly\n", name);
        }
    }
    return problems;
}

TEST(VgtControl, BaseModelWritesTheContextRegister) {
    // Null removes the variable in the child, so a value inherited from the caller's environment
    // cannot turn this into a Neo run.
    TestSupport::ExpectNoProblemsWithNeoMode(nullptr, [] { return CheckVgtControl(false); });
}

TEST(VgtControl, ProModelWritesTheUconfigRegister) {
    // This needs a process of its own: the switch keeps its first reading, so one process could
    // not check both models.
    TestSupport::ExpectNoProblemsWithNeoMode("1", [] { return CheckVgtControl(true); });
}

} // namespace shader_commands
} // namespace
