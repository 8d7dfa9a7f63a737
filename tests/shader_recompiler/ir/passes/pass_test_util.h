#pragma once

// Helpers of the pass tests: a program built block by block from raw IR instructions, and a
// compact text of its blocks to compare with expected text. Blocks are named b0, b1, ... in the
// order they were made; instructions %0, %1, ... in the order the text first meets them.

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/frontend/instruction.h" // destroying a Program needs the decoded type
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"

namespace Shader::IR::Testing {

/// An instruction's result as an argument of another.
inline Value V(Inst* inst) {
    return Value{inst};
}

struct ProgramFixture {
    Pools pools;
    Program program{};

    Block* NewBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    std::vector<Block*> NewBlocks(std::size_t count) {
        std::vector<Block*> blocks;
        for (std::size_t i = 0; i < count; ++i) {
            blocks.push_back(NewBlock());
        }
        return blocks;
    }

    Inst* Add(Block* block, Opcode op, std::initializer_list<Value> args = {}, u32 flags = 0) {
        return &*block->PrependNewInst(block->end(), op, args, flags);
    }
    Inst* AddPhi(Block* block, Type type, std::initializer_list<std::pair<Block*, Value>> operands,
                 RegTag tag = {}) {
        Inst* const phi =
            &*block->PrependNewInst(block->end(), Opcode::Phi, {}, static_cast<u32>(type));
        for (const auto& [pred, value] : operands) {
            phi->AddPhiOperand(pred, value);
        }
        phi->SetRegTag(tag);
        return phi;
    }

    /// Instructions of opcode `op` in the program.
    u32 Count(Opcode op) const {
        u32 n = 0;
        for (const Block* block : program.blocks) {
            for (const Inst& inst : block->Instructions()) {
                n += inst.GetOpcode() == op ? 1 : 0;
            }
        }
        return n;
    }

    /// Post order from the first block, stored in the program.
    void ComputePostOrder() { program.post_order_blocks = PostOrder(program.blocks.front()); }

    std::string BlockName(const Block* block) const {
        for (std::size_t i = 0; i < program.blocks.size(); ++i) {
            if (program.blocks[i] == block) {
                return fmt::format("b{}", i);
            }
        }
        return "b?";
    }

    /// Every block in creation order: "bN:" and one indented line per instruction (Void ones
    /// included, as "Void").
    std::string Text() {
        std::map<const Inst*, std::size_t> numbers;
        const auto number = [&](const Inst* inst) {
            return numbers.try_emplace(inst, numbers.size()).first->second;
        };
        const auto arg = [&](const Value& value) -> std::string {
            switch (value.Tag()) {
            case Type::Void:
                return "<empty>";
            case Type::Opaque:
                return fmt::format("%{}", number(value.Inst()));
            case Type::ScalarReg:
                return fmt::format("s{}", static_cast<u32>(value.ScalarReg()));
            case Type::VectorReg:
                return fmt::format("v{}", static_cast<u32>(value.VectorReg()));
            case Type::VirtualReg:
                return fmt::format("r{}:{}", value.VirtualReg().index, value.VirtualReg().type);
            case Type::U1:
                return value.U1() ? "true" : "false";
            case Type::U64:
                return fmt::format("{}ull", value.U64());
            case Type::F32:
                return fmt::format("{}f", value.F32());
            case Type::F64:
                return fmt::format("{}", value.F64());
            default:
                return fmt::format("{}", value.U32());
            }
        };
        std::string text;
        for (const Block* block : program.blocks) {
            text += BlockName(block) + ":\n";
            for (const Inst& inst : block->Instructions()) {
                text += "  ";
                if (TypeOf(inst.GetOpcode()) != Type::Void) {
                    text += fmt::format("%{} = ", number(&inst));
                }
                text += fmt::format("{}", inst.GetOpcode());
                if (inst.IsPhi()) {
                    text += fmt::format(".{}", inst.Type());
                }
                for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                    text += i == 0 ? " " : ", ";
                    if (inst.IsPhi()) {
                        text +=
                            fmt::format("[{} {}]", BlockName(inst.PhiBlock(i)), arg(inst.Arg(i)));
                    } else {
                        text += arg(inst.Arg(i));
                    }
                }
                text += "\n";
            }
        }
        return text;
    }
};

/// b0 -> b1, b2 -> b3.
struct DiamondFixture : ProgramFixture {
    std::vector<Block*> b = NewBlocks(4);
    DiamondFixture() {
        b[0]->AddBranch(b[1]);
        b[0]->AddBranch(b[2]);
        b[1]->AddBranch(b[3]);
        b[2]->AddBranch(b[3]);
    }
};

inline Value Imm(u32 value) {
    return Value{value};
}

} // namespace Shader::IR::Testing
