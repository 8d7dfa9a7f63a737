#pragma once

// The flags word of every IR buffer load, store and atomic: the addressing and format bits of the
// GCN buffer instruction it came from.

#include <bit>

#include "common/types.h"

namespace Shader::IR {

struct BufferInstInfo {
    u32 index_enable : 1;       ///< the address's index component is used (IDXEN)
    u32 offset_enable : 1;      ///< the address's per-lane offset component is used (OFFEN)
    u32 inst_offset : 12;       ///< the instruction's unsigned byte offset (OFFSET)
    u32 system_coherent : 1;    ///< SLC
    u32 globally_coherent : 1;  ///< GLC
    u32 typed : 1;              ///< typed or format access (loads and stores only)
    u32 inst_data_format : 4;   ///< DFMT of a typed access; 0 when the instruction gives none
    u32 inst_number_format : 3; ///< NFMT of a typed access
    u32 reserved : 8;           ///< always zero

    [[nodiscard]] u32 Raw() const noexcept { return std::bit_cast<u32>(*this); }
    static BufferInstInfo FromRaw(u32 raw) noexcept { return std::bit_cast<BufferInstInfo>(raw); }
};
static_assert(sizeof(BufferInstInfo) == 4);

} // namespace Shader::IR
