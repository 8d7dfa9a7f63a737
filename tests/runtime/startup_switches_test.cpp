// The process-wide switches read from the environment, and the game-serial accessor.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/startup_switches.h"

namespace {

using ::testing::ExitedWithCode;

// The prefix picks the base as in strtoull with base 0: 0x or 0X is hexadecimal, a leading 0
// octal, anything else decimal. Parsing stops at the first character that does not fit.
TEST(DisabledOptimizations, ValueBaseComesFromTheText) {
    struct Case {
        const char* text;
        u64 mask;
    };
    // "010" is octal 8, "019" stops at the 9 and leaves 1, "12ab" leaves 12, and "0x" has no digit
    // after its prefix and gives 0. The last case needs all 64 bits.
    const Case cases[] = {
        {"0x80", 128},
        {"128", 128},
        {"010", 8},
        {"", 0},
        {nullptr, 0},
        {"0", 0},
        {"0X1F", 31},
        {"12ab", 12},
        {"0x", 0},
        {"019", 1},
        {"abc", 0},
        {"  7", 7},
        {"0xffffffffffffffff", ~0ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::ParseDisabledOptimizations(c.text), c.mask)
            << (c.text != nullptr ? c.text : "(unset)");
    }
}

// Both switches are read once per process: each value is tried in a child of its own.
TEST(StartupSwitchesDeathTest, ReadFromTheEnvironment) {
    struct MaskCase {
        const char* text;
        u64 mask;
    };
    for (const MaskCase& c : {MaskCase{"0x80", 128}, MaskCase{"128", 128}, MaskCase{"010", 8},
                              MaskCase{"", 0}, MaskCase{nullptr, 0}}) {
        // The child answers through its exit status: 0 when the startup and live values both equal
        // the parsed mask and the second call returns the very same object. The environment is
        // changed in the child, so the next case starts from the parent's.
        EXPECT_EXIT(
            {
                if (c.text != nullptr) {
                    setenv("ZQ_DISABLED_OPTIMIZATIONS", c.text, 1);
                } else {
                    unsetenv("ZQ_DISABLED_OPTIMIZATIONS");
                }
                const auto& mask = Common::GetDisabledOptimizationsMask();
                // Later changes of the variable do not reach the process's mask.
                setenv("ZQ_DISABLED_OPTIMIZATIONS", "0x7", 1);
                const auto& again = Common::GetDisabledOptimizationsMask();
                std::exit(mask.startup == c.mask && mask.live.load() == c.mask && &again == &mask &&
                                  again.startup == c.mask
                              ? 0
                              : 1);
            },
            ExitedWithCode(0), "")
            << (c.text != nullptr ? c.text : "(unset)");
    }

    struct StatsCase {
        const char* text;
        bool on;
    };
    // "1x" switches the statistics on and "yes" does not: the number at the start of the text
    // decides, and what follows it is ignored.
    for (const StatsCase& c :
         {StatsCase{"1", true}, StatsCase{"1x", true}, StatsCase{"yes", false},
          StatsCase{"0", false}, StatsCase{"", false}, StatsCase{nullptr, false}}) {
        // After the first read the variable is set to the opposite setting, so a second read of
        // the environment would flip the answer and make the child exit with 1.
        EXPECT_EXIT(
            {
                if (c.text != nullptr) {
                    setenv("ZQ_FRAME_STATS", c.text, 1);
                } else {
                    unsetenv("ZQ_FRAME_STATS");
                }
                const bool first = Common::FrameStatsEnabled();
                setenv("ZQ_FRAME_STATS", c.on ? "0" : "1", 1);
                std::exit(first == c.on && Common::FrameStatsEnabled() == c.on ? 0 : 1);
            },
            ExitedWithCode(0), "")
            << (c.text != nullptr ? c.text : "(unset)");
    }
}

TEST(ElfInfoDeathTest, AccessorsReadTheFilledRecordAndStopOnAnUnfilledOne) {
    // Each accessor in a fresh child: the record is process-wide.
    struct Case {
        // Goes into the expected log line as well as the failure message, so it must match the
        // accessor's real function name.
        const char* accessor;
        std::string (*read)();
    };
    const Case cases[] = {
        {"GameSerial", [] { return std::string{Common::ElfInfo::Instance().GameSerial()}; }},
        {"Title", [] { return std::string{Common::ElfInfo::Instance().Title()}; }},
        {"AppVer", [] { return std::string{Common::ElfInfo::Instance().AppVer()}; }},
        {"GetPSFAttributes",
         [] { return std::to_string(Common::ElfInfo::Instance().GetPSFAttributes()); }},
    };
    // Has to run before the record is filled below: the children start from the parent's state,
    // and a filled record would let the accessors return instead of stopping with status 23.
    for (const Case& c : cases) {
        EXPECT_EXIT(static_cast<void>(c.read()), ExitedWithCode(23),
                    std::string{"GPU \\[Debug\\] <Critical> elf_info:107 "} + c.accessor +
                        ": Assertion Failed!\n(.|\n)*STOP: GPU library assertion failed "
                        "\\(see GPU log above\\)")
            << c.accessor;
    }
    // From here the record is filled in the test process itself, without a child.
    Common::ElfInfo& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = "CUSA01234";
    info.title = "Quillmar";
    info.psf_attributes = 0x40;
    EXPECT_EQ(info.GameSerial(), "CUSA01234");
    EXPECT_EQ(info.Title(), "Quillmar");
    // The version was never assigned, yet reading it does not stop: the initialized flag is what
    // the accessors insist on, not each field.
    EXPECT_EQ(info.AppVer(), "");
    EXPECT_EQ(info.GetPSFAttributes(), 0x40u);
    // Puts the process-wide record back to its defaults, so later tests in this process do not see
    // this serial and title.
    info = Common::ElfInfo{};
}

} // namespace
