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
/// an entry whose used types, written and formatted flags are the union), the second reads each
/// V# at compile time and rewrites addresses, then patches the GDS accesses (their buffer comes
/// after every guest buffer). Image records are left to the image binding. A full buffer list
/// throws std::bad_alloc; a descriptor with more than four sources stops the process.
void ResourcePatchingPass(Info& info, const DiscoveryResult& result, const Profile& profile);

/// The flat-buffer location of a descriptor dword's producer: a user-data register's number, a
/// constant-buffer read's or constant read's flat-buffer slot; a read that was not flattened
/// gives UNFLATTENED_LOCATION with a warning.
[[nodiscard]] u16 SharpLocationFromSource(const IR::Inst& inst);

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

} // namespace Shader::Optimization
