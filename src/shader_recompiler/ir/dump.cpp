// Text dumps of IR programs for debugging translation. Both files of one call share one numbering
// of blocks and instructions; concurrent compile threads serialise on one lock while they write,
// so two dumps of the same stage, hash and prefix never interleave in one file.

#include <cstdlib>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

namespace {

// Dumps of one stage, hash and prefix from two compile threads share file names: writers take
// turns so that each file holds one whole dump.
std::mutex& DumpMutex() {
    // A function-local static is initialised on first use, and the language makes that
    // initialisation thread-safe.
    static std::mutex mutex;
    return mutex;
}

bool DumpsEnabled() {
    // The environment is read once, on the first call, so changing the variable later in the
    // process has no effect. Just the first character counts, and case matters: "1", "yes" and
    // "true" enable dumps, "Yes" does not.
    static const bool enabled = [] {
        const char* value = std::getenv("ZQ_DUMP_SHADERS");
        return value != nullptr && (value[0] == '1' || value[0] == 'y' || value[0] == 't');
    }();
    return enabled;
}

// Returns the number of an instruction, giving it the next one if it has none yet. `counter` holds
// the last number handed out and grows only on a real insertion, so asking twice for the same
// instruction returns the same number and leaves no gap.
std::size_t InstIndex(InstNumbers& inst_numbers, std::size_t& counter, const Inst* inst) {
    const auto [it, inserted] = inst_numbers.try_emplace(inst, counter + 1);
    if (inserted) {
        ++counter;
    }
    return it->second;
}

std::string ArgToString(InstNumbers& inst_numbers, std::size_t& counter, const Value& arg) {
    // Instruction references print with "%", immediates with "#", and registers, attributes and
    // patches by name. Printing a reference can assign a number, which is why the numbering state
    // is passed in.
    switch (arg.Tag()) {
    case Type::Void:
        return "<null>";
    case Type::Opaque:
        return fmt::format("%{}", InstIndex(inst_numbers, counter, arg.Inst()));
    case Type::ScalarReg:
        return fmt::format("SGPR{}", static_cast<u32>(arg.ScalarReg()));
    case Type::VectorReg:
        return fmt::format("VGPR{}", static_cast<u32>(arg.VectorReg()));
    case Type::VirtualReg:
        return fmt::format("REG{}_{}", arg.VirtualReg().index, arg.VirtualReg().type);
    case Type::Attribute:
        return NameOf(arg.Attribute());
    case Type::Patch:
        return NameOf(arg.Patch());
    case Type::U1:
        return fmt::format("#{}", arg.U1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    default:
        // A tag without a case gives a placeholder instead of stopping, so the rest of the program
        // can still be dumped.
        return "<unknown immediate type>";
    }
}

// Names the register a tagged instruction stands for. The caller must filter out NO_REG_TAG first,
// as DumpBlock does, because a kind without a case stops the process.
std::string RegTagInfo(const RegTag& tag) {
    switch (tag.kind) {
    // Scalar and vector registers use their base slot as the kind and carry the register number in
    // `index`; the single registers are identified by the kind alone.
    case 0:
        return fmt::format("SGPR{}", tag.index);
    case VECTOR_REG_SLOT_BASE:
        return fmt::format("VGPR{}", tag.index);
    case SCC_SLOT:
        return "SCC";
    case EXEC_SLOT:
        return "EXEC";
    case VCC_LO_SLOT:
        return "VCC_LO";
    case VCC_HI_SLOT:
        return "VCC_HI";
    case M0_SLOT:
        return "M0";
    case GOTO_VARIABLE_TAG:
        return fmt::format("GOTO{}", tag.index);
    case VIRTUAL_REG_TAG:
        return fmt::format("REG{}_{}", tag.index, tag.type);
    default:
        UNREACHABLE();
    }
}

std::string BlockName(const BlockNumbers& block_numbers, const Block* block) {
    const auto it = block_numbers.find(block);
    if (it == block_numbers.end()) {
        // A block outside the numbering prints its address, so a stale or null reference in a
        // syntax node shows up in the dump instead of ending it.
        return fmt::format("$<unknown block {:016x}>", reinterpret_cast<u64>(block));
    }
    return fmt::format("${}", it->second);
}

// A condition names the instruction it references; an immediate condition (which a finished
// syntax list may hold after constant folding) prints as the immediate.
std::string ConditionText(InstNumbers& inst_numbers, std::size_t& counter, const Value& cond) {
    return ArgToString(inst_numbers, counter, cond);
}

std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& block_numbers,
                        InstNumbers& inst_numbers, std::size_t& counter) {
    // The lambdas carry the numbering state. Each node kind prints at most one condition, so the
    // unspecified evaluation order of the format arguments cannot change which number an
    // instruction gets.
    const auto block = [&](const Block* b) { return BlockName(block_numbers, b); };
    const auto cond = [&](const Value& v) { return ConditionText(inst_numbers, counter, v); };
    const auto& data = node.data;
    // `type` selects which union member is read, so every case must touch just the member that
    // belongs to its kind.
    switch (node.type) {
    case AbstractSyntaxNode::Type::Block:
        return fmt::format("Block: {}", block(data.block));
    case AbstractSyntaxNode::Type::If:
        return fmt::format("If: cond = {}, body = {}, merge = {}", cond(data.if_node.cond),
                           block(data.if_node.body), block(data.if_node.merge));
    case AbstractSyntaxNode::Type::EndIf:
        return fmt::format("EndIf: merge = {}", block(data.end_if.merge));
    case AbstractSyntaxNode::Type::Loop:
        return fmt::format("Loop: body = {}, continue = {}, merge = {}", block(data.loop.body),
                           block(data.loop.continue_block), block(data.loop.merge));
    case AbstractSyntaxNode::Type::Repeat:
        return fmt::format("Repeat: cond = {}, header = {}, merge = {}", cond(data.repeat.cond),
                           block(data.repeat.loop_header), block(data.repeat.merge));
    case AbstractSyntaxNode::Type::Break:
        return fmt::format("Break: cond = {}, merge = {}, skip = {}", cond(data.break_node.cond),
                           block(data.break_node.merge), block(data.break_node.skip));
    case AbstractSyntaxNode::Type::Return:
        return "Return";
    case AbstractSyntaxNode::Type::Unreachable:
        return "Unreachable";
    }
    UNREACHABLE();
}

/// A dump file. A failure to open or write is logged by the file object and the dump is dropped,
/// since a dump never decides whether a compilation goes on.
class DumpFile {
public:
    explicit DumpFile(const std::filesystem::path& path)
        : file_{path, Common::FileAccessMode::Create, Common::FileType::Text} {}

    void Write(std::string_view text) {
        if (!file_.IsOpen()) {
            return;
        }
        // Closing after a failed write makes the IsOpen test turn away later calls, so the dump
        // ends at the failure instead of going on with a hole in it.
        if (!file_.WriteSpan(std::span<const char>{text.data(), text.size()}).Ok()) {
            file_.Close();
        }
    }

private:
    Common::IoFile file_;
};

} // namespace

// Renders one block as text: a header with its predecessors, then a line per instruction. The
// caller keeps `inst_numbers` and `counter` across calls so that a reference to another block's
// instruction prints the number its definition has.
std::string DumpBlock(const Block& block, const BlockNumbers& block_numbers,
                      InstNumbers& inst_numbers, std::size_t& counter) {
    std::string text = "Block";
    if (const auto it = block_numbers.find(&block); it != block_numbers.end()) {
        text += fmt::format(" ${}", it->second);
    }
    text += " predecessors [";
    for (const Block* pred : block.ImmPredecessors()) {
        const auto it = block_numbers.find(pred);
        // Predecessors are held to a stricter rule than phi operands and syntax nodes: each must
        // already be numbered, so a caller must number all linked blocks before dumping the first
        // one.
        ASSERT(it != block_numbers.end());
        text += fmt::format("${}, ", it->second);
    }
    if (!block.ImmPredecessors().empty()) {
        // Drops the ", " left by the last predecessor: "[$0, $1, " becomes "[$0, $1".
        text.resize(text.size() - 2);
    }
    text += "]\n";

    for (const Inst& inst : block.Instructions()) {
        const Opcode op = inst.GetOpcode();
        // The address identifies instructions that produce no result and so get no number.
        text += fmt::format("[{:016x}] ", reinterpret_cast<u64>(&inst));
        const bool has_result = TypeOf(op) != Type::Void;
        if (has_result) {
            // The number may have been assigned earlier by a use. A loop phi that names a value
            // defined further down numbers it first, so numbers need not rise from line to line.
            text += fmt::format("%{:<5} = {}", InstIndex(inst_numbers, counter, &inst), op);
        } else {
            // Nine spaces match the width of "%", the five-column number and " = ", which keeps
            // the opcodes aligned.
            text += fmt::format("         {}", op);
        }
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            text += fmt::format(" (flags={:#x}) ", static_cast<u32>(inst.Flags()));
        } else if (op == Opcode::ReadConstBuffer) {
            // Bit 24 and the bits from 48 up are separate fields of the flags: 0x0010000001000000
            // prints sharp_source=true and flatbuf_off_dw=0x10.
            text += fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ",
                                ((inst.Flags() >> 24) & 1) != 0, inst.Flags() >> 48);
        }
        const std::size_t arg_count = inst.NumArgs();
        for (std::size_t i = 0; i < arg_count; ++i) {
            text += i == 0 ? " " : ", ";
            const Value arg = inst.Arg(i);
            const std::string arg_text = ArgToString(inst_numbers, counter, arg);
            if (op == Opcode::Phi) {
                const Block* pred = inst.PhiBlock(i);
                const auto it = block_numbers.find(pred);
                const std::string pred_text =
                    it != block_numbers.end()
                        ? fmt::format("{{Block ${}}}", it->second)
                        : fmt::format("$<unknown block {:016x}>", reinterpret_cast<u64>(pred));
                text += fmt::format("[ {}, {} ]", arg_text, pred_text);
                // Phi operands are printed in pairs with the block they arrive from and skip the
                // type check below.
                continue;
            }
            text += arg_text;
            const Type actual = arg.Type();
            const Type expected = ArgTypeOf(op, i);
            // A mismatch is written into the line instead of stopping, so a malformed program can
            // be inspected. Opaque on either side counts as a match.
            if (actual != expected && actual != Type::Opaque && expected != Type::Opaque) {
                text += fmt::format("<type error: {} != {}>", actual, expected);
            }
        }
        if (has_result) {
            text += fmt::format(" (uses: {})", inst.UseCount());
            if (inst.GetRegTag().kind != NO_REG_TAG) {
                text += fmt::format(" (tag: {})", RegTagInfo(inst.GetRegTag()));
            }
            if (op == Opcode::Phi) {
                text += fmt::format(" (scc{})", inst.SccNumber());
            }
        }
        text += '\n';
    }
    return text;
}

// Returns the dump directory, creating it if needed. An empty path means that dumps are off or
// that the directory is unavailable, so callers must test for it before building file names.
std::filesystem::path ShaderDumpDirectory() {
    if (!DumpsEnabled()) {
        return {};
    }
    std::filesystem::path shader_dir;
    try {
        shader_dir = Common::GetUserPath(Common::ShaderDir);
    } catch (const std::out_of_range&) {
        LOG_ERROR(Render_Recompiler, "No shader directory to dump into");
        return {};
    }
    std::filesystem::path dump_dir = shader_dir / "dumps";
    std::error_code ec;
    // The error_code overload reports failure without throwing, and a directory that already
    // exists is not an error.
    std::filesystem::create_directories(dump_dir, ec);
    if (ec) {
        LOG_ERROR(Render_Recompiler, "Failed to create the dump directory {}: {}",
                  dump_dir.string(), ec.message());
        return {};
    }
    return dump_dir;
}

void DumpProgram(const Program& program, const Info& info, std::string_view prefix) {
    if (!DumpsEnabled()) {
        return;
    }
    // Held until both files are written. The mutex is not recursive, so nothing called from here
    // may take it again; ShaderDumpDirectory and DumpBlock do not.
    std::scoped_lock lock{DumpMutex()};
    const std::filesystem::path dump_dir = ShaderDumpDirectory();
    if (dump_dir.empty()) {
        return;
    }
    const std::string_view stage = StageShortName(info.stage);

    BlockNumbers block_numbers;
    for (std::size_t i = 0; i < program.blocks.size(); ++i) {
        block_numbers.try_emplace(program.blocks[i], i);
    }
    InstNumbers inst_numbers;
    // Instruction numbers start after the block numbers so the two never coincide: with three
    // blocks, $0 to $2, the first instruction is %4.
    std::size_t counter = program.blocks.size();

    {
        // The inner scope destroys this file object before the next one is made. The hash is
        // padded to 18 characters including "0x", and `prefix` goes directly before the file
        // name's ending, so it must bring its own separator.
        DumpFile file{dump_dir /
                      fmt::format("{}_{:#018x}.{}irprogram.txt", stage, info.program_hash, prefix)};
        for (const Block* block : program.blocks) {
            file.Write(DumpBlock(*block, block_numbers, inst_numbers, counter) + "\n");
        }
    }
    DumpFile file{dump_dir /
                  fmt::format("{}_{:#018x}.{}asl.txt", stage, info.program_hash, prefix)};
    // Written second, so a condition defined in a dumped block reuses the number from the first
    // file; an instruction not met there gets a fresh one.
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        file.Write(DumpASLNode(node, block_numbers, inst_numbers, counter) + "\n");
    }
}

} // namespace Shader::IR
