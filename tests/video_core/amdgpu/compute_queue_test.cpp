// The compute queues: doorbell submissions parsed on the CP thread, the ring's read pointer and
// split packets, the dispatch patch, compute SET_SH_REG, waits interleaved with the graphics ring
// and RELEASE_MEM's interrupt reaching a GraphicsCore event.

#include <array>
#include <cstdlib>
#include <cstring>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/kernel/gpu_eq_events.h"
#include "support/command_output.h"
#include "video_core/amdgpu/liverpool_fixture.h"

namespace {

using ::testing::ExitedWithCode;
using TestSupport::Hi;
using TestSupport::Lo;
using TestSupport::Pm4Builder;
using TestSupport::WaitFor;
using Op = AmdGpu::Pm4ItOpcode;

constexpr u32 DispatchInitiator = 1; // compute shader enable

// The packet is five dwords: the header, the three counts at dwords 1 to 3, and the initiator
// last. The tests below depend on this layout when they cut the packet or aim a copy at its
// counts.
std::vector<u32> Dispatch(u32 x, u32 y, u32 z, u32 initiator = DispatchInitiator) {
    return Pm4Builder{}.Type3(Op::DispatchDirect, {x, y, z, initiator}).Dwords();
}
// Builds a seven-dword DMA_DATA packet whose 12 bytes are exactly the three dispatch counts. Only
// the two addresses go into the packet, so both buffers must stay alive until the batch has been
// parsed.
std::vector<u32> Copy12(const void* source, const void* destination) {
    return Pm4Builder{}
        .Type3(Op::DmaData, {0, Lo(source), Hi(source), Lo(destination), Hi(destination), 12})
        .Dwords();
}

// Tests that expect normal parsing use the fixture's `gpu`. Those that expect a stop construct
// their own Liverpool inside the EXPECT_EXIT statement, so the object and its CP thread live in
// the child that is meant to end.
class ComputeQueueTest : public TestSupport::LiverpoolFixture {
protected:
    /// Maps queue `vqid` onto `ring` with its read pointer at `read_pointer`.
    void MapRing(u32 vqid, std::vector<u32>& ring, u32 read_pointer, u32 pipe = 0) {
        // The ring slot gets the address of this one member, so a test can follow one mapped ring
        // at a time. The slot also holds just the address of `ring`'s storage, so the vector must
        // not be resized or destroyed while submissions are pending.
        read_pointer_ = read_pointer;
        // Queue numbers start at 1 but the ring slots start at 0, so queue 3 uses
        // compute_rings[2]. The per-queue parser state is indexed by the queue number itself, as
        // in queue_states[3].
        auto& slot = gpu->compute_rings[vqid - 1];
        slot.base_address = reinterpret_cast<VAddr>(ring.data());
        slot.read_pointer_address = reinterpret_cast<VAddr>(&read_pointer_);
        slot.size_dwords = static_cast<u32>(ring.size());
        slot.pipe = pipe;
    }
    /// Rings the doorbell with `dwords` dwords at `address` and waits for the batch.
    void Submit(u32 vqid, const u32* address, u32 dwords) {
        // The count has to be read before the doorbell. The CP thread may finish a short batch at
        // once, and a count taken afterwards could already include the signal that WaitBatch is to
        // wait for.
        const int before = idle_signals.load();
        gpu->SubmitAsc(vqid, reinterpret_cast<VAddr>(address), dwords);
        WaitBatch(before);
    }
    // Counts the logged calls since the log was last taken, whatever their arguments, so tests
    // that check several cases call log.Take() between them.
    std::size_t Calls(std::string_view prefix) { return log.Matching(prefix).size(); }

    // The parser updates this through the address given in MapRing. Tests read it after Submit has
    // waited, or from a callback that runs during parsing.
    alignas(4) u32 read_pointer_{};
};

TEST_F(ComputeQueueTest, ReadPointerFollowsPacketsAcrossTheRingsEnd) {
    AttachRasterizer();
    std::vector<u32> ring(256, 0);
    // Each packet is four dwords. Starting at 250 of 256, the first fills 250 to 253 and the
    // second takes 254, 255, 0 and 1, so it wraps around the end of the ring.
    MapRing(1, ring, 250);
    const auto first = Pm4Builder{}.SetShReg(0x204, {0xA, 0xB}).Dwords();
    const auto second = Pm4Builder{}.SetShReg(0x206, {0xC, 0xD}).Dwords();
    std::copy(first.begin(), first.end(), ring.begin() + 250);
    std::copy(second.begin(), second.begin() + 2, ring.begin() + 254);
    std::copy(second.begin() + 2, second.end(), ring.begin());
    // The read pointer as each packet starts.
    std::vector<u32> seen;
    // The callback runs while the submission is being parsed, so it catches pointer values that
    // are gone by the time Submit returns.
    rasterizer.on_drain = [&](std::string_view label) {
        if (label == "ProcessCompute") {
            seen.push_back(read_pointer_);
        }
    };
    // Snapshots of the shared register file and its hash, compared at the end to show that writes
    // to the compute block change neither.
    const auto regs_before = std::make_unique<AmdGpu::RegisterFile>(gpu->regs);
    const u64 hash_before = gpu->state_hash;

    // The doorbell splits the 8 new dwords at the ring's end.
    Submit(1, &ring[250], 6);
    // 250 + 6 = 256 wraps to 0. The two dwords of the unfinished second packet count as consumed,
    // although the packet cannot run yet.
    EXPECT_EQ(read_pointer_, 0u);
    Submit(1, &ring[0], 2);
    EXPECT_EQ(read_pointer_, 2u);
    // The callback refers to the local `seen`, so it is removed before that vector goes out of
    // scope.
    rasterizer.on_drain = nullptr;
    // Per packet: the drain before it, also before a packet that the submission ends inside.
    EXPECT_EQ(seen, (std::vector<u32>{250, 254, 0}));

    // The compute block begins at SH offset 0x200, so the offsets 0x204 to 0x207 written by the
    // two packets are elements 4 to 7.
    const auto& block = gpu->queue_states[1].compute_regs;
    EXPECT_EQ((std::array<u32, 4>{block[4], block[5], block[6], block[7]}),
              (std::array<u32, 4>{0xA, 0xB, 0xC, 0xD}));
    EXPECT_TRUE(gpu->regs.reg_array == regs_before->reg_array);
    EXPECT_EQ(gpu->state_hash, hash_before);
    // Nothing of the joined packet may remain held, or the next submission would be read as its
    // continuation.
    EXPECT_EQ(gpu->compute_rings[0].split_dwords, 0u);
}

TEST_F(ComputeQueueTest, SplitPacketParsesOnceWhateverTheSubmissions) {
    AttachRasterizer();
    const std::vector<u32> packet = Dispatch(4, 5, 6);
    // Each list of pieces adds up to the packet's five dwords. {1, 4} cuts right after the header,
    // {4, 1} just before the initiator, and the last list delivers one dword per doorbell.
    for (const std::vector<u32>& pieces :
         std::vector<std::vector<u32>>{{5}, {2, 3}, {1, 4}, {4, 1}, {2, 1, 2}, {1, 1, 1, 1, 1}}) {
        std::vector<u32> ring(64, 0);
        // Every round has a new ring, so the slot must be mapped again, which also puts the read
        // pointer back to 0.
        MapRing(3, ring, 0);
        std::copy(packet.begin(), packet.end(), ring.begin());
        u32 at = 0;
        for (const u32 piece : pieces) {
            Submit(3, &ring[at], piece);
            at += piece;
            EXPECT_EQ(read_pointer_, at);
        }
        EXPECT_EQ(Calls("DispatchDirect"), 1u) << ::testing::PrintToString(pieces);
        const auto& block = gpu->queue_states[3].compute_regs;
        // The block's order differs from the packet's: the initiator comes last in the packet but
        // is element 0 here, followed by the counts in elements 1 to 3.
        EXPECT_EQ((std::array<u32, 4>{block[0], block[1], block[2], block[3]}),
                  (std::array<u32, 4>{DispatchInitiator, 4, 5, 6}));
        log.Take();
    }
}

TEST_F(ComputeQueueTest, SplitPacketsUpToTheBufferSizeWorkAndLongerOnesStop) {
    AttachRasterizer();
    std::vector<u32> ring(2048, 0);
    MapRing(2, ring, 0);
    // The header and 1,023 payload dwords make 1,024, exactly the split buffer's size. The first
    // doorbell delivers 1,000 of them; the second brings the missing 24 and the five-dword
    // dispatch, ending at 1,029.
    const auto fits = Pm4Builder{}.Type3(Op::Nop, std::vector<u32>(1023, 0)).Dwords();
    const auto after = Dispatch(1, 1, 1);
    std::copy(fits.begin(), fits.end(), ring.begin());
    std::copy(after.begin(), after.end(), ring.begin() + 1024);
    Submit(2, &ring[0], 1000);
    Submit(2, &ring[1000], 29);
    EXPECT_EQ(read_pointer_, 1029u);
    EXPECT_EQ(Calls("DispatchDirect"), 1u);

    // The header and 1,099 payload dwords make 1,100. Just 500 are submitted, so the stop must
    // come from the length in the header, not from the rest arriving. Reaching exit(0) would fail
    // the expected status 23.
    EXPECT_EXIT(
        {
            AmdGpu::Liverpool gpu;
            std::vector<u32> long_ring =
                Pm4Builder{}.Type3(Op::Nop, std::vector<u32>(1099, 0)).Dwords();
            gpu.SubmitAsc(1, reinterpret_cast<VAddr>(long_ring.data()), 500);
            WaitFor([&] { return gpu.pending_submissions.load() == 0; });
            std::exit(0);
        },
        ExitedWithCode(23),
        "compute packet of 1100 dwords split between submissions is longer than the 1024-dword "
        "split buffer");
}

TEST_F(ComputeQueueTest, QueueNumbersOutsideOneTo56StopAnd56ExtendsTheLoop) {
    // 0 lies just below the valid range and 57 just above it. The largest u32 covers a number that
    // would be -1 if read as signed.
    for (const u32 vqid : {0u, 57u, 0xFFFFFFFFu}) {
        // The statement has no exit of its own: if the number were accepted, the child would run
        // off its end and EXPECT_EXIT would fail.
        EXPECT_EXIT(
            {
                AmdGpu::Liverpool gpu;
                const u32 nop = AmdGpu::Pm4Type2Filler;
                gpu.SubmitAsc(vqid, reinterpret_cast<VAddr>(&nop), 1);
            },
            ExitedWithCode(23),
            fmt::format("Assertion Failed!\nInvalid virtual ASC queue index \\(vqid {}\\)", vqid));
    }
    const std::vector<u32> dispatch = Dispatch(2, 2, 2);
    AttachRasterizer();
    // This queue has no mapped ring: the submission carries its own address and length, and the
    // dispatch still runs. The queue count becomes 57 because the states run from index 0 to 56.
    Submit(56, dispatch.data(), static_cast<u32>(dispatch.size()));
    EXPECT_EQ(gpu->queue_count.load(), 57u);
    EXPECT_EQ(gpu->queue_states[56].compute_regs[1], 2u);
    EXPECT_EQ(Calls("DispatchDirect"), 1u);
}

TEST_F(ComputeQueueTest, CopyIntoALaterDispatchsCountsBecomesAnIndirectDispatch) {
    AttachRasterizer();
    alignas(8) const std::array<u32, 3> counts{7, 8, 9};
    // [DMA_DATA 7][DISPATCH_DIRECT 5]: the counts are dwords 8 to 10 of the buffer.
    std::vector<u32> buffer(12, 0);
    const auto dispatch = Dispatch(1, 1, 1);
    std::copy(dispatch.begin(), dispatch.end(), buffer.begin() + 7);
    const auto copy = Copy12(counts.data(), &buffer[8]);
    std::copy(copy.begin(), copy.end(), buffer.begin());
    buffer[11] = AmdGpu::Pm4Type2Filler;
    const std::vector<u32> original = buffer;

    Submit(1, buffer.data(), static_cast<u32>(buffer.size()));
    // The indirect dispatch reads its counts from the copy's source, not from the place in the
    // buffer that the copy was aimed at.
    EXPECT_EQ(log.Matching("DispatchIndirect"),
              std::vector<std::string>{fmt::format("DispatchIndirect base={:#x} offset=0x0",
                                                   reinterpret_cast<VAddr>(counts.data()))});
    EXPECT_EQ(Calls("CopyBuffer"), 0u);
    EXPECT_EQ(Calls("DispatchDirect"), 0u);
    // The submitted buffer must be left as it was, with neither the copied counts nor a changed
    // packet written into it.
    EXPECT_EQ(buffer, original);
    // The dispatch did not store the packet's counts either.
    EXPECT_EQ(gpu->queue_states[1].compute_regs[1], 0u);
    log.Take();

    // On the graphics ring the same packets are an ordinary copy and a direct dispatch.
    Run(buffer);
    EXPECT_EQ(Calls("CopyBuffer"), 1u);
    EXPECT_EQ(Calls("DispatchIndirect"), 0u);
    log.Take();
}

TEST_F(ComputeQueueTest, CopiesThatAreNotAWholeCountTripleStayCopies) {
    AttachRasterizer();
    alignas(8) const std::array<u32, 3> counts{7, 8, 9};
    struct Case {
        const char* name;
        std::size_t target; // dword index of the copy's destination
        u32 shift;          // bytes added to it
    };
    // The copy fills dwords 0 to 6 and the dispatch 7 to 11, with its counts at 8 to 10. Target 0
    // has no dword before it that could be a header, target 1 follows the copy's own header, and
    // target 10 would need dword 12, which is outside the buffer. The unaligned case starts two
    // bytes into the first count.
    for (const Case& c :
         {Case{"at the buffer's first dword", 0, 0}, Case{"unaligned", 8, 2},
          Case{"after a header that is not a dispatch", 1, 0}, Case{"past the buffer's end", 12, 0},
          Case{"last 12 bytes cut by the end", 10, 0}}) {
        std::vector<u32> buffer(12, AmdGpu::Pm4Type2Filler);
        const auto dispatch = Dispatch(1, 1, 1);
        std::copy(dispatch.begin(), dispatch.end(), buffer.begin() + 7);
        const auto target = reinterpret_cast<const u8*>(buffer.data() + c.target) + c.shift;
        const auto copy = Copy12(counts.data(), target);
        std::copy(copy.begin(), copy.end(), buffer.begin());
        Submit(1, buffer.data(), static_cast<u32>(buffer.size()));
        // The log line gives the destination before the source, the reverse of their order in the
        // packet.
        EXPECT_EQ(log.Matching("CopyBuffer"),
                  std::vector<std::string>{fmt::format("CopyBuffer {:#x} {:#x} 12 gds=false,false",
                                                       reinterpret_cast<VAddr>(target),
                                                       reinterpret_cast<VAddr>(counts.data()))})
            << c.name;
        EXPECT_EQ(Calls("DispatchIndirect"), 0u) << c.name;
        log.Take();
    }
}

TEST_F(ComputeQueueTest, ShRegistersOutsideTheComputeBlockSetTheFileAndASaltedHash) {
    const auto packet = Pm4Builder{}.SetShReg(0x10, {1, 2, 3}).Dwords();
    const auto clipped = Pm4Builder{}.SetShReg(0xFFFF, {4, 5}).Dwords();
    Submit(1, packet.data(), static_cast<u32>(packet.size()));
    Submit(1, clipped.data(), static_cast<u32>(clipped.size()));
    // SH offsets count from register 0x2C00, so offset 0x10 is element 0x2C10. Offset 0x10 is
    // below the compute block at 0x200, which is why the write goes to the register file.
    EXPECT_EQ(gpu->regs.reg_array[0x2C10], 1u);
    EXPECT_EQ(gpu->regs.reg_array[0x2C12], 3u);

    const char* source_dir = std::getenv("ZQ_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    // Each packet: h = state_hash XOR the salt, then the packet folded in.
    std::string expected = "0";
    for (const auto& words : {packet, clipped}) {
        // The result of one packet is the start of the next: the first begins at 0 XOR the salt,
        // the second at the first's hash XOR the salt. The text is hexadecimal without a prefix,
        // hence the base of 16.
        const u64 start = std::stoull(expected, nullptr, 16) ^ 0xA5C0A5C0A5C0ull;
        std::string command = fmt::format(
            "python3 {}/tests/video_core/amdgpu/state_hash.py fold {:x}", source_dir, start);
        // The fold takes in the whole packet, header included, and both packets count, so the
        // second changes the hash as well.
        for (const u32 word : words) {
            command += fmt::format(" {:x}", word);
        }
        const auto output = TestSupport::CommandOutput(command);
        ASSERT_TRUE(output.has_value()) << command;
        expected = *output;
    }
    EXPECT_EQ(gpu->state_hash, std::stoull(expected, nullptr, 16));
}

TEST_F(ComputeQueueTest, ComputeBlockWritesPastElement80Stop) {
    // Offset 0x24E is 0x200 + 78, so three values would go to elements 78, 79 and 80, while the
    // last element of the block is 79.
    EXPECT_EXIT(
        {
            AmdGpu::Liverpool gpu;
            const auto packet = Pm4Builder{}.SetShReg(0x24E, {1, 2, 3}).Dwords();
            gpu.SubmitAsc(1, reinterpret_cast<VAddr>(packet.data()),
                          static_cast<u32>(packet.size()));
            WaitFor([&] { return gpu.pending_submissions.load() == 0; });
            std::exit(0);
        },
        ExitedWithCode(23), "writes 3 compute registers from element 78, past the block of 80");
}

TEST_F(ComputeQueueTest, SetQueueRegOnlyWarns) {
    // The child is used to match the warning on stderr. The check that no register or hash changed
    // has to travel through its exit status. The queue number 5 and offset 0x12 in the message are
    // the low and high halves of the packet's first dword, not the submitting queue, which is 1.
    EXPECT_EXIT(
        {
            bool untouched = false;
            {
                // The CP thread ends with the object, before exit() tears the process down.
                AmdGpu::Liverpool gpu;
                const auto packet =
                    Pm4Builder{}.Type3(Op::SetQueueReg, {0x00120005, 0xFFFF}).Dwords();
                gpu.SubmitAsc(1, reinterpret_cast<VAddr>(packet.data()),
                              static_cast<u32>(packet.size()));
                WaitFor([&] { return gpu.pending_submissions.load() == 0; });
                untouched = gpu.state_hash == 0 &&
                            std::all_of(gpu.regs.reg_array.begin(), gpu.regs.reg_array.end(),
                                        [](u32 r) { return r == 0; });
            }
            std::exit(untouched ? 0 : 1);
        },
        ExitedWithCode(0),
        "<Warning> .*Encountered compute SetQueueReg: vqid = 5, reg_offset = 0x12\n");
}

TEST_F(ComputeQueueTest, WaitingComputeQueueDoesNotHoldUpTheGraphicsRing) {
    alignas(4) u32 flag = 0;
    alignas(4) u32 written = 0;
    // The wait passes when the flag equals the reference value 1. The flag starts at 0, so the
    // queue stays blocked until the test stores to it.
    const auto wait = Pm4Builder{}
                          .Type3(Op::WaitRegMem, {0x13, Lo(&flag), Hi(&flag), 1, 0xFFFFFFFF, 10})
                          .Dwords();
    const auto write =
        Pm4Builder{}.Type3(Op::WriteData, {0x500, Lo(&written), Hi(&written), 42}).Dwords();
    // SubmitAsc is called directly because the Submit helper would wait for a batch that cannot
    // finish yet. The wait goes in before the graphics write, so a parser that blocked on it would
    // never reach the write.
    gpu->SubmitAsc(4, reinterpret_cast<VAddr>(wait.data()), static_cast<u32>(wait.size()));
    gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(write.data()), static_cast<u32>(write.size()), 0,
                        0);
    // The CP thread writes this word while the test polls it, so the read has to be atomic.
    ASSERT_TRUE(WaitFor([&] { return std::atomic_ref{written}.load() == 42; }));
    // The graphics submission ends a little after its write: then only the compute wait, which
    // cannot end before the flag is set, is still pending.
    ASSERT_TRUE(WaitFor([&] { return gpu->pending_submissions.load() == 1; }));
    std::atomic_ref{flag}.store(1);
    // The packets and the words they point to are locals, so both submissions must be finished
    // before the test returns.
    ASSERT_TRUE(WaitFor([&] { return gpu->pending_submissions.load() == 0; }));
}

TEST_F(ComputeQueueTest, ReleaseMemRaisesThePipesInterruptForAGraphicsCoreEvent) {
    constexpr u32 pipe = 3;
    s64 queue = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&queue, "compute"), 0);
    ASSERT_EQ(Libraries::GnmDriver::sceGnmAddEqEvent(queue, pipe, nullptr), 0);
    // The wait blocks, so it runs on its own thread while the test submits. Anything but exactly
    // one event, including a timeout, gives ~0, which cannot equal the pipe number, so a lost
    // interrupt fails the test and does not hang it.
    auto waiter = std::async(std::launch::async, [queue] {
        std::array<Kernel::GuestEvent, 2> events{};
        int count = 0;
        const u32 timeout_us = 30'000'000; // the hang guard
        Kernel::sceKernelWaitEqueue(queue, events.data(), 2, &count, &timeout_us);
        return count == 1 ? events[0].ident : ~u64{0};
    });

    std::vector<u32> ring(16, 0);
    // The queue number 2 differs from pipe 3 on purpose of the check below: an event identified by
    // the queue instead of the pipe would not match.
    MapRing(2, ring, 0, pipe);
    alignas(8) u32 fence = 0;
    // Interrupt select 2, data select 1: the 32-bit value, then the interrupt.
    const auto release =
        Pm4Builder{}
            .Type3(Op::ReleaseMem, {0x2F, (1u << 29) | (2u << 24), Lo(&fence), Hi(&fence), 0x77, 0})
            .Dwords();
    std::copy(release.begin(), release.end(), ring.begin());
    Submit(2, ring.data(), static_cast<u32>(release.size()));
    EXPECT_EQ(fence, 0x77u);
    EXPECT_EQ(waiter.get(), pipe);
    EXPECT_EQ(Libraries::GnmDriver::sceGnmDeleteEqEvent(queue, pipe), 0);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(queue), 0);
}

TEST_F(ComputeQueueTest, NestedBuffersEndMidPacketAloneAndNestOnlyEightDeep) {
    AttachRasterizer();
    // The nested buffer ends two dwords into a dispatch: reported, dropped, and the ring's own next
    // packet is read as it stands.
    const auto cut = Dispatch(9, 9, 9);
    // Only the header and the first count are left, so the parser has to notice that the packet's
    // remaining three dwords lie beyond the nested buffer.
    const std::vector<u32> nested(cut.begin(), cut.begin() + 2);
    const auto ring = Pm4Builder{}
                          .IndirectBuffer(nested.data(), static_cast<u32>(nested.size()))
                          .Raw(Dispatch(3, 3, 3))
                          .Dwords();
    Submit(1, ring.data(), static_cast<u32>(ring.size()));
    EXPECT_EQ(Calls("DispatchDirect"), 1u);
    EXPECT_EQ(gpu->queue_states[1].compute_regs[1], 3u);
    // A packet cut by the end of a nested buffer is not held for the next submission, unlike one
    // cut by the end of a doorbell's range.
    EXPECT_EQ(gpu->compute_rings[0].split_dwords, 0u);

    // The four-dword buffer holds one packet that calls the same buffer, so the nesting would go
    // on without end if the depth limit did not stop it.
    EXPECT_EXIT(
        {
            AmdGpu::Liverpool gpu;
            std::vector<u32> self(4, 0);
            const auto call = Pm4Builder{}.IndirectBuffer(self.data(), 4).Dwords();
            std::copy(call.begin(), call.end(), self.begin());
            gpu.SubmitAsc(1, reinterpret_cast<VAddr>(self.data()), 4);
            WaitFor([&] { return gpu.pending_submissions.load() == 0; });
            std::exit(0);
        },
        ExitedWithCode(23), "indirect buffers nested deeper than 8");
}

TEST_F(ComputeQueueTest, UnknownOpcodesAndTypesStop) {
    struct Case {
        std::vector<u32> stream;
        const char* expected;
    };
    // The cases are a draw opcode, which the compute parser does not know, a header whose top two
    // bits give type 0, a wait with bit 0x100 added to the usual 0x13 to select the PFP, and a
    // WRITE_DATA with bit 0x10000 added to the usual 0x500.
    for (const Case& c : {Case{Pm4Builder{}.Type3(Op::DrawIndexAuto, {3, 2}).Dwords(),
                               "Unreachable code!\nUnknown PM4 type 3 opcode 0x2d with count 2"},
                          Case{{0x00010000, 0, 0}, "Unreachable code!\nInvalid PM4 type 0"},
                          Case{Pm4Builder{}.Type3(Op::WaitRegMem, {0x113, 0, 0, 1, 1, 10}).Dwords(),
                               "Assertion Failed!\ncompute IT_WAIT_REG_MEM on the PFP"},
                          Case{Pm4Builder{}.Type3(Op::WriteData, {0x10500, 0, 0, 1}).Dwords(),
                               "Unreachable code!"}}) {
        // A stop ends the whole process, so every case needs its own child and its own Liverpool.
        EXPECT_EXIT(
            {
                AmdGpu::Liverpool gpu;
                gpu.SubmitAsc(1, reinterpret_cast<VAddr>(c.stream.data()),
                              static_cast<u32>(c.stream.size()));
                WaitFor([&] { return gpu.pending_submissions.load() == 0; });
                std::exit(0);
            },
            ExitedWithCode(23), c.expected);
    }
}

} // namespace
