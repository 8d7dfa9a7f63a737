// Import binding in the real zqport binary: the unbound-import report of --check-imports, the
// trap a call through an unbound import reaches, the guard page behind unbound data, guests that
// call host functions by their console names, and the patch file and content profile options.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "boot_samples.h"
#include "common/nid.h"
#include "elf_guest.h"
#include "runtime/boot_file.h"
#include "subprocess.h"
#include "temp_boot.h"

namespace {

using namespace LoaderTest;

// Runs the real executable as a child process and judges it by its exit status and captured
// output. Boot files come either from descriptions built in memory and written to temporary paths,
// or from guests already present under the build's tests/guests directory. Where a report contains
// a guest offset, the expected number is taken from the guest's own symbols, so it follows the
// guest when that is rebuilt. The last test checks the NID table generator in the same way, as a
// program run on small input files.
constexpr const char* Unresolved = "name not resolved; see analysis.json import_name_hints";

std::string GuestPath(const std::string& name) {
    return BinaryDir() + "/tests/guests/" + name;
}

// A file that cannot be opened gives an empty vector rather than an error; the reader that gets
// the bytes has to notice.
std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(stream), {});
}

// The guest's symbols (image offsets), as the boot-file tool reads them.
BootTool::GuestProgram Guest(const std::string& name) {
    std::string error;
    // Both imports the guests may refer to are described here, so one helper serves every guest
    // whose symbols a test needs.
    const auto program =
        BootTool::ReadGuestProgram(ReadFile(GuestPath(name + ".so")),
                                   {{"Func_0123456789ABCDEF", {"libSceZqTest", false, {}}},
                                    {"zq_test_variable", {"libSceZqTest", true, {}}}},
                                   error);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller gets an empty program, and its symbols.at() then
    // throws instead of supplying a wrong offset.
    EXPECT_TRUE(program) << error;
    return program.value_or(BootTool::GuestProgram{});
}

std::string WriteBytes(const std::vector<u8>& bytes, const std::string& name) {
    const std::string path = TempPath(name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child process can open it. The caller removes the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

ProcessResult Zqport(const std::string& boot, std::vector<std::string> options) {
    // The CPU-only switch is always passed, so tests that list it among their options give it
    // twice.
    std::vector<std::string> argv{ZqportPath(), boot, "--cpu-only"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProcess(argv);
}

// The sample boot file with its two imports renamed; function import 0 at 0x2008, data import 1
// at 0x2010. Version 2 with capabilities 1 has host bindings.
BootTool::BootDescription Sample(u32 version, std::vector<std::string> imports, u64 capabilities) {
    // The sample's relocations stay as they are. Changing the order of the import names therefore
    // changes which name is used as a function and which as data, not the places that use them.
    BootTool::BootDescription d = SampleBoot(version);
    d.imports = std::move(imports);
    d.capabilities = capabilities;
    return d;
}

// Each row is one boot file with the exact report it must produce, in import order, and the exit
// status: 1 as soon as anything is missing, otherwise 0.
TEST(ZqportCheckImports, ListsEveryReferencedUnboundImportOnce) {
    const std::string usleep = "1jfXLRVzisc#libkernel";  // sceKernelUsleep, a host function
    const std::string canary = "f7uOxY9mM1U#libkernel";  // __stack_chk_guard, a host variable
    const std::string unknown = "AAAAAAAAAAA#libkernel"; // in no table
    // Builds one report line. The description is the function or variable name when the table
    // knows the import, and the general hint when it does not.
    const auto missing = [](const std::string& name, const char* description) {
        return "MISSING: " + name + " (" + description + ")\n";
    };
    struct Case {
        const char* name;
        BootTool::BootDescription boot;
        bool strict;
        std::string out;
        int status;
    };
    std::vector<Case> cases;
    // Neither name is in the table, so both lines carry the general hint.
    cases.push_back({"host bindings off", Sample(1, {unknown, "BBBBBBBBBBB#libc"}, 0), false,
                     missing(unknown, Unresolved) + missing("BBBBBBBBBBB#libc", Unresolved) +
                         "Imports: 2 missing\n",
                     1});
    // Nothing is bound without the capability, yet the report can still name both imports: looking
    // up a name does not depend on binding it.
    cases.push_back({"capabilities 0", Sample(2, {usleep, canary}, 0), false,
                     missing(usleep, "sceKernelUsleep") + missing(canary, "__stack_chk_guard") +
                         "Imports: 2 missing\n",
                     1});
    cases.push_back(
        {"everything bound", Sample(2, {usleep, canary}, 1), false, "Imports: 0 missing\n", 0});
    // The same boot file as the row before, which had nothing missing; the strict option alone
    // makes both host bindings count as missing.
    cases.push_back({"strict imports", Sample(2, {usleep, canary}, 1), true,
                     missing(usleep, "sceKernelUsleep") + missing(canary, "__stack_chk_guard") +
                         "Imports: 2 missing\n",
                     1});
    // The same identifier under another library name must reach the same host function.
    cases.push_back({"libScePosix alias", Sample(2, {"1jfXLRVzisc#libScePosix", canary}, 1), false,
                     "Imports: 0 missing\n", 0});
    {
        // A function name used as data, a variable used as a function; a second relocation
        // against each import; an import no relocation uses.
        BootTool::BootDescription d = Sample(2, {canary, usleep, unknown}, 1);
        // These use the places after the sample's 0x2008 and 0x2010. Each import is now referenced
        // twice but must be listed once, and the third import, which nothing references, must not
        // be listed: two lines in all. Both known names are missing because each is asked for as
        // the wrong kind.
        d.relocations.push_back({0x2018, 1, 0, 0});
        d.relocations.push_back({0x2020, 2, 1, 8});
        cases.push_back({"kinds swapped, repeated, unused", d, false,
                         missing(canary, "__stack_chk_guard") + missing(usleep, "sceKernelUsleep") +
                             "Imports: 2 missing\n",
                         1});
    }
    {
        // A native binding of a linked module serves the unknown import, unless host bindings
        // are off.
        BootTool::BootDescription d = Sample(5, {unknown, canary}, 1);
        // The first field is the import index, so this binding serves the unknown name, while the
        // host table serves the other import.
        d.bindings.push_back({0, 0x1000, 1});
        cases.push_back({"native binding", d, false, "Imports: 0 missing\n", 0});
        // Strict mode sets aside the module's binding as well as the host's, so both imports are
        // reported.
        cases.push_back({"native binding, strict", d, true,
                         missing(unknown, Unresolved) + missing(canary, "__stack_chk_guard") +
                             "Imports: 2 missing\n",
                         1});
    }
    for (const Case& c : cases) {
        const std::string path = WriteTempBoot(c.boot, "check_imports.boot");
        std::vector<std::string> options{"--check-imports"};
        if (c.strict) {
            options.push_back("--strict-imports");
        }
        const ProcessResult result = Zqport(path, options);
        EXPECT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        // Compared whole, so in this mode the program may print nothing besides the report.
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        std::remove(path.c_str());
    }
}

TEST(ZqportCheckImports, NativeBindingOfTheWrongKindStopsLinking) {
    BootTool::BootDescription d = Sample(5, {"AAAAAAAAAAA#libkernel", "BBBBBBBBBBB#libc"}, 1);
    d.bindings.push_back({1, 0x1000, 1}); // a function binding for the data import
    const std::string path = WriteTempBoot(d, "binding_kind.boot");
    const ProcessResult result = Zqport(path, {"--check-imports"});
    EXPECT_TRUE(result.exited);
    // Missing imports also end with status 1, so it is the message that tells this failure apart.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ERROR: native export kind/range mismatch\n");
    std::remove(path.c_str());
}

// The same unbound call is made from three places: a plain guest, code inside a linked module, and
// a module's initialiser. Each must end with status 20 and a report that points back to the
// caller.
TEST(ZqportTrap, CallingAnUnboundImportStopsWithTheReport) {
    const BootTool::GuestProgram program = Guest("unbound_call");
    // The label marks the instruction after the call. That is the return address the call pushes,
    // and so the offset the report shows.
    const u64 return_offset = program.symbols.at("unbound_call_return");
    // The value is the same as the digits of Func_0123456789ABCDEF, the name the guest's import
    // was declared under.
    const std::string import = Common::NidFromValue(0x0123456789ABCDEF) + "#libSceZqTest";
    const std::string report =
        fmt::format("STOP: first unsupported PS4 import: {} (index 0)\nAPI: {}\n"
                    "Caller return offset: {:#x}; first argument: 0x1122334455667788\n",
                    import, Unresolved, return_offset);
    const std::string closing =
        "Original guest entry instructions executed; game initialization is incomplete.\n";
    // The report, then only the runtime statistics ("Runtime: " lines), then the closing line.
    const auto reported = [&](const std::string& out, const std::string& lines) {
        // Both ends are checked first, since the slice below relies on the report and the closing
        // line being present.
        const std::size_t at = out.find(lines);
        if (at == std::string::npos || !out.ends_with(closing)) {
            return false;
        }
        // Cuts out what lies between the two. With 100 characters of output, a 40-character report
        // at 10 and a closing line of 30, it starts at 50 and is 20 long.
        std::istringstream between(
            out.substr(at + lines.size(), out.size() - at - lines.size() - closing.size()));
        for (std::string line; std::getline(between, line);) {
            if (!line.starts_with("Runtime: ")) {
                return false;
            }
        }
        return true;
    };

    const ProcessResult v2 = Zqport(GuestPath("unbound_call.v2.boot"), {});
    EXPECT_TRUE(v2.exited);
    EXPECT_EQ(v2.status, 20);
    EXPECT_TRUE(reported(v2.out, report)) << v2.out;

    // Inside a linked module (version 5: the module is the guest's code) the report adds the
    // caller's module and its offset there.
    std::FILE* const file = std::fopen(GuestPath("unbound_call.v5.boot").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Read only to learn where the module starts in the image, which the expected module offset
    // needs.
    const Runtime::BootFile boot = Runtime::ReadBootTables(file, {});
    std::fclose(file);
    // Fatal, because modules[0] is used below and would be out of range in an empty list.
    ASSERT_EQ(boot.modules.size(), 1u);
    const ProcessResult v5 = Zqport(GuestPath("unbound_call.v5.boot"), {});
    EXPECT_TRUE(v5.exited);
    EXPECT_EQ(v5.status, 20);
    // The module offset is the return offset less the module's base: a return at 0x5010 in a
    // module based at 0x4000 is shown as +0x1010.
    EXPECT_TRUE(
        reported(v5.out, report + fmt::format("Caller in linked module 0 (libc.prx): +{:#x}\n",
                                              return_offset - boot.modules[0].base)))
        << v5.out;

    // Called from the module's initialiser, before the game's entry.
    const u64 init_return = program.symbols.at("init_unbound_call_return");
    const ProcessResult init = Zqport(GuestPath("unbound_call.v5.init.boot"), {});
    EXPECT_TRUE(init.exited);
    EXPECT_EQ(init.status, 20);
    const std::string init_report =
        fmt::format("STOP: first unsupported PS4 import: {} (index 0)\nAPI: {}\n"
                    "Caller return offset: {:#x}; first argument: 0x55aa\n"
                    "Caller in linked module 0 (libc.prx): +{:#x}\n",
                    import, Unresolved, init_return, init_return - boot.modules[0].base);
    // A search instead of the helper above, because a run that stops in an initialiser ends with a
    // different closing line.
    EXPECT_NE(init.out.find(init_report), std::string::npos) << init.out;
    EXPECT_TRUE(
        init.out.ends_with("Native libc initialization is incomplete; game entry has not run.\n"))
        << init.out;
}

TEST(ZqportTrap, ReadingUnboundDataFaultsOnTheGuardPage) {
    // When the child did not exit by itself, status holds the number of the signal that ended it.
    // On Linux SIGSEGV is 11, so the two accepted outcomes are signal 11 and exit status 139.
    const ProcessResult result = Zqport(GuestPath("unbound_data.v2.boot"), {});
    // The fault report, once installed, ends with 128 + SIGSEGV; without it the signal does.
    const bool segv = (!result.exited && result.status == SIGSEGV) ||
                      (result.exited && result.status == 128 + SIGSEGV);
    EXPECT_TRUE(segv) << result.exited << " " << result.status;
}

TEST(ZqportRun, GuestsCallHostFunctionsByTheirConsoleNames) {
    const ProcessResult bound = Zqport(GuestPath("bound_call.v2.boot"), {});
    EXPECT_TRUE(bound.exited);
    EXPECT_EQ(bound.status, 1) << bound.out; // Monday

    // The same boot file in report mode, to confirm that the run above depended on no missing
    // import.
    const ProcessResult check = Zqport(GuestPath("bound_call.v2.boot"), {"--check-imports"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "Imports: 0 missing\n");

    // Without host bindings the first call traps, and the report names the function.
    const ProcessResult unbound = Zqport(GuestPath("bound_call.boot"), {});
    EXPECT_TRUE(unbound.exited);
    EXPECT_EQ(unbound.status, 20);
    EXPECT_NE(unbound.out.find("\nAPI: strlen\n"), std::string::npos) << unbound.out;
    EXPECT_TRUE(unbound.out.ends_with(
        "Original guest entry instructions executed; game initialization is incomplete.\n"))
        << unbound.out;
}

TEST(ZqportRun, EventQueueImportsBindToTheRegisteredSymbols) {
    // Registered at start-up even without the GPU layer, so a CPU-only run binds them.
    const ProcessResult run = Zqport(GuestPath("event_queue.v2.boot"), {"--cpu-only"});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 7) << run.out;

    const ProcessResult check =
        Zqport(GuestPath("event_queue.v2.boot"), {"--cpu-only", "--check-imports"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "Imports: 0 missing\n");
}

TEST(ZqportRun, DirectAndFlexibleMemoryServeTheGuest) {
    const ProcessResult run = Zqport(GuestPath("direct_memory.v2.boot"), {"--cpu-only"});
    EXPECT_TRUE(run.exited);
    // An unbound import would end with 20 and a runtime stop with 21, so 9 shows that neither
    // happened.
    EXPECT_EQ(run.status, 9) << run.out;
}

TEST(ZqportRun, TheApplicationContentModuleStopsWithoutAContentProfile) {
    const ProcessResult run = Zqport(GuestPath("app_content.v2.boot"), {"--cpu-only"});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 21) << run.out << run.err;
    // Loading the module is expected to succeed and be logged on standard output. The stop,
    // reported on standard error, is about the absent profile and not a refusal to load.
    EXPECT_NE(run.out.find("Runtime: system module 0x10 loaded (host implementation)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("STOP: AppContent needs --content-profile\n"), std::string::npos)
        << run.err;
}

// Writes the low byte first, whatever the host's byte order: 0x10000000 becomes 00 00 00 10 00 00
// 00 00.
void PutU64(std::vector<u8>& out, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

TEST(ZqportPatches, PatchFileRewritesAndRebasesBeforeTheGameRuns) {
    // The hello guest prints the text its pointer slot points at; the patch moves that pointer
    // six bytes into the greeting, in terms of an assumed base of 0x10000000.
    const BootTool::GuestProgram program = Guest("hello");
    const u64 slot = program.symbols.at("greeting_pointer");
    const u64 greeting = program.symbols.at("greeting");
    // The file is built in order: eight marker bytes, the assumed base, the number of writes, then
    // for each write its offset, its length and its bytes. With one 8-byte write that makes 48
    // bytes.
    std::vector<u8> patch = {'G', '3', 'P', 'A', 'T', 'C', 'H', '2'};
    PutU64(patch, 0x10000000);
    PutU64(patch, 1);
    PutU64(patch, slot);
    PutU64(patch, 8);
    // The new value is an address as seen from the assumed base, so it has to be moved to the real
    // base when applied. With the greeting at 0x3000 the file holds 0x10003006, and the guest must
    // see its real base plus 0x3006.
    PutU64(patch, 0x10000000 + greeting + 6);
    const std::string path = WriteBytes(patch, "hello.patch");
    const ProcessResult result = Zqport(GuestPath("hello.boot"), {"--patches", path});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Patches: 1 writes, 8 bytes applied, 1 pointers rebased\n"),
              std::string::npos)
        << result.out;
    // The newline in front matters: the line must begin with "from", which shows that the first
    // six bytes were skipped.
    EXPECT_TRUE(result.out.ends_with("\nfrom the guest\n")) << result.out;

    // A single byte after the last write is enough to have the whole file refused, although the
    // write before it is unchanged.
    patch.push_back(0);
    const std::string trailing = WriteBytes(patch, "trailing.patch");
    const ProcessResult refused = Zqport(GuestPath("hello.boot"), {"--patches", trailing});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ERROR: trailing data in patch file\n");
    const ProcessResult missing =
        Zqport(GuestPath("hello.boot"), {"--patches", TempPath("no.patch")});
    // A patch file that does not exist gets the general "invalid" message, unlike a missing
    // content profile, which has its own.
    EXPECT_EQ(missing.err, "ERROR: invalid patch file\n");
    std::remove(path.c_str());
    std::remove(trailing.c_str());
}

TEST(ZqportContentProfile, ReadBeforeTheBootFile) {
    std::vector<u8> profile = {'G', '3', 'C', 'O', 'N', 'T', '0', '1'};
    // Eight marker bytes and twenty zeros: the accepted size is 28, and a profile of zeros after
    // the marker is enough for this guest.
    profile.resize(28, 0);
    const std::string good = WriteBytes(profile, "good.profile");
    // The good file is already written, so the same vector can grow to 29 bytes and become the
    // refused one.
    profile.push_back(0);
    const std::string long_profile = WriteBytes(profile, "long.profile");
    const ProcessResult ok = Zqport(GuestPath("hello.boot"), {"--content-profile", good});
    EXPECT_EQ(ok.status, 0);
    // Refusals come before the boot file is even opened.
    const struct {
        std::string profile;
        std::string err;
    } cases[] = {{long_profile, "ERROR: invalid content profile\n"},
                 {TempPath("none.profile"), "ERROR: cannot open content profile\n"}};
    for (const auto& c : cases) {
        // The boot path does not exist either, so getting the profile's message shows which of the
        // two is read first.
        const ProcessResult result = Zqport(TempPath("no.boot"), {"--content-profile", c.profile});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
    }
    std::remove(good.c_str());
    std::remove(long_profile.c_str());
}

} // namespace

namespace {

using namespace LoaderTest;

// The NID table's generator refuses rows that would make the table ambiguous or unreadable.
TEST(NidTableGenerator, RefusesMalformedRowsAndRepeatedKeys) {
    const std::string generator = BinaryDir() + "/src/runtime/zq_nid_table_gen";
    // A key is made of the name's identifier and the library. The same name in two libraries is
    // therefore accepted, while the same pair twice is refused at the second row's line number.
    const struct {
        const char* rows;
        const char* error; ///< the end of the message; empty: accepted
    } cases[] = {
        {"# comment\n\nlibkernel scePthreadSelf\nlibc scePthreadSelf\n", ""},
        {"libkernel scePthreadSelf\nlibkernel scePthreadSelf\n",
         ":2: repeated key aI+OeCz8xrQ#libkernel\n"},
        {"libSceGnmDriver Func_063D065A2D6359C3\nlibSceGnmDriver Func_063D065A2D6359C3\n",
         ":2: repeated key Bj0GWi1jWcM#libSceGnmDriver\n"},
        {"libkernel\n", ":1: a row is \"library name\"\n"},
        {"libkernel a b\n", ":1: a row is \"library name\"\n"},
        {"lib#kernel name\n", ":1: library and name are letters, digits and '_'\n"},
        {"libkernel Func_063d065a2d6359c3\n",
         ":1: a Func_ name has 16 upper-case hexadecimal digits\n"},
    };
    for (const auto& c : cases) {
        const std::string rows = TempPath("names.txt");
        std::ofstream(rows) << c.rows;
        const std::string out = TempPath("table.inc");
        const ProcessResult result = RunProcess({generator, rows, out});
        // An empty error marks the accepted input. Only then is there a table to inspect, and it
        // must hold one entry per library for the shared name, with the comment and the blank line
        // passed over.
        if (*c.error == '\0') {
            EXPECT_TRUE(result.exited && result.status == 0) << result.err;
            std::ifstream table(out);
            const std::string text(std::istreambuf_iterator<char>(table), {});
            EXPECT_TRUE(text.starts_with("// generated by zq_nid_table_gen")) << text;
            EXPECT_NE(text.find("{\"aI+OeCz8xrQ#libkernel\", \"scePthreadSelf\"},\n"
                                "    {\"aI+OeCz8xrQ#libc\", \"scePthreadSelf\"},\n"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(result.status, 1) << c.rows;
            // Messages begin with the path of the input file, so the table above can hold only the
            // part from the line number on.
            EXPECT_EQ(result.err, rows + c.error);
        }
        std::remove(rows.c_str());
        // A refused run may have left no table; the result of remove is ignored, so that does no
        // harm.
        std::remove(out.c_str());
    }
}

} // namespace
