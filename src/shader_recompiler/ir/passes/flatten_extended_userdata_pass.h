#pragma once

// Flattening of extended user data: every constant read behind a user-data pointer gets a slot
// in the shader's flat buffer, and a generated walker copies the slots' dwords from guest memory
// whenever the flat buffer is refreshed. The state here is shared by the pass, the walker
// generator and its offset code.

#include <map>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/passes/srt_gvn_table.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

class WalkerCodeArea;

/// The flat reads through one pointer, by their offset: immediate offsets first, in ascending
/// order, then computed offsets in program order.
class PointerUserList {
public:
    struct Entry {
        IR::Value offset;
        IR::Inst* read;
    };

    /// Adds `read` under `offset`. An immediate offset that is present already is taken over by
    /// the later read; the earlier read then shares the later one's slot (both name the same
    /// dword of the same table). A computed offset always makes a new entry; `order` is its
    /// position in the program.
    void Insert(const IR::Value& offset, IR::Inst* read, u64 order);

    /// The entries in key order.
    [[nodiscard]] std::vector<Entry> Entries() const;

    /// The reads that an immediate key's later read took over, by the read that holds the key.
    [[nodiscard]] const std::multimap<IR::Inst*, IR::Inst*>& TakenOver() const {
        return taken_over_;
    }

private:
    std::map<u32, IR::Inst*> immediates_;
    std::multimap<u64, Entry> computed_;
    std::multimap<IR::Inst*, IR::Inst*> taken_over_;
};

struct FlattenState {
    SrtGvnTable gvn;
    /// By pointer instruction: the instruction that gives the low half of a table address.
    std::unordered_map<IR::Inst*, PointerUserList> pointer_users;
    /// Root pointers by user-data register, ascending.
    std::map<u32, IR::Inst*> srt_roots;
    /// By value number: the first instruction met with it.
    std::unordered_map<u32, IR::Inst*> canonical;
    /// The next free slot while the walker is generated.
    u16 next_flatbuf_off_dw{};
};

/// The flat-buffer slot of a ReadConst (flags bits 0-15) or ReadConstBuffer (bits 48-63); 0 means
/// none. Any other opcode stops the process.
[[nodiscard]] u16 GetFlatbufOffset(const IR::Inst& inst);
void SetFlatbufOffset(IR::Inst& inst, u16 offset);

/// Folds a 64-bit address addition (p + d, with the carry into the high half) into the dword
/// offsets of the constant reads at that address: they read at p, offset + (d >> 2). Does nothing
/// unless `inst` is such a ReadConst and every user of its address is a ReadConst taking it as
/// its address.
void SimplifyReadConstAddressAdd(IR::Inst& inst);

/// FlattenExtendedUserdataPass (ir_passes.h) with the walker generated into `area` rather than
/// the process's code area.
void FlattenExtendedUserdataPass(IR::Program& program, WalkerCodeArea& area);

} // namespace Shader::Optimization
