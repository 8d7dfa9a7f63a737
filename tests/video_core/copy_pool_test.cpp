// The copy worker pool: worker counts from ZQ_COPY_THREADS and the CPU count, worker names, the
// order of completions, lists of jobs queued at once, draining, parallel loops from two threads at once, the batch limits, a
// batch left at thread end, bit 17, a pool without workers, small copies through a recorder, and
// guest copies from pages the game cannot read.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/startup_switches.h"
#include "common/thread.h"
#include "support/handoff.h"
#include "support/thread_names.h"
#include "core/memory/memory_test_util.h"
#include "video_core/copy_pool.h"

namespace {

using ZqCopy::Item;
using ZqCopy::Job;
using ZqCopy::Pool;

/// Sets bits of the live disabled-optimisations mask for a scope.
class ScopedMask {
public:
    // fetch_or returns the mask as it was before the bits were added, so `old` keeps bits that
    // were already set and the destructor puts them back. Passing 0 changes nothing.
    explicit ScopedMask(u64 bits)
        : old(Common::GetDisabledOptimizationsMask().live.fetch_or(bits)) {}
    // Stores the whole saved mask instead of clearing the added bits, so any other change made to
    // the mask during the scope is lost. Nested scopes must therefore end in reverse order.
    ~ScopedMask() { Common::GetDisabledOptimizationsMask().live.store(old); }

private:
    u64 old;
};

using TestSupport::Eventually;
using Gate = TestSupport::SpinGate;
using Events = TestSupport::EventLog;

// Copy items that copy host bytes (source is a host address) and count where they ran.
std::atomic<int> host_copies{0};
// The count goes up after the bytes are written, so an item that has been counted has also been
// copied.
void HostCopy(Item& item) {
    std::memcpy(item.destination, reinterpret_cast<const void*>(item.source), item.size);
    host_copies.fetch_add(1);
}
// The item only points at both buffers. A batched item may be copied much later, so the buffers
// must stay alive until a Drain has returned.
Item HostItem(const void* source, void* destination, u64 size) {
    Item item;
    item.copy = &HostCopy;
    item.source = reinterpret_cast<VAddr>(source);
    item.destination = static_cast<u8*>(destination);
    item.size = size;
    return item;
}

TEST(CopyPoolWorkers, CountFromTheSwitchOrTheCpus) {
    struct Row {
        const char* copy_threads;
        u32 cpus;
        u32 workers;
    };
    // A set switch gives its leading number, held to 0..16: "40" gives 16 even on one CPU, " 5x"
    // gives 5, and text without a number gives 0. Unset, the rows fit a quarter of the CPUs,
    // rounded down and held to 1..4: 7 CPUs give 1, 15 give 3, 64 give 4.
    const Row rows[]{
        {"0", 64, 0},     {"-1", 64, 0},   {"x", 64, 0},    {"", 64, 0},      {"40", 1, 16},
        {"3", 64, 3},     {"16", 2, 16},   {" 5x", 2, 5},   {"99999999999", 2, 16},
        {nullptr, 1, 1},  {nullptr, 2, 1}, {nullptr, 3, 1}, {nullptr, 7, 1},  {nullptr, 8, 2},
        {nullptr, 12, 3}, {nullptr, 15, 3}, {nullptr, 16, 4}, {nullptr, 64, 4},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ZqCopy::WorkerCountFor(row.copy_threads, row.cpus), row.workers)
            << (row.copy_threads != nullptr ? row.copy_threads : "unset") << " on " << row.cpus;
    }
}

// The process pool reads ZQ_COPY_THREADS once, at its first use: each case in a fresh process.
TEST(CopyPoolWorkers, TheProcessPoolReadsTheSwitchAtFirstUse) {
    TestSupport::FreshProcess fresh;
    struct Row {
        const char* copy_threads;
        int workers; // -1: as the usable CPU count gives
    };
    for (const Row row : {Row{"0", 0}, Row{"-1", 0}, Row{"x", 0}, Row{"40", 16}, Row{nullptr, -1}}) {
        // The body runs in the child, so it reports through its exit code. The variable has to be
        // set before the first GetPool call there. The unset case works out its expected count in
        // the child, because it depends on the machine's CPUs.
        EXPECT_EXIT(
            {
                TestSupport::SetEnv("ZQ_COPY_THREADS", row.copy_threads);
                const u32 expected = row.workers >= 0
                                         ? static_cast<u32>(row.workers)
                                         : ZqCopy::WorkerCountFor(nullptr,
                                                                  Common::GetUsableCpuCount());
                Pool& pool = ZqCopy::GetPool();
                bool ok = pool.WorkerCount() == expected && &pool == &ZqCopy::GetPool();
                // Without workers a job runs at once and a drain returns at once.
                bool ran = false;
                ZqCopy::Submit(Job{[&ran] { ran = true; }});
                ZqCopy::Drain();
                ok = ok && ran;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (row.copy_threads != nullptr ? row.copy_threads : "unset");
    }
}

std::set<std::string> CopyThreadNames() {
    std::set<std::string> names;
    for (const std::string& name : TestSupport::ThreadNames()) {
        // rfind with position 0 can match only at the start of the name, which makes this a prefix
        // test.
        if (name.rfind("zq:Copy", 0) == 0) {
            names.insert(name);
        }
    }
    return names;
}

TEST(CopyPoolWorkers, WorkersAreNamedByIndex) {
    Pool pool{3};
    const std::set<std::string> expected{"zq:Copy0", "zq:Copy1", "zq:Copy2"};
    // Polls, so the test does not rely on the workers having their names by the time the
    // constructor returns. It looks for a subset because workers of another pool in this process
    // would share the prefix. std::includes needs sorted ranges, which std::set provides.
    EXPECT_TRUE(Eventually([&] {
        const std::set<std::string> names = CopyThreadNames();
        return std::includes(names.begin(), names.end(), expected.begin(), expected.end());
    }));
    EXPECT_EQ(pool.WorkerCount(), 3u);
}

TEST(CopyPool, RunAfterQueuedRunsAtOnceWhenIdleElseInCallOrderBehindTheJobs) {
    Pool pool{2};
    Events events;
    // With nothing queued the completion runs inside the call, on the calling thread, so the log
    // can be checked at once without waiting.
    pool.RunAfterQueued(Common::UniqueFunction<void>{[&] { events.Add("idle"); }});
    ASSERT_EQ(events.Names(), std::vector<std::string>{"idle"});
    EXPECT_EQ(events.threads[0], std::this_thread::get_id());

    Gate gate;
    std::thread::id job_thread;
    pool.Submit(Job{[&] {
        gate.Pass();
        job_thread = std::this_thread::get_id();
        events.Add("job");
    }});
    // Waits until a worker is inside the job, not merely until the job is queued. From here the
    // gate holds that job unfinished while the completions are added.
    ASSERT_TRUE(Eventually([&] { return gate.entered.load(); }));
    pool.RunAfterQueued(Common::UniqueFunction<void>{[&] { events.Add("first"); }});
    pool.RunAfterQueued(Common::UniqueFunction<void>{[&] { events.Add("second"); }});
    // Only "idle" may be in the log. The second worker is free at this point, so what holds the
    // completions back is the unfinished job and not a lack of threads.
    EXPECT_EQ(events.Names().size(), 1u) << "a completion ran before the job it waits for";
    gate.open.store(true);
    ASSERT_TRUE(Eventually([&] { return events.Names().size() == 4; }));
    EXPECT_EQ(events.Names(), (std::vector<std::string>{"idle", "job", "first", "second"}));
    // Index 2 is "first", after "idle" and "job". A completion that had to wait runs on the worker
    // whose job was the last one it waited for.
    EXPECT_EQ(events.threads[2], job_thread) << "not run by the thread that finished the job";
    // `gate`, `job_thread` and `events` are destroyed before `pool`, so no job or completion may
    // still be using them when the test returns.
    pool.Drain();
}

TEST(CopyPool, DrainRunsTheCallersBatchFirstThenWaitsForEveryJob) {
    Pool pool{2};
    std::vector<u8> source(64 * 1024, 0x5C);
    std::vector<u8> destination(source.size(), 0);
    const int before = host_copies.load();
    for (u64 i = 0; i < 16; ++i) {
        // 16 items of 4 KiB make 64 KiB, below both the item limit and the byte limit of a batch,
        // so all of them stay in this thread's batch until the Drain.
        pool.BatchCopy(HostItem(source.data() + i * 4096, destination.data() + i * 4096, 4096));
    }
    ASSERT_EQ(pool.ThreadBatchSize(), 16u);
    std::atomic<int> jobs_done{0};
    for (int i = 0; i < 200; ++i) {
        pool.Submit(Job{[&jobs_done] { jobs_done.fetch_add(1); }});
    }
    std::thread::id batch_thread;
    pool.BatchCopy(Item{[](Item&) {}, nullptr, 0, nullptr, 0, nullptr});
    // Uses the destination field to carry the address of `batch_thread`, and the copy function
    // writes its thread's id there. With size 0 the item adds nothing to the batch's byte total.
    pool.BatchCopy(Item{[](Item& item) {
                            *reinterpret_cast<std::thread::id*>(item.destination) =
                                std::this_thread::get_id();
                        },
                        nullptr, 0, reinterpret_cast<u8*>(&batch_thread), 0, nullptr});
    pool.Drain();
    // The caller's own id shows that Drain ran the batch itself and did not hand it to a worker.
    EXPECT_EQ(batch_thread, std::this_thread::get_id());
    EXPECT_EQ(pool.ThreadBatchSize(), 0u);
    EXPECT_EQ(jobs_done.load(), 200);
    // Compared with the earlier value because the counter is shared by the whole process and other
    // tests raise it too.
    EXPECT_EQ(host_copies.load() - before, 16);
    EXPECT_EQ(destination, source);
}

TEST(CopyPool, TwoThreadsCanRunParallelLoopsAtOnce) {
    Pool pool{3};
    constexpr u64 Count = 5000;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> hits_a(Count);
        std::vector<std::atomic<int>> hits_b(Count);
        std::atomic<bool> a_done{false};
        std::atomic<bool> b_complete{true};
        std::thread other{[&] {
            // ParallelFor returns only when every index has run, so the hits can be checked
            // straight away. Exactly 1 per index means that none was skipped and none ran twice,
            // even with the other thread's loop in the same pool.
            pool.ParallelFor(Count, [&](u64 i) { hits_b[i].fetch_add(1); });
            for (const auto& hit : hits_b) {
                b_complete = b_complete && hit.load() == 1;
            }
        }};
        pool.ParallelFor(Count, [&](u64 i) { hits_a[i].fetch_add(1); });
        a_done = std::all_of(hits_a.begin(), hits_a.end(),
                             [](const std::atomic<int>& hit) { return hit.load() == 1; });
        // The join must come before the assertions: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process. The other thread also uses
        // `hits_b` and `b_complete` until it finishes.
        other.join();
        ASSERT_TRUE(a_done.load()) << "round " << round;
        ASSERT_TRUE(b_complete.load()) << "round " << round;
    }
    bool ran = false;
    pool.ParallelFor(0, [&ran](u64) { ran = true; });
    EXPECT_FALSE(ran);
    // A parallel body sees the in-job flag; the caller's flag is back afterwards.
    std::atomic<int> in_job{0};
    // All 64 calls must see the flag, including any that the calling thread runs itself. It must
    // be clear again afterwards, because a Drain by a thread that is inside a job stops the
    // process.
    pool.ParallelFor(64, [&](u64) { in_job.fetch_add(ZqCopy::InJob() ? 1 : 0); });
    EXPECT_EQ(in_job.load(), 64);
    EXPECT_FALSE(ZqCopy::InJob());
}

TEST(CopyPool, BatchesHoldUpTo255ItemsAndLessThan512KiB) {
    Pool pool{1};
    // Jobs may run at the same time: every item writes its own part of the destination.
    constexpr u64 KiB = 1024;
    std::vector<u8> source(512 * KiB, 0x77);
    std::vector<u8> destination(2048 * KiB, 0);
    for (u64 i = 0; i < 255; ++i) {
        // 255 items of 1 KiB are well below 512 KiB, so only the item count matters here. The next
        // item is the 256th and empties the batch.
        pool.BatchCopy(HostItem(source.data(), destination.data() + i * KiB, KiB));
    }
    EXPECT_EQ(pool.ThreadBatchSize(), 255u);
    pool.BatchCopy(HostItem(source.data(), destination.data() + 255 * KiB, KiB));
    EXPECT_EQ(pool.ThreadBatchSize(), 0u) << "the 256th item did not flush";
    // One byte short of 512 KiB is still held. The single byte that follows brings the total to
    // exactly 512 KiB and flushes, so the limit is reached at equality.
    pool.BatchCopy(HostItem(source.data(), destination.data() + 256 * KiB, 512 * KiB - 1));
    EXPECT_EQ(pool.ThreadBatchSize(), 1u);
    pool.BatchCopy(HostItem(source.data(), destination.data() + 768 * KiB - 1, 1));
    EXPECT_EQ(pool.ThreadBatchSize(), 0u) << "512 KiB in two items did not flush";
    pool.BatchCopy(HostItem(source.data(), destination.data() + 1024 * KiB, 512 * KiB));
    EXPECT_EQ(pool.ThreadBatchSize(), 0u) << "one item of 512 KiB did not flush";
    // Flushed batches may still be running on the worker, so the destination can be compared only
    // after this.
    pool.Drain();
    std::vector<u8> expected(destination.size(), 0);
    // The first 256 KiB, the large item and the single byte join up to cover 0 to 768 KiB without
    // a gap. The last item covers 1024 to 1536 KiB. Everything else must still be zero.
    std::fill(expected.begin(), expected.begin() + 768 * KiB, 0x77);
    std::fill(expected.begin() + 1024 * KiB, expected.begin() + 1536 * KiB, 0x77);
    EXPECT_TRUE(destination == expected);
}

TEST(CopyPool, ABatchLeftAtThreadEndIsCopied) {
    Pool pool{2};
    std::vector<u8> source(3 * 4096, 0x42);
    std::vector<u8> destination(source.size(), 0);
    std::thread producer{[&] {
        for (u64 i = 0; i < 3; ++i) {
            pool.BatchCopy(HostItem(source.data() + i * 4096, destination.data() + i * 4096, 4096));
        }
        // Shows that nothing was flushed while the producer ran, so the copies checked below can
        // come only from the handling of its batch at thread end.
        EXPECT_EQ(pool.ThreadBatchSize(), 3u);
    }};
    // Joining first matters: the batch is dealt with as the producer ends, and a Drain made
    // earlier could return before that.
    producer.join();
    pool.Drain();
    EXPECT_EQ(destination, source);
}

TEST(CopyPool, SubmitAllQueuesItsJobsAsOneGroupOfSubmits) {
    Pool pool{2};
    Gate gate;
    std::atomic<int> done{0};
    std::mutex threads_mutex;
    std::set<std::thread::id> threads;
    std::vector<Job> jobs;
    for (int i = 0; i < 8; ++i) {
        jobs.push_back(Job{[&, i] {
            // Job 0 keeps one worker busy, so the other seven jobs can finish only if the second
            // worker takes them from the same list.
            if (i == 0) {
                gate.Pass();
            }
            {
                std::scoped_lock lock{threads_mutex};
                threads.insert(std::this_thread::get_id());
            }
            done.fetch_add(1);
        }});
    }
    pool.SubmitAll(std::move(jobs));
    ASSERT_TRUE(Eventually([&] { return gate.entered.load(); }));
    // A completion queued now waits for every job of the list, the held one included.
    std::atomic<int> done_at_completion{-1};
    pool.RunAfterQueued(
        Common::UniqueFunction<void>{[&] { done_at_completion.store(done.load()); }});
    ASSERT_TRUE(Eventually([&] { return done.load() == 7; }))
        << "the other worker did not take the rest of the list";
    // Seven of the eight jobs are done and the completion still has not run, since it waits for
    // the whole list.
    EXPECT_EQ(done_at_completion.load(), -1);
    gate.open.store(true);
    pool.Drain();
    EXPECT_EQ(done.load(), 8);
    // Read straight after Drain, so Drain has to wait for the completion as well as for the jobs.
    // The value 8 shows that the completion ran after the last job.
    EXPECT_EQ(done_at_completion.load(), 8);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id())) << "a job ran on the submitter";
    // An empty list must leave nothing pending, or the Drain after it would never return.
    pool.SubmitAll({});
    pool.Drain();
}

TEST(CopyPool, SubmitAllRunsTheListInOrderOnTheCallerWithoutWorkersOrWithBit17) {
    for (const bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bit 17" : "no workers");
        Pool pool{bypass ? 2u : 0u};
        const u64 bits = bypass ? ZqCopy::PoolBypassBit : 0;
        ScopedMask mask{bits};
        // Plain vectors without a lock, checked without a Drain: this holds only because each job
        // runs on the caller before SubmitAll returns.
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::vector<Job> jobs;
        for (int i = 0; i < 3; ++i) {
            jobs.push_back(Job{[&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            }});
        }
        pool.SubmitAll(std::move(jobs));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    }
}

TEST(CopyPool, Bit17RunsEveryJobOnItsCaller) {
    Pool pool{2};
    ScopedMask mask{ZqCopy::PoolBypassBit};
    std::thread::id ran_on;
    pool.Submit(Job{[&ran_on] { ran_on = std::this_thread::get_id(); }});
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // The bit only routes jobs past the workers; the pool still has both of them and reports them.
    EXPECT_EQ(pool.WorkerCount(), 2u);
    u8 byte = 0x11;
    u8 copy = 0;
    // With the bit set the copy is made inside the call and does not enter the batch, so the byte
    // is there without a Drain.
    ZqCopy::SmallGuestCopy(pool, nullptr, HostItem(&byte, &copy, 1));
    EXPECT_EQ(copy, 0x11);
    EXPECT_EQ(pool.ThreadBatchSize(), 0u);
}

TEST(CopyPool, WithoutWorkersEverythingRunsOnTheCaller) {
    Pool pool{0};
    EXPECT_FALSE(pool.HasWorkers());
    bool ran = false;
    pool.Submit(Job{[&ran] { ran = true; }});
    EXPECT_TRUE(ran);
    u8 byte = 0x22;
    u8 copy = 0;
    ZqCopy::SmallGuestCopy(pool, nullptr, HostItem(&byte, &copy, 1));
    EXPECT_EQ(copy, 0x22);
    std::vector<u64> seen;
    // The unguarded push_back and the expected order 0 to 3 both rely on the loop running on this
    // thread alone.
    pool.ParallelFor(4, [&seen](u64 i) { seen.push_back(i); });
    EXPECT_EQ(seen, (std::vector<u64>{0, 1, 2, 3}));
    pool.Drain();
    bool after = false;
    pool.RunAfterQueued(Common::UniqueFunction<void>{[&after] { after = true; }});
    EXPECT_TRUE(after);
}

/// A recorder that keeps what it was given and claims a record thread.
class FakeRecorder final : public ZqCopy::HostCopyRecorder {
public:
    bool RecordsThroughRecordThread() const override { return deferred; }
    // Only stores the item and never calls its copy function, so no bytes move on this route.
    void RecordHostCopy(const Item& item) override { recorded.push_back(item); }
    bool deferred = true;
    std::vector<Item> recorded;
};

TEST(CopyPool, SmallCopiesGoToTheRecordThreadUnlessBit4Or19IsSet) {
    Pool pool{1};
    FakeRecorder recorder;
    u8 byte = 0x33;
    u8 copy = 0;
    const Item item = HostItem(&byte, &copy, 1);
    ZqCopy::SmallGuestCopy(pool, &recorder, item);
    ASSERT_EQ(recorder.recorded.size(), 1u);
    EXPECT_EQ(recorder.recorded[0].destination, &copy);
    EXPECT_EQ(pool.ThreadBatchSize(), 0u);
    // Each bit is tested alone, as the mask is restored at the end of each pass. The recorder
    // stays at the one item from the first call, and the Drain empties the batch so that the next
    // pass starts from 0 again.
    for (const u64 bit : {ZqCopy::NoDeferredRecordingBit, ZqCopy::NoRecordThreadCopyBit}) {
        ScopedMask mask{bit};
        ZqCopy::SmallGuestCopy(pool, &recorder, item);
        EXPECT_EQ(recorder.recorded.size(), 1u) << bit;
        EXPECT_EQ(pool.ThreadBatchSize(), 1u) << bit;
        pool.Drain();
    }
    recorder.deferred = false;
    ZqCopy::SmallGuestCopy(pool, &recorder, item);
    EXPECT_EQ(pool.ThreadBatchSize(), 1u);
    pool.Drain();
    // The recorder never copies, so this byte arrived through the batches that were drained.
    EXPECT_EQ(copy, 0x33);
}

TEST(CopyPoolDeathTest, DrainInsideAPoolJobStops) {
    // A job counts as unfinished while its body runs, so a Drain inside it would wait for itself
    // forever. The pool ends the process with a message and code 23 instead. The outer Drain gives
    // the worker time to get there.
    EXPECT_EXIT(
        {
            Pool pool{1};
            pool.Submit(Job{[&pool] { pool.Drain(); }});
            pool.Drain();
        },
        ::testing::ExitedWithCode(23), "ZqCopy::Drain called from inside a copy-pool job");
}

/// Guest memory in a placement window where this process has nothing mapped.
class GuestCopyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = MemoryTest::FreeRange(0x10000000);
        Core::MemoryManager::Instance().SetPlacementWindowForTests(window_, window_ + 0x10000000);
    }
    // Every test maps at the same fixed address, so mappings must be gone before each test as well
    // as after it.
    void SetUp() override { Core::MemoryManager::Instance().ResetForTests(); }
    void TearDown() override { Core::MemoryManager::Instance().ResetForTests(); }
    static inline u64 window_ = 0;
};

TEST_F(GuestCopyTest, ACopyFromAnInaccessiblePageSucceedsWithoutAFault) {
    constexpr u64 Size = 0x10000;
    u64 address = window_;
    ASSERT_EQ(Core::MemoryManager::Instance().MapFlexible(&address, Size, 0x03,
                                                          GuestMemory::MapFixed),
              0);
    std::vector<u8> pattern(Size);
    for (u64 i = 0; i < Size; ++i) {
        // The pattern repeats only every 256 bytes, and 0x1234 is not a multiple of 256, so a copy
        // that ignored the offset would not match.
        pattern[i] = static_cast<u8>(i * 7);
    }
    // The data has to go in before mprotect takes away access to these addresses.
    ASSERT_TRUE(GuestMemory::Write(address, pattern.data(), Size));
    // As the page tracking leaves a page the GPU wrote: no access for the game.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(address), Size, PROT_NONE), 0);

    // Each case on a fresh thread: first without a cached span (through GuestMemory::Read),
    // then with the span that copy cached (through its host-view base).
    for (const u64 offset : {u64{0}, u64{0x1234}}) {
        std::vector<u8> first(0x2000, 0);
        std::vector<u8> second(0x2000, 0);
        std::thread worker{[&] {
            Item item{&ZqCopy::CopyGuestToStaging, nullptr, address + offset, first.data(),
                      first.size(), nullptr};
            item.copy(item);
            const auto& span = GuestMemory::ThreadLastAccessibleSpan();
            // The cached span begins at the start of the mapping even when the copy began at
            // offset 0x1234, so it serves later copies from elsewhere in the mapping.
            EXPECT_EQ(span.start, address);
            EXPECT_NE(span.host, nullptr);
            item.destination = second.data();
            item.copy(item);
        }};
        worker.join();
        EXPECT_TRUE(std::equal(first.begin(), first.end(), pattern.begin() + offset)) << offset;
        EXPECT_EQ(second, first) << offset;
    }
    // Past the mapping: zeros, no fault.
    std::vector<u8> tail(0x2000, 0xEE);
    // Starts 0x1000 bytes before the end of the mapping and asks for 0x2000, so half the range is
    // unmapped. The 0xEE fill shows that the zeros are really written and not just left over.
    Item item{&ZqCopy::CopyGuestToStaging, nullptr, address + Size - 0x1000, tail.data(),
              tail.size(), nullptr};
    item.copy(item);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 0x1000, pattern.end() - 0x1000));
    EXPECT_TRUE(std::all_of(tail.begin() + 0x1000, tail.end(), [](u8 b) { return b == 0; }));
}

// The staging flush sees each item's destination and size.
std::vector<std::pair<u8*, u64>> flushed;
void RecordFlush(VideoCore::Buffer&, u8* destination, u64 size) {
    flushed.emplace_back(destination, size);
}

TEST_F(GuestCopyTest, ItemsWithAStagingBufferAreFlushed) {
    u64 address = window_;
    ASSERT_EQ(Core::MemoryManager::Instance().MapFlexible(&address, 0x4000, 0x03,
                                                          GuestMemory::MapFixed),
              0);
    ZqCopy::SetStagingFlush(&RecordFlush);
    flushed.clear();
    std::vector<u8> destination(256);
    auto* const staging = reinterpret_cast<VideoCore::Buffer*>(destination.data()); // never read
    Item item{&ZqCopy::CopyGuestToStaging, nullptr, address, destination.data(), 256, staging};
    item.copy(item);
    item.size = 0;
    item.copy(item); // nothing written, nothing flushed
    item.size = 16;
    item.staging = nullptr;
    item.copy(item); // no staging buffer
    // The hook is global, so it is removed before the assertions; a failed ASSERT would otherwise
    // leave it set for later tests.
    ZqCopy::SetStagingFlush(nullptr);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].first, destination.data());
    EXPECT_EQ(flushed[0].second, 256u);
}

TEST_F(GuestCopyTest, LargeGuestReadsAreSpreadOverThePool) {
    constexpr u64 Size = 0x800000; // 8 MiB: 16 chunks
    u64 address = window_;
    ASSERT_EQ(Core::MemoryManager::Instance().MapFlexible(&address, Size, 0x03,
                                                          GuestMemory::MapFixed),
              0);
    for (u64 i = 0; i < Size; i += 4096) {
        // Marks each 4 KiB page with the low byte of its page number. A 512 KiB chunk is 128
        // pages, so neighbouring chunks carry different marks and swapping them would show.
        reinterpret_cast<u8*>(address)[i] = static_cast<u8>(i >> 12);
    }
    Pool pool{3};
    GuestMemory::SetCopyPool(&pool);
    std::vector<u8> out(Size, 0xEE);
    GuestMemory::Read(address, out.data(), Size);
    // `pool` is local, so the global pointer must be cleared before it is destroyed, and before an
    // ASSERT below can return early.
    GuestMemory::SetCopyPool(nullptr);
    for (u64 i = 0; i < Size; i += 4096) {
        ASSERT_EQ(out[i], static_cast<u8>(i >> 12)) << i;
        // The buffer was filled with 0xEE, so a zero here proves that the bytes between the marks
        // were copied too.
        ASSERT_EQ(out[i + 1], 0) << i;
    }
}

} // namespace
