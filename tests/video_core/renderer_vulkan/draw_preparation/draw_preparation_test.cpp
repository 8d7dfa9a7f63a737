// The draw preparation's threads and bookkeeping: worker count and start-up, checkpoints and
// deltas against a serial replay, the GPU thread's view (skipped draws, the lag rule, the
// disabled-optimisation bits), and prepared slots against the key builder run on the registers
// the GPU thread holds at each draw.

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/startup_switches.h"
#include "support/cpu_pin.h"
#include "support/handoff.h"
#include "support/hang_guard.h"
#include "support/scoped_env.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_walk.h"
#include "video_core/renderer_vulkan/draw_preparation/draw_preparation.h"
#include "video_core/renderer_vulkan/draw_preparation/preparation_fakes.h"
#include "video_core/renderer_vulkan/draw_preparation/prepare_draw.h"

namespace {

using Vulkan::DrawPreparation;
using Vulkan::PreparedStatus;
using Submission = DrawPreparation::Submission;
using Op = AmdGpu::Pm4ItOpcode;

using TestSupport::Eventually;
using TestSupport::ScopedEnv;

// Sets bits of the live disabled-optimisations mask for one scope.
class ScopedDisabledBits {
public:
    explicit ScopedDisabledBits(u64 bits)
        : old_(Common::GetDisabledOptimizationsMask().live.fetch_or(bits)) {}
    ~ScopedDisabledBits() { Common::GetDisabledOptimizationsMask().live.store(old_); }

private:
    u64 old_;
};

// Names of this process's threads that start with `prefix`.
std::vector<std::string> ThreadsNamed(std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) {
            names.push_back(name);
        }
    }
    return names;
}

// `count` direct draws, each after a write of the key's first context register.
std::vector<u32> Draws(u32 count) {
    std::vector<u32> out;
    for (u32 i = 0; i < count; ++i) {
        out.push_back(AmdGpu::MakeType3Header(Op::SetContextReg, 2));
        out.push_back(0x100);
        out.push_back(i + 1);
        out.push_back(AmdGpu::MakeType3Header(Op::DrawIndexAuto, 2));
        out.push_back(3);
        out.push_back(2);
    }
    return out;
}

using TestSupport::StartRegisters;

TEST(DrawPreparationWorkers, CountFollowsTheCpusAndTheEnvironment) {
    struct Case {
        const char* env;
        u32 cpus;
        u32 workers;
    };
    const Case cases[] = {
        {nullptr, 1, 1},  {nullptr, 2, 1}, {nullptr, 3, 1},      {nullptr, 12, 6},
        {nullptr, 32, 8}, {"0", 12, 0},    {"-3", 12, 0},        {"100", 12, 16},
        {"abc", 12, 0},   {"5", 1, 5},     {"4294967297", 8, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::PreparationWorkerCount(c.env, c.cpus), c.workers)
            << (c.env ? c.env : "unset") << " " << c.cpus;
    }
}

TEST(DrawPreparationWorkers, StartUpLineAndThreads) {
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    struct Case {
        const char* env;
        u32 cpus;
        u32 workers;
    };
    for (const Case& c : {Case{nullptr, 12, 6}, Case{"0", 12, 0}, Case{"-3", 4, 0}, Case{"3", 4, 3},
                          Case{"abc", 2, 0}}) {
        ScopedEnv env{"ZQ_PREP_WORKERS", c.env};
        testing::internal::CaptureStdout();
        auto preparation = std::make_unique<DrawPreparation>(
            builder, reader, DrawPreparation::Options{.usable_cpus = c.cpus, .before_scan = {}});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, fmt::format("GPU: draw preparation workers: {} (+1 scanner, {} hardware "
                                   "threads)\n",
                                   c.workers, c.cpus));
        EXPECT_EQ(preparation->WorkerCount(), c.workers);
        // Threads name themselves once running: wait for all of them.
        const std::size_t expected_threads = c.workers == 0 ? 0 : c.workers + 1;
        Eventually([&] { return ThreadsNamed("zq:Draw").size() == expected_threads; });
        auto names = ThreadsNamed("zq:Draw");
        std::sort(names.begin(), names.end());
        std::vector<std::string> want;
        if (c.workers != 0) {
            for (u32 i = 0; i < c.workers; ++i) {
                want.push_back("zq:DrawPrep" + std::to_string(i));
            }
            want.push_back("zq:DrawScan");
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(names, want) << (c.env ? c.env : "unset");
        preparation.reset();
        // The threads are joined, but a thread's entry in the task list goes only a moment
        // after its joiner has been let go, longer when the machine is busy.
        EXPECT_TRUE(Eventually([] { return ThreadsNamed("zq:Draw").empty(); }));
    }
}

// Scans `dcb` from the start registers; returns the submission.
std::shared_ptr<Submission> Scan(DrawPreparation& preparation, const std::vector<u32>& dcb,
                                 AmdGpu::RegisterFile regs = StartRegisters(), u64 hash = 7) {
    auto submission = std::static_pointer_cast<Submission>(preparation.MakeSubmission(dcb));
    DrawPreparation::ScanSubmission(*submission, regs, hash);
    return submission;
}

class DrawPreparationScan : public ::testing::Test {
protected:
    ScopedEnv env{"ZQ_PREP_WORKERS", "0"};
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    DrawPreparation preparation{builder, reader};
};

TEST_F(DrawPreparationScan, ChunksAndCheckpointPositions) {
    struct Case {
        u32 draws;
        u32 chunks;
    };
    for (const Case c : {Case{0, 1}, Case{48, 1}, Case{49, 2}, Case{96, 2}, Case{97, 3}}) {
        const auto submission = Scan(preparation, Draws(c.draws));
        EXPECT_EQ(submission->draw_count, c.draws);
        EXPECT_EQ(submission->ChunkCount(), c.chunks);
        ASSERT_EQ(submission->checkpoints.size(), c.chunks) << c.draws;
        EXPECT_EQ(submission->checkpoints[0].position, 0u);
        EXPECT_EQ(submission->checkpoints[0].state_hash, 7u);
        for (u32 k = 1; k < c.chunks; ++k) {
            // The packet after draw 48k: each draw is 6 dwords with its register write.
            EXPECT_EQ(submission->checkpoints[k].first_draw, 48 * k);
            EXPECT_EQ(submission->checkpoints[k].position, 48 * k * 6);
        }
    }
}

TEST_F(DrawPreparationScan, WalksAgreeWithTheSubmissionCount) {
    // A truncated last draw, a type-0 header, and a packet whose count field is 0x3FFF (0x4001
    // dwords, so it swallows the draws after it when there are enough dwords, and ends the walk
    // when there are not).
    std::vector<u32> truncated = Draws(50);
    truncated.pop_back();
    std::vector<u32> type0 = Draws(49);
    type0.push_back(0x00010000);
    const std::vector<u32> after = Draws(3);
    type0.insert(type0.end(), after.begin(), after.end());
    std::vector<u32> long_nop = Draws(49);
    long_nop.push_back(AmdGpu::MakeType3Header(Op::Nop, 0x4000));
    const std::vector<u32> short_tail = Draws(60);
    long_nop.insert(long_nop.end(), short_tail.begin(), short_tail.end());
    std::vector<u32> long_nop_whole = long_nop;
    long_nop_whole.resize(49 * 6 + 0x4001, 0);
    const std::vector<u32> tail = Draws(2);
    long_nop_whole.insert(long_nop_whole.end(), tail.begin(), tail.end());

    struct Case {
        const char* name;
        const std::vector<u32>* dcb;
        u32 draws;
    };
    for (const Case& c : {Case{"truncated", &truncated, 49}, Case{"type 0", &type0, 49},
                          Case{"count 0x3FFF past the end", &long_nop, 49},
                          Case{"count 0x3FFF inside", &long_nop_whole, 51}}) {
        const auto submission = Scan(preparation, *c.dcb);
        EXPECT_EQ(AmdGpu::CountDirectDraws(*c.dcb), c.draws) << c.name;
        EXPECT_EQ(submission->draw_count, c.draws) << c.name;
        u32 scanned = 0;
        AmdGpu::WalkType3Packets(*c.dcb, [&](std::size_t, std::span<const u32> packet) {
            scanned += AmdGpu::IsDirectDraw(AmdGpu::Pm4Type3Header{packet[0]}.Opcode());
        });
        EXPECT_EQ(scanned, c.draws) << c.name;
        EXPECT_EQ(submission->checkpoints.size(), submission->ChunkCount()) << c.name;
    }
}

TEST_F(DrawPreparationScan, ClearStateMarksEveryLaterDelta) {
    std::vector<u32> dcb = Draws(10);
    dcb.push_back(AmdGpu::MakeType3Header(Op::ClearState, 1));
    dcb.push_back(0);
    const std::vector<u32> more = Draws(100);
    dcb.insert(dcb.end(), more.begin(), more.end());
    const auto submission = Scan(preparation, dcb);
    ASSERT_EQ(submission->checkpoints.size(), 3u);
    EXPECT_EQ(submission->checkpoints[1].delta.reset, 1);
    EXPECT_EQ(submission->checkpoints[2].delta.reset, 1);
    EXPECT_EQ(submission->end_delta.reset, 1);

    // Rebuilt from a file that is not the start state, the reset brings back the same state.
    AmdGpu::RegisterFile other{};
    other.reg_array.fill(0x5A5A5A5A);
    Vulkan::ApplyRegisterDelta(submission->end_delta, other);
    AmdGpu::RegisterFile serial = StartRegisters();
    u64 hash = 7;
    AmdGpu::WalkType3Packets(dcb, [&](std::size_t, std::span<const u32> packet) {
        AmdGpu::Liverpool::ApplyStatePacket(serial, packet, hash, nullptr);
    });
    EXPECT_TRUE(other.reg_array == serial.reg_array);
    EXPECT_EQ(submission->end_state_hash, hash);
}

// The GPU thread's registers and hash at every draw of `dcb`, from `regs` and `hash`.
struct SerialDraw {
    std::unique_ptr<AmdGpu::RegisterFile> regs;
    u64 hash;
};
std::vector<SerialDraw> SerialReplay(const std::vector<u32>& dcb, AmdGpu::RegisterFile& regs,
                                     u64& hash) {
    std::vector<SerialDraw> draws;
    AmdGpu::WalkType3Packets(dcb, [&](std::size_t, std::span<const u32> packet) {
        AmdGpu::Liverpool::ApplyStatePacket(regs, packet, hash, nullptr);
        if (AmdGpu::IsDirectDraw(AmdGpu::Pm4Type3Header{packet[0]}.Opcode())) {
            draws.push_back({std::make_unique<AmdGpu::RegisterFile>(regs), hash});
        }
    });
    return draws;
}

// The slot's key, hash and stages equal what the builder gives on the GPU thread's registers.
void ExpectSlotMatches(const Vulkan::PreparedDraw& slot, const SerialDraw& serial,
                       const std::string& where) {
    ASSERT_EQ(slot.Status(), PreparedStatus::Prepared) << where;
    EXPECT_EQ(slot.state_hash, serial.hash) << where;
    const Vulkan::GraphicsPipelineKey key = TestSupport::FakeKeyBuilder::KeyOf(*serial.regs);
    EXPECT_TRUE(slot.key == key) << where;
    EXPECT_EQ(slot.key_hash, Vulkan::HashGraphicsPipelineKey(key)) << where;
    ASSERT_EQ(slot.stage_count, 2u) << where;
    const auto& r = serial.regs->reg_array;
    const u32 user_data[2] = {TestSupport::VsUserDataRegister, TestSupport::PsUserDataRegister};
    for (u32 i = 0; i < 2; ++i) {
        const Vulkan::PreparedStage& stage = slot.stages[i];
        ASSERT_EQ(stage.user_data_count, 16u) << where;
        EXPECT_TRUE(std::equal(stage.user_data, stage.user_data + 16, &r[user_data[i]])) << where;
        ASSERT_EQ(stage.buffer_count, 1u) << where;
        const std::array<u32, 4> vsharp{r[user_data[i] + 12], r[user_data[i] + 13],
                                        r[user_data[i] + 14], r[user_data[i] + 15]};
        const bool null_type = (vsharp[3] >> 30) != 0;
        const std::array<u32, 4> null_buffer{1, 0, 0, 0};
        EXPECT_EQ(stage.buffers[0], null_type ? null_buffer : vsharp) << where;
        ASSERT_EQ(stage.sampler_count, 1u) << where;
        EXPECT_EQ(stage.samplers[0][0], r[user_data[i] + 8] & ~0x1FFu) << where;
    }
}

TEST(DrawPreparationProperty, CheckpointsAndSlotsMatchASerialReplay) {
    ScopedEnv env{"ZQ_PREP_WORKERS", "3"};
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    DrawPreparation preparation{builder, reader};
    TestSupport::StreamGenerator generator{20261214};

    constexpr u32 Submissions = 12;
    std::vector<std::vector<u32>> streams;
    std::vector<std::shared_ptr<Submission>> submissions;
    for (u32 s = 0; s < Submissions; ++s) {
        streams.push_back(generator.Make(100 + generator.Uniform(600)));
        auto submission = preparation.MakeSubmission(streams.back());
        submission->sequence = s;
        submissions.push_back(std::static_pointer_cast<Submission>(submission));
        preparation.QueueSubmission(submission);
    }
    AmdGpu::RegisterFile regs = StartRegisters();
    u64 hash = 11;
    preparation.BeginSubmission(0, regs, hash);
    preparation.WaitIdle();

    for (u32 s = 0; s < Submissions; ++s) {
        const Submission& submission = *submissions[s];
        const std::vector<u32>& dcb = streams[s];
        ASSERT_EQ(submission.start_state_hash, hash);
        // Checkpoints: the delta applied to the submission's start state gives the serial state.
        const AmdGpu::RegisterFile start = regs;
        u64 start_hash = hash;
        AmdGpu::RegisterFile replay = start;
        std::size_t next_checkpoint = 1;
        AmdGpu::WalkType3Packets(dcb, [&](std::size_t position, std::span<const u32> packet) {
            if (next_checkpoint < submission.checkpoints.size() &&
                submission.checkpoints[next_checkpoint].position == position) {
                const auto& checkpoint = submission.checkpoints[next_checkpoint++];
                AmdGpu::RegisterFile rebuilt = start;
                Vulkan::ApplyRegisterDelta(checkpoint.delta, rebuilt);
                EXPECT_TRUE(rebuilt.reg_array == replay.reg_array) << s << " at " << position;
                EXPECT_EQ(checkpoint.state_hash, start_hash) << s << " at " << position;
            }
            AmdGpu::Liverpool::ApplyStatePacket(replay, packet, start_hash, nullptr);
        });
        EXPECT_EQ(next_checkpoint, submission.checkpoints.size()) << s;

        const std::vector<SerialDraw> serial = SerialReplay(dcb, regs, hash);
        ASSERT_EQ(serial.size(), submission.draw_count);
        EXPECT_EQ(submission.end_state_hash, hash);
        AmdGpu::RegisterFile end = start;
        Vulkan::ApplyRegisterDelta(submission.end_delta, end);
        EXPECT_TRUE(end.reg_array == regs.reg_array) << s;
        for (u32 k = 0; k < submission.draw_count; ++k) {
            ExpectSlotMatches(submission.slots[k], serial[k], fmt::format("{} draw {}", s, k));
        }
    }

    // The GPU thread takes the slots in order and folds consumed submissions into the rebase.
    for (u32 s = 0; s < Submissions; ++s) {
        if (s != 0) {
            preparation.BeginSubmission(s, regs, hash);
        }
        for (u32 k = 0; k < submissions[s]->draw_count; ++k) {
            EXPECT_EQ(preparation.NextPreparedDraw(), &submissions[s]->slots[k]);
        }
        EXPECT_EQ(preparation.NextPreparedDraw(), nullptr);
        preparation.EndSubmission();
    }
    EXPECT_TRUE(preparation.QueuedSequences().empty());
}

// A preparation whose scanner waits at a gate before scanning the submission `gated`.
struct GatedScanner {
    explicit GatedScanner(const char* workers = "2")
        : env{"ZQ_PREP_WORKERS", workers}, preparation{builder, reader,
                                                       DrawPreparation::Options{
                                                           .usable_cpus = 0,
                                                           .before_scan = [this](u64 sequence) {
                                                               {
                                                                   std::scoped_lock lock{mutex};
                                                                   scanned.push_back(sequence);
                                                               }
                                                               if (sequence == gated) {
                                                                   gate.wait();
                                                               }
                                                           }}} {}
    ~GatedScanner() { Open(); }

    void Open() {
        if (!opened) {
            opened = true;
            gate.count_down();
        }
    }
    std::vector<u64> Scanned() {
        std::scoped_lock lock{mutex};
        return scanned;
    }

    ScopedEnv env;
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    u64 gated = 0;
    std::latch gate{1};
    bool opened = false;
    std::mutex mutex;
    std::vector<u64> scanned;
    DrawPreparation preparation;
};

std::shared_ptr<Submission> Queue(DrawPreparation& preparation, const std::vector<u32>& dcb,
                                  u64 sequence) {
    auto submission = std::static_pointer_cast<Submission>(preparation.MakeSubmission(dcb));
    submission->sequence = sequence;
    preparation.QueueSubmission(submission);
    return submission;
}

// A stream that writes every register the preparation reads between two draws, in each way a
// state packet writes it, and writes it back: a packet setting it alone, a packet setting it with
// its neighbours (across block boundaries where it sits near one), the draw packets that set the
// draw initiator, and CLEAR_STATE. Workers that keep what they prepared compare only the blocks
// written since, so a write that escaped their tracking shows as a slot computed for other
// registers than the draw's.
class WriteEveryReadRegister {
public:
    explicit WriteEveryReadRegister(const AmdGpu::RegisterFile& start) : mirror_(start) {}

    void Draw() {
        Add({AmdGpu::MakeType3Header(Op::DrawIndexAuto, 2), 3, 2});
        ++draws_;
    }
    /// A SET packet of the register's space writing `values` from `first` on.
    void Set(u32 first, std::vector<u32> values) {
        const auto [op, base] = first >= 0xC000   ? std::pair{Op::SetUconfigReg, 0xC000u}
                                : first >= 0xA000 ? std::pair{Op::SetContextReg, 0xA000u}
                                                  : std::pair{Op::SetShReg, 0x2C00u};
        std::vector<u32> packet{AmdGpu::MakeType3Header(op, static_cast<u32>(values.size()) + 1),
                                first - base};
        packet.insert(packet.end(), values.begin(), values.end());
        Add(packet);
    }
    /// Changes `reg` alone between two draws and puts it back, with a draw after each write.
    void ChangeAlone(u32 reg) {
        const u32 saved = mirror_.reg_array[reg];
        Set(reg, {saved ^ 0x100});
        Draw();
        Set(reg, {saved});
        Draw();
    }
    /// The same through packets that also write the two registers before and after it, with
    /// their own values.
    void ChangeWithNeighbours(u32 reg) {
        const u32 first = reg - 2;
        std::vector<u32> values(mirror_.reg_array.begin() + first,
                                mirror_.reg_array.begin() + first + 5);
        const std::vector<u32> saved = values;
        values[2] ^= 0x10000;
        Set(first, values);
        Draw();
        Set(first, saved);
        Draw();
    }
    /// Draws whose packets set other draw initiators, then the first one again.
    void ChangeByDrawPackets() {
        Add({AmdGpu::MakeType3Header(Op::DrawIndex2, 5), 16, 0x1000, 0, 3, 6});
        Add({AmdGpu::MakeType3Header(Op::DrawIndexOffset2, 4), 16, 0, 3, 0x13});
        draws_ += 2;
        Draw();
    }
    /// CLEAR_STATE between two draws, then the programs set again, with a draw after each.
    void Clear() {
        const u32 ps = mirror_.reg_array[TestSupport::PsProgramRegister];
        const u32 vs = mirror_.reg_array[TestSupport::VsProgramRegister];
        Add({AmdGpu::MakeType3Header(Op::ClearState, 1), 0});
        Draw();
        Set(TestSupport::PsProgramRegister, {ps});
        Set(TestSupport::VsProgramRegister, {vs});
        Draw();
    }

    /// Draws up to the end of the current chunk of 48 draws, or a whole chunk when one just
    /// ended.
    void FillChunk() {
        do {
            Draw();
        } while (draws_ % DrawPreparation::DrawsPerChunk != 0);
    }

    const std::vector<u32>& Dcb() const { return dcb_; }
    u32 DrawCount() const { return draws_; }
    u32 Register(u32 reg) const { return mirror_.reg_array[reg]; }

private:
    void Add(const std::vector<u32>& packet) {
        u64 hash = 0;
        AmdGpu::Liverpool::ApplyStatePacket(mirror_, packet, hash, nullptr);
        dcb_.insert(dcb_.end(), packet.begin(), packet.end());
    }

    AmdGpu::RegisterFile mirror_;
    std::vector<u32> dcb_;
    u32 draws_ = 0;
};

// A preparation with `workers` workers over the deterministic key builder and reader.
struct FakePreparation {
    explicit FakePreparation(const char* workers) : env{"ZQ_PREP_WORKERS", workers} {}

    ScopedEnv env;
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    DrawPreparation preparation{builder, reader};
};

TEST(DrawPreparationProperty, EveryWriteOfARegisterReadReachesTheSlots) {
    FakePreparation fake{"2"};
    TestSupport::FakeKeyBuilder& builder = fake.builder;
    DrawPreparation& preparation = fake.preparation;

    AmdGpu::RegisterFile regs = StartRegisters();
    // Distinct values everywhere the computation reads, so that every change shows.
    for (u32 reg = 0x2C00; reg < 0x2D00; ++reg) {
        regs.reg_array[reg] = reg * 0x10001u;
    }
    for (u32 reg = 0xA080; reg < 0xA300; ++reg) {
        regs.reg_array[reg] = reg * 0x10003u;
    }
    regs.reg_array[Vulkan::ShaderStagesEnableRegister] = 0; // no tessellation
    regs.reg_array[TestSupport::PsProgramRegister] = 0x1000;
    regs.reg_array[TestSupport::VsProgramRegister] = 0x2000;
    std::vector<std::pair<u32, u32>> read{TestSupport::FakeKeyBuilder::ReadRanges.begin(),
                                          TestSupport::FakeKeyBuilder::ReadRanges.end()};
    const Vulkan::RegisterRanges own = Vulkan::PreparationOwnRegisters();
    read.insert(read.end(), own.begin(), own.end());

    WriteEveryReadRegister stream{regs};
    stream.Draw();
    for (const auto& [begin, end] : read) {
        for (u32 reg = begin; reg < end; ++reg) {
            if (reg == Vulkan::ShaderStagesEnableRegister) {
                continue; // its bit 0x100 is no stage: written below with the neighbours
            }
            stream.ChangeAlone(reg);
        }
    }
    for (const auto& [begin, end] : read) {
        for (u32 reg = begin; reg < end; ++reg) {
            stream.ChangeWithNeighbours(reg);
        }
    }
    stream.ChangeByDrawPackets();
    stream.Clear();
    stream.ChangeAlone(TestSupport::KeyContextRegister);

    const std::vector<u32>& dcb = stream.Dcb();
    auto submission = Queue(preparation, dcb, 0);
    u64 hash = 5;
    preparation.BeginSubmission(0, regs, hash);
    preparation.WaitIdle();

    const std::vector<SerialDraw> serial = SerialReplay(dcb, regs, hash);
    ASSERT_EQ(serial.size(), stream.DrawCount());
    ASSERT_EQ(submission->draw_count, stream.DrawCount());
    for (u32 k = 0; k < submission->draw_count; ++k) {
        ExpectSlotMatches(submission->slots[k], serial[k], fmt::format("draw {}", k));
    }
    // The workers did keep results: every write back repeats an earlier draw's registers.
    EXPECT_LT(builder.refreshes.load(), u64{submission->draw_count} * 2 / 3);
    for (u32 k = 0; k < submission->draw_count; ++k) {
        static_cast<void>(preparation.NextPreparedDraw());
    }
    preparation.EndSubmission();
}

// A worker that goes on to a later chunk, of the same submission or of the next one, keeps its
// register file and its remembered draws, and brings the file forward by a register delta alone
// (the checkpoint's, or the earlier submission's end delta once the rebase snapshot has passed
// it). The chunks in between, claimed beforehand so that the one worker skips them, write a
// register the preparation reads (every range's first and last one in turn), or CLEAR_STATE;
// the chunks after them repeat draws the worker remembers from before. A block the delta wrote
// that escaped the memo's tracking shows as a slot computed for the registers before the write.
TEST(DrawPreparationProperty, SkippedChunksWritesReachTheSlotsOfLaterChunks) {
    FakePreparation fake{"1"};
    TestSupport::FakeKeyBuilder& builder = fake.builder;
    DrawPreparation& preparation = fake.preparation;
    AmdGpu::RegisterFile regs = StartRegisters();
    regs.reg_array[Vulkan::ShaderStagesEnableRegister] = 0;

    // Chunk 0 and every even chunk: draws alone. Odd chunks: the writes, then draws.
    WriteEveryReadRegister first{regs};
    first.FillChunk();
    std::vector<u32> changed;
    for (const auto& [begin, end] : TestSupport::FakeKeyBuilder::ReadRanges) {
        changed.push_back(begin);
        changed.push_back(end - 1);
    }
    u32 previous = 0;
    for (const u32 reg : changed) {
        if (previous != 0) {
            first.Set(previous, {first.Register(previous) ^ 0x100});
        }
        first.Set(reg, {first.Register(reg) ^ 0x100});
        first.FillChunk();
        first.FillChunk();
        previous = reg;
    }
    first.Clear();
    first.FillChunk();
    first.FillChunk();
    // The last chunk is skipped too: the next submission starts from its writes.
    first.Set(TestSupport::KeyContextRegister + 5, {0x5005});
    first.FillChunk();
    const u32 chunks = first.DrawCount() / DrawPreparation::DrawsPerChunk;
    ASSERT_EQ(chunks % 2, 0u); // the last one odd

    // The second submission: a chunk of draws, then a skipped one with a write. The third starts
    // from that write.
    AmdGpu::RegisterFile second_regs = regs;
    u64 second_hash = 5;
    static_cast<void>(SerialReplay(first.Dcb(), second_regs, second_hash));
    WriteEveryReadRegister second{second_regs};
    second.FillChunk();
    second.Set(TestSupport::KeyContextRegister + 7, {0x7007});
    second.FillChunk();
    AmdGpu::RegisterFile third_regs = second_regs;
    u64 third_hash = second_hash;
    static_cast<void>(SerialReplay(second.Dcb(), third_regs, third_hash));
    WriteEveryReadRegister third{third_regs};
    third.FillChunk();

    // Compares every slot of the unclaimed chunks with the GPU thread's registers at its draw,
    // walking them once.
    const auto check = [](const Submission& submission, const std::vector<u32>& dcb,
                          AmdGpu::RegisterFile serial, u64 hash, const std::string& name) {
        u32 k = 0;
        AmdGpu::WalkType3Packets(dcb, [&](std::size_t, std::span<const u32> packet) {
            AmdGpu::Liverpool::ApplyStatePacket(serial, packet, hash, nullptr);
            if (!AmdGpu::IsDirectDraw(AmdGpu::Pm4Type3Header{packet[0]}.Opcode())) {
                return;
            }
            const std::string where = fmt::format("{} draw {}", name, k);
            if ((k / DrawPreparation::DrawsPerChunk) % 2 == 0) {
                ExpectSlotMatches(submission.slots[k],
                                  {std::make_unique<AmdGpu::RegisterFile>(serial), hash}, where);
            } else {
                EXPECT_EQ(submission.slots[k].Status(), PreparedStatus::Pending) << where;
            }
            ++k;
        });
        EXPECT_EQ(k, submission.draw_count) << name;
    };

    // Queued with the chunks claimed that the worker is to skip.
    const auto queue = [&](const std::vector<u32>& dcb, u64 sequence) {
        auto submission = std::static_pointer_cast<Submission>(preparation.MakeSubmission(dcb));
        submission->sequence = sequence;
        for (u32 chunk = 1; chunk < submission->ChunkCount(); chunk += 2) {
            submission->group_flags[chunk] = 1;
        }
        preparation.QueueSubmission(submission);
        return submission;
    };
    const auto pass = [&](const Submission& submission, const AmdGpu::RegisterFile& at, u64 hash) {
        preparation.BeginSubmission(submission.sequence, at, hash);
        for (u32 k = 0; k < submission.draw_count; ++k) {
            static_cast<void>(preparation.NextPreparedDraw());
        }
        preparation.EndSubmission();
    };

    auto submission = queue(first.Dcb(), 0);
    preparation.BeginSubmission(0, regs, 5);
    preparation.WaitIdle();
    check(*submission, first.Dcb(), regs, 5, "first");
    // Each even chunk repeats the draws before it but for the write: most draws are remembered.
    EXPECT_LT(builder.refreshes.load(), u64{chunks});

    // The worker reaches the second submission by the first one's end delta, with the rebase
    // snapshot still at the first one's start.
    auto next = queue(second.Dcb(), 1);
    preparation.WaitIdle();
    check(*next, second.Dcb(), second_regs, second_hash, "second");
    // The GPU thread passes both: the rebase snapshot moves to the third one's start, which the
    // worker reaches from its own file by the second one's end delta.
    for (u32 k = 0; k < submission->draw_count; ++k) {
        static_cast<void>(preparation.NextPreparedDraw());
    }
    preparation.EndSubmission();
    pass(*next, second_regs, second_hash);
    ASSERT_EQ(preparation.QueuedSequences(), std::vector<u64>{});
    auto last = queue(third.Dcb(), 2);
    preparation.WaitIdle();
    check(*last, third.Dcb(), third_regs, third_hash, "third");
    pass(*last, third_regs, third_hash);
}

// Once the preparation is idle, neither the scanner nor a worker holds a submission any more, so
// the GPU thread's end of it frees it. On one CPU the thread that waits preempts these
// low-priority threads as soon as they wake it: a reference they dropped only afterwards is seen.
TEST(DrawPreparationGpuThread, AnIdlePreparationHoldsOnlyTheQueuedReference) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    ASSERT_TRUE(TestSupport::PinToFirstUsableCpu());
    {
        const ScopedEnv env{"ZQ_PREP_WORKERS", "2"};
        TestSupport::FakeKeyBuilder builder;
        TestSupport::FakeDescriptorReader reader;
        DrawPreparation preparation{builder, reader, {}};
        const AmdGpu::RegisterFile regs = StartRegisters();
        Queue(preparation, Draws(1), 0);
        preparation.BeginSubmission(0, regs, 1);
        preparation.EndSubmission();
        // Each round is one chance for the kernel to switch at that moment: 20 of them.
        for (u64 sequence = 1; sequence <= 20; ++sequence) {
            const u32 draws = sequence % 2 != 0 ? 0 : 100;
            SCOPED_TRACE(fmt::format("submission {}, {} draws", sequence, draws));
            const std::vector<u32> dcb =
                draws != 0
                    ? Draws(draws)
                    : std::vector<u32>{AmdGpu::MakeType3Header(Op::SetContextReg, 2), 0x100, 7};
            const auto submission = Queue(preparation, dcb, sequence);
            preparation.WaitIdle();
            EXPECT_EQ(submission.use_count(), 2); // this test's and the queue's
            preparation.BeginSubmission(sequence, regs, 1);
            preparation.EndSubmission();
            EXPECT_EQ(submission.use_count(), 1);
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

TEST(DrawPreparationGpuThread, PassedDrawsAndOlderSubmissionsStayPending) {
    GatedScanner g;
    const std::vector<u32> dcb = Draws(100);
    const auto older = Queue(g.preparation, dcb, 0);
    const auto current = Queue(g.preparation, dcb, 1);
    const AmdGpu::RegisterFile regs = StartRegisters();
    g.preparation.BeginSubmission(0, regs, 1);
    g.preparation.EndSubmission();
    g.preparation.BeginSubmission(1, regs, 1); // not the real state: nothing compares it here
    for (u32 k = 0; k < 16; ++k) {
        g.preparation.NextPreparedDraw();
    }
    g.Open();
    g.preparation.WaitIdle();
    for (u32 k = 0; k < 100; ++k) {
        EXPECT_EQ(older->slots[k].Status(), PreparedStatus::Pending) << k;
        EXPECT_EQ(current->slots[k].Status(),
                  k < 16 ? PreparedStatus::Pending : PreparedStatus::Prepared)
            << k;
    }
}

// A submission's slot array goes back to the preparation's pool when the submission is dropped;
// a later submission that fits takes it with every slot it uses Pending again, whatever the
// earlier one's workers left there. A larger one gets a new array; the pool keeps the two largest.
TEST(DrawPreparationGpuThread, PooledSlotArraysComeBackPending) {
    const ScopedEnv env{"ZQ_PREP_WORKERS", "1"};
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    DrawPreparation preparation{builder, reader, {}};
    const Vulkan::PreparedDraw* first_array = nullptr;
    {
        const auto made = std::static_pointer_cast<Submission>(
            preparation.MakeSubmission(Draws(100)));
        first_array = made->slots.get();
        for (u32 k = 0; k < 100; ++k) {
            made->slots[k].status.store(k % 3 == 0 ? PreparedStatus::Unavailable
                                                   : PreparedStatus::Prepared);
        }
    }
    EXPECT_THAT(preparation.SlotPool().KeptCapacities(), testing::ElementsAre(100u));
    {
        const auto reused = std::static_pointer_cast<Submission>(
            preparation.MakeSubmission(Draws(60)));
        EXPECT_EQ(reused->slots.get(), first_array);
        EXPECT_EQ(reused->slot_capacity, 100u);
        EXPECT_TRUE(preparation.SlotPool().KeptCapacities().empty());
        for (u32 k = 0; k < 60; ++k) {
            EXPECT_EQ(reused->slots[k].Status(), PreparedStatus::Pending) << k;
        }
        const auto larger = std::static_pointer_cast<Submission>(
            preparation.MakeSubmission(Draws(150)));
        EXPECT_NE(larger->slots.get(), first_array);
        EXPECT_EQ(larger->slot_capacity, 150u);
        const auto smaller = std::static_pointer_cast<Submission>(
            preparation.MakeSubmission(Draws(20)));
        EXPECT_EQ(smaller->slot_capacity, 20u);
        const auto empty = std::static_pointer_cast<Submission>(
            preparation.MakeSubmission(std::vector<u32>{AmdGpu::MakeType3Header(Op::Nop, 1), 0}));
        EXPECT_EQ(empty->draw_count, 0u);
    }
    // Dropped in reverse order: 20, 150, 100 (and the empty one, which is never kept).
    EXPECT_THAT(preparation.SlotPool().KeptCapacities(),
                testing::UnorderedElementsAre(100u, 150u));
}

TEST(DrawPreparationGpuThread, LagRuleMovesTheScannerToTheGpuThread) {
    GatedScanner g;
    std::vector<std::shared_ptr<Submission>> queued;
    for (u64 s = 0; s <= 70; ++s) {
        queued.push_back(Queue(g.preparation, Draws(3), s));
    }
    g.preparation.BeginSubmission(0, StartRegisters(), 1);
    g.preparation.EndSubmission();
    // The scanner sits in submission 0; the GPU thread starts 70 with a state of its own.
    ASSERT_TRUE(Eventually([&] { return !g.Scanned().empty(); }));
    AmdGpu::RegisterFile own = StartRegisters();
    own.reg_array[TestSupport::KeyContextRegister + 5] = 0xABCD;
    g.preparation.BeginSubmission(70, own, 99);
    EXPECT_EQ(g.preparation.RebaseCount(), 1u);
    EXPECT_THAT(g.preparation.QueuedSequences(), testing::ElementsAre(70));
    g.Open();
    g.preparation.WaitIdle();
    EXPECT_THAT(g.Scanned(), testing::ElementsAre(0, 70));
    const Submission& last = *queued[70];
    EXPECT_EQ(last.start_state_hash, 99u);
    u64 hash = 99;
    const std::vector<SerialDraw> serial = SerialReplay(Draws(3), own, hash);
    for (u32 k = 0; k < 3; ++k) {
        ExpectSlotMatches(last.slots[k], serial[k], fmt::format("draw {}", k));
    }
    for (u64 s = 1; s < 70; ++s) {
        EXPECT_EQ(queued[s]->slots[0].Status(), PreparedStatus::Pending) << s;
    }

    // Not lagging by more than 64: no rebase.
    GatedScanner near;
    for (u64 s = 0; s <= 64; ++s) {
        Queue(near.preparation, Draws(1), s);
    }
    near.preparation.BeginSubmission(0, StartRegisters(), 1);
    near.preparation.BeginSubmission(64, StartRegisters(), 1);
    EXPECT_EQ(near.preparation.RebaseCount(), 0u);
    EXPECT_EQ(near.preparation.QueuedSequences().size(), 65u);
}

TEST(DrawPreparationGpuThread, DisabledBitsForNullDrawsAndWholeSubmissions) {
    const std::vector<u32> dcb = TestSupport::StreamGenerator{7}.Make(900);
    const auto run = [&dcb](u64 disabled) {
        ScopedDisabledBits bits{disabled};
        GatedScanner g{"3"};
        const auto submission = Queue(g.preparation, dcb, 0);
        g.preparation.BeginSubmission(0, StartRegisters(), 5);
        // Everything is prepared before the GPU thread moves.
        g.Open();
        g.preparation.WaitIdle();
        std::vector<const Vulkan::PreparedDraw*> given;
        for (u32 k = 0; k < submission->draw_count; ++k) {
            given.push_back(g.preparation.NextPreparedDraw());
        }
        g.preparation.EndSubmission();
        return std::make_pair(submission, given);
    };
    const auto [normal, normal_given] = run(0);
    const auto [nulls, nulls_given] = run(DrawPreparation::NoPreparedDrawsMask);
    const auto [whole, whole_given] = run(u64{1} << DrawPreparation::WholeSubmissionBit);
    ASSERT_GT(normal->draw_count, 96u);
    for (u32 k = 0; k < normal->draw_count; ++k) {
        EXPECT_EQ(normal_given[k], &normal->slots[k]);
        EXPECT_EQ(nulls_given[k], nullptr);
        EXPECT_EQ(whole_given[k], &whole->slots[k]);
        for (const auto* slot : {&nulls->slots[k], &whole->slots[k]}) {
            ASSERT_EQ(slot->Status(), PreparedStatus::Prepared) << k;
            EXPECT_EQ(slot->state_hash, normal->slots[k].state_hash) << k;
            EXPECT_TRUE(slot->key == normal->slots[k].key) << k;
            EXPECT_EQ(slot->key_hash, normal->slots[k].key_hash) << k;
        }
    }
    EXPECT_TRUE(std::all_of(whole->group_flags.begin(), whole->group_flags.end(),
                            [](u8 flag) { return flag == 1; }));
}

} // namespace
