#include "video_core/renderer_vulkan/draw_preparation/draw_preparation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/prefetch.h"
#include "common/startup_switches.h"
#include "common/thread.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_walk.h"
#include "video_core/renderer_vulkan/draw_preparation/prepare_draw.h"

namespace Vulkan {

namespace {

constexpr u32 MaxWorkers = 16;
constexpr u32 DefaultMaxWorkers = 8;
// The GPU thread publishes its progress every this many draws; workers start this many draws
// past it, since the draws just ahead will be taken before a worker could finish them.
constexpr u32 ProgressStep = 8;
constexpr u32 ProgressLead = 12;
// What the consumer reads of a slot first: status, hashes, key and stage records.
constexpr u32 PrefetchBytes = 576;

// How many draws ahead a worker asks for the lines of the slot it will write, and which: the
// head of the slot (status, hashes, key, the first stage records) and its vertex input.
constexpr u32 SlotPrefetchDistance = 2;
constexpr u32 SlotHeadBytes = 640;

void PrefetchSlotForWrite(const PreparedDraw& slot) {
    const char* const bytes = reinterpret_cast<const char*>(&slot);
    for (u32 offset = 0; offset < SlotHeadBytes; offset += 64) {
        Common::PrefetchForWrite(bytes + offset);
    }
    Common::PrefetchForWrite(&slot.vertex_input);
}

// Idle scheduling class for the calling thread, else the lowest niceness.
void LowerCurrentThreadPriority() {
    sched_param param{};
    param.sched_priority = 0;
    if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    }
}

} // namespace

void MergeRegisterRanges(std::vector<std::pair<u32, u32>>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t merged = 0;
    for (const auto& range : ranges) {
        if (range.first >= range.second) {
            continue;
        }
        if (merged != 0 && range.first <= ranges[merged - 1].second) {
            ranges[merged - 1].second = std::max(ranges[merged - 1].second, range.second);
        } else {
            ranges[merged++] = range;
        }
    }
    ranges.resize(merged);
}

PreparationFailureCounters& WorkerFailureCounters() {
    static PreparationFailureCounters counters;
    return counters;
}

u32 PreparationWorkerCount(const char* env_value, u32 usable_cpus) {
    if (env_value != nullptr) {
        const s32 value = static_cast<s32>(std::strtol(env_value, nullptr, 10));
        return static_cast<u32>(std::clamp<s32>(value, 0, MaxWorkers));
    }
    if (usable_cpus <= 1) {
        return 1;
    }
    return std::min(usable_cpus / 2, DefaultMaxWorkers);
}

struct DrawPreparation::Worker {
    PreparationWorkerState state;
    /// What a prepared draw's computation reads: the key builder's registers and the worker's
    /// own.
    std::vector<std::pair<u32, u32>> registers_read;
    /// The submission whose draws the memo remembers (expired once it is gone).
    std::weak_ptr<Submission> memo_submission;
    /// The submission whose slots point into the block the arena still fills: it gets the block
    /// before the arena fills it for another submission, and when the worker stops. Under the
    /// lock.
    std::weak_ptr<Submission> arena_owner;
    /// The end delta of the submission W was last built for, and the rebase count then: with no
    /// lag rebase since, it takes W to the start of the next submission, which the rebase
    /// snapshot holds once that submission was consumed.
    RegisterDelta working_end;
    u64 working_rebase_count{};
};

DrawPreparation::DrawPreparation(DrawKeyBuilder& key_builder,
                                 const PreparationDescriptorReader& reader, Options options)
    : key_builder_(key_builder), reader_(reader), before_scan_(std::move(options.before_scan)),
      block_pool_(std::make_shared<ArenaBlockPool>(KeptArenaBlocks)),
      slot_pool_(std::make_shared<PreparedSlotPool>()) {
    const u32 cpus = options.usable_cpus != 0 ? options.usable_cpus : Common::GetUsableCpuCount();
    worker_count_ = PreparationWorkerCount(std::getenv("ZQ_PREP_WORKERS"), cpus);
    if (worker_count_ != 0) {
        scanner_ = std::jthread{[this](std::stop_token stop) { ScannerLoop(stop); }};
        for (u32 i = 0; i < worker_count_; ++i) {
            workers_.emplace_back([this, i](std::stop_token stop) { WorkerLoop(stop, i); });
        }
    }
    std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n",
                worker_count_, cpus);
    std::fflush(stdout);
}

DrawPreparation::~DrawPreparation() {
    for (std::jthread& worker : workers_) {
        worker.request_stop();
    }
    scanner_.request_stop();
    {
        // Taken so that a thread between its predicate check and its wait sees the stop.
        std::scoped_lock lock{mutex_};
    }
    cv_.notify_all();
    scan_cv_.notify_all();
    for (std::jthread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    if (scanner_.joinable()) {
        scanner_.join();
    }
}

DrawPreparation::Submission::~Submission() {
    if (block_pool) {
        block_pool->Release(arena_blocks);
    }
    if (slot_pool && slots) {
        PreparedSlotPool::Slots given{std::move(slots), slot_capacity};
        slot_pool->Give(given);
    }
}

PreparedSlotPool::Slots PreparedSlotPool::Take(u32 count) {
    Slots taken;
    if (count == 0) {
        taken.slots = std::make_unique<PreparedDraw[]>(0);
        return taken;
    }
    {
        std::scoped_lock lock{mutex_};
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->capacity >= count && (best == kept_.end() || it->capacity < best->capacity)) {
                best = it;
            }
        }
        if (best != kept_.end()) {
            taken = std::move(*best);
            kept_.erase(best);
        }
    }
    if (!taken.slots) {
        taken.slots = std::make_unique<PreparedDraw[]>(count);
        taken.capacity = count;
        return taken;
    }
    // The submission is handed to the workers under the preparation lock, which orders these
    // stores before any worker's.
    for (u32 k = 0; k < count; ++k) {
        taken.slots[k].status.store(PreparedStatus::Pending, std::memory_order_relaxed);
    }
    return taken;
}

void PreparedSlotPool::Give(Slots& slots) {
    Slots dropped;
    if (slots.capacity == 0) {
        dropped = std::move(slots);
    } else {
        std::scoped_lock lock{mutex_};
        if (kept_.size() < KeptArrays) {
            kept_.push_back(std::move(slots));
        } else {
            auto smallest = std::min_element(
                kept_.begin(), kept_.end(),
                [](const Slots& a, const Slots& b) { return a.capacity < b.capacity; });
            if (smallest->capacity < slots.capacity) {
                dropped = std::move(*smallest);
                *smallest = std::move(slots);
            } else {
                dropped = std::move(slots);
            }
        }
    }
    slots = {};
    // `dropped` is freed here, outside the lock.
}

std::vector<u32> PreparedSlotPool::KeptCapacities() {
    std::scoped_lock lock{mutex_};
    std::vector<u32> capacities;
    for (const Slots& slots : kept_) {
        capacities.push_back(slots.capacity);
    }
    return capacities;
}

std::shared_ptr<AmdGpu::PreparationSubmission>
DrawPreparation::MakeSubmission(std::span<const u32> dcb) {
    auto submission = std::make_shared<Submission>();
    submission->Assign(dcb);
    PreparedSlotPool::Slots slots = slot_pool_->Take(submission->draw_count);
    submission->slots = std::move(slots.slots);
    submission->slot_capacity = slots.capacity;
    submission->slot_pool = slot_pool_;
    submission->block_pool = block_pool_;
    return submission;
}

void DrawPreparation::QueueSubmission(std::shared_ptr<AmdGpu::PreparationSubmission> submission) {
    {
        std::scoped_lock lock{mutex_};
        queue_.push_back(std::static_pointer_cast<Submission>(std::move(submission)));
    }
    // Only the scanner can go on: a submission is claimable, and WaitIdle done, once scanned.
    scan_cv_.notify_all();
}

void DrawPreparation::BeginSubmission(u64 sequence, const AmdGpu::RegisterFile& regs,
                                      u64 state_hash) {
    draw_index_ = 0;
    current_.reset();
    if (worker_count_ == 0) {
        return;
    }
    progress_.store(0, std::memory_order_relaxed);
    current_sequence_.store(sequence, std::memory_order_relaxed);

    bool wake = false;
    {
        std::scoped_lock lock{mutex_};
        if (!initialized_) {
            base_snapshot_ = std::make_unique<AmdGpu::RegisterFile>(regs);
            rebase_snapshot_ = std::make_unique<AmdGpu::RegisterFile>(regs);
            base_state_hash_ = rebase_state_hash_ = state_hash;
            base_sequence_ = rebase_sequence_ = sequence;
            initialized_ = true;
            wake = true;
        }
        // The scanner is far behind: continue it from the GPU thread's own state.
        if (!queue_.empty() && rebase_sequence_ + LagSubmissions < sequence &&
            queue_.front()->sequence < sequence && !queue_.front()->scanned) {
            *rebase_snapshot_ = regs;
            rebase_sequence_ = sequence;
            rebase_state_hash_ = state_hash;
            while (!queue_.empty() && queue_.front()->sequence < sequence) {
                queue_.pop_front();
            }
            ++rebase_count_;
            wake = true;
        }
        if (!queue_.empty() && sequence >= queue_.front()->sequence &&
            sequence - queue_.front()->sequence < queue_.size()) {
            current_ = queue_[sequence - queue_.front()->sequence];
        }
    }
    if (wake) {
        cv_.notify_all();
        scan_cv_.notify_all();
    }
}

const PreparedDraw* DrawPreparation::NextPreparedDraw() {
    if (!current_ || draw_index_ >= current_->draw_count) {
        return nullptr;
    }
    const u32 k = draw_index_++;
    if ((k + 1) % ProgressStep == 0) {
        progress_.store(k + 1, std::memory_order_relaxed);
    }
    // The next slot only: each slot is asked for once, and a draw's time covers the fetch.
    if (k + 1 < current_->draw_count) {
        const char* slot = reinterpret_cast<const char*>(&current_->slots[k + 1]);
        for (u32 offset = 0; offset < PrefetchBytes; offset += 64) {
            __builtin_prefetch(slot + offset);
        }
    }
    if (Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
        NoPreparedDrawsMask) {
        return nullptr;
    }
    return &current_->slots[k];
}

void DrawPreparation::EndSubmission() {
    if (current_) {
        current_->consumed = 1;
        current_.reset();
    }
    if (worker_count_ == 0) {
        return;
    }
    std::scoped_lock lock{mutex_};
    // Keep the rebase snapshot at the start of the oldest submission still queued.
    while (initialized_ && !queue_.empty() && queue_.front()->consumed) {
        Submission& front = *queue_.front();
        if (front.sequence >= base_sequence_) {
            if (!front.scanned) {
                break;
            }
            ApplyRegisterDelta(front.end_delta, *rebase_snapshot_);
            rebase_sequence_ = front.sequence + 1;
            rebase_state_hash_ = front.end_state_hash;
        }
        queue_.pop_front();
    }
}

u64 DrawPreparation::RebaseCount() {
    std::scoped_lock lock{mutex_};
    return rebase_count_;
}

std::vector<u64> DrawPreparation::QueuedSequences() {
    std::scoped_lock lock{mutex_};
    std::vector<u64> sequences;
    for (const auto& submission : queue_) {
        sequences.push_back(submission->sequence);
    }
    return sequences;
}

std::weak_ptr<DrawPreparation::Submission> DrawPreparation::QueuedSubmission(u64 sequence) {
    std::scoped_lock lock{mutex_};
    for (const auto& submission : queue_) {
        if (submission->sequence == sequence) {
            return submission;
        }
    }
    return {};
}

void DrawPreparation::ScanSubmission(Submission& submission, AmdGpu::RegisterFile& regs,
                                     u64& hash) {
    submission.start_state_hash = hash;
    AmdGpu::RegisterBlockMask mask;
    submission.checkpoints.clear();
    submission.checkpoints.reserve(submission.ChunkCount());
    submission.checkpoints.push_back({0, 0, hash, {}});
    u32 draws = 0;
    bool pending = false;
    AmdGpu::WalkType3Packets(
        submission.dcb, [&](std::size_t position, std::span<const u32> packet) {
            if (pending) {
                Checkpoint& checkpoint = submission.checkpoints.emplace_back();
                checkpoint.first_draw = draws;
                checkpoint.position = static_cast<u32>(position);
                checkpoint.state_hash = hash;
                BuildRegisterDelta(regs, mask, checkpoint.delta);
            }
            AmdGpu::Liverpool::ApplyStatePacket(regs, packet, hash, &mask);
            pending = false;
            if (AmdGpu::IsDirectDraw(AmdGpu::Pm4Type3Header{packet[0]}.Opcode())) {
                ++draws;
                pending = draws % DrawsPerChunk == 0 && draws < submission.draw_count &&
                          submission.checkpoints.size() < submission.ChunkCount();
            }
        });
    BuildRegisterDelta(regs, mask, submission.end_delta);
    submission.end_state_hash = hash;
}

void DrawPreparation::ScannerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("zq:DrawScan");
    LowerCurrentThreadPriority();
    std::unique_lock lock{mutex_};
    if (!scan_cv_.wait(lock, stop, [this] { return initialized_; })) {
        return;
    }
    auto regs = std::make_unique<AmdGpu::RegisterFile>(*base_snapshot_);
    u64 hash = base_state_hash_;
    u64 next = base_sequence_;
    lock.unlock();
    while (!stop.stop_requested()) {
        lock.lock();
        const bool ready = scan_cv_.wait(lock, stop, [&] {
            return next < rebase_sequence_ || (!queue_.empty() && queue_.back()->sequence >= next);
        });
        if (!ready) {
            break;
        }
        if (next < rebase_sequence_) {
            *regs = *rebase_snapshot_;
            hash = rebase_state_hash_;
            next = rebase_sequence_;
            lock.unlock();
            continue;
        }
        // The queue holds consecutive sequence numbers, and `next` is at least the front's (the
        // front only moves past the rebase sequence, which `next` has reached).
        std::shared_ptr<Submission> submission = queue_[next - queue_.front()->sequence];
        lock.unlock();
        if (before_scan_) {
            before_scan_(submission->sequence);
        }
        ScanSubmission(*submission, *regs, hash);
        lock.lock();
        submission->scanned = 1;
        // Let go before anyone can see the scan done: this low-priority thread may not run again
        // for long, and the GPU thread frees a submission once it has ended it.
        submission.reset();
        lock.unlock();
        ++next;
        cv_.notify_all();
    }
}

bool DrawPreparation::ClaimChunk(std::shared_ptr<Submission>& claimed, u32& first_chunk,
                                 u32& last_chunk) {
    if (!initialized_) {
        return false;
    }
    const bool whole = Common::OptimizationDisabled(WholeSubmissionBit);
    const u64 current = current_sequence_.load(std::memory_order_relaxed);
    for (const std::shared_ptr<Submission>& submission : queue_) {
        if (submission->sequence < current || submission->sequence < rebase_sequence_ ||
            !submission->scanned) {
            continue;
        }
        auto& flags = submission->group_flags;
        if (whole) {
            if (std::any_of(flags.begin(), flags.end(), [](u8 flag) { return flag != 0; })) {
                continue;
            }
            std::fill(flags.begin(), flags.end(), u8{1});
            first_chunk = 0;
            last_chunk = submission->ChunkCount() - 1;
            claimed = submission;
            return true;
        }
        u32 start = 0;
        if (submission->sequence == current) {
            start = (progress_.load(std::memory_order_relaxed) + ProgressLead) / DrawsPerChunk;
        }
        for (u32 chunk = start; chunk < submission->ChunkCount(); ++chunk) {
            if (flags[chunk] == 0) {
                flags[chunk] = 1;
                first_chunk = last_chunk = chunk;
                claimed = submission;
                return true;
            }
        }
    }
    return false;
}

void DrawPreparation::WorkerLoop(std::stop_token stop, u32 index) {
    Common::SetCurrentThreadName(("zq:DrawPrep" + std::to_string(index)).c_str());
    LowerCurrentThreadPriority();
    auto worker = std::make_unique<Worker>();
    worker->state.arena.UsePool(block_pool_.get());
    const RegisterRanges builder_ranges = key_builder_.RegistersRead();
    const RegisterRanges own_ranges = PreparationOwnRegisters();
    worker->registers_read.assign(builder_ranges.begin(), builder_ranges.end());
    worker->registers_read.insert(worker->registers_read.end(), own_ranges.begin(),
                                  own_ranges.end());
    MergeRegisterRanges(worker->registers_read);
    std::unique_lock lock{mutex_};
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        u32 first_chunk = 0;
        u32 last_chunk = 0;
        // A chunk at hand is taken without entering the wait: a wait with a stop token registers
        // a stop callback and copies the condition's shared mutex, atomic operations on lines
        // every worker shares, and all of it under the preparation lock.
        if (!ClaimChunk(submission, first_chunk, last_chunk) &&
            !cv_.wait(lock, stop,
                      [&] { return ClaimChunk(submission, first_chunk, last_chunk); })) {
            break;
        }
        ++busy_workers_;
        ProcessChunks(*worker, lock, submission, first_chunk, last_chunk);
        // ProcessChunks returns with the lock held. The block the arena still fills stays with
        // it: a chunk mostly fills a small part of one.
        worker->state.arena.MoveFilledBlocksInto(submission->arena_blocks);
        // Let go before the worker counts as idle, as the scanner does.
        submission.reset();
        --busy_workers_;
        // A finished chunk makes no other chunk claimable and no scan possible: only WaitIdle
        // waits for it. Waking every worker and the scanner after each chunk would have them all
        // take the lock and search the queue again for nothing.
        if (busy_workers_ == 0 && idle_waiters_ != 0) {
            lock.unlock();
            cv_.notify_all();
            lock.lock();
        }
    }
    HandOverArena(*worker, nullptr);
}

void DrawPreparation::HandOverArena(Worker& worker, const std::shared_ptr<Submission>& next) {
    const std::shared_ptr<Submission> owner = worker.arena_owner.lock();
    if (owner == next) {
        return;
    }
    if (owner) {
        worker.state.arena.MoveBlocksInto(owner->arena_blocks);
    } else if (!next) {
        std::vector<ArenaBlock> blocks = worker.state.arena.TakeBlocks();
        block_pool_->Release(blocks);
    }
    // Else no slot points into the block any more: it goes on for `next`.
    worker.arena_owner = next;
}

void DrawPreparation::ProcessChunks(Worker& worker, std::unique_lock<std::mutex>& lock,
                                    const std::shared_ptr<Submission>& submission, u32 first_chunk,
                                    u32 last_chunk) {
    PreparationWorkerState& w = worker.state;
    Submission& s = *submission;
    const u64 sequence = s.sequence;

    HandOverArena(worker, submission);
    // Rebuild the register state at the start of the first chunk (the lock is held). Going back
    // to an earlier chunk of W's submission starts again from the rebase snapshot.
    if (w.working_sequence && *w.working_sequence + 1 == rebase_sequence_ &&
        *w.working_sequence < sequence && worker.working_rebase_count == rebase_count_) {
        // W holds a state of the submission before the rebase, which has been folded into the
        // rebase snapshot by its end delta since: the same delta takes W there.
        ApplyRegisterDelta(worker.working_end, *w.working);
        w.working_sequence = rebase_sequence_;
        w.last_chunk.reset();
    }
    if (!w.working_sequence || *w.working_sequence < rebase_sequence_ ||
        *w.working_sequence > sequence ||
        (*w.working_sequence == sequence && w.last_chunk && *w.last_chunk >= first_chunk)) {
        *w.working = *rebase_snapshot_;
        w.working_sequence = rebase_sequence_;
        w.last_chunk.reset();
    }
    worker.working_rebase_count = rebase_count_;
    // Whether W is where the last chunk left it, but for the checkpoint delta applied below.
    bool continued = true;
    if (*w.working_sequence < sequence) {
        // Every submission from W's sequence on is still queued and scanned: W's sequence is not
        // below the rebase sequence, and this one is scanned.
        std::vector<std::shared_ptr<Submission>> earlier;
        const u64 front = queue_.front()->sequence;
        for (u64 seq = *w.working_sequence; seq < sequence; ++seq) {
            earlier.push_back(queue_[seq - front]);
        }
        lock.unlock();
        for (const auto& previous : earlier) {
            ApplyRegisterDelta(previous->end_delta, *w.working);
        }
        earlier.clear();
        w.working_sequence = sequence;
        w.last_chunk.reset();
        continued = false;
    } else {
        lock.unlock();
        continued = w.last_chunk.has_value();
    }
    if (!w.last_chunk) {
        // W is at the start of the submission: its end delta takes W to the next one's start.
        worker.working_end = s.end_delta;
    }
    // Never past the checkpoint list: a chunk without its checkpoint has nothing to prepare.
    if (first_chunk < s.checkpoints.size()) {
        const Checkpoint& start = s.checkpoints[first_chunk];
        // Draws that repeat the registers of a draw prepared before them in this submission (in
        // these chunks, or in earlier ones this worker processed) take its results. The delta's
        // blocks are marked for the memo: W changed nowhere else since the last chunk.
        const bool same_submission = worker.memo_submission.lock() == submission;
        worker.memo_submission = submission;
        if (first_chunk != 0) {
            ApplyRegisterDelta(start.delta, *w.working, w.memo.WrittenBlocks());
        }
        const std::size_t end = last_chunk + 1 < s.checkpoints.size()
                                    ? s.checkpoints[last_chunk + 1].position
                                    : s.dcb.size();
        const std::span<const u32> commands =
            std::span<const u32>{s.dcb}.subspan(start.position, end - start.position);
        u64 hash = start.state_hash;
        u32 draw = start.first_draw;
        const bool vertex_input = Common::OptimizationDisabled(VertexInputBit);
        w.memo.Begin(worker.registers_read, same_submission, continued);
        AmdGpu::WalkType3Packets(commands, [&](std::size_t, std::span<const u32> packet) {
            AmdGpu::Liverpool::ApplyStatePacket(*w.working, packet, hash,
                                                w.memo.WrittenBlocks());
            if (!AmdGpu::IsDirectDraw(AmdGpu::Pm4Type3Header{packet[0]}.Opcode())) {
                return;
            }
            const u32 k = draw++;
            if (k >= s.draw_count) {
                return;
            }
            const u64 current = current_sequence_.load(std::memory_order_relaxed);
            if (current > sequence ||
                (current == sequence && k < progress_.load(std::memory_order_relaxed))) {
                return; // the GPU thread has passed this draw
            }
            // The slots after this one are written next: their lines are asked for ahead, since
            // the GPU thread zero-filled them long ago and each store would wait for its line.
            if (k + SlotPrefetchDistance < s.draw_count) {
                PrefetchSlotForWrite(s.slots[k + SlotPrefetchDistance]);
            }
            PrepareDraw(w, s.slots[k], hash, key_builder_, reader_, vertex_input);
        });
        w.memo.End();
    }
    w.last_chunk = last_chunk;
    lock.lock();
}

void DrawPreparation::WaitIdle() {
    std::unique_lock lock{mutex_};
    ++idle_waiters_;
    cv_.wait(lock, [&] {
        if (busy_workers_ != 0) {
            return false;
        }
        for (const auto& submission : queue_) {
            if (!submission->scanned) {
                return false;
            }
        }
        // Whether any chunk is still claimable, without claiming it.
        const u64 current = current_sequence_.load(std::memory_order_relaxed);
        const bool whole = Common::OptimizationDisabled(WholeSubmissionBit);
        for (const auto& submission : queue_) {
            if (submission->sequence < current || submission->sequence < rebase_sequence_) {
                continue;
            }
            const auto& flags = submission->group_flags;
            if (whole ? std::none_of(flags.begin(), flags.end(), [](u8 f) { return f != 0; })
                      : std::any_of(flags.begin(), flags.end(), [](u8 f) { return f == 0; })) {
                return !initialized_;
            }
        }
        return true;
    });
    --idle_waiters_;
}

} // namespace Vulkan
