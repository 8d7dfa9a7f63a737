// Memory waits and writes, end-of-pipe fences and the flip point, through the CP thread, with and
// without a rasterizer, and with the fake rasterizer's draw pipe held or released by the test.

#include <array>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <mutex>
#include <thread>

#include <time.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "common/fresh_process.h"
#include "common/startup_switches.h"
#include "core/fault/write_log.h"
#include "video_core/amdgpu/liverpool_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ExitedWithCode;
using TestSupport::Pm4Builder;
using TestSupport::WaitFor;
using Op = AmdGpu::Pm4ItOpcode;
using Platform::InterruptId;

using TestSupport::Hi;
using TestSupport::Lo;

Pm4Builder& Eop(Pm4Builder& b, const void* address, u32 data_select, u32 interrupt_select,
                u64 data) {
    return b.Type3(Op::EventWriteEop,
                   {0x504, Lo(address),
                    (Hi(address) & 0xFFFF) | (interrupt_select << 24) | (data_select << 29),
                    static_cast<u32>(data), static_cast<u32>(data >> 32)});
}
Pm4Builder& WaitMem(Pm4Builder& b, const void* address, u32 function, u32 reference,
                    u32 mask = 0xFFFFFFFF) {
    return b.Type3(Op::WaitRegMem,
                   {function | 0x10, Lo(address), Hi(address), reference, mask, 10});
}
Pm4Builder& WaitReg(Pm4Builder& b, u32 offset, u32 function, u32 reference) {
    return b.Type3(Op::WaitRegMem, {function, offset, 0, reference, 0xFFFFFFFF, 10});
}
Pm4Builder& WriteData(Pm4Builder& b, const void* address, std::initializer_list<u32> data) {
    std::vector<u32> body{0x500, Lo(address), Hi(address)};
    body.insert(body.end(), data.begin(), data.end());
    return b.Type3(Op::WriteData, body);
}
Pm4Builder& Semaphore(Pm4Builder& b, const void* address, bool signal, bool set = false) {
    return b.Type3(Op::MemSemaphore, {Lo(address), (Hi(address) & 0xFF) | (set ? 1u << 20 : 0) |
                                                       ((signal ? 6u : 7u) << 29)});
}

Pm4Builder& Eos(Pm4Builder& b, const void* address, u32 command, u32 data) {
    return b.Type3(Op::EventWriteEos,
                   {0x505, Lo(address), (Hi(address) & 0xFFFF) | (command << 29), data});
}

// RELEASE_MEM as a compute queue hands it over: 7 dwords.
std::array<u32, 7> ReleaseMemPacket(const void* address, u32 data_select, u32 interrupt_select,
                                    u32 data_low) {
    return {AmdGpu::MakeType3Header(Op::ReleaseMem, 6),
            0x28,
            (data_select << 29) | (interrupt_select << 24),
            Lo(address),
            Hi(address),
            data_low,
            0};
}

u64 RealtimeNanos() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}

// Sets bits of the live disabled-optimisations mask for one scope.
class MaskBits {
public:
    explicit MaskBits(u64 bits) : saved_(Common::GetDisabledOptimizationsMask().live.load()) {
        Common::GetDisabledOptimizationsMask().live.store(saved_ | bits);
    }
    ~MaskBits() { Common::GetDisabledOptimizationsMask().live.store(saved_); }

private:
    u64 saved_;
};

// A word below 2^40, where a semaphore's 40-bit address can reach it; one page for the process.
// It lies below 2 GiB, the one low range that AddressSanitizer leaves to the program.
u64& LowWord(std::size_t index = 0) {
    static u64* const page = [] {
        void* p = mmap(reinterpret_cast<void*>(0x60000000ull), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) {
            std::abort();
        }
        return static_cast<u64*>(p);
    }();
    return page[index];
}

// Video-out buffer labels with their lock and condition, as the label wait sees them.
struct LabelPort {
    alignas(8) u64 labels[16]{};
    std::mutex mutex;
    std::condition_variable condition;
    AmdGpu::Liverpool::LabelWaitView view{reinterpret_cast<VAddr>(&labels[0]),
                                          reinterpret_cast<VAddr>(&labels[15]), &mutex, &condition};
};

class MemoryFenceTest : public TestSupport::LiverpoolFixture {
protected:
    void SetUp() override {
        LiverpoolFixture::SetUp();
        auto& irq = Platform::IrqController::Instance();
        irq.Register(
            InterruptId::GfxEop, [this](InterruptId) { OnEop(); }, OwnerKey());
        irq.Register(
            InterruptId::GfxFlip, [this](InterruptId) { ++flips; }, OwnerKey());
    }
    void TearDown() override {
        LiverpoolFixture::TearDown();
        auto& irq = Platform::IrqController::Instance();
        irq.Unregister(InterruptId::GfxEop, OwnerKey());
        irq.Unregister(InterruptId::GfxFlip, OwnerKey());
    }
    void OnEop() {
        std::memcpy(&seen_at_eop, fence, sizeof(seen_at_eop));
        ++eops;
    }
    /// Submits without waiting for the batch (the stream must outlive it).
    void Submit(const Pm4Builder& b) { gpu->CopyCmdBuffers(b.Address(), b.Size(), 0, 0); }
    bool Finished() const { return gpu->pending_submissions.load() == 0; }
    /// Ends a stream with a closed gate: a draw whose call blocks the CP thread until OpenGate
    /// (a draw neither drains nor publishes the pipe). AtGate turns true once it has begun.
    void Gate(Pm4Builder& b) {
        gate_open = false;
        at_gate = false;
        rasterizer.on_draw = [this] {
            at_gate = true;
            gate_open.wait(false);
        };
        b.DrawIndexAuto(3);
    }
    bool AtGate() const { return at_gate.load(); }
    void OpenGate() {
        gate_open = true;
        gate_open.notify_all();
    }

    alignas(8) u32 fence[4]{};
    u64 seen_at_eop{};
    std::atomic<int> eops{0};
    std::atomic<int> flips{0};
    std::atomic<bool> gate_open{false};
    std::atomic<bool> at_gate{false};
};

// EVENT_WRITE_EOP without a rasterizer: every valid data select × interrupt select. The value is
// in memory when the GfxEop handler runs.
TEST_F(MemoryFenceTest, EopDataAndInterruptSelects) {
    struct Case {
        u32 data_select;
        u32 interrupt_select;
        u64 expected; // the 8 bytes at the fence after the packet
        int signals;
    };
    constexpr u64 data = 0x1122334455667788;
    constexpr u64 untouched = 0xAAAAAAAAAAAAAAAA;
    for (const Case c :
         {Case{0, 0, untouched, 0}, Case{0, 1, untouched, 1}, Case{0, 2, untouched, 1},
          Case{1, 0, 0xAAAAAAAA55667788, 0}, Case{1, 2, 0xAAAAAAAA55667788, 1}, Case{2, 0, data, 0},
          Case{2, 2, data, 1}}) {
        std::memset(fence, 0xAA, sizeof(fence));
        seen_at_eop = 0;
        eops = 0;
        Pm4Builder b;
        Eop(b, fence, c.data_select, c.interrupt_select, data);
        Run(b.Dwords());
        u64 now;
        std::memcpy(&now, fence, sizeof(now));
        EXPECT_EQ(now, c.expected) << c.data_select << "," << c.interrupt_select;
        EXPECT_EQ(eops.load(), c.signals) << c.data_select << "," << c.interrupt_select;
        if (c.signals != 0) {
            EXPECT_EQ(seen_at_eop, c.expected);
        }
    }
}

TEST_F(MemoryFenceTest, EopRealtimeLiesBetweenTwoReadings) {
    Pm4Builder b;
    Eop(b, fence, 3, 0, 0);
    const u64 before = RealtimeNanos();
    Run(b.Dwords());
    const u64 after = RealtimeNanos();
    u64 written;
    std::memcpy(&written, fence, sizeof(written));
    EXPECT_LE(before, written);
    EXPECT_LE(written, after);
}

TEST(MemoryFenceDeath, InvalidEopSelectsStop) {
    TestSupport::FreshProcess fresh;
    struct Case {
        u32 data_select;
        u32 interrupt_select;
        const char* line;
    };
    static u32 target[2];
    for (const Case c : {Case{1, 1, "Assertion Failed!"}, Case{2, 1, "Assertion Failed!"},
                         Case{0, 3, "Unreachable code!"}, Case{5, 0, "Unreachable code!"},
                         Case{6, 2, "Unreachable code!"}, Case{7, 0, "Unreachable code!"}}) {
        for (const bool with_rasterizer : {false, true}) {
            EXPECT_EXIT(
                {
                    Pm4Builder b;
                    Eop(b, target, c.data_select, c.interrupt_select, 1);
                    TestSupport::RunInFreshObject(b.Dwords(), with_rasterizer);
                    std::exit(0);
                },
                ExitedWithCode(23), std::string{"<Critical> .*"} + c.line)
                << c.data_select << "," << c.interrupt_select;
        }
    }
}

// With the pipe held, a piped EOP's value is already visible to a wait, which passes without
// draining; with bit 39 set the wait fails at first and drains the pipe, which runs the fence.
// The stream ends at a closed gate (a semaphore wait), so the end-of-batch drain cannot run the
// pipe before the test has looked.
TEST_F(MemoryFenceTest, WaitSeesPipedFenceEarlyUnlessDisabled) {
    rasterizer.EnablePipe();
    AttachRasterizer();
    for (const bool disabled : {false, true}) {
        MaskBits bits{disabled ? u64{1} << 39 : 0};
        fence[0] = 0;
        eops = 0;
        log.Take();
        Pm4Builder b;
        Eop(b, fence, 1, 2, 5);
        WaitMem(b, fence, 3, 5);
        Gate(b);
        Submit(b);
        ASSERT_TRUE(WaitFor([&] { return AtGate(); }));
        EXPECT_EQ(rasterizer.QueuedInPipe(), disabled ? 0u : 1u);
        EXPECT_EQ(fence[0], disabled ? 5u : 0u);
        EXPECT_EQ(eops.load(), disabled ? 1 : 0);
        EXPECT_EQ(log.Matching("Drain 0x3c 1304").size(), disabled ? 1u : 0u);
        OpenGate();
        ASSERT_TRUE(WaitFor([&] { return Finished() && eops.load() == 1; }));
        EXPECT_EQ(fence[0], 5u);
    }
}

// A pending 8-byte record answers a wait on its upper half.
TEST_F(MemoryFenceTest, EightByteRecordCoversUpperHalf) {
    rasterizer.EnablePipe();
    AttachRasterizer();
    Pm4Builder b;
    Eop(b, fence, 2, 0, 0x0000000700000003);
    WaitMem(b, fence + 1, 3, 7);
    Gate(b);
    Submit(b);
    ASSERT_TRUE(WaitFor([&] { return AtGate(); }));
    EXPECT_EQ(fence[1], 0u);
    EXPECT_EQ(rasterizer.QueuedInPipe(), 1u);
    OpenGate();
    ASSERT_TRUE(WaitFor([&] { return Finished() && fence[1] == 7; }));
}

// WRITE_DATA of 1, 2 or 3 dwords through the pipe: a 4-byte, 8-byte or no pending record, seen
// by a wait on the last dword (without a record the wait drains the pipe); the write range is
// recorded in every case.
TEST_F(MemoryFenceTest, PipedWriteDataRecords) {
    rasterizer.EnablePipe();
    AttachRasterizer();
    for (const u32 dwords : {1u, 2u, 3u}) {
        std::memset(fence, 0, sizeof(fence));
        log.Take();
        Pm4Builder b;
        if (dwords == 1) {
            WriteData(b, fence, {9});
        } else if (dwords == 2) {
            WriteData(b, fence, {8, 9});
        } else {
            WriteData(b, fence, {7, 8, 9});
        }
        WaitMem(b, fence + dwords - 1, 3, 9);
        Gate(b);
        Submit(b);
        ASSERT_TRUE(WaitFor([&] { return AtGate(); }));
        EXPECT_EQ(rasterizer.QueuedInPipe(), dwords == 3 ? 0u : 1u) << dwords << " dwords";
        EXPECT_EQ(fence[dwords - 1], dwords == 3 ? 9u : 0u) << dwords << " dwords";
        const auto ranges = log.Matching("RecordGpuWriteRange");
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0], fmt::format("RecordGpuWriteRange {:#x} {}",
                                         reinterpret_cast<VAddr>(fence), 4 * dwords));
        OpenGate();
        ASSERT_TRUE(WaitFor([&] { return Finished() && fence[dwords - 1] == 9; }));
    }
}

TEST_F(MemoryFenceTest, WriteDataWithoutRasterizerWritesExactly) {
    std::memset(fence, 0xAA, sizeof(fence));
    Pm4Builder b;
    WriteData(b, fence + 1, {0x12345678});
    Run(b.Dwords());
    EXPECT_EQ(fence[0], 0xAAAAAAAAu);
    EXPECT_EQ(fence[1], 0x12345678u);
    EXPECT_EQ(fence[2], 0xAAAAAAAAu);
}

// The compare functions, on memory and on a register, each with a value that passes and one that
// does not (function 0 always passes). A failing wait is released by a later write.
TEST_F(MemoryFenceTest, CompareFunctions) {
    struct Case {
        u32 function;
        u32 passing;
        u32 failing;
    };
    constexpr u32 reference = 10;
    constexpr u32 reg = 0x2C08;
    for (const Case c : {Case{1, 9, 10}, Case{2, 10, 11}, Case{3, 10, 11}, Case{4, 11, 10},
                         Case{5, 10, 9}, Case{6, 11, 10}}) {
        for (const bool memory : {true, false}) {
            for (const bool pass : {true, false}) {
                const u32 value = pass ? c.passing : c.failing;
                fence[0] = value;
                Pm4Builder set;
                set.SetShReg(reg - 0x2C00, {value});
                Run(set.Dwords());
                Pm4Builder b;
                if (memory) {
                    WaitMem(b, fence, c.function, reference);
                } else {
                    WaitReg(b, reg, c.function, reference);
                }
                Submit(b);
                if (pass) {
                    ASSERT_TRUE(WaitFor([&] { return Finished(); }))
                        << c.function << (memory ? " memory" : " register");
                    continue;
                }
                std::this_thread::sleep_for(5ms);
                EXPECT_FALSE(Finished()) << c.function << (memory ? " memory" : " register");
                if (memory) {
                    fence[0] = c.passing;
                } else {
                    gpu->SendCommand([this, c] { gpu->regs.reg_array[reg] = c.passing; });
                }
                ASSERT_TRUE(WaitFor([&] { return Finished(); }));
            }
        }
    }
    fence[0] = 0x12345;
    Pm4Builder always;
    WaitMem(always, fence, 0, 7);
    Run(always.Dwords());
    EXPECT_TRUE(AmdGpu::Liverpool::TestValue(3, 0xFF0A, 10, 0xFF));
}

TEST(MemoryFenceDeath, CompareFunctionSevenStops) {
    TestSupport::FreshProcess fresh;
    static u32 word = 0;
    EXPECT_EXIT(
        {
            Pm4Builder b;
            WaitMem(b, &word, 7, 0);
            TestSupport::RunInFreshObject(b.Dwords());
            std::exit(0);
        },
        ExitedWithCode(23), "Unreachable code!");
}

TEST(MemoryFenceDeath, UnreadableWaitAddressStopsNamingIt) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            Pm4Builder b;
            WaitMem(b, reinterpret_cast<void*>(0x10), 3, 0);
            TestSupport::RunInFreshObject(b.Dwords());
            std::exit(0);
        },
        ExitedWithCode(23), "IT_WAIT_REG_MEM: cannot read 4 bytes at 0x10");
}

// An unwritable fence target is reported once and skipped; the interrupt still follows.
TEST_F(MemoryFenceTest, UnwritableFenceIsSkippedAndStillSignals) {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    Pm4Builder b;
    Eop(b, page, 2, 2, 7);
    WriteData(b, page, {1});
    Run(b.Dwords());
    EXPECT_EQ(eops.load(), 1);
    EXPECT_EQ(*static_cast<const u64*>(page), 0u);
    munmap(page, 4096);
}

TEST_F(MemoryFenceTest, SemaphoreCountsAndWaits) {
    u64& semaphore = LowWord();
    semaphore = 2;
    Pm4Builder take;
    Semaphore(take, &semaphore, false);
    Run(take.Dwords());
    EXPECT_EQ(semaphore, 1u);

    Pm4Builder signal;
    Semaphore(signal, &semaphore, true);
    Semaphore(signal, &semaphore, true, true);
    Run(signal.Dwords());
    EXPECT_EQ(semaphore, 1u) << "increment to 2, then set to 1";

    semaphore = 0;
    Submit(take);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Finished());
    std::thread other{[&] { reinterpret_cast<std::atomic<u64>*>(&semaphore)->store(3); }};
    other.join();
    ASSERT_TRUE(WaitFor([&] { return Finished(); }));
    EXPECT_EQ(semaphore, 2u);
}

// The label sleep: woken by a label change from another thread; while asleep a waited-for host
// command still runs, and when that command changes the label the wait ends.
TEST_F(MemoryFenceTest, LabelSleepWakesForLabelsAndHostCommands) {
    LabelPort port;
    auto& labels = port.labels;
    gpu->video_out_port = &port.view;

    Pm4Builder b;
    WaitMem(b, &labels[3], 3, 1);
    Submit(b);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Finished());
    {
        std::scoped_lock lock{port.mutex};
        labels[3] = 1;
    }
    port.condition.notify_one();
    ASSERT_TRUE(WaitFor([&] { return Finished(); }));

    labels[3] = 0;
    Submit(b);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Finished());
    bool ran = false;
    EXPECT_TRUE(gpu->SendCommand<true>([&] { ran = true; })) << "the sleep runs host commands";
    EXPECT_TRUE(ran);
    EXPECT_FALSE(Finished());
    EXPECT_TRUE(gpu->SendCommand<true>([&] {
        std::scoped_lock lock{port.mutex};
        labels[3] = 1;
    }));
    ASSERT_TRUE(WaitFor([&] { return Finished(); }));
    gpu->video_out_port = nullptr;
}

// The flip point: at once without a rasterizer (counter unchanged); with the pipe, after the
// fence queued before it, with the profiler frame, and the counter rises by 1.
TEST_F(MemoryFenceTest, FlipPoint) {
    Pm4Builder b;
    b.Nop(static_cast<u32>(AmdGpu::Pm4NopTag::FlipPoint), 2);
    const u64 count = AmdGpu::Liverpool::FlipCount();
    Run(b.Dwords());
    EXPECT_EQ(flips.load(), 1);
    EXPECT_EQ(AmdGpu::Liverpool::FlipCount(), count);

    rasterizer.EnablePipe();
    AttachRasterizer();
    Pm4Builder piped;
    Eop(piped, fence, 1, 0, 4);
    piped.Nop(static_cast<u32>(AmdGpu::Pm4NopTag::FlipPoint), 2);
    Gate(piped);
    Submit(piped);
    ASSERT_TRUE(WaitFor([&] { return AtGate(); }));
    EXPECT_EQ(flips.load(), 1);
    EXPECT_EQ(rasterizer.QueuedInPipe(), 2u);
    rasterizer.ReleasePipe(1);
    ASSERT_TRUE(WaitFor([&] { return fence[0] == 4; }));
    EXPECT_EQ(flips.load(), 1);
    rasterizer.ReleasePipe(1);
    ASSERT_TRUE(WaitFor([&] { return flips.load() == 2; }));
    EXPECT_EQ(AmdGpu::Liverpool::FlipCount(), count + 1);
    EXPECT_EQ(log.Matching("BeginProfilerFrame").size(), 1u);
    OpenGate();
    ASSERT_TRUE(WaitFor([&] { return Finished(); }));
}

// The occlusion dump: one qword per render backend, 16 bytes apart, the counter with bit 63 set;
// the second 8 bytes of each slot are left alone, and the next dump shows the counter grown by
// 0x2FFFFFF. Other events write nothing.
TEST_F(MemoryFenceTest, ZpassDumpFillsOneSlotPerRenderBackend) {
    alignas(16) static u64 slots[2 * 18];
    std::fill(std::begin(slots), std::end(slots), 0xAAAAAAAAAAAAAAAA);
    const u32 render_backends = gpu->render_backend_count;
    Pm4Builder b;
    b.Type3(Op::EventWrite, {0x39 | (2u << 8), Lo(slots), Hi(slots)}); // another index
    b.Type3(Op::EventWrite, {0x38 | (1u << 8), Lo(slots), Hi(slots)}); // another type
    Run(b.Dwords());
    EXPECT_EQ(slots[0], 0xAAAAAAAAAAAAAAAAu);
    for (const u64 counter : {u64{0}, u64{0x2FFFFFF}}) {
        Pm4Builder dump;
        dump.Type3(Op::EventWrite, {0x39 | (1u << 8), Lo(slots), Hi(slots)});
        Run(dump.Dwords());
        for (u32 i = 0; i < 18; ++i) {
            EXPECT_EQ(slots[2 * i],
                      i < render_backends ? counter | (u64{1} << 63) : 0xAAAAAAAAAAAAAAAA)
                << "slot " << i;
            EXPECT_EQ(slots[2 * i + 1], 0xAAAAAAAAAAAAAAAAu) << "slot " << i;
        }
    }
}

// EVENT_WRITE_EOS: ignored without a rasterizer; with one (no pipe) command 2 stores dword 4 after
// the host copies, the recorder and the read-backs, and command 1 stores the GDS word after
// finishing the host GPU's work. EOS raises no interrupt.
TEST_F(MemoryFenceTest, EosCommands) {
    struct Case {
        const char* name;
        bool rasterizer;
        u32 command;
        u32 data;
        u32 expected;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> waits{
        "Drain 0x105 82 WaitHostCopies", "WaitHostCopies", "WaitRecorderProgress",
        "Drain 0x105 2713 ProcessDownloadImages", "ProcessDownloadImages"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> calls{"RunInOrder 5 dwords bit 38", "Drain 0x105 0 RunInOrder"};
        calls.insert(calls.end(), waits.begin(), waits.end());
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    rasterizer.gds_value = 0x600D;
    const std::vector<Case> cases{
        {"no rasterizer", false, 2, 0x1234, 0xAAAAAAAA, {}},
        {"store data", true, 2, 0x1234, 0x1234, with({})},
        {"store GDS", true, 1, (1u << 16) | 0x40, 0x600D,
         with({"Finish", "Drain 0x105 2670 ReadDataFromGds", "ReadGds 0x40"})},
    };
    for (const Case& c : cases) {
        gpu->SetRasterizer(c.rasterizer ? &rasterizer : nullptr);
        std::memset(fence, 0xAA, sizeof(fence));
        eops = 0;
        Pm4Builder b;
        Eos(b, fence, c.command, c.data);
        Run(b.Dwords());
        EXPECT_EQ(fence[0], c.expected) << c.name;
        EXPECT_EQ(fence[1], 0xAAAAAAAAu) << c.name;
        EXPECT_EQ(eops.load(), 0) << c.name;
        std::vector<std::string> calls = log.Take();
        // The end-of-batch calls follow.
        calls.resize(std::min(calls.size(), c.calls.size()));
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// A piped EOS is visible to a later wait before the pipe has run it.
TEST_F(MemoryFenceTest, WaitSeesPipedEosEarly) {
    rasterizer.EnablePipe();
    AttachRasterizer();
    Pm4Builder b;
    Eos(b, fence, 2, 9);
    WaitMem(b, fence, 3, 9);
    Gate(b);
    Submit(b);
    ASSERT_TRUE(WaitFor([&] { return AtGate(); }));
    EXPECT_EQ(rasterizer.QueuedInPipe(), 1u);
    EXPECT_EQ(fence[0], 0u);
    EXPECT_EQ(log.Matching("RecordGpuWriteRange").size(), 1u);
    OpenGate();
    ASSERT_TRUE(WaitFor([&] { return Finished() && fence[0] == 9; }));
}

TEST(MemoryFenceDeath, InvalidEosStops) {
    TestSupport::FreshProcess fresh;
    struct Case {
        u32 command;
        u32 data;
        const char* line;
    };
    static u32 target[2];
    for (const Case c : {Case{1, 2u << 16, "Assertion Failed!"},
                         Case{3, 0, "Unreachable code!\nUnknown command 3"},
                         Case{0, 0, "Unreachable code!\nUnknown command 0"}}) {
        for (const bool piped : {false, true}) {
            EXPECT_EXIT(
                {
                    Pm4Builder b;
                    Eos(b, target, c.command, c.data);
                    TestSupport::CallLog log;
                    TestSupport::FakeRasterizer rasterizer{log};
                    if (piped) {
                        rasterizer.EnablePipe();
                    }
                    AmdGpu::Liverpool gpu;
                    gpu.SetRasterizer(&rasterizer);
                    gpu.CopyCmdBuffers(b.Address(), b.Size(), 0, 0);
                    WaitFor([&] { return gpu.pending_submissions.load() == 0; });
                    rasterizer.DrainDrawPipe(0, 0, "test"); // runs a piped packet, if any
                    std::exit(0);
                },
                ExitedWithCode(23), std::string{"<Critical> .*"} + c.line)
                << c.command << (piped ? " piped" : "");
        }
    }
}

// The write log's kinds: with ZQ_WRITE_LOG 1 each write is logged when it is executed (kind 1 for
// WRITE_DATA, 2 for the EOP and EOS fences); with 2 a piped write is logged once, when decoded
// (4 WRITE_DATA, 3 EOP, 5 EOS), and not again when executed.
TEST(MemoryFenceWriteLog, KindsByLevel) {
    TestSupport::FreshProcess fresh;
    struct Case {
        const char* level;
        const char* kinds;
    };
    for (const Case c : {Case{"1", "kinds: 1 2 2\n"}, Case{"2", "kinds: 4 3 5\n"}}) {
        EXPECT_EXIT(
            {
                TestSupport::SetEnv("ZQ_WRITE_LOG", c.level);
                static u32 words[3];
                Pm4Builder b;
                WriteData(b, &words[0], {1});
                Eop(b, &words[1], 1, 0, 2);
                Eos(b, &words[2], 2, 3);
                TestSupport::CallLog log;
                TestSupport::FakeRasterizer rasterizer{log};
                rasterizer.EnablePipe();
                const u64 first = Core::WriteLogCount();
                {
                    AmdGpu::Liverpool gpu;
                    gpu.SetRasterizer(&rasterizer);
                    gpu.CopyCmdBuffers(b.Address(), b.Size(), 0, 0);
                    WaitFor([&] {
                        return gpu.pending_submissions.load() == 0 && words[2] == 3 &&
                               rasterizer.QueuedInPipe() == 0;
                    });
                }
                std::string kinds = "kinds:";
                for (u64 n = first; n < Core::WriteLogCount(); ++n) {
                    const auto& record = Core::WriteLogAt(n);
                    if (record.address >= reinterpret_cast<VAddr>(&words[0]) &&
                        record.address <= reinterpret_cast<VAddr>(&words[2])) {
                        kinds += fmt::format(" {}", record.kind);
                    }
                }
                fmt::print(stderr, "{}\n", kinds);
                std::exit(0);
            },
            ExitedWithCode(0), std::string{"^"} + c.kinds + "$")
            << "ZQ_WRITE_LOG=" << c.level;
    }
}

// A compute task that keeps yielding until `release` is set, standing in for a compute queue's
// work.
AmdGpu::Liverpool::Task ComputeStandIn(const std::atomic<bool>& release) {
    while (!release.load()) {
        co_await std::suspend_always{};
    }
}

// While a compute task is pending, a wait on a label yields and re-tests instead of sleeping on
// the label condition: a label change that nobody announces still ends it.
TEST_F(MemoryFenceTest, LabelWaitYieldsWhileComputeWorkIsPending) {
    LabelPort port;
    auto& labels = port.labels;
    std::atomic<bool> release{false};
    ASSERT_TRUE(gpu->SendCommand<true>([&] {
        gpu->video_out_port = &port.view;
        gpu->queue_count = 2;
        auto& compute = gpu->queue_states[1];
        std::scoped_lock lock{compute.lock};
        compute.tasks.push_back(ComputeStandIn(release));
        gpu->pending_submissions.fetch_add(1);
    }));

    Pm4Builder b;
    WaitMem(b, &labels[15], 3, 1);
    Submit(b);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gpu->pending_submissions.load(), 2u);
    reinterpret_cast<std::atomic<u64>*>(&labels[15])->store(1); // no notification
    ASSERT_TRUE(WaitFor([&] { return gpu->pending_submissions.load() == 1; }));
    release = true;
    ASSERT_TRUE(WaitFor([&] { return Finished(); }));
    gpu->SendCommand<true>([&] {
        gpu->video_out_port = nullptr;
        gpu->queue_count = 1;
    });
}

// The wait clock of the long-wait test: each reading is one second later than the one before,
// from 0 up to a cap, so the wait's first reading is its start and every later one a resumption.
std::atomic<int> wait_clock_readings{0};
std::atomic<int> wait_clock_cap{0};
std::chrono::steady_clock::time_point SteppingWaitClock() {
    const int reading = wait_clock_readings.fetch_add(1);
    return std::chrono::steady_clock::time_point{} +
           std::chrono::seconds{std::min(reading, wait_clock_cap.load())};
}

// A waiting packet still failing more than 5 s after its start on the wait clock logs one
// Warning naming the packet, the address, the reference and the value; after exactly 5 s
// nothing, and never a second line.
TEST(MemoryFenceLongWait, OneWarningAfterFiveSeconds) {
    TestSupport::FreshProcess fresh;
    struct Case {
        const char* name;
        int cap; // seconds the clock reaches
        std::string expected;
    };
    const std::string prefix = "^GPU \\[Render\\] <Warning> [a-z_]+\\.cpp:[0-9]+ ReportLongWait: ";
    const std::vector<Case> cases{
        {"wait", 5, "^$"},
        {"wait", 1000,
         prefix +
             "IT_WAIT_REG_MEM at 0x60000008 still waits after 5 s: reference 0x7, value 0x0\n$"},
        {"semaphore", 5, "^$"},
        {"semaphore", 1000,
         prefix +
             "IT_MEM_SEMAPHORE at 0x60000008 still waits after 5 s: reference 0x1, value 0x0\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                wait_clock_cap = c.cap;
                u64& word = LowWord(1);
                word = 0;
                Pm4Builder b;
                if (std::string_view{c.name} == "wait") {
                    WaitMem(b, &word, 3, 7);
                } else {
                    Semaphore(b, &word, false);
                }
                // The rasterizer counts the wait's passes (each one publishes the writes): after
                // the warning the clock is no longer read, so its readings cannot count them.
                TestSupport::CallLog log;
                TestSupport::FakeRasterizer rasterizer{log};
                {
                    // The CP thread ends with the object, before exit() tears the process down.
                    AmdGpu::Liverpool gpu;
                    gpu.SetRasterizer(&rasterizer);
                    gpu.SetWaitClock(&SteppingWaitClock);
                    gpu.CopyCmdBuffers(b.Address(), b.Size(), 0, 0);
                    WaitFor([&] { return log.Matching("PublishWrites").size() > 30; });
                    reinterpret_cast<std::atomic<u64>*>(&word)->store(7);
                    WaitFor([&] { return gpu.pending_submissions.load() == 0; });
                }
                std::exit(0);
            },
            ExitedWithCode(0), c.expected)
            << c.name << " to " << c.cap << " s";
    }
}

// RELEASE_MEM's GDS copy needs the renderer's GDS: without a rasterizer one Error line and no
// write; the interrupt still follows.
TEST(MemoryFenceReleaseMem, GdsCopyWithoutRasterizerIsOneErrorAndNoWrite) {
    TestSupport::FreshProcess fresh;
    static u32 target[2];
    target[0] = target[1] = 0xAAAAAAAA;
    EXPECT_EXIT(
        {
            std::atomic<int> signals{0};
            auto& irq = Platform::IrqController::Instance();
            irq.Register(
                InterruptId::Compute3RelMem, [&](InterruptId) { ++signals; }, 1);
            const auto packet = ReleaseMemPacket(target, 5, 2, (2u << 16) | 0x10);
            AmdGpu::Liverpool::ReleaseMem(nullptr, packet, 3);
            std::exit(target[0] == 0xAAAAAAAA && target[1] == 0xAAAAAAAA && signals == 1 ? 0 : 1);
        },
        ExitedWithCode(0),
        "^GPU \\[Render\\] <Error> [a-z_]+\\.cpp:[0-9]+ ReleaseMem: IT_RELEASE_MEM: GDS copy to "
        "0x[0-9a-f]+ without a renderer; skipped\n$");
}

} // namespace
