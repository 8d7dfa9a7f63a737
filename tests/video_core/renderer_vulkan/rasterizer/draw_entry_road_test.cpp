// The draw and dispatch entries on the piped road, with the command processor and the real
// rasterizer on lavapipe and the draw pipe on. The record thread is held inside an in-order
// callback so that packets stay queued while an entry runs: an entry that must touch renderer state
// drains the pipe first and counts the waited drain under its reason slot (slots past the last
// count as "rasterizer"), an entry that queues work does not wait, an empty pipe counts nothing,
// and off the command-processor thread the entry check returns at once. Then the queued GPU write
// ranges: a range touching two entries widens the first only.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/startup_switches.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/handoff.h"
#include "video_core/amdgpu/in_order_steps.h"
#include "video_core/renderer_vulkan/rasterizer/draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/guest_shader.h"
#include "video_core/renderer_vulkan/rasterizer/pixel_scene.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"

namespace DrawEntryRoadTest {

using namespace DrawRigTest;
using Vulkan::DrawPipe;

using Vulkan::NoDrawPipeBit;
using Vulkan::NoPipedDispatchBit;
using Vulkan::NoPipedFilterBit;
using Vulkan::NoPipedIndirectBit;

/// The in-order call site's disabled-optimisations bit (the command processor's fence steps use
/// it).
constexpr u32 InOrderSiteBit = AmdGpu::BitNumber(AmdGpu::CpOptimizationBit::FencesInPipe);

constexpr u64 Bit(u64 bit) {
    return u64{1} << bit;
}

/// Holds the record thread inside an in-order callback until it is opened or, with `pipe` set,
/// until the pipe has counted a waited drain past `waited` (or the hang guard has passed, so that a
/// fault fails the test instead of hanging it). Set up before the callback is queued.
struct Hold {
    std::atomic<bool> open{false};
    const DrawPipe* pipe = nullptr;
    u64 waited = 0;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};

    bool Released() const {
        return open.load() || (pipe != nullptr && pipe->WaitedDrains() > waited);
    }
};

std::array<Hold, 2>* holds = nullptr;

void RunHold(AmdGpu::Liverpool&, std::span<const u32> payload) {
    Hold& hold = (*holds)[payload[0]];
    hold.entered.store(true);
    EXPECT_TRUE(TestSupport::Eventually([&] { return hold.Released(); }))
        << "hold " << payload[0] << " not released";
    hold.finished.store(true);
}

/// The per-slot counts and ticks and the totals of the pipe's entry check.
struct DrainSnapshot {
    std::array<u64, DrawPipe::NumDrainSlots> counts{};
    std::array<u64, DrawPipe::NumDrainSlots> ticks{};
    u64 waited = 0;
    u64 stage_a_ticks = 0;
    u64 packets = 0;

    explicit DrainSnapshot(const DrawPipe& pipe) {
        for (u32 slot = 0; slot < DrawPipe::NumDrainSlots; ++slot) {
            counts[slot] = pipe.DrainCount(slot);
            ticks[slot] = pipe.DrainTicks(slot);
        }
        waited = pipe.WaitedDrains();
        stage_a_ticks = pipe.StageAWaitTicks();
        packets = pipe.PacketsEnqueued();
    }
};

/// Checks that exactly one waited drain was counted, under `slot`, with its ticks in both sums;
/// or, with no slot, that nothing was counted.
void ExpectDrainCounted(const DrainSnapshot& before, const DrainSnapshot& after,
                        std::optional<u32> slot) {
    for (u32 s = 0; s < DrawPipe::NumDrainSlots; ++s) {
        if (s != slot) {
            EXPECT_EQ(after.counts[s], before.counts[s]) << "slot " << s;
            EXPECT_EQ(after.ticks[s], before.ticks[s]) << "slot " << s;
        }
    }
    if (!slot) {
        EXPECT_EQ(after.waited, before.waited);
        EXPECT_EQ(after.stage_a_ticks, before.stage_a_ticks);
        return;
    }
    EXPECT_EQ(after.counts[*slot], before.counts[*slot] + 1);
    EXPECT_EQ(after.waited, before.waited + 1);
    const u64 slot_ticks = after.ticks[*slot] - before.ticks[*slot];
    EXPECT_GT(slot_ticks, 0u);
    EXPECT_EQ(after.stage_a_ticks - before.stage_a_ticks, slot_ticks);
}

class PipedEntries : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SetUpPixelUserDirectory(); }

    void SetUp() override {
        setenv("ZQ_DRAW_PIPE", "1", 1);
        gpu = std::make_unique<GpuRig>(SchedulerTest::SharedInstance());
        unsetenv("ZQ_DRAW_PIPE");
        ASSERT_NE(gpu->rasterizer->GetDrawPipe(), nullptr);
        holds = &hold_slots;
        saved_mask = Mask().load();
    }
    void TearDown() override {
        Mask().store(saved_mask);
        // Whatever a failed check left held runs now, before the rig goes.
        for (Hold& hold : hold_slots) {
            hold.open.store(true);
        }
        gpu.reset();
        holds = nullptr;
    }

    static std::atomic<u64>& Mask() { return Common::GetDisabledOptimizationsMask().live; }
    /// The entries' bits cleared, then `bits` set.
    void SetBits(u64 bits) {
        constexpr u64 Entries = Bit(NoDrawPipeBit) | Bit(NoPipedDispatchBit) |
                                Bit(NoPipedFilterBit) | Bit(NoPipedIndirectBit) |
                                Bit(InOrderSiteBit);
        Mask().store((saved_mask & ~Entries) | bits);
    }
    void ClearBits() { SetBits(0); }

    /// Queues hold `index` behind everything queued so far, released by opening it or, with
    /// `by_drain`, by the next waited drain; on the command-processor thread.
    void QueueHold(u32 index, bool by_drain = false) {
        Hold& hold = hold_slots[index];
        hold.open.store(false);
        hold.pipe = by_drain ? &Pipe() : nullptr;
        hold.waited = Pipe().WaitedDrains();
        hold.entered.store(false);
        hold.finished.store(false);
        const std::array<u32, 1> payload{index};
        ASSERT_TRUE(gpu->rasterizer->RunInOrder(&RunHold, *gpu->liverpool, payload, InOrderSiteBit))
            << "the callback ran at once: the piped road is closed";
        gpu->rasterizer->PublishWrites();
    }

    /// Runs `body` on the command-processor thread.
    template <typename Body>
    void OnCommandProcessor(Body&& body) {
        bool ran = false;
        ASSERT_TRUE(gpu->liverpool->SendCommand<true>([&] {
            body();
            ran = true;
        }));
        EXPECT_TRUE(ran);
    }

    Vulkan::Rasterizer& Rasterizer() { return *gpu->rasterizer; }
    DrawPipe& Pipe() { return *gpu->rasterizer->GetDrawPipe(); }

    std::unique_ptr<GpuRig> gpu;
    std::array<Hold, 2> hold_slots;
    u64 saved_mask = 0;
};

/// Indirect arguments (zero group counts from offset 0 or 4), a fill target and a compute program
/// inside the guest window.
constexpr VAddr Arguments = GuestBase + 0x8000;
constexpr VAddr FillTarget = GuestBase + 0x9000;
constexpr VAddr ComputeProgram = GuestBase + 0x10000;

/// Gives the dispatches a program that does nothing, one group of 64 threads, and the draws no
/// primitive type, so that the draw filter drops them before any pipeline lookup. On the
/// command-processor thread.
void SetUpEntryRegisters(AmdGpu::Liverpool& liverpool) {
    auto& compute = liverpool.queue_states[0].compute_regs;
    compute[0x00] = 1;                                 // dispatch initiator
    compute[0x01] = compute[0x02] = compute[0x03] = 1; // groups
    compute[0x07] = 64;                                // threads per group
    compute[0x08] = compute[0x09] = 1;
    compute[0x0C] = static_cast<u32>(ComputeProgram >> 8); // program address
    compute[0x0D] = static_cast<u32>(ComputeProgram >> 40);
    compute[0x12] = 1;                    // 8 VGPRs, no user data
    liverpool.regs.reg_array[0xC242] = 0; // VGT_PRIMITIVE_TYPE
}

struct EntryCase {
    const char* name;
    u64 disabled;            ///< bits set while the entry runs
    std::optional<u32> slot; ///< the slot of the waited drain; none when the entry queues
    std::function<void(Vulkan::Rasterizer&)> entry;
};

TEST_F(PipedEntries, AnEntryThatTouchesRendererStateDrainsFirstAndCountsItsSlot) {
    ASSERT_TRUE(TestSupport::PlaceGuestShader(
        ComputeProgram, Shader::RecompilerTest::AssembleGcn("s_mov_b32 vcc_hi, 0x1234\ns_endpgm\n"),
        0x7E57'0000'00E1));
    ASSERT_TRUE(GuestMemory::Write(Arguments, std::array<u32, 4>{}.data(), 16));
    const std::vector<EntryCase> cases{
        {"draw needing the filter, filtered here (bit 42)", Bit(NoPipedFilterBit), 260,
         [](Vulkan::Rasterizer& r) { r.Draw(false, 0, nullptr); }},
        {"draw with the piped road closed (bit 37)", Bit(NoDrawPipeBit), 260,
         [](Vulkan::Rasterizer& r) { r.Draw(true, 0, nullptr); }},
        {"draw needing the filter, piped as a filter-only packet", 0, std::nullopt,
         [](Vulkan::Rasterizer& r) { r.Draw(false, 0, nullptr); }},
        {"indirect draw, indirect work not piped (bit 46)", Bit(NoPipedIndirectBit), 261,
         [](Vulkan::Rasterizer& r) { r.DrawIndirect(false, Arguments, 0, 16, 1, 0, 0, 0); }},
        {"indirect draw needing the filter, with indirect work piped", 0, 261,
         [](Vulkan::Rasterizer& r) { r.DrawIndirect(true, Arguments, 0, 20, 1, 0, 0, 0); }},
        {"direct dispatch, dispatches not piped (bit 40)", Bit(NoPipedDispatchBit), 261,
         [](Vulkan::Rasterizer& r) { r.DispatchDirect(); }},
        {"direct dispatch on the piped road (queued)", 0, std::nullopt,
         [](Vulkan::Rasterizer& r) { r.DispatchDirect(); }},
        {"indirect dispatch, indirect work not piped (bit 46)", Bit(NoPipedIndirectBit), 261,
         [](Vulkan::Rasterizer& r) { r.DispatchIndirect(Arguments, 4); }},
        {"indirect dispatch on the piped road (queued)", 0, std::nullopt,
         [](Vulkan::Rasterizer& r) { r.DispatchIndirect(Arguments, 4); }},
        {"buffer fill", 0, 261,
         [](Vulkan::Rasterizer& r) { r.FillBuffer(FillTarget, 64, 0xABABABAB, false); }},
        {"debug label with the labels off", 0, 261,
         [](Vulkan::Rasterizer& r) { r.ScopeMarkerBegin("label"); }},
        {"a type-3 opcode's slot", 0, 0x3C,
         [](Vulkan::Rasterizer& r) { r.DrainDrawPipe(0x3C, __LINE__, "ProcessGraphics"); }},
        {"the last slot", 0, 261,
         [](Vulkan::Rasterizer& r) { r.DrainDrawPipe(261, __LINE__, "test"); }},
        {"a slot past the last", 0, 261,
         [](Vulkan::Rasterizer& r) { r.DrainDrawPipe(300, __LINE__, "test"); }},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        OnCommandProcessor([&] {
            ClearBits();
            SetUpEntryRegisters(*gpu->liverpool);
            // Released by the waited drain itself, or after the checks when there is none.
            QueueHold(0, true);
            SetBits(c.disabled);
            const DrainSnapshot before{Pipe()};
            c.entry(Rasterizer());
            const DrainSnapshot after{Pipe()};
            ClearBits();
            ExpectDrainCounted(before, after, c.slot);
            if (c.slot) {
                EXPECT_TRUE(hold_slots[0].finished.load()) << "returned before the pipe drained";
                EXPECT_EQ(Pipe().ConsumedPosition(), Pipe().WritePosition());
            } else {
                EXPECT_EQ(after.packets, before.packets + 1) << "queued nothing";
                EXPECT_FALSE(hold_slots[0].finished.load());
                EXPECT_NE(Pipe().ConsumedPosition(), Pipe().WritePosition());
            }
            hold_slots[0].open.store(true);
            Rasterizer().DrainDrawPipe(261, __LINE__, "test");
            EXPECT_TRUE(hold_slots[0].finished.load());
        });
    }
}

TEST_F(PipedEntries, AnEntryCheckOnAnEmptyPipeCountsNothing) {
    OnCommandProcessor([&] {
        ClearBits();
        SetUpEntryRegisters(*gpu->liverpool);
        QueueHold(0);
        hold_slots[0].open.store(true);
        Rasterizer().DrainDrawPipe(261, __LINE__, "test");
        ASSERT_EQ(Pipe().ConsumedPosition(), Pipe().WritePosition());
        const DrainSnapshot before{Pipe()};
        for (const u32 slot : {0x3Cu, 260u, 261u, 300u}) {
            Rasterizer().DrainDrawPipe(slot, __LINE__, "test");
        }
        SetBits(Bit(NoPipedFilterBit));
        Rasterizer().Draw(false, 0, nullptr);
        Rasterizer().FillBuffer(FillTarget, 64, 0, false);
        ClearBits();
        ExpectDrainCounted(before, DrainSnapshot{Pipe()}, std::nullopt);
        EXPECT_EQ(Pipe().ConsumedPosition(), Pipe().WritePosition());
    });
}

TEST_F(PipedEntries, OffTheCommandProcessorTheEntryCheckReturnsAtOnce) {
    OnCommandProcessor([&] {
        ClearBits();
        // Released only by a waited drain: opened by hand before the drain below, the hold could
        // finish before the drain looked, and the drain would then have nothing to wait for.
        QueueHold(0, true);
        Rasterizer().PublishWrites();
        const u64 written = Pipe().WritePosition();
        const DrainSnapshot before{Pipe()};
        // A guest thread's entries: the checks, the labels, a write fault outside the GPU's
        // ranges, and the held-submission retirement. Were any to wait, it would wait for the
        // hold, which only the hang guard releases.
        std::thread guest{[&] {
            Rasterizer().DrainDrawPipe(261, __LINE__, "test");
            Rasterizer().DrainDrawPipe(300, __LINE__, "test");
            Rasterizer().ScopeMarkerBegin("label");
            Rasterizer().ScopeMarkerEnd();
            EXPECT_FALSE(Rasterizer().OnWriteFault(0x1000, false));
            Rasterizer().RetireHeldResources();
        }};
        guest.join();
        const DrainSnapshot after{Pipe()};
        ExpectDrainCounted(before, after, std::nullopt);
        EXPECT_FALSE(hold_slots[0].finished.load());
        EXPECT_LT(Pipe().ConsumedPosition(), written);
        EXPECT_EQ(Pipe().WritePosition(), written);
        // The same check on this thread waits.
        Rasterizer().DrainDrawPipe(261, __LINE__, "test");
        ExpectDrainCounted(after, DrainSnapshot{Pipe()}, 261u);
        EXPECT_TRUE(hold_slots[0].finished.load());
    });
}

TEST_F(PipedEntries, AWriteRangeTouchingTwoEntriesWidensTheFirstOnly) {
    constexpr VAddr A = GuestBase + 0x20000;
    OnCommandProcessor([&] {
        ClearBits();
        QueueHold(0);
        // Two separate entries at the position after the first hold.
        Rasterizer().RecordGpuWriteRange(A, 0x100);
        Rasterizer().RecordGpuWriteRange(A + 0x200, 0x100);
        QueueHold(1);
        // Touches the end of the first entry and the start of the second.
        Rasterizer().RecordGpuWriteRange(A + 0x100, 0x100);
        for (const VAddr at : {A, A + 0x100, A + 0x1F0, A + 0x200, A + 0x2F0}) {
            EXPECT_TRUE(Rasterizer().IsQueuedGpuWrite(at, 16)) << std::hex << at;
        }
        EXPECT_FALSE(Rasterizer().IsQueuedGpuWrite(A + 0x300, 16));
        // The record thread passes the first hold and stops in the second: the second entry,
        // still at the first position, is behind it; the widened first one is not.
        hold_slots[0].open.store(true);
        ASSERT_TRUE(TestSupport::Eventually([&] { return hold_slots[1].entered.load(); }));
        for (const VAddr at : {A, A + 0x100, A + 0x1F0}) {
            EXPECT_TRUE(Rasterizer().IsQueuedGpuWrite(at, 16)) << std::hex << at;
        }
        for (const VAddr at : {A + 0x200, A + 0x2F0}) {
            EXPECT_FALSE(Rasterizer().IsQueuedGpuWrite(at, 16)) << std::hex << at;
        }
        hold_slots[1].open.store(true);
        Rasterizer().DrainDrawPipe(261, __LINE__, "test");
        EXPECT_FALSE(Rasterizer().IsQueuedGpuWrite(A, 0x300));
    });
}

} // namespace DrawEntryRoadTest
