// The vector memory translators: llvm-mc-assembled MUBUF, MTBUF and MIMG instructions (-mcpu=
// bonaire) are decoded and translated, and the raw memory IR they leave is compared field by field
// with what the resource passes expect to receive: the handle's registers, the address triple or
// block, the flags word as a number (BufferInstInfo and ImageInstInfo bit positions), the data
// operands and the registers written. Values are printed as small expressions: "v2" a vector
// register read, "s4" a scalar one, "f:v2" its float form, "(a, b)" a composite, "X.1" component
// 1 of X, "-" the empty value; a memory instruction prints as its opcode name alone.

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"
#include "shader_recompiler/ir/image_inst_info.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

/// The words of the first corpus line whose assembly starts with `prefix`.
std::vector<u32> Words(std::string_view prefix) {
    // The scan is linear and the first match wins, so a prefix has to be long enough to stop at
    // the wanted line. "buffer_load_dword v1" would not match a buffer_load_dwordx2 line, but
    // "buffer_load_dword" alone could. Where several lines share a prefix, the order of the corpus
    // decides which one a test gets.
    for (const CorpusLine& line : VectorMemoryCorpus()) {
        if (line.text.starts_with(prefix)) {
            return line.words;
        }
    }
    // A prefix that matches nothing fails the test with the prefix as the message, so empty words
    // never reach the decoder.
    throw std::invalid_argument(std::string(prefix));
}

// The test goes by the start of the opcode's name, so one stem covers a family: "LoadBuffer" takes
// LoadBufferU8 as well as LoadBufferFormatF32. A family with no stem here would make
// Translated::Memory() throw and would make Expr print the instruction with its operands.
// ImageHandle is not matched, which is why it prints in full.
bool IsMemoryOp(IR::Opcode op) {
    const std::string_view name = IR::NameOf(op);
    for (const std::string_view stem :
         {"LoadBuffer", "StoreBuffer", "BufferAtomic", "ImageSampleRaw", "ImageRead", "ImageWrite",
          "ImageQuery", "ImageAtomic"}) {
        if (name.starts_with(stem)) {
            return true;
        }
    }
    return false;
}

// Works from the value back through the instructions that produced it, calling itself for the
// operands, and stops at register reads, immediates, empty values and memory instructions. The
// expected strings in the tables below depend on the exact spelling, so a change here has to be
// carried into them.
std::string Expr(const IR::Value& value) {
    // Empty values and immediates return before Inst() is taken, because only the remaining values
    // stand for an instruction.
    if (value.IsEmpty()) {
        return "-";
    }
    if (value.IsImmediate()) {
        switch (value.Type()) {
        case IR::Type::U1:
            return value.U1() ? "true" : "false";
        case IR::Type::U32:
            return fmt::format("{}", value.U32());
        case IR::Type::F32:
            // Whole numbers print without a decimal point, so 1.0 becomes "1f" and 0.0 becomes
            // "0f". Negative zero prints as "-0f" and therefore does not pass for a zero filler.
            return fmt::format("{}f", value.F32());
        default:
            // Only the type is printed here, so two different immediates of such a type look the
            // same in a comparison.
            return fmt::format("<{}>", value.Type());
        }
    }
    const IR::Inst& inst = *value.Inst();
    const IR::Opcode op = inst.GetOpcode();
    const std::string_view name = IR::NameOf(op);
    // Register reads need their own branches: the general path at the end would print the register
    // operand through the immediate switch, which has no case for registers.
    if (op == IR::Opcode::GetScalarRegister) {
        return fmt::format("s{}", static_cast<u32>(inst.Arg(0).ScalarReg()));
    }
    if (op == IR::Opcode::GetVectorRegister) {
        return fmt::format("v{}", static_cast<u32>(inst.Arg(0).VectorReg()));
    }
    if (op == IR::Opcode::GetM0) {
        return "m0";
    }
    // The prefix keeps the float form apart from the plain read, so a table that expects "f:v1"
    // fails if the translator passes the integer register straight on.
    if (op == IR::Opcode::BitCastF32U32) {
        return "f:" + Expr(inst.Arg(0));
    }
    // The opposite cast leaves no trace in the text. A write such as "v1=LoadBufferFormatF32.0"
    // therefore looks the same with or without it.
    if (op == IR::Opcode::BitCastU32F32) {
        return Expr(inst.Arg(0)); // the bits of a float written to a register
    }
    // Stopping at the name keeps the written registers short. The operands of the memory
    // instruction are checked separately through Translated::Args.
    if (IsMemoryOp(op)) {
        return std::string{name};
    }
    // The component index has to be a U32 immediate, since it is read with U32() instead of going
    // through Expr.
    if (name.starts_with("CompositeExtract")) {
        return fmt::format("{}.{}", Expr(inst.Arg(0)), inst.Arg(1).U32());
    }
    // Everything else prints as a name with its operands in brackets. A zero-extended byte load
    // gives "ConvertU32U8(LoadBufferU8)".
    std::vector<std::string> args;
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        args.push_back(Expr(inst.Arg(i)));
    }
    const std::string joined = fmt::format("({})", fmt::join(args, ", "));
    // Composites drop their name and keep the brackets, so packing two registers reads
    // "PackUint2x32((v1, v2))": the outer pair belongs to the call, the inner pair to the
    // composite.
    return name.starts_with("CompositeConstruct") ? joined : std::string{name} + joined;
}

/// One instruction translated by the vector memory dispatcher into a block of its own.
struct Translated {
    // The fixture owns the block, so references returned by Memory() are good only while this
    // object lives. Holding it through a pointer also keeps its address the same if a Translated
    // is moved.
    std::unique_ptr<TranslatorFixture> f = std::make_unique<TranslatorFixture>();

    // The pc has to be set before the emit call, because image samples put its low 16 bits into
    // their flags. Translation runs inside the constructor, so a test for a stop only has to
    // construct the object within EXPECT_EXIT.
    explicit Translated(const std::vector<u32>& words, u32 next_pc = 0) {
        f->translator.next_pc = next_pc;
        f->translator.EmitVectorMemory(DecodeOne(words));
    }

    /// The one memory instruction of the block.
    const IR::Inst& Memory() const {
        // The loop does not end at the first match, so a second memory instruction is noticed.
        // That is a non-fatal failure: the test goes on with the later of the two.
        const IR::Inst* found = nullptr;
        for (const IR::Inst& inst : f->block->Instructions()) {
            if (IsMemoryOp(inst.GetOpcode())) {
                EXPECT_EQ(found, nullptr) << "two memory instructions";
                found = &inst;
            }
        }
        // Throwing ends the test here, where going on would dereference a null pointer.
        if (found == nullptr) {
            throw std::logic_error("no memory instruction");
        }
        return *found;
    }

    /// The memory instruction's arguments from `first` on.
    std::string Args(std::size_t first) const {
        // The starting index lets a caller leave out operands it compares on its own: 2 skips the
        // handle and address of a buffer access, 1 skips the handle of an image access. When
        // nothing is left, as for a buffer load, the result is the empty string.
        const IR::Inst& mem = Memory();
        std::vector<std::string> args;
        for (std::size_t i = first; i < mem.NumArgs(); ++i) {
            args.push_back(Expr(mem.Arg(i)));
        }
        return fmt::format("{}", fmt::join(args, ", "));
    }

    /// The vector registers written, in order: "v1=X v2=Y".
    std::string Writes() const {
        // Writes are listed in block order and repeated ones are kept, so a comparison also
        // catches a swapped order, a register written twice or an extra write. A block that writes
        // no vector register gives the empty string.
        std::vector<std::string> writes;
        for (const IR::Inst& inst : f->block->Instructions()) {
            if (inst.GetOpcode() == IR::Opcode::SetVectorRegister) {
                writes.push_back(fmt::format("v{}={}", static_cast<u32>(inst.Arg(0).VectorReg()),
                                             Expr(inst.Arg(1))));
            }
        }
        return fmt::format("{}", fmt::join(writes, " "));
    }

    /// Position of the first read of vector register `reg` (or of scalar register `reg`).
    std::size_t FirstRead(IR::Opcode op, u32 reg) const {
        // The position counts all instructions of the block. A register that is never read gives
        // the block's length, which is later than any real read, so an ordering check fails if the
        // read expected first is missing.
        std::size_t at = 0;
        for (const IR::Inst& inst : f->block->Instructions()) {
            if (inst.GetOpcode() == op && static_cast<u32>(inst.Arg(0).VectorReg()) == reg) {
                return at;
            }
            ++at;
        }
        return at;
    }
};

// BufferInstInfo, assembled from the bit positions of the flags word.
u32 BufferFlags(u32 idxen, u32 offen, u32 offset = 0, u32 slc = 0, u32 glc = 0, u32 typed = 0,
                u32 dfmt = 0, u32 nfmt = 0) {
    // The arguments are not masked, so each has to fit its field: an offset of 4095 fills bits 2
    // to 13 and ends just below slc at bit 14. For (0, 1, 4, 0, 1, 1, 4, 7) the parts are 0x2,
    // 0x10, 0x8000, 0x10000, 0x80000 and 0xE00000, which add up to 0xE98012.
    return idxen | offen << 1 | offset << 2 | slc << 14 | glc << 15 | typed << 16 | dfmt << 17 |
           nfmt << 21;
}

// One row of the buffer table. Apart from the corpus prefix and the opcode name, the strings are
// in the notation of Expr, and they are views, so they have to refer to literals or other storage
// that outlives the row.
struct BufferCase {
    std::string_view text; ///< corpus line prefix
    std::string_view op;
    std::string_view handle;
    std::string_view address;
    // Compared as a whole word, so a bit that should be clear fails the row just like a missing
    // one.
    u32 flags;
    std::string_view data; ///< arguments after handle and address
    // Empty for stores, which must not write any vector register.
    std::string_view writes;
};

constexpr std::string_view S4 = "(s4, s5, s6, s7)";

// The address triple is (index, offset, SOFFSET). With one of IDXEN and OFFEN set, VADDR fills
// that slot and the other is 0; with both, the index comes from VADDR and the offset from the next
// register, hence "(v2, v3, s3)". Signed and unsigned narrow loads share an opcode and differ only
// in the conversion before the write. Format stores always pass four components, with 0f for those
// the instruction does not supply.
TEST(BufferMemory, LoadsAndStoresCarryTheirAddressFlagsDataAndWrites) {
    const std::vector<BufferCase> cases{
        // Neither index nor offset: VADDR is not read at all.
        {"buffer_load_dword v1, off,", "LoadBufferU32", S4, "(0, 0, s3)", 0, "",
         "v1=LoadBufferU32"},
        {"buffer_load_dword v1, v2, s[4:7], s3 offen offset:4", "LoadBufferU32", S4, "(0, v2, s3)",
         BufferFlags(0, 1, 4), "", "v1=LoadBufferU32"},
        {"buffer_load_dword v1, v2, s[4:7], s3 idxen", "LoadBufferU32", S4, "(v2, 0, s3)",
         BufferFlags(1, 0), "", "v1=LoadBufferU32"},
        {"buffer_load_dword v1, v[2:3], s[4:7], s3 idxen offen offset:4095 glc slc",
         "LoadBufferU32", S4, "(v2, v3, s3)", BufferFlags(1, 1, 4095, 1, 1), "",
         "v1=LoadBufferU32"},
        {"buffer_load_dword v1, v2, s[8:11], 4 offen", "LoadBufferU32", "(s8, s9, s10, s11)",
         "(0, v2, 4)", BufferFlags(0, 1), "", "v1=LoadBufferU32"},
        {"buffer_load_dword v1, v2, s[100:103], m0 offen", "LoadBufferU32",
         "(s100, s101, s102, s103)", "(0, v2, m0)", BufferFlags(0, 1), "", "v1=LoadBufferU32"},
        {"buffer_load_dwordx2 ", "LoadBufferU32x2", S4, "(0, v2, s3)", BufferFlags(0, 1), "",
         "v1=LoadBufferU32x2.0 v2=LoadBufferU32x2.1"},
        {"buffer_load_dwordx3 ", "LoadBufferU32x3", S4, "(0, v2, s3)", BufferFlags(0, 1), "",
         "v1=LoadBufferU32x3.0 v2=LoadBufferU32x3.1 v3=LoadBufferU32x3.2"},
        {"buffer_load_dwordx4 v[252:255]", "LoadBufferU32x4", S4, "(0, v2, s3)", BufferFlags(0, 1),
         "",
         "v252=LoadBufferU32x4.0 v253=LoadBufferU32x4.1 v254=LoadBufferU32x4.2 "
         "v255=LoadBufferU32x4.3"},
        {"buffer_load_ubyte ", "LoadBufferU8", S4, "(0, v2, s3)", BufferFlags(0, 1), "",
         "v1=ConvertU32U8(LoadBufferU8)"},
        {"buffer_load_sbyte ", "LoadBufferU8", S4, "(0, v2, s3)", BufferFlags(0, 1), "",
         "v1=ConvertS32S8(LoadBufferU8)"},
        {"buffer_load_ushort ", "LoadBufferU16", S4, "(0, v2, s3)", BufferFlags(0, 1), "",
         "v1=ConvertU32U16(LoadBufferU16)"},
        {"buffer_load_sshort ", "LoadBufferU16", S4, "(0, v2, s3)", BufferFlags(0, 1), "",
         "v1=ConvertS32S16(LoadBufferU16)"},
        // Format accesses are typed but carry no format of their own.
        {"buffer_load_format_x ", "LoadBufferFormatF32", S4, "(v2, 0, s3)",
         BufferFlags(1, 0, 0, 0, 0, 1), "", "v1=LoadBufferFormatF32.0"},
        {"buffer_load_format_xyz ", "LoadBufferFormatF32", S4, "(v2, 0, s3)",
         BufferFlags(1, 0, 0, 0, 0, 1), "",
         "v1=LoadBufferFormatF32.0 v2=LoadBufferFormatF32.1 v3=LoadBufferFormatF32.2"},
        {"buffer_store_format_x ", "StoreBufferFormatF32", S4, "(v2, 0, s3)",
         BufferFlags(1, 0, 0, 0, 0, 1), "(f:v1, 0f, 0f, 0f)", ""},
        {"buffer_store_format_xy ", "StoreBufferFormatF32", S4, "(v2, 0, s3)",
         BufferFlags(1, 0, 0, 0, 0, 1), "(f:v1, f:v2, 0f, 0f)", ""},
        {"buffer_store_format_xyzw ", "StoreBufferFormatF32", S4, "(v2, 0, s3)",
         BufferFlags(1, 0, 0, 0, 0, 1), "(f:v1, f:v2, f:v3, f:v4)", ""},
        {"buffer_store_byte ", "StoreBufferU8", S4, "(0, v2, s3)", BufferFlags(0, 1),
         "ConvertU8U32(v1)", ""},
        {"buffer_store_short ", "StoreBufferU16", S4, "(0, v2, s3)", BufferFlags(0, 1),
         "ConvertU16U32(v1)", ""},
        {"buffer_store_dword ", "StoreBufferU32", S4, "(0, v2, s3)", BufferFlags(0, 1, 8, 0, 1),
         "v1", ""},
        {"buffer_store_dwordx2 ", "StoreBufferU32x2", S4, "(0, v2, s3)", BufferFlags(0, 1),
         "(v1, v2)", ""},
        {"buffer_store_dwordx3 ", "StoreBufferU32x3", S4, "(0, v2, s3)", BufferFlags(0, 1),
         "(v1, v2, v3)", ""},
        {"buffer_store_dwordx4 ", "StoreBufferU32x4", S4, "(0, v2, s3)", BufferFlags(0, 1),
         "(v1, v2, v3, v4)", ""},
        // Typed accesses (dfmt:10, nfmt:0 is printed back as format:[BUF_DATA_FORMAT_8_8_8_8]).
        {"tbuffer_load_format_xy ", "LoadBufferFormatF32", S4, "(v0, 0, s3)",
         BufferFlags(1, 0, 16, 0, 0, 1, 10, 0), "",
         "v1=LoadBufferFormatF32.0 v2=LoadBufferFormatF32.1"},
        {"tbuffer_load_format_x ", "LoadBufferFormatF32", S4, "(0, v0, s3)",
         BufferFlags(0, 1, 0, 0, 0, 1, 4, 7), "", "v1=LoadBufferFormatF32.0"},
        {"tbuffer_load_format_xyzw ", "LoadBufferFormatF32", S4, "(v0, v1, s3)",
         BufferFlags(1, 1, 0, 0, 0, 1, 14, 5), "",
         "v1=LoadBufferFormatF32.0 v2=LoadBufferFormatF32.1 v3=LoadBufferFormatF32.2 "
         "v4=LoadBufferFormatF32.3"},
        {"tbuffer_store_format_xyz ", "StoreBufferFormatF32", S4, "(v0, 0, s3)",
         BufferFlags(1, 0, 0, 0, 0, 1, 13, 4), "(f:v1, f:v2, f:v3, 0f)", ""},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.text);
        const Translated t{Words(c.text)};
        // Memory() also checks that the access was not split into several memory instructions.
        const IR::Inst& mem = t.Memory();
        EXPECT_EQ(IR::NameOf(mem.GetOpcode()), c.op);
        EXPECT_EQ(Expr(mem.Arg(0)), c.handle);
        EXPECT_EQ(Expr(mem.Arg(1)), c.address);
        // The failure message repeats the word in hex, where the fields are easier to pick out.
        // The buffer_store_dword row, with offen, offset 8 and glc, expects 0x2 + 0x20 + 0x8000 =
        // 0x8022.
        EXPECT_EQ(mem.Flags(), c.flags) << fmt::format("{:#x}", mem.Flags());
        EXPECT_EQ(t.Args(2), c.data);
        EXPECT_EQ(t.Writes(), c.writes);
    }
    // The flags word of the typed load the IR documentation gives as its example.
    EXPECT_EQ(BufferFlags(0, 1, 4, 0, 1, 1, 4, 7), 0x00E98012u);
}

// One row of the atomic table. It serves two runs, one without GLC and one with it, and glc_writes
// applies only to the second.
struct AtomicCase {
    std::string_view op_name; ///< the GCN name after buffer_atomic_
    std::string_view ir;
    std::string_view data;
    std::string_view glc_writes;
};

// Every opcode runs with and without GLC. A compare-and-swap takes two data registers, v1 and v2,
// but returns one old value, so only v1 is written; the 64-bit forms both take and return a
// register pair.
TEST(BufferMemory, AtomicsReadTheirDataBeforeTheDescriptorAndWriteTheOldValueWithGlc) {
    const std::vector<AtomicCase> cases{
        {"swap", "BufferAtomicSwap32", "v1", "v1=BufferAtomicSwap32"},
        {"cmpswap", "BufferAtomicCmpSwap32", "v1, v2", "v1=BufferAtomicCmpSwap32"},
        {"add", "BufferAtomicIAdd32", "v1", "v1=BufferAtomicIAdd32"},
        {"smin", "BufferAtomicSMin32", "v1", "v1=BufferAtomicSMin32"},
        {"umin", "BufferAtomicUMin32", "v1", "v1=BufferAtomicUMin32"},
        {"smax", "BufferAtomicSMax32", "v1", "v1=BufferAtomicSMax32"},
        {"umax", "BufferAtomicUMax32", "v1", "v1=BufferAtomicUMax32"},
        {"and", "BufferAtomicAnd32", "v1", "v1=BufferAtomicAnd32"},
        {"or", "BufferAtomicOr32", "v1", "v1=BufferAtomicOr32"},
        {"xor", "BufferAtomicXor32", "v1", "v1=BufferAtomicXor32"},
        // No data operand, although VDATA is read.
        {"inc", "BufferAtomicInc32", "", "v1=BufferAtomicInc32"},
        {"dec", "BufferAtomicDec32", "", "v1=BufferAtomicDec32"},
        {"fcmpswap", "BufferAtomicFCmpSwap32", "f:v1, f:v2", "v1=BufferAtomicFCmpSwap32"},
        {"fmin", "BufferAtomicFMin32", "f:v1", "v1=BufferAtomicFMin32"},
        {"fmax", "BufferAtomicFMax32", "f:v1", "v1=BufferAtomicFMax32"},
        // 64-bit forms: the old value comes back as its two halves, low half in VDATA.
        {"smin_x2", "BufferAtomicSMin64", "PackUint2x32((v1, v2))",
         "v1=UnpackUint2x32(BufferAtomicSMin64).0 v2=UnpackUint2x32(BufferAtomicSMin64).1"},
        {"umin_x2", "BufferAtomicUMin64", "PackUint2x32((v1, v2))",
         "v1=UnpackUint2x32(BufferAtomicUMin64).0 v2=UnpackUint2x32(BufferAtomicUMin64).1"},
        {"smax_x2", "BufferAtomicSMax64", "PackUint2x32((v1, v2))",
         "v1=UnpackUint2x32(BufferAtomicSMax64).0 v2=UnpackUint2x32(BufferAtomicSMax64).1"},
        {"umax_x2", "BufferAtomicUMax64", "PackUint2x32((v1, v2))",
         "v1=UnpackUint2x32(BufferAtomicUMax64).0 v2=UnpackUint2x32(BufferAtomicUMax64).1"},
    };
    for (const AtomicCase& c : cases) {
        const bool is_x2 = c.op_name.ends_with("_x2");
        for (const bool glc : {false, true}) {
            // The space and "v" after the name end the mnemonic, so "smin" cannot pick up a line
            // of buffer_atomic_smin_x2.
            const std::string text = fmt::format("buffer_atomic_{} v", c.op_name);
            SCOPED_TRACE(text + (glc ? " glc" : ""));
            // The corpus has each opcode without GLC first, then with it.
            std::vector<u32> words;
            // Words() cannot be used here, because it looks only at the start of a line and the
            // GLC marker is at the end. Comparing the ends_with result with glc selects either
            // kind with one condition.
            for (const CorpusLine& line : VectorMemoryCorpus()) {
                if (line.text.starts_with(text) && line.text.ends_with(" glc") == glc) {
                    words = line.words;
                    break;
                }
            }
            // Fatal on purpose: there is nothing to decode without words. It leaves the whole
            // test, so the rows after this one do not run.
            ASSERT_FALSE(words.empty());
            const Translated t{words};
            const IR::Inst& mem = t.Memory();
            EXPECT_EQ(IR::NameOf(mem.GetOpcode()), c.ir);
            EXPECT_EQ(Expr(mem.Arg(0)), S4);
            // The 64-bit GLC lines use IDXEN instead of OFFEN.
            const bool idxen = is_x2 && glc;
            EXPECT_EQ(Expr(mem.Arg(1)), idxen ? "(v2, 0, s3)" : "(0, v2, s3)");
            // The bools count as 0 or 1 in the word. "add" with GLC expects 0x2 + 0x8000 = 0x8002,
            // and "smin_x2" with GLC, which is indexed, expects 0x1 + 0x8000 = 0x8001.
            EXPECT_EQ(mem.Flags(), BufferFlags(idxen, !idxen, 0, 0, glc));
            EXPECT_EQ(t.Args(2), c.data);
            // Without GLC the old value is dropped, so no register may change.
            EXPECT_EQ(t.Writes(), glc ? c.glc_writes : "");
            // v1 is VDATA and s4 is the first descriptor register. A missing read of v1 counts as
            // the block's length and fails, so this line also proves that inc and dec read VDATA
            // even though their instruction has no data operand.
            EXPECT_LT(t.FirstRead(IR::Opcode::GetVectorRegister, 1),
                      t.FirstRead(IR::Opcode::GetScalarRegister, 4));
        }
    }
}

/// Translates `inst` and checks that it was reported as `name` and emitted nothing.
void ExpectReportedMissing(const DecodedInstruction& inst, std::string_view name) {
    // An opcode without a translation returns normally after the report, unlike the stops tested
    // further down, so no child process is needed.
    TranslatorFixture f;
    // The capture surrounds just the emit call and has to be closed by GetCapturedStderr, as gtest
    // allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    f.translator.EmitVectorMemory(inst);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(f.block->Instructions().empty());
    EXPECT_EQ(f.info.has_untranslated_instruction, 1u);
    // The " (" after the name makes the match exact: a report about BUFFER_ATOMIC_SUB_X2 would not
    // pass for BUFFER_ATOMIC_SUB.
    EXPECT_NE(log.find(fmt::format("Unknown opcode {} (", name)), std::string::npos) << log;
    // One newline means one report, so an instruction that is logged twice fails.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

std::string UpperName(std::string_view text) {
    // Keeps the mnemonic and drops the operands. If there is no space, find returns npos and the
    // whole text is kept, as for "buffer_atomic_swap_x2".
    std::string name{text.substr(0, text.find(' '))};
    for (char& c : name) {
        // toupper is undefined for negative values other than EOF, hence the step through unsigned
        // char. Digits and underscores stay as they are.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

TEST(BufferMemory, OpcodesWithoutATranslationAreReportedAndEmitNothing) {
    // The plain sub needs its operand in the prefix, since "buffer_atomic_sub" alone would also
    // match the _x2 line.
    for (const std::string_view text :
         {"buffer_atomic_sub v1", "buffer_atomic_swap_x2", "buffer_atomic_cmpswap_x2",
          "buffer_atomic_add_x2", "buffer_atomic_sub_x2", "buffer_atomic_and_x2",
          "buffer_atomic_or_x2", "buffer_atomic_xor_x2", "buffer_atomic_inc_x2",
          "buffer_atomic_dec_x2", "buffer_atomic_fmin_x2", "buffer_atomic_fmax_x2"}) {
        SCOPED_TRACE(text);
        ExpectReportedMissing(DecodeOne(Words(text)), UpperName(text));
    }
}

/// `words` with the 8-bit register field at `shift` of the second word replaced.
std::vector<u32> WithField(std::vector<u32> words, u32 shift, u32 width, u32 value) {
    // Width 5 at shift 16 gives the mask 0x1F0000. The value is not masked, so it has to fit the
    // width, and the words need a second element. The vector is taken by value, which leaves the
    // caller's copy unchanged for further edits.
    const u32 mask = ((1u << width) - 1) << shift;
    words[1] = (words[1] & ~mask) | (value << shift);
    return words;
}

TEST(BufferMemory, RegistersPastTheEndStopInsteadOfBeingRead) {
    // The translator ends the process on such input, so each case runs through EXPECT_EXIT in a
    // child process, which has to exit with status 23 and print this text to stderr. A translation
    // that runs to its end fails the check.
    const std::string overflow = StopPattern("Unreachable code!\nOverflow on register arithmetic");
    // VDATA 254 with four dwords: v254 and v255 are written, the third register stops.
    const auto x4 = WithField(Words("buffer_load_dwordx4 v[1:4]"), 8, 8, 254);
    EXPECT_EXIT(Translated{x4}, testing::ExitedWithCode(23), overflow);
    // IDXEN and OFFEN with VADDR 255: the offset register would be v256.
    const auto both = WithField(Words("buffer_load_dword v1, v[2:3]"), 0, 8, 255);
    EXPECT_EXIT(Translated{both}, testing::ExitedWithCode(23), overflow);
    // SRSRC 26: the descriptor would start at s104.
    const auto sharp = WithField(Words("buffer_load_dword v1, off,"), 16, 5, 26);
    EXPECT_EXIT(Translated{sharp}, testing::ExitedWithCode(23), overflow);
    // A 64-bit atomic whose VDATA is v255: VDATA + 1 does not exist.
    const auto x2 =
        WithField(Words("buffer_atomic_smin_x2 v[1:2], v2, s[4:7], s3 idxen glc"), 8, 8, 255);
    EXPECT_EXIT(Translated{x2}, testing::ExitedWithCode(23), overflow);
}

// ImageInstInfo bits.
constexpr u32 C = 1u << 0;
constexpr u32 B = 1u << 1;
constexpr u32 LZ = 1u << 3;
constexpr u32 L = 1u << 4;
constexpr u32 O = 1u << 5;
constexpr u32 D = 1u << 8;
constexpr u32 DA = 1u << 9;
constexpr u32 UNORM = 1u << 10;
constexpr u32 GATHER = 1u << 11;
constexpr u32 R128 = 1u << 12;
// The field takes bits 6 and 7, just below D at bit 8, so n may be at most 3. Component(2) is
// 0x80, and component 0 adds nothing, which is why the rows with dmask:0x1 list no Component.
constexpr u32 Component(u32 n) {
    return n << 6;
}

constexpr u32 NEXT_PC = 0x5A3C8; ///< a pc past 64 KiB: only its low 16 bits are kept
// The low half of NEXT_PC, 0xA3C8, moved to the upper half of the flags word. The flag bits end at
// bit 12, so the two never overlap.
constexpr u32 CODE_OFFSET = 0xA3C8u << 16;

constexpr std::string_view T8 = "ImageHandle((s8, s9, s10, s11), (s12, s13, s14, s15))";

/// The number of leading raw-address slots that read v2, v3, ... in order, when every slot after
/// them is 0.0; -1 for any other block.
int AddressRegisters(const IR::Inst& sample) {
    // The raw address is 13 slots: operands 2 to 4 are composites of four values each, and operand
    // 5 is a single value. They are flattened into one list so that the registers can be counted
    // across the group borders.
    std::vector<IR::Value> slots;
    for (std::size_t group = 2; group < 5; ++group) {
        // Each group has to be an instruction, even when it holds only zeros, as the second and
        // third groups do for a sample with four address registers.
        const IR::Inst& construct = *sample.Arg(group).Inst();
        for (std::size_t i = 0; i < 4; ++i) {
            slots.push_back(construct.Arg(i));
        }
    }
    slots.push_back(sample.Arg(5));
    int k = 0;
    // Slot k has to read register v(2 + k) in its float form. The bound is tested first, so a full
    // block of 13 registers does not index past the list.
    while (k < 13 && Expr(slots[k]) == fmt::format("f:v{}", 2 + k)) {
        ++k;
    }
    // The rest has to be zero filler. Slots f:v2, f:v3, 0f, f:v5 stop the count at 2, and then the
    // fourth slot gives -1, a value that no row expects.
    for (int i = k; i < 13; ++i) {
        if (Expr(slots[i]) != "0f") {
            return -1;
        }
    }
    return k;
}

struct SampleCase {
    std::string_view text;
    // Expected result of AddressRegisters, that is, how many consecutive registers from VADDR on
    // the sample reads.
    int k;
    u32 flags; ///< without the code offset
    std::string_view writes;
};

constexpr std::string_view SAMPLE_ALL =
    "v1=ImageSampleRaw.0 v2=ImageSampleRaw.1 v3=ImageSampleRaw.2 v4=ImageSampleRaw.3";

// In these rows K starts at 4 and grows by one for each of B, C and O and by six for D, while L
// and LZ leave it alone: image_sample_b_o has 6 and image_sample_d_o has 11. A new row has to keep
// K and the flags in step.
TEST(ImageMemory, SamplesAndGathersCarryTheirAddressBlockFlagsAndWrites) {
    const std::vector<SampleCase> cases{
        {"image_sample v[1:4]", 4, 0, SAMPLE_ALL},
        {"image_sample_l v[1:4]", 4, L, SAMPLE_ALL},
        {"image_sample_lz v[1:4]", 4, LZ, SAMPLE_ALL},
        {"image_sample_b v[1:4]", 5, B, SAMPLE_ALL},
        {"image_sample_o v[1:4]", 5, O, SAMPLE_ALL},
        {"image_sample_l_o v[1:4]", 5, L | O, SAMPLE_ALL},
        {"image_sample_lz_o v[1:4]", 5, LZ | O, SAMPLE_ALL},
        {"image_sample_b_o v[1:4]", 6, B | O, SAMPLE_ALL},
        {"image_sample_d v[1:4]", 10, D, SAMPLE_ALL},
        {"image_sample_cd v[1:4]", 10, D, SAMPLE_ALL},
        {"image_sample_d_o v[1:4]", 11, D | O, SAMPLE_ALL},
        // DMASK 0b1011: components 0, 1 and 3 to consecutive registers.
        {"image_sample v[1:3]", 4, 0,
         "v1=ImageSampleRaw.0 v2=ImageSampleRaw.1 v3=ImageSampleRaw.3"},
        // A depth compare yields one value: (r, r, r, 1.0) for DMASK 0xF, r alone for 0x1.
        {"image_sample_c v[1:4]", 5, C,
         "v1=ImageSampleRaw.0 v2=ImageSampleRaw.0 v3=ImageSampleRaw.0 v4=1f"},
        {"image_sample_c_lz v[1:4]", 5, C | LZ,
         "v1=ImageSampleRaw.0 v2=ImageSampleRaw.0 v3=ImageSampleRaw.0 v4=1f"},
        {"image_sample_c_o v[1:4]", 6, C | O,
         "v1=ImageSampleRaw.0 v2=ImageSampleRaw.0 v3=ImageSampleRaw.0 v4=1f"},
        {"image_sample_c_lz_o v[1:4]", 6, C | LZ | O,
         "v1=ImageSampleRaw.0 v2=ImageSampleRaw.0 v3=ImageSampleRaw.0 v4=1f"},
        {"image_sample_c v1,", 5, C, "v1=ImageSampleRaw.0"},
        {"image_sample v[1:4], v[2:5], s[16:23], s[12:15] dmask:0xf unorm da", 4, UNORM | DA,
         SAMPLE_ALL},
        // Gathers write all four components whatever DMASK says; DMASK picks the component.
        {"image_gather4 v[1:4], v[2:5], s[8:15], s[4:7] dmask:0x1", 4, GATHER, SAMPLE_ALL},
        {"image_gather4 v[1:4], v[2:5], s[8:15], s[4:7] dmask:0x4", 4, GATHER | Component(2),
         SAMPLE_ALL},
        {"image_gather4_l v[1:4]", 4, GATHER | L, SAMPLE_ALL},
        {"image_gather4_lz v[1:4]", 4, GATHER | LZ, SAMPLE_ALL},
        {"image_gather4_c v[1:4], v[2:5], s[8:15], s[4:7] dmask:0x1", 5, GATHER | C, SAMPLE_ALL},
        {"image_gather4_c_lz v[1:4]", 5, GATHER | C | LZ, SAMPLE_ALL},
        {"image_gather4_o v[1:4]", 5, GATHER | O, SAMPLE_ALL},
        {"image_gather4_lz_o v[1:4]", 5, GATHER | LZ | O, SAMPLE_ALL},
        {"image_gather4_c_o v[1:4]", 6, GATHER | C | O, SAMPLE_ALL},
        {"image_gather4_c_lz_o v[1:4]", 6, GATHER | C | LZ | O, SAMPLE_ALL},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.text);
        const Translated t{Words(c.text), NEXT_PC};
        const IR::Inst& sample = t.Memory();
        // Fatal, because AddressRegisters relies on the operand layout of this opcode and would
        // take the wrong operands of another one.
        ASSERT_EQ(sample.GetOpcode(), IR::Opcode::ImageSampleRaw);
        // One row uses other descriptor and sampler registers than the rest, which shows that both
        // are taken from the instruction's fields. It is recognised by its text.
        const bool moved = c.text.find("s[16:23]") != std::string_view::npos;
        EXPECT_EQ(Expr(sample.Arg(0)),
                  moved ? "ImageHandle((s16, s17, s18, s19), (s20, s21, s22, s23))" : T8);
        EXPECT_EQ(Expr(sample.Arg(1)), moved ? "(s12, s13, s14, s15)" : "(s4, s5, s6, s7)");
        EXPECT_EQ(AddressRegisters(sample), c.k);
        // For image_sample_c_o the expected word is C | O = 0x21 below the code offset,
        // 0xA3C80021.
        EXPECT_EQ(sample.Flags(), c.flags | CODE_OFFSET) << fmt::format("{:#x}", sample.Flags());
        EXPECT_EQ(t.Writes(), c.writes);
    }
}

TEST(ImageMemory, R128ReadsFourDescriptorRegistersAndTheSameSampleDiffersOnlyInItsPc) {
    // The pc is left at 0 here, so the code offset is zero and the flags word can be compared with
    // R128 alone.
    const Translated r128{Words("image_sample v[1:4], v[2:5], s[8:15], s[4:7] dmask:0xf r128")};
    EXPECT_EQ(Expr(r128.Memory().Arg(0)), "ImageHandle((s8, s9, s10, s11), -)");
    EXPECT_EQ(r128.Memory().Flags(), R128);
    // The handle instruction carries no flags of its own; the short descriptor shows there only as
    // the empty second half.
    EXPECT_EQ(r128.Memory().Arg(0).Inst()->Flags(), 0u);

    const std::vector<u32> words = Words("image_sample_b_o v[1:4]");
    // The second pc lies past 64 KiB, so its low 16 bits are 0x24.
    const Translated first{words, 8};
    const Translated second{words, 0x10024};
    // The XOR keeps only the bits that differ: 0x8 ^ 0x24 = 0x2C in the upper half. The zero lower
    // half proves that all other flags agree.
    EXPECT_EQ(first.Memory().Flags() ^ second.Memory().Flags(), (8u ^ 0x24u) << 16);
    EXPECT_EQ(first.Args(0), second.Args(0));
    EXPECT_EQ(first.Writes(), second.Writes());
    for (const Translated* t : {&first, &second}) {
        // Decodes the raw word through the structure itself, so the bit numbers assumed by the
        // constants above are also checked against its named fields for bias and offset.
        const IR::ImageInstInfo info =
            IR::ImageInstInfo::FromRaw(static_cast<u32>(t->Memory().Flags()));
        EXPECT_TRUE(info.uses_bias && info.uses_offset);
    }
}

struct ImageCase {
    std::string_view text;
    std::string_view op;
    // Optional operands that the instruction leaves out are still present as empty values, which
    // is where "-, -" in the loads and stores comes from.
    std::string_view args; ///< after the handle
    u32 flags;
    std::string_view writes;
};

constexpr std::string_view COORDS = "(v2, v3, v4, v5)";

// DMASK works in opposite directions here. A load writes the selected components to consecutive
// registers, so 0x9 puts components 0 and 3 in v1 and v2; a store spreads consecutive registers
// over the selected components and fills the others with 0f.
TEST(ImageMemory, LoadsStoresQueriesAndAtomicsCarryTheirOperandsFlagsAndWrites) {
    const std::vector<ImageCase> cases{
        {"image_load v[1:4], v[2:5], s[8:15] dmask:0xf unorm", "ImageRead",
         "(v2, v3, v4, v5), -, -", 0,
         "v1=ImageRead.0 v2=ImageRead.1 v3=ImageRead.2 v4=ImageRead.3"},
        {"image_load v[1:2], v[2:5], s[8:15] dmask:0x9 unorm da", "ImageRead",
         "(v2, v3, v4, v5), -, -", DA, "v1=ImageRead.0 v2=ImageRead.3"},
        {"image_load_mip ", "ImageRead", "(v2, v3, v4, v5), -, -", L,
         "v1=ImageRead.0 v2=ImageRead.1 v3=ImageRead.2 v4=ImageRead.3"},
        // DMASK 0b0101: the two data registers fill components 0 and 2.
        {"image_store v[1:2]", "ImageWrite", "(v2, v3, v4, v5), -, -, (f:v1, 0f, f:v2, 0f)", 0, ""},
        {"image_store_mip ", "ImageWrite", "(v2, v3, v4, v5), -, -, (f:v1, f:v2, f:v3, f:v4)", L,
         ""},
        // DMASK 0b1000 asks for the level count and writes component 3 alone.
        {"image_get_resinfo v1, v2, s[8:15] dmask:0x8", "ImageQueryDimensions", "v2, true", 0,
         "v1=ImageQueryDimensions.3"},
        {"image_get_resinfo v[1:4]", "ImageQueryDimensions", "v2, true", 0,
         "v1=ImageQueryDimensions.0 v2=ImageQueryDimensions.1 v3=ImageQueryDimensions.2 "
         "v4=ImageQueryDimensions.3"},
        // Only two components exist.
        {"image_get_lod ", "ImageQueryLod", "(f:v2, f:v3, f:v4, f:v5)", 0,
         "v1=ImageQueryLod.0 v2=ImageQueryLod.1"},
        {"image_atomic_cmpswap ", "ImageAtomicCmpSwap32", "(v2, v3, v4, v5), v1, v2", 0,
         "v1=ImageAtomicCmpSwap32"},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The same large pc as in the sample test is passed in, yet no row expects a code offset:
        // these instructions must leave the upper half of their flags clear.
        const Translated t{Words(c.text), NEXT_PC};
        const IR::Inst& mem = t.Memory();
        EXPECT_EQ(IR::NameOf(mem.GetOpcode()), c.op);
        EXPECT_EQ(Expr(mem.Arg(0)), T8);
        EXPECT_EQ(t.Args(1), c.args);
        EXPECT_EQ(mem.Flags(), c.flags) << fmt::format("{:#x}", mem.Flags());
        EXPECT_EQ(t.Writes(), c.writes);
    }

    // These take a single data register and share one instruction text, so a loop builds their
    // rows. The compare-and-swap takes two and has its own row above.
    const std::vector<std::pair<std::string_view, std::string_view>> atomics{
        {"swap", "ImageAtomicExchange32"}, {"add", "ImageAtomicIAdd32"},
        {"smin", "ImageAtomicSMin32"},     {"umin", "ImageAtomicUMin32"},
        {"smax", "ImageAtomicSMax32"},     {"umax", "ImageAtomicUMax32"},
        {"and", "ImageAtomicAnd32"},       {"or", "ImageAtomicOr32"},
        {"xor", "ImageAtomicXor32"},       {"inc", "ImageAtomicInc32"},
        {"dec", "ImageAtomicDec32"},       {"fmin", "ImageAtomicFMin32"},
        {"fmax", "ImageAtomicFMax32"},
    };
    for (const auto& [name, ir] : atomics) {
        for (const bool glc : {false, true}) {
            // The text without GLC is also a prefix of the line with GLC. The plain run therefore
            // depends on the corpus listing the plain line first.
            const std::string text = fmt::format(
                "image_atomic_{} v1, v[2:5], s[8:15] dmask:0x1 unorm{}", name, glc ? " glc" : "");
            SCOPED_TRACE(text);
            const Translated t{Words(text)};
            const IR::Inst& mem = t.Memory();
            EXPECT_EQ(IR::NameOf(mem.GetOpcode()), ir);
            EXPECT_EQ(Expr(mem.Arg(0)), T8);
            // Only fmin and fmax start with "f" in this list. An integer operation whose name
            // starts with that letter would need another test here.
            const bool is_float = name.starts_with("f");
            EXPECT_EQ(t.Args(1), fmt::format("{}, {}", COORDS, is_float ? "f:v1" : "v1"));
            // Zero with GLC too: unlike the buffer atomics, the image atomics do not record it in
            // the flags, and it shows only in whether the old value is written.
            EXPECT_EQ(mem.Flags(), 0u);
            EXPECT_EQ(t.Writes(), glc ? fmt::format("v1={}", ir) : "");
        }
    }
}

TEST(ImageMemory, MalformedGathersAndRegistersPastTheEndStop) {
    // DMASK 0b0011 (llvm-mc refuses it; the field is rewritten).
    std::vector<u32> two_bits = Words("image_gather4 v[1:4], v[2:5], s[8:15], s[4:7] dmask:0x1");
    // DMASK occupies bits 8 to 11 of the first word. The line has 0x1 there, and OR with 0x3 makes
    // it 0x3.
    two_bits[0] |= 0x3u << 8;
    EXPECT_EXIT(Translated{two_bits}, testing::ExitedWithCode(23),
                StopPattern("Assertion Failed!\nUnexpected bits in gather dmask"));
    std::vector<u32> none = two_bits;
    // An empty mask has to stop as well: a gather needs exactly one bit to name its component.
    none[0] &= ~(0xFu << 8);
    EXPECT_EXIT(Translated{none}, testing::ExitedWithCode(23),
                StopPattern("Assertion Failed!\nUnexpected bits in gather dmask"));
    // A depth-compare gather of component 1: the bare assertion, in IMAGE_GATHER.
    EXPECT_EXIT(Translated{Words("image_gather4_c v[1:4], v[2:5], s[8:15], s[4:7] dmask:0x2")},
                testing::ExitedWithCode(23), "IMAGE_GATHER: Assertion Failed!\n");

    const std::string overflow = StopPattern("Unreachable code!\nOverflow on register arithmetic");
    // The whole block of K = 5 registers is read: VADDR 251 fits, VADDR 252 does not.
    const std::vector<u32> sample_c = Words("image_sample_c v[1:4]");
    // K = 5 from v251 ends at v255, the last register. This one is translated in the test process
    // itself, so an unexpected stop would end the whole test program instead of failing one check.
    const Translated fits{WithField(sample_c, 0, 8, 251)};
    EXPECT_EQ(fits.Memory().GetOpcode(), IR::Opcode::ImageSampleRaw);
    EXPECT_EXIT(Translated{WithField(sample_c, 0, 8, 252)}, testing::ExitedWithCode(23), overflow);
    // Results past v255, and the four coordinates of a load from v253.
    EXPECT_EXIT(Translated{WithField(sample_c, 8, 8, 253)}, testing::ExitedWithCode(23), overflow);
    // A load takes four coordinates whatever the image type, so v253 would need v256 as its
    // fourth.
    const std::vector<u32> load = Words("image_load v[1:4], v[2:5], s[8:15] dmask:0xf unorm");
    EXPECT_EXIT(Translated{WithField(load, 0, 8, 253)}, testing::ExitedWithCode(23), overflow);
    // SRSRC 25: an eight-register descriptor from s100 runs past s103, a four-register one fits.
    const std::vector<u32> high_sharp = WithField(load, 16, 5, 25);
    EXPECT_EXIT(Translated{high_sharp}, testing::ExitedWithCode(23), overflow);
    std::vector<u32> r128 = high_sharp;
    // Bit 15 of the first word is R128. The copy keeps SRSRC 25, so the only change is that four
    // registers are read instead of eight.
    r128[0] |= 1u << 15;
    const Translated four{r128};
    EXPECT_EQ(Expr(four.Memory().Arg(0)), "ImageHandle((s100, s101, s102, s103), -)");
}

TEST(ImageMemory, OpcodesWithoutATranslationAreReportedAndEmitNothing) {
    // The space at the end of each prefix closes the mnemonic, so "image_sample_c_l " cannot match
    // image_sample_c_lz, which does have a translation.
    for (const std::string_view text :
         {"image_atomic_sub ", "image_atomic_fcmpswap ", "image_sample_c_l ", "image_gather4_b ",
          "image_load_pck "}) {
        SCOPED_TRACE(text);
        ExpectReportedMissing(DecodeOne(Words(text)), UpperName(text));
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
