// Random mutations of compute ring submissions (split at random points between doorbells) and of
// constant command buffers beside a DCB that drives their counters, a fixed number from a fixed
// seed, each in a child process: each must end normally or with the stop (status 23), never with
// a signal, a sanitizer report or a hang. The packets that read guest memory to go on (indirect
// buffers, waits, semaphores, rewinds) are pointed at valid memory and made to pass; write and
// copy addresses stay random, since those are checked.

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_cases.h"
#include "video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/parser_fuzz.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::Hi;
using TestSupport::Lo;
using TestSupport::Pm4Builder;
using Op = AmdGpu::Pm4ItOpcode;

struct ComputeFuzzMemory {
    alignas(8) u32 words[64]{};
    alignas(4) u32 read_pointer{};
    std::vector<u32> nested_compute;
    std::vector<u32> nested_constant;
    std::size_t patch_copy{}; // index of the DMA_DATA aimed at the dispatch after it
};

std::vector<u32> ComputeStream(ComputeFuzzMemory& memory) {
    const auto* w = memory.words;
    Pm4Builder b;
    b.SetShReg(0x200, {1, 2, 2, 2})
        .SetShReg(0x20C, {0x100, 0})
        .SetShReg(0x12, {7, 8})
        .Type3(Op::DispatchDirect, {2, 2, 1, 1})
        .Type3(Op::DispatchIndirect, {Lo(w), Hi(w)})
        .Type3(Op::WriteData, {0x500, Lo(w + 4), Hi(w + 4), 1, 2})
        .Type3(Op::WriteData, {0x500, 0x10, 0, 1})
        .Type3(Op::WaitRegMem, {0x13, Lo(w), Hi(w), 0, 0xFFFFFFFF, 10})
        .Type3(Op::MemSemaphore, {Lo(w + 8), (Hi(w + 8) & 0xFF) | (6u << 29)})
        .IndirectBuffer(memory.nested_compute.data(),
                        static_cast<u32>(memory.nested_compute.size()))
        .Type3(Op::EventWrite, {0x7})
        .Type3(Op::ReleaseMem, {0x2F, (1u << 29) | (2u << 24), Lo(w + 12), Hi(w + 12), 5, 0})
        .Type3(Op::ReleaseMem, {0x2F, 5u << 29, Lo(w + 12), Hi(w + 12), 0x10000, 0})
        .Type3(Op::DmaData, {0, Lo(w), Hi(w), 0x2000, 0, 12})
        .Type3(Op::DmaData, {2u << 29, 5, 0, Lo(w + 16), Hi(w + 16), 8});
    memory.patch_copy = b.Size();
    b.Type3(Op::DmaData, {0, Lo(w), Hi(w), 0, 0, 12}) // aimed at the dispatch below per case
        .Type3(Op::DispatchDirect, {1, 1, 1, 1})
        .Type3(Op::AcquireMem, {0, 0, 0, 0, 0, 10})
        .Type3(Op::Rewind, {0x80000000})
        .Type3(Op::SetQueueReg, {0x10005, 0})
        .Filler()
        .Nop(0, 3);
    return b.Dwords();
}

std::vector<u32> ConstantStream(ComputeFuzzMemory& memory) {
    const auto* w = memory.words;
    return Pm4Builder{}
        .Type3(Op::WriteConstRam, {0x40, 1, 2, 3, 4})
        .Type3(Op::DumpConstRam, {0x40, 4, Lo(w + 20), Hi(w + 20)})
        .Type3(Op::IncrementCeCounter, {0})
        .Type3(Op::WaitOnDeCounterDiff, {1})
        .Type3(Op::IndirectBufferConst,
               {Lo(memory.nested_constant.data()), Hi(memory.nested_constant.data()) & 0xFFFF,
                static_cast<u32>(memory.nested_constant.size())})
        .Type3(Op::DumpConstRam, {0xBFF0, 4, 0x30, 0})
        .Nop(0, 2)
        .Dwords();
}

// Walks `s` as the parsers will and points the fields of packets that must read guest memory to
// go on at valid memory, and makes waits pass; short addressed packets become NOPs.
void FixComputeGuestPointers(std::vector<u32>& s, const ComputeFuzzMemory& memory) {
    const auto point = [&](std::size_t pos, const std::vector<u32>& target) {
        const auto address = reinterpret_cast<VAddr>(target.data());
        s[pos + 1] = static_cast<u32>(address);
        s[pos + 2] = (s[pos + 2] & 0xFFFF0000u) | (static_cast<u32>(address >> 32) & 0xFFFF);
        s[pos + 3] = (s[pos + 3] & ~0xFFFFFu) |
                     std::min<u32>(s[pos + 3] & 0xFFFFF, static_cast<u32>(target.size()));
    };
    TestSupport::ForEachReachedPacket(s, [&](std::size_t pos, u32 header, std::size_t length) {
        const auto opcode = AmdGpu::Pm4Type3Header{header}.Opcode();
        const bool addressed = opcode == Op::IndirectBuffer || opcode == Op::IndirectBufferConst ||
                               opcode == Op::WaitRegMem || opcode == Op::MemSemaphore;
        if (addressed && length < 4) {
            s[pos] = (header & ~0xFF00u) | (static_cast<u32>(Op::Nop) << 8);
        } else if (opcode == Op::IndirectBuffer) {
            point(pos, memory.nested_compute);
        } else if (opcode == Op::IndirectBufferConst) {
            point(pos, memory.nested_constant);
        } else if (opcode == Op::WaitRegMem) {
            s[pos + 1] &= ~(7u | 0x100u); // "always", on the ME
        } else if (opcode == Op::MemSemaphore) {
            s[pos + 1] = Lo(memory.words);
            s[pos + 2] = (Hi(memory.words) & 0xFF) | (6u << 29);
        } else if (opcode == Op::Rewind && length >= 2) {
            s[pos + 1] |= 0x80000000u;
        }
        return 0u;
    });
}

// Runs in the child: the DCB with its CCB, then the compute stream in `pieces` doorbells.
[[noreturn]] void RunComputeChild(ComputeFuzzMemory& memory, std::vector<u32> compute,
                                  std::vector<u32> pieces, std::vector<u32> ccb, u32 vqid,
                                  bool with_rasterizer) {
    TestSupport::CallLog log;
    TestSupport::FakeRasterizer rasterizer{log};
    const std::vector<u32> dcb = Pm4Builder{}
                                     .Type3(Op::WaitOnCeCounter, {0})
                                     .Type3(Op::IncrementDeCounter, {0})
                                     .Type3(Op::WaitOnCeCounter, {0})
                                     .Dwords();
    {
        AmdGpu::Liverpool gpu;
        if (with_rasterizer) {
            gpu.SetRasterizer(&rasterizer);
        }
        auto& ring = gpu.compute_rings[vqid - 1];
        ring.base_address = reinterpret_cast<VAddr>(compute.data());
        ring.read_pointer_address = reinterpret_cast<VAddr>(&memory.read_pointer);
        ring.size_dwords = static_cast<u32>(compute.size());
        ring.pipe = vqid % 7;
        gpu.CopyCmdBuffers(reinterpret_cast<VAddr>(dcb.data()), static_cast<u32>(dcb.size()),
                           reinterpret_cast<VAddr>(ccb.data()), static_cast<u32>(ccb.size()));
        u32 at = 0;
        for (const u32 piece : pieces) {
            gpu.SubmitAsc(vqid, reinterpret_cast<VAddr>(compute.data() + at), piece);
            at += piece;
        }
        if (!TestSupport::WaitFor([&] { return gpu.pending_submissions.load() == 0; }, 30s)) {
            _exit(42); // a hang
        }
    }
    _exit(0);
}

constexpr int ComputeCaseCount = 120;

TEST(ComputeParserFuzz, MutatedRingsAndConstantBuffersEndCleanly) {
    ComputeFuzzMemory memory;
    memory.nested_compute =
        Pm4Builder{}.SetShReg(0x204, {3}).Type3(Op::DispatchDirect, {1, 1, 1, 1}).Dwords();
    memory.nested_constant =
        Pm4Builder{}.Type3(Op::WriteConstRam, {0, 9}).Type3(Op::IncrementCeCounter, {0}).Dwords();
    const std::vector<u32> compute_base = ComputeStream(memory);
    const std::vector<u32> constant_base = ConstantStream(memory);

    int stops = 0;
    TestSupport::RunFuzzCases(20261214, ComputeCaseCount, [&](TestSupport::FuzzCase& c) {
        std::vector<u32> compute = compute_base;
        std::vector<u32> ccb = constant_base;
        if (c.rng() % 4 != 0) {
            TestSupport::MutatePm4(compute, c.rng);
        }
        if (c.rng() % 2 == 0) {
            TestSupport::MutatePm4(ccb, c.rng);
        }
        // The dispatch patch's copy aims at the counts of the dispatch after it (this case's
        // copy of the stream), wherever the mutations left the two dwords.
        const std::size_t patch = memory.patch_copy;
        if (compute.size() > patch + 5) {
            const VAddr counts = reinterpret_cast<VAddr>(compute.data() + patch + 8);
            compute[patch + 4] = static_cast<u32>(counts);
            compute[patch + 5] = static_cast<u32>(counts >> 32);
        }
        FixComputeGuestPointers(compute, memory);
        FixComputeGuestPointers(ccb, memory);
        // Doorbells: up to three cuts at random points.
        std::vector<u32> cuts{0, static_cast<u32>(compute.size())};
        for (u64 k = c.rng() % 4; k > 0 && !compute.empty(); --k) {
            cuts.push_back(static_cast<u32>(c.rng() % (compute.size() + 1)));
        }
        std::sort(cuts.begin(), cuts.end());
        std::vector<u32> pieces;
        for (std::size_t i = 1; i < cuts.size(); ++i) {
            if (cuts[i] != cuts[i - 1]) {
                pieces.push_back(cuts[i] - cuts[i - 1]);
            }
        }
        const u32 vqid = 1 + static_cast<u32>(c.rng() % 56);
        const bool with_rasterizer = (c.rng() & 1) != 0;
        std::vector<u32> kept{vqid, with_rasterizer ? 1u : 0u, static_cast<u32>(pieces.size())};
        kept.insert(kept.end(), pieces.begin(), pieces.end());
        kept.push_back(static_cast<u32>(ccb.size()));
        kept.insert(kept.end(), ccb.begin(), ccb.end());
        kept.insert(kept.end(), compute.begin(), compute.end());
        c.Keep(kept);

        const int code = TestSupport::RunForkedCase([&] {
            RunComputeChild(memory, std::move(compute), std::move(pieces), std::move(ccb), vqid,
                            with_rasterizer);
        });
        ASSERT_TRUE(code == 0 || code == 23) << TestSupport::DescribeCaseEnd(code);
        stops += code == 23;
    });
    RecordProperty("stops", stops);
}

} // namespace
