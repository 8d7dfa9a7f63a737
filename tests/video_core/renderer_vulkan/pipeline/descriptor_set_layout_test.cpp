// Layout numbering as a table on synthetic shader infos: binding numbers, types, counts and stage
// masks; per-mip images; the push-descriptor threshold; the debug name; and the compute subgroup
// decision on synthetic device properties.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline/descriptor_set_layout.h"
#include "video_core/renderer_vulkan/pipeline/fake_sharp_reader.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"

namespace {

using PipelineTest::FakeSharpReader;
using Type = vk::DescriptorType;

// Each layout test builds shader infos by hand, puts them into stage slots, has
// PlanDescriptorSetLayout number their resources and compares the resulting bindings with a
// written table. Plain structures go in and come out, so no device is needed. Mip levels come from
// a FakeSharpReader keyed by the address of an image inside the info, so an info's images must be
// sized before descriptors are registered for them. The last two tests apply the same table style
// to the debug name and the subgroup size.
struct Row {
    u32 binding;
    Type type;
    u32 count;
    VkShaderStageFlags stages;
};

std::vector<Row> Rows(const Vulkan::DescriptorLayoutPlan& plan) {
    std::vector<Row> rows;
    for (const vk::DescriptorSetLayoutBinding& binding : plan.bindings) {
        // Row has no field for immutable samplers, so their absence is checked while converting.
        EXPECT_EQ(binding.pImmutableSamplers, nullptr);
        rows.push_back({binding.binding, binding.descriptorType, binding.descriptorCount,
                        static_cast<VkShaderStageFlags>(binding.stageFlags)});
    }
    return rows;
}

void ExpectRows(const Vulkan::DescriptorLayoutPlan& plan, const std::vector<Row>& expected) {
    const std::vector<Row> rows = Rows(plan);
    // ASSERT_EQ returns from this helper only: it keeps the loop from indexing past the shorter
    // list, while the calling test continues.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The printed index is the position in the list, which differs from the binding number
        // once an earlier image takes several numbers.
        EXPECT_EQ(rows[i].binding, expected[i].binding) << "binding " << i;
        EXPECT_EQ(rows[i].type, expected[i].type) << "binding " << i;
        EXPECT_EQ(rows[i].count, expected[i].count) << "binding " << i;
        EXPECT_EQ(rows[i].stages, expected[i].stages) << "binding " << i;
    }
}

Shader::Info MakeInfo(Shader::HwStage hw, Shader::SwStage sw, u32 buffers, u32 images,
                      u32 samplers) {
    Shader::Info info;
    info.stage = hw;
    info.logical_stage = sw;
    info.buffers.resize(buffers);
    info.images.resize(images);
    info.samplers.resize(samplers);
    return info;
}

// The slot comes from the logical stage, so the order of the list has no effect and a second info
// of the same logical stage would replace the first. Only pointers are stored, so the infos must
// outlive the result.
Vulkan::StageInfos Slots(std::initializer_list<const Shader::Info*> infos) {
    Vulkan::StageInfos stages{};
    for (const Shader::Info* info : infos) {
        stages[static_cast<u32>(info->logical_stage)] = info;
    }
    return stages;
}

TEST(DescriptorSetLayout, ComputeBuffersThenImagesThenSamplers) {
    Shader::Info cs =
        MakeInfo(Shader::HwStage::Compute, Shader::SwStage::Compute, 2, 1, 1);
    // A written image is expected as a storage image; the images left at their defaults in the
    // graphics test are expected as sampled images.
    cs.images[0].is_written = 1;
    FakeSharpReader reader;
    const Vulkan::DescriptorLayoutPlan plan = Vulkan::PlanDescriptorSetLayout(Slots({&cs}), 32, reader);
    ExpectRows(plan, {{0, Type::eStorageBuffer, 1, 0x20},
                      {1, Type::eStorageBuffer, 1, 0x20},
                      {2, Type::eStorageImage, 1, 0x20},
                      {3, Type::eSampler, 1, 0x20}});
    EXPECT_EQ(plan.descriptor_count, 4u);
    EXPECT_TRUE(plan.uses_push_descriptors);
    EXPECT_EQ(reader.reads, 0) << "only per-mip images read their descriptor";
}

TEST(DescriptorSetLayout, GraphicsNumbersTheFragmentStageFirst) {
    const Shader::Info vs = MakeInfo(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 2, 0, 0);
    const Shader::Info fs = MakeInfo(Shader::HwStage::Fragment, Shader::SwStage::Fragment, 1, 2, 1);
    const Shader::Info gs = MakeInfo(Shader::HwStage::Geometry, Shader::SwStage::Geometry, 1, 0, 0);
    const Shader::Info hs =
        MakeInfo(Shader::HwStage::Hull, Shader::SwStage::TessellationControl, 1, 0, 0);
    // The hardware stage here is the same as for vs. The logical stage keeps the two in separate
    // slots and gives this one the mask 0x4 instead of 0x1.
    const Shader::Info ds =
        MakeInfo(Shader::HwStage::Vertex, Shader::SwStage::TessellationEval, 0, 1, 0);
    FakeSharpReader reader;
    // The fragment stage takes 0 to 3 with one buffer, two images and one sampler, so the two
    // vertex buffers follow at 4 and 5, although vs is passed first.
    ExpectRows(Vulkan::PlanDescriptorSetLayout(Slots({&vs, &fs}), 32, reader),
               {{0, Type::eStorageBuffer, 1, 0x10},
                {1, Type::eSampledImage, 1, 0x10},
                {2, Type::eSampledImage, 1, 0x10},
                {3, Type::eSampler, 1, 0x10},
                {4, Type::eStorageBuffer, 1, 0x1},
                {5, Type::eStorageBuffer, 1, 0x1}});
    // The expected order is tessellation control (0x2), tessellation evaluation (0x4), vertex
    // (0x1), then geometry (0x8). It follows the slots, neither the argument order nor the order
    // in which the stages run.
    ExpectRows(Vulkan::PlanDescriptorSetLayout(Slots({&gs, &vs, &ds, &hs}), 32, reader),
               {{0, Type::eStorageBuffer, 1, 0x2},
                {1, Type::eSampledImage, 1, 0x4},
                {2, Type::eStorageBuffer, 1, 0x1},
                {3, Type::eStorageBuffer, 1, 0x1},
                {4, Type::eStorageBuffer, 1, 0x8}});
}

TEST(DescriptorSetLayout, PerMipImagesCountTheirLevels) {
    Shader::Info cs = MakeInfo(Shader::HwStage::Compute, Shader::SwStage::Compute, 0, 5, 1);
    for (Shader::ImageResource& image : cs.images) {
        image.mip_kind = 1;
        image.is_written = 1;
    }
    cs.images[4].mip_kind = 2; // a constant level: one descriptor, descriptor not read
    FakeSharpReader reader;
    // Levels 2 to 5 inclusive make 5 - 2 + 1 = 4 descriptors, and the next image therefore starts
    // at binding 4.
    reader.sharps[&cs.images[0]] = FakeSharpReader::WithLevels(2, 5);
    reader.sharps[&cs.images[1]] = FakeSharpReader::WithLevels(5, 2); // last below base
    // images[2] reads the zero descriptor.
    std::array<u32, 8> fallback{};
    fallback[1] = 0x00A00000;
    fallback[3] = 0x90D00FAC; // the default descriptor
    reader.sharps[&cs.images[3]] = fallback;
    // If this descriptor were read, its levels 0 to 9 would give ten descriptors instead of one.
    reader.sharps[&cs.images[4]] = FakeSharpReader::WithLevels(0, 9);
    const Vulkan::DescriptorLayoutPlan plan = Vulkan::PlanDescriptorSetLayout(Slots({&cs}), 32, reader);
    ExpectRows(plan, {{0, Type::eStorageImage, 4, 0x20},
                      {4, Type::eStorageImage, 1, 0x20},
                      {5, Type::eStorageImage, 1, 0x20},
                      {6, Type::eStorageImage, 1, 0x20},
                      {7, Type::eStorageImage, 1, 0x20},
                      {8, Type::eSampler, 1, 0x20}});
    // The total adds descriptors, not bindings: 4 for the first image, 1 for each of the other
    // four and 1 for the sampler.
    EXPECT_EQ(plan.descriptor_count, 9u);
    EXPECT_EQ(reader.reads, 4);
    EXPECT_EQ(Vulkan::PerMipDescriptorCount(FakeSharpReader::WithLevels(0, 15)), 16u);
    // An inverted range yields one descriptor; plain unsigned arithmetic on 0 - 15 + 1 would wrap
    // to a huge count.
    EXPECT_EQ(Vulkan::PerMipDescriptorCount(FakeSharpReader::WithLevels(15, 0)), 1u);
}

TEST(DescriptorSetLayout, PushDescriptorsOnlyBelowTheDeviceLimit) {
    struct Case {
        u32 buffers;
        u32 limit;
        bool push;
    };
    // The comparison is strict: 31 of 32 may be pushed, 32 of 32 may not. An empty layout follows
    // the same rule, so it passes at limit 32 and fails at limit 0.
    for (const Case c : {Case{31, 32, true}, Case{32, 32, false}, Case{33, 32, false},
                         Case{0, 32, true}, Case{1, 0, false}, Case{0, 0, false}}) {
        const Shader::Info cs =
            MakeInfo(Shader::HwStage::Compute, Shader::SwStage::Compute, c.buffers, 0, 0);
        FakeSharpReader reader;
        const Vulkan::DescriptorLayoutPlan plan =
            Vulkan::PlanDescriptorSetLayout(Slots({&cs}), c.limit, reader);
        EXPECT_EQ(plan.descriptor_count, c.buffers);
        EXPECT_EQ(plan.uses_push_descriptors, c.push) << c.buffers << " at limit " << c.limit;
    }
    // Per-mip counts take part in the total: 28 buffers and a 4-level image make 32.
    Shader::Info cs = MakeInfo(Shader::HwStage::Compute, Shader::SwStage::Compute, 28, 1, 0);
    cs.images[0].mip_kind = 1;
    FakeSharpReader reader;
    // Counting this image as one descriptor would give 29, below the limit, and the plan would
    // wrongly choose push descriptors.
    reader.sharps[&cs.images[0]] = FakeSharpReader::WithLevels(1, 4);
    EXPECT_FALSE(Vulkan::PlanDescriptorSetLayout(Slots({&cs}), 32, reader).uses_push_descriptors);
}

TEST(PipelineDebugName, StagesInSlotOrderWithSixteenHexDigits) {
    Shader::Info cs = MakeInfo(Shader::HwStage::Compute, Shader::SwStage::Compute, 0, 0, 0);
    cs.program_hash = 0xABCDEF;
    EXPECT_EQ(Vulkan::PipelineDebugName(Slots({&cs})), "cs_0x0000000000abcdef");
    Shader::Info vs = MakeInfo(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0, 0, 0);
    vs.program_hash = 0x123456789ABCDEF0ull;
    Shader::Info fs = MakeInfo(Shader::HwStage::Fragment, Shader::SwStage::Fragment, 0, 0, 0);
    fs.program_hash = 1;
    // This logical stage places the entry between fragment and vertex below, the same slot order
    // that numbers the bindings.
    Shader::Info es = MakeInfo(Shader::HwStage::Export, Shader::SwStage::TessellationEval, 0, 0, 0);
    es.program_hash = 2;
    EXPECT_EQ(Vulkan::PipelineDebugName(Slots({&vs, &fs})),
              "fs_0x0000000000000001,vs_0x123456789abcdef0");
    EXPECT_EQ(Vulkan::PipelineDebugName(Slots({&vs, &fs, &es})),
              "fs_0x0000000000000001,es_0x0000000000000002,vs_0x123456789abcdef0");
    // Empty slots add neither text nor commas.
    EXPECT_EQ(Vulkan::PipelineDebugName(Vulkan::StageInfos{}), "");
}

TEST(ComputeSubgroupSize, RequiredOnlyWithControlAndSize64) {
    struct Case {
        VkBool32 control;
        u32 max_size;
        bool required;
    };
    // A maximum of 128 still requires a size of exactly 64, while 32 and 8 cannot reach it.
    // Without the control feature no size is required, even if the maximum is 64.
    for (const Case c : {Case{VK_TRUE, 64, true}, Case{VK_TRUE, 128, true}, Case{VK_TRUE, 32, false},
                         Case{VK_TRUE, 8, false}, Case{VK_FALSE, 64, false}}) {
        VkPhysicalDeviceVulkan13Features features{};
        features.subgroupSizeControl = c.control;
        VkPhysicalDeviceVulkan13Properties properties{};
        properties.maxSubgroupSize = c.max_size;
        const std::optional<u32> size = Vulkan::RequiredComputeSubgroupSize(features, properties);
        EXPECT_EQ(size.has_value(), c.required) << c.control << ", " << c.max_size;
        // The value is read only when present, since dereferencing an empty optional is undefined.
        if (size) {
            EXPECT_EQ(*size, 64u);
        }
    }
}

} // namespace
