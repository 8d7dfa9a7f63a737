#pragma once

// The reference side of the translator tests: the registers of one 64-lane wave, moved into and
// out of the IR evaluator, and a model of what vector instructions do to them, written from the
// GCN instruction set's definitions (not from the translator): all sources are read before any
// result is written, vector results land in active lanes only, and a lane mask written to a scalar
// destination has 0 for inactive lanes.
//
// Input modifiers on integer sources act on the sign bit of the value (bit 31, or bit 63 of a
// 64-bit source): abs clears it, then neg flips it. Output modifiers do not touch integer results.

#include <array>
#include <bit>
#include <functional>
#include <random>
#include <string>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/frontend/translate/gcn_asm.h"

namespace Shader::Gcn::TranslatorTest {

/// The bit pattern of a float, and the float of a bit pattern.
inline u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}
inline f32 Float(u32 bits) {
    return std::bit_cast<f32>(bits);
}

inline constexpr u32 WAVE_LANES = 64;

struct WaveState {
    std::array<u32, 104> sgpr{};
    std::array<std::array<u32, WAVE_LANES>, 256> vgpr{}; ///< [register][lane]
    u64 vcc{};
    u64 exec{~0ull};
    u32 m0{};

    /// Sets a vector register to `value` in every lane.
    void SetVgpr(u32 reg, u32 value) { vgpr.at(reg).fill(value); }

    void LoadInto(IR::Testing::Evaluator& eval) const;
    static WaveState ReadFrom(const IR::Testing::Evaluator& eval);
};

/// The differences between two states, one per line (at most a few); empty when they agree.
std::string Differences(const WaveState& expected, const WaveState& actual);

/// A state whose registers hold edge values (0, 1, sign and shift boundaries) and random words,
/// with a random VCC and M0; EXEC stays all ones.
WaveState RandomWaveState(std::mt19937& rng);

/// A state whose registers, VCC and M0 take successive values of `word`; EXEC stays all ones.
WaveState FillWaveState(const std::function<u32()>& word);

/// Applies `inst` to `state` when the model knows its opcode; false otherwise (state unchanged).
bool ExecuteModel(WaveState& state, const AsmInstruction& inst);

/// The float, conversion, comparison and lane-selection part of ExecuteModel: `state` is written,
/// `before` holds the registers as the instruction found them.
bool ExecuteFloatModel(WaveState& state, const WaveState& before, const AsmInstruction& inst);

} // namespace Shader::Gcn::TranslatorTest
