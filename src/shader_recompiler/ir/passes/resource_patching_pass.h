#pragma once

// Resource patching: numbers the buffers found by resource discovery, replaces every buffer
// access's descriptor by its binding number and its GCN address parts by an element index, and
// moves the global-data-share accesses onto one storage buffer.

#include <array>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

/// Two walks over the discovery list in order: the first binds every buffer (equal recipes share
/// an entry whose used types, written and formatted flags are the union) and every image and
/// sampler, the second reads each V# at compile time and rewrites addresses, patches the GDS
/// accesses (their buffer comes after every guest buffer) and the image arguments. A full buffer,
/// image, sampler or FMASK list throws std::bad_alloc; a descriptor with more than four sources
/// stops the process.
void ResourcePatchingPass(Info& info, const DiscoveryResult& result, const Profile& profile);

/// The flat-buffer location of a descriptor dword's producer: a user-data register's number, a
/// constant-buffer read's or constant read's flat-buffer slot; a read that was not flattened
/// gives UNFLATTENED_LOCATION with a warning.
[[nodiscard]] u16 SharpLocationFromSource(const IR::Inst& inst);

/// The recipe of an N-dword descriptor from its sources: an immediate source is a constant, an
/// instruction result a location. The caller makes sure that at most N sources exist.
template <std::size_t N>
[[nodiscard]] SharpLocation<N> SharpLocationFromSources(const SharpSources& sources) {
    SharpLocation<N> sharp{};
    for (u32 i = 0; i < sources.count && i < N; ++i) {
        const IR::Value& source = sources.sources[i];
        if (source.IsImmediate()) {
            sharp.constants[i] = source.U32();
            continue;
        }
        sharp.locations[i] = SharpLocationFromSource(*source.Inst());
        sharp.location_mask |= static_cast<u8>(1u << i);
    }
    return sharp;
}

/// The element index (in units of the access size) of a buffer access whose argument 1 is the
/// {index, offset, scalar offset} triple, for the V# `sharp` with its `stride`; instructions go
/// before `ir`'s insertion point. Thread-id addressing outside compute stops the process.
[[nodiscard]] IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst,
                                             const Info& info, const std::array<u32, 4>& sharp,
                                             u32 stride);

/// Rewrites one GDS access (a shared-memory access with a nonzero low flags byte, DataAppend or
/// DataConsume) into buffer instructions on the GDS buffer entry, finding or appending it, and
/// removes the per-lane offset idiom around append and consume counters.
void PatchGlobalDataShareAccess(IR::Inst& inst, Info& info);

/// Binds the image (and for ImageSampleRaw the sampler) of one image instruction's record and sets
/// its argument 0 to the binding value: the image's index in the Info's list, or-ed with the
/// sampler's index << 16. Equal recipes share entries. An FMASK access gets no binding: its uses
/// take the identity sample map's constants and it becomes Void. A storage write or atomic with
/// an explicit mip on a host without level addressing binds its image per level or at the
/// constant level. Stops on a mip fix-up of a multisampled T#, an FMASK write, and an FMASK query
/// of an immediate descriptor.
void PatchImageSharp(const DiscoveredResource& record, Info& info, const Profile& profile);

/// Rewrites one bound image instruction into the form the backend emits: ImageSampleRaw becomes
/// a sample, gather, gradient or multisampled read with separate operands (inserted before it; its
/// uses move there); storage reads, writes, atomics and the lod query take coordinates, mip and
/// sample as operands, with a storage image's selects and number conversion applied in the
/// shader. ImageQueryDimensions stays as it is.
void PatchImageArgs(IR::Inst& inst, const Info& info);

} // namespace Shader::Optimization
