/*
 * Checks how a list of words becomes a CommandLine, and how a timeout text becomes seconds. Parse
 * puts a program name in front of the words and calls the real parser, and the tests then compare
 * the resulting form and fields. The first word decides between the short forms and a run, the
 * words after it are options, and an unusable one is reported through bad_word. No state is shared
 * between the tests, so their order does not matter.
 */
#include <vector>

#include <gtest/gtest.h>

#include "runtime/command_line.h"

namespace {

using Runtime::CommandLine;
using Form = CommandLine::Form;

CommandLine Parse(std::vector<const char*> words) {
    // The vector dies on return, but its pointers refer to string literals, which outlive the
    // result. Unlike a real argv, no null pointer follows the last word, so the parser has to stop
    // by the count.
    words.insert(words.begin(), "zqport");
    return Runtime::ParseCommandLine(static_cast<int>(words.size()), words.data());
}

TEST(CommandLine, ShortForms) {
    EXPECT_EQ(Parse({}).form, Form::Usage);
    EXPECT_EQ(Parse({"--vulkan-only"}).form, Form::VulkanOnly);
    EXPECT_EQ(Parse({"--gpu-device"}).form, Form::GpuDevice);
    // Anything else alone, options included, is the boot file.
    const CommandLine alone = Parse({"--cpu-only"});
    EXPECT_EQ(alone.form, Form::Run);
    EXPECT_EQ(alone.boot_path, "--cpu-only");
    EXPECT_FALSE(alone.cpu_only);
    // With a second word --vulkan-only is a boot-file path.
    const CommandLine vulkan = Parse({"--vulkan-only", "--cpu-only"});
    EXPECT_EQ(vulkan.form, Form::Run);
    EXPECT_EQ(vulkan.boot_path, "--vulkan-only");
    EXPECT_TRUE(vulkan.cpu_only);
}

TEST(CommandLine, EveryOption) {
    const CommandLine line = Parse({"game.boot", "--cpu-only", "--strict-imports",
                                    "--check-imports", "--content-profile", "profile.bin", "--app0",
                                    "app", "--user", "u", "--patches", "p.bin", "--timeout", "30"});
    EXPECT_EQ(line.form, Form::Run);
    EXPECT_EQ(line.boot_path, "game.boot");
    EXPECT_TRUE(line.cpu_only);
    EXPECT_TRUE(line.strict_imports);
    EXPECT_TRUE(line.check_imports);
    EXPECT_EQ(line.content_profile, "profile.bin");
    EXPECT_EQ(line.app0, "app");
    EXPECT_EQ(line.user, "u");
    EXPECT_EQ(line.patches, "p.bin");
    EXPECT_EQ(line.timeout, 30u);

    const CommandLine defaults = Parse({"game.boot"});
    EXPECT_FALSE(defaults.cpu_only || defaults.strict_imports || defaults.check_imports);
    // An option that was not given must test as false, which tells it apart from one given with a
    // value.
    EXPECT_FALSE(defaults.app0 || defaults.user || defaults.patches || defaults.content_profile);
    EXPECT_EQ(defaults.timeout, 0u); // no watchdog unless asked for
}

TEST(CommandLine, ValuesAreTheNextWordAndLaterOnesWin) {
    const CommandLine line = Parse({"b", "--app0", "--cpu-only", "--app0", "second"});
    EXPECT_EQ(line.form, Form::Run);
    EXPECT_EQ(line.app0, "second");
    EXPECT_FALSE(line.cpu_only); // consumed as the first --app0 value
}

TEST(CommandLine, UnknownWordsAndMissingValues) {
    const struct {
        std::vector<const char*> words;
        const char* bad;
    } cases[] = {
        {{"b", "--bogus"}, "--bogus"},
        {{"b", "--CPU-ONLY"}, "--CPU-ONLY"},
        {{"b", "--cpu"}, "--cpu"},
        {{"b", "--cpu-only", "extra"}, "extra"},
        {{"b", "--timeout"}, "--timeout"},
        {{"b", "--app0"}, "--app0"},
        {{"b", "--user"}, "--user"},
        {{"b", "--patches"}, "--patches"},
        {{"b", "--content-profile"}, "--content-profile"},
        {{"b", "--vulkan-only"}, "--vulkan-only"},
    };
    for (const auto& c : cases) {
        // Options match whole and in their exact case, so neither "--CPU-ONLY" nor the prefix
        // "--cpu" is taken. When a value is missing, the bad word is the option that lacks it.
        const CommandLine line = Parse(c.words);
        EXPECT_EQ(line.form, Form::UnknownOption) << c.bad;
        EXPECT_EQ(line.bad_word, c.bad);
    }
}

TEST(CommandLine, TimeoutReadsLeadingDigitsIn32Bits) {
    const struct {
        const char* text;
        u32 seconds;
    } cases[] = {
        {"0", 0},          {"5", 5},          {"5s", 5},  {"x5", 0},
        {"", 0},           {"-3", 0},         {"007", 7}, {"4294967295", 4294967295u},
        {"4294967296", 0}, {"4294967301", 5},
    };
    // Reading stops at the first character that is not a digit, so "5s" gives 5 while "x5" and
    // "-3" give 0. Larger numbers wrap: 4294967301 is 2^32 + 5 and yields 5.
    for (const auto& c : cases) {
        EXPECT_EQ(Runtime::ParseTimeoutSeconds(c.text), c.seconds) << c.text;
    }
}

} // namespace
