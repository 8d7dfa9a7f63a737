// Random mutations of a valid command stream (a fixed number from a fixed seed) go through the
// parser in child processes: each child must end normally or with the assertion stop (status 23),
// never with a signal, a sanitizer report or a hang. Pointer fields of the packets that read guest
// memory (COND_EXEC's flag, INDIRECT_BUFFER's buffer) are pointed back at valid memory first; the
// addresses of memory writes and fences stay random, and waits are made to pass (a wait nobody
// satisfies is a stall, not a fault).

#include <algorithm>
#include <chrono>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fuzz_cases.h"
#include "video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/parser_fuzz.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::Pm4Builder;
using Op = AmdGpu::Pm4ItOpcode;
using Tag = AmdGpu::Pm4NopTag;

using TestSupport::Hi;
using TestSupport::Lo;

struct FuzzGuestMemory {
    alignas(8) u32 words[64]{};
    alignas(4) u8 flag_run = 1;
    alignas(4) u8 flag_skip = 0;
    std::vector<u32> nested;
};

std::vector<u32> BaseStream(FuzzGuestMemory& memory) {
    Pm4Builder b;
    b.ClearState()
        .SetContextReg(0x1F, {1, 2})
        .SetShReg(0x240, {1, 2, 3, 4})
        .SetShReg(0x0C, {5})
        .SetConfigReg(0x40, {1})
        .SetUconfigReg(0x24C, {3})
        .Type3(Op::SetBase, {1, 0x1000, 0})
        .DrawIndexAuto(3)
        .DrawIndex2(10, 0, 0, 3)
        .DrawIndexOffset2(10, 4, 3)
        .Type3(Op::DrawIndirect, {0, 0, 0, 2})
        .Type3(Op::DrawIndexIndirectCountMulti, {0, 0, 0, 0x40000000, 1, 0, 0, 20, 0})
        .Type3(Op::DispatchDirect, {1, 1, 1, 1})
        .Type3(Op::DispatchIndirect, {0, 1})
        .Marker(Tag::PushMarker, "label")
        .Nop(static_cast<u32>(Tag::PopMarker), 2)
        .Raw({AmdGpu::MakeType3Header(Op::Nop, 3), static_cast<u32>(Tag::PushColorMarker), 0x61,
              0xFF00FF00})
        .Filler()
        .SetContextReg(0x318, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        .Raw({AmdGpu::Pm4NopHintHeader, 3})
        .SetContextReg(0x10, {0, 0, 0, 0, 0, 0, 0, 0})
        .Nop(0, 11)
        .Raw({AmdGpu::Pm4NopHintHeader, 4})
        .CondExec(&memory.flag_skip, 3)
        .DrawIndexAuto(1)
        .CondExec(&memory.flag_run, 3)
        .DrawIndexAuto(1)
        .IndirectBuffer(memory.nested.data(), static_cast<u32>(memory.nested.size()))
        .Type3(Op::Rewind, {0x80000000})
        .Type3(Op::StrmoutBufferUpdate, {0x103})
        .Type3(Op::EventWrite, {0x1F})
        // Memory waits, writes and fences, at valid and at unmapped addresses: a bad address is
        // reported and skipped (or, for a wait, the stop), never a fault.
        .Type3(Op::WriteData, {0x500, Lo(memory.words), Hi(memory.words), 1, 2})
        .Type3(Op::WriteData, {0x500, 0x10, 0, 1})
        .Type3(Op::EventWriteEop,
               {0x504, Lo(memory.words), Hi(memory.words) | (2u << 29) | (2u << 24), 3, 4})
        .Type3(Op::EventWriteEop, {0x504, 0xDEAD0000, 1u << 29, 3, 4})
        .Type3(Op::EventWriteEos, {0x505, Lo(memory.words), Hi(memory.words) | (2u << 29), 5})
        .Type3(Op::EventWrite, {0x139, Lo(memory.words), Hi(memory.words)})
        .Type3(Op::EventWrite, {0x139, 0x20, 0})
        .Type3(Op::WaitRegMem, {0x13, Lo(memory.words), Hi(memory.words), 1, 0xFFFFFFFF, 10})
        .Type3(Op::WaitRegMem, {0x0, 0x2C08, 0, 1, 0xFFFFFFFF, 10})
        .Type3(Op::MemSemaphore, {0x40, 6u << 29})
        .Type3(Op::CopyData, {0x0})
        .Type3(Op::SetPredication, {0, 0, 0, 0})
        .Nop(static_cast<u32>(Tag::FlipPoint), 2);
    return b.Dwords();
}

// Walks the stream as the parser will and points the guest-memory fields of the packets it will
// reach at valid memory (the memory-write and fence packets keep theirs, valid or not, since
// their addresses are checked); packets too short to carry an address become NOPs.
void FixGuestPointers(std::vector<u32>& s, const FuzzGuestMemory& memory) {
    const auto set_address = [&](std::size_t pos, const void* target) {
        const auto address = reinterpret_cast<VAddr>(target);
        s[pos + 1] = static_cast<u32>(address);
        s[pos + 2] = (s[pos + 2] & 0xFFFF0000u) | (static_cast<u32>(address >> 32) & 0xFFFF);
    };
    TestSupport::ForEachReachedPacket(s, [&](std::size_t pos, u32 header, std::size_t length) {
        const auto opcode = AmdGpu::Pm4Type3Header{header}.Opcode();
        const bool addressed = opcode == Op::CondExec || opcode == Op::IndirectBuffer;
        if (addressed && length < 4) {
            s[pos] = (header & ~0xFF00u) | (static_cast<u32>(Op::Nop) << 8);
        } else if (opcode == Op::CondExec) {
            const bool run = (s[pos + 3] & 0x100) != 0; // an arbitrary bit picks the flag
            set_address(pos, run ? &memory.flag_run : &memory.flag_skip);
            if (!run) {
                return s[pos + 3] & 0x3FFF; // the parser skips the packets it guards
            }
        } else if (opcode == Op::IndirectBuffer) {
            set_address(pos, memory.nested.data());
            const u32 size =
                std::min<u32>(s[pos + 3] & 0xFFFFF, static_cast<u32>(memory.nested.size()));
            s[pos + 3] = (s[pos + 3] & ~0xFFFFFu) | size;
        } else if (opcode == Op::Rewind && length >= 2) {
            s[pos + 1] |= 0x80000000u;
        } else if (opcode == Op::WaitRegMem && length >= 2) {
            s[pos + 1] &= ~7u; // compare "always": a wait nobody satisfies would be a hang
        } else if (opcode == Op::MemSemaphore && length >= 3) {
            s[pos + 2] |= 6u << 29; // signal: a semaphore wait nobody signals would be a hang
        }
        return 0u;
    });
}

// Runs in the child: parses the stream and exits 0 once the batch is done.
[[noreturn]] void RunChild(std::vector<u32> stream, bool with_rasterizer) {
    TestSupport::CallLog log;
    TestSupport::FakeRasterizer rasterizer{log};
    {
        AmdGpu::Liverpool gpu;
        if (with_rasterizer) {
            gpu.SetRasterizer(&rasterizer);
        }
        gpu.CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()), static_cast<u32>(stream.size()),
                           0, 0);
        if (!TestSupport::WaitFor([&] { return gpu.pending_submissions.load() == 0; }, 30s)) {
            _exit(42); // the parser did not finish: a hang
        }
    }
    _exit(0);
}

constexpr int CaseCount = 150;

TEST(GraphicsParserFuzz, MutatedStreamsEndCleanly) {
    FuzzGuestMemory memory;
    memory.nested = Pm4Builder{}.SetContextReg(0x20, {9}).DrawIndexAuto(6).Dwords();
    const std::vector<u32> base = BaseStream(memory);

    int stops = 0;
    TestSupport::RunFuzzCases(20261213, CaseCount, [&](TestSupport::FuzzCase& c) {
        std::vector<u32> stream = base;
        TestSupport::MutatePm4(stream, c.rng);
        FixGuestPointers(stream, memory);
        const bool with_rasterizer = (c.rng() & 1) != 0;
        // Kept as one word for the rasterizer choice, then the stream (its guest addresses point
        // into this process and are made again on replay).
        std::vector<u32> kept{with_rasterizer ? 1u : 0u};
        kept.insert(kept.end(), stream.begin(), stream.end());
        c.Keep(kept);

        const int code =
            TestSupport::RunForkedCase([&] { RunChild(std::move(stream), with_rasterizer); });
        ASSERT_TRUE(code == 0 || code == 23) << TestSupport::DescribeCaseEnd(code);
        stops += code == 23;
    });
    RecordProperty("stops", stops);
}

} // namespace
