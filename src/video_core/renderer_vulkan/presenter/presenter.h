#pragma once

// Vulkan::Presenter: the root of the Vulkan renderer. Its constructor builds, in order, the
// instance and device, the window surface and swapchain, the draw and present schedulers, the
// runtime, the rasterizer with its caches, the host passes, the presenter frames and the overlay,
// and then readies the pipelines (on demand, by a background warm-up, or by a blocking warm-up
// behind the loading screen). Per flip, PrepareFrame turns the display buffer into a frame through
// the enabled host passes on the draw scheduler, and Present shows a frame in the window on the
// present scheduler with the overlay drawn over it.
//
// Frames: every Frame is at any time in the free queue, held by a caller between GetRenderFrame
// and Present, or queued by video out. PrepareFrame and PrepareBlankFrame(false) run on the thread
// that records the game's work into the draw scheduler; Present, PresentLoadingFrame and
// PrepareBlankFrame(true) run on the presenting thread, one call at a time.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/presenter/frame_dump.h"
#include "video_core/renderer_vulkan/presenter/host_passes/anime4k_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/post_processing_pass.h"
#include "video_core/renderer_vulkan/presenter/swapchain.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/window_system_type.h"

namespace AmdGpu {
class Liverpool;
}
namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}
namespace VideoCore {
class TextureCache;
}
namespace VkMemory {
class Allocation;
}

namespace Vulkan {

class Rasterizer;

/// One image the presenter renders into and shows.
struct Frame {
    u32 width = 0; ///< 0 until the frame is first made
    u32 height = 0;
    VkMemory::Allocation* allocation = nullptr;
    vk::Image image;
    vk::ImageView image_view;
    vk::ImageView encoding_view;   ///< sRGB view for post-processing to draw through; may be null
    vk::Fence present_done;        ///< signalled when the frame's last presentation has finished
    vk::Semaphore ready_semaphore; ///< timeline semaphore of the scheduler that rendered it
    u64 ready_tick = 0;            ///< its value once the frame's rendering is complete
    bool is_hdr = false;           ///< the swapchain's HDR state when the image was made
    u8 id = 0;                     ///< index in the presenter's frame list
};

/// What the presenter reads of the game window: its current size in pixels (kept current by
/// the window thread) and the native handles of its window system. The window outlives the
/// presenter.
struct PresenterWindow {
    const std::atomic<u32>* width = nullptr;
    const std::atomic<u32>* height = nullptr;
    void* native_display = nullptr; ///< the X11 display or the Wayland display
    void* native_window = nullptr;  ///< the X11 window number or the Wayland surface
    Frontend::WindowSystemType kind = Frontend::WindowSystemType::Headless;

    u32 Width() const { return width->load(std::memory_order_relaxed); }
    u32 Height() const { return height->load(std::memory_order_relaxed); }
};

class Presenter {
public:
    /// Builds the renderer for `window` (whose native handles are filled) over the command
    /// processor `liverpool` (may be null in tests). Unusable windows and failed creations stop
    /// the process. The constructing thread shows the loading screen of a blocking warm-up.
    Presenter(const PresenterWindow& window, AmdGpu::Liverpool* liverpool);
    /// Waits for both schedulers, shuts the overlay down (stopping its statistics sampler) and
    /// destroys everything before the device. No frame may be prepared or presented meanwhile.
    ~Presenter();

    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    /// The frame of the display buffer at `address` with attributes `group`, its image in the
    /// general layout and its work submitted on the draw scheduler. A pixel format the presenter
    /// cannot show gives a blank frame (reported once per format). Draw-recording thread.
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address);
    /// Prepares the image of a display buffer that video out registers (in the texture cache, on
    /// the command processor's thread in order with the draws). Any thread but the draw pipe's.
    void RegisterDisplayImage(const Libraries::VideoOut::BufferAttributeGroup& group,
                              VAddr address);
    /// A frame cleared to transparent black, submitted on the present scheduler when
    /// `present_thread`, else on the draw scheduler.
    Frame* PrepareBlankFrame(bool present_thread);
    /// A free frame of the current frame size whose last presentation has finished; blocks while
    /// every frame is taken.
    Frame* GetRenderFrame();

    /// Shows `frame` (from PrepareFrame or PrepareBlankFrame) in the window and returns it to the
    /// free queue, also when it is not shown (minimised window, swapchain not acquirable).
    void Present(Frame* frame);
    /// Shows the user interface alone on a black image and waits for it.
    void PresentLoadingFrame();

    Rasterizer& GetRasterizer() { return *rasterizer; }
    VideoCore::TextureCache& GetTextureCache() { return *texture_cache; }
    Swapchain& GetSwapchain() { return swapchain; }
    const Instance& GetInstance() const { return instance; }
    /// `gamma` and `hdr` are set by video out before a frame is prepared.
    HostPasses::PostProcessingPass::Settings& GetPostProcessingSettings() { return pp_settings; }

    /// The frames, in id order; never resized.
    const std::vector<Frame>& Frames() const { return present_frames; }
    /// The ids of the free frames, front first. Any thread.
    std::vector<u8> FreeFrameIds();
    /// The size the next frames are made in.
    vk::Extent2D FrameSize() const { return {frame_width, frame_height}; }

private:
    void CreateFrames();
    void RecreateFrame(Frame& frame);
    void DestroyFrameImage(Frame& frame);
    void RecycleFrame(Frame* frame);
    void ReadyPipelines();
    /// Records the copy of `image` (in `layout`, width x height) into a host buffer and queues the
    /// file's write in `dump_writes`, which PrepareFrame runs once the GPU has done the copy.
    void DumpFrame(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout, u32 width,
                   u32 height, const char* name);
    /// Whether the swapchain was brought in step with the window and an image acquired.
    bool AcquireForWindow(bool retry);

    float display_aspect = 16.0f / 9.0f;
    u32 frame_width = 1920;
    u32 frame_height = 1080;
    PresenterWindow window;
    Instance instance;
    HostPasses::Anime4KPass anime4k_pass;
    HostPasses::FsrPass fsr_pass;
    HostPasses::FsrPass::Settings fsr_settings{true, true, 0.25f};
    HostPasses::PostProcessingPass::Settings pp_settings{};
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Liverpool* liverpool;
    Scheduler draw_scheduler;
    std::deque<u64> frame_ticks;
    Scheduler present_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    VideoCore::TextureCache* texture_cache = nullptr;
    std::vector<Frame> present_frames;
    std::deque<Frame*> free_queue;
    std::mutex free_mutex;
    std::condition_variable free_cv;

    /// Frame dumps: the trigger (read at the first PrepareFrame) and the number of the next one.
    std::optional<FrameDumpTrigger> dump_trigger;
    s32 dump_counter = 0;
    /// The file writes of the frame being prepared, run by PrepareFrame after its wait for the
    /// frame's commands (not the scheduler's pending operations, whose order belongs to the
    /// command-processor thread).
    std::vector<Common::UniqueFunction<void>> dump_writes;
    /// Pixel formats already reported as not shown.
    std::vector<u32> refused_formats;
};

} // namespace Vulkan
