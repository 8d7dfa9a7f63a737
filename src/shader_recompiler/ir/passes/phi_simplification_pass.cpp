// Phi simplification: tidies the phis of a program in SSA form before they become registers.
// It works on phi webs, the strongly connected components of the graph from each phi to the phis
// among its operands (Tarjan, iteratively; a web is numbered after every web it takes values
// from, and the number is written into each member's SCC number).
//
// 1. Sinking: when every value entering a web from outside is made by one and the same pure,
//    lane-independent operation (a bit cast, conversion or unpack of one argument, or a
//    composite extract of one immediate index), the web merges the operation's inputs instead
//    and the operation is applied once after each phi that has users outside the web. Memory
//    reads and lane operations are never moved: their value depends on where they stand.
// 2. Merging: webs whose phis sit in the same blocks with the same incoming values (a phi of the
//    web itself counting by its position in the web) are one web; the later one's users move to
//    the earlier one, and duplicate bit casts, unpacks and ballots in the users' blocks fold.
//
// Assumes SSA form with phis at the heads of their blocks. A web whose phis feed only each other
// is left as it is. Rewritten phis get the type of the sunk operation's argument and no register
// tag; phis left without uses stay for dead-code elimination.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

constexpr u32 NOT_VISITED = 0xFFFFFFFF;

struct PhiWeb {
    bool queued = false;
    bool merged = false;
    u64 hash = 0;
    boost::container::small_vector<Inst*, 4> members;
};

struct CommonOp {
    Opcode op;
    std::optional<u32> index; ///< the element of a composite extract
};

/// What HasCommonOp found.
struct CommonOpResult {
    enum class Kind { None, Found, OnlyWebPhis };
    Kind kind = Kind::None;
    CommonOp op{};
};

struct PhiSimplificationContext {
    std::vector<Inst*> phis;
    std::vector<PhiWeb> webs;
};

/// Pure, per-lane operations of one argument: applying them after a phi gives what applying
/// them before it gives, wherever they stand.
bool IsSinkable(Opcode op) {
    switch (op) {
    case Opcode::BitCastU16F16:
    case Opcode::BitCastU32F32:
    case Opcode::BitCastF16U16:
    case Opcode::BitCastF32U32:
    case Opcode::UnpackUint2x32:
    case Opcode::UnpackDouble2x32:
    case Opcode::UnpackUnorm2x16:
    case Opcode::UnpackSnorm2x16:
    case Opcode::UnpackUint2x16:
    case Opcode::UnpackSint2x16:
    case Opcode::UnpackHalf2x16:
    case Opcode::UnpackUnorm4x8:
    case Opcode::UnpackSnorm4x8:
    case Opcode::UnpackUint4x8:
    case Opcode::UnpackSint4x8:
    case Opcode::ConvertS32F32:
    case Opcode::ConvertS32F64:
    case Opcode::ConvertU32F32:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
    case Opcode::ConvertF32F64:
    case Opcode::ConvertF64F32:
    case Opcode::ConvertF32S32:
    case Opcode::ConvertF32U32:
    case Opcode::ConvertF64S32:
    case Opcode::ConvertF64U32:
    case Opcode::ConvertF32U16:
    case Opcode::ConvertU16U32:
    case Opcode::ConvertU32U16:
    case Opcode::ConvertU64U32:
    case Opcode::ConvertU8U32:
    case Opcode::ConvertU32U8:
    case Opcode::ConvertS32S8:
    case Opcode::ConvertS32S16:
        return IR::NumArgsOf(op) == 1;
    default:
        return false;
    }
}

bool IsExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

Inst* PhiProducer(const Value& value) {
    if (value.IsImmediate() || !value.Inst()->IsPhi()) {
        return nullptr;
    }
    return value.Inst();
}

void CollectPhis(PhiSimplificationContext& ctx, IR::Program& program) {
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (!inst.IsPhi()) {
                break;
            }
            ctx.phis.push_back(&inst);
        }
    }
}

/// Tarjan's strongly connected components over phi-to-phi operand edges, without recursion.
void FindWebs(PhiSimplificationContext& ctx) {
    struct Visit {
        u32 index = NOT_VISITED;
        u32 low = 0;
        bool on_stack = false;
    };
    std::unordered_map<Inst*, Visit> visits;
    boost::container::small_vector<std::pair<Inst*, std::size_t>, 8> dfs;
    boost::container::small_vector<Inst*, 4> component;
    u32 next = 0;
    const auto start = [&](Inst* phi) {
        visits[phi] = Visit{next, next, true};
        ++next;
        component.push_back(phi);
        dfs.emplace_back(phi, 0);
    };
    for (Inst* const root : ctx.phis) {
        if (visits[root].index != NOT_VISITED) {
            continue;
        }
        start(root);
        while (!dfs.empty()) {
            Inst* const v = dfs.back().first;
            const std::size_t position = dfs.back().second;
            if (position < v->NumArgs()) {
                ++dfs.back().second;
                Inst* const w = PhiProducer(v->Arg(position));
                if (w == nullptr) {
                    continue;
                }
                const Visit seen = visits[w];
                if (seen.index == NOT_VISITED) {
                    start(w);
                } else if (seen.on_stack) {
                    Visit& visit = visits[v];
                    visit.low = std::min(visit.low, seen.index);
                }
                continue;
            }
            dfs.pop_back();
            const Visit done = visits[v];
            if (done.low == done.index) {
                PhiWeb& web = ctx.webs.emplace_back();
                Inst* popped = nullptr;
                do {
                    popped = component.back();
                    component.pop_back();
                    visits[popped].on_stack = false;
                    web.members.push_back(popped);
                } while (popped != v);
            }
            if (!dfs.empty()) {
                Visit& parent = visits[dfs.back().first];
                parent.low = std::min(parent.low, done.low);
            }
        }
    }
    for (u32 index = 0; index < ctx.webs.size(); ++index) {
        for (Inst* const phi : ctx.webs[index].members) {
            phi->SetSccNumber(index);
        }
    }
}

CommonOpResult HasCommonOp(const PhiWeb& web, u32 web_index) {
    std::optional<CommonOp> candidate;
    for (Inst* const phi : web.members) {
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            if (operand.IsImmediate()) {
                return {};
            }
            const Inst* const producer = operand.Inst();
            if (producer->IsPhi()) {
                if (producer->SccNumber() != web_index) {
                    return {};
                }
                continue;
            }
            const Opcode op = producer->GetOpcode();
            std::optional<u32> index;
            if (IsExtract(op)) {
                if (!producer->Arg(1).IsImmediate()) {
                    return {};
                }
                index = producer->Arg(1).U32();
            } else if (!IsSinkable(op)) {
                return {};
            }
            if (!candidate) {
                candidate = CommonOp{op, index};
            } else if (candidate->op != op || candidate->index != index) {
                return {};
            }
        }
    }
    if (!candidate) {
        return {CommonOpResult::Kind::OnlyWebPhis, {}};
    }
    return {CommonOpResult::Kind::Found, *candidate};
}

void RewriteWithOp(PhiWeb& web, u32 web_index, const CommonOp& op) {
    for (Inst* const phi : web.members) {
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            if (!operand.Inst()->IsPhi()) {
                phi->SetArg(i, operand.Inst()->Arg(0));
            }
        }
        phi->SetRegTag(IR::RegTag{});
        phi->SetFlags(static_cast<u64>(IR::ArgTypeOf(op.op, 0)));

        std::vector<IR::Use> uses(phi->Uses().begin(), phi->Uses().end());
        Inst* sunk = nullptr;
        for (const IR::Use& use : uses) {
            if (use.user->IsPhi() && use.user->SccNumber() == web_index &&
                std::find(web.members.begin(), web.members.end(), use.user) != web.members.end()) {
                continue;
            }
            if (sunk == nullptr) {
                Block& block = *phi->GetParent();
                auto pos = block.begin();
                while (pos != block.end() && pos->IsPhi()) {
                    ++pos;
                }
                if (op.index) {
                    sunk = &*block.PrependNewInst(pos, op.op, {Value{phi}, Value{*op.index}});
                } else {
                    sunk = &*block.PrependNewInst(pos, op.op, {Value{phi}});
                }
            }
            use.user->SetArg(use.operand, Value{sunk});
        }
    }
}

void SinkCommonOps(PhiSimplificationContext& ctx) {
    std::vector<u32> worklist;
    for (u32 index = 0; index < ctx.webs.size(); ++index) {
        worklist.push_back(index);
        ctx.webs[index].queued = true;
    }
    while (!worklist.empty()) {
        const u32 web_index = worklist.back();
        worklist.pop_back();
        PhiWeb& web = ctx.webs[web_index];
        web.queued = false;
        CommonOpResult found = HasCommonOp(web, web_index);
        if (found.kind != CommonOpResult::Kind::Found) {
            continue;
        }
        std::vector<Inst*> outside_users;
        for (Inst* const phi : web.members) {
            for (const IR::Use& use : phi->Uses()) {
                if (use.user->IsPhi() && use.user->SccNumber() != web_index) {
                    outside_users.push_back(use.user);
                }
            }
        }
        while (found.kind == CommonOpResult::Kind::Found) {
            RewriteWithOp(web, web_index, found.op);
            found = HasCommonOp(web, web_index);
        }
        for (Inst* const user : outside_users) {
            const u32 user_web = user->SccNumber();
            if (user_web < ctx.webs.size() && !ctx.webs[user_web].queued) {
                ctx.webs[user_web].queued = true;
                worklist.push_back(user_web);
            }
        }
    }
}

u64 Combine(u64 h, u64 x) {
    return h ^ (x + 0x9E3779B9 + (h << 12) + (h >> 4));
}

/// The position of `phi` in `web`, if it is a member.
std::optional<std::size_t> MemberPosition(const PhiWeb& web, const Inst* phi) {
    const auto it = std::find(web.members.begin(), web.members.end(), phi);
    if (it == web.members.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - web.members.begin());
}

u64 HashWeb(const PhiWeb& web, u32 web_index) {
    u64 h = web.members.size() + 0x9E3779B9;
    for (Inst* const phi : web.members) {
        h = Combine(h, reinterpret_cast<u64>(phi->GetParent()));
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            h = Combine(h, operand.IsImmediate() ? 1 : 0);
            if (operand.IsImmediate()) {
                h = Combine(h, operand.Hash());
            } else if (const Inst* producer = PhiProducer(operand);
                       producer != nullptr && producer->SccNumber() == web_index) {
                h = Combine(Combine(h, 1), MemberPosition(web, producer).value_or(0));
            } else {
                h = Combine(h, 0);
            }
        }
    }
    return h;
}

bool OperandsCongruent(const PhiSimplificationContext& ctx, u32 a_web, u32 b_web, const Value& x,
                       const Value& y) {
    if (x.IsImmediate() || y.IsImmediate()) {
        // Immediates by value: equal hashes are not equal values.
        return x.IsImmediate() && y.IsImmediate() && x.Type() == y.Type() && x == y;
    }
    const Inst* const px = x.Inst();
    const Inst* const py = y.Inst();
    if (px->GetOpcode() != py->GetOpcode()) {
        return false;
    }
    if (!px->IsPhi()) {
        return px == py;
    }
    if (px->Type() != py->Type()) {
        return false;
    }
    const auto pos_x = MemberPosition(ctx.webs[a_web], px);
    const auto pos_y = MemberPosition(ctx.webs[b_web], py);
    if (pos_x && pos_y) {
        return *pos_x == *pos_y;
    }
    return !pos_x && !pos_y && px == py;
}

bool Congruent(const PhiSimplificationContext& ctx, u32 a_web, u32 b_web) {
    const PhiWeb& a = ctx.webs[a_web];
    const PhiWeb& b = ctx.webs[b_web];
    if (a.members.size() != b.members.size()) {
        return false;
    }
    for (std::size_t m = 0; m < a.members.size(); ++m) {
        const Inst* const pa = a.members[m];
        const Inst* const pb = b.members[m];
        if (pa->GetParent() != pb->GetParent() || pa->NumArgs() != pb->NumArgs() ||
            pa->Type() != pb->Type()) {
            return false;
        }
        for (std::size_t i = 0; i < pa->NumArgs(); ++i) {
            if (pa->PhiBlock(i) != pb->PhiBlock(i) ||
                !OperandsCongruent(ctx, a_web, b_web, pa->Arg(i), pb->Arg(i))) {
                return false;
            }
        }
    }
    return true;
}

/// Folds equal bit casts, unpacks and ballots after the block's phis into their first copy.
void CleanBlock(Block& block) {
    boost::container::small_vector<Inst*, 8> kept;
    for (Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        if (op != Opcode::BitCastU32F32 && op != Opcode::BitCastF32U32 &&
            op != Opcode::UnpackUint2x32 && op != Opcode::Ballot) {
            continue;
        }
        const auto equal = std::find_if(kept.begin(), kept.end(),
                                        [&](const Inst* k) { return InstructionsEqual(inst, *k); });
        if (equal != kept.end()) {
            inst.ReplaceUsesWithValue(Value{*equal});
        } else {
            kept.push_back(&inst);
        }
    }
}

void MergeCongruentWebs(PhiSimplificationContext& ctx) {
    struct Group {
        std::vector<u32> webs;
        bool queued = false;
    };
    std::unordered_map<u64, Group> groups;
    for (u32 index = 0; index < ctx.webs.size(); ++index) {
        ctx.webs[index].hash = HashWeb(ctx.webs[index], index);
        groups[ctx.webs[index].hash].webs.push_back(index);
    }
    std::vector<Group*> stack;
    for (auto& [hash, group] : groups) {
        if (group.webs.size() > 1) {
            group.queued = true;
            stack.push_back(&group);
        }
    }
    while (!stack.empty()) {
        Group& group = *stack.back();
        stack.pop_back();
        group.queued = false;
        for (std::size_t i = 0; i < group.webs.size(); ++i) {
            const u32 a_index = group.webs[i];
            if (ctx.webs[a_index].merged) {
                continue;
            }
            for (std::size_t j = i + 1; j < group.webs.size(); ++j) {
                const u32 b_index = group.webs[j];
                if (ctx.webs[b_index].merged || !Congruent(ctx, a_index, b_index)) {
                    continue;
                }
                PhiWeb& b = ctx.webs[b_index];
                b.merged = true;
                for (std::size_t m = 0; m < b.members.size(); ++m) {
                    Inst* const from = b.members[m];
                    Inst* const to = ctx.webs[a_index].members[m];
                    const std::vector<IR::Use> uses(from->Uses().begin(), from->Uses().end());
                    for (const IR::Use& use : uses) {
                        Inst* const user = use.user;
                        if (user->IsPhi() && MemberPosition(b, user)) {
                            continue;
                        }
                        if (user->GetOpcode() == Opcode::Void) {
                            continue;
                        }
                        if (user->IsPhi() && user->SccNumber() < ctx.webs.size()) {
                            Group& other = groups[ctx.webs[user->SccNumber()].hash];
                            if (!other.queued) {
                                other.queued = true;
                                stack.push_back(&other);
                            }
                        }
                        user->SetArg(use.operand, Value{to});
                        CleanBlock(*user->GetParent());
                    }
                }
            }
        }
    }
}

} // namespace

void PhiSimplificationPass(IR::Program& program) {
    PhiSimplificationContext ctx;
    CollectPhis(ctx, program);
    if (ctx.phis.empty()) {
        return;
    }
    FindWebs(ctx);
    SinkCommonOps(ctx);
    MergeCongruentWebs(ctx);
}

} // namespace Shader::Optimization
