// The generated NID table against the console's own NIDs: the NID function must reproduce every
// known pair, and the table must carry each of them under its library.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "runtime/nid_rule.h"
#include "runtime/nid_table.h"

namespace {

struct KnownNid {
    const char* nid;
    const char* library;
    const char* name;
};

constexpr KnownNid KnownNids[] = {
#include "console_nids.inc"
};

TEST(NidTable, TheNidFunctionReproducesEveryKnownPair) {
    for (const KnownNid& known : KnownNids) {
        EXPECT_EQ(Runtime::NidOfFunctionName(known.name), known.nid) << known.name;
        if (Runtime::IsNidOnlyName(known.name)) {
            // The round trip between the name and the NID's value.
            const auto value = Common::NidToValue(known.nid);
            ASSERT_TRUE(value) << known.nid;
            EXPECT_EQ(Common::FuncNameFromNid(*value), known.name);
        }
    }
    EXPECT_EQ(Common::NidFromValue(0x063D065A2D6359C3), "Bj0GWi1jWcM");
    // Only the exact form is NID-only; anything else is a name to hash.
    EXPECT_TRUE(Runtime::IsNidOnlyName("Func_063D065A2D6359C3"));
    for (const char* name :
         {"Func_063d065a2d6359c3", "Func_063D065A2D6359C", "Func_063D065A2D6359C3A",
          "func_063D065A2D6359C3", "Func_063D065A2D6359CG"}) {
        EXPECT_FALSE(Runtime::IsNidOnlyName(name)) << name;
        EXPECT_EQ(Runtime::NidOfFunctionName(name), Common::NidFromName(name)) << name;
    }
    EXPECT_EQ(Common::FuncNameFromNid(*Common::NidToValue("Bj0GWi1jWcM")), "Func_063D065A2D6359C3");
}

TEST(NidTable, CarriesEveryKnownPairUnderItsLibrary) {
    for (const KnownNid& known : KnownNids) {
        std::string library = known.library;
        if (library == "libScePosix") {
            library = "libkernel"; // the table is searched after the library alias
        }
        if (library.empty()) {
            const Runtime::NidName* const entry = Runtime::FindNidByFunction(known.name);
            ASSERT_NE(entry, nullptr) << known.name;
            EXPECT_EQ(std::string_view(entry->import_name).substr(0, 11), known.nid) << known.name;
            continue;
        }
        const char* const name = Runtime::FindNidName(std::string(known.nid) + "#" + library);
        ASSERT_NE(name, nullptr) << known.nid << "#" << library;
        EXPECT_STREQ(name, known.name);
    }
}

TEST(NidTable, EveryEntryIsItsNameHashedUnderOneUniqueKey) {
    std::set<std::string_view> keys;
    for (const Runtime::NidName& entry : Runtime::NidNames()) {
        const std::string_view key = entry.import_name;
        EXPECT_TRUE(keys.insert(key).second) << "repeated key " << key;
        ASSERT_GT(key.size(), 12u);
        EXPECT_LE(key.size(), 127u);
        EXPECT_EQ(key[11], '#') << key;
        EXPECT_EQ(key.substr(0, 11), Runtime::NidOfFunctionName(entry.function_name))
            << entry.function_name;
    }
}

TEST(NidTable, LookupsAreExact) {
    EXPECT_STREQ(Runtime::FindNidName("aI+OeCz8xrQ#libkernel"), "scePthreadSelf");
    EXPECT_EQ(Runtime::FindNidName("aI+OeCz8xrQ#libkerne"), nullptr);
    EXPECT_EQ(Runtime::FindNidName("aI+OeCz8xrQ#libkernel "), nullptr);
    EXPECT_EQ(Runtime::FindNidName("aI+OeCz8xrQ"), nullptr);
    EXPECT_EQ(Runtime::FindNidName("aI+OeCz8xrQ#libc"), nullptr);
    // The same function exported by two libraries of the graphics driver.
    const Runtime::NidName* const driver =
        Runtime::FindNidByFunction("sceGnmGetGpuCoreClockFrequency", "libSceGnmDriver");
    const Runtime::NidName* const own = Runtime::FindNidByFunction(
        "sceGnmGetGpuCoreClockFrequency", "libSceGnmGetGpuCoreClockFrequency");
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(driver->import_name, "Fwvh++m9IQI#libSceGnmDriver");
    EXPECT_STREQ(own->import_name, "Fwvh++m9IQI#libSceGnmGetGpuCoreClockFrequency");
    EXPECT_EQ(Runtime::FindNidByFunction("sceGnmGetGpuCoreClockFrequency", "libc"), nullptr);
}

} // namespace
