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
#include "runtime/libraries/kernel/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Function>
Function* NextDefinition(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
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
std::atomic<pthread_t> counted_thread{0};
std::atomic<int> counted_detaches{0};
// Creation: hold the creator in the host call after the start until the new thread has acted.
std::atomic<bool> hold_creator{false};
std::atomic<bool> child_acted{false};

// Attribute query: the record whose host thread is queried, and whether it ended meanwhile.
std::atomic<Libraries::Kernel::GuestThread*> queried_record{nullptr};
std::atomic<bool> release_queried{false};
std::atomic<bool> ended_during_query{false};

bool HasExited(const Libraries::Kernel::GuestThread* record) {
    return __atomic_load_n(&record->exited, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

extern "C" int pthread_detach(pthread_t thread) {
    static auto* const next = NextDefinition<int(pthread_t)>("pthread_detach");
    if (counted_thread.load() != 0 && pthread_equal(thread, counted_thread.load()) != 0 &&
        counted_detaches.fetch_add(1) > 0) {
        return EINVAL; // a second detach is counted but never passed on: the thread may be gone
    }
    return next(thread);
}

extern "C" int pthread_attr_destroy(pthread_attr_t* attr) {
    static auto* const next = NextDefinition<int(pthread_attr_t*)>("pthread_attr_destroy");
    if (hold_creator.exchange(false)) {
        WaitFor([] { return child_acted.load(); }, std::chrono::milliseconds(2000));
    }
    return next(attr);
}

extern "C" int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
    static auto* const next = NextDefinition<int(pthread_t, pthread_attr_t*)>("pthread_getattr_np");
    Libraries::Kernel::GuestThread* const record = queried_record.load();
    if (record != nullptr && pthread_equal(thread, record->host) != 0) {
        queried_record = nullptr;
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
    counted_thread = ::pthread_self();
    const s32 result = scePthreadDetach(scePthreadSelf());
    *reinterpret_cast<s32*>(argument) = result;
    child_acted = true;
    return 0;
}

TEST_F(GuestThreadRaceTest, AThreadThatDetachesItselfAtOnceIsDetachedOnceOnTheHost) {
    counted_detaches = 0;
    child_acted = false;
    hold_creator = true;
    s32 detach_result = -1;
    ScePthread thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, DetachSelf, reinterpret_cast<u64>(&detach_result),
                               "self-detach"),
              0);
    ASSERT_TRUE(WaitFor([&] { return HasExited(thread); }, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(child_acted.load());
    EXPECT_EQ(detach_result, 0);
    EXPECT_EQ(counted_detaches.load(), 1);
    counted_thread = 0;
}

u64 RenameAndReprioritiseSelf(u64) {
    scePthreadRename(scePthreadSelf(), "renamed");
    scePthreadSetprio(scePthreadSelf(), 1);
    child_acted = true;
    return 0;
}

TEST_F(GuestThreadRaceTest, TheCreationLineReportsTheThreadAsCreatedWhateverItDoesAtOnce) {
    child_acted = false;
    hold_creator = true;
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
    ScePthread thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, &attr, WaitForRelease, 0, "queried"), 0);
    queried_record = thread;
    EXPECT_EQ(scePthreadAttrGet(thread, &attr), 0);
    EXPECT_TRUE(release_queried.load());
    EXPECT_FALSE(ended_during_query.load());
    queried_record = nullptr;
    release_queried = true;
    ASSERT_TRUE(WaitFor([&] { return HasExited(thread); }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(scePthreadAttrDestroy(&attr), 0);
}

} // namespace
} // namespace Libraries::Kernel
