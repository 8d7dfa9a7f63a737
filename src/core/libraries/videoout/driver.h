#pragma once

// The video-out driver: owns the port, the queue of prepared flip requests, and the flip and
// vblank machinery that updates the status records and triggers the game's flip and vblank events.
// Frames are prepared and presented by the presenter, reached only through FramePresenter.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/libraries/videoout/frame_statistics.h"
#include "core/libraries/videoout/present_pacing.h"
#include "core/libraries/videoout/video_out_port.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {
struct Frame;
}

namespace Libraries::VideoOut {

/// What video out needs of the presenter. Frames belong to the presenter; video out passes them on.
class FramePresenter {
public:
    virtual ~FramePresenter() = default;
    /// Records the display buffer's copy and post-processing into a frame. Runs on the GPU side of
    /// the command stream (the CP thread, or the draw pipe's record thread).
    virtual Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, VAddr address) = 0;
    /// A blank frame; `present_thread` is true when asked for by the present thread.
    virtual Vulkan::Frame* PrepareBlankFrame(bool present_thread) = 0;
    /// Presents a prepared frame. Present worker (or the present thread without one).
    virtual void Present(Vulkan::Frame* frame) = 0;
    /// Whether the swapchain can present in high dynamic range.
    virtual bool SupportsHdr() const = 0;
    /// The swapchain's current high-dynamic-range mode, and its change (which waits for the device
    /// and recreates the swapchain).
    virtual bool GetHdr() const = 0;
    virtual void SetHdr(bool hdr) = 0;
    /// The flag the final pass reads.
    virtual void SetHdrFlag(bool hdr) = 0;
    virtual void SetGamma(f32 gamma) = 0;
};

/// Prepares a registered display buffer's image in the texture cache.
class DisplayImageRegistrar {
public:
    virtual ~DisplayImageRegistrar() = default;
    virtual void RegisterDisplayImage(const BufferAttributeGroup& group, VAddr address) = 0;
};

/// The driver's neighbours. `gpu` runs CPU flips on its thread; `presenter` prepares and presents
/// frames; `images` prepares registered buffers. All must outlive the driver.
struct VideoOutHosts {
    AmdGpu::Liverpool* gpu = nullptr;
    FramePresenter* presenter = nullptr;
    DisplayImageRegistrar* images = nullptr;
    /// The settings' frame limit (0: none), read at every present-thread iteration; null: 0.
    std::function<s32()> fps_limit;
    /// The primary display's refresh rate, asked once when the vblank follows the display.
    DisplayRateQuery display_rate;
    /// The present thread's clock; null: the monotonic clock.
    PresentClock* clock = nullptr;
    /// The counters and wait profile the frame statistics read.
    FrameStatisticsHooks statistics;
    /// False leaves the present thread unstarted: the owner runs RunPresentIteration itself.
    bool run_present_thread = true;
};

class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame = nullptr;
        VideoOutPort* port = nullptr;
        s64 flip_arg = 0;
        s32 index = -1; ///< -1: blank flip
        bool eop = false;
    };

    /// The port's resolution is width by height; all slots free, flip status reset. Starts the
    /// present worker "zq:Present" (unless ZQ_PRESENT_THREAD starts with '0') and the present
    /// thread.
    VideoOutDriver(u32 width, u32 height, VideoOutHosts hosts);
    /// Stops and joins the present thread, then the worker; queued requests and jobs are dropped
    /// unrun.
    ~VideoOutDriver();

    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    VideoOutPort& Port() { return port; }
    const VideoOutHosts& Hosts() const { return hosts; }

    /// The port when `handle` names it and it is open, else null.
    VideoOutPort* GetOpenPort(s32 handle);

    /// Opens the port and hands the command processor its label view. Guest thread.
    void OpenPort();
    /// Resets the port as a close does, under the request mutex. Guest thread.
    void ClosePort();

    /// The body of sceVideoOutRegisterBuffers: the group index or an error code.
    s32 RegisterBuffers(VideoOutPort& port, s32 start_index, const VAddr* addresses,
                        s32 buffer_num, const BufferAttribute* attribute);
    /// Clears group `attribute_index` and frees its slots: 0 or an error code.
    s32 UnregisterBuffers(VideoOutPort& port, s32 attribute_index);
    /// Replaces a registered group's attribute: 0 or an error code.
    s32 ChangeBufferAttribute(VideoOutPort& port, s32 attribute_index,
                              const BufferAttribute* attribute);

    /// Counts a flip as pending and sends it to the GPU side: at once for an end-of-pipe flip,
    /// through the command processor's host-command queue for a CPU flip. False when a buffer
    /// flip finds the queue full (blank flips are never refused). Any thread.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);
    /// Prepares the frame and queues the request. GPU side of the command stream.
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);

    /// Takes the oldest queued request, if any. Present thread.
    std::optional<Request> TakeRequest();
    /// Carries out a request: status, flip events, label release. Present thread.
    void Flip(const Request& request);
    /// One vblank: vblank events, count and time stamps, wakes WaitForNextVblank. Present thread.
    void VblankTick();

    /// Queues a present job for the worker (dropped when `drop_if_busy` and the worker is busy or
    /// has a job queued), or runs it at once without a worker.
    void PushPresentJob(std::function<void()> job, bool drop_if_busy);
    /// Presents a blank frame unless the worker is busy.
    void DrawBlankFrame();

    /// One vblank interval of the present thread: the paced flip, the vblank tick and the sleep
    /// to the next vblank (or, with a frame limit, the flips that fall into the interval). Present
    /// thread, or the owner when the thread was not started.
    void RunPresentIteration(std::stop_token stop = {});

    bool UsesPresentWorker() const { return use_present_worker; }

private:
    struct PacingState {
        bool started = false;
        s64 balance = 0;  ///< ns the tick sleeps owe (positive) or are behind (negative)
        s64 deadline = 0; ///< the next frame may not be carried out before this
        u32 limit = 0;    ///< the frame limit of the previous iteration
    };

    void PresentWorker(std::stop_token stop);
    void PresentThread(std::stop_token stop);
    u64 VblankCount();

    VideoOutHosts hosts;
    PresentClock& clock;

    std::mutex present_mutex;
    std::condition_variable_any present_condition;
    std::deque<std::function<void()>> present_jobs;
    bool present_busy = false;
    bool use_present_worker = false;
    std::jthread present_worker;

    std::mutex request_mutex;
    std::condition_variable request_condition;
    VideoOutPort port;
    std::jthread present_thread;
    std::deque<Request> requests;
    PacingState pacing; ///< present thread only
    FrameStatistics statistics; ///< present thread only
};

/// The process's driver, or null before the GPU layer's entry created it.
VideoOutDriver* GetVideoOutDriver();
/// Installs the process's driver, destroying any previous one. Main thread, before the game runs.
void SetVideoOutDriver(std::unique_ptr<VideoOutDriver> driver);

/// Reads the processor's time-stamp counter, fenced on both sides.
u64 ReadFencedTsc();

} // namespace Libraries::VideoOut
