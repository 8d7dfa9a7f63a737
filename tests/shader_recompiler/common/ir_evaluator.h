#pragma once

// A reference evaluator for IR: runs one block, or a whole program, on immediates and on the
// inputs the test sets (registers, attributes, user data, one byte buffer per handle), for one or
// up to 64 lanes (the lane operations see every lane). Tests of the IR, the passes and the
// translator compare what their IR computes with what they expect through it; pass tests compare
// the stores and outputs of a program before and after a pass.
//
// A whole program runs either over its block graph (before structurisation: a block with two
// successors takes the first when its condition holds) or over its syntax list (after it: each
// block node continues as the node after it says, as the SPIR-V backend emits it). Each phi takes
// the operand of the edge taken; registers, goto variables and virtual registers keep their values
// across blocks. Branches must be uniform over the lanes. Every instruction run counts as a step,
// and a run past the step limit is an error, so a runaway loop never hangs a test.
//
// Operations whose result the host leaves undefined (a float-to-integer conversion out of range,
// an unknown opcode) are reported as errors rather than given a made-up value.

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR::Testing {

/// One lane's value of an instruction: up to four 64-bit components (vectors use one per lane of
/// the vector; 32-bit and smaller types in the low bits).
struct LaneValue {
    Type type{Type::Void};
    std::array<u64, 4> c{};

    [[nodiscard]] u32 U32(std::size_t i = 0) const { return static_cast<u32>(c[i]); }
    [[nodiscard]] u64 U64(std::size_t i = 0) const { return c[i]; }
    [[nodiscard]] bool U1() const { return c[0] != 0; }
    [[nodiscard]] f32 F32(std::size_t i = 0) const;
    [[nodiscard]] f64 F64(std::size_t i = 0) const;
};

/// Raised for an operation the evaluator cannot give a defined result for.
class EvaluationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Evaluator {
public:
    static constexpr u32 MAX_LANES = 64;

    explicit Evaluator(u32 num_lanes = 1);

    // Inputs (all lanes unless a lane is given)
    void SetScalarReg(u32 reg, u32 value);
    void SetVectorReg(u32 reg, u32 lane, u32 value);
    void SetUserData(u32 reg, u32 value);
    void SetAttribute(Attribute attribute, u32 comp, u32 lane, f32 value);
    void SetAttributeU32(Attribute attribute, u32 comp, u32 lane, u32 value);
    /// The value at vertex 1 or 2 of the primitive that GetAttribute with that vertex index reads
    /// (index 0 reads the value SetAttribute gave).
    void SetVertexAttribute(Attribute attribute, u32 comp, u32 vertex, u32 lane, f32 value);
    /// Lanes whose bit is set are active (all by default).
    void SetExecMask(u64 mask);
    /// The byte buffer that buffer accesses with handle `handle` (a U32 immediate) address.
    std::vector<u8>& Buffer(u32 handle);
    /// The bytes at the 64-bit address `address` that ReadConst reads (dword offsets from it);
    /// ReadConstBuffer reads Buffer(the descriptor's first word) at the same dword offsets.
    std::vector<u8>& ConstantMemory(u64 address);
    /// The workgroup's shared memory (byte addresses); the global data share is a second array.
    std::vector<u8>& SharedMemory(bool is_gds = false);
    void SetM0(u32 value);
    /// The scalar condition code that `lane` starts with (false by default).
    void SetScc(u32 lane, bool value);
    /// The two halves of VCC as a lane mask (SetVccLo/SetVccHi read and write them whole).
    void SetVccLo(u32 value);
    void SetVccHi(u32 value);

    /// Runs every instruction of `block` in order. Throws EvaluationError on an unsupported
    /// opcode or an undefined result.
    void Run(const Block& block);

    /// Runs the block graph from `entry` until a block without successors has run.
    void RunGraph(const Block& entry);
    /// Runs the program a syntax list describes, from its first block node to a Return node.
    void RunSyntaxList(const AbstractSyntaxList& syntax_list);
    /// The number of instructions a whole-program run may execute (1,000,000 by default).
    void SetStepLimit(u64 limit) { step_limit_ = limit; }
    [[nodiscard]] u64 Steps() const { return steps_; }

    /// The value `value` has in `lane` (an immediate, or the result computed by Run).
    [[nodiscard]] LaneValue Get(const Value& value, u32 lane = 0) const;

    // Outputs
    [[nodiscard]] u32 ScalarReg(u32 reg) const;
    [[nodiscard]] u32 VectorReg(u32 reg, u32 lane) const;
    [[nodiscard]] f32 AttributeOut(Attribute attribute, u32 comp, u32 lane) const;
    [[nodiscard]] bool Scc(u32 lane) const;
    [[nodiscard]] u32 M0() const;
    /// The active-lane mask, as SetExec instructions left it.
    [[nodiscard]] u64 ExecMask() const;
    /// The lanes discarded: by a Discard while active, by a DiscardCond whose condition held
    /// (active or not).
    [[nodiscard]] u64 DiscardedMask() const { return discarded_mask_; }
    [[nodiscard]] u32 VccLo() const;
    [[nodiscard]] u32 VccHi() const;

private:
    LaneValue Evaluate(const Inst& inst, u32 lane);
    /// Runs `block` entered from `pred` (null at the entry): its phis together, then the rest.
    void RunBlock(const Block& block, const Block* pred);
    void Step();
    /// The condition's value, which every active lane must agree on.
    bool UniformCondition(const Value& cond) const;
    LaneValue Arg(const Inst& inst, std::size_t index, u32 lane) const;

    u32 num_lanes_;
    u64 exec_mask_{~0ULL};
    u64 discarded_mask_{};
    std::array<u32, NUM_SCALAR_REGS> sgprs_{};
    std::vector<std::array<u32, NUM_VECTOR_REGS>> vgprs_;
    std::array<u32, 16> user_data_{};
    std::map<std::tuple<u64, u32, u32>, u32> attributes_in_;
    std::map<std::tuple<u64, u32, u32>, u32> attributes_out_;
    std::map<std::tuple<u64, u32, u32, u32>, u32> vertex_attributes_;
    std::map<u32, std::vector<u8>> buffers_;
    std::map<u64, std::vector<u8>> constants_;
    std::vector<u8> shared_;
    std::vector<u8> gds_;
    std::array<bool, MAX_LANES> scc_{};
    std::array<bool, MAX_LANES> vcc_{};
    u32 vcc_lo_{};
    u32 vcc_hi_{};
    u32 m0_{};
    std::map<const Inst*, std::vector<LaneValue>> results_;
    std::map<u32, std::array<bool, MAX_LANES>> goto_variables_;
    std::map<std::pair<u32, Type>, std::vector<LaneValue>> virtual_regs_;
    u64 step_limit_{1'000'000};
    u64 steps_{};
};

} // namespace Shader::IR::Testing
