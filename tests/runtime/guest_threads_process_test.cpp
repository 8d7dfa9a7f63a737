// The first guest that really runs: a version-5 boot file with one linked module, run by the real
// zqport. It enters on the guest stack, checks its TLS through GS, creates and joins two threads,
// uses module TLS, a key destructor, a static guard and exit handlers, and ends through exit(42).
// The exit status is the oracle; a failed check inside the guest exits with its own number.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.h"

namespace {

using namespace LoaderTest;

ProcessResult RunGuest(const std::string& boot) {
    return RunProcess({ZqportPath(), BinaryDir() + "/tests/guests/" + boot, "--cpu-only"});
}

TEST(GuestThreadsRun, EntersCreatesThreadsAndEndsThroughExit) {
    const ProcessResult run = RunGuest("threads.v5.boot");
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 42) << run.out << run.err;
    EXPECT_NE(run.out.find("Starting linked module 0 at image offset 0x"), std::string::npos);
    EXPECT_NE(run.out.find("; native bindings=0\nModule 0 initializer returned 0\n"
                           "Entering original x86-64 code at guest offset 0x"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Runtime: guest thread 'worker-with-a-forty-character-l' created "
                           "(stack=1048576, prio=700)\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("Runtime: guest thread 'second' created (stack=1048576, prio=700)\n"),
              std::string::npos);
    // The host thread names, as each thread read them from /proc: 15 characters at most.
    EXPECT_NE(run.out.find("comm: worker-with-a-f\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("comm: second\n"), std::string::npos);
    // Exit handlers newest first, then the statistics block.
    EXPECT_NE(run.out.find("Runtime: guest requested exit(42)\nhandler C\nhandler B\nhandler A\n"
                           "Runtime: _init_env=0, atexit=3, __cxa_atexit=0, registered "
                           "handlers=3\n"
                           "Runtime: static guards acquired=1, released=1\n"
                           "Runtime: guest threads created=2, exited=2, joined=2\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Runtime: memory operations=0\n"), std::string::npos);
}

TEST(GuestThreadsRun, StopsEndWithTheirStatuses) {
    struct Case {
        const char* boot;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"threads.v5.bad_tls.boot", 21, "STOP: unsupported TLS module/offset\n"},
        {"threads.v5.stack_fail.boot", 22, "STOP: guest stack protector detected corruption\n"},
        {"threads.v5.exit_main.boot", 21, "STOP: pthread_exit on host-owned/main thread\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = RunGuest(c.boot);
        ASSERT_TRUE(run.exited) << c.boot;
        EXPECT_EQ(run.status, c.status) << c.boot << "\n" << run.out << run.err;
        EXPECT_EQ(run.err, c.line) << c.boot;
        EXPECT_NE(run.out.find("Entering original x86-64 code"), std::string::npos) << c.boot;
    }
}

TEST(GuestThreadsRun, ModulesThatCannotStartStopBeforeTheEntry) {
    const ProcessResult fails = RunGuest("threads.v5.init_fails.boot");
    ASSERT_TRUE(fails.exited);
    EXPECT_EQ(fails.status, 1);
    EXPECT_NE(fails.out.find("Module 0 initializer returned 3\n"), std::string::npos) << fails.out;
    EXPECT_EQ(fails.err, "ERROR: module initializer failed\n");

    const ProcessResult data = RunGuest("threads.v5.init_data.boot");
    ASSERT_TRUE(data.exited);
    EXPECT_EQ(data.status, 1);
    EXPECT_EQ(data.out.find("Starting linked module"), std::string::npos) << data.out;
    EXPECT_EQ(data.err, "ERROR: module init is not executable\n");
    for (const ProcessResult* run : {&fails, &data}) {
        EXPECT_EQ(run->out.find("Entering original x86-64 code"), std::string::npos);
    }
}

} // namespace
