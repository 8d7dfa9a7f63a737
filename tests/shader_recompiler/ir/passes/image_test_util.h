#pragma once

// Helpers of the image pass tests: image descriptors (T#) written field by field, and a program
// whose descriptors come from user-data registers, so the flat buffer's first dwords are the
// descriptor words the passes read at compile time.

#include <array>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/image_inst_info.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"
#include "shader_recompiler/profile.h"

namespace Shader::IR::Testing {

/// The fields of an eight-dword image descriptor the recompiler reads.
struct TsharpFields {
    u32 type = 9; ///< 8 1D ... 15 2D multisample array
    u32 data_format = 10;
    u32 number_format = 0;
    u32 width = 4;
    u32 height = 4;
    u32 depth = 0; ///< the depth field (layers - 1 of an array)
    u32 pitch = 0;
    u32 base_level = 0;
    u32 last_level = 0;
    std::array<u32, 4> selects{4, 5, 6, 7};

    std::array<u32, 8> Words() const {
        std::array<u32, 8> w{};
        w[1] = data_format << 20 | number_format << 26;
        w[2] = (width - 1) | (height - 1) << 14;
        w[3] = selects[0] | selects[1] << 3 | selects[2] << 6 | selects[3] << 9 |
               base_level << 12 | last_level << 16 | type << 28;
        w[4] = depth | pitch << 13;
        return w;
    }
};

inline u32 ImageFlags(void (*set)(ImageInstInfo&)) {
    ImageInstInfo flags{};
    set(flags);
    return flags.Raw();
}

/// One block; user-data registers s0..s15 read up front and mirrored in the flat buffer (32
/// dwords), where each test writes its descriptors.
struct ImagePassFixture : ProgramFixture {
    Info info;
    Profile profile;
    Block* b = NewBlock();
    std::array<Inst*, 16> u{};

    ImagePassFixture() {
        program.info = &info;
        info.stage = HwStage::Fragment;
        info.flatbuf.assign(32, 0);
        for (u32 i = 0; i < u.size(); ++i) {
            u[i] = Add(b, Opcode::GetUserData, {Value{static_cast<ScalarReg>(i)}});
        }
    }

    void Store(u32 at, std::span<const u32> words) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            info.flatbuf[at + i] = words[i];
        }
    }
    /// The ImageHandle of the T# in registers r .. r + 7 (r .. r + 3 with `r128`).
    Inst* Handle(u32 r, bool r128 = false) {
        Inst* const low = Add(b, Opcode::CompositeConstructU32x4,
                              {V(u[r]), V(u[r + 1]), V(u[r + 2]), V(u[r + 3])});
        Value high{};
        if (!r128) {
            high = V(Add(b, Opcode::CompositeConstructU32x4,
                         {V(u[r + 4]), V(u[r + 5]), V(u[r + 6]), V(u[r + 7])}));
        }
        return Add(b, Opcode::ImageHandle, {V(low), high});
    }
    /// The S# in registers r .. r + 3.
    Inst* Sampler(u32 r) {
        return Add(b, Opcode::CompositeConstructU32x4,
                   {V(u[r]), V(u[r + 1]), V(u[r + 2]), V(u[r + 3])});
    }
    Inst* VecU32(Value x, Value y, Value z, Value w) {
        return Add(b, Opcode::CompositeConstructU32x4, {x, y, z, w});
    }
    Inst* VecF32(Value x, Value y, Value z, Value w) {
        return Add(b, Opcode::CompositeConstructF32x4, {x, y, z, w});
    }
    /// ImageSampleRaw with the 13 address components (missing ones 0.0).
    Inst* SampleRaw(Inst* handle, Inst* sampler, std::initializer_list<Value> address,
                    u32 flags) {
        std::array<Value, 13> c;
        c.fill(Value{0.0f});
        std::size_t i = 0;
        for (const Value& v : address) {
            c[i++] = v;
        }
        Inst* const a = VecF32(c[0], c[1], c[2], c[3]);
        Inst* const bb = VecF32(c[4], c[5], c[6], c[7]);
        Inst* const cc = VecF32(c[8], c[9], c[10], c[11]);
        return Add(b, Opcode::ImageSampleRaw, {V(handle), V(sampler), V(a), V(bb), V(cc), c[12]},
                   flags);
    }
    /// The user of every result: keeps results alive and shows where uses went.
    Inst* Use(Inst* result) { return Add(b, Opcode::CompositeExtractF32x4, {V(result), Value{0u}}); }

    void Patch() {
        const Optimization::DiscoveryResult result = Optimization::ResourceDiscoverPass(program);
        Optimization::ResourcePatchingPass(info, result, profile);
    }
};

} // namespace Shader::IR::Testing
