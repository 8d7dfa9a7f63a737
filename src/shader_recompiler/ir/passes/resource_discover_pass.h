#pragma once

// Resource discovery: the list of every instruction that reaches a buffer, image, sampler or the
// global data share, with the IR values that supply the dwords of its descriptors. Resource
// patching numbers and binds the resources from this list.

#include <array>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

/// Where the dwords of one descriptor come from: source i supplies dword i (an instruction
/// result or an immediate).
struct SharpSources {
    static constexpr u32 MAX_SOURCES = 8;

    std::array<IR::Value, MAX_SOURCES> sources{};
    u32 count{};
    /// The rewrite the shader applied to the descriptor before using it (None: none).
    SharpPattern pattern{};
    /// Dword1OrImmediate: the immediate or-ed into dword 1.
    u32 pattern_immediate{};
    /// DisableAnisoLod0: the value whose bits 12 to 19 decide whether the ratio is cleared.
    IR::Value pattern_value{};
};

struct DiscoveredResource {
    IR::Inst* inst{};
    SharpSources sharp;   ///< the buffer or image descriptor; empty for data-share accesses
    SharpSources sampler; ///< the sampler descriptor of an ImageSampleRaw; empty otherwise
};

/// In program order; the same descriptor used twice gives two records.
using DiscoveryResult = boost::container::small_vector<DiscoveredResource, 32>;

/// Walks the program's blocks in list order and lists every buffer access (constant-buffer reads
/// included), every global-data-share access and every image instruction that reads a
/// descriptor. Changes nothing but the `sharp_source` mark of the constant-buffer reads that
/// yield descriptor dwords. The records point at instructions of the program, which must stay in
/// place until resource patching has run.
[[nodiscard]] DiscoveryResult ResourceDiscoverPass(IR::Program& program);

/// Marks every ReadConstBuffer among the sources as a descriptor source (flags bit 24).
/// Immediates and empty values pass; a constant read or user-data read passes; any other
/// producer stops the process: the recompiler cannot tell where such a descriptor lives.
void MarkReadConstBufferSharpSources(const SharpSources& sources);

/// Appends the record of one image instruction (its first argument an ImageHandle): the image
/// descriptor's sources and, for ImageSampleRaw, the sampler's, with the descriptor rewrites
/// that shaders apply recognised.
void DiscoverImageSharp(IR::Inst& inst, DiscoveryResult& result);

/// ReadConstBuffer and every buffer load, store and atomic (formatted ones included).
[[nodiscard]] bool IsBufferAccess(IR::Opcode op);

/// The image instructions that read a descriptor: samples, queries, reads, writes and atomics.
[[nodiscard]] bool IsImageAccess(IR::Opcode op);

/// DataAppend, DataConsume, and the shared-memory accesses that go to the global data share (a
/// nonzero low flags byte).
[[nodiscard]] bool IsGdsAccess(const IR::Inst& inst);

/// Flags bit of a ReadConstBuffer that yields a descriptor dword.
inline constexpr u64 SHARP_SOURCE_BIT = u64{1} << 24;

} // namespace Shader::Optimization
