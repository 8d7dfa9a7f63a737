#pragma once

// The video-out driver: owns the port, the queue of prepared flip requests, and the flip and
// vblank machinery that updates the status records and triggers the game's flip and vblank events.
// Frames are prepared and presented by the presenter, reached only through FramePresenter.

#include <deque>
#include <memory>
#include <optional>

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

    /// The port's resolution is width by height; all slots free, flip status reset.
    VideoOutDriver(u32 width, u32 height, VideoOutHosts hosts);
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

private:
    VideoOutHosts hosts;
    std::mutex request_mutex;
    std::condition_variable request_condition;
    VideoOutPort port;
    std::deque<Request> requests;
};

/// The process's driver, or null before the GPU layer's entry created it.
VideoOutDriver* GetVideoOutDriver();
/// Installs the process's driver, destroying any previous one. Main thread, before the game runs.
void SetVideoOutDriver(std::unique_ptr<VideoOutDriver> driver);

/// Reads the processor's time-stamp counter, fenced on both sides.
u64 ReadFencedTsc();

} // namespace Libraries::VideoOut
