#pragma once

// Helpers of the flattening and walker tests: a program of one block whose Info views sixteen
// user-data dwords, with tables in test memory that the walker reads natively.

#include <array>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"
#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader::IR::Testing {

struct SrtFixture : ProgramFixture {
    Info info{};
    std::array<u32, 16> user{};
    Block* b = NewBlock();

    SrtFixture() {
        program.info = &info;
        info.user_data = user;
        info.program_hash = 0x5A7;
        // Every walker these tests make is checked against the templates.
        Optimization::GetWalkerCodeArea().verify_generated = true;
    }

    Inst* UserData(u32 reg) { return Add(b, Opcode::GetUserData, {Value{static_cast<ScalarReg>(reg)}}); }
    Inst* Address(Value low, Value high) {
        return Add(b, Opcode::CompositeConstructU32x2, {low, high});
    }
    /// The 64-bit address in user-data dwords reg and reg + 1.
    Inst* UserAddress(u32 reg) { return Address(V(UserData(reg)), V(UserData(reg + 1))); }
    Inst* Read(Inst* address, Value offset) { return Add(b, Opcode::ReadConst, {V(address), offset}); }
    Inst* Op(Opcode op, std::initializer_list<Value> args) { return Add(b, op, args); }

    /// Points user-data dwords reg and reg + 1 at `table`.
    void PointAt(u32 reg, const void* table) {
        const u64 address = reinterpret_cast<u64>(table);
        user[reg] = static_cast<u32>(address);
        user[reg + 1] = static_cast<u32>(address >> 32);
    }

    void Run() {
        ComputePostOrder();
        Optimization::FlattenExtendedUserdataPass(program);
    }

    static u16 Slot(const Inst* read) { return Optimization::GetFlatbufOffset(*read); }
    /// The dword the flat buffer holds for `read`.
    u32 Flat(const Inst* read) const { return info.flatbuf.at(Slot(read)); }
};

/// Dwords whose values tell their table and index apart.
inline std::vector<u32> MakeTable(u32 tag, u32 count) {
    std::vector<u32> table(count);
    for (u32 i = 0; i < count; ++i) {
        table[i] = (tag << 16) | i;
    }
    return table;
}

} // namespace Shader::IR::Testing
