// The recompiler entry's step order for hull and domain stages. Their tessellation-constants record
// is read from guest memory, so this program maps the system's placement window below 1 TiB and
// stays out of the sanitizer trees.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/low_guest_memory.h"
#include "shader_recompiler/recompiler/recompiler_test_support.h"

namespace Shader::RecompilerTest {
namespace {

constexpr u64 RECORD = 0x200; ///< the record's offset in the guest window

class TessellationEntry : public ::testing::Test {
public:
    void SetUp() override {
        memory.SetUp();
        const TessConstantsBuffer record{16, 16, 7, 0x40, 0x44, 0x100, 0, 0, 0};
        memory.Put(RECORD, &record, sizeof(record));
    }
    void TearDown() override { memory.TearDown(); }

    /// Puts the record's V# in s[4:7] of the stage's user data.
    void BindRecord(Entry& entry) {
        const u64 sharp = memory.At(RECORD);
        user_data.fill(0);
        user_data[4] = static_cast<u32>(sharp);
        user_data[5] = static_cast<u32>(sharp >> 32);
        entry.info.user_data = user_data;
        entry.runtime_info.num_user_data = 8;
        entry.info.flatbuf.assign(user_data.begin(), user_data.end());
    }

    Shader::Testing::LowGuestMemory memory;
    std::array<u32, 16> user_data{};
};

TEST_F(TessellationEntry, HullAndDomainStagesRunTheirTransformsAfterThePreprocessing) {
    {
        Entry hull{HwStage::Hull, SwStage::TessellationControl};
        hull.runtime_info.hull.out_cp_stride = 16;
        hull.runtime_info.hull.in_cp_stride = 16;
        hull.runtime_info.hull.in_cp_count = 4;
        hull.runtime_info.hull.thread_count = 4;
        hull.runtime_info.hull.domain = 2;
        hull.runtime_info.hull.out_region_base = 0x40;
        BindRecord(hull);
        // Each thread writes its patch id as the first dword of its output control point: the
        // output region's base plus the invocation's point times the output stride.
        hull.Run(AssembleGcn(std::string(FIRST_INSTRUCTION) +
                             "s_buffer_load_dword s9, s[4:7], 0x1\n"
                             "s_buffer_load_dword s11, s[4:7], 0x3\n"
                             "s_waitcnt lgkmcnt(0)\n"
                             "v_bfe_u32 v2, v1, 8, 5\n"
                             "v_mul_lo_u32 v3, v2, s9\n"
                             "v_add_i32 v3, vcc, s11, v3\n"
                             "ds_write_b32 v3, v0\n"
                             "s_endpgm\n"));
        EXPECT_EQ(hull.trace.steps,
                  ContractOrder({.logical = SwStage::TessellationControl}));
    }
    {
        Entry domain{HwStage::Vertex, SwStage::TessellationEval};
        domain.runtime_info.domain.out_cp_stride = 16;
        domain.runtime_info.domain.tess_type = 2;
        BindRecord(domain);
        // The first output control point's first dword becomes the position.
        domain.Run(AssembleGcn(std::string(FIRST_INSTRUCTION) +
                               "s_buffer_load_dword s11, s[4:7], 0x3\n"
                               "s_waitcnt lgkmcnt(0)\n"
                               "v_mov_b32 v4, s11\n"
                               "ds_read_b32 v5, v4\n"
                               "s_waitcnt lgkmcnt(0)\n"
                               "exp pos0 v5, v5, v5, v5 done\n"
                               "s_endpgm\n"));
        EXPECT_EQ(domain.trace.steps,
                  ContractOrder({.logical = SwStage::TessellationEval, .clip_planes = true}));
    }
}

} // namespace
} // namespace Shader::RecompilerTest
