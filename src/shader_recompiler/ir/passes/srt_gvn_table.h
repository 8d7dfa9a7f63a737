#pragma once

// Value numbers for the flattening of extended user data: instructions that compute the same
// value from the same inputs (constant reads of one address and offset, the same user-data
// register, the same offset arithmetic) get one number, so their reads share one flat-buffer slot.

#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

class SrtGvnTable {
public:
    /// The number of `inst`: the one already given, else a new one (ComputeInstValueNumber).
    u32 ValueNumber(IR::Inst* inst);

    /// Numbers `inst`, which has none yet (else the process stops). Constant reads, user-data
    /// reads, 64-bit address composites and the twelve offset operations are numbered by
    /// {opcode, low flags word, argument numbers}; anything else gets a number of its own.
    friend u32 ComputeInstValueNumber(SrtGvnTable& table, IR::Inst* inst);

private:
    struct ValueHash {
        std::size_t operator()(const IR::Value& value) const { return value.Hash(); }
    };
    using Key = boost::container::small_vector<u32, 8>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };

    u32 NewNumber() { return next_number++; }

    std::unordered_map<IR::Value, u32, ValueHash> value_numbers;
    std::unordered_map<Key, u32, KeyHash> expressions;
    u32 next_number{};
};

u32 ComputeInstValueNumber(SrtGvnTable& table, IR::Inst* inst);

/// The twelve 32-bit operations that offsets of constant reads are computed with; the walker can
/// recompute exactly these.
bool IsSrtOffsetOperation(IR::Opcode op);

} // namespace Shader::Optimization
