// The alias copy on the machine's device (lavapipe in CI) with stand-ins for the texture cache's
// images (real images with one tracked layout and access each) and for the runtime's barrier
// batching and profiler (a barrier list flushed as one command, and a call log). A 6-layer image
// copied into a 4-layer alias copies 4 layers, equal to the source's bytes; the destination's
// flags lose bits 0 to 2 and gain bit 3; the steps run in their order. Under the validation layer
// (synchronisation checks on) the run draws no message.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapters/vk_memory/vk_memory.h"
#include "video_core/renderer_vulkan/runtime/alias_copy.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace {

using namespace SchedulerTest;

// With a side of 4 and 4 bytes per texel a layer takes 64 bytes, so the 6-layer source holds 384
// bytes and the 4-layer destination 256.
constexpr u32 Side = 4;
constexpr u32 LayerBytes = Side * Side * 4;

// Declared ahead because each image keeps a reference to the services, while GetBarriers reads
// their members and so is defined after both classes.
class StandInServices;

/// A 4 x 4 RGBA8 2D array image with the whole image in one tracked layout and last access.
class StandInImage final : public Vulkan::AliasCopyImage {
public:
    // Creates the image, gives it its own memory bound at offset 0 and, when asked for
    // colour-attachment usage, a view. Results are checked with EXPECT because the ASSERT macros
    // return from the function, which a constructor does not allow.
    StandInImage(const Vulkan::Instance& instance_, StandInServices& services_, u32 layers_,
                 std::string name_, u32 flags_, VkImageUsageFlags extra_usage = 0)
        : instance{instance_}, services{services_}, layers{layers_}, name{std::move(name_)},
          flags{flags_} {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {Side, Side, 1};
        info.mipLevels = 1;
        info.arrayLayers = layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Both transfer directions are needed on every image: the upload and the alias copy write,
        // the copy and the readback read.
        info.usage =
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | extra_usage;
        // Must agree with the starting value of current_layout, since the first barrier names that
        // as its old layout.
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        EXPECT_EQ(d.vkCreateImage(instance.GetDevice(), &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements requirements{};
        d.vkGetImageMemoryRequirements(instance.GetDevice(), image, &requirements);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex =
            VkMemory::FindMemoryType(instance.GetMemoryProperties(), requirements.memoryTypeBits)
                .value();
        EXPECT_EQ(d.vkAllocateMemory(instance.GetDevice(), &allocate, nullptr, &memory),
                  VK_SUCCESS);
        EXPECT_EQ(d.vkBindImageMemory(instance.GetDevice(), image, memory, 0), VK_SUCCESS);
        if ((extra_usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0) {
            VkImageViewCreateInfo view_info{};
            view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            view_info.image = image;
            view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
            view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            EXPECT_EQ(d.vkCreateImageView(instance.GetDevice(), &view_info, nullptr, &view),
                      VK_SUCCESS);
        }
    }
    // The view goes before the image it looks at, and the image before its memory. Images without
    // a view pass a null handle, which Vulkan's destroy calls accept. The device must be done with
    // the image by then; RunAliasCopy calls Finish before its images leave scope.
    ~StandInImage() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyImageView(instance.GetDevice(), view, nullptr);
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyImage(instance.GetDevice(), image, nullptr);
        VULKAN_HPP_DEFAULT_DISPATCHER.vkFreeMemory(instance.GetDevice(), memory, nullptr);
    }

    u32 LayerCount() const override { return layers; }
    vk::Image Handle() const override { return image; }
    bool GetBarriers(vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                     vk::AccessFlags2 access) override;
    // Handed out by reference so that the copy changes the flags in place and the test can read
    // them afterwards.
    u32& StateFlags() override { return flags; }

    const std::string& Name() const { return name; }
    /// A colour view of layer 0; only for images made with the colour-attachment usage.
    VkImageView View() const { return view; }

private:
    // Both references must outlive the image, so the services are created before any image.
    const Vulkan::Instance& instance;
    StandInServices& services;
    u32 layers;
    std::string name;
    u32 flags;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // The layout, stage and access as of the last recorded barrier, not of what the device has
    // executed. They become the source half of the next barrier.
    VkImageLayout current_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkPipelineStageFlags2 last_stage = VK_PIPELINE_STAGE_2_NONE;
    VkAccessFlags2 last_access = VK_ACCESS_2_NONE;
};

/// The runtime and profiler side: pending image barriers flushed as one recorded command, and a
/// log of every call.
class StandInServices final : public Vulkan::AliasCopyServices {
public:
    explicit StandInServices(Vulkan::Scheduler& scheduler_) : scheduler{scheduler_} {}

    // The downcast holds because every image handed to these services is a StandInImage.
    void SetBackingSamples(Vulkan::AliasCopyImage& image) override {
        log.push_back("backing " + static_cast<StandInImage&>(image).Name());
    }
    void FlushBarriers() override {
        // Logged before the empty check, so a flush with nothing pending still shows up in the
        // order of steps.
        log.push_back("flush");
        if (pending.empty()) {
            return;
        }
        // The list is captured by value: a deferred scheduler may run the command after pending
        // has been cleared, and the dependency points into the captured copy.
        scheduler.Record([barriers = pending](vk::CommandBuffer cmdbuf) {
            VkDependencyInfo dependency{};
            dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            dependency.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
            dependency.pImageMemoryBarriers = barriers.data();
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2(cmdbuf, &dependency);
        });
        pending.clear();
    }
    void BeginImageScope(const char* text, const Vulkan::AliasCopyImage& image) override {
        log.push_back(std::string{"scope "} + text + " " +
                      static_cast<const StandInImage&>(image).Name());
    }
    void EndImageScope() override { log.push_back("end scope"); }

    Vulkan::Scheduler& scheduler;
    std::vector<VkImageMemoryBarrier2> pending;
    std::vector<std::string> log;
};

// Queues a barrier in the services' pending list and returns true, or returns false when none is
// needed. Nothing reaches the command stream until FlushBarriers, so two images can share one
// barrier command.
bool StandInImage::GetBarriers(vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                               vk::AccessFlags2 access) {
    services.log.push_back("barriers " + name);
    const VkImageLayout new_layout = static_cast<VkImageLayout>(layout);
    constexpr VkAccessFlags2 Writes = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // A transfer write on either side forces a barrier even in an unchanged layout. The
    // destination shows this: its upload leaves it in the transfer destination layout with a
    // write, and the alias copy writes it again in that same layout.
    const bool writes = ((last_access | static_cast<VkAccessFlags2>(access)) & Writes) != 0;
    // A read after a read in one layout has nothing to wait for.
    if (new_layout == current_layout && !writes) {
        return false;
    }
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // On the first use these are no stage, no access and the undefined layout. That transition may
    // discard the contents, which is fine as nothing has been written yet.
    barrier.srcStageMask = last_stage;
    barrier.srcAccessMask = last_access;
    barrier.dstStageMask = static_cast<VkPipelineStageFlags2>(stage);
    barrier.dstAccessMask = static_cast<VkAccessFlags2>(access);
    barrier.oldLayout = current_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Covers every layer of the image, which is what lets one tracked layout stand for the whole
    // of it.
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    services.pending.push_back(barrier);
    // Updated while recording, so the next request already sees the state this barrier will bring
    // about.
    current_layout = new_layout;
    last_stage = static_cast<VkPipelineStageFlags2>(stage);
    last_access = static_cast<VkAccessFlags2>(access);
    return true;
}

/// Copies every layer of `image` from (upload) or to (download) `buffer`, transitions included.
void Transfer(StandInServices& services, StandInImage& image, const HostBuffer& buffer,
              bool upload) {
    // The same tracking as in the alias copy is used here, so the copy starts from the state the
    // upload left and the readback from the state the copy left.
    const bool needs = upload ? image.GetBarriers(vk::ImageLayout::eTransferDstOptimal,
                                                  vk::PipelineStageFlagBits2::eCopy,
                                                  vk::AccessFlagBits2::eTransferWrite)
                              : image.GetBarriers(vk::ImageLayout::eTransferSrcOptimal,
                                                  vk::PipelineStageFlagBits2::eCopy,
                                                  vk::AccessFlagBits2::eTransferRead);
    // The transition has to be recorded ahead of the copy command that relies on the new layout.
    if (needs) {
        services.FlushBarriers();
    }
    // A row length and image height of 0 mean tightly packed rows, so layer n starts at byte n *
    // 64 of the buffer.
    const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, image.LayerCount()},
                                   {0, 0, 0}, {Side, Side, 1}};
    // Handles and region are captured by value because a deferred command can run after this
    // function has returned.
    services.scheduler.Record([upload, vk_image = static_cast<VkImage>(image.Handle()),
                               vk_buffer = buffer.Handle(), region](vk::CommandBuffer cmdbuf) {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        if (upload) {
            d.vkCmdCopyBufferToImage(cmdbuf, vk_buffer, vk_image,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        } else {
            d.vkCmdCopyImageToBuffer(cmdbuf, vk_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     vk_buffer, 1, &region);
            // Waiting for the device does not by itself make its writes visible to the CPU. This
            // barrier does so before the test reads the mapped words.
            VkMemoryBarrier2 barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
            barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            barrier.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
            barrier.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
            VkDependencyInfo dependency{};
            dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            dependency.memoryBarrierCount = 1;
            dependency.pMemoryBarriers = &barrier;
            d.vkCmdPipelineBarrier2(cmdbuf, &dependency);
        }
    });
}

// What one run observed. The two results that start out false and rendering_after, which starts
// out true, all hold the failing value until the run sets them.
struct AliasRun {
    bool bytes_match = false;
    bool rendering_after = true;
    bool target_cleared = false;
    u32 dst_flags = 0;
    u32 src_flags = 0;
    std::vector<std::string> log;
};

constexpr u32 ClearColour = 0xFF0000FF; // opaque red as RGBA8 bytes in a little-endian word

/// Fills a 6-layer source and a 4-layer destination, copies, reads the destination back. With
/// `open_pass` a render pass that clears another image is open when the copy starts: the copy
/// ends it, and the cleared image is read back too.
AliasRun RunAliasCopy(const Vulkan::Instance& instance, bool deferred, bool open_pass = false) {
    ScopedEnv env{"ZQ_VK_RECORD_THREAD", nullptr};
    // The scheduler comes first, then the services that refer to it, then the images that refer to
    // the services. Destruction runs in the reverse order and keeps each reference valid.
    Vulkan::Scheduler scheduler{instance, deferred};
    StandInServices services{scheduler};
    // The source starts with bits 0 and 2 and must keep them. The destination starts with 0x17,
    // bits 0, 1, 2 and 4, so the expected result shows that bits 0 to 2 are cleared, bit 3 is set
    // and bit 4 is left alone.
    StandInImage src{instance, services, 6, "src", 0x5};
    StandInImage dst{instance, services, 4, "dst", 0x17};
    HostBuffer src_data{instance, 6 * LayerBytes};
    HostBuffer dst_data{instance, 4 * LayerBytes};
    // A fixed seed gives each run the same source bytes.
    std::mt19937 random{20261213};
    for (u32 i = 0; i < 6 * LayerBytes / 4; ++i) {
        src_data.Words()[i] = static_cast<u32>(random());
    }
    // The destination gets a known pattern first, so that a copy which wrote nothing would be seen
    // in the comparison.
    for (u32 i = 0; i < 4 * LayerBytes / 4; ++i) {
        dst_data.Words()[i] = 0xABABABAB;
    }
    // The first four layers, 256 bytes. Layers 4 and 5 of the source have no counterpart in the
    // destination.
    const std::vector<u8> reference(src_data.Bytes(), src_data.Bytes() + 4 * LayerBytes);
    Transfer(services, src, src_data, true);
    Transfer(services, dst, dst_data, true);
    // Created in every run, but without an open pass it stays in the undefined layout and is
    // neither drawn to nor read.
    StandInImage target{instance, services, 1, "target", 0, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT};
    if (open_pass) {
        // The layout change must be recorded before rendering begins, as it is not allowed inside
        // the pass.
        if (target.GetBarriers(vk::ImageLayout::eColorAttachmentOptimal,
                               vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                               vk::AccessFlagBits2::eColorAttachmentWrite)) {
            services.FlushBarriers();
        }
        Vulkan::RenderState state{};
        state.num_color_attachments = 1;
        state.color_attachments[0].image_view = reinterpret_cast<u64>(target.View());
        state.color_attachments[0].image_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        state.color_attachments[0].clear = 1;
        // Red and alpha are set to 1 and the other channels keep their zero, which gives the bytes
        // FF 00 00 FF that ClearColour compares with.
        state.color_attachments[0].clear_value.color.float32[0] = 1.0f;
        state.color_attachments[0].clear_value.color.float32[3] = 1.0f;
        state.width = Side;
        state.height = Side;
        state.num_layers = 1;
        // The pass is left open on purpose; no end call follows, so ending it falls to the copy.
        scheduler.BeginRendering(state);
    }
    // The uploads and the target's transition have logged calls too. Clearing here leaves just
    // those of the alias copy.
    services.log.clear();

    Vulkan::CopyAliasImage(scheduler, services, src, dst, vk::Extent3D{Side, Side, 1});
    AliasRun run;
    // Log, flags and render state are taken before the readbacks, whose own transitions would add
    // to the log.
    run.rendering_after = scheduler.IsRendering();
    run.log = services.log;
    run.dst_flags = dst.StateFlags();
    run.src_flags = src.StateFlags();

    HostBuffer readback{instance, 4 * LayerBytes};
    Transfer(services, dst, readback, false);
    HostBuffer target_readback{instance, LayerBytes};
    if (open_pass) {
        Transfer(services, target, target_readback, false);
    }
    // The host buffers hold the results only once the recorded work has been carried out, so
    // Finish comes before any comparison.
    scheduler.Finish();
    run.bytes_match =
        std::vector<u8>(readback.Bytes(), readback.Bytes() + 4 * LayerBytes) == reference;
    // Starts true only with an open pass, so the loop can turn it false at the first word that
    // differs; without a pass it stays false.
    run.target_cleared = open_pass;
    for (u32 i = 0; open_pass && i < LayerBytes / 4; ++i) {
        run.target_cleared = run.target_cleared && target_readback.Words()[i] == ClearColour;
    }
    return run;
}

TEST(AliasCopy, SixLayersIntoFourCopiesFourInOrder) {
    // Both scheduler modes must give the same result, whether commands are recorded directly or
    // deferred.
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "direct");
        const AliasRun run = RunAliasCopy(SharedInstance(), deferred);
        EXPECT_TRUE(run.bytes_match);
        // 0x17 without its low three bits is 0x10, and with bit 3 added 0x18.
        EXPECT_EQ(run.dst_flags, 0x18u);
        EXPECT_EQ(run.src_flags, 0x5u);
        // Both images ask for their barriers before the single flush, so the two transitions go
        // out together, and the flush lies inside the profiler scope.
        EXPECT_THAT(run.log, ::testing::ElementsAre("backing src", "backing dst",
                                                    "scope image alias copy dst", "barriers src",
                                                    "barriers dst", "flush", "end scope"));
    }
}

// A copy that starts while a render pass is open ends the pass first (a transfer is not allowed
// inside one): the pass's clear lands, the copy's bytes arrive, and the scheduler no longer
// renders.
TEST(AliasCopy, AnOpenRenderPassIsEndedBeforeTheCopy) {
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "direct");
        const AliasRun run = RunAliasCopy(SharedInstance(), deferred, true);
        EXPECT_FALSE(run.rendering_after);
        EXPECT_TRUE(run.bytes_match);
        EXPECT_TRUE(run.target_cleared);
    }
}

TEST(AliasCopyValidation, DrawsNoMessage) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            bool ok = true;
            for (const bool deferred : {false, true}) {
                for (const bool open_pass : {false, true}) {
                    const AliasRun run = RunAliasCopy(instance, deferred, open_pass);
                    // The run is finished before ok is looked at, so an earlier failure does not
                    // skip later combinations. The cleared target is left out because it is false
                    // by design without an open pass.
                    ok = run.bytes_match && !run.rendering_after && ok;
                }
            }
            return ok;
        },
        ::testing::_);
}

} // namespace
