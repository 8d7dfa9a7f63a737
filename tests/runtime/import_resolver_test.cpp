// The import resolver's tables and order: the libScePosix alias, the three library variables,
// host functions found by fixed name and through the NID table, HLE records matched by NID alone,
// and nothing at all with host bindings off.

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/hle_symbol.h"
#include "runtime/boot_file.h"
#include "runtime/host_functions.h"
#include "runtime/import_resolver.h"
#include "runtime/libraries/app_content/app_content.h"
#include "runtime/libraries/files/file_functions.h"
#include "runtime/libraries/kernel/time.h"
#include "runtime/libraries/rtc/rtc.h"
#include "runtime/nid_table.h"

namespace {

using Runtime::ResolveImport;

// Host bindings in force for the duration of a test, as a boot file with capabilities 1 sets.
class ImportResolverTest : public ::testing::Test {
protected:
    void SetUp() override { Runtime::GetBootFile().host_bindings = true; }
    void TearDown() override { Runtime::GetBootFile().host_bindings = false; }
};

const void* Address(auto& function) {
    return reinterpret_cast<const void*>(&function);
}

TEST_F(ImportResolverTest, LibScePosixAlias) {
    const std::string prefix100(100, 'x');
    const std::string prefix101(101, 'x');
    const struct {
        std::string name;
        std::string aliased;
    } cases[] = {
        {"1jfXLRVzisc#libScePosix", "1jfXLRVzisc#libkernel"},
        {"1jfXLRVzisc#libScePosixA", "1jfXLRVzisc#libScePosixA"},
        {"1jfXLRVzisc#libScePosix#libc", "1jfXLRVzisc#libScePosix#libc"},
        {"#libScePosix", "#libkernel"},
        {"1jfXLRVzisc#libScePosi", "1jfXLRVzisc#libScePosi"},
        {prefix100 + "#libScePosix", prefix100 + "#libkernel"},
        {prefix101 + "#libScePosix", prefix101 + "#libScePosix"},
        {"1jfXLRVzisc#libkernel", "1jfXLRVzisc#libkernel"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Runtime::AliasImportName(c.name), c.aliased) << c.name;
    }
    // The alias reaches every table: a by-name host function and the NID table's description.
    EXPECT_EQ(ResolveImport("1jfXLRVzisc#libScePosix", false),
              Address(Libraries::Kernel::sceKernelUsleep));
    EXPECT_EQ(ResolveImport("1jfXLRVzisc#libScePosix", false),
              ResolveImport("1jfXLRVzisc#libkernel", false));
    EXPECT_EQ(ResolveImport("1jfXLRVzisc#libScePosixA", false), nullptr);
    EXPECT_STREQ(Runtime::DescribeNid("1jfXLRVzisc#libScePosix"), "sceKernelUsleep");
    EXPECT_STREQ(Runtime::DescribeNid("1jfXLRVzisc#libScePosix#x"), Runtime::UnresolvedNidText);
}

TEST_F(ImportResolverTest, DataImportsKnowThreeVariables) {
    Runtime::GetBootFile().stack_canary = 0x1122334455667700;
    const auto* canary = static_cast<const u64*>(ResolveImport("f7uOxY9mM1U#libkernel", true));
    ASSERT_NE(canary, nullptr);
    EXPECT_EQ(canary, &Runtime::GetBootFile().stack_canary);
    EXPECT_EQ(*canary, 0x1122334455667700u);

    const auto* need =
        static_cast<const u32*>(ResolveImport("ZT4ODD2Ts9o#libSceLibcInternal", true));
    ASSERT_NE(need, nullptr);
    EXPECT_EQ(*need, 1u);

    const auto* progname =
        static_cast<const char* const*>(ResolveImport("djxxOmW6-aw#libkernel", true));
    ASSERT_NE(progname, nullptr);
    EXPECT_STREQ(*progname, "eboot.bin");

    // A data import of a name that has a host function stays unbound, and the variables are
    // not functions.
    EXPECT_EQ(ResolveImport("1jfXLRVzisc#libkernel", true), nullptr);
    EXPECT_EQ(ResolveImport("f7uOxY9mM1U#libkernel", false), nullptr);
    EXPECT_EQ(ResolveImport("f7uOxY9mM1U#libc", true), nullptr);
    // Through the alias too.
    EXPECT_EQ(ResolveImport("djxxOmW6-aw#libScePosix", true), progname);
}

TEST_F(ImportResolverTest, FunctionsByFixedNameAndByNidTableName) {
    // Fixed names.
    EXPECT_EQ(ResolveImport("j4ViWNHEgww#libc", false), Address(std::strlen));
    EXPECT_EQ(ResolveImport("n88vx3C5nW8#libkernel", false),
              Address(Libraries::Kernel::gettimeofday));
    // Per-library tables, through the NID table's names.
    EXPECT_EQ(ResolveImport("8w-H19ip48I#libSceRtc", false),
              Address(Libraries::Rtc::sceRtcGetTick));
    EXPECT_EQ(ResolveImport("g8cM39EUZ6o#libSceSysmodule", false),
              Address(Libraries::AppContent::sceSysmoduleLoadModule));
    EXPECT_EQ(ResolveImport("1G3lF1Gg1k8#libkernel", false),
              Address(Libraries::Files::sceKernelOpen));
    // A NID the table does not know, or knows in another library, yields nothing.
    EXPECT_EQ(ResolveImport("8w-H19ip48I#libkernel", false), nullptr);
    EXPECT_EQ(ResolveImport("j4ViWNHEgww#libkernel", false), nullptr);
    EXPECT_EQ(ResolveImport("AAAAAAAAAAA#libc", false), nullptr);
}

void HleFunctionA() {
}
void HleFunctionB() {
}

TEST_F(ImportResolverTest, HleRecordsMatchByNidUnderAnyLibrary) {
    AddHleSymbol("zqTestHleA1", "libSceGnmDriver", "libSceGnmDriver",
                 reinterpret_cast<void*>(&HleFunctionA));
    AddHleSymbol("zqTestHleA1", "libSceVideoOut", "libSceVideoOut",
                 reinterpret_cast<void*>(&HleFunctionB));
    // Found under another library than the one it was registered with; the first record wins.
    EXPECT_EQ(ResolveImport("zqTestHleA1#libSceGnmDriver", false), Address(HleFunctionA));
    EXPECT_EQ(ResolveImport("zqTestHleA1#libSomethingElse", false), Address(HleFunctionA));
    EXPECT_EQ(ResolveImport("zqTestHleA1#libScePosix", false), Address(HleFunctionA));
    // Only the whole NID matches; a data import never reaches the HLE table.
    EXPECT_EQ(ResolveImport("zqTestHleA#libSceGnmDriver", false), nullptr);
    EXPECT_EQ(ResolveImport("zqTestHleA12#libSceGnmDriver", false), nullptr);
    EXPECT_EQ(ResolveImport("zqTestHleA1#libSceGnmDriver", true), nullptr);
}

TEST_F(ImportResolverTest, HostBindingsOffBindNothing) {
    Runtime::GetBootFile().host_bindings = false;
    EXPECT_EQ(ResolveImport("j4ViWNHEgww#libc", false), nullptr);
    EXPECT_EQ(ResolveImport("f7uOxY9mM1U#libkernel", true), nullptr);
    EXPECT_EQ(ResolveImport("8w-H19ip48I#libSceRtc", false), nullptr);
    // The description does not depend on host bindings.
    EXPECT_STREQ(Runtime::DescribeNid("8w-H19ip48I#libSceRtc"), "sceRtcGetTick");
}

TEST(ImportResolverTables, EveryRowIsReachableAndNamedOnce) {
    const Runtime::HostFunctionTables& tables = Runtime::GetHostFunctionTables();
    for (const auto fixed : {tables.runtime_support, tables.threads, tables.modules_and_semaphores,
                             tables.rwlocks_and_direct_memory}) {
        for (const Runtime::FixedImport& row : fixed) {
            // Every fixed import is named in the NID table, so diagnostics can name it.
            EXPECT_NE(Runtime::FindNidName(row.import_name), nullptr) << row.import_name;
        }
    }
    // A by-name row is reachable only when the NID table carries its name, and no name is in
    // two tables.
    std::set<std::string_view> names;
    const auto check = [&](std::span<const Runtime::NativeExport> table) {
        for (const Runtime::NativeExport& row : table) {
            EXPECT_NE(Runtime::FindNidByFunction(row.function_name), nullptr) << row.function_name;
            EXPECT_NE(row.function, nullptr) << row.function_name;
            EXPECT_TRUE(names.insert(row.function_name).second) << row.function_name;
        }
    };
    check(tables.event_flags);
    for (const auto table : tables.by_name) {
        check(table);
    }
    EXPECT_EQ(tables.by_name.size(), 13u);
    EXPECT_EQ(tables.threads.size(), 45u);
}

TEST(DescribeNid, NamesFromTheNidTable) {
    EXPECT_STREQ(Runtime::DescribeNid("aI+OeCz8xrQ#libkernel"), "scePthreadSelf");
    EXPECT_STREQ(Runtime::DescribeNid("Bj0GWi1jWcM#libSceGnmDriver"), "Func_063D065A2D6359C3");
    EXPECT_STREQ(Runtime::DescribeNid("nh2IFMgKTv8#libScePosix"), "kqueue");
    EXPECT_STREQ(Runtime::DescribeNid("aI+OeCz8xrQ#libc"), Runtime::UnresolvedNidText);
    EXPECT_STREQ(Runtime::DescribeNid("aI+OeCz8xrQ"), Runtime::UnresolvedNidText);
    EXPECT_STREQ(Runtime::DescribeNid(""), Runtime::UnresolvedNidText);
}

} // namespace
