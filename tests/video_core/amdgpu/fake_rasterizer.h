#pragma once

// A rasterizer and draw preparation that record every call the command processor makes, as text,
// for tests to compare with the expected sequence. Calls come from the CP thread; tests read the
// record after the CP thread has gone idle.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/register_state.h"

namespace TestSupport {

class CallLog {
public:
    template <typename... Args>
    void Add(fmt::format_string<Args...> format, Args&&... args) {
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
    void DrainDrawPipe(u32 reason, u32 line, const char* label) override {
        log_.Add("Drain {:#x} {} {}", reason, line, label);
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
    void DispatchDirect() override { log_.Add("DispatchDirect"); }
    void DispatchIndirect(VAddr base, u32 offset) override {
        log_.Add("DispatchIndirect base={:#x} offset={:#x}", base, offset);
    }

    AmdGpu::DrawPreparationInterface* preparation{};
    bool markers{};
    std::function<void()> on_draw;  // runs on the CP thread inside Draw
    std::function<void()> on_flush; // runs on the CP thread inside Flush, after its record

private:
    CallLog& log_;
};

} // namespace TestSupport
