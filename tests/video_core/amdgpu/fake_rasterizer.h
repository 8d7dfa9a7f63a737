#pragma once

// A rasterizer and draw preparation that record every call the command processor makes, as text,
// for tests to compare with the expected sequence. Calls come from the CP thread; tests read the
// record after the CP thread has gone idle.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/startup_switches.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/register_state.h"

namespace TestSupport {

class CallLog {
public:
    template <typename... Args>
    void Add(fmt::format_string<Args...> format, Args&&... args) {
        if (mute) {
            return;
        }
        std::scoped_lock lock{mutex_};
        calls_.push_back(fmt::format(format, std::forward<Args>(args)...));
        if (echo) {
            fmt::print(stderr, "call: {}\n", calls_.back());
        }
    }
    std::vector<std::string> Take() {
        std::scoped_lock lock{mutex_};
        return std::exchange(calls_, {});
    }
    /// The calls whose text starts with `prefix`, removing none.
    std::vector<std::string> Matching(std::string_view prefix) {
        std::scoped_lock lock{mutex_};
        std::vector<std::string> out;
        for (const auto& call : calls_) {
            if (call.starts_with(prefix)) {
                out.push_back(call);
            }
        }
        return out;
    }

    /// Also print each call on standard error (for death tests, whose record dies with them).
    bool echo = false;
    /// Record nothing (for benchmarks, which measure the command processor, not the record).
    bool mute = false;

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeDrawPreparation final : public AmdGpu::DrawPreparationInterface {
public:
    explicit FakeDrawPreparation(CallLog& log, u32 workers) : log_(log), workers_(workers) {}

    u32 WorkerCount() const override { return workers_; }
    void QueueSubmission(std::shared_ptr<AmdGpu::PreparationSubmission> submission) override {
        log_.Add("QueueSubmission seq={} dwords={} draws={} groups={} flags={}",
                 submission->sequence, submission->dcb.size(), submission->draw_count,
                 submission->group_count, submission->group_flags.size());
        submissions.push_back(std::move(submission));
    }
    void BeginSubmission(u64 sequence, const AmdGpu::RegisterFile&, u64) override {
        log_.Add("BeginSubmission seq={}", sequence);
    }
    const Vulkan::PreparedDraw* NextPreparedDraw() override {
        // Distinct fake pointers in draw order; never dereferenced.
        return reinterpret_cast<const Vulkan::PreparedDraw*>(0x1000 + 0x10 * next_draw_++);
    }
    void EndSubmission() override { log_.Add("EndSubmission"); }

    std::vector<std::shared_ptr<AmdGpu::PreparationSubmission>> submissions;

private:
    CallLog& log_;
    u32 workers_;
    uintptr_t next_draw_{};
};

class FakeRasterizer final : public AmdGpu::RasterizerInterface {
public:
    explicit FakeRasterizer(CallLog& log) : log_(log) {}

    AmdGpu::DrawPreparationInterface* DrawPreparation() override { return preparation; }
    bool MarkersEnabled() const override { return markers; }
    ~FakeRasterizer() override { StopPipe(); }

    void DrainDrawPipe(u32 reason, u32 line, const char* label) override {
        log_.Add("Drain {:#x} {} {}", reason, line, label);
        if (on_drain) {
            on_drain(label);
        }
        if (!pipe_thread_.joinable() || OnDrawPipeRecordThread()) {
            return;
        }
        std::unique_lock lock{pipe_mutex_};
        allowed_ = entries_.size();
        pipe_cv_.notify_all();
        pipe_cv_.wait(lock, [&] { return consumed_.load() == write_position_.load(); });
    }
    void PublishWrites() override { log_.Add("PublishWrites"); }
    void WaitRecorderProgress() override { log_.Add("WaitRecorderProgress"); }
    void OnSubmit() override { log_.Add("OnSubmit"); }
    void Flush() override {
        log_.Add("Flush");
        if (on_flush) {
            on_flush();
        }
    }
    void RetireHeldResources() override { log_.Add("RetireHeldResources"); }
    void ScopeMarkerBegin(std::string_view label) override { log_.Add("ScopeBegin {}", label); }
    void ScopeMarkerEnd() override { log_.Add("ScopeEnd"); }
    void PushDebugLabel(std::string_view name) override { log_.Add("PushLabel '{}'", name); }
    void PopDebugLabel() override { log_.Add("PopLabel"); }
    void InsertDebugLabel(std::string_view name, const std::array<float, 4>& color) override {
        log_.Add("InsertLabel '{}' {:.3f} {:.3f} {:.3f} {:.3f}", name, color[0], color[1], color[2],
                 color[3]);
    }
    void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override {
        if (on_draw) {
            on_draw();
        }
        if (on_prepared_draw) {
            on_prepared_draw(prepared);
            return;
        }
        log_.Add("Draw indexed={} offset={} prepared={}", indexed, index_offset,
                 fmt::ptr(prepared));
    }
    void DrawIndirect(bool indexed, VAddr base, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u32 base_vertex_reg, u32 start_instance_reg) override {
        log_.Add("DrawIndirect indexed={} base={:#x} offset={:#x} stride={} count={} "
                 "count_address={:#x} regs={:#x},{:#x}",
                 indexed, base, offset, stride, max_count, count_address, base_vertex_reg,
                 start_instance_reg);
    }
    bool RunInOrder(AmdGpu::InOrderCallback callback, AmdGpu::Liverpool& gpu,
                    std::span<const u32> payload, u32 disable_bit) override {
        log_.Add("RunInOrder {} dwords bit {}", payload.size(), disable_bit);
        const u64 mask = Common::GetDisabledOptimizationsMask().live.load();
        if (!pipe_thread_.joinable() || markers || ((mask >> 37) & 1) != 0 ||
            ((mask >> disable_bit) & 1) != 0) {
            DrainDrawPipe(261, 0, "RunInOrder");
            callback(gpu, payload);
            return false;
        }
        std::scoped_lock lock{pipe_mutex_};
        // Each packet takes a 16-byte header and its payload, as the real pipe counts bytes.
        const u64 end = write_position_.load() + 16 + payload.size_bytes();
        entries_.push_back({callback, &gpu, {payload.begin(), payload.end()}, end});
        write_position_.store(end);
        pipe_cv_.notify_all(); // runs at once when the test has released packets ahead
        return true;
    }
    bool HasDrawPipe() const override { return pipe_thread_.joinable(); }
    u64 DrawPipeWritePosition() const override { return write_position_.load(); }
    u64 DrawPipeConsumedPosition() const override { return consumed_.load(); }
    bool OnDrawPipeRecordThread() const override {
        return pipe_thread_.joinable() && std::this_thread::get_id() == pipe_thread_.get_id();
    }
    void RecordGpuWriteRange(VAddr address, u64 size) override {
        log_.Add("RecordGpuWriteRange {:#x} {}", address, size);
    }
    void Finish() override { log_.Add("Finish"); }
    void WaitHostCopies() override { log_.Add("WaitHostCopies"); }
    void SignalAfterHostCopies(Common::UniqueFunction<void> closure) override {
        log_.Add("SignalAfterHostCopies");
        closure();
    }
    void ProcessDownloadImages() override { log_.Add("ProcessDownloadImages"); }
    u32 ReadGds(u32 byte_offset) override {
        log_.Add("ReadGds {:#x}", byte_offset);
        return gds_value;
    }
    void CopyGdsToMemory(VAddr address, u32 gds_offset, u32 size) override {
        log_.Add("CopyGdsToMemory {:#x} {:#x} {}", address, gds_offset, size);
    }
    void BeginProfilerFrame() override { log_.Add("BeginProfilerFrame"); }

    /// Gives the rasterizer a draw pipe whose record thread executes queued packets only when
    /// the test releases them (or a drain does). Call before attaching.
    void EnablePipe() {
        pipe_thread_ = std::jthread{[this](std::stop_token stop) { RecordLoop(stop); }};
    }
    /// Lets the record thread execute `count` more queued packets.
    void ReleasePipe(std::size_t count) {
        std::scoped_lock lock{pipe_mutex_};
        allowed_ += count;
        pipe_cv_.notify_all();
    }
    /// Number of packets queued and not yet executed.
    std::size_t QueuedInPipe() {
        std::scoped_lock lock{pipe_mutex_};
        return entries_.size();
    }

    void FillBuffer(VAddr address, u32 size, u32 value, bool in_gds) override {
        log_.Add("FillBuffer {:#x} {} {:#x} gds={}", address, size, value, in_gds);
    }
    void CopyBuffer(VAddr destination, VAddr source, u32 size, bool destination_in_gds,
                    bool source_in_gds) override {
        log_.Add("CopyBuffer {:#x} {:#x} {} gds={},{}", destination, source, size,
                 destination_in_gds, source_in_gds);
    }
    AmdGpu::ConstantDumpRanges& ConstantDumps() override { return constant_dumps; }

    void DispatchDirect() override { log_.Add("DispatchDirect"); }
    void DispatchIndirect(VAddr base, u32 offset) override {
        log_.Add("DispatchIndirect base={:#x} offset={:#x}", base, offset);
    }

    AmdGpu::DrawPreparationInterface* preparation{};
    bool markers{};
    std::function<void()> on_draw; // runs on the CP thread inside Draw
    /// When set, runs on the CP thread inside Draw with the prepared draw, instead of the log.
    std::function<void(const Vulkan::PreparedDraw*)> on_prepared_draw;
    std::function<void()> on_flush; // runs on the CP thread inside Flush, after its record
    u32 gds_value{};
    AmdGpu::ConstantDumpRanges constant_dumps;
    /// Runs on the draining thread at the start of DrainDrawPipe, with its label.
    std::function<void(std::string_view label)> on_drain;

private:
    struct PipeEntry {
        AmdGpu::InOrderCallback callback;
        AmdGpu::Liverpool* gpu;
        std::vector<u32> payload;
        u64 end;
    };

    void RecordLoop(std::stop_token stop) {
        std::unique_lock lock{pipe_mutex_};
        while (true) {
            pipe_cv_.wait(lock, [&] {
                return stop.stop_requested() || (allowed_ != 0 && !entries_.empty());
            });
            if (stop.stop_requested()) {
                return;
            }
            PipeEntry entry = std::move(entries_.front());
            entries_.pop_front();
            --allowed_;
            lock.unlock();
            entry.callback(*entry.gpu, entry.payload);
            lock.lock();
            consumed_.store(entry.end);
            pipe_cv_.notify_all();
        }
    }
    void StopPipe() {
        if (pipe_thread_.joinable()) {
            {
                std::scoped_lock lock{pipe_mutex_};
                pipe_thread_.request_stop();
                pipe_cv_.notify_all();
            }
            pipe_thread_.join();
        }
    }

    CallLog& log_;
    std::mutex pipe_mutex_;
    std::condition_variable pipe_cv_;
    std::deque<PipeEntry> entries_;
    std::size_t allowed_{};
    std::atomic<u64> write_position_{0};
    std::atomic<u64> consumed_{0};
    std::jthread pipe_thread_;
};

} // namespace TestSupport
