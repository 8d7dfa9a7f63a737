// The command processor's two failure reports: a packet longer than what is left of its buffer,
// and an exception that escapes a parsing task.

#include <cstdlib>
#include <exception>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace {

using ::testing::ExitedWithCode;

void SetThreshold(const char* value) {
    TestSupport::SetEnv("ZQ_GPU_LOG", value);
}

TEST(FailureReports, PacketOverrunIsAnErrorLineBelowCritical) {
    TestSupport::FreshProcess fresh;
    struct Case {
        const char* threshold;
        const char* expected;
    };
    constexpr const char* line =
        "^GPU \\[Lib\\.GnmDriver\\] <Error> [a-z0-9_]+\\.cpp:[0-9]+ ReportPacketOverrun: : packet "
        "length exceeds remaining submission size\\. Packet dword count=5, remaining submission "
        "dwords=3\n$";
    for (const Case& c :
         {Case{nullptr, line}, Case{"trace", line}, Case{"error", line}, Case{"critical", "^$"}}) {
        EXPECT_EXIT(
            {
                SetThreshold(c.threshold);
                AmdGpu::ReportPacketOverrun(5, 3);
                std::exit(0); // the report returns to its caller
            },
            ExitedWithCode(0), c.expected)
            << (c.threshold ? c.threshold : "(unset)");
    }
}

TEST(FailureReports, PacketOverrunCountsAreWide) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            SetThreshold(nullptr);
            AmdGpu::ReportPacketOverrun(0x100000005ull, 0xFFFFFFFFFFFFFFFFull);
            std::exit(0);
        },
        ExitedWithCode(0),
        "Packet dword count=4294967301, remaining submission dwords=18446744073709551615\n$");
}

// A standard exception whose text is empty.
struct Silent : std::exception {
    const char* what() const noexcept override { return ""; }
};

AmdGpu::Liverpool::Task ThrowingTask(int kind) {
    if (kind == 0) {
        throw Silent{};
    }
    throw 42; // not a standard exception
    co_return;
}

void ResumeThrowingTask(int kind) {
    AmdGpu::Liverpool::Task task = ThrowingTask(kind);
    task.Resume();
    std::exit(0); // not reached: the hook stops the process
}

constexpr const char* stop_line = "STOP: GPU library assertion failed \\(see GPU log above\\)\n$";

TEST(FailureReports, EscapingStandardExceptionStopsWithACriticalLine) {
    TestSupport::FreshProcess fresh;
    for (const char* threshold : {static_cast<const char*>(nullptr), "critical"}) {
        EXPECT_EXIT(
            {
                SetThreshold(threshold);
                ResumeThrowingTask(0);
            },
            ExitedWithCode(23),
            std::string{"^GPU \\[Debug\\] <Critical> liverpool\\.cpp:[0-9]+ unhandled_exception: "
                        "Unreachable code!\nUnhandled exception: \n"} +
                stop_line)
            << (threshold ? threshold : "(unset)");
    }
}

// Any other thrown value ends the process the same way, with a line that says so, instead of
// leaving the task and ending the CP thread through std::terminate.
TEST(FailureReports, EscapingOtherValueStopsTheSameWay) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            SetThreshold(nullptr);
            ResumeThrowingTask(1);
        },
        ExitedWithCode(23),
        std::string{"Unreachable code!\nUnhandled exception: unknown exception\n"} + stop_line);
}

} // namespace
