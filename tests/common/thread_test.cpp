/*
 * Checks the naming of threads and the usable CPU count against what the kernel reports. Both
 * tests make their change on a worker thread, so the test runner keeps its own name and affinity
 * mask. Results come back through captured locals, which are read only after the join.
 */
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "common/thread.h"

namespace {

std::string NameOfThread(pid_t tid) {
    std::ifstream comm{"/proc/self/task/" + std::to_string(tid) + "/comm"};
    std::string name;
    // The kernel ends the name with a newline, which getline drops; a file that can't be opened
    // gives an empty name.
    std::getline(comm, name);
    return name;
}

std::string NameAfterSetting(const char* name) {
    std::string read_back;
    std::thread worker{[&] {
        Common::SetCurrentThreadName(name);
        // Read inside the worker, since its /proc entry goes away when the thread exits.
        read_back = NameOfThread(gettid());
    }};
    worker.join();
    return read_back;
}

TEST(ThreadName, KeepsTheFirst15Bytes) {
    EXPECT_EQ(NameAfterSetting("zq:ShaderCompile0123"), "zq:ShaderCompil"); // 20 bytes
    EXPECT_EQ(NameAfterSetting("0123456789abcde"), "0123456789abcde");      // exactly 15
    EXPECT_EQ(NameAfterSetting("0123456789abcdef"), "0123456789abcde");     // 16
    EXPECT_EQ(NameAfterSetting("zq:Copy"), "zq:Copy");
}

// The count follows the calling thread's affinity mask: a thread limited to all but one of its
// CPUs (to its one CPU on a single-CPU machine) sees that many.
TEST(UsableCpuCount, FollowsTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const int count = CPU_COUNT(&all);
    EXPECT_EQ(Common::GetUsableCpuCount(), static_cast<u32>(count));

    const int wanted = count > 1 ? count - 1 : 1;
    u32 limited = 0;
    std::thread worker{[&] {
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        // CPU numbers may have gaps: with CPUs 0, 2 and 5 allowed, wanted is 2 and the loop takes
        // 0 and 2.
        for (int cpu = 0, taken = 0; taken < wanted; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &fewer);
                ++taken;
            }
        }
        // If the mask is refused, limited stays 0 and the last check fails, as wanted is at least
        // 1.
        if (sched_setaffinity(0, sizeof(fewer), &fewer) == 0) {
            limited = Common::GetUsableCpuCount();
        }
    }};
    worker.join();
    EXPECT_EQ(limited, static_cast<u32>(wanted));
}

} // namespace
