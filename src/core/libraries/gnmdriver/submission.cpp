/*
 * Checks the game's command buffers, flips and doorbells and passes them to the command processor.
 * The entry points at the end use one process-wide CommandSubmission, which AttachCommandProcessor
 * must have made first. Submissions, SubmitDone and doorbells run one at a time under
 * submission_mutex_ and first wait at a gate that SubmitDone may close and OnGpuIdle opens. The
 * next accepted submission after a SubmitDone sends the preamble ahead of its buffers, and a flip
 * first has the placeholder ending its last DCB rewritten. Compute queues are mapped to a slot,
 * fed by doorbells and unmapped again.
 */
#include "core/libraries/gnmdriver/submission.h"

#include <cstdlib>
#include <memory>
#include <span>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/flip_placeholder.h"
#include "core/libraries/gnmdriver/sdk_version.h"
#include "core/libraries/videoout/video_out.h"
#include "core/libraries/videoout/video_out_port.h"

// The entry points log under the console function the game called, whichever form it used.
#define GNM_LOG_AS(level, function, ...)                                                           \
    ::Common::Log::LogSite("Lib.GnmDriver", ::Common::Log::level, __FILE__, __LINE__, function,    \
                           __VA_ARGS__)

namespace Libraries::GnmDriver {

namespace {

constexpr const char* SubmitName = "sceGnmSubmitCommandBuffersForWorkload";
constexpr const char* FlipName = "sceGnmSubmitAndFlipCommandBuffersForWorkload";
constexpr const char* PatchName = "PatchFlipRequest";
constexpr const char* MapName = "sceGnmMapComputeQueue";
constexpr const char* DingDongName = "sceGnmDingDong";

// The video-out port whose labels the flips write.
constexpr s32 MainVideoOutPort = 1;

// Turns a pointer into a number for the alignment tests and the GPU link; a null pointer becomes
// address 0, which the callers rely on.
VAddr Address(const void* pointer) {
    return reinterpret_cast<VAddr>(pointer);
}

// The per-pair checks of both submission forms; false after logging the first failure.
bool CheckPairs(const char* function, u32 count, const u32* dcb_sizes, u32* const* ccb_addresses,
                const u32* ccb_sizes) {
    // Stops at the first bad pair, before anything has been sent, so a refused call never leaves
    // part of its buffers with the GPU. A count of 0 passes, which is why the flip form tests it
    // separately.
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes[i] == 0) {
            GNM_LOG_AS(Error, function, "Submitting a null DCB {}", i);
            return false;
        }
        if (dcb_sizes[i] > MaxCommandBufferBytes) {
            GNM_LOG_AS(Error, function, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                       dcb_sizes[i]);
            return false;
        }
        // Without a size array no pair has a CCB, whatever the address array holds; SendPairs then
        // passes a length of 0.
        if (ccb_sizes == nullptr) {
            continue;
        }
        if (ccb_sizes[i] > MaxCommandBufferBytes) {
            GNM_LOG_AS(Error, function, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                       ccb_sizes[i]);
            return false;
        }
        // A CCB without an address would reach the command processor as words at address 0.
        if (ccb_addresses == nullptr && ccb_sizes[i] != 0) {
            GNM_LOG_AS(Error, function,
                       "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
            return false;
        }
    }
    return true;
}

// Fits the library's five-argument call to the four-argument form the link expects; the last
// argument is null for each flip queued here.
s32 SubmitEopFlipThroughLibrary(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg) {
    return VideoOut::sceVideoOutSubmitEopFlip(handle, buffer_index, flip_mode, flip_arg, nullptr);
}

} // namespace

// The link's two functions for normal running. CommandSubmission reaches video-out only through
// such a pair, so another pair can take its place without changes to the class.
VideoOutLink LibraryVideoOut() {
    return {VideoOutFlipLabel, SubmitEopFlipThroughLibrary};
}

CommandSubmission::CommandSubmission(CommandProcessorLink& gpu, VideoOutLink video_out)
    : gpu_(gpu), video_out_(video_out) {
}

// Blocks until the gate is open. The caller keeps submission_mutex_ while it sleeps, so other
// submitters queue behind it; OnGpuIdle must therefore never take that mutex, or the gate could
// not open.
void CommandSubmission::WaitSubmitsAllowed() {
    // Only SubmitDone closes the gate, under the submission mutex that the caller holds: an open
    // gate stays open until the caller is done.
    if (gate_pending_.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::unique_lock lock{gate_mutex_};
    // The condition is tested under gate_mutex_ before sleeping, so an idle signal that arrived
    // after the quick check above is noticed, and a spurious wake-up goes back to sleep.
    gate_.wait(lock, [this] { return gate_pending_.load() == 0; });
}

void CommandSubmission::OnGpuIdle() {
    // Clearing the flag under the mutex keeps the wake-up from falling between a waiter's test of
    // the flag and its sleep, where it would be lost.
    std::scoped_lock lock{gate_mutex_};
    gate_pending_ = 0;
    gate_.notify_all();
}

s32 CommandSubmission::AreSubmitsAllowed() const {
    // Takes no lock, so a game can poll this while another thread waits at the gate. The answer is
    // a snapshot that a later SubmitDone may overturn.
    return gate_pending_.load() == 0 ? 1 : 0;
}

// The caller holds submission_mutex_, which guards the flag. Only the two graphics submission
// paths call this; a doorbell leaves a due preamble waiting for them.
void CommandSubmission::SendPreambleIfDue() {
    if (!send_preamble_) {
        return;
    }
    // The version is read at each sending, so one published after this object was built still
    // selects the preamble.
    const std::span<const u32> preamble = SubmissionPreamble(SdkVersion());
    gpu_.SendPreamble(preamble);
    send_preamble_ = false;
}

// Hands the pairs over in the game's order. Sizes arrive in bytes and leave in dwords, rounded
// down: 4099 bytes become 1024 dwords. The arrays must already have passed CheckPairs, since
// nothing is tested here.
void CommandSubmission::SendPairs(u32 count, u32* const* dcb_addresses, const u32* dcb_sizes,
                                  u32* const* ccb_addresses, const u32* ccb_sizes) {
    for (u32 i = 0; i < count; ++i) {
        const VAddr ccb = ccb_addresses != nullptr ? Address(ccb_addresses[i]) : 0;
        const u32 ccb_dwords = ccb_sizes != nullptr ? ccb_sizes[i] >> 2 : 0;
        gpu_.CopyCmdBuffers(Address(dcb_addresses[i]), dcb_sizes[i] >> 2, ccb, ccb_dwords);
    }
}

s32 CommandSubmission::SubmitCommandBuffers(u32 count, u32* const* dcb_addresses,
                                            const u32* dcb_sizes, u32* const* ccb_addresses,
                                            const u32* ccb_sizes) {
    GNM_LOG_AS(Debug, SubmitName, "called");
    // Both arrays are required even when count is 0. A call with a count of 0 and valid arrays
    // still waits at the gate, sends a due preamble and returns 0.
    if (dcb_addresses == nullptr || dcb_sizes == nullptr) {
        GNM_LOG_AS(Error, SubmitName, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ErrorBadSubmission;
    }
    if (!CheckPairs(SubmitName, count, dcb_sizes, ccb_addresses, ccb_sizes)) {
        return ErrorBadSubmission;
    }
    // Held until the last pair is sent, so that buffers of two threads cannot interleave and no
    // SubmitDone can slip in between the preamble and the pairs. The argument checks come earlier,
    // so a refused call never waits.
    std::scoped_lock lock{submission_mutex_};
    WaitSubmitsAllowed();
    SendPreambleIfDue();
    SendPairs(count, dcb_addresses, dcb_sizes, ccb_addresses, ccb_sizes);
    return 0;
}

s32 CommandSubmission::SubmitAndFlipCommandBuffers(u32 count, u32* const* dcb_addresses,
                                                   const u32* dcb_sizes, u32* const* ccb_addresses,
                                                   const u32* ccb_sizes, u32 video_out_handle,
                                                   u32 buffer_index, u32 flip_mode, s64 flip_arg) {
    GNM_LOG_AS(Debug, FlipName, "called [buf = {}]", buffer_index);
    // The placeholder sits in the last pair's DCB: without a pair there is nothing to rewrite.
    if (count == 0) {
        GNM_LOG_AS(Error, FlipName, "A flip needs at least one command buffer (count is 0)");
        return ErrorBadSubmission;
    }
    if (dcb_addresses == nullptr) {
        GNM_LOG_AS(Error, FlipName, "dcbGpuAddrs must not be NULL");
        return ErrorBadSubmission;
    }
    if (dcb_sizes == nullptr) {
        GNM_LOG_AS(Error, FlipName, "dcbSizesInBytes must not be NULL");
        return ErrorBadSubmission;
    }
    // Stricter than the plain submission: CheckPairs would accept a missing address array as long
    // as each CCB size is 0, but a flip is refused for it.
    if (ccb_sizes != nullptr && ccb_addresses == nullptr) {
        GNM_LOG_AS(Error, FlipName, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ErrorBadSubmission;
    }
    if (!CheckPairs(FlipName, count, dcb_sizes, ccb_addresses, ccb_sizes)) {
        return ErrorBadSubmission;
    }
    const u32 last = count - 1;
    // PatchFlipRequest steps back from the end of this DCB by the placeholder's length; a shorter
    // buffer would put the placeholder before its start.
    if (dcb_sizes[last] < FlipPlaceholderBytes) {
        GNM_LOG_AS(Error, FlipName, "dcbSizesInBytes[{}] ({}) cannot hold the {}-byte flip packet",
                   last, dcb_sizes[last], FlipPlaceholderBytes);
        return ErrorBadSubmission;
    }

    std::scoped_lock lock{submission_mutex_};
    WaitSubmitsAllowed();
    // Done before the preamble and the pairs go out: the command processor must see the rewritten
    // packet, and a refused flip returns with nothing sent and the preamble still due.
    if (const s32 result = PatchFlipRequest(dcb_addresses[last], dcb_sizes[last], video_out_handle,
                                            buffer_index, flip_mode, flip_arg);
        result != 0) {
        return result;
    }
    SendPreambleIfDue();
    SendPairs(count, dcb_addresses, dcb_sizes, ccb_addresses, ccb_sizes);
    return 0;
}

s32 CommandSubmission::PatchFlipRequest(u32* last_dcb, u32 last_dcb_bytes, u32 video_out_handle,
                                        u32 buffer_index, u32 flip_mode, s64 flip_arg) {
    // The placeholder is the last FlipPlaceholderDwords of the buffer: in a DCB of 4096 bytes it
    // ends at dword 1024. The span refers to the game's own memory, so the rewrite below changes
    // the buffer that is then submitted.
    const std::span<u32, FlipPlaceholderDwords> placeholder{
        last_dcb + (last_dcb_bytes >> 2) - FlipPlaceholderDwords, FlipPlaceholderDwords};
    const FlipPlaceholderFault fault = CheckFlipPlaceholder(placeholder);
    ASSERT_MSG(fault != FlipPlaceholderFault::NoPlaceholder, "Can't find `prepareFlip` packet");
    ASSERT_MSG(fault != FlipPlaceholderFault::MisalignedLabel, "Invalid flip packet");
    // Any index past the label array, not only the "no buffer" index, would make the GPU write
    // outside it.
    ASSERT_MSG(buffer_index < VideoOut::kMaxDisplayBuffers, "Invalid VO buffer index");
    // The flip must not be queued without its flip point: handlers and flip points would pair off
    // one apart from then on.
    if (fault == FlipPlaceholderFault::UnknownKind) {
        GNM_LOG_AS(Error, PatchName, "Unknown flip packet kind {:#x}", placeholder[1]);
        return ErrorBadSubmission;
    }
    // Looked up before the flip is queued, so that a port without labels stops the process while
    // no flip is outstanding.
    const std::optional<VAddr> label = video_out_.flip_label(MainVideoOutPort, buffer_index);
    ASSERT_MSG(label.has_value(), "The main video-out port has no flip labels");

    // From here the flip is queued with video-out, so the rewrite that gives it its flip point has
    // to follow. When queuing fails, the placeholder is not rewritten and the library's own code
    // goes back to the game.
    const s32 result = video_out_.submit_eop_flip(static_cast<s32>(video_out_handle), buffer_index,
                                                  flip_mode, flip_arg);
    if (result != 0) {
        GNM_LOG_AS(Error, PatchName, "Flip request failed");
        return result;
    }
    RewriteFlipPlaceholder(placeholder, *label);
    return 0;
}

// Ends a batch of submissions. It waits for the gate itself, so a second call cannot run past a
// gate that an earlier one closed; the gate is then closed only if the GPU still has work.
s32 CommandSubmission::SubmitDone() {
    GNM_LOG_AS(Debug, "sceGnmSubmitDone", "called");
    std::scoped_lock lock{submission_mutex_};
    WaitSubmitsAllowed();
    // The environment is read on the first call only and the answer kept, under submission_mutex_.
    // A value starting with 0 turns off the WorkRetired test below; an unset variable or a value
    // such as 1 leaves it on.
    if (!work_retired_switch_) {
        const char* value = std::getenv("ZQ_WORK_RETIRED");
        work_retired_switch_ = value == nullptr || value[0] != '0';
    }
    // The command processor signals GpuIdle at the end of the pass that the submit-done step below
    // starts, so a gate closed here always opens again.
    if (gpu_.PendingSubmissions() != 0 || (*work_retired_switch_ && !gpu_.WorkRetired())) {
        // Set before gpu_.SubmitDone(), because the idle signal could otherwise arrive first and
        // the gate would then close with nothing left to open it. No thread can be asleep at the
        // gate here, since a waiter would hold submission_mutex_.
        gate_pending_ = 1;
    }
    gpu_.SubmitDone();
    send_preamble_ = true;
    return 0;
}

// ---- compute queues ----

s32 CommandSubmission::MapComputeQueue(u32 pipe, u32 queue, const void* ring_base, u32 ring_dwords,
                                       u32* read_pointer) {
    // Every argument is checked before a slot is taken, so a refused call uses up none. On success
    // the result is the vqid, counted from 1, by which the other queue functions know the ring.
    GNM_LOG_AS(Trace, MapName, "called");
    if (pipe > MaxComputePipe) {
        return ErrorBadPipe;
    }
    if (queue > MaxComputeQueueInPipe) {
        return ErrorBadQueue;
    }
    // The ring must start on a 256-byte boundary.
    if ((Address(ring_base) & 0xFF) != 0) {
        return ErrorBadRingBase;
    }
    // A power of two shares no bit with the number below it: 0x1000 & 0xFFF is 0, while 0x1800 &
    // 0x17FF leaves 0x1000 and is refused. Zero would pass that test, hence its own check.
    if (ring_dwords == 0 || (ring_dwords & (ring_dwords - 1)) != 0) {
        return ErrorBadRingSize;
    }
    // A null read pointer is aligned, but the store below and the command processor's updates
    // would go through it.
    if (read_pointer == nullptr || (Address(read_pointer) & 3) != 0) {
        return ErrorBadReadPointer;
    }

    CommandProcessorLink::ComputeRings& rings = gpu_.Rings();
    // Slots count from 0 and vqids from 1, which leaves vqid 0 free to mean no queue; the
    // functions below subtract the 1 again.
    const u32 slot = rings.Take();
    const u32 vqid = slot + 1;
    ASSERT_MSG(vqid <= MaxComputeVqid,
               "Mapping a compute queue as vqid {}: at most {} can be mapped", vqid,
               MaxComputeVqid);
    auto& ring = rings[slot];
    // Clears what an earlier queue left in the slot, so that fields not set below start from their
    // defaults.
    ring = {};
    ring.base_address = Address(ring_base);
    ring.read_pointer_address = Address(read_pointer);
    ring.size_dwords = ring_dwords;
    ring.pipe = pipe;
    // The ring starts empty, whatever an earlier queue with this vqid had been handed.
    doorbell_offsets_[slot] = 0;
    GNM_LOG_AS(Info, MapName, "ASC pipe {} queue {} mapped to vqueue {}", pipe, queue, vqid);
    *read_pointer = 0;
    return static_cast<s32>(vqid);
}

s32 CommandSubmission::UnmapComputeQueue(u32 vqid) {
    // vqid 0 names no queue; its slot would wrap. Unmapped vqids are left alone, so a second unmap
    // cannot put the slot on the free list twice.
    if (vqid != 0) {
        gpu_.Rings().Release(vqid - 1);
    }
    return 0;
}

// Tells the GPU how far the game has written into a ring. The offset is a position and not a
// length: the words to run are those between the previous bell's offset and this one.
void CommandSubmission::DingDong(u32 vqid, u32 next_offset_dwords) {
    GNM_LOG_AS(Debug, DingDongName, "vqid {}, offset_dw {}", vqid, next_offset_dwords);
    if (vqid == 0) {
        return;
    }
    std::scoped_lock lock{submission_mutex_};
    WaitSubmitsAllowed();
    CommandProcessorLink::ComputeRings& rings = gpu_.Rings();
    // The range test comes first, so that IsUsed is asked only about slots that a vqid can name.
    if (vqid > MaxComputeVqid || !rings.IsUsed(vqid - 1)) {
        GNM_LOG_AS(Error, DingDongName, "vqid {} is not a mapped compute queue", vqid);
        return;
    }
    const auto& ring = rings[vqid - 1];
    const u32 size = ring.size_dwords;
    // An offset equal to the ring's size is accepted and stands for its end; only a larger one is
    // refused, and the stored offset then stays as it was.
    if (next_offset_dwords > size) {
        GNM_LOG_AS(Error, DingDongName, "offset_dw {} is beyond the {}-dword ring of vqid {}",
                   next_offset_dwords, size, vqid);
        return;
    }
    const u32 last = doorbell_offsets_[vqid - 1];
    const u32 next = next_offset_dwords;
    // An unchanged offset counts as no new words, so ringing twice with the same value submits
    // them once.
    if (next == last) {
        return;
    }
    const VAddr base = ring.base_address;
    // The offset is widened to an address before the multiplication, and counts dwords: 100 lies
    // 400 bytes into the ring.
    const VAddr from = base + VAddr{last} * 4;
    // Recorded for the next bell, which starts where this one ends; submission_mutex_ keeps two
    // bells from claiming the same words.
    doorbell_offsets_[vqid - 1] = next;
    if (next > last) {
        // The new words are in one piece: with last 100 and next 160, 60 dwords are sent.
        gpu_.SubmitAsc(vqid, from, next - last);
    } else if (next == 0) {
        // The writer stopped exactly at the wrap. In a 1024-dword ring with last 1000, the final
        // 24 dwords are sent, and no empty second piece follows.
        gpu_.SubmitAsc(vqid, from, size - last);
    } else {
        // The writer wrapped: the rest of the ring, then its start.
        gpu_.SubmitAsc(vqid, from, size - last);
        // With size 1024, last 1000 and next 40, the 24 dwords at the end go first and these 40
        // second, which keeps the order in which they were written.
        gpu_.SubmitAsc(vqid, base, next);
    }
}

// ---- the process's submission state and the console's entry points ----

namespace {

// Members are destroyed in reverse order, so submission, which keeps a reference to the link, goes
// before link. Swapping the two would break that.
struct ProcessSubmission {
    std::unique_ptr<LiverpoolLink> link;
    std::unique_ptr<CommandSubmission> submission;
};

ProcessSubmission& Process() {
    static ProcessSubmission process;
    return process;
}

// Stops the process if an entry point is called before AttachCommandProcessor.
CommandSubmission& Submission() {
    CommandSubmission* submission = Process().submission.get();
    ASSERT_MSG(submission != nullptr, "The graphics driver has no command processor");
    return *submission;
}

} // namespace

void AttachCommandProcessor(AmdGpu::Liverpool& gpu) {
    auto link = std::make_unique<LiverpoolLink>(gpu);
    // The old state goes first, while the link it uses still exists.
    Process().submission = std::make_unique<CommandSubmission>(*link, LibraryVideoOut());
    // Only the ownership moves; the link object keeps its address, so the reference held by the
    // new submission stays valid. The previous link is destroyed here.
    Process().link = std::move(link);
}

// Unlike the entry points, this tolerates a missing submission, so an interrupt before attachment
// is ignored.
void OnGpuIdle(Platform::InterruptId /*id*/) {
    if (CommandSubmission* submission = Process().submission.get()) {
        submission->OnGpuIdle();
    }
}

s32 sceGnmSubmitCommandBuffers(u32 count, u32* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                               u32* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes) {
    // Workload 0 is a filler, as the workload forms ignore that argument.
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                 ccb_gpu_addrs, ccb_sizes_in_bytes);
}

s32 sceGnmSubmitCommandBuffersForWorkload(u64 /*workload*/, u32 count, u32* const* dcb_gpu_addrs,
                                          const u32* dcb_sizes_in_bytes, u32* const* ccb_gpu_addrs,
                                          const u32* ccb_sizes_in_bytes) {
    return Submission().SubmitCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                             ccb_gpu_addrs, ccb_sizes_in_bytes);
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const* dcb_gpu_addrs,
                                      const u32* dcb_sizes_in_bytes, u32* const* ccb_gpu_addrs,
                                      const u32* ccb_sizes_in_bytes, u32 video_out_handle,
                                      u32 display_buffer_index, u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(
        0, count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes,
        video_out_handle, display_buffer_index, flip_mode, flip_arg);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(
    u64 /*workload*/, u32 count, u32* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
    u32* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes, u32 video_out_handle,
    u32 display_buffer_index, u32 flip_mode, s64 flip_arg) {
    return Submission().SubmitAndFlipCommandBuffers(
        count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes,
        video_out_handle, display_buffer_index, flip_mode, flip_arg);
}

s32 sceGnmSubmitDone() {
    return Submission().SubmitDone();
}

s32 sceGnmAreSubmitsAllowed() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return Submission().AreSubmitsAllowed();
}

s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, const void* ring_base_address,
                          u32 ring_size_dwords, u32* read_pointer_address) {
    return Submission().MapComputeQueue(pipe_id, queue_id, ring_base_address, ring_size_dwords,
                                        read_pointer_address);
}

s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, const void* ring_base_address,
                                      u32 ring_size_dwords, u32* read_pointer_address,
                                      u32 /*pipe_priority*/) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The priority has no effect: the queue is mapped just as without one.
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_address, ring_size_dwords,
                                 read_pointer_address);
}

s32 sceGnmUnmapComputeQueue(u32 vqid) {
    return Submission().UnmapComputeQueue(vqid);
}

void sceGnmDingDong(u32 vqid, u32 next_offset_dwords) {
    Submission().DingDong(vqid, next_offset_dwords);
}

void sceGnmDingDongForWorkload(u32 vqid, u32 next_offset_dwords, u64 /*workload*/) {
    LOG_DEBUG(Lib_GnmDriver, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(vqid, next_offset_dwords);
}

} // namespace Libraries::GnmDriver
