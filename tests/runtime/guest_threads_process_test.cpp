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
