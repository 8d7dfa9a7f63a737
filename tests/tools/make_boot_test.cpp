// make_boot against readelf: every dynamic relocation of a guest becomes the right boot
// relocation and import, the TLS header becomes the eboot TLS template, and the damage options
// produce the files they promise.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "elf_guest.h"
#include "runtime/boot_file.h"
#include "support/test_paths.h"

namespace {

using ::TestSupport::BinaryDir;
using ::TestSupport::SourceDir;

// The guests and their ready-made boot files come from the build tree; the import list that the
// tool is given further down comes from the source tree.
std::string GuestsDir() {
    return BinaryDir() + "/tests/guests";
}

// Runs a shell command; returns its standard output and sets status to its exit status.
std::string Shell(const std::string& command, int& status) {
    std::string output;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // No shell was started, so there is no exit status to report; -1 cannot be mistaken for
        // one, since those run from 0 to 255.
        status = -1;
        return output;
    }
    char buffer[4096];
    std::size_t got;
    // Reads to the end of the output before pclose: closing the pipe early could end a command
    // that is still writing and change its status. Standard error is not captured unless the
    // command itself redirects it with 2>&1.
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, got);
    }
    const int raw = pclose(pipe);
    // A command ended by a signal has no exit code and is reported as -1, like a failed start.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// Reads a boot file's tables; "" or the refusal message in error.
Runtime::BootFile ReadBoot(const std::string& path, std::string& error) {
    Runtime::BootFile boot;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path;
        return boot;
    }
    // A refusal becomes text here so that the file is closed on both outcomes. The assignment does
    // not happen when the reader throws, so the caller then gets a default BootFile and must look
    // at error first.
    try {
        boot = Runtime::ReadBootTables(file, {});
        error.clear();
    } catch (const Runtime::BootFileError& e) {
        error = e.what();
    }
    std::fclose(file);
    return boot;
}

// One relocation as readelf prints it, the reference that the boot file's own table is compared
// with.
struct ElfRelocation {
    u64 offset;
    std::string type;
    // Empty for a relocation without a symbol, whose line ends in a lone addend.
    std::string symbol;
    u64 addend;
};

// readelf -rW lines: offset info type [symbol-value symbol + addend | addend].
std::vector<ElfRelocation> ReadelfRelocations(const std::string& elf) {
    int status = 0;
    std::istringstream lines(Shell("readelf -rW " + elf, status));
    EXPECT_EQ(status, 0);
    std::vector<ElfRelocation> result;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string offset, info, type;
        // Section titles, the column heading and blank lines either have fewer than three words or
        // a third word without this prefix, so they drop out here.
        if (!(words >> offset >> info >> type) || type.rfind("R_X86_64_", 0) != 0) {
            continue;
        }
        ElfRelocation relocation{std::stoull(offset, nullptr, 16), type, "", 0};
        std::vector<std::string> rest;
        for (std::string word; words >> word;) {
            rest.push_back(word);
        }
        // Four words such as "0000000000000000 sceGnmFlush + 0" name a symbol. A subtracted addend
        // ("symbol - 8") has four words too but fails the "+" test and is reported as unexpected
        // below, not read with the wrong sign.
        if (rest.size() == 4 && rest[2] == "+") { // value symbol + addend
            relocation.symbol = rest[1];
            relocation.addend = std::stoull(rest[3], nullptr, 16);
        } else if (rest.size() == 1) { // addend
            relocation.addend = std::stoull(rest[0], nullptr, 16);
        } else {
            ADD_FAILURE() << "unexpected readelf line: " << line;
        }
        // A NONE entry changes nothing in the image. It is dropped after parsing so that the
        // number of results can be compared with the boot file's relocation count.
        if (type != "R_X86_64_NONE") {
            result.push_back(relocation);
        }
    }
    return result;
}

TEST(MakeBoot, RelocationsAndImportsFollowTheGuest) {
    // For each symbol the guest imports, the library expected in its import name and the expected
    // relocation kind. A guest that gains an import needs a row here, or the lookup with at()
    // below throws and fails the test.
    const std::map<std::string, std::pair<std::string, u64>> table = {
        {"sceKernelUsleep", {"libkernel", 1}},
        {"sceGnmFlush", {"libSceGnmDriver", 1}},
        {"__stack_chk_guard", {"libc", 2}},
        {"g_library_table", {"libSceLibcInternal", 2}},
    };
    const std::vector<ElfRelocation> elf = ReadelfRelocations(GuestsDir() + "/imports.so");
    for (const char* version : {"v1", "v5"}) {
        SCOPED_TRACE(version);
        std::string error;
        const Runtime::BootFile boot =
            ReadBoot(GuestsDir() + "/imports." + version + ".boot", error);
        ASSERT_EQ(error, "");
        // Equal counts, together with finding every ELF offset below, mean that the boot file has
        // no additional relocations as long as offsets are distinct.
        ASSERT_EQ(boot.relocations.size(), elf.size());
        // One name per symbol: two relocations against the same symbol must share an import entry,
        // otherwise the count exceeds the table's four.
        EXPECT_EQ(boot.import_names.size(), table.size());
        for (const ElfRelocation& expected : elf) {
            SCOPED_TRACE(expected.type + " " + expected.symbol);
            const Runtime::BootRelocation* found = nullptr;
            // Matched by offset, so the boot file may list its relocations in another order than
            // readelf does.
            for (const auto& relocation : boot.relocations) {
                if (relocation.offset == expected.offset) {
                    found = &relocation;
                }
            }
            ASSERT_NE(found, nullptr);
            // A relative relocation has no import: the ELF addend moves into value and the addend
            // field stays zero. For the symbol relocations below, value is an index into
            // import_names and the addend is carried over unchanged.
            if (expected.type == "R_X86_64_RELATIVE") {
                EXPECT_EQ(found->kind, Runtime::RelocationImageRelative);
                EXPECT_EQ(found->value, expected.addend);
                EXPECT_EQ(found->addend, 0u);
                continue;
            }
            const auto& [library, kind] = table.at(expected.symbol);
            EXPECT_EQ(found->kind, kind);
            EXPECT_EQ(found->addend, expected.addend);
            ASSERT_LT(found->value, boot.import_names.size());
            // The import name is the symbol's NID, "#" and the library, so sceKernelUsleep must
            // end in "#libkernel" here.
            EXPECT_EQ(boot.import_names[found->value].View(),
                      Common::NidFromName(expected.symbol) + "#" + library);
        }
    }
}

TEST(MakeBoot, Version5CarriesTheTlsHeaderAndADefaultModule) {
    int status = 0;
    std::istringstream lines(Shell("readelf -lW " + GuestsDir() + "/imports.so", status));
    ASSERT_EQ(status, 0);
    std::string line;
    Runtime::EbootTlsTemplate tls{};
    u64 code_start = 0, code_size = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string type, offset, vaddr, paddr, filesz, memsz, flags1, flags2, align;
        // Columns are split at spaces, and readelf prints the flags with gaps: "R E" gives flags1
        // "R" and flags2 "E", while for "RW" the word after it is already the alignment. The TLS
        // branch relies on a one-word flag field when it reads align next.
        words >> type >> offset >> vaddr >> paddr >> filesz >> memsz >> flags1;
        if (type == "TLS") {
            words >> align;
            tls = {std::stoull(vaddr, nullptr, 16), std::stoull(filesz, nullptr, 16),
                   std::stoull(memsz, nullptr, 16), std::stoull(align, nullptr, 16)};
        } else if (type == "LOAD" && (words >> flags2) && flags2 == "E" && code_size == 0) {
            // The start is rounded down to a 4096-byte page but the end is kept exact: address
            // 0x1234 with size 0x500 gives start 0x1000 and size 0x734. The code_size test above
            // keeps the first executable segment.
            code_start = std::stoull(vaddr, nullptr, 16) & ~u64{4095};
            code_size =
                std::stoull(vaddr, nullptr, 16) + std::stoull(memsz, nullptr, 16) - code_start;
        }
    }
    // Guards the parsing: if no line had matched, the comparisons below would be against zeros.
    ASSERT_NE(tls.memory_size, 0u);
    ASSERT_NE(code_size, 0u);

    std::string error;
    const Runtime::BootFile boot = ReadBoot(GuestsDir() + "/imports.v5.boot", error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(boot.eboot_tls.image_offset, tls.image_offset);
    EXPECT_EQ(boot.eboot_tls.initialized_size, tls.initialized_size);
    EXPECT_EQ(boot.eboot_tls.memory_size, tls.memory_size);
    EXPECT_EQ(boot.eboot_tls.alignment, tls.alignment);
    ASSERT_EQ(boot.modules.size(), 1u);
    EXPECT_EQ(boot.modules[0].base, code_start);
    EXPECT_EQ(boot.modules[0].size, code_size);
    EXPECT_EQ(boot.modules[0].initializer, boot.entry_offset);
    EXPECT_EQ(boot.modules[0].tls_module_id, 0u);
}

TEST(MakeBoot, WritesTheSdkVersionIntoTheProcessParameters) {
    const std::string tool = BinaryDir() + "/tools/make_boot/make_boot";
    const std::string out = BinaryDir() + "/tests/tools/sdk.boot";
    int status = 0;
    Shell(tool + " " + GuestsDir() + "/imports.so " + out + " --imports " + SourceDir() +
              "/tests/guests/imports.txt --version 5 --procparam process_parameters "
              "--sdk-version 0x4508101",
          status);
    ASSERT_EQ(status, 0);
    std::string error;
    const Runtime::BootFile boot = ReadBoot(out, error);
    ASSERT_EQ(error, "");
    // The image ends the file.
    std::FILE* file = std::fopen(out.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<u8> image(boot.image.size);
    // The size is cast to a signed type before it is negated; negating the unsigned value would
    // wrap around.
    std::fseek(file, -static_cast<long>(image.size()), SEEK_END);
    ASSERT_EQ(std::fread(image.data(), 1, image.size(), file), image.size());
    std::fclose(file);
    // The version is expected 16 bytes into the process parameters, whose offset counts from the
    // start of the image.
    const u64 at = boot.process_param_offset + 16;
    ASSERT_LE(at + 4, image.size());
    // Assembled from little-endian bytes: 01 81 50 04 gives 0x4508101.
    EXPECT_EQ(image[at] | image[at + 1] << 8 | image[at + 2] << 16 | image[at + 3] << 24,
              0x4508101);
    EXPECT_EQ(boot.process_param_offset % 16, 0u);
    std::remove(out.c_str());
}

TEST(MakeBoot, DamageOptionsAndErrors) {
    const std::string tool = BinaryDir() + "/tools/make_boot/make_boot";
    const std::string guest = GuestsDir() + "/imports.so";
    const std::string imports = " --imports " + SourceDir() + "/tests/guests/imports.txt";
    const std::string out = BinaryDir() + "/tests/tools/damaged.boot";
    // Each row is a set of tool options and the reader's answer to the resulting file. The same
    // change can be fine in one version and refused in another, as the two tls.align rows show.
    const struct {
        std::string options;
        std::string refusal; ///< what the reader says ("" accepted)
    } cases[] = {
        {"", ""},
        {"--version 5 --binding sceKernelUsleep,_start,function", ""},
        {"--set segment0.flags=8", "bad segment"},
        {"--set magic=G3PROBE9", "bad boot file signature"},
        {"--set import1=" + std::string(128, 'n'), "unterminated import name"},
        {"--set reloc0.kind=3", "bad relocation"},
        {"--version 5 --set module_count=17", "invalid module count"},
        {"--version 5 --set module0.tls_id=1", "invalid linked module metadata"},
        {"--version 4 --binding 0,_start+0x100000,1", "invalid native binding"},
        {"--version 3 --set tls.align=3", ""}, // version 3 has no eboot TLS fields
        {"--version 4 --set tls.align=3", "invalid eboot TLS metadata"},
        {"--set segment_count=0", "boot file limits exceeded"},
        {"--truncate 5000000", "bad boot file signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        int status = 0;
        Shell(tool + " " + guest + " " + out + imports + " " + c.options + " 2>&1", status);
        // The tool must succeed even when asked for a damaged file, because the refusal belongs to
        // the reader. Stopping here also keeps a file left by the previous row from being judged
        // in its place.
        ASSERT_EQ(status, 0);
        std::string error;
        ReadBoot(out, error);
        EXPECT_EQ(error, c.refusal);
    }

    // Trailing and cut bytes change the file by exactly that much.
    int status = 0;
    Shell(tool + " " + guest + " " + out + imports, status);
    const std::string size_command = "stat -c %s " + out;
    const long plain = std::stol(Shell(size_command, status));
    // Each run is compared with the plain size, not with the run before: a plain file of 1000
    // bytes would give 1003 here and 995 after the cut below.
    Shell(tool + " " + guest + " " + out + imports + " --trailing 3", status);
    EXPECT_EQ(std::stol(Shell(size_command, status)), plain + 3);
    Shell(tool + " " + guest + " " + out + imports + " --truncate 5", status);
    EXPECT_EQ(std::stol(Shell(size_command, status)), plain - 5);

    // Bad requests are refused with a reason and status 2.
    const struct {
        std::string options;
        std::string message; ///< the whole output, or its start when it ends in "..."
    } errors[] = {
        {"", "make_boot: " + guest + ": undefined symbol \"..."},
        {imports + " --bogus 1", "make_boot: unknown option --bogus\n"},
        {imports + " --procparam no_such_symbol", "make_boot: unknown symbol \"no_such_symbol\"\n"},
        {imports + " --version 6", "make_boot: --version takes 1 to 5\n"},
        {imports + " --set segment9.flags=1", "make_boot: table index out of range\n"},
    };
    for (const auto& e : errors) {
        const std::string output =
            Shell(tool + " " + guest + " " + out + e.options + " 2>&1", status);
        EXPECT_EQ(status, 2) << e.options;
        // The three dots are stripped and the rest must start the output. The symbol's name in
        // between is left open, so the row does not depend on which unresolved symbol the tool
        // reports.
        if (e.message.ends_with("...")) {
            EXPECT_TRUE(output.starts_with(e.message.substr(0, e.message.size() - 3))) << output;
            EXPECT_TRUE(
                output.ends_with("\" is neither in the NID table nor in the import table\n"))
                << output;
        } else {
            EXPECT_EQ(output, e.message);
        }
    }
    std::remove(out.c_str());
}

TEST(MakeBoot, NamesImportsThroughTheNidTable) {
    using BootTool::ImportEntry;
    // Stands in for a parsed import list and is passed straight to ImportOf, without running the
    // tool. Its entries give a library and whether the symbol is data; the NID is not in them.
    const std::map<std::string, ImportEntry> table = {
        {"sceKernelUsleep", {"libScePosix", false, {}}},
        {"Func_0123456789ABCDEF", {"libSceZqTest", false, {}}},
        {"zq_variable", {"libSceZqTest", true, {}}},
    };
    // A name made of Func_ and 16 hex digits carries its NID value itself, hence NidFromValue in
    // that row where zq_variable uses NidFromName. A symbol found in neither table must yield no
    // entry.
    const struct {
        const char* symbol;
        std::string import_name; ///< empty: the symbol cannot be imported
        bool data;
    } cases[] = {
        // The NID table's entry: library and NID come from it.
        {"sceRtcGetTick", "8w-H19ip48I#libSceRtc", false},
        {"Func_063D065A2D6359C3", "Bj0GWi1jWcM#libSceGnmDriver", false},
        // An import-table line decides the library; the NID still follows the name.
        {"sceKernelUsleep", "1jfXLRVzisc#libScePosix", false},
        {"Func_0123456789ABCDEF", Common::NidFromValue(0x0123456789ABCDEF) + "#libSceZqTest",
         false},
        {"zq_variable", Common::NidFromName("zq_variable") + "#libSceZqTest", true},
        {"no_such_console_function", "", false},
    };
    for (const auto& c : cases) {
        const std::optional<ImportEntry> entry = BootTool::ImportOf(c.symbol, table);
        if (c.import_name.empty()) {
            EXPECT_FALSE(entry) << c.symbol;
            continue;
        }
        // Stops before the empty optional would be dereferenced below.
        ASSERT_TRUE(entry) << c.symbol;
        EXPECT_EQ(entry->import_name, c.import_name) << c.symbol;
        EXPECT_EQ(entry->data, c.data) << c.symbol;
    }
}

} // namespace
