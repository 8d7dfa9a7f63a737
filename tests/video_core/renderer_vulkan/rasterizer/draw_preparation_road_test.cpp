// The draw preparation attached to the rasterizer, with the command processor and the real
// rasterizer on lavapipe. Whether a worker finishes a draw before the command processor reaches it
// depends on timing, so the scenes must give the same pixels with workers as without. With the
// draw pipe on, the end of a command buffer holds its submission while queued packets still point
// at its prepared draws, and releases it once the record thread has passed them; with nothing
// queued it holds nothing. To make the prepared road certain, the command processor is held while
// a submission is queued, scanned and prepared.

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/handoff.h"
#include "support/scoped_env.h"
#include "support/thread_names.h"
#include "video_core/amdgpu/in_order_steps.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/rasterizer/first_pixels_scene.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/textured_scene.h"

namespace DrawPreparationRoadTest {

using namespace DrawRigTest;
using TestSupport::ScopedEnv;

/// The in-order call site's disabled-optimisations bit (clear by default; the command processor's
/// fence steps use it).
constexpr u32 InOrderSiteBit = AmdGpu::BitNumber(AmdGpu::CpOptimizationBit::FencesInPipe);

int CountThreadsStartingWith(const std::string& prefix) {
    int count = 0;
    for (const std::string& name : TestSupport::ThreadNames()) {
        count += name.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

/// What a rig with a given worker count produced.
struct Outcome {
    bool has_preparation = false;
    u32 workers = 0;
    /// The process has one "zq:DrawPrep<i>" thread per worker and one "zq:DrawScan", none
    /// without workers (looked at after the runs: the threads name themselves once started).
    bool threads_as_counted = false;
    std::vector<u32> first;  ///< the target after the first run
    std::vector<u32> second; ///< after the same stream again, with its pipelines built
};

/// Runs `stream` twice on a fresh rig with ZQ_PREP_WORKERS=`workers`, after `place`.
template <typename Place>
Outcome RunWithWorkers(const char* workers, const std::vector<u32>& stream, Place&& place) {
    const ScopedEnv preparation{"ZQ_PREP_WORKERS", workers};
    const ScopedEnv pipe{"ZQ_DRAW_PIPE", "0"};
    Outcome outcome;
    GpuRig gpu{SchedulerTest::SharedInstance()};
    if (const AmdGpu::DrawPreparationInterface* prep = gpu.rasterizer->DrawPreparation()) {
        outcome.has_preparation = true;
        outcome.workers = prep->WorkerCount();
    }
    place();
    EXPECT_TRUE(gpu.Run(stream)) << "the first batch did not finish";
    outcome.first = gpu.ReadTarget();
    EXPECT_TRUE(gpu.Run(stream)) << "the second batch did not finish";
    outcome.second = gpu.ReadTarget();
    const int workers_expected = static_cast<int>(outcome.workers);
    outcome.threads_as_counted = TestSupport::Eventually([&] {
        return CountThreadsStartingWith("zq:DrawPrep") == workers_expected &&
               CountThreadsStartingWith("zq:DrawScan") == (workers_expected != 0 ? 1 : 0);
    });
    return outcome;
}

void ExpectSameTexels(const std::vector<u32>& without, const std::vector<u32>& with) {
    ASSERT_EQ(without.size(), with.size());
    EXPECT_FALSE(without.empty());
    u32 differing = 0;
    for (std::size_t i = 0; i < without.size(); ++i) {
        if (without[i] != with[i] && ++differing <= 4) {
            ADD_FAILURE() << "texel " << i << ": without workers " << std::hex << without[i]
                          << ", with " << with[i];
        }
    }
    EXPECT_EQ(differing, 0u);
}

template <typename Place>
void ExpectSamePixelsWithWorkers(const std::vector<u32>& stream, Place&& place) {
    const Outcome without = RunWithWorkers("0", stream, place);
    const Outcome with = RunWithWorkers("2", stream, place);
    EXPECT_TRUE(without.has_preparation);
    EXPECT_EQ(without.workers, 0u);
    EXPECT_TRUE(without.threads_as_counted);
    EXPECT_TRUE(with.has_preparation);
    EXPECT_EQ(with.workers, 2u);
    EXPECT_TRUE(with.threads_as_counted);
    ExpectSameTexels(without.first, with.first);
    ExpectSameTexels(without.second, with.second);
}

class DrawPreparationRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SetUpPixelUserDirectory(); }
};

TEST_F(DrawPreparationRoad, FirstPixelStreamsMatchWithoutWorkers) {
    using namespace FirstPixelsTest;
    for (const StreamCase& c : {StreamCase{"eliminate first"}, StreamCase{"clear on load", false},
                                StreamCase{"16-bit indices", true, 0xFF, 0, Size, true}}) {
        SCOPED_TRACE(c.name);
        ExpectSamePixelsWithWorkers(Stream(c), [] { ASSERT_TRUE(PlaceScene()); });
    }
}

TEST_F(DrawPreparationRoad, TexturedStreamsMatchWithoutWorkers) {
    using namespace TexturedScene;
    for (const SceneOptions options : {SceneOptions{}, SceneOptions{0x4000, 0, true}}) {
        SCOPED_TRACE(fmt::format("constants {} rewritten {}", options.constant_bytes,
                                 options.rewrite_after_draw));
        ExpectSamePixelsWithWorkers(Stream(options), [&] { PlaceScene(options); });
    }
}

// ---- Held submissions with the draw pipe on ----

/// Holds the draw pipe's record thread inside an in-order callback until opened (or until the
/// hang guard has passed, so that a fault fails the test instead of hanging it).
struct RecordHold {
    std::atomic<bool> open{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};
RecordHold* record_hold = nullptr;

void RunRecordHold(AmdGpu::Liverpool&, std::span<const u32>) {
    record_hold->entered.store(true);
    EXPECT_TRUE(TestSupport::Eventually([] { return record_hold->open.load(); }))
        << "the record thread was not released";
    record_hold->finished.store(true);
}

class HeldSubmissions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SetUpPixelUserDirectory(); }

    void SetUp() override {
        gpu = std::make_unique<GpuRig>(SchedulerTest::SharedInstance());
        ASSERT_NE(gpu->rasterizer->GetDrawPipe(), nullptr);
        ASSERT_NE(gpu->rasterizer->GetDrawPreparation(), nullptr);
        ASSERT_EQ(Preparation().WorkerCount(), 2u);
        record_hold = &hold;
        ASSERT_TRUE(FirstPixelsTest::PlaceScene());
        // The first run builds the pipelines and gives the preparation its starting state.
        ASSERT_TRUE(gpu->Run(scene));
    }
    void TearDown() override {
        // Whatever a failed check left held runs now, before the rig goes.
        hold.open.store(true);
        gpu.reset();
        record_hold = nullptr;
    }

    Vulkan::DrawPreparation& Preparation() { return *gpu->rasterizer->GetDrawPreparation(); }
    Vulkan::DrawPipe& Pipe() { return *gpu->rasterizer->GetDrawPipe(); }

    /// Submits `stream` while the command processor is held inside a command, so that the
    /// submission is scanned and its draws prepared before the command processor begins it; with
    /// `hold_record`, the command first queues the record-thread hold, so that the submission's
    /// packets stay queued behind it. Returns the submission; the command processor has been let
    /// go when this returns, so `stream` must live until the batch has finished.
    std::weak_ptr<Vulkan::DrawPreparation::Submission>
    SubmitPrepared(const std::vector<u32>& stream, bool hold_record) {
        TestSupport::SpinGate command_processor;
        std::thread holder{[&] {
            gpu->liverpool->SendCommand<true>([&] {
                if (hold_record) {
                    const std::array<u32, 1> payload{0};
                    EXPECT_TRUE(gpu->rasterizer->RunInOrder(&RunRecordHold, *gpu->liverpool,
                                                            payload, InOrderSiteBit));
                    gpu->rasterizer->PublishWrites();
                }
                command_processor.Pass();
            });
        }};
        EXPECT_TRUE(TestSupport::Eventually([&] { return command_processor.entered.load(); }));
        idle_before = gpu->idle_signals.load();
        gpu->liverpool->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()),
                                       static_cast<u32>(stream.size()), 0, 0);
        gpu->liverpool->SubmitDone();
        const std::vector<u64> queued = Preparation().QueuedSequences();
        EXPECT_FALSE(queued.empty());
        std::weak_ptr<Vulkan::DrawPreparation::Submission> submission;
        if (!queued.empty()) {
            submission = Preparation().QueuedSubmission(queued.back());
        }
        Preparation().WaitIdle();
        command_processor.open.store(true);
        holder.join();
        return submission;
    }

    /// Waits until the batch submitted last has finished and the pipe is drained.
    bool WaitBatch() {
        const bool done = TestSupport::Eventually([&] {
            return gpu->liverpool->pending_submissions.load() == 0 &&
                   gpu->idle_signals.load() > idle_before;
        });
        gpu->liverpool->SendCommand<true>(
            [this] { gpu->rasterizer->DrainDrawPipe(259, __LINE__, "HeldSubmissions"); });
        return done;
    }

    /// Register writes only: nothing of it enters the draw pipe.
    static std::vector<u32> RegistersOnly() {
        TestSupport::Pm4Builder b;
        b.SetContextReg(0xA08E - 0xA000, {0xFF, 0xFF});
        return b.Dwords();
    }

    const ScopedEnv pipe_switch{"ZQ_DRAW_PIPE", "1"};
    const ScopedEnv workers_switch{"ZQ_PREP_WORKERS", "2"};
    const FirstPixelsTest::StreamCase scene_case{"clear on load", false};
    const std::vector<u32> scene = FirstPixelsTest::Stream(scene_case);
    std::unique_ptr<GpuRig> gpu;
    RecordHold hold;
    int idle_before = 0;
};

TEST_F(HeldSubmissions, QueuedPacketsKeepTheirSubmissionUntilTheRecordThreadPasses) {
    const u64 used_before = Preparation().prepared_used.load();
    const u64 drains_before = Pipe().WaitedDrains();
    const auto submission = SubmitPrepared(scene, true);
    ASSERT_FALSE(submission.expired());
    // The command processor has ended the command buffer and waits for the record thread at the
    // end of the batch: the preparation has let the submission go, the held packets have not. The
    // drain is counted when the wait begins, which may be before the record thread has recorded
    // the packets ahead of the hold and entered it.
    ASSERT_TRUE(TestSupport::Eventually([&] { return Pipe().WaitedDrains() > drains_before; }));
    EXPECT_TRUE(TestSupport::Eventually([&] { return hold.entered.load(); }));
    EXPECT_FALSE(hold.finished.load());
    EXPECT_EQ(submission.use_count(), 1);

    hold.open.store(true);
    ASSERT_TRUE(WaitBatch()) << "the batch did not finish";
    // The queued draws ran from prepared draws of the held submission.
    EXPECT_GT(Preparation().prepared_used.load(), used_before);
    const std::vector<u32> texels = gpu->ReadTarget();
    ASSERT_EQ(texels.size(), FirstPixelsTest::Size * FirstPixelsTest::Size);
    u32 mismatches = 0;
    for (u32 y = 0; y < FirstPixelsTest::Size; ++y) {
        for (u32 x = 0; x < FirstPixelsTest::Size; ++x) {
            const auto expected = FirstPixelsTest::Expected(scene_case, x, y);
            const u32 got = texels[y * FirstPixelsTest::Size + x];
            if (expected && !NearTexel(got, *expected) && ++mismatches <= 4) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got
                              << " expected " << *expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);

    // The next command buffer's end finds the record thread past the held position.
    EXPECT_FALSE(submission.expired());
    ASSERT_TRUE(gpu->Run(RegistersOnly()));
    EXPECT_TRUE(submission.expired());
}

TEST_F(HeldSubmissions, AnEmptyPipeHoldsNothing) {
    // The command processor reads the stream after SubmitPrepared returns.
    const std::vector<u32> stream = RegistersOnly();
    const auto submission = SubmitPrepared(stream, false);
    ASSERT_TRUE(WaitBatch()) << "the batch did not finish";
    EXPECT_TRUE(submission.expired());
}

TEST_F(HeldSubmissions, TeardownWithQueuedPacketsRunsThemFirst) {
    const u64 drains_before = Pipe().WaitedDrains();
    SubmitPrepared(scene, true);
    ASSERT_TRUE(TestSupport::Eventually([&] { return Pipe().WaitedDrains() > drains_before; }));
    EXPECT_FALSE(hold.finished.load());
    // The teardown begins with the command processor still waiting for the held record thread:
    // its first step, the detach command, is queued before the hold opens.
    AmdGpu::Liverpool& liverpool = *gpu->liverpool;
    std::thread opener{[&] {
        EXPECT_TRUE(
            TestSupport::Eventually([&] { return liverpool.pending_commands.load() != 0; }));
        hold.open.store(true);
    }};
    gpu.reset();
    opener.join();
    EXPECT_TRUE(hold.finished.load());
}

} // namespace DrawPreparationRoadTest
