// Binding a stage's buffers on lavapipe: V# sizes and invalid descriptors, the aligned offset with
// its push-data byte, clamping to accessible guest memory (logged once per shader and slot), the
// recompiler's own buffer kinds, and slots numbered over the whole pipeline.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"

namespace BufferBindingTest {

using namespace DrawRigTest;
using Shader::SwStage;

constexpr u64 DataAddress = GuestBase + (4ull << 20) + 0x104;
constexpr u64 WindowEnd = GuestBase + GuestSize;

Shader::BufferResource GuestBuffer(u64 base, u32 records, u32 stride = 0, bool written = false) {
    Shader::BufferResource buffer{};
    buffer.sharp.constants = {static_cast<u32>(base),
                              (static_cast<u32>(base >> 32) & 0xFF) | (stride << 16), records, 0};
    buffer.is_written = written ? 1 : 0;
    return buffer;
}

Shader::BufferResource OwnBuffer(u8 kind) {
    Shader::BufferResource buffer{};
    buffer.kind = kind;
    return buffer;
}

u32 CountOf(const std::string& text, const std::string& what) {
    u32 count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count += 1;
    }
    return count;
}

TEST(BufferBindingTest, SizesAndOffsetSplits) {
    struct SizeCase {
        u32 stride;
        u32 records;
        u64 size;
    };
    for (const SizeCase& c : std::vector<SizeCase>{{16, 4, 64},
                                                   {0, 64, 64},
                                                   // The product passes 32 bits: no wrap-around.
                                                   {0x3FFF, 0xFFFFFFFF, 0x3FFFull * 0xFFFFFFFFull},
                                                   {0x100, 0x01000000, 1ull << 32}}) {
        const AmdGpu::BufferDescriptor sharp{{0, c.stride << 16, c.records, 0}};
        EXPECT_EQ(sharp.Size(), c.size) << c.stride << " x " << c.records;
    }
    const AmdGpu::BufferDescriptor high{{0x89ABCDEF, 0xFFFF'FF12, 0, 0}};
    EXPECT_EQ(high.Base(), 0x12'89AB'CDEFull); // 40 bits: dword 1 bits 8 up are not address

    struct SplitCase {
        u64 offset;
        u64 alignment;
        u64 aligned;
        u32 misalignment;
    };
    for (const SplitCase& c : std::vector<SplitCase>{
             {1044, 64, 1024, 20}, {300, 256, 256, 44}, {300, 16, 288, 12}, {4096, 256, 4096, 0}}) {
        const Vulkan::BindingOffset split = Vulkan::SplitBindingOffset(c.offset, c.alignment);
        EXPECT_EQ(split.aligned, c.aligned) << c.offset << " at " << c.alignment;
        EXPECT_EQ(split.misalignment, c.misalignment) << c.offset << " at " << c.alignment;
    }
}

TEST(BufferBindingTest, GuestBuffersBindAlignedWithTheirOffsetByte) {
    DrawRig rig;
    auto& r = rig.R();
    const u64 alignment = rig.instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    Shader::Info fs{};
    fs.stage = Shader::HwStage::Fragment;
    fs.buffers.push_back(GuestBuffer(DataAddress, 4, 16));
    Shader::BufferResource typed = GuestBuffer(DataAddress, 64);
    typed.sharp.constants[3] = 0x40000000; // type bits 01: not a buffer
    fs.buffers.push_back(typed);
    Shader::BufferResource unlocated = GuestBuffer(DataAddress, 64);
    unlocated.sharp.locations[2] = Shader::UNFLATTENED_LOCATION;
    fs.buffers.push_back(unlocated);
    fs.buffers.push_back(GuestBuffer(DataAddress + 8, 32, 0, true));
    Shader::Info vs{};
    vs.stage = Shader::HwStage::Vertex;
    vs.buffers.push_back(GuestBuffer(DataAddress + 0x21, 8));
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Fragment)] = &fs;
    stages[static_cast<u32>(SwStage::Vertex)] = &vs;

    ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
    const Vulkan::PipelineBindings& b = r.Bindings();
    ASSERT_EQ(b.write_count, 5u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(b.writes[i].dstBinding, i);
        EXPECT_EQ(b.writes[i].descriptorType, vk::DescriptorType::eStorageBuffer);
        EXPECT_EQ(b.writes[i].pBufferInfo, &b.buffer_infos[i]);
    }
    // Slot 0: 64 bytes, bound from the alignment below it.
    ASSERT_EQ(b.buffer_accesses.size(), 3u);
    const Vulkan::BufferAccess& first = b.buffer_accesses[0];
    EXPECT_EQ(first.size, 64u);
    EXPECT_FALSE(first.written);
    EXPECT_EQ(b.buffer_infos[0].buffer, first.buffer->Handle());
    EXPECT_EQ(b.buffer_infos[0].offset, first.offset - first.offset % alignment);
    EXPECT_EQ(b.buffer_infos[0].range, 64 + first.offset % alignment);
    EXPECT_EQ(b.push_data.buf_offsets[0], first.offset % alignment);
    // Slots 1 and 2: the invalid V# binds null and leaves its byte zero.
    for (u32 slot : {1u, 2u}) {
        EXPECT_EQ(b.buffer_infos[slot].buffer, vk::Buffer{}) << slot;
        EXPECT_EQ(b.buffer_infos[slot].range, VK_WHOLE_SIZE) << slot;
        EXPECT_EQ(b.push_data.buf_offsets[slot], 0u) << slot;
    }
    // Slot 3 is written; slot 4 is the vertex stage's, after the fragment stage's four.
    EXPECT_TRUE(b.buffer_accesses[1].written);
    EXPECT_EQ(b.push_data.buf_offsets[3], b.buffer_accesses[1].offset % alignment);
    EXPECT_EQ(b.buffer_accesses[2].size, 8u);
    EXPECT_EQ(b.push_data.buf_offsets[4], b.buffer_accesses[2].offset % alignment);
    EXPECT_NE(b.push_data.buf_offsets[4], 0u); // 0x21 past an aligned address
    r.CommitResourceAccesses(false);
}

TEST(BufferBindingTest, RangesAreClampedToAccessibleMemoryAndLoggedOnce) {
    DrawRig rig;
    auto& r = rig.R();
    Shader::Info cs{};
    cs.stage = Shader::HwStage::Compute;
    cs.program_hash = 0xC1A3'0000'0001;
    cs.buffers.push_back(GuestBuffer(WindowEnd - 0x100, 0x400));    // 0x100 bytes accessible
    cs.buffers.push_back(GuestBuffer(WindowEnd + 0x100000, 0x40));  // none accessible
    cs.buffers.push_back(GuestBuffer((u64{1} << 40) - 0x10, 0x40)); // at the top of the space
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Compute)] = &cs;

    testing::internal::CaptureStderr();
    for (u32 round = 0; round < 2; ++round) {
        ASSERT_TRUE(r.BindStageResources(stages, true, &cs));
        const Vulkan::PipelineBindings& b = r.Bindings();
        ASSERT_EQ(b.buffer_accesses.size(), 1u);
        EXPECT_EQ(b.buffer_accesses[0].size, 0x100u);
        EXPECT_EQ(b.buffer_infos[1].buffer, vk::Buffer{}); // a clamped size of 0 binds null
        EXPECT_EQ(b.buffer_infos[2].buffer, vk::Buffer{});
        r.CommitResourceAccesses(true);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(log, "Clamped size from 1024 to 256 for stage 0xc1a300000001"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Clamped size from 64 to 0"), 2u) << log; // slots 1 and 2, once each
}

TEST(BufferBindingTest, TheRecompilersOwnBuffersComeFromTheirSources) {
    DrawRig rig;
    auto& r = rig.R();
    VideoCore::BufferCache& cache = r.GetBufferCache();
    Shader::Info cs{};
    cs.stage = Shader::HwStage::Compute;
    cs.flatbuf = {0x11, 0x22, 0x33, 0x44, 0x55};
    for (u8 kind = 1; kind <= 6; ++kind) {
        cs.buffers.push_back(OwnBuffer(kind));
    }
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Compute)] = &cs;
    // Two groups of 1024 bytes of LDS (LDS_SIZE 2 in units of 512 bytes).
    auto& compute = r.OwnComputeRegisters();
    compute[1] = 2;
    compute[2] = 1;
    compute[3] = 1;
    compute[0x13] = 2u << 15;
    // No user clip plane enabled: null; the plane registers hold a pattern.
    for (u32 i = 0; i < 24; ++i) {
        rig.Reg(0xA16F + i) = 0xC0DE0000 + i;
    }
    rig.Reg(0xA204) = 0;

    ASSERT_TRUE(r.BindStageResources(stages, true, &cs));
    const Vulkan::PipelineBindings& b = r.Bindings();
    VideoCore::StreamBuffer& stream = cache.GetStreamBuffer();
    const u8* ring = stream.MappedSpan().data();
    ASSERT_EQ(b.write_count, 6u);
    // Flattened resource table: its words copied into the stream buffer.
    EXPECT_EQ(b.buffer_infos[0].buffer, stream.Handle());
    ASSERT_EQ(b.buffer_infos[0].range, 20u);
    EXPECT_EQ(std::memcmp(ring + b.buffer_infos[0].offset, cs.flatbuf.data(), 20), 0);
    EXPECT_EQ(b.buffer_infos[1].buffer, cache.GetBdaPageTable().Handle());
    EXPECT_EQ(b.buffer_infos[2].buffer, cache.GetFaultManager().GetFaultBuffer().Handle());
    EXPECT_EQ(b.buffer_infos[3].buffer, cache.GetGdsBuffer().Handle());
    // Shared memory: groups x LDS bytes, zeroed.
    EXPECT_EQ(b.buffer_infos[4].buffer, stream.Handle());
    ASSERT_EQ(b.buffer_infos[4].range, 2048u);
    const std::vector<u8> zeros(2048, 0);
    EXPECT_EQ(std::memcmp(ring + b.buffer_infos[4].offset, zeros.data(), 2048), 0);
    EXPECT_EQ(b.buffer_infos[5].buffer, vk::Buffer{});
    EXPECT_TRUE(b.buffer_accesses.empty()); // none of them is a tracked guest range
    r.CommitResourceAccesses(true);

    // Plane 3 enabled: all six planes are copied.
    rig.Reg(0xA204) = 1u << 3;
    ASSERT_TRUE(r.BindStageResources(stages, true, &cs));
    ASSERT_EQ(r.Bindings().buffer_infos[5].range, 96u);
    std::array<u32, 24> planes{};
    std::memcpy(planes.data(), ring + r.Bindings().buffer_infos[5].offset, 96);
    for (u32 i = 0; i < 24; ++i) {
        EXPECT_EQ(planes[i], 0xC0DE0000 + i);
    }
    r.CommitResourceAccesses(true);

    // Shared memory past the stream buffer drops the dispatch, with one warning per shader.
    compute[1] = 0x10000;
    compute[2] = 0x100;
    compute[0x13] = 0x1FFu << 15;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.BindStageResources(stages, true, &cs));
    EXPECT_FALSE(r.BindStageResources(stages, true, &cs));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(log, "does not fit the stream buffer"), 1u) << log;
    r.CommitResourceAccesses(true);
}

} // namespace BufferBindingTest
