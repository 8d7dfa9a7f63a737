// The draw preparation behind the real command processor: random submissions parsed by the CP
// thread while the scanner and four workers prepare ahead; every prepared slot the CP thread
// takes is checked field by field against the key builder run on the CP thread's registers.
// Also built in the ThreadSanitizer tree.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/handoff.h"
#include "support/hang_guard.h"
#include "support/scoped_env.h"
#include "video_core/amdgpu/fake_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/draw_preparation/draw_preparation.h"
#include "video_core/renderer_vulkan/draw_preparation/preparation_fakes.h"
#include "video_core/renderer_vulkan/draw_preparation/prepare_draw.h"

namespace {

using Vulkan::DrawPreparation;
using Vulkan::PreparedStatus;

// Whether `slot`, prepared from the CP thread's state, holds what the builder gives for it.
bool SlotIsComplete(const Vulkan::PreparedDraw& slot, const AmdGpu::RegisterFile& regs) {
    // Built from the registers as they are now, so this has to run inside the draw callback,
    // before the CP thread parses on and changes them.
    const Vulkan::GraphicsPipelineKey key = TestSupport::FakeKeyBuilder::KeyOf(regs);
    if (!(slot.key == key) || slot.key_hash != Vulkan::HashGraphicsPipelineKey(key) ||
        slot.stage_count != 2) {
        return false;
    }
    const u32 user_data[2] = {TestSupport::VsUserDataRegister, TestSupport::PsUserDataRegister};
    const u32 programs[2] = {TestSupport::VsProgramRegister, TestSupport::PsProgramRegister};
    for (u32 i = 0; i < 2; ++i) {
        const Vulkan::PreparedStage& stage = slot.stages[i];
        const u32* ud = &regs.reg_array[user_data[i]];
        // The shift binds tighter than the or, so this sets bit 40 above the 32-bit program
        // register value.
        const u64 program_key = u64{regs.reg_array[programs[i]]} | u64{1} << 40;
        // A nonzero value in the top two bits of the last buffer word stands for a null buffer,
        // expected as {1, 0, 0, 0}. With 0x40000000 the shift gives 1, so the four words are not
        // copied.
        const bool null_buffer = (ud[15] >> 30) != 0;
        const std::array<u32, 4> buffer = null_buffer
                                              ? std::array<u32, 4>{1, 0, 0, 0}
                                              : std::array<u32, 4>{ud[12], ud[13], ud[14], ud[15]};
        // These values have to agree with what the fake builder and reader produce, so a change
        // there needs one here. The sampler word is compared with its low nine bits cleared, and
        // the image key is recomputed from the stage's own image.
        if (stage.program_key != program_key || stage.program_hash != program_key * 31 ||
            stage.flat_buffer_base != regs.reg_array[programs[i]] + 0x100u ||
            stage.user_data_count != 16 || !std::equal(ud, ud + 16, stage.user_data) ||
            stage.image_count != 1 || stage.sampler_count != 1 || stage.buffer_count != 1 ||
            stage.samplers[0][0] != (ud[8] & ~0x1FFu) || stage.buffers[0] != buffer ||
            stage.image_keys[0] != Vulkan::PreparedImageKey(stage.images[0], {.is_atomic = 1})) {
            return false;
        }
    }
    return true;
}

TEST(DrawPreparationStress, CommandProcessorTakesOnlyCompleteSlots) {
    TestSupport::ScopedEnv env{"ZQ_PREP_WORKERS", "4"};
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    // Holds on to the builder and reader declared above it, and the rasterizer gets a plain
    // pointer to it, so the GPU is destroyed first and the preparation after it.
    auto preparation = std::make_unique<DrawPreparation>(builder, reader);
    TestSupport::CallLog log;
    TestSupport::FakeRasterizer rasterizer{log};
    rasterizer.preparation = preparation.get();
    auto gpu = std::make_unique<AmdGpu::Liverpool>();

    u64 used = 0;
    u64 not_used = 0;
    u64 draws = 0;
    std::atomic<u64> incomplete{0};
    // Runs on the CP thread. The plain counters are read by the test after that thread has ended,
    // so they need no lock.
    rasterizer.on_prepared_draw = [&](const Vulkan::PreparedDraw* slot) {
        ++draws;
        // A slot counts as used when it is prepared and its state hash equals the CP thread's
        // current one; a missing, unfinished or outdated slot is counted as not used and its
        // fields are not checked.
        if (slot && slot->Status() == PreparedStatus::Prepared &&
            slot->state_hash == gpu->state_hash) {
            ++used;
            if (!SlotIsComplete(*slot, gpu->regs)) {
                incomplete.fetch_add(1);
            }
        } else {
            ++not_used;
        }
    };
    gpu->SetRasterizer(&rasterizer);

    TestSupport::StreamGenerator generator{56};
    constexpr u32 Submissions = 1000;
    // The streams are all made before the first is submitted and stay alive until the GPU is gone,
    // since submitting passes their raw addresses.
    std::vector<std::vector<u32>> streams;
    streams.reserve(Submissions);
    u64 expected_draws = 0;
    for (u32 i = 0; i < Submissions; ++i) {
        streams.push_back(generator.Make(20 + generator.Uniform(300), 1));
        expected_draws += AmdGpu::CountDirectDraws(streams.back());
    }
    for (const auto& stream : streams) {
        gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()), static_cast<u32>(stream.size()),
                            0, 0);
    }
    // Waits for the CP thread to work through all submissions; ending it sooner could leave draws
    // uncounted.
    ASSERT_TRUE(TestSupport::Eventually([&] { return gpu->pending_submissions.load() == 0; }));
    gpu.reset(); // the CP thread has ended: its counters are ours to read
    EXPECT_EQ(draws, expected_draws);
    EXPECT_EQ(incomplete.load(), 0u);
    EXPECT_EQ(used + not_used, expected_draws);
    // How many slots are ready in time depends on thread scheduling, so the split is recorded and
    // not asserted.
    RecordProperty("used", std::to_string(used));
    RecordProperty("not_used", std::to_string(not_used));

    const auto start = std::chrono::steady_clock::now();
    preparation.reset();
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start));
}

TEST(DrawPreparationStress, DestroyingWithQueuedWorkJoinsPromptly) {
    TestSupport::ScopedEnv env{"ZQ_PREP_WORKERS", "4"};
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    auto preparation = std::make_unique<DrawPreparation>(builder, reader);
    TestSupport::StreamGenerator generator{99};
    // Queues 200 submissions with no CP thread to consume them, numbered from 0 in queue order, so
    // destruction can meet work still waiting.
    for (u64 s = 0; s < 200; ++s) {
        auto submission = preparation->MakeSubmission(generator.Make(2000));
        submission->sequence = s;
        preparation->QueueSubmission(std::move(submission));
    }
    AmdGpu::RegisterFile regs{};
    // Begins the first submission alone, from zeroed registers, so the preparation is torn down in
    // the middle of its work.
    preparation->BeginSubmission(0, regs, 0);
    const auto start = std::chrono::steady_clock::now();
    // Destruction has to stop and join the threads without first waiting for a consumer; the time
    // it takes is checked against the hang guard.
    preparation.reset();
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start));
}

} // namespace
