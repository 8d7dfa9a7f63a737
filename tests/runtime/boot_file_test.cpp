// The boot-file reader on its own: every crafted file of the shared table is refused with its
// message or accepted, with nothing mapped.

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "boot_cases.h"
#include "runtime/boot_file.h"
#include "support/fuzz_cases.h"

namespace {

using LoaderTest::BootCase;
using LoaderTest::Stage;

// Runs the reader over bytes held in memory; returns the refusal message, or "" when accepted.
// On acceptance *rest receives the number of bytes left after the tables.
std::string ReadTables(std::vector<u8> bytes, bool strict, Runtime::BootFile* out = nullptr,
                       long* rest = nullptr) {
    bytes.push_back(0); // fmemopen refuses a zero-size buffer; the extra byte is never read
    // The stream covers the original length only, so the end of the file falls where the caller's
    // vector ended and a missing byte shows up as truncation.
    std::FILE* file = fmemopen(bytes.data(), bytes.size() - 1, "rb");
    if (file == nullptr) {
        return "fmemopen failed";
    }
    std::string result;
    try {
        Runtime::BootFile boot =
            Runtime::ReadBootTables(file, {.strict_imports = strict, .page_size = 4096});
        // The position must be taken while the stream is still open and only after a full read. On
        // a refusal the exception skips this block and the next, so *rest and *out keep what the
        // caller put there.
        if (rest != nullptr) {
            *rest = static_cast<long>(bytes.size() - 1) - std::ftell(file);
        }
        if (out != nullptr) {
            *out = std::move(boot);
        }
    } catch (const Runtime::BootFileError& error) {
        // The text is copied into result because the exception object is gone once the handler
        // ends. Both outcomes then meet at the fclose below.
        result = error.what();
    }
    std::fclose(file);
    return result;
}

class BootTablesTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootTablesTest, RefusesWithItsMessageOrAccepts) {
    const BootCase& c = GetParam();
    // A fresh sample for each row keeps the damage of one case out of the next.
    BootTool::BootDescription d = LoaderTest::SampleBoot(c.version);
    c.damage(d);
    // No image size is negative, so -1 makes the later comparison fail if ReadTables never stored
    // a count.
    long rest = -1;
    const std::string message = ReadTables(SerializeBootFile(d), c.strict_imports, nullptr, &rest);
    // Only Stage::Read rows are expected to be refused here. Rows of the other stages must pass
    // the reader with an empty message.
    if (c.stage == Stage::Read) {
        EXPECT_EQ(message, c.message);
    } else {
        EXPECT_EQ(message, "");
        if (c.stage != Stage::Place) {
            // Exactly the image is left.
            EXPECT_EQ(rest, static_cast<long>(d.image.size()));
        }
    }
}

// The row's name becomes part of the gtest name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BootTablesTest, ::testing::ValuesIn(LoaderTest::BootCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BootTables, KeepsEveryTableOfAVersion5File) {
    BootTool::BootDescription d = LoaderTest::SampleBoot(5);
    d.capabilities = 1;
    // Import 1 is bound to 0x2000 with kind 2, which the assertions below find under index 1 as
    // BindingData. Import 0 has no entry and so must come back as BindingNone.
    d.bindings = {{1, 0x2000, 2}};
    d.modules.push_back({0x1000, 0x1000, 0x1004, 0, 0, 0, 0});
    Runtime::BootFile boot;
    ASSERT_EQ(ReadTables(SerializeBootFile(d), false, &boot), "");
    EXPECT_EQ(boot.version, 5u);
    EXPECT_EQ(boot.image.size, 0x4000u);
    EXPECT_EQ(boot.entry_offset, 0x1000u);
    EXPECT_TRUE(boot.host_bindings);
    EXPECT_NE(boot.stack_canary, 0u); // 2^-56 chance of a false failure
    // The low byte is fixed at zero, which leaves the 56 random bits behind the chance given
    // above.
    EXPECT_EQ(boot.stack_canary & 0xFF, 0u);
    ASSERT_EQ(boot.modules.size(), 2u);
    EXPECT_EQ(boot.modules[1].initializer, 0x1004u);
    EXPECT_EQ(boot.modules[0].tls_module_id, 2u);
    EXPECT_EQ(boot.eboot_tls.memory_size, 32u);
    EXPECT_EQ(boot.native_binding_count, 1u);
    EXPECT_EQ(boot.binding_target[1], 0x2000u);
    EXPECT_EQ(boot.binding_kind[1], Runtime::BindingData);
    EXPECT_EQ(boot.binding_kind[0], Runtime::BindingNone);
    ASSERT_EQ(boot.import_names.size(), 2u);
    EXPECT_EQ(boot.import_names[1].View(), "BBBBBBBBBBB#libc");
    ASSERT_EQ(boot.relocations.size(), 3u);
    EXPECT_EQ(boot.relocations[2].addend, 16u);
    EXPECT_EQ(boot.image.segments[1].flags, 5u);
}

TEST(BootTables, StrictImportsTurnHostBindingsOff) {
    BootTool::BootDescription d = LoaderTest::SampleBoot(3);
    d.capabilities = 1;
    Runtime::BootFile boot;
    // The description sets the same capability as the version 5 test, where host_bindings came
    // back true. With strict reading it must come back false, and the canary stays zero.
    ASSERT_EQ(ReadTables(SerializeBootFile(d), true, &boot), "");
    EXPECT_FALSE(boot.host_bindings);
    EXPECT_EQ(boot.stack_canary, 0u);
    // Version 3's single module owns TLS module id 2.
    EXPECT_EQ(boot.modules.at(0).tls_module_id, 2u);
}

TEST(BootTables, ReadBootU64IsLittleEndianAndRefusesShortReads) {
    u8 bytes[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xAA, 0xBB, 0xCC, 0xDD};
    std::FILE* file = fmemopen(bytes, sizeof(bytes), "rb");
    ASSERT_NE(file, nullptr);
    // The first byte in the file is the lowest of the value: 0x01 ends up in bits 0 to 7 and 0x88
    // in bits 56 to 63. The read consumes 8 of the 12 bytes, so the next call finds only 4.
    EXPECT_EQ(Runtime::ReadBootU64(file), 0x8807060504030201ULL);
    try {
        Runtime::ReadBootU64(file);
        // Reached only if the short read did not throw, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE() << "a 4-byte rest was read as a u64";
    } catch (const Runtime::BootFileError& error) {
        EXPECT_STREQ(error.what(), "truncated boot file");
    }
    std::fclose(file);
}

// Random damage (a fixed number of cases from a fixed seed) to valid files of every version: the
// reader refuses with one of its messages or accepts, and never reads outside what it holds (the
// sanitizer build checks that).
TEST(BootTables, SurvivesRandomDamage) {
    // A refusal with a text outside this set fails the test, and so does "fmemopen failed", which
    // is deliberately absent. A new reader message that damage can trigger has to be added here.
    const std::set<std::string> messages = {"bad boot file signature",
                                            "truncated boot file",
                                            "unknown runtime capabilities",
                                            "boot file limits exceeded",
                                            "allocation failed",
                                            "invalid module count",
                                            "invalid eboot TLS metadata",
                                            "invalid linked module metadata",
                                            "invalid binding count",
                                            "invalid native binding",
                                            "bad segment",
                                            "truncated import names",
                                            "unterminated import name",
                                            "bad relocation",
                                            "unmapped module metadata",
                                            "unmapped procparam",
                                            "unmapped native export",
                                            "native function is not executable"};
    TestSupport::RunFuzzCases(20261213, 3000, [&](TestSupport::FuzzCase& c) {
        // The version follows index % 5, the binding index % 3 and strict reading index % 7. These
        // divisors share no factor, so 105 consecutive indexes go through all their combinations.
        BootTool::BootDescription d = LoaderTest::SampleBoot(1 + c.index % 5);
        if (c.index % 3 == 0) {
            d.bindings = {{0, 0x1000, 1}};
        }
        std::vector<u8> bytes = SerializeBootFile(d);
        // Measured before any damage, while the image still makes up the end of the file.
        const std::size_t tables = bytes.size() - d.image.size();
        const int damages = 1 + static_cast<int>(c.rng() % 3);
        // An earlier round may have cut the file to nothing. DamageBootFile takes a remainder by
        // the table size, so it must not be called with zero.
        for (int i = 0; i < damages && !bytes.empty(); ++i) {
            // After a cut the file can be shorter than its tables were, and the smaller bound
            // keeps the damaged position inside the vector.
            LoaderTest::DamageBootFile(bytes, std::min(tables, bytes.size()), c.rng);
        }
        // The damaged bytes are handed over before the read, while a crash in the reader can still
        // lie ahead.
        c.Keep(bytes);
        const std::string message = ReadTables(bytes, c.index % 7 == 0);
        if (!message.empty()) {
            EXPECT_TRUE(messages.contains(message)) << message;
        }
    });
}

} // namespace
