/*
 * Brings the game's display images into the window in two halves joined by a fixed pool of frames.
 * PrepareFrame takes a free frame, records the host passes that draw the display image into it and
 * submits on the draw scheduler; Present blits that frame into a swapchain image, adds the UI and
 * submits on the present scheduler. The frame carries a semaphore and tick forward, so that the
 * GPU and not the CPU waits for the drawing, and a fence back, so that it is not redrawn while a
 * presentation still reads it. Present also derives the size of later frames from the swapchain
 * and the picture's aspect ratio, and a frame takes that size when it next leaves the queue.
 */
#include "video_core/renderer_vulkan/presenter/presenter.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include "common/assert.h"
#include "common/env.h"
#include "common/logging/log.h"
#include "common/ui_state.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/presenter/presenter_rules.h"
#include "video_core/renderer_vulkan/presenter/window_surface.h"
#include "video_core/renderer_vulkan/rasterizer/draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/ui_renderer/overlay.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace Vulkan {

namespace {

/// The process-wide device choices, read by the first presenter.
struct DeviceSwitches {
    int gpu_id;
    bool validation;
};
const DeviceSwitches& GetDeviceSwitches() {
    // A function-local static is initialised once, even with several threads calling, so both
    // reads in the Presenter constructor see the same values and later changes to the environment
    // have no effect.
    static const DeviceSwitches switches{static_cast<int>(GetEnvInt("ZQ_GPU_ID", -1)),
                                         GetEnvBool("ZQ_VK_VALIDATION", false)};
    return switches;
}

/// A colour image barrier of the first synchronisation version on level 0, one level, all layers.
vk::ImageMemoryBarrier ImageBarrier(vk::Image image, vk::AccessFlags from_access,
                                    vk::AccessFlags to_access, vk::ImageLayout from,
                                    vk::ImageLayout to) {
    // Only level 0 changes layout; the remaining-layers count lets the same helper serve swapchain
    // images and the single-layer frames. Both queue families are ignored, so ownership stays
    // where it is.
    return vk::ImageMemoryBarrier{
        from_access,
        to_access,
        from,
        to,
        VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED,
        image,
        {vk::ImageAspectFlagBits::eColor, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS}};
}

/// The barrier that readies a frame's image for the post-processing draw or a clear; its old
/// contents are dropped.
void BeginFrameImage(vk::CommandBuffer cmdbuf, const Frame& frame) {
    using Stage = vk::PipelineStageFlagBits;
    // The undefined old layout fits a newly made image as well as one that Present left in
    // GENERAL. It also means the commands that follow must write every pixel, as the full-screen
    // draw and the clear do.
    const vk::ImageMemoryBarrier barrier =
        ImageBarrier(frame.image, vk::AccessFlagBits::eColorAttachmentRead,
                     vk::AccessFlagBits::eColorAttachmentWrite, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eColorAttachmentOptimal);
    cmdbuf.pipelineBarrier(Stage::eColorAttachmentOutput, Stage::eColorAttachmentOutput, {}, {}, {},
                           barrier);
}

} // namespace

// The schedulers, swapchain, runtime and rasterizer are all built on the instance, and
// texture_cache points into the rasterizer, so it is valid only while that lives. The steps of the
// body depend on each other too. No frame has an image yet when the constructor ends;
// GetRenderFrame makes them on demand.
Presenter::Presenter(const PresenterWindow& window_, AmdGpu::Liverpool* liverpool_)
    : window{window_}, instance{window_.kind, GetDeviceSwitches().gpu_id,
                                GetDeviceSwitches().validation, false},
      liverpool{liverpool_}, draw_scheduler{instance, true}, present_scheduler{instance, false},
      swapchain{
          instance,
          CreateSurface(instance, window_.kind, window_.native_display, window_.native_window),
          window_.Width(), window_.Height()},
      runtime{instance, draw_scheduler}, rasterizer{std::make_unique<Rasterizer>(
                                             instance, draw_scheduler, runtime, liverpool)},
      texture_cache{&rasterizer->GetTextureCache()} {
    // First, because the number of frames made here sizes the FSR pass and the overlay below.
    CreateFrames();
    const vk::Device device = instance.GetDevice();
    const u32 num_frames = static_cast<u32>(present_frames.size());
    anime4k_pass.Create(device, instance.GetAllocator());
    fsr_pass.Create(device, instance.GetAllocator(), num_frames);
    // Has to precede the first RecreateFrame, which asks this pass for EncodingViewFormat, valid
    // only after Create.
    pp_pass.Create(device, swapchain.GetSurfaceFormat().format);
    InitOverlay(instance, swapchain.GetSurfaceFormat().format, num_frames);
    // Last, because the loading frames it may present draw the UI and so need the overlay set up.
    ReadyPipelines();
}

// Both schedulers are drained before anything is destroyed, so no submitted command buffer still
// uses a frame's image, view or fence when the loop below frees them.
Presenter::~Presenter() {
    draw_scheduler.Finish();
    present_scheduler.Finish();
    // Each scheduler's open command buffer is empty now and stays open: the rasterizer's
    // teardown below still submits through the draw scheduler.
    draw_scheduler.SyncRecorder();
    present_scheduler.SyncRecorder();
    // The overlay's renderer and its statistics sampler use the device: both go first.
    ShutdownOverlay();
    const vk::Device device = instance.GetDevice();
    for (Frame& frame : present_frames) {
        DestroyFrameImage(frame);
        device.destroyFence(frame.present_done);
    }
    // The queue holds raw pointers into present_frames, so it is emptied before the frames
    // themselves go.
    free_queue.clear();
    present_frames.clear();
}

// Makes one frame per swapchain image, with only its id and fence, and puts each into the free
// queue. The image and its views follow in GetRenderFrame, once a size is known to be needed.
void Presenter::CreateFrames() {
    const vk::Device device = instance.GetDevice();
    // Sized once, before any address is taken: free_queue and the callers of PrepareFrame keep
    // pointers to the elements, which a later growth of the vector would leave dangling.
    present_frames.resize(swapchain.GetImageCount());
    for (size_t i = 0; i < present_frames.size(); ++i) {
        Frame& frame = present_frames[i];
        frame.id = static_cast<u8>(i);
        // Starts signalled because GetRenderFrame waits for this fence even on a frame's first
        // use, when no presentation exists that could signal it.
        const vk::FenceCreateInfo info{vk::FenceCreateFlagBits::eSignaled};
        Check(device.createFence(&info, nullptr, &frame.present_done), "create present done fence");
        free_queue.push_back(&frame);
    }
}

// Chooses between three starts: pipelines built on demand, a warm-up in the background, or a
// warm-up that blocks here behind a loading screen. The last is also the fallback when the
// background one does not start.
void Presenter::ReadyPipelines() {
    PipelineCache& pipeline_cache = rasterizer->GetPipelineCache();
    // The menu switches the setting while the game runs: the cache reads it at every lookup.
    pipeline_cache.FollowAsyncShaders(&Ui::GetSettings().async_shaders);
    const PipelineStartup startup = ChoosePipelineStartup(
        [](const char* name, bool fallback) { return GetEnvBool(name, fallback); },
        [] { return Storage::PipelineCacheEnabled(); }, instance.IsPipelineBinarySupported(),
        [] { return std::getenv("ZQ_BACKGROUND_WARMUP"); });
    if (startup == PipelineStartup::OnDemand) {
        pipeline_cache.CheckCacheProfile();
        Storage::CacheStorage::Instance();
        std::printf("Pipeline startup: on demand, no bulk warm-up\n");
        return;
    }
    // A false result from StartBackgroundWarmUp is no error: control falls through to the blocking
    // warm-up below.
    if (startup == PipelineStartup::Background && pipeline_cache.StartBackgroundWarmUp()) {
        return;
    }
    // The total is not known before WarmUp reports it, so the first loading frame is drawn with 0
    // of 0.
    Ui::SetLoadingProgress(true, 0, 0);
    PresentLoadingFrame();
    LoadingRedrawPace pace{Ui::MonotonicNs()};
    // The callback holds `pace` by reference, so it must not be called after WarmUp has returned.
    // Progress between two due times is dropped, since each loading frame waits for the GPU to
    // finish and drawing one per report would slow the warm-up down.
    pipeline_cache.WarmUp([this, &pace](u32 done, u32 total) {
        if (pace.Due(Ui::MonotonicNs())) {
            Ui::SetLoadingProgress(true, done, total);
            PresentLoadingFrame();
        }
    });
    Ui::SetLoadingProgress(false, 0, 0);
}

// Copies the ids in queue order, the next frame to be handed out first. The result is a snapshot:
// another thread may take or return frames as soon as the lock is released.
std::vector<u8> Presenter::FreeFrameIds() {
    std::scoped_lock lock{free_mutex};
    std::vector<u8> ids;
    for (const Frame* frame : free_queue) {
        ids.push_back(frame->id);
    }
    return ids;
}

// Hands out a frame after two waits: first until the queue has one, then until the GPU has
// finished the last presentation that read it. The caller owns the frame from then on and has to
// see that it reaches RecycleFrame, or the pool shrinks by one for good.
Frame* Presenter::GetRenderFrame() {
    Frame* frame = nullptr;
    {
        std::unique_lock lock{free_mutex};
        // The predicate handles spurious wake-ups and also a frame returned before this wait
        // began, whose notification nobody heard.
        free_cv.wait(lock, [this] { return !free_queue.empty(); });
        LOG_DEBUG(Render_Vulkan, "Got render frame, remaining {}", free_queue.size() - 1);
        // RecycleFrame appends at the back, so the front frame has rested longest and its fence is
        // the likeliest to be signalled already.
        frame = free_queue.front();
        free_queue.pop_front();
    }
    const vk::Device device = instance.GetDevice();
    // Starting from the time-out value makes the loop run at least once. The wait happens outside
    // free_mutex, so another thread can recycle frames meanwhile.
    vk::Result result = vk::Result::eTimeout;
    // Only a time-out is waited out again; any other failure stops here instead of looping.
    while (result == vk::Result::eTimeout) {
        result =
            device.waitForFences(1, &frame->present_done, VK_TRUE, std::numeric_limits<u64>::max());
    }
    ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during waiting for a frame");
    Check(result, "wait for a frame's presentation");
    // A new size or HDR mode reaches the pool one frame at a time. With three frames, a resize
    // rebuilds each on its own next turn, and until then Present scales the old-sized ones in its
    // blit. The rebuild must stay after the fence wait, because it destroys an image that the GPU
    // may have been reading.
    if (frame->width != frame_width || frame->height != frame_height ||
        frame->is_hdr != swapchain.GetHDR()) {
        RecreateFrame(*frame);
    }
    return frame;
}

// Can be called on a frame without an image and repeatedly, since each handle is tested and then
// cleared. The caller makes sure that the GPU has finished with the frame.
void Presenter::DestroyFrameImage(Frame& frame) {
    // The views refer to the image, so they are destroyed before it.
    for (vk::ImageView* view : {&frame.image_view, &frame.encoding_view}) {
        if (*view) {
            instance.GetDevice().destroyImageView(*view);
            *view = vk::ImageView{};
        }
    }
    if (frame.image) {
        instance.GetAllocator()->DestroyImage(frame.image, frame.allocation);
        frame.image = vk::Image{};
        frame.allocation = nullptr;
    }
}

// Replaces the frame's image and views with ones of the current target size and surface format.
// The fence, id and place in the pool stay as they are. A failure at any step stops the process,
// so a caller never gets a half-made frame.
void Presenter::RecreateFrame(Frame& frame) {
    DestroyFrameImage(frame);
    // Read once into locals, so the extent of the image and the size stored in the frame at the
    // end come from the same values.
    const u32 width = frame_width;
    const u32 height = frame_height;
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = static_cast<VkFormat>(format);
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The colour attachment use serves post-processing and the blank clear; the transfer source
    // use serves the blit in Present and the frame dump.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkMemory::AllocationCreateInfo memory{};
    memory.flags = VkMemory::AllocationCreateWithinBudget;
    memory.usage = VkMemory::MemoryUsage::AutoPreferDevice;
    VkImage image = VK_NULL_HANDLE;
    const VkResult result =
        instance.GetAllocator()->CreateImage(info, memory, &image, &frame.allocation);
    if (result != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "Failed allocating texture with error {}", ResultName(result));
        UNREACHABLE();
    }
    frame.image = image;
    const vk::Device device = instance.GetDevice();
    SetObjectName(device, frame.image, "Frame image #{}", frame.id);
    const vk::ImageViewCreateInfo view_info{
        {},     frame.image, vk::ImageViewType::e2D,
        format, {},          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    Check(device.createImageView(&view_info, nullptr, &frame.image_view),
          "create frame image view");
    // The image is mutable-format so that post-processing can also draw through an sRGB view
    // and leave the standard encode to the attachment.
    if (const vk::Format encoding = pp_pass.EncodingViewFormat();
        encoding != vk::Format::eUndefined) {
        // Limits this view to attachment use. Without it the view would inherit every usage of the
        // image, and the sRGB format would have to support them all.
        const vk::ImageViewUsageCreateInfo usage{vk::ImageUsageFlagBits::eColorAttachment};
        const vk::ImageViewCreateInfo encoding_info{
            {},       frame.image, vk::ImageViewType::e2D,
            encoding, {},          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            &usage};
        Check(device.createImageView(&encoding_info, nullptr, &frame.encoding_view),
              "create frame image view");
    }
    // GetRenderFrame compares exactly these three values. If one were not stored, the frame would
    // be rebuilt each time it is taken.
    frame.width = width;
    frame.height = height;
    frame.is_hdr = swapchain.GetHDR();
}

// The lambda captures its arguments by reference, so it relies on RunAndWait not returning before
// it has run. The draw pipe is drained first, so that what it holds comes before the change to the
// cache.
void Presenter::RegisterDisplayImage(const Libraries::VideoOut::BufferAttributeGroup& group,
                                     VAddr address) {
    rasterizer->RunAndWait([&] {
        rasterizer->DrainDrawPipe(DrawPipe::RasterizerSlot, __LINE__, "RegisterDisplayImage");
        texture_cache->RegisterDisplayImage(group, address);
    });
}

// Finds the display image in the texture cache and passes it through the optional Anime4K and FSR
// passes to post-processing. `source`, `width` and `height` describe the current picture, and a
// pass that ran replaces what the next one reads. The call can block in GetRenderFrame when no
// frame is free, and again at the end when too many are in flight.
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                               VAddr address) {
    const u32 pixel_format = group.attribute.pixel_format;
    const std::optional<vk::Format> view_format = FrameViewFormat(pixel_format);
    if (!view_format) {
        // Video out registers formats that no view here can show: a blank frame, told once.
        if (std::find(refused_formats.begin(), refused_formats.end(), pixel_format) ==
            refused_formats.end()) {
            refused_formats.push_back(pixel_format);
            LOG_ERROR(Render_Vulkan,
                      "Display buffer pixel format {:#x} cannot be shown; blank "
                      "frames are presented instead",
                      pixel_format);
        }
        // False selects the draw scheduler, the one this function records with as well.
        return PrepareBlankFrame(false);
    }

    if (!dump_trigger) {
        dump_trigger = FrameDumpTrigger::FromEnvironment();
    }
    // Asked once per showable frame; frames refused above return earlier and do not count towards
    // the trigger.
    const bool dumped = dump_trigger->Take();
    if (dumped) {
        std::printf("Frame dump %d: display buffer %#llx\n", dump_counter,
                    static_cast<unsigned long long>(address));
    }

    VideoCore::ImageDesc desc{VideoCore::ImageInfo{group, address}, VideoCore::ImageViewInfo{},
                              VideoCore::BindingType::VideoOut};
    const VideoCore::ImageId id = texture_cache->FindImage(desc, false);
    texture_cache->RefreshUnlessCurrent(id);
    VideoCore::Image& image = texture_cache->GetImage(id);

    Frame* frame = GetRenderFrame();
    const u32 fw = frame->width;
    const u32 fh = frame->height;

    // Rendering left open by the game's draws has to end first: the layout transitions and the new
    // render passes below cannot be recorded inside it.
    if (draw_scheduler.IsRendering()) {
        draw_scheduler.EndRendering();
    }
    const vk::CommandBuffer cmdbuf = draw_scheduler.SyncRecorder();
    BeginFrameImage(cmdbuf, *frame);
    {
        std::scoped_lock lock{texture_cache->LookupMutex()};
        texture_cache->TouchImage(image);
    }

    if (dumped) {
        // GetBarriers collects the transition and FlushBarriers records it, so the flush has to
        // come before the copy. The request for the shader-read layout further down then moves the
        // image on from the transfer layout.
        image.GetBarriers(runtime, vk::ImageLayout::eTransferSrcOptimal,
                          vk::PipelineStageFlagBits2::eTransfer,
                          vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        DumpFrame(cmdbuf, image.GetImage(), vk::ImageLayout::eTransferSrcOptimal, image.info.width,
                  image.info.height, "display");
    }

    VideoCore::ImageViewInfo view_info;
    view_info.format = *view_format;
    // Alpha reads as one whatever the game stored there, so the passes that follow see an opaque
    // picture.
    view_info.mapping =
        vk::ComponentMapping{vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
                             vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne};
    vk::ImageView source = *image.FindView(view_info, true).image_view;
    image.GetBarriers(runtime, vk::ImageLayout::eShaderReadOnlyOptimal,
                      vk::PipelineStageFlagBits2::eFragmentShader,
                      vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    u32 width = image.info.width;
    u32 height = image.info.height;
    // Taken before Anime4K can replace the size, so it describes the game's own image: 1920 x 1080
    // gives about 1.78. Present uses it to choose the size of later frames.
    display_aspect = static_cast<float>(width) / static_cast<float>(height);

    Ui::Settings& settings = Ui::GetSettings();
    const HostPasses::Anime4KPass::Result anime4k =
        anime4k_pass.Run(cmdbuf, settings.anime4k.load(), frame->is_hdr, source, *view_format,
                         width, height, fw, fh);
    // An empty view means that the pass did not run, and the game's image stays the source.
    if (anime4k.view) {
        source = anime4k.view;
        width = anime4k.width;
        height = anime4k.height;
    }

    // Works on the size after Anime4K. If that pass turned 1280 x 720 into 2560 x 1440, the choice
    // between FSR and plain resampling is made for 2560 x 1440 against the frame's size.
    const FrameDecision decision =
        DecideFrame(width, height, fw, fh,
                    {settings.fsr1.load(), settings.rcas.load(), settings.rcas_strength.load()});
    fsr_settings = decision.fsr;
    pp_settings.sharpen = decision.sharpen;
    // Published for the UI. The game image size stored here is likewise the one after Anime4K, not
    // the registered size of the display buffer.
    settings.game_image_width.exchange(static_cast<s32>(width));
    settings.game_image_height.exchange(static_cast<s32>(height));
    settings.anime4k_doubled.exchange(anime4k.doubled);
    settings.window_width.exchange(static_cast<s32>(fw));
    settings.window_height.exchange(static_cast<s32>(fh));
    settings.sharpening_applied.exchange(decision.sharpening_applied);

    // `width` and `height` are not updated after this pass because nothing below reads them;
    // post-processing only needs the frame's size.
    if (decision.run_fsr) {
        source =
            fsr_pass.Render(cmdbuf, source, width, height, fw, fh, fsr_settings, frame->is_hdr);
    }
    // Has to agree with FrameViewFormat: the flag makes the shader decode sRGB, which is right
    // only for a format whose view does not decode by itself. Set for other formats, it would
    // decode twice or decode linear data.
    pp_settings.srgb_input = pixel_format == 0x88000000 ? 1 : 0;
    // Leaves the frame in GENERAL, the old layout that both the dump below and the first barrier
    // in Present name.
    pp_pass.Render(cmdbuf, source, frame->image, frame->image_view, fw, fh, pp_settings,
                   frame->encoding_view);

    if (dumped) {
        // Copied in the transfer-source layout (drivers copy faster from it), then back to the
        // general layout that presentation expects.
        using Stage = vk::PipelineStageFlagBits;
        using Access = vk::AccessFlagBits;
        const vk::ImageMemoryBarrier to_copy =
            ImageBarrier(frame->image, Access::eMemoryWrite, Access::eTransferRead,
                         vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
        cmdbuf.pipelineBarrier(Stage::eAllCommands, Stage::eTransfer, {}, {}, {}, to_copy);
        DumpFrame(cmdbuf, frame->image, vk::ImageLayout::eTransferSrcOptimal, fw, fh, "output");
        const vk::ImageMemoryBarrier to_general = ImageBarrier(
            frame->image, Access::eTransferRead, Access::eMemoryRead | Access::eMemoryWrite,
            vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
        cmdbuf.pipelineBarrier(Stage::eTransfer, Stage::eAllCommands, {}, {}, {}, to_general);
        // Raised only after both copies are recorded, so the "display" and "output" files of one
        // frame share a number.
        dump_counter += 1;
    }

    // Both are read before the submit, while CurrentTick still names the command buffer being
    // recorded. Present waits for this pair, so a later tick would tie the frame to other work.
    frame->ready_semaphore = draw_scheduler.GetMasterSemaphore().Handle();
    frame->ready_tick = draw_scheduler.CurrentTick();
    SubmitInfo submit{};
    draw_scheduler.SubmitExecution(submit);
    if (dumped) {
        // A dumped frame's files are written before the frame goes on: the game may end right
        // after its flip.
        draw_scheduler.Wait(frame->ready_tick);
        for (Common::UniqueFunction<void>& write : dump_writes) {
            write();
        }
        // Each write also destroys its staging buffer, so the entries must not stay to be run a
        // second time.
        dump_writes.clear();
    }
    // Comes after the submit, so that this frame's own tick is already on its way to the GPU
    // should it be waited for.
    LimitFramesInFlight(frame_ticks, frame->ready_tick, settings.frames_queued.load(),
                        [this](u64 tick) { draw_scheduler.Wait(tick); });
    return frame;
}

// Clears a frame instead of drawing a picture, and leaves it in the same state as PrepareFrame
// does, so Present can treat both alike. display_aspect is not touched: the frame size keeps
// following the last real picture.
Frame* Presenter::PrepareBlankFrame(bool present_thread) {
    Frame* frame = GetRenderFrame();
    // The caller says which thread it is on, because each scheduler's command buffer is recorded
    // by one thread at a time.
    Scheduler& scheduler = present_thread ? present_scheduler : draw_scheduler;
    if (scheduler.IsRendering()) {
        scheduler.EndRendering();
    }
    const vk::CommandBuffer cmdbuf = scheduler.SyncRecorder();
    BeginFrameImage(cmdbuf, *frame);
    const vk::RenderingAttachmentInfo attachment{frame->image_view,
                                                 vk::ImageLayout::eColorAttachmentOptimal,
                                                 {},
                                                 {},
                                                 {},
                                                 vk::AttachmentLoadOp::eClear,
                                                 vk::AttachmentStoreOp::eStore,
                                                 vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}};
    const vk::RenderingInfo rendering{
        {}, vk::Rect2D{{0, 0}, {frame->width, frame->height}}, 1, 0, attachment};
    // No draw is needed between begin and end; the clear load operation alone fills the render
    // area, which covers the whole frame.
    cmdbuf.beginRendering(rendering);
    cmdbuf.endRendering();
    // Ends in GENERAL like the post-processing pass, since Present names that as the old layout
    // without knowing which path made the frame.
    const vk::ImageMemoryBarrier barrier{vk::AccessFlagBits::eColorAttachmentWrite,
                                         vk::AccessFlagBits::eShaderRead,
                                         vk::ImageLayout::eColorAttachmentOptimal,
                                         vk::ImageLayout::eGeneral,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         frame->image,
                                         {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                           vk::PipelineStageFlagBits::eFragmentShader, {}, {}, {}, barrier);
    // Semaphore and tick must come from the same scheduler: the two count separately, and a tick
    // of one means nothing on the other's semaphore.
    frame->ready_semaphore = scheduler.GetMasterSemaphore().Handle();
    frame->ready_tick = scheduler.CurrentTick();
    SubmitInfo submit{};
    scheduler.SubmitExecution(submit);
    return frame;
}

// The GPU may still be reading the frame when it is returned here; the fence wait in
// GetRenderFrame covers that. Notifying after the lock is released spares the woken thread from
// blocking on the mutex at once.
void Presenter::RecycleFrame(Frame* frame) {
    {
        std::scoped_lock lock{free_mutex};
        free_queue.push_back(frame);
    }
    free_cv.notify_one();
}

// Brings the swapchain to the window's size and acquires an image; false means that none was
// acquired. Callers rule out a zero width or height first, as no swapchain can be made for it.
bool Presenter::AcquireForWindow(bool retry) {
    const u32 width = window.Width();
    const u32 height = window.Height();
    swapchain.UpdateVsync();
    if (width != swapchain.GetWidth() || height != swapchain.GetHeight()) {
        swapchain.Recreate(width, height);
    }
    if (swapchain.AcquireNextImage()) {
        return true;
    }
    // A failure at an unchanged size can still mean an outdated swapchain. Present asks for one
    // rebuild and a second attempt, while the loading screen simply skips its frame.
    if (!retry) {
        return false;
    }
    swapchain.Recreate(width, height);
    return swapchain.AcquireNextImage();
}

// Consumes the frame: it goes back to the pool on every return path, shown or not, and the caller
// must not use it afterwards.
void Presenter::Present(Frame* frame) {
    using Stage = vk::PipelineStageFlagBits;
    using Access = vk::AccessFlagBits;
    using Layout = vk::ImageLayout;
    // A minimised window can report a zero size. The fence has not been reset at this point, so
    // the returned frame is still signalled and its next wait ends at once.
    if (window.Width() == 0 || window.Height() == 0) {
        RecycleFrame(frame);
        return;
    }
    if (!AcquireForWindow(true)) {
        LOG_WARNING(Render_Vulkan, "Skipping frame!");
        RecycleFrame(frame);
        return;
    }
    const vk::Device device = instance.GetDevice();
    // Reset only now that an image is acquired and the submit below is certain to signal it again.
    // Reset any earlier, a skipped frame would keep an unsignalled fence and GetRenderFrame would
    // wait on it forever.
    const vk::Result reset = device.resetFences(1, &frame->present_done);
    ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
               vk::to_string(reset));

    const vk::Image target = swapchain.GetImage();
    const vk::CommandBuffer cmdbuf = present_scheduler.SyncRecorder();
    {
        const HostPasses::PassLabel label{cmdbuf, "Present"};
        const vk::Extent2D extent = swapchain.GetExtent();
        // Sets the size for frames taken later; the one in hand keeps its own and is scaled by the
        // blit. Without a result the previous size stays in force.
        if (const std::optional<vk::Extent2D> size =
                FrameSizeFor(extent.width, extent.height, display_aspect)) {
            frame_width = size->width;
            frame_height = size->height;
        }

        const vk::ImageMemoryBarrier to_transfer[]{
            ImageBarrier(target, {}, Access::eTransferWrite, Layout::eUndefined,
                         Layout::eTransferDstOptimal),
            ImageBarrier(frame->image, Access::eColorAttachmentWrite, Access::eTransferRead,
                         Layout::eGeneral, Layout::eTransferSrcOptimal)};
        cmdbuf.pipelineBarrier(Stage::eAllCommands, Stage::eTransfer, {}, {}, {}, to_transfer);
        const BlitRect rect =
            FrameBlitRect(frame->width, frame->height, extent.width, extent.height);
        // The black clear only shows in the bars beside a picture of another aspect ratio: where
        // the picture fills the whole image, the blit overwrites every cleared pixel.
        if (!BlitFillsTarget(rect, extent.width, extent.height)) {
            const vk::ImageSubresourceRange all_layers{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                       VK_REMAINING_ARRAY_LAYERS};
            cmdbuf.clearColorImage(target, Layout::eTransferDstOptimal,
                                   vk::ClearColorValue{0.0f, 0.0f, 0.0f, 1.0f}, all_layers);
            // The clear and the blit both write the target in the transfer stage. Without this
            // barrier their order is not guaranteed, and black could land on top of the picture.
            const vk::MemoryBarrier clear_done{Access::eTransferWrite, Access::eTransferWrite};
            cmdbuf.pipelineBarrier(Stage::eTransfer, Stage::eTransfer, {}, clear_done, {}, {});
        }

        const vk::ImageSubresourceLayers layer{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        // Source and destination are given as corner pairs, so a frame whose size differs from
        // `rect`, as after a resize, is stretched to it with linear filtering.
        const vk::ImageBlit blit{
            layer,
            {vk::Offset3D{0, 0, 0},
             vk::Offset3D{static_cast<s32>(frame->width), static_cast<s32>(frame->height), 1}},
            layer,
            {vk::Offset3D{rect.x0, rect.y0, 0}, vk::Offset3D{rect.x1, rect.y1, 1}}};
        cmdbuf.blitImage(frame->image, Layout::eTransferSrcOptimal, target,
                         Layout::eTransferDstOptimal, blit, vk::Filter::eLinear);

        Ui::GetUiServices().UpdateFrameTime();
        const vk::ImageMemoryBarrier frame_back =
            ImageBarrier(frame->image, Access::eTransferRead, Access::eColorAttachmentWrite,
                         Layout::eTransferSrcOptimal, Layout::eGeneral);
        // Both branches return the frame to GENERAL and end with the target ready to present. With
        // the UI hidden, the target goes there straight from the transfer layout and skips the
        // attachment layout.
        if (Ui::IsUiVisible()) {
            const vk::ImageMemoryBarrier to_ui[]{
                ImageBarrier(target, Access::eTransferWrite,
                             Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
                             Layout::eTransferDstOptimal, Layout::eColorAttachmentOptimal),
                frame_back};
            cmdbuf.pipelineBarrier(Stage::eTransfer, Stage::eAllCommands, {}, {}, {}, to_ui);
            DrawUiFrame(cmdbuf, swapchain.GetImageView(), extent);
            // No destination access is named because the semaphore signalled by the submit makes
            // the writes visible to the presentation engine.
            const vk::ImageMemoryBarrier to_present =
                ImageBarrier(target, Access::eColorAttachmentWrite, {},
                             Layout::eColorAttachmentOptimal, Layout::ePresentSrcKHR);
            cmdbuf.pipelineBarrier(Stage::eColorAttachmentOutput, Stage::eBottomOfPipe, {}, {}, {},
                                   to_present);
        } else {
            const vk::ImageMemoryBarrier to_present[]{ImageBarrier(target, Access::eTransferWrite,
                                                                   {}, Layout::eTransferDstOptimal,
                                                                   Layout::ePresentSrcKHR),
                                                      frame_back};
            cmdbuf.pipelineBarrier(Stage::eTransfer, Stage::eAllCommands, {}, {}, {}, to_present);
        }
    }

    SubmitInfo submit{};
    // Swapchain semaphores are binary, so the value 1 beside them is ignored. The tick beside
    // ready_semaphore does count: it holds this submission back until the frame has been drawn.
    submit.wait_semas[0] = swapchain.GetImageAcquiredSemaphore();
    submit.wait_ticks[0] = 1;
    submit.wait_semas[1] = frame->ready_semaphore;
    submit.wait_ticks[1] = frame->ready_tick;
    submit.num_wait_semas = 2;
    submit.signal_semas[0] = swapchain.GetPresentReadySemaphore();
    submit.signal_ticks[0] = 1;
    submit.num_signal_semas = 1;
    // Signalled when this submission has finished, which is the moment the frame's image is no
    // longer read and GetRenderFrame may hand it out for redrawing.
    submit.fence = frame->present_done;
    present_scheduler.SubmitExecution(submit);
    {
        // Vulkan requires access to a queue to be synchronised by the application, hence the lock
        // around the present. The size is read again because the window may have been minimised
        // since the check at the top.
        std::scoped_lock lock{queue_mutex};
        if (!swapchain.Present() && window.Width() != 0 && window.Height() != 0) {
            swapchain.Recreate(window.Width(), window.Height());
        }
    }
    RecycleFrame(frame);
}

// Shows the UI on black while the blocking warm-up runs. It takes no frame from the pool, so there
// is no fence or ready semaphore to handle, and when no image can be acquired it just returns and
// leaves the screen to the next redraw.
void Presenter::PresentLoadingFrame() {
    using Stage = vk::PipelineStageFlagBits;
    using Access = vk::AccessFlagBits;
    using Layout = vk::ImageLayout;
    if (window.Width() == 0 || window.Height() == 0 || !AcquireForWindow(false)) {
        return;
    }
    const vk::Image target = swapchain.GetImage();
    const vk::Extent2D extent = swapchain.GetExtent();
    const vk::CommandBuffer cmdbuf = present_scheduler.SyncRecorder();
    const vk::ImageMemoryBarrier to_clear = ImageBarrier(
        target, {}, Access::eTransferWrite, Layout::eUndefined, Layout::eTransferDstOptimal);
    cmdbuf.pipelineBarrier(Stage::eAllCommands, Stage::eAllCommands, {}, {}, {}, to_clear);
    cmdbuf.clearColorImage(target, Layout::eTransferDstOptimal,
                           vk::ClearColorValue{0.0f, 0.0f, 0.0f, 1.0f},
                           vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                     VK_REMAINING_ARRAY_LAYERS});
    const vk::ImageMemoryBarrier to_ui =
        ImageBarrier(target, Access::eTransferWrite, Access::eColorAttachmentWrite,
                     Layout::eTransferDstOptimal, Layout::eColorAttachmentOptimal);
    cmdbuf.pipelineBarrier(Stage::eAllCommands, Stage::eAllCommands, {}, {}, {}, to_ui);
    Ui::GetUiServices().UpdateFrameTime();
    DrawUiFrame(cmdbuf, swapchain.GetImageView(), extent);
    const vk::ImageMemoryBarrier to_present =
        ImageBarrier(target, Access::eColorAttachmentWrite, {}, Layout::eColorAttachmentOptimal,
                     Layout::ePresentSrcKHR);
    cmdbuf.pipelineBarrier(Stage::eAllCommands, Stage::eAllCommands, {}, {}, {}, to_present);

    SubmitInfo submit{};
    submit.wait_semas[0] = swapchain.GetImageAcquiredSemaphore();
    submit.wait_ticks[0] = 1;
    submit.num_wait_semas = 1;
    submit.signal_semas[0] = swapchain.GetPresentReadySemaphore();
    submit.signal_ticks[0] = 1;
    submit.num_signal_semas = 1;
    present_scheduler.SubmitExecution(submit);
    {
        std::scoped_lock lock{queue_mutex};
        swapchain.Present();
    }
    // Waits for the GPU here in place of a per-frame fence, so no loading frame is still in flight
    // when the warm-up goes on.
    present_scheduler.Finish();
}

// Only records the copy and queues a closure in dump_writes; the pixels exist once the GPU has run
// the command buffer. The image must already be in `layout`, and its pixels are taken to be four
// bytes wide.
void Presenter::DumpFrame(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout,
                          u32 width, u32 height, const char* name) {
    // Starting with a 64-bit factor keeps the whole product in 64 bits: 1920 x 1080 gives
    // 8,294,400 bytes, while 32768 x 32768 gives 4,294,967,296, one more than 32 bits can hold.
    const u64 size = u64{4} * width * height;
    if (size == 0) {
        return;
    }
    const std::optional<std::string> path =
        DumpFilePath(DumpDirectory(), name, dump_counter, width, height);
    if (!path) {
        return;
    }
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkMemory::AllocationCreateInfo memory{};
    // Mapped from creation, because the closure below reads through mapped_data and does no
    // mapping of its own.
    memory.flags = VkMemory::AllocationCreateMapped | VkMemory::AllocationCreateHostAccessRandom;
    memory.usage = VkMemory::MemoryUsage::AutoPreferHost;
    VkMemory::Allocator* allocator = instance.GetAllocator();
    VkBuffer buffer = VK_NULL_HANDLE;
    VkMemory::Allocation* allocation = nullptr;
    VkMemory::AllocationInfo allocation_info{};
    const VkResult result =
        allocator->CreateBuffer(buffer_info, memory, &buffer, &allocation, &allocation_info);
    // Also catches a buffer that was made but not mapped, which is why this path releases it
    // before returning. The failure costs only this file; the frame is still presented.
    if (result != VK_SUCCESS || allocation_info.mapped_data == nullptr) {
        ReportFrameDumpFailure(fmt::format("cannot make a {}-byte buffer for {}: {}", size, *path,
                                           ResultName(result)));
        allocator->DestroyBuffer(buffer, allocation);
        return;
    }
    // A row length and image height of zero mean tightly packed rows, which is what makes the copy
    // fit `size` exactly.
    const vk::BufferImageCopy region{
        0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {width, height, 1}};
    cmdbuf.copyImageToBuffer(image, layout, buffer, region);
    // Written once the GPU has passed the tick of the command buffer being recorded: PrepareFrame
    // waits for it after submitting a dumped frame.
    dump_writes.push_back(Common::UniqueFunction<void>{
        [allocator, buffer, allocation, data = allocation_info.mapped_data, size, path = *path] {
            // Makes the GPU's writes visible to the CPU where the memory is not coherent, so it
            // has to come before the read.
            allocator->InvalidateAllocation(allocation, 0, VK_WHOLE_SIZE);
            WriteDumpFile(path, std::span{static_cast<const u8*>(data), size});
            // The closure owns the buffer through its captured copies, so it must run exactly
            // once: skipped, it would leak the buffer; repeated, it would free it twice.
            allocator->DestroyBuffer(buffer, allocation);
        }});
}

} // namespace Vulkan
