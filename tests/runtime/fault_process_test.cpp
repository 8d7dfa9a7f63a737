// The real zqport binary on guests that fault, spin or keep an object for the object watch: the
// fault report, the watchdog, the SIGUSR2 thread dump and the object watch as a user sees them.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/types.h"
#include "elf_guest.h"
#include "subprocess.h"

namespace {

using namespace LoaderTest;

std::string GuestPath(const std::string& name, const std::string& extension) {
    return BinaryDir() + "/tests/guests/" + name + extension;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The guest's image offset of one of its symbols.
u64 GuestSymbol(const std::string& guest, const std::string& symbol) {
    std::ifstream stream(GuestPath(guest, ".so"), std::ios::binary);
    const std::vector<u8> elf((std::istreambuf_iterator<char>(stream)), {});
    std::string error;
    const auto program = BootTool::ReadGuestProgram(elf, {}, error);
    EXPECT_TRUE(program.has_value()) << error;
    if (!program || !program->symbols.contains(symbol)) {
        ADD_FAILURE() << "no symbol " << symbol;
        return 0;
    }
    return program->symbols.at(symbol);
}

// The entry offset that zqport announced before entering the guest.
u64 EntryOffset(const ProcessResult& run) {
    static const std::regex line("Entering original x86-64 code at guest offset 0x([0-9a-f]+)\n");
    std::smatch match;
    if (!std::regex_search(run.out, match, line)) {
        ADD_FAILURE() << "no entry line in " << run.out;
        return 0;
    }
    return std::stoull(match[1], nullptr, 16);
}

// A copy of the guest's boot file that declares an image of new_size bytes; the added bytes are
// a hole in the file, so it costs no disk space.
std::string WithImageSize(const std::string& guest, u64 new_size) {
    const std::string path = TempPath(guest + "_large.boot");
    std::filesystem::copy_file(GuestPath(guest, ".boot"), path,
                               std::filesystem::copy_options::overwrite_existing);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    u64 old_size = 0;
    file.seekg(8); // the image size follows the 8-byte signature
    file.read(reinterpret_cast<char*>(&old_size), sizeof(old_size));
    file.seekp(8);
    file.write(reinterpret_cast<const char*>(&new_size), sizeof(new_size));
    file.close();
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - old_size + new_size);
    return path;
}

TEST(FaultReportProcess, GuestUndefinedInstructionNamesItsGuestOffset) {
    const ProcessResult run =
        RunProcess({ZqportPath(), GuestPath("fault_ud2", ".boot"), "--cpu-only"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 132);
    const u64 entry = EntryOffset(run);
    char expected[96];
    std::snprintf(expected, sizeof(expected), "Guest fault \\(signal 4\\) at guest offset 0x%lx, ",
                  static_cast<unsigned long>(entry + 2));
    // The backtrace starts at the faulting instruction (entry #2, below the handler and the
    // signal frame); the guest image has no module name.
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex(std::string("^") + expected +
                            "address 0x([0-9a-f]+)\n  #2 0x\\1\n(  #[0-9]+ [^\n]+\n)*$")))
        << run.err;
}

TEST(FaultReportProcess, UnboundDataImportFaultsOnItsGuardPage) {
    const ProcessResult run =
        RunProcess({ZqportPath(), GuestPath("unbound_data", ".boot"), "--cpu-only"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 139);
    // The read right after the 7-byte load of the import's slot; the address is the guard page.
    char expected[128];
    std::snprintf(expected, sizeof(expected),
                  "^Guest fault \\(signal 11\\) at guest offset 0x%lx, address 0x([0-9a-f]+)\n"
                  "(  #[0-9]+ [^\n]+\n)*  #[0-9]+ 0x[0-9a-f]+\n",
                  static_cast<unsigned long>(EntryOffset(run) + 7));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.err, match, std::regex(expected))) << run.err;
    const u64 address = std::stoull(match[1], nullptr, 16);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(address % 4096, 0u);
}

// Whether a fault counts as the game's depends on the image size, up to the 512 MiB limit.
TEST(FaultReportProcess, FaultInTheUpperHalfOfALargeImageIsAGuestFault) {
    struct Case {
        std::string boot;
        std::string pattern;
    };
    const Case cases[] = {
        {WithImageSize("fault_far_jump", 0x20000000),
         "^Guest fault \\(signal 11\\) at guest offset 0x18000000, address 0x[0-9a-f]+\n"},
        {GuestPath("fault_far_jump", ".boot"), // small image: the target lies past its end
         "^Fault \\(signal 11\\) at RIP 0x[0-9a-f]+, address 0x[0-9a-f]+\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = RunProcess({ZqportPath(), c.boot, "--cpu-only"});
        ASSERT_TRUE(run.exited) << c.boot;
        EXPECT_EQ(run.status, 139) << c.boot;
        EXPECT_TRUE(std::regex_search(run.err, std::regex(c.pattern))) << run.err;
    }
    std::remove(cases[0].boot.c_str());
}

// A guest that recurses until its stack is gone, on the main thread and on a created guest thread:
// the report runs on the thread's signal stack, so it is written although the thread's own stack
// has no room left.
TEST(FaultReportProcess, StackOverflowIsReportedOnEveryGuestThread) {
    const u64 recurse = GuestSymbol("stack_overflow", "recurse");
    for (const std::string boot : {"stack_overflow", "stack_overflow.v2.thread"}) {
        const ProcessResult run = RunProcess({ZqportPath(), GuestPath(boot, ".boot"), "--cpu-only"});
        ASSERT_TRUE(run.exited) << boot << " died by signal " << run.status << "\n" << run.err;
        EXPECT_EQ(run.status, 139) << boot;
        char expected[128];
        std::snprintf(expected, sizeof(expected),
                      "^Guest fault \\(signal 11\\) at guest offset 0x%lx, address 0x[0-9a-f]+\n"
                      "(  #[0-9]+ [^\n]+\n)*$",
                      static_cast<unsigned long>(recurse));
        EXPECT_TRUE(std::regex_search(run.err, std::regex(expected))) << boot << "\n" << run.err;
    }
}

// Checks the thread-dump lines and returns the ids of the threads that wrote a first line.
std::set<u64> DumpedThreads(const std::string& err) {
    static const std::regex first("  tid=([0-9a-f]{16}) rdi=[0-9a-f]{16}");
    static const std::regex frame(
        "  tid=([0-9a-f]{16}) rip=[0-9a-f]{16} image-relative=[0-9a-f]{16} "
        "host-relative=[0-9a-f]{16}");
    std::set<u64> threads;
    std::set<u64> with_frames;
    for (const std::string& line : Lines(err)) {
        std::smatch match;
        if (std::regex_match(line, match, first)) {
            EXPECT_TRUE(threads.insert(std::stoull(match[1], nullptr, 16)).second)
                << "one dump per thread";
        } else if (std::regex_match(line, match, frame)) {
            with_frames.insert(std::stoull(match[1], nullptr, 16));
        } else if (line.rfind("  tid=", 0) == 0) {
            ADD_FAILURE() << "malformed dump line: " << line;
        }
    }
    EXPECT_EQ(threads, with_frames) << "each dump has at least one frame line";
    return threads;
}

TEST(WatchdogProcess, TimeoutDumpsEveryThreadAndStops) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult run = RunProcess(
        {ZqportPath(), GuestPath("spin_threads", ".boot"), "--cpu-only", "--timeout", "1"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 142);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    ASSERT_EQ(run.err.rfind("STOP: watchdog timeout; thread stacks:\n", 0), 0u) << run.err;
    // Both guest threads, and any thread the runtime runs, each dumped once.
    EXPECT_GE(DumpedThreads(run.err).size(), 2u) << run.err;
    // The spinning threads are caught in the guest image: small image-relative values.
    int in_image = 0;
    for (const std::string& line : Lines(run.err)) {
        if (line.find(" image-relative=000000000000") != std::string::npos) {
            ++in_image;
        }
    }
    EXPECT_GE(in_image, 2) << run.err;
}

// A zqport run in the background.
class BackgroundRun {
public:
    explicit BackgroundRun(const std::vector<std::string>& argv)
        : out_(TempPath("background.out")), err_(TempPath("background.err")) {
        pid_ = StartProcess(argv, out_, err_);
    }
    ~BackgroundRun() {
        if (pid_ > 0 && Running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(out_.c_str());
        std::remove(err_.c_str());
    }
    bool Running() {
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Waits up to 10 seconds for standard output to contain text.
    bool WaitForOutput(const std::string& text) {
        for (int i = 0; i < 1000; ++i) {
            if (ReadFile(out_).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<long> Threads() const {
        std::vector<long> threads;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
            threads.push_back(std::stol(entry.path().filename().string()));
        }
        return threads;
    }
    pid_t pid() const { return pid_; }
    std::string Err() const { return ReadFile(err_); }

private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
};

TEST(ThreadDumpProcess, Usr2DumpsEachThreadAndTheRunGoesOn) {
    // No --timeout: no watchdog.
    BackgroundRun run({ZqportPath(), GuestPath("spin_threads", ".boot"), "--cpu-only"});
    ASSERT_TRUE(run.WaitForOutput("Entering original x86-64 code"));
    std::vector<long> threads;
    for (int i = 0; i < 200 && threads.size() < 2; ++i) { // the guest's second thread
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads = run.Threads();
    }
    ASSERT_GE(threads.size(), 2u);
    for (const long tid : threads) {
        syscall(SYS_tgkill, run.pid(), tid, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_TRUE(run.Running());
    const std::string err = run.Err();
    const std::set<u64> expected(threads.begin(), threads.end());
    EXPECT_EQ(DumpedThreads(err), expected) << err;
    EXPECT_EQ(err.find("STOP"), std::string::npos) << err;
}

// Sets ZQ_RE_WATCH for the runs of one test.
class WatchVariable {
public:
    explicit WatchVariable(const std::string& value) { setenv("ZQ_RE_WATCH", value.c_str(), 1); }
    ~WatchVariable() { unsetenv("ZQ_RE_WATCH"); }
};

TEST(ObjectWatchProcess, SettingsAndUsageLine) {
    struct Case {
        std::string value;
        std::string line; // "" when nothing is printed
    };
    const std::string usage = "RE watch: ZQ_RE_WATCH=<vtable>:<bytes>\n";
    const std::string watch = "RE watch: objects with vtable 0x[0-9a-f]+ \\(eboot 0x1234\\), ";
    const Case cases[] = {
        {"0x1234", watch + "256 bytes\n"},
        {"0x1234:10", watch + "8 bytes\n"},
        {"4660:0x10000", watch + "65536 bytes\n"},
        {"0x1234:6", usage},
        {"0x1234:65537", usage},
        {"0:64", usage},
        {"vtable", usage},
        {"0x1234:", usage},
        {"0x1234:64x", usage},
        {"", ""},
    };
    for (const Case& c : cases) {
        WatchVariable variable(c.value);
        const ProcessResult run =
            RunProcess({ZqportPath(), GuestPath("hello", ".boot"), "--cpu-only"});
        ASSERT_TRUE(run.exited) << c.value;
        EXPECT_EQ(run.status, 0) << c.value;
        const bool printed = run.out.find("RE watch") != std::string::npos;
        if (c.line.empty()) {
            EXPECT_FALSE(printed) << run.out;
        } else {
            EXPECT_TRUE(std::regex_search(run.out, std::regex("(^|\n)" + c.line)))
                << c.value << ": " << run.out;
        }
    }
}

TEST(ObjectWatchProcess, ChangedWordsArePrintedUntilMuted) {
    const u64 vtable = GuestSymbol("watched_object", "watched_vtable");
    char value[64];
    std::snprintf(value, sizeof(value), "%#lx:16", static_cast<unsigned long>(vtable));
    WatchVariable variable(value);
    const ProcessResult run =
        RunProcess({ZqportPath(), GuestPath("watched_object", ".boot"), "--cpu-only"});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;

    const std::regex change(
        "RE watch (0x[0-9a-f]+)\\+0x([0-9a-f]{3}): ([0-9a-f]{8}) -> ([0-9a-f]{8}) \\(([^ ]+) -> "
        "([^ ]+)\\)( \\[muted\\])?");
    std::string object;
    int found_lines = 0;
    std::vector<std::smatch> changes;
    std::vector<std::string> lines = Lines(run.out);
    for (const std::string& line : lines) {
        std::smatch match;
        if (line.rfind("RE watch: 1 object(s), watching ", 0) == 0) {
            object = line.substr(std::string("RE watch: 1 object(s), watching ").size());
            ++found_lines;
        } else if (std::regex_match(line, match, change)) {
            changes.push_back(match);
        } else if (line.rfind("RE watch", 0) == 0) {
            EXPECT_EQ(line.rfind("RE watch: objects with vtable ", 0), 0u) << line;
        }
    }
    EXPECT_EQ(found_lines, 1) << run.out; // one object, found once, never lost
    ASSERT_EQ(changes.size(), 8u) << run.out;
    u32 previous = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::smatch& m = changes[i];
        EXPECT_EQ(m[1].str(), object);
        EXPECT_EQ(m[2].str(), "008"); // only the counter word changes
        const u32 before = static_cast<u32>(std::stoul(m[3], nullptr, 16));
        const u32 after = static_cast<u32>(std::stoul(m[4], nullptr, 16));
        EXPECT_LT(before, after);
        if (i > 0) {
            EXPECT_EQ(before, previous) << "the baseline follows every change";
        }
        previous = after;
        EXPECT_EQ(m[7].matched, i == 7) << "only the eighth report is muted";
    }
    // Small integers read as floats are denormals.
    EXPECT_NE(changes[0][6].str().find("e-"), std::string::npos) << changes[0][0];
}

} // namespace
