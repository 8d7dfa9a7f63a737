// Races between a guest thread's start or end and calls made on it from elsewhere. The losing
// interleavings are made certain by host functions of this test program that stand in front of
// the C library's: they hold the calling thread inside the host call the runtime makes at the
// racy moment, and they count (and never repeat) host calls that must happen only once.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "core/memory/guest_reservation.h"
#include "runtime/libraries/kernel/guest_thread.h"
#include "runtime/libraries/kernel/thread.h"
#include "support/hang_guard.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stand-ins also run inside a sanitizer runtime's own set-up of a new thread, before a thread
// sanitizer could follow them: they are kept out of its instrumentation, hold no guarded static
// and test whether they are armed through plain words read with atomic built-ins; everything
// else runs only when armed, on the test's own threads. Resolving the C library's definition
// twice at once is harmless.
#define NOT_FOLLOWED [[gnu::no_sanitize("thread")]]

template <typename Function>
NOT_FOLLOWED Function* NextDefinition(Function*& cached, const char* name) {
    if (cached == nullptr) {
        cached = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
    }
    return cached;
}

/// Waits until `done` holds or `limit` has passed; returns whether it held.
template <typename Done>
bool WaitFor(Done&& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Detach: the host thread whose detaches are counted, and how many reached the host.
pthread_t counted_thread = 0; // atomic built-ins only
std::atomic<int> counted_detaches{0};
// Creation: the creating thread to hold once in the host call after the start, until the new
// thread has acted. Only that thread: a sanitizer runtime makes the same call in every new thread.
pthread_t held_creator = 0; // atomic built-ins only
std::atomic<bool> child_acted{false};

// Attribute query: the thread querying, the record whose host thread it queries, and whether that
// thread ended meanwhile.
pthread_t querying_thread = 0;                            // atomic built-ins only
Libraries::Kernel::GuestThread* queried_record = nullptr; // atomic built-ins only
std::atomic<bool> release_queried{false};
std::atomic<bool> ended_during_query{false};

/// For the stand-ins only, while the registry lock keeps the record's thread from ending.
bool HasExited(const Libraries::Kernel::GuestThread* record) {
    return __atomic_load_n(&record->exited, __ATOMIC_ACQUIRE) != 0;
}

/// Waits (at most the hang guard) until one more created thread than `exited_before` has ended.
bool WaitForOneMoreExit(u64 exited_before) {
    return WaitFor(
        [&] { return Libraries::Kernel::GetGuestThreadStatistics().exited > exited_before; },
        TestSupport::kHangGuard);
}

// Creation with a late handle: the creating thread whose host call stores the new thread's handle
// only on its return, once a joiner has entered its join (as POSIX allows a C library to do), and
// whether the game's handle was already written when the host call began.
pthread_t late_handle_creator = 0;                     // atomic built-ins only
Libraries::Kernel::ScePthread* creation_out = nullptr; // read by the creating thread only
std::atomic<bool> joiner_entered{false};
std::atomic<bool> handle_written_before_start{false};

int (*next_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = nullptr;
int (*next_detach)(pthread_t) = nullptr;
int (*next_attr_destroy)(pthread_attr_t*) = nullptr;
int (*next_getattr)(pthread_t, pthread_attr_t*) = nullptr;

} // namespace

extern "C" NOT_FOLLOWED int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                           void* (*start)(void*), void* argument) {
    auto* const next = NextDefinition(next_create, "pthread_create");
    const pthread_t late = __atomic_load_n(&late_handle_creator, __ATOMIC_SEQ_CST);
    if (late == 0 || pthread_equal(::pthread_self(), late) == 0) {
        return next(thread, attr, start, argument);
    }
    __atomic_store_n(&late_handle_creator, pthread_t{0}, __ATOMIC_SEQ_CST);
    handle_written_before_start = creation_out != nullptr && *creation_out != nullptr;
    pthread_t created{};
    const int result = next(&created, attr, start, argument);
    if (WaitFor([] { return joiner_entered.load(); }, std::chrono::milliseconds(2000))) {
        // Long enough for the joiner to reach the host handle if nothing held it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *thread = created;
    return result;
}

extern "C" NOT_FOLLOWED int pthread_detach(pthread_t thread) {
    auto* const next = NextDefinition(next_detach, "pthread_detach");
    const pthread_t counted = __atomic_load_n(&counted_thread, __ATOMIC_SEQ_CST);
    if (counted != 0 && pthread_equal(thread, counted) != 0 && counted_detaches.fetch_add(1) > 0) {
        return EINVAL; // a second detach is counted but never passed on: the thread may be gone
    }
    return next(thread);
}

extern "C" NOT_FOLLOWED int pthread_attr_destroy(pthread_attr_t* attr) {
    auto* const next = NextDefinition(next_attr_destroy, "pthread_attr_destroy");
    const pthread_t held = __atomic_load_n(&held_creator, __ATOMIC_SEQ_CST);
    if (held != 0 && pthread_equal(::pthread_self(), held) != 0) {
        __atomic_store_n(&held_creator, pthread_t{0}, __ATOMIC_SEQ_CST);
        WaitFor([] { return child_acted.load(); }, std::chrono::milliseconds(2000));
    }
    return next(attr);
}

extern "C" NOT_FOLLOWED int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
    auto* const next = NextDefinition(next_getattr, "pthread_getattr_np");
    Libraries::Kernel::GuestThread* const record =
        __atomic_load_n(&queried_record, __ATOMIC_SEQ_CST);
    const pthread_t querying = __atomic_load_n(&querying_thread, __ATOMIC_SEQ_CST);
    if (record != nullptr && pthread_equal(::pthread_self(), querying) != 0 &&
        pthread_equal(thread, record->host) != 0) {
        __atomic_store_n(&queried_record, nullptr, __ATOMIC_SEQ_CST);
        release_queried = true;
        if (WaitFor([record] { return HasExited(record); }, std::chrono::milliseconds(300))) {
            ended_during_query = true;
            return ESRCH; // its host handle may already be gone
        }
    }
    return next(thread, attr);
}

namespace Libraries::Kernel {
namespace {

class GuestThreadRaceTest : public ::testing::Test {
protected:
    void SetUp() override { GuestMemory::SetReserveWindowForTests(0x4000, 0x4000); }
};

u64 DetachSelf(u64 argument) {
    __atomic_store_n(&counted_thread, ::pthread_self(), __ATOMIC_SEQ_CST);
    const s32 result = scePthreadDetach(scePthreadSelf());
    *reinterpret_cast<s32*>(argument) = result;
    child_acted = true;
    return 0;
}

TEST_F(GuestThreadRaceTest, AThreadThatDetachesItselfAtOnceIsDetachedOnceOnTheHost) {
    counted_detaches = 0;
    child_acted = false;
    __atomic_store_n(&held_creator, ::pthread_self(), __ATOMIC_SEQ_CST);
    const u64 exited_before = GetGuestThreadStatistics().exited;
    s32 detach_result = -1;
    ScePthread thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, DetachSelf, reinterpret_cast<u64>(&detach_result),
                               "self-detach"),
              0);
    ASSERT_TRUE(WaitForOneMoreExit(exited_before));
    EXPECT_TRUE(child_acted.load());
    EXPECT_EQ(detach_result, 0);
    EXPECT_EQ(counted_detaches.load(), 1);
    __atomic_store_n(&counted_thread, pthread_t{0}, __ATOMIC_SEQ_CST);
}

u64 RenameAndReprioritiseSelf(u64) {
    scePthreadRename(scePthreadSelf(), "renamed");
    scePthreadSetprio(scePthreadSelf(), 1);
    child_acted = true;
    return 0;
}

TEST_F(GuestThreadRaceTest, TheCreationLineReportsTheThreadAsCreatedWhateverItDoesAtOnce) {
    child_acted = false;
    __atomic_store_n(&held_creator, ::pthread_self(), __ATOMIC_SEQ_CST);
    ScePthread thread = nullptr;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, RenameAndReprioritiseSelf, 0, "original"), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(child_acted.load());
    EXPECT_EQ(out, "Runtime: guest thread 'original' created (stack=1048576, prio=700)\n");
    EXPECT_EQ(scePthreadJoin(thread, nullptr), 0);
}

u64 WaitForRelease(u64) {
    while (!release_queried.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

TEST_F(GuestThreadRaceTest, ADetachedThreadCannotEndWhileItsStackIsQueried) {
    ScePthreadAttr attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    ASSERT_EQ(scePthreadAttrSetdetachstate(&attr, 1), 0);
    release_queried = false;
    ended_during_query = false;
    const u64 exited_before = GetGuestThreadStatistics().exited;
    ScePthread thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, &attr, WaitForRelease, 0, "queried"), 0);
    __atomic_store_n(&querying_thread, ::pthread_self(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&queried_record, thread, __ATOMIC_SEQ_CST);
    EXPECT_EQ(scePthreadAttrGet(thread, &attr), 0);
    EXPECT_TRUE(release_queried.load());
    EXPECT_FALSE(ended_during_query.load());
    __atomic_store_n(&queried_record, nullptr, __ATOMIC_SEQ_CST);
    release_queried = true;
    ASSERT_TRUE(WaitForOneMoreExit(exited_before));
    EXPECT_EQ(scePthreadAttrDestroy(&attr), 0);
}

std::atomic<GuestThread*> started_thread{nullptr};

u64 PublishSelf(u64) {
    started_thread = scePthreadSelf();
    return 42;
}

// The game's handle is written before the host thread starts, so another thread may join it while
// the creator is still inside pthread_create: the join waits for the host handle and gets the
// thread's exit value.
TEST_F(GuestThreadRaceTest, AJoinWhileTheCreatorIsInsidePthreadCreateWaitsForTheHostHandle) {
    started_thread = nullptr;
    joiner_entered = false;
    handle_written_before_start = false;
    s32 join_result = -1;
    u64 exit_value = 0;
    std::thread joiner{[&] {
        ASSERT_TRUE(
            WaitFor([] { return started_thread.load() != nullptr; }, TestSupport::kHangGuard));
        joiner_entered = true;
        join_result = scePthreadJoin(started_thread.load(), &exit_value);
    }};
    ScePthread thread = nullptr;
    creation_out = &thread;
    __atomic_store_n(&late_handle_creator, ::pthread_self(), __ATOMIC_SEQ_CST);
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, PublishSelf, 0, "joined early"), 0);
    creation_out = nullptr;
    joiner.join();
    EXPECT_TRUE(handle_written_before_start.load());
    EXPECT_EQ(started_thread.load(), thread);
    EXPECT_EQ(join_result, 0);
    EXPECT_EQ(exit_value, 42u);
}

// An adopted library thread that has ended keeps its record; a query of that record answers from
// the record and never reaches the host thread, whose handle is gone.
TEST_F(GuestThreadRaceTest, AnEndedAdoptedThreadIsQueriedWithoutItsHostThread) {
    GuestThread* record = nullptr;
    std::thread worker{[&] {
        AdoptAsHleThread();
        record = PeekCurrentGuestThread();
    }};
    worker.join();
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "zq:hle");
    ScePthreadAttr attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    release_queried = false;
    ended_during_query = false;
    __atomic_store_n(&querying_thread, ::pthread_self(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&queried_record, record, __ATOMIC_SEQ_CST);
    EXPECT_EQ(scePthreadAttrGet(record, &attr), 0);
    __atomic_store_n(&queried_record, nullptr, __ATOMIC_SEQ_CST);
    EXPECT_FALSE(release_queried.load()) << "the ended thread's host handle was queried";
    s32 priority = 0;
    EXPECT_EQ(scePthreadAttrGetschedparam(&attr, &priority), 0);
    EXPECT_EQ(priority, 700);
    EXPECT_EQ(scePthreadAttrDestroy(&attr), 0);
}

} // namespace
} // namespace Libraries::Kernel
