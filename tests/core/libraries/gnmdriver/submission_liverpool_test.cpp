// Submission with the real command processor and interrupt controller: the gate closed by
// sceGnmSubmitDone opens at the CP thread's GpuIdle, four threads submitting frames hand every
// buffer over once and in order with one preamble per frame, and a doorbell's words are parsed
// from the queue's ring.

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/sdk_version.h"
#include "core/libraries/gnmdriver/submission.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/liverpool_fixture.h"

namespace {
namespace submission_liverpool {

using namespace Libraries::GnmDriver;
using TestSupport::WaitFor;

std::optional<VAddr> NoLabel(s32, u32) {
    return std::nullopt;
}
s32 NoFlip(s32, u32, u32, s64) {
    return -1;
}
constexpr VideoOutLink NoVideoOut{NoLabel, NoFlip};

// A four-dword NOP: a command buffer the CP parses and forgets.
constexpr std::array<u32, 4> Nop4{0xC0021000, 0, 0, 0};

// The submission state over a real command processor, with its gate opened by the CP thread's
// GpuIdle.
class SubmissionOverLiverpool : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::IrqController::Instance().Register(
            Platform::InterruptId::GpuIdle,
            [this](Platform::InterruptId) { submission->OnGpuIdle(); }, OwnerKey());
    }
    void TearDown() override {
        gpu.reset(); // the CP thread stops before the handler goes
        Platform::IrqController::Instance().Unregister(Platform::InterruptId::GpuIdle, OwnerKey());
    }
    u64 OwnerKey() const { return reinterpret_cast<u64>(this); }

    std::unique_ptr<AmdGpu::Liverpool> gpu = std::make_unique<AmdGpu::Liverpool>();
    LiverpoolLink link{*gpu};
    std::unique_ptr<CommandSubmission> submission =
        std::make_unique<CommandSubmission>(link, NoVideoOut);
};

TEST_F(SubmissionOverLiverpool, AfterSubmitDoneASubmitterWaitsForGpuIdle) {
    // A host command that holds the CP thread keeps the frame's work pending until the test lets
    // it go.
    std::promise<void> release;
    gpu->SendCommand([held = release.get_future().share()] { held.wait(); });
    std::array<u32, 4> first = Nop4;
    u32* dcb[1] = {first.data()};
    const u32 sizes[1] = {16};
    ASSERT_EQ(submission->SubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
    ASSERT_EQ(submission->SubmitDone(), 0);
    EXPECT_EQ(submission->AreSubmitsAllowed(), 0);

    std::array<u32, 4> next = Nop4;
    u32* next_dcb[1] = {next.data()};
    const u32 next_sizes[1] = {16};
    std::atomic<bool> returned{false};
    auto submitter = std::async(std::launch::async, [&] {
        const s32 result =
            submission->SubmitCommandBuffers(1, next_dcb, next_sizes, nullptr, nullptr);
        returned = true;
        return result;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(returned.load()) << "the submitter passed a closed gate";
    EXPECT_EQ(submission->AreSubmitsAllowed(), 0);

    release.set_value();
    ASSERT_EQ(submitter.wait_for(TestSupport::kHangGuard), std::future_status::ready);
    EXPECT_EQ(submitter.get(), 0);
    EXPECT_EQ(submission->AreSubmitsAllowed(), 1);
    EXPECT_TRUE(WaitFor([&] { return gpu->pending_submissions.load() == 0; }));
}

// Forwards to the command processor and keeps the order of what it was handed.
class RecordingLink final : public CommandProcessorLink {
public:
    explicit RecordingLink(CommandProcessorLink& inner) : inner_(inner) {}

    void CopyCmdBuffers(VAddr dcb, u32 dcb_dwords, VAddr ccb, u32 ccb_dwords) override {
        {
            std::scoped_lock lock{mutex};
            events.push_back(dcb);
        }
        inner_.CopyCmdBuffers(dcb, dcb_dwords, ccb, ccb_dwords);
    }
    void SubmitDone() override {
        {
            std::scoped_lock lock{mutex};
            events.push_back(Done);
        }
        inner_.SubmitDone();
    }
    u32 PendingSubmissions() const override { return inner_.PendingSubmissions(); }
    bool WorkRetired() const override { return inner_.WorkRetired(); }
    void SubmitAsc(u32 vqid, VAddr address, u32 dwords) override {
        inner_.SubmitAsc(vqid, address, dwords);
    }
    ComputeRings& Rings() override { return inner_.Rings(); }

    static constexpr VAddr Done = 0;
    std::mutex mutex;
    std::vector<VAddr> events; // DCB addresses, and Done for each end of frame

private:
    CommandProcessorLink& inner_;
};

TEST_F(SubmissionOverLiverpool, FourThreadsOfFramesHandEveryBufferOverOnceInOrder) {
    constexpr u32 Threads = 4;
    constexpr u32 FramesPerThread = 250; // 1,000 frames in all
    RecordingLink recording{link};
    submission = std::make_unique<CommandSubmission>(recording, NoVideoOut);
    std::vector<std::vector<u32>> buffers(Threads);
    for (auto& words : buffers) {
        for (u32 frame = 0; frame < FramesPerThread; ++frame) {
            words.insert(words.end(), Nop4.begin(), Nop4.end());
        }
    }

    std::vector<std::future<void>> threads;
    for (u32 t = 0; t < Threads; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            for (u32 frame = 0; frame < FramesPerThread; ++frame) {
                u32* dcb[1] = {buffers[t].data() + frame * 4};
                const u32 sizes[1] = {16};
                EXPECT_EQ(submission->SubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
                EXPECT_EQ(submission->SubmitDone(), 0);
            }
        }));
    }
    for (auto& thread : threads) {
        ASSERT_EQ(thread.wait_for(TestSupport::kHangGuard), std::future_status::ready);
    }
    ASSERT_TRUE(WaitFor([&] { return gpu->pending_submissions.load() == 0; }));

    const VAddr preamble = reinterpret_cast<VAddr>(SubmissionPreamble(SdkVersion()).data());
    std::vector<std::vector<VAddr>> per_thread(Threads);
    u32 preambles = 0;
    u32 frames = 0;
    bool preamble_due = true;
    for (std::size_t i = 0; i < recording.events.size(); ++i) {
        const VAddr event = recording.events[i];
        if (event == RecordingLink::Done) {
            ++frames;
            preamble_due = true;
            continue;
        }
        if (event == preamble) {
            ASSERT_TRUE(preamble_due) << "a second preamble in frame " << frames;
            ASSERT_NE(i + 1, recording.events.size()) << "a preamble without its submission";
            ++preambles;
            preamble_due = false;
            continue;
        }
        ASSERT_FALSE(preamble_due) << "frame " << frames << " began without its preamble";
        for (u32 t = 0; t < Threads; ++t) {
            const VAddr first = reinterpret_cast<VAddr>(buffers[t].data());
            if (event >= first && event < first + buffers[t].size() * 4) {
                per_thread[t].push_back(event);
            }
        }
    }
    EXPECT_EQ(frames, Threads * FramesPerThread);
    // Frames that another thread's end of frame left empty need none; the checks above saw that
    // every other frame began with one.
    EXPECT_GE(preambles, 1u);
    EXPECT_LE(preambles, frames);
    for (u32 t = 0; t < Threads; ++t) {
        std::vector<VAddr> expected;
        for (u32 frame = 0; frame < FramesPerThread; ++frame) {
            expected.push_back(reinterpret_cast<VAddr>(buffers[t].data() + frame * 4));
        }
        EXPECT_EQ(per_thread[t], expected) << "thread " << t;
    }
}

TEST_F(SubmissionOverLiverpool, ADoorbellsWordsAreParsedFromTheRing) {
    alignas(256) static std::array<u32, 1024> ring{};
    alignas(4) static u32 read_pointer = 0xFFFF;
    for (u32 i = 0; i < 4; ++i) {
        std::copy(Nop4.begin(), Nop4.end(), ring.begin() + i * 4);
    }
    const s32 vqid = submission->MapComputeQueue(1, 2, ring.data(), 1024, &read_pointer);
    ASSERT_EQ(vqid, 1);
    EXPECT_TRUE(gpu->compute_rings.IsUsed(0));
    EXPECT_EQ(gpu->compute_rings[0].pipe, 1u);
    EXPECT_EQ(read_pointer, 0u);
    submission->DingDong(1, 16);
    // The task's read-pointer update comes before its submission count drops.
    ASSERT_TRUE(WaitFor([&] { return gpu->pending_submissions.load() == 0; }));
    EXPECT_EQ(read_pointer, 16u);
    EXPECT_EQ(submission->UnmapComputeQueue(1), 0);
    EXPECT_FALSE(gpu->compute_rings.IsUsed(0));
}

// With ZQ_COPY_GPU_BUFFERS on, every buffer reaches the CP as a copy. The preamble is a host
// table, not guest memory: copied through the guest-memory reader it would arrive as zeros.
TEST_F(SubmissionOverLiverpool, CopiedPreambleKeepsItsWords) {
    setenv("ZQ_COPY_GPU_BUFFERS", "1", 1);
    gpu->ReserveCopyBuffers();
    // No pairs (a frame's buffers would have to be guest memory): only the preamble goes.
    std::array<u32, 4> frame = Nop4;
    u32* dcb[1] = {frame.data()};
    const u32 sizes[1] = {16};
    const s32 result = submission->SubmitCommandBuffers(0, dcb, sizes, nullptr, nullptr);
    unsetenv("ZQ_COPY_GPU_BUFFERS"); // read once per command processor, at its first submission
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(WaitFor([&] { return gpu->pending_submissions.load() == 0; }));

    const std::span<const u32> preamble = SubmissionPreamble(SdkVersion());
    const auto& copy = gpu->queue_states[AmdGpu::Liverpool::GraphicsQueue].dcb_copy;
    ASSERT_GE(copy.size(), preamble.size());
    EXPECT_TRUE(std::equal(preamble.begin(), preamble.end(), copy.begin()))
        << "the preamble's copy differs from the table (first word " << copy[0] << ")";
}

} // namespace submission_liverpool
} // namespace
