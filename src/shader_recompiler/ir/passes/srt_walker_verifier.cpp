// The walker check: decodes walker bytes and accepts only the generator's templates. Each
// instruction is reduced to a shape ("mov r10d,m32[rdi]") that must be in the table below; the
// values the shape leaves open (displacements, immediates) are then checked where they matter:
// stores and flat-buffer reads stay inside the flat buffer, the stack is only read at its top
// and balanced, and guest loads lie inside one aligned 8-byte word so that the fault patcher can
// replace them with one atomic store.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader::Optimization {

namespace {

// Every instruction the generator emits, by shape. Loads through rdi read guest memory.
constexpr std::array<std::string_view, 47> WALKER_TEMPLATES{
    // pointer steps and copies
    "push rdi", "pop rdi", "mov rdi,m64[rdi]", "mov rdi,m64[rdi+r10]", "mov r10,imm",
    "and rdi,r10", "mov r10d,m32[rdi]", "mov r10d,m32[rdi+r10]", "mov m32[rsi],r10d",
    "shl r10d,imm", "mov r10d,r10d", "ret",
    // offset code
    "mov r10d,m32[rsi]", "mov r10d,imm", "push r10", "pop r10", "pop rcx", "add rsp,imm",
    "add r10d,imm", "add r10d,m32[rsp]", "sub r10d,imm", "neg r10d", "imul r10d,r10d,imm",
    "imul r10d,m32[rsp]", "and r10d,imm", "and r10d,m32[rsp]", "or r10d,imm", "or r10d,m32[rsp]",
    "xor r10d,imm", "xor r10d,m32[rsp]", "not r10d", "mov ecx,r10d", "mov ecx,imm",
    "shl r10d,cl", "shr r10d,imm", "shr r10d,cl", "shr m32[rsp],cl", "mov edx,imm",
    "shl rdx,cl", "dec rdx", "and m32[rsp],edx", "cmp r10d,ecx", "cmp r10d,m32[rsp]",
    "cmovnbe r10d,ecx", "cmovnbe r10d,m32[rsp]", "cmovb r10d,ecx", "cmovb r10d,m32[rsp]",
};

// Also accepted: the clears the fault patcher writes over faulting loads, and one-byte nops (the
// padding that keeps loads inside an 8-byte word, and the patches' tails).
constexpr std::array<std::string_view, 3> PATCH_TEMPLATES{"xor r10d,r10d", "xor rdi,rdi", "nop"};

bool IsWalkerRegister(ZydisRegister reg) {
    switch (reg) {
    case ZYDIS_REGISTER_RDI:
    case ZYDIS_REGISTER_R10:
    case ZYDIS_REGISTER_R10D:
    case ZYDIS_REGISTER_RCX:
    case ZYDIS_REGISTER_ECX:
    case ZYDIS_REGISTER_CL:
    case ZYDIS_REGISTER_RDX:
    case ZYDIS_REGISTER_EDX:
    case ZYDIS_REGISTER_RSP:
        return true;
    default:
        return false;
    }
}

/// The shape of one visible operand, or empty when no template can hold it.
std::string WalkerOperandShape(const ZydisDecodedOperand& op) {
    switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER:
        if (!IsWalkerRegister(op.reg.value)) {
            return {};
        }
        return ZydisRegisterGetString(op.reg.value);
    case ZYDIS_OPERAND_TYPE_IMMEDIATE:
        return "imm";
    case ZYDIS_OPERAND_TYPE_MEMORY: {
        const ZydisDecodedOperandMem& mem = op.mem;
        if (mem.type != ZYDIS_MEMOP_TYPE_MEM || (op.size != 32 && op.size != 64)) {
            return {};
        }
        const bool default_segment =
            mem.segment == (mem.base == ZYDIS_REGISTER_RSP ? ZYDIS_REGISTER_SS : ZYDIS_REGISTER_DS);
        if (!default_segment) {
            return {};
        }
        std::string_view base;
        switch (mem.base) {
        case ZYDIS_REGISTER_RDI:
            base = "rdi";
            break;
        case ZYDIS_REGISTER_RSI:
            base = "rsi";
            break;
        case ZYDIS_REGISTER_RSP:
            base = "rsp";
            break;
        default:
            return {};
        }
        if (mem.index == ZYDIS_REGISTER_NONE) {
            return fmt::format("m{}[{}]", op.size, base);
        }
        if (mem.index == ZYDIS_REGISTER_R10 && mem.base == ZYDIS_REGISTER_RDI && mem.scale == 1 &&
            mem.disp.value == 0) {
            return fmt::format("m{}[rdi+r10]", op.size);
        }
        return {};
    }
    default:
        return {};
    }
}

template <std::size_t N>
bool IsWalkerShape(const std::array<std::string_view, N>& table, std::string_view shape) {
    for (const std::string_view entry : table) {
        if (entry == shape) {
            return true;
        }
    }
    return false;
}

} // namespace

SrtWalkerCheck VerifySrtWalker(std::span<const u8> code, u32 flatbuf_size_dw) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    std::size_t offset = 0;
    u32 depth = 0; // qwords pushed by the walker
    bool returned = false;
    const auto refuse = [&](std::string reason) { return SrtWalkerCheck{std::move(reason), offset}; };
    while (offset < code.size()) {
        if (returned) {
            return refuse("bytes after the ret");
        }
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code.data() + offset,
                                                 code.size() - offset, &inst, ops.data()))) {
            return refuse("an instruction that does not decode");
        }
        if ((inst.attributes & ZYDIS_ATTRIB_HAS_LOCK) != 0 || inst.address_width != 64) {
            return refuse("a prefixed instruction");
        }
        std::string shape = ZydisMnemonicGetString(inst.mnemonic);
        for (u8 i = 0; i < inst.operand_count_visible; ++i) {
            const std::string operand = WalkerOperandShape(ops[i]);
            if (operand.empty()) {
                return refuse(fmt::format("an operand outside the templates in {}", shape));
            }
            shape += i == 0 ? " " : ",";
            shape += operand;
        }
        const bool patch_form = IsWalkerShape(PATCH_TEMPLATES, shape);
        if (!patch_form && !IsWalkerShape(WALKER_TEMPLATES, shape)) {
            return refuse(fmt::format("'{}' is not a walker template", shape));
        }
        if (shape == "nop" && inst.length != 1) {
            return refuse("a multi-byte nop");
        }
        const std::size_t end = offset + inst.length;
        for (u8 i = 0; i < inst.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            if (op.type != ZYDIS_OPERAND_TYPE_MEMORY) {
                continue;
            }
            const s64 disp = op.mem.disp.value;
            switch (op.mem.base) {
            case ZYDIS_REGISTER_RSI: {
                if (disp < 0 || disp % 4 != 0 || disp / 4 >= flatbuf_size_dw) {
                    return refuse(fmt::format("flat-buffer access at byte {} outside {} dwords",
                                              disp, flatbuf_size_dw));
                }
                if (i == 0 && disp / 4 < static_cast<s64>(NUM_USER_DATA)) {
                    return refuse("a store into the user data");
                }
                break;
            }
            case ZYDIS_REGISTER_RSP:
                if (disp != 0 || depth == 0) {
                    return refuse("a stack access outside the walker's own pushes");
                }
                break;
            default: // rdi: guest memory, patched in place when it faults
                if (offset / 8 != (end - 1) / 8) {
                    return refuse("a guest load across an aligned 8-byte word");
                }
                break;
            }
        }
        if (inst.mnemonic == ZYDIS_MNEMONIC_PUSH) {
            ++depth;
        } else if (inst.mnemonic == ZYDIS_MNEMONIC_POP ||
                   (inst.mnemonic == ZYDIS_MNEMONIC_ADD && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                    ops[0].reg.value == ZYDIS_REGISTER_RSP)) {
            if (inst.mnemonic == ZYDIS_MNEMONIC_ADD && ops[1].imm.value.u != 8) {
                return refuse("a stack adjustment other than one qword");
            }
            if (depth == 0) {
                return refuse("a pop below the walker's entry stack");
            }
            --depth;
        } else if (inst.mnemonic == ZYDIS_MNEMONIC_RET) {
            if (depth != 0) {
                return refuse(fmt::format("a ret with {} qwords still pushed", depth));
            }
            returned = true;
        } else if (shape == "mov r10,imm" && ops[1].imm.value.u != 0xFFFF'FFFF'FFFFull) {
            return refuse("a 64-bit immediate other than the 48-bit address mask");
        } else if (shape == "mov edx,imm" && ops[1].imm.value.u != 1) {
            return refuse("a mask seed other than 1");
        }
        offset = end;
    }
    if (!returned) {
        return refuse("no final ret");
    }
    return {};
}

} // namespace Shader::Optimization
