// The real zqport binary on command lines, crafted boot files and the built guests: exact
// messages on standard error, exit statuses, and the memory map the guest finds itself in.

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "boot_cases.h"
#include "core/memory/guest_reservation.h"
#include "runtime/boot_file.h"
#include "subprocess.h"
#include "temp_boot.h"
#include "support/fuzz_cases.h"

namespace {

using namespace LoaderTest;

// Starts the loader as a child process through RunProcess and judges it by what comes back:
// whether it exited or took a signal, its status and its two output streams. Boot files come from
// two places: built guests located by GuestBoot, and files serialized from a SampleBoot
// description that a test may alter first. MappedLine rebuilds the first line of output so that it
// can be compared exactly. For the memory map, the child's output goes through ParseMaps and
// ReadHexAfter and is compared with a layout worked out from the boot file's tables.
std::string GuestBoot(const std::string& name) {
    return BinaryDir() + "/tests/guests/" + name + ".boot";
}

std::string MappedLine(u64 size, u64 segments, u64 relocations) {
    // The fixed text takes 47 characters and a u64 at most 20 digits, so the longest line is 107
    // characters and is never cut.
    char line[128];
    std::snprintf(line, sizeof(line),
                  "Mapped %" PRIu64 " bytes, %" PRIu64 " segments; applied %" PRIu64
                  " relocations\n",
                  size, segments, relocations);
    return line;
}

TEST(ZqportCommandLine, UsageUnknownOptionsAndMissingFiles) {
    const std::string zqport = ZqportPath();
    // The first argument stands for the boot file even when it looks like an option, hence the
    // open error for a lone --cpu-only. An option that lacks its value is expected to be reported
    // as unknown, and option errors are expected instead of the open error for x.boot.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{},
         "Usage: " + zqport +
             " boot.bin [--cpu-only] [--strict-imports] [--check-imports] [--content-profile "
             "file] [--app0 dir] [--user dir] [--patches file] [--timeout seconds] | "
             "--vulkan-only\n"},
        {{"--cpu-only"}, "ERROR: cannot open boot file; run prepare.py first\n"},
        {{TempPath("missing.boot"), "--cpu-only"},
         "ERROR: cannot open boot file; run prepare.py first\n"},
        {{"x.boot", "--bogus"}, "Unknown option: --bogus\n"},
        {{"x.boot", "--cpu-only", "--timeout"}, "Unknown option: --timeout\n"},
        {{"x.boot", "--app0"}, "Unknown option: --app0\n"},
        {{"x.boot", "--patches", "p", "-v"}, "Unknown option: -v\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{zqport};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = RunProcess(argv);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1) << c.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
}

class ZqportBootFileTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(ZqportBootFileTest, StopsWithTheMessageOrRuns) {
    const BootCase& c = GetParam();
    BootTool::BootDescription d = SampleBoot(c.version);
    // The damage is done to the description before it is serialized, so the expected counts below
    // are read from the damaged d, not from the sample.
    c.damage(d);
    const std::string path = WriteTempBoot(d, std::string(c.name) + ".boot");
    std::vector<std::string> argv{ZqportPath(), path, "--cpu-only"};
    if (c.strict_imports) {
        argv.push_back("--strict-imports");
    }
    const ProcessResult result = RunProcess(argv);
    // Removed before the first assertion, because a failing ASSERT leaves the test at once and
    // would leave the file behind.
    std::remove(path.c_str());
    // When the child did not exit by itself, status holds the signal number.
    ASSERT_TRUE(result.exited) << "signal " << result.status << "\n" << result.err;
    if (c.stage == Stage::Runs) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, MappedLine(d.image.size(), d.segments.size(), d.relocations.size()) +
                                  "Entering original x86-64 code at guest offset 0x1000\n");
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, std::string("ERROR: ") + c.message + "\n");
        EXPECT_EQ(result.out, "");
    }
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ZqportBootFileTest, ::testing::ValuesIn(BootCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZqportRun, SampleGuestPrintsItsLine) {
    const ProcessResult result = RunProcess({ZqportPath(), GuestBoot("hello"), "--cpu-only"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The match stops at 0x because the entry offset depends on the built guest.
    EXPECT_NE(result.out.find("Entering original x86-64 code at guest offset 0x"),
              std::string::npos);
    // The leading newline makes sure the greeting is a whole line of its own, and ends_with that
    // nothing is printed after it.
    EXPECT_TRUE(result.out.ends_with("\nHello from the guest\n")) << result.out;
}

TEST(ZqportRun, WatchdogEndsAHangingGuestOnlyWhenArmed) {
    BootTool::BootDescription d = SampleBoot(1);
    // A two-byte short jump with displacement -2: the next instruction would be at 0x1002, so it
    // lands on 0x1000 again, which is the sample's entry.
    d.image[0x1000] = 0xEB; // jmp to itself
    d.image[0x1001] = 0xFE;
    const std::string path = WriteTempBoot(d, "spin.boot");
    // "1s" arms one second: digits are read, the rest ignored.
    const ProcessResult armed = RunProcess({ZqportPath(), path, "--cpu-only", "--timeout", "1s"});
    // The watchdog's report ends the process with 128 + SIGALRM.
    EXPECT_TRUE(armed.exited);
    EXPECT_EQ(armed.status, 128 + SIGALRM);
    // Tells the loader's own watchdog from the limit of RunProcess, which would also end the run.
    EXPECT_FALSE(armed.timed_out);
    // Without --timeout nothing ends it.
    const ProcessResult unarmed = RunProcess({ZqportPath(), path, "--cpu-only"}, 2);
    // Here the limit of 2 given to RunProcess has to end the child, which shows that no watchdog
    // is armed by default.
    EXPECT_TRUE(unarmed.timed_out);
    std::remove(path.c_str());
}

TEST(ZqportRun, EntryStartsOnAnAlignedStack64BytesBelowItsEnd) {
    const ProcessResult result = RunProcess({ZqportPath(), GuestBoot("entry_stack"), "--cpu-only"});
    EXPECT_TRUE(result.exited);
    // The status is the only thing checked here, so the verdict on the stack has to come from the
    // guest itself.
    EXPECT_EQ(result.status, 0);
}

TEST(ZqportRun, EntryReceivesTheArgumentBlock) {
    const ProcessResult result =
        RunProcess({ZqportPath(), GuestBoot("entry_arguments"), "--cpu-only"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with("\n/app0/eboot.bin")) << result.out;
}

TEST(ZqportRun, ReturningEntryStopsAfterTheFinalizerCallback) {
    const ProcessResult result =
        RunProcess({ZqportPath(), GuestBoot("entry_returns"), "--cpu-only"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with("\nRuntime: process finalizer callback reached\n"))
        << result.out;
    // The callback's line is on standard output and this one on standard error, so their order
    // relative to each other is not checked.
    EXPECT_EQ(result.err, "ERROR: entry unexpectedly returned\n");
}

// One line of /proc/self/maps.
struct MapLine {
    // A half-open range: end is the first address after the mapping.
    u64 start, end;
    std::string perms;
};

// Lines that do not begin with an address range and permissions are skipped, so the whole output
// of a run can be passed in without cutting out the map first.
std::vector<MapLine> ParseMaps(const std::string& text) {
    std::vector<MapLine> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        MapLine entry{};
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s", &entry.start, &entry.end,
                        perms) == 3) {
            // Drops the fourth letter, which tells private from shared: "r-xp" becomes "r-x".
            entry.perms = std::string(perms).substr(0, 3);
            lines.push_back(entry);
        }
    }
    return lines;
}

// Reads the hex digits after the first occurrence of the label, up to the first other character. A
// missing label gives 0, which the caller's comparison with the window start then rejects; a label
// with no digits after it makes stoull throw.
u64 ReadHexAfter(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + label.size()), nullptr, 16);
}

// Each version's file of the maps guest loads; the guest finds every segment page with exactly
// its segment's protection, the rest of the image inaccessible, gaps around its reservations,
// then the import trap stubs (read+execute) and the inaccessible guard pages, and its 8 MiB stack
// as the next reservation of the window.
TEST(ZqportRun, EveryVersionMapsSegmentsWithTheirProtection) {
    for (int version = 1; version <= 5; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string boot_path = GuestBoot("maps.v" + std::to_string(version));
        std::FILE* file = std::fopen(boot_path.c_str(), "rb");
        ASSERT_NE(file, nullptr) << boot_path;
        // The expected sizes and counts are taken from the file itself, so a rebuilt guest needs
        // no change here.
        const Runtime::BootFile boot = Runtime::ReadBootTables(file, {});
        std::fclose(file);

        const ProcessResult result = RunProcess({ZqportPath(), boot_path, "--cpu-only"});
        ASSERT_TRUE(result.exited);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with(
            MappedLine(boot.image.size, boot.image.segments.size(), boot.relocations.size())))
            << result.out;

        const u64 base = ReadHexAfter(result.out, "image 0x");
        const u64 stack_marker = ReadHexAfter(result.out, "stack 0x");
        EXPECT_EQ(base, GuestMemory::ReserveWindowStart);
        // Rounds up to whole pages before asking for the reserved size: 4097 bytes become 8192.
        const u64 reserved = GuestMemory::ReservedSize((boot.image.size + 4095) & ~u64{4095});
        const u64 imports = boot.import_names.size();
        // Each reservation starts one granule after the previous one ends; the chain image, stubs,
        // guards, stack depends on this order.
        const u64 stubs = base + reserved + GuestMemory::ReserveGranule;
        // One 32-byte stub per import and one more: 200 imports need 6432 bytes, which round up to
        // 8192.
        const u64 stubs_reserved =
            GuestMemory::ReservedSize(((imports + 1) * 32 + 4095) & ~u64{4095});
        const u64 guard = stubs + stubs_reserved + GuestMemory::ReserveGranule;
        // One whole page for each stub, so no rounding is needed.
        const u64 guard_reserved = GuestMemory::ReservedSize((imports + 1) * 4096);
        const u64 stack = guard + guard_reserved + GuestMemory::ReserveGranule;
        EXPECT_GE(stack_marker, stack);
        EXPECT_LT(stack_marker, stack + 0x800000);

        // Page -> protection as seen by the guest, over the image, the gap and the stack.
        std::map<u64, std::string> seen;
        for (const MapLine& line : ParseMaps(result.out)) {
            // Clipping at both ends keeps the walk to the window. The upper bound lies 1 MiB past
            // the end of the stack, so that a mapping right behind it would still be seen.
            for (u64 page = std::max(line.start, base); page < line.end && page < stack + 0x900000;
                 page += 4096) {
                seen[page] = line.perms;
            }
        }
        for (u64 page = base; page < base + reserved; page += 4096) {
            // Stays for pages that no segment covers, including any tail the reservation adds to
            // the image.
            std::string expected = "---";
            for (const Runtime::BootSegment& segment : boot.image.segments) {
                // A segment's protection holds to the end of its last page: size 0x1800 covers
                // 0x2000 bytes.
                const u64 end = segment.offset + ((segment.size + 4095) & ~u64{4095});
                if (page - base >= segment.offset && page - base < end) {
                    // Bit 4 is read, 2 is write and 1 is execute, so flags 5 give "r-x".
                    expected = {segment.flags & 4 ? 'r' : '-', segment.flags & 2 ? 'w' : '-',
                                segment.flags & 1 ? 'x' : '-'};
                }
            }
            // An unmapped page yields an empty string, not "---", so a hole in the image fails
            // too.
            EXPECT_EQ(seen[page], expected) << "image offset 0x" << std::hex << page - base;
        }
        for (u64 page = base + reserved; page < stack; page += 4096) {
            if (page >= stubs && page < stubs + stubs_reserved) {
                EXPECT_EQ(seen[page], "r-x") << "trap stub page 0x" << std::hex << page;
            } else if (page >= guard && page < guard + guard_reserved) {
                EXPECT_EQ(seen[page], "---") << "guard page 0x" << std::hex << page;
            } else {
                // Uses contains because these pages must be absent from the map, not merely
                // inaccessible.
                EXPECT_FALSE(seen.contains(page)) << "gap page mapped at 0x" << std::hex << page;
            }
        }
        // Samples every sixteenth page, 128 in all.
        for (u64 page = stack; page < stack + 0x800000; page += 0x10000) {
            EXPECT_EQ(seen[page], "rw-") << "stack page 0x" << std::hex << page;
        }
        EXPECT_FALSE(seen.contains(stack + 0x800000)) << "no gap after the stack";
    }
}

// Random damage (a fixed number of cases from a fixed seed) to the tables of valid files, run on
// the real binary: every run ends with one "ERROR: " line and status 1, or runs normally. A crash
// or hang of the loader (before the guest was entered) fails; once entered, the damaged guest's
// own fate is not the loader's.
TEST(ZqportRun, SurvivesRandomDamage) {
    const std::string path = TempPath("damaged.boot");
    TestSupport::RunFuzzCases(0x5eed2026, 250, [&](TestSupport::FuzzCase& c) {
        // Cycles through the five versions: index 7 gives version 3.
        BootTool::BootDescription d = SampleBoot(1 + c.index % 5);
        std::vector<u8> bytes = SerializeBootFile(d);
        // Everything except the image bytes, passed on as the extent of the tables.
        const std::size_t tables = bytes.size() - d.image.size();
        DamageBootFile(bytes, tables, c.rng);
        c.Keep(bytes);
        {
            // The inner scope closes the stream, so the bytes are on file before the child opens
            // it; trunc drops the previous case's content.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        const ProcessResult result =
            RunProcess({ZqportPath(), path, "--cpu-only", "--timeout", "5"}, 30);
        const bool entered =
            result.out.find("Entering original x86-64 code at guest offset") != std::string::npos;
        // Exactly one line: the first newline is also the last character. The prefix test comes
        // first, so an empty err never reaches size() - 1.
        const bool refused = result.exited && result.status == 1 &&
                             result.err.starts_with("ERROR: ") &&
                             result.err.find('\n') == result.err.size() - 1;
        const bool ran = result.exited && result.status == 0 && entered;
        // Accepting entered alone lets a damaged guest crash or run into the 5-second watchdog,
        // while a loader that dies before the entry line meets none of the three.
        EXPECT_TRUE(refused || ran || entered)
            << "status " << result.status << (result.exited ? "" : " (signal)") << "\n"
            << result.err;
    });
    std::remove(path.c_str());
}

} // namespace
