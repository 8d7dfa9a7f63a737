/*
 * Turns the flips a game submits into presented frames, paced by a software vblank. SubmitFlip
 * counts a flip, SubmitFlipInternal has its frame prepared and queues a request, and
 * RunPresentIteration takes requests out when they are due. Flip then hands the frame to the
 * present worker, updates the port's status, frees the buffer shown before and triggers the flip
 * events, while VblankTick does the counting and events of the vblank. The port is shared by these
 * threads, with separate mutexes for its buffers and flip status, its labels and vblank status,
 * and its event lists.
 */
#include "core/libraries/videoout/driver.h"

#include <cstdio>
#include <cstdlib>

#include <x86intrin.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/process_time.h"
#include "common/thread.h"
#include "core/libraries/kernel/event_queue.h"
#include "video_core/amdgpu/display_buffers.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::VideoOut {

namespace {

// Tested with "greater than": a flip that finds 16 pending is still accepted and makes 17, and the
// next one is refused.
constexpr s32 kMaxPendingBeforeRefusal = 16;

// A function-local static is built on first use, so the order in which static objects of different
// files are initialised does not matter.
std::unique_ptr<VideoOutDriver>& DriverOwner() {
    static std::unique_ptr<VideoOutDriver> driver;
    return driver;
}

// The checks that registration and attribute changes share, in their order; 0 when all pass.
s32 CheckAttribute(const BufferAttribute& attribute) {
    // The first failing check decides the error code the game gets, so reordering the checks
    // changes the result for an attribute with several bad members.
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid reserved members");
        return kErrorInvalidValue;
    }
    if (attribute.aspect_ratio != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid aspect ratio = {}", attribute.aspect_ratio);
        return kErrorInvalidAspectRatio;
    }
    // Equality passes: width 1920 with pitch 1920 is accepted, with pitch 1919 it is refused.
    if (attribute.pitch_in_pixel < attribute.width) {
        LOG_ERROR(Lib_VideoOut, "Buffer width {} is larger than pitch {}", attribute.width,
                  attribute.pitch_in_pixel);
        return kErrorInvalidPitch;
    }
    if (attribute.tiling_mode > 1) {
        LOG_ERROR(Lib_VideoOut, "Invalid tilingMode = {}", attribute.tiling_mode);
        return kErrorInvalidTilingMode;
    }
    return 0;
}

// The queues that are still registered among `handles`, in list order.
template <typename F>
void ForEachQueue(const std::vector<s64>& handles, F&& func) {
    for (const s64 handle : handles) {
        if (auto queue = Kernel::FindEqueue(static_cast<int>(handle))) {
            func(*queue);
        }
    }
}

} // namespace

std::string PixelFormatName(u32 pixel_format) {
    switch (static_cast<PixelFormat>(pixel_format)) {
    case PixelFormat::A8R8G8B8Srgb:
        return "A8R8G8B8Srgb";
    case PixelFormat::A8B8G8R8Srgb:
        return "A8B8G8R8Srgb";
    case PixelFormat::A2R10G10B10Srgb:
        return "A2R10G10B10Srgb";
    case PixelFormat::A2R10G10B10:
        return "A2R10G10B10";
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return "A2R10G10B10Bt2020Pq";
    case PixelFormat::A16R16G16B16Float:
        return "A16R16G16B16Float";
    }
    // A log line never stops the process: an unknown format prints its number.
    return fmt::format("{}", pixel_format);
}

// The acquire load pairs with the release store in StoreLabel: a thread that sees the new value
// also sees what was written before it.
u64 VideoOutPort::LoadLabel(u32 index) const {
    return std::atomic_ref<const u64>{buffer_labels[index]}.load(std::memory_order_acquire);
}

void VideoOutPort::StoreLabel(u32 index, u64 value) {
    // The label array is the guest's memory as much as ours; atomic_ref keeps our side ordered.
    std::atomic_ref<u64>{buffer_labels[index]}.store(value, std::memory_order_release);
    // The store needs no lock, the notification does. A waiter that tested the old value under
    // label_mutex may not be asleep yet; taking the mutex here holds the notification back until
    // it is.
    std::scoped_lock lock{label_mutex};
    label_condition.notify_one();
}

// Takes the mutexes one after the other, never nested, so other threads can see a port that is
// only partly reset.
void VideoOutPort::Reset() {
    is_open = false;
    flip_rate.store(0, std::memory_order_relaxed);
    // -1 stands for no buffer on screen, so the first flip after a reset has no label to free.
    previous_index = -1;
    for (u32 i = 0; i < kMaxDisplayBuffers; ++i) {
        std::atomic_ref<u64>{buffer_labels[i]}.store(0, std::memory_order_release);
    }
    {
        std::scoped_lock lock{port_mutex};
        groups = {};
        buffer_slots = {};
        flip_status = FlipStatus{};
    }
    {
        std::scoped_lock lock{label_mutex};
        vblank_status = VblankStatus{};
    }
    // The lists are swapped out so that the event queues are entered without events_mutex, and the
    // port is left with empty lists.
    std::vector<s64> flips;
    std::vector<s64> vblanks;
    {
        std::scoped_lock lock{events_mutex};
        flips.swap(flip_events);
        vblanks.swap(vblank_events);
    }
    ForEachQueue(flips, [](Kernel::EventQueue& queue) {
        Kernel::RemoveEqueueEvent(queue, kFlipEventIdent, Kernel::EventFilter::VideoOut);
    });
    ForEachQueue(vblanks, [](Kernel::EventQueue& queue) {
        Kernel::RemoveEqueueEvent(queue, kVblankEventIdent, Kernel::EventFilter::VideoOut);
    });
}

// The first fence keeps the counter from being read before earlier instructions have completed,
// the second keeps later ones from starting before the read.
u64 ReadFencedTsc() {
    _mm_lfence();
    const u64 tsc = __rdtsc();
    _mm_lfence();
    return tsc;
}

// The parameter has been moved from by the time clock and statistics are set up, so they read the
// member instead. That member must therefore stay declared ahead of both.
VideoOutDriver::VideoOutDriver(u32 width, u32 height, VideoOutHosts hosts_)
    : hosts{std::move(hosts_)},
      clock{hosts.clock != nullptr ? *hosts.clock : MonotonicPresentClock()},
      statistics{FrameStatistics::FromEnvironment(
          clock, ProcessPacingSettings(hosts.display_rate).vblank_hz, hosts.statistics)} {
    port.resolution.width = static_cast<s32>(width);
    port.resolution.height = static_cast<s32>(height);
    port.resolution.view_width = static_cast<s32>(width);
    port.resolution.view_height = static_cast<s32>(height);
    port.resolution.rate_code = 3;
    port.resolution.screen_size = 50.0f;
    port.label_view.first_label = port.LabelAddress();
    // Address of the last label itself, not one past it: labels are 8 bytes each, so with 16 of
    // them it would lie 120 bytes after the first.
    port.label_view.last_label = port.LabelAddress() + 8 * (kMaxDisplayBuffers - 1);
    port.label_view.mutex = &port.label_mutex;
    port.label_view.condition = &port.label_condition;

    const char* worker = std::getenv("ZQ_PRESENT_THREAD");
    // Only a value starting with '0' turns the worker off. Unset, empty or "1" leaves it on, while
    // "0" and also "01" make present jobs run on the thread that pushes them.
    use_present_worker = worker == nullptr || worker[0] != '0';
    if (use_present_worker) {
        present_worker = std::jthread{[this](std::stop_token stop) { PresentWorker(stop); }};
    }
    // The threads are started last because they use the port, the clock and use_present_worker as
    // soon as they run. Without this host setting no thread is made here, and pacing advances only
    // when RunPresentIteration is called from elsewhere.
    if (hosts.run_present_thread) {
        present_thread = std::jthread{[this](std::stop_token stop) { PresentThread(stop); }};
    }
}

VideoOutDriver::~VideoOutDriver() {
    // Flips queued on the CP thread hold this object: let every one of them finish first. Commands
    // run in order, so once an empty one has run, none of ours is queued or running.
    if (hosts.gpu != nullptr) {
        hosts.gpu->SendCommand<true>([] {});
    }
    // The present thread has to end before the worker, since it is the one that pushes jobs to it
    // from Flip and DrawBlankFrame.
    if (present_thread.joinable()) {
        present_thread.request_stop();
        // The wait in RunPresentIteration is not given the stop token, it only tests it in its
        // condition, so it has to be woken by hand. The worker's wait takes the token and needs no
        // such call.
        request_condition.notify_all();
        present_thread.join();
    }
    if (present_worker.joinable()) {
        present_worker.request_stop();
        present_worker.join();
    }
    // The GPU side may point at another port's labels by now; only our own entry is taken out.
    if (hosts.gpu != nullptr && hosts.gpu->video_out_port == &port.label_view) {
        hosts.gpu->video_out_port = nullptr;
    }
}

// Without the worker the job runs at once on the calling thread and drop_if_busy has no effect.
// With it, a droppable job is discarded unless the worker is idle and its queue empty.
void VideoOutDriver::PushPresentJob(std::function<void()> job, bool drop_if_busy) {
    if (!use_present_worker) {
        job();
        return;
    }
    {
        std::scoped_lock lock{present_mutex};
        // The job being run has already left the queue, so an empty queue alone does not mean an
        // idle worker; present_busy covers that time.
        if (drop_if_busy && (present_busy || !present_jobs.empty())) {
            return;
        }
        present_jobs.push_back(std::move(job));
    }
    present_condition.notify_one();
}

void VideoOutDriver::DrawBlankFrame() {
    PushPresentJob(
        [this] {
            // The blank frame is prepared inside the job, so a dropped job has not taken a frame
            // from the presenter.
            FramePresenter* presenter = hosts.presenter;
            presenter->Present(presenter->PrepareBlankFrame(true));
        },
        true);
}

void VideoOutDriver::PresentWorker(std::stop_token stop) {
    Common::SetCurrentThreadName("zq:Present");
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock{present_mutex};
            // Reached at the start and after each job, under the mutex PushPresentJob uses, so
            // busy and queue state are seen together.
            present_busy = false;
            // Ends on a job or on a stop request. Since only an empty queue leads to the return,
            // jobs queued before a stop are still presented.
            present_condition.wait(lock, stop, [&] { return !present_jobs.empty(); });
            if (present_jobs.empty()) {
                return; // stop requested and nothing left to present
            }
            job = std::move(present_jobs.front());
            present_jobs.pop_front();
            present_busy = true;
        }
        // Runs without present_mutex, so flips can be queued while a frame is being presented.
        job();
    }
}

void VideoOutDriver::PresentThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:PresentThread");
    while (!stop.stop_requested()) {
        RunPresentIteration(stop);
    }
}

u64 VideoOutDriver::VblankCount() {
    std::scoped_lock lock{port.label_mutex};
    return port.vblank_status.count;
}

// One pass covers one vblank: sleep off the balance, carry out at most one due flip, then tick.
// With a frame limit and a flip rate of 0 it goes on to serve flips until the next vblank is due.
// The pacing state has no lock, so passes must not overlap.
void VideoOutDriver::RunPresentIteration(std::stop_token stop) {
    const PacingSettings& settings = ProcessPacingSettings(hosts.display_rate);
    const s64 vblank_period = static_cast<s64>(settings.vblank_period_ns);
    const u32 limit =
        EffectiveFrameLimit(settings, hosts.fps_limit ? hosts.fps_limit() : 0);
    if (!pacing.started) {
        pacing.started = true;
        // Due at once, so the first flip does not wait for a frame period.
        pacing.deadline = clock.Now();
        std::printf("VideoOut: vblank %u Hz, frame limit %u FPS\n", settings.vblank_hz, limit);
        std::fflush(stdout);
    } else if (limit != pacing.limit) {
        std::printf("VideoOut: frame limit %u FPS\n", limit);
        std::fflush(stdout);
    }
    pacing.limit = limit;
    // A limit of 60 gives 16,666,666 ns. 0 means unlimited and must not reach the division.
    const s64 frame_period = limit == 0 ? 0 : 1'000'000'000 / static_cast<s64>(limit);

    // The vblank-locked sleep: the balance carries lateness over, so a late tick skips sleeping.
    const s64 t0 = clock.Now();
    if (pacing.balance > 0) {
        clock.SleepFor(pacing.balance);
    }
    const s64 t1 = clock.Now();
    // Takes off the time really slept. With a balance of 14 ms and a sleep that took 15, -1 ms
    // remains and shortens the next sleep.
    pacing.balance -= t1 - t0;

    const s64 vblank_start = clock.Now();
    const s64 now = vblank_start;
    const s64 flip_rate = port.flip_rate.load(std::memory_order_relaxed);
    // A flip rate of 0 lets a flip through at each vblank, 1 at every second one (counts 0, 2, 4).
    // The count is the one before this pass's tick.
    if ((limit == 0 || now >= pacing.deadline) && VblankCount() % (flip_rate + 1) == 0) {
        std::optional<Request> request = TakeRequest();
        if (request && request->frame != nullptr) {
            if (limit != 0) {
                // Normally the deadline moves on by one period, which keeps the cadence even if
                // this flip was late: deadline 100 ms, period 16 and now 103 give 116. After a
                // pause the other term wins: now 500 gives 484, so the missed deadlines are not
                // worked off one by one.
                pacing.deadline = std::max(now - frame_period, pacing.deadline + frame_period);
            }
            Flip(*request);
        } else if (pacing.balance < 0 && !port.is_open) {
            DrawBlankFrame();
        }
    }
    // Ticks whether or not a flip was made, since the game's vblank count and events must go on
    // without flips.
    VblankTick();

    if (limit == 0 || flip_rate != 0) {
        // Adds what is left of the period: 16 ms less 2 ms of work gives 14 ms to sleep. The
        // frame-limited path below adds nothing, because it waits for an absolute time instead.
        pacing.balance += vblank_period - (clock.Now() - t1);
        return;
    }
    // Frame-limited: carry out flips as they arrive, no sooner than the frame deadline, until
    // the next vblank is due.
    const s64 next_vblank = vblank_start + vblank_period;
    while (true) {
        if (stop.stop_requested()) {
            // A pass that is asked to stop still lasts until its vblank is due.
            if (clock.Now() < next_vblank) {
                clock.SleepUntil(next_vblank);
            }
            return;
        }
        {
            std::unique_lock lock{request_mutex};
            // Ends when a request arrives, a stop is asked for or the vblank is due. request_mutex
            // is let go before the sleeps below, so flips can be queued meanwhile.
            clock.WaitUntil(lock, request_condition, next_vblank,
                            [&] { return !requests.empty() || stop.stop_requested(); });
            if (requests.empty()) {
                if (stop.stop_requested()) {
                    // Back to the top of the loop, where the stop is handled.
                    continue;
                }
                return;
            }
        }
        if (clock.Now() < pacing.deadline) {
            // The frame is not due within this vblank period. Its request stays queued for a later
            // pass, and this pass ends on time.
            if (next_vblank <= pacing.deadline) {
                clock.SleepUntil(next_vblank);
                return;
            }
            clock.SleepUntil(pacing.deadline);
        }
        // Read again after the sleep, since the next deadline is reckoned from the time of the
        // flip.
        const s64 t = clock.Now();
        std::optional<Request> request = TakeRequest();
        if (!request || request->frame == nullptr) {
            continue;
        }
        pacing.deadline = std::max(t - frame_period, pacing.deadline + frame_period);
        Flip(*request);
    }
}

VideoOutPort* VideoOutDriver::GetOpenPort(s32 handle) {
    if (handle != kPortHandle || !port.is_open) {
        return nullptr;
    }
    return &port;
}

// Gives the GPU side a view of the labels with their mutex and condition. ClosePort leaves it in
// place; the destructor takes it out.
void VideoOutDriver::OpenPort() {
    port.is_open = true;
    if (hosts.gpu != nullptr) {
        hosts.gpu->video_out_port = &port.label_view;
    }
}

void VideoOutDriver::ClosePort() {
    // Keeps requests from being queued or taken during the reset; those already queued stay and
    // are still flipped. Reset takes the port's mutexes under this one, so code holding one of
    // those must not lock request_mutex.
    std::scoped_lock lock{request_mutex};
    port.Reset();
}

// Claims the first free attribute group for a run of buffer slots and returns its index, which the
// unregister and change functions take. All checks come before the first write, so a refused call
// leaves the port as it was.
s32 VideoOutDriver::RegisterBuffers(VideoOutPort& port_, s32 start_index, const VAddr* addresses,
                                    s32 buffer_num, const BufferAttribute* attribute) {
    s32 group_index = -1;
    {
        std::scoped_lock lock{port_.port_mutex};
        for (u32 i = 0; i < kMaxAttributeGroups; ++i) {
            if (!port_.groups[i].is_occupied) {
                group_index = static_cast<s32>(i);
                break;
            }
        }
        if (group_index < 0) {
            return kErrorNoEmptySlot;
        }
        // Each value sign-extended and read unsigned: a negative one is out of range too.
        const auto unsigned_of = [](s64 value) { return static_cast<u64>(value); };
        // The sum is formed in 64 bits and cannot overflow. Testing it alone is not enough: start
        // -1 with 2 buffers adds up to 1.
        if (unsigned_of(s64{start_index} + buffer_num) > kMaxDisplayBuffers ||
            unsigned_of(start_index) > kMaxDisplayBuffers ||
            unsigned_of(buffer_num) > kMaxDisplayBuffers) {
            LOG_ERROR(Lib_VideoOut,
                      "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                      start_index, buffer_num);
            return kErrorInvalidValue;
        }
        for (s32 i = 0; i < buffer_num; ++i) {
            if (port_.buffer_slots[static_cast<u32>(start_index + i)].group_index != -1) {
                return kErrorSlotOccupied;
            }
        }
        if (const s32 result = CheckAttribute(*attribute); result != 0) {
            return result;
        }
        LOG_INFO(Lib_VideoOut,
                 "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, "
                 "tilingMode = {}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
                 start_index, buffer_num, PixelFormatName(attribute->pixel_format),
                 attribute->aspect_ratio, attribute->tiling_mode, attribute->width,
                 attribute->height, attribute->pitch_in_pixel, attribute->option);
        auto& group = port_.groups[static_cast<u32>(group_index)];
        group.attribute = *attribute;
        group.is_occupied = true;
        for (s32 i = 0; i < buffer_num; ++i) {
            port_.buffer_slots[static_cast<u32>(start_index + i)] = {group_index, addresses[i], 0};
        }
    }
    // Own copy for the work after port_mutex is released, as another thread may then change the
    // port's group.
    const BufferAttributeGroup group{true, *attribute};
    for (s32 i = 0; i < buffer_num; ++i) {
        const u32 slot = static_cast<u32>(start_index + i);
        VideoCore::AddDisplayBufferAddress(addresses[i]);
        // 0 marks the buffer as free, whatever an earlier use of the slot left there.
        port_.StoreLabel(slot, 0);
        if (hosts.images != nullptr) {
            hosts.images->RegisterDisplayImage(group, addresses[i]);
        }
        LOG_INFO(Lib_VideoOut, "buffers[{}] = {:#x}", slot, addresses[i]);
    }
    return group_index;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort& port_, s32 attribute_index) {
    std::scoped_lock lock{port_.port_mutex};
    // The cast turns a negative index into a large number, so one comparison covers both ends of
    // the range.
    if (static_cast<u32>(attribute_index) >= kMaxAttributeGroups ||
        !port_.groups[static_cast<u32>(attribute_index)].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return kErrorInvalidValue;
    }
    port_.groups[static_cast<u32>(attribute_index)].is_occupied = false;
    for (auto& slot : port_.buffer_slots) {
        if (slot.group_index == attribute_index) {
            // Only the link to the group is cut. The address stays in the slot, where Flip still
            // reads it for a request queued earlier.
            slot.group_index = -1;
        }
    }
    return 0;
}

// Replaces the attribute of the whole group, so it applies to each slot registered with it. Frames
// already prepared keep the old one, because SubmitFlipInternal copies the group when it prepares
// a frame.
s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort& port_, s32 attribute_index,
                                          const BufferAttribute* attribute) {
    std::scoped_lock lock{port_.port_mutex};
    if (static_cast<u32>(attribute_index) >= kMaxAttributeGroups ||
        !port_.groups[static_cast<u32>(attribute_index)].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return kErrorInvalidValue;
    }
    if (attribute == nullptr) {
        return kErrorInvalidAddress;
    }
    if (const s32 result = CheckAttribute(*attribute); result != 0) {
        return result;
    }
    LOG_INFO(Lib_VideoOut,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, "
             "height = {}, pitchInPixel = {}, option = {:#x}",
             attribute_index, PixelFormatName(attribute->pixel_format), attribute->aspect_ratio,
             attribute->tiling_mode, attribute->width, attribute->height, attribute->pitch_in_pixel,
             attribute->option);
    port_.groups[static_cast<u32>(attribute_index)].attribute = *attribute;
    return 0;
}

// Returns false only when the queue is full; index -1, a blank frame, is exempt from that limit.
// The flip is counted before it is passed on, so that Flip cannot lower the pending count before
// it was raised.
bool VideoOutDriver::SubmitFlip(VideoOutPort* port_, s32 index, s64 flip_arg, bool eop) {
    {
        std::scoped_lock lock{port_->port_mutex};
        auto& status = port_->flip_status;
        // An end-of-pipe flip has already reached the GPU side: refusing it now would leave its
        // label set for good, so it is always queued.
        if (!eop && index != -1 && status.flip_pending_num > kMaxPendingBeforeRefusal) {
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            return false;
        }
        if (eop) {
            ++status.gc_queue_num;
        }
        ++status.flip_pending_num;
        status.submit_tsc = ReadFencedTsc();
    }
    // An end-of-pipe flip is prepared right here on the calling thread. Others go through the
    // GPU's command queue and so keep their place among its commands.
    if (eop) {
        SubmitFlipInternal(port_, index, flip_arg, true);
    } else {
        hosts.gpu->SendCommand(
            [this, port_, index, flip_arg] { SubmitFlipInternal(port_, index, flip_arg, false); });
    }
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port_, s32 index, s64 flip_arg, bool eop) {
    Vulkan::Frame* frame = nullptr;
    if (index == -1) {
        frame = hosts.presenter->PrepareBlankFrame(false);
    } else {
        BufferSlot slot;
        BufferAttributeGroup group;
        {
            // Slot and group are copied so that the frame is prepared without holding port_mutex.
            std::scoped_lock lock{port_->port_mutex};
            slot = port_->buffer_slots[static_cast<u32>(index)];
            if (slot.group_index >= 0) {
                group = port_->groups[static_cast<u32>(slot.group_index)];
            }
        }
        // Tested here rather than in SubmitFlip, since the buffer may be unregistered while the
        // command waits.
        ASSERT_MSG(slot.group_index >= 0, "Trying to flip an unregistered buffer!");
        frame = hosts.presenter->PrepareFrame(group, slot.address);
    }
    {
        std::scoped_lock lock{request_mutex};
        requests.push_back({frame, port_, flip_arg, index, eop});
    }
    request_condition.notify_one();
}

std::optional<VideoOutDriver::Request> VideoOutDriver::TakeRequest() {
    std::scoped_lock lock{request_mutex};
    if (requests.empty()) {
        return std::nullopt;
    }
    Request request = requests.front();
    requests.pop_front();
    return request;
}

// Completes one request: the frame goes to the presenter first, then the status changes, the old
// buffer is freed and the listeners are told. With the worker in use the presenting itself may end
// after all of these.
void VideoOutDriver::Flip(const Request& request) {
    VideoOutPort& target = *request.port;
    const bool hdr = target.hdr_requested.load(std::memory_order_relaxed);
    // The job may run after the request is gone, so it captures values and not the reference.
    PushPresentJob(
        [presenter = hosts.presenter, frame = request.frame, hdr] {
            if (presenter->SupportsHdr()) {
                // The mode is set only when it changes, and before the frame it applies to is
                // presented.
                if (hdr != presenter->GetHdr()) {
                    presenter->SetHdr(hdr);
                }
                presenter->SetHdrFlag(hdr);
            }
            presenter->Present(frame);
        },
        false);

    // Stays 0 for a blank flip, which has no buffer.
    VAddr address = 0;
    {
        std::scoped_lock lock{target.port_mutex};
        if (request.index >= 0) {
            address = target.buffer_slots[static_cast<u32>(request.index)].address;
        }
    }
    statistics.OnFlip(address);

    {
        std::scoped_lock lock{target.port_mutex};
        auto& status = target.flip_status;
        ++status.count;
        status.process_time = Common::ProcessTimeMicros();
        status.tsc = ReadFencedTsc();
        status.flip_arg = request.flip_arg;
        status.current_buffer = request.index;
        // Flips queued before a close were counted before the reset: the counts stay at 0 or above.
        if (request.eop && status.gc_queue_num > 0) {
            --status.gc_queue_num;
        }
        if (status.flip_pending_num > 0) {
            --status.flip_pending_num;
        }
    }
    // The buffer shown before is released before the game hears of the flip: a game that waits for
    // the flip event and then draws into that buffer again writes 1 to its label at end of pipe,
    // and a release arriving after that write would make its flip interrupt find the label free.
    const s32 previous = target.previous_index.exchange(request.index);
    if (previous != -1) {
        target.StoreLabel(static_cast<u32>(previous), 0);
    }
    std::vector<s64> listeners;
    {
        std::scoped_lock lock{target.events_mutex};
        listeners = target.flip_events;
    }
    // The flip argument sits above the 16 low bits that hold the event ident: argument 5 gives
    // 0x50000 combined with the ident. The argument's top 16 bits are shifted out.
    const u64 trigger = (static_cast<u64>(request.flip_arg) << 16) | kFlipEventIdent;
    ForEachQueue(listeners, [trigger](Kernel::EventQueue& queue) {
        Kernel::TriggerVideoOutEventsLocked(queue, kFlipEventIdent, trigger);
    });
}

// Copies the listeners first and lets go of events_mutex before taking label_mutex, so the two are
// not nested.
void VideoOutDriver::VblankTick() {
    std::vector<s64> listeners;
    {
        std::scoped_lock lock{port.events_mutex};
        listeners = port.vblank_events;
    }
    {
        std::scoped_lock lock{port.label_mutex};
        auto& status = port.vblank_status;
        const u64 trigger = (status.count << 16) | kVblankEventIdent;
        // Runs with label_mutex held, so triggering must not lead back to code that locks it, such
        // as VblankCount or StoreLabel. The event carries the count before the increment: 0 for
        // the first tick.
        ForEachQueue(listeners, [trigger](Kernel::EventQueue& queue) {
            Kernel::TriggerVideoOutEventsLocked(queue, kVblankEventIdent, trigger);
        });
        ++status.count;
        status.process_time = Common::ProcessTimeMicros();
        status.tsc = ReadFencedTsc();
    }
    port.vblank_condition.notify_all();
}

// Null until a driver is set, and again after SetVideoOutDriver was given null.
VideoOutDriver* GetVideoOutDriver() {
    return DriverOwner().get();
}

void SetVideoOutDriver(std::unique_ptr<VideoOutDriver> driver) {
    // Destroys the old driver, joining its threads, before the new one can be found. The
    // assignment alone would store the new driver first and destroy the old one after that.
    DriverOwner().reset();
    DriverOwner() = std::move(driver);
}

} // namespace Libraries::VideoOut
