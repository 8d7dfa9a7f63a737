// Images, views and samplers on the machine's Vulkan device (lavapipe in CI): usage, aspect and
// the storage retry against the device's own format answers, the barrier sequences of whole and
// partial transitions (through a recording stand-in for the runtime's pending list), views by
// aspect, format and type, backing switches asked of the runtime, and samplers. Every scenario
// runs once plainly (each check a test assertion) and once under the validation layer with
// synchronisation checks, where the barriers are also recorded and submitted: the layer stays
// silent.

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/validated_run.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/texture_fixture.h"

namespace {

using namespace TextureTest;
using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::ImageViewInfo;
using Usage = vk::ImageUsageFlagBits;

/// Failed checks of one scenario run, as text.
using Failures = std::vector<std::string>;

#define SCENARIO_CHECK(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            failures.push_back(std::string{__FILE__ ":"} + std::to_string(__LINE__) + ": " +       \
                               #condition);                                                        \
        }                                                                                          \
    } while (0)

/// The runtime side of an image: the pending barriers, and a log of backing switches that it
/// carries out without copying.
class RecordingRuntime final : public VideoCore::ImageRuntime {
public:
    std::vector<vk::ImageMemoryBarrier2>& PendingImageBarriers() override { return barriers; }
    void SetBackingSamples(Image& image, u32 num_samples, bool copy_contents) override {
        switches.push_back({num_samples, copy_contents});
        image.SelectBacking(num_samples);
    }

    struct Switch {
        u32 samples;
        bool copy;
    };
    std::vector<vk::ImageMemoryBarrier2> barriers;
    std::vector<Switch> switches;
};

/// What every scenario gets: the device, the runtime stand-in, the view slots, and a scheduler
/// through which the validated run records and submits the pending barriers.
struct Context {
    explicit Context(const Vulkan::Instance& instance_) : instance{instance_} {
        views.reserve(2048); // as the cache does: references to views stay valid
    }

    const Vulkan::Instance& instance;
    RecordingRuntime runtime;
    Common::SlotVector<VideoCore::ImageView> views;
    Vulkan::Scheduler* scheduler = nullptr;
    Failures failures;

    /// Records the pending barriers (when a scheduler is given) and clears them.
    void Flush() {
        if (scheduler != nullptr && !runtime.barriers.empty()) {
            scheduler->Record([barriers = runtime.barriers](vk::CommandBuffer cmdbuf) {
                vk::DependencyInfo dependency{};
                dependency.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
                dependency.pImageMemoryBarriers = barriers.data();
                const VkDependencyInfo& raw = dependency;
                VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2(cmdbuf, &raw);
            });
            // The scenario's images die at its end: the GPU must be done with them first.
            scheduler->Finish();
        }
        runtime.barriers.clear();
    }
};

ImageInfo Texture(const TextureFields& fields, VideoCore::ImageBindingFlags binding = {}) {
    return ImageInfo{fields.Build(), binding};
}

TextureFields Small(u32 data_format, u32 number_format) {
    TextureFields fields;
    fields.data_format = data_format;
    fields.number_format = number_format;
    fields.width = fields.height = fields.pitch = 64;
    fields.tile_mode = 8;
    return fields;
}

void UsageAndAspect(Context& c) {
    Failures& failures = c.failures;
    const bool feedback = c.instance.IsAttachmentFeedbackLoopSupported();
    {
        Image colour{c.instance, c.runtime, c.views, Texture(Small(10, 0))};
        SCENARIO_CHECK(colour.HasBacking());
        SCENARIO_CHECK(static_cast<VkImageUsageFlags>(colour.usage_flags) ==
                       (feedback ? 0x8001Fu : 0x1Fu));
        SCENARIO_CHECK(colour.aspect_mask == vk::ImageAspectFlagBits::eColor);
        SCENARIO_CHECK(colour.serial > 0);
        SCENARIO_CHECK(colour.flags == 7u);
        SCENARIO_CHECK(
            colour.backing->create_info.flags ==
            (vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage));
        VideoCore::ImageDeviceCaps caps = VideoCore::ImageCapsOf(c.instance);
        caps.attachment_feedback_loop = false;
        Image plain{c.instance, c.runtime, c.views, Texture(Small(10, 0)), caps};
        SCENARIO_CHECK(static_cast<VkImageUsageFlags>(plain.usage_flags) == 0x1Fu);
        SCENARIO_CHECK(plain.serial == colour.serial + 1);
    }
    {
        AmdGpu::DepthTargetRegisters depth{};
        depth.z_info = 3 | 2u << 20; // D32, Depth2DThin256
        depth.stencil_info = 1;
        depth.depth_size = (64 / 8 - 1) | (64 / 8 - 1) << 11;
        depth.depth_slice = 64 * 64 / 64 - 1;
        Image image{c.instance, c.runtime, c.views, ImageInfo{depth, 0, false}};
        SCENARIO_CHECK(static_cast<VkImageAspectFlags>(image.aspect_mask) == 6u);
        SCENARIO_CHECK(static_cast<VkImageUsageFlags>(image.usage_flags) == 0x27u);
        SCENARIO_CHECK(!(image.usage_flags & Usage::eStorage));
    }
    {
        Image undefined{c.instance, c.runtime, c.views, Texture(Small(0, 0))};
        SCENARIO_CHECK(!undefined.HasBacking());
        SCENARIO_CHECK(!undefined.GetImage());
        SCENARIO_CHECK(undefined.backings.empty());
    }
    {
        TextureFields msaa = Small(10, 0);
        msaa.type = 14;
        msaa.last_level = 2;
        Image image{c.instance, c.runtime, c.views, Texture(msaa)};
        SCENARIO_CHECK(image.supported_samples & vk::SampleCountFlagBits::e4);
        SCENARIO_CHECK(image.backing->create_info.samples == vk::SampleCountFlagBits::e4);
    }
}

void Barriers(Context& c) {
    Failures& failures = c.failures;
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    TextureFields chain = Small(10, 0); // 3 levels, 2 layers
    chain.type = 13;
    chain.depth = 2;
    chain.last_level = 2;
    Image image{c.instance, c.runtime, c.views, Texture(chain)};
    auto& pending = c.runtime.barriers;

    // A transfer write repeated in the same layout needs a barrier each time.
    for (int round = 0; round < 2; ++round) {
        SCENARIO_CHECK(image.GetBarriers(c.runtime, vk::ImageLayout::eTransferDstOptimal,
                                         Stage::eTransfer, Access::eTransferWrite));
        SCENARIO_CHECK(pending.size() == 1);
        SCENARIO_CHECK(
            pending[0].subresourceRange ==
            (vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, VK_REMAINING_MIP_LEVELS,
                                       0, VK_REMAINING_ARRAY_LAYERS}));
        c.Flush();
    }
    // A read-only layout and access: one barrier, then none.
    SCENARIO_CHECK(image.GetBarriers(c.runtime, vk::ImageLayout::eShaderReadOnlyOptimal,
                                     Stage::eFragmentShader, Access::eShaderRead));
    SCENARIO_CHECK(pending.size() == 1);
    SCENARIO_CHECK(pending[0].oldLayout == vk::ImageLayout::eTransferDstOptimal);
    SCENARIO_CHECK(pending[0].srcAccessMask == Access::eTransferWrite);
    c.Flush();
    SCENARIO_CHECK(!image.GetBarriers(c.runtime, vk::ImageLayout::eShaderReadOnlyOptimal,
                                      Stage::eFragmentShader, Access::eShaderRead));
    SCENARIO_CHECK(pending.empty());

    // Level 1 alone: one barrier per layer, six subresource entries.
    SCENARIO_CHECK(image.GetBarriers(c.runtime, vk::ImageLayout::eTransferDstOptimal,
                                     Stage::eTransfer, Access::eTransferWrite,
                                     VideoCore::SubresourceRange{1, 0, 1, 2}));
    SCENARIO_CHECK(pending.size() == 2);
    SCENARIO_CHECK(image.backing->subresource_states.size() == 6);
    for (u32 layer = 0; layer < pending.size() && layer < 2; ++layer) {
        SCENARIO_CHECK(
            pending[layer].subresourceRange ==
            (vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 1, 1, layer, 1}));
    }
    c.Flush();
    // Back to shader reads as a whole: only the two level-1 entries differ (the other four are
    // read-only in that layout already). Then the entries are dropped.
    SCENARIO_CHECK(image.GetBarriers(c.runtime, vk::ImageLayout::eShaderReadOnlyOptimal,
                                     Stage::eFragmentShader, Access::eShaderRead));
    SCENARIO_CHECK(pending.size() == 2);
    SCENARIO_CHECK(image.backing->subresource_states.empty());
    c.Flush();
    // A partial transition to a third state, then a whole one to a fourth: all six differ.
    SCENARIO_CHECK(image.GetBarriers(c.runtime, vk::ImageLayout::eTransferSrcOptimal,
                                     Stage::eTransfer, Access::eTransferRead,
                                     VideoCore::SubresourceRange{1, 1, 1, 1}));
    SCENARIO_CHECK(pending.size() == 1);
    c.Flush();
    SCENARIO_CHECK(image.GetBarriers(c.runtime, vk::ImageLayout::eGeneral, Stage::eComputeShader,
                                     Access::eShaderWrite));
    SCENARIO_CHECK(pending.size() == 6);
    SCENARIO_CHECK(image.backing->subresource_states.empty());
    SCENARIO_CHECK(image.backing->layout == vk::ImageLayout::eGeneral);
    c.Flush();
}

void Views(Context& c) {
    Failures& failures = c.failures;
    {
        AmdGpu::DepthTargetRegisters depth{};
        depth.z_info = 3;
        depth.depth_size = (64 / 8 - 1) | (64 / 8 - 1) << 11;
        depth.depth_slice = 64 - 1;
        Image image{c.instance, c.runtime, c.views, ImageInfo{depth, 0, false}};
        SCENARIO_CHECK(image.info.pixel_format == vk::Format::eD32Sfloat);
        ImageViewInfo request;
        request.format = vk::Format::eR32Sfloat;
        const VideoCore::ImageView& view = image.FindView(request);
        SCENARIO_CHECK(view.aspect == vk::ImageAspectFlagBits::eDepth);
        SCENARIO_CHECK(view.format == vk::Format::eD32Sfloat);
        SCENARIO_CHECK(static_cast<bool>(view.image_view));
    }
    {
        TextureFields srgb = Small(10, 9);
        Image image{c.instance, c.runtime, c.views, Texture(srgb)};
        ImageViewInfo storage{srgb.Build(), {.is_storage = true}};
        storage.format = vk::Format::eR8G8B8A8Srgb; // as a depth target's writable view keeps it
        const VideoCore::ImageView& written = image.FindView(storage);
        SCENARIO_CHECK(written.format == vk::Format::eR8G8B8A8Unorm);
        SCENARIO_CHECK(static_cast<bool>(written.usage & Usage::eStorage) ==
                       static_cast<bool>(image.usage_flags & Usage::eStorage));
        const ImageViewInfo sampled{srgb.Build(), {}};
        const VideoCore::ImageView& read = image.FindView(sampled);
        SCENARIO_CHECK(read.format == vk::Format::eR8G8B8A8Srgb);
        SCENARIO_CHECK(!(read.usage & Usage::eStorage));
        // Found again without a new view, by the last view and then by a scan.
        SCENARIO_CHECK(image.backing->view_ids.size() == 2);
        SCENARIO_CHECK(image.backing->last_view == 0);
        SCENARIO_CHECK(&image.FindView(sampled) == &read);
        SCENARIO_CHECK(image.backing->last_view == 1);
        SCENARIO_CHECK(&image.FindView(sampled) == &read);
        SCENARIO_CHECK(&image.FindView(storage) == &written);
        SCENARIO_CHECK(image.backing->last_view == 0);
        SCENARIO_CHECK(image.backing->view_ids.size() == 2);
    }
    {
        // A 2D multisampled array view of a 4x image with 4 layers.
        TextureFields msaa = Small(10, 0);
        msaa.type = 15;
        msaa.last_level = 2;
        msaa.depth = 4;
        msaa.last_array = 3;
        Image image{c.instance, c.runtime, c.views, Texture(msaa)};
        const ImageViewInfo layers{msaa.Build(), {.is_array = true}};
        SCENARIO_CHECK(layers.type == VideoCore::ViewType2DMsaaArray);
        const VideoCore::ImageView& view = image.FindView(layers);
        SCENARIO_CHECK(static_cast<bool>(view.image_view));
        SCENARIO_CHECK(view.info.layer_count == 4);

        // A single-sample backing asked for elsewhere; a view wanting native samples switches
        // back through the runtime, without the contents of these four layers (the copy redraws
        // one level of one layer).
        c.runtime.switches.clear();
        image.SelectBacking(1);
        SCENARIO_CHECK(image.backings.size() == 2);
        SCENARIO_CHECK(image.backing->create_info.samples == vk::SampleCountFlagBits::e1);
        const ImageViewInfo single{msaa.Build(), {}};
        const VideoCore::ImageView& native = image.FindView(single);
        SCENARIO_CHECK(c.runtime.switches.size() == 1);
        SCENARIO_CHECK(c.runtime.switches.size() == 1 && c.runtime.switches[0].samples == 4 &&
                       !c.runtime.switches[0].copy);
        SCENARIO_CHECK(image.backing == &image.backings.front());
        SCENARIO_CHECK(static_cast<bool>(native.image_view));
        image.SelectBacking(1);
        image.FindView(single, false);
        SCENARIO_CHECK(c.runtime.switches.size() == 1);
    }
}

void Samplers(Context& c) {
    Failures& failures = c.failures;
    SamplerFields trilinear;
    trilinear.mag_filter = trilinear.min_filter = 1;
    trilinear.mip_filter = 2;
    trilinear.max_lod = 4095;
    SamplerFields aniso;
    aniso.mag_filter = aniso.min_filter = 3;
    aniso.aniso_ratio = 4;
    SamplerFields bias;
    bias.lod_bias = 0x3F00;
    bias.compare = 3;
    SamplerFields custom;
    custom.border_type = 3;
    custom.border_ptr = 2;
    std::vector<VAddr> reads;
    const VideoCore::GuestReader reader = [&reads](VAddr address, void* destination, u64 length) {
        reads.push_back(address);
        const float color[4] = {0.0f, 0.5f, 1.0f, 1.0f};
        std::memcpy(destination, color, std::min<u64>(length, sizeof(color)));
    };
    for (const SamplerFields* fields : {&trilinear, &aniso, &bias, &custom}) {
        const VideoCore::Sampler sampler{c.instance, fields->Build(), 0x40, fields == &bias,
                                         reader};
        SCENARIO_CHECK(static_cast<bool>(sampler.handle));
    }
    if (c.instance.IsCustomBorderColorSupported()) {
        SCENARIO_CHECK(reads.size() == 1 && reads[0] == 0x40 * 256 + 32);
    }
    // The fallback of a device without custom border colours, created as translated.
    VideoCore::SamplerDeviceCaps caps = VideoCore::SamplerCapsOf(c.instance);
    caps.custom_border_color = false;
    const VideoCore::SamplerParams fallback =
        VideoCore::TranslateSampler(custom.Build(), 0x40, false, caps, reader);
    SCENARIO_CHECK(fallback.create_info.borderColor == vk::BorderColor::eFloatOpaqueBlack);
    const VkSamplerCreateInfo& raw = fallback.create_info;
    VkSampler handle = VK_NULL_HANDLE;
    SCENARIO_CHECK(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSampler(c.instance.GetDevice(), &raw,
                                                                 nullptr, &handle) == VK_SUCCESS);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySampler(c.instance.GetDevice(), handle, nullptr);
}

using Scenario = void (*)(Context&);
const std::vector<std::pair<const char*, Scenario>>& Scenarios() {
    static const std::vector<std::pair<const char*, Scenario>> scenarios{
        {"usage and aspect", UsageAndAspect},
        {"barriers", Barriers},
        {"views", Views},
        {"samplers", Samplers}};
    return scenarios;
}

Failures RunScenario(const Vulkan::Instance& instance, Scenario scenario,
                     Vulkan::Scheduler* scheduler) {
    Context context{instance};
    context.scheduler = scheduler;
    scenario(context);
    if (scheduler != nullptr) {
        scheduler->Finish();
    }
    return std::move(context.failures);
}

TEST(Image, UsageAspectAndStorageRetry) {
    for (const std::string& failure :
         RunScenario(SchedulerTest::SharedInstance(), UsageAndAspect, nullptr)) {
        ADD_FAILURE() << failure;
    }
}

TEST(Image, BarrierSequencesOfWholeAndPartialTransitions) {
    for (const std::string& failure :
         RunScenario(SchedulerTest::SharedInstance(), Barriers, nullptr)) {
        ADD_FAILURE() << failure;
    }
}

TEST(Image, ViewsByAspectFormatTypeAndSamples) {
    for (const std::string& failure :
         RunScenario(SchedulerTest::SharedInstance(), Views, nullptr)) {
        ADD_FAILURE() << failure;
    }
}

TEST(Image, SamplersAreCreated) {
    for (const std::string& failure :
         RunScenario(SchedulerTest::SharedInstance(), Samplers, nullptr)) {
        ADD_FAILURE() << failure;
    }
}

/// Answers the image-format query as a device would that refuses storage (`refuse_storage`), or
/// everything (`refuse_all`), or fails otherwise (`other_error`); passes the rest on.
struct FormatQuerySpy {
    static inline bool refuse_storage = false;
    static inline bool refuse_all = false;
    static inline bool other_error = false;
    static inline int calls = 0;
    static inline PFN_vkGetPhysicalDeviceImageFormatProperties real = nullptr;

    static VkResult VKAPI_CALL Query(VkPhysicalDevice device, VkFormat format, VkImageType type,
                                     VkImageTiling tiling, VkImageUsageFlags usage,
                                     VkImageCreateFlags flags,
                                     VkImageFormatProperties* properties) {
        ++calls;
        if (other_error) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        if (refuse_all || (refuse_storage && (usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0)) {
            return VK_ERROR_FORMAT_NOT_SUPPORTED;
        }
        return real(device, format, type, tiling, usage, flags, properties);
    }
};

TEST(Image, StorageRetryAndRefusedFormats) {
    const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    Context c{instance};
    SchedulerTest::ScopedEntry<PFN_vkGetPhysicalDeviceImageFormatProperties> entry{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceImageFormatProperties,
        &FormatQuerySpy::Query};
    FormatQuerySpy::real = entry.Original();
    const vk::ImageUsageFlags colour_usage =
        VideoCore::ImageUsageFor({}, VideoCore::ImageCapsOf(instance)).usage;
    const vk::ImageUsageFlags without_storage =
        colour_usage & ~vk::ImageUsageFlags{Usage::eStorage};

    // Storage refused: asked again without it, and that usage is the image's.
    FormatQuerySpy::refuse_storage = true;
    FormatQuerySpy::calls = 0;
    TextureFields msaa = Small(10, 0);
    msaa.type = 14;
    msaa.last_level = 2;
    {
        Image image{instance, c.runtime, c.views, Texture(msaa)};
        EXPECT_EQ(FormatQuerySpy::calls, 2);
        EXPECT_EQ(image.usage_flags, without_storage);
        EXPECT_EQ(image.backing->create_info.usage, without_storage);
        EXPECT_EQ(image.format_features, vk::FormatFeatureFlagBits::eSampledImage |
                                             vk::FormatFeatureFlagBits::eColorAttachment |
                                             vk::FormatFeatureFlagBits::eTransferSrc |
                                             vk::FormatFeatureFlagBits::eTransferDst);
        EXPECT_TRUE(image.supported_samples & vk::SampleCountFlagBits::e4);
        EXPECT_EQ(image.backing->create_info.samples, vk::SampleCountFlagBits::e4);
    }
    // Refused with and without storage: one error line, one sample, the usage first asked for.
    FormatQuerySpy::refuse_all = true;
    testing::internal::CaptureStderr();
    {
        Image image{instance, c.runtime, c.views, Texture(msaa)};
        EXPECT_EQ(image.usage_flags, colour_usage);
        EXPECT_EQ(image.supported_samples, vk::SampleCountFlags{vk::SampleCountFlagBits::e1});
        EXPECT_EQ(image.backing->create_info.samples, vk::SampleCountFlagBits::e1);
    }
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find("image format R8G8B8A8Unorm type 2D is not supported (flags { "
                           "MutableFormat | ExtendedUsage }, usage {"),
              std::string::npos)
        << refused;
    // Any other failure: one sample, no message.
    FormatQuerySpy::refuse_all = false;
    FormatQuerySpy::refuse_storage = false;
    FormatQuerySpy::other_error = true;
    testing::internal::CaptureStderr();
    {
        Image image{instance, c.runtime, c.views, Texture(msaa)};
        EXPECT_EQ(image.usage_flags, colour_usage);
        EXPECT_EQ(image.backing->create_info.samples, vk::SampleCountFlagBits::e1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    FormatQuerySpy::other_error = false;
}

TEST(ImageValidation, EveryScenarioDrawsNoMessage) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            Vulkan::Scheduler scheduler{instance, false};
            bool ok = true;
            for (const auto& [name, scenario] : Scenarios()) {
                for (const std::string& failure : RunScenario(instance, scenario, &scheduler)) {
                    std::fprintf(stderr, "%s: %s\n", name, failure.c_str());
                    ok = false;
                }
            }
            return ok;
        },
        ::testing::_);
}

} // namespace
