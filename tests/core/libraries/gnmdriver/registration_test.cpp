// The graphics driver's HLE records (order, libraries, module, binding through the import
// resolver, one body per function listed twice), the NID rule of the "Func_" names both ways, and
// the four small functions known only by NID.

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hle_symbol.h"
#include "common/nid.h"
#include "core/libraries/gnmdriver/registration.h"
#include "core/libraries/gnmdriver/small_queries.h"
#include "core/libraries/gnmdriver/unimplemented_functions.h"
#include "runtime/boot_file.h"
#include "runtime/import_resolver.h"

namespace {
namespace driver_registration {

using namespace Libraries::GnmDriver;

// The rows come from the included list inside the braces of the array below, so the order of these
// three fields has to match the order in that list.
struct ConsoleNid {
    const char* nid;
    const char* library;
    const char* name;
};
constexpr ConsoleNid ConsoleNids[] = {
#include "runtime/console_nids.inc"
};

bool IsFuncName(std::string_view name) {
    return name.starts_with("Func_");
}

// Every "Func_" name the driver binds: those of its records and of its unimplemented table.
std::set<std::string> FuncNames() {
    // A set, because a function listed under two libraries gives two records of one name; the
    // count of 43 checked below is of distinct names.
    std::set<std::string> names;
    for (const DriverRecord& record : DriverRecords()) {
        if (IsFuncName(record.name)) {
            names.insert(record.name);
        }
    }
    for (const UnimplementedFunction& f : UnimplementedFunctions()) {
        if (IsFuncName(f.name)) {
            names.insert(f.name);
        }
    }
    return names;
}

TEST(DriverNidRule, FuncNamesAndNidsAreTwoFormsOfOneValue) {
    // The hexadecimal digits after "Func_" are the 64-bit value itself, so the NID text and the
    // name can each be made from the other. This fixed pair anchors both directions before the
    // loop below relies on them.
    EXPECT_EQ(Common::NidFromValue(0x063D065A2D6359C3ULL), "Bj0GWi1jWcM");
    EXPECT_EQ(Common::FuncNameFromNid(*Common::NidToValue("Bj0GWi1jWcM")),
              "Func_063D065A2D6359C3");

    // emplace keeps the first NID when a name comes up again, so a later row of the same name does
    // not replace it.
    std::map<std::string, std::string> console; // name -> NID as the console's tables carry it
    for (const ConsoleNid& entry : ConsoleNids) {
        console.emplace(entry.name, entry.nid);
    }
    const std::set<std::string> names = FuncNames();
    EXPECT_EQ(names.size(), 43u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The NID is left null so that DriverRecordNid has to derive it from the name; a NID given
        // here would leave the rule untested. The record only borrows the string's characters,
        // which the set keeps alive.
        const DriverRecord record{nullptr, name.c_str(), "libSceGnmDriver"};
        const std::string nid = DriverRecordNid(record);
        ASSERT_EQ(nid.size(), 11u);
        const std::optional<u64> value = Common::NidToValue(nid);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(Common::FuncNameFromNid(*value), name);
        // Names the console's tables lack are passed over here and have only the round trip above
        // to vouch for them.
        if (const auto it = console.find(name); it != console.end()) {
            EXPECT_EQ(nid, it->second);
        }
    }
    // Records that name their NID must name the one the rule gives.
    for (const DriverRecord& record : DriverRecords()) {
        // The record is compared with a twin that has the same name and library but a null NID, so
        // the written NID meets the derived one.
        if (record.nid != nullptr && IsFuncName(record.name)) {
            EXPECT_EQ(std::string{record.nid},
                      DriverRecordNid(DriverRecord{nullptr, record.name, record.library}))
                << record.name;
        }
    }
}

TEST(DriverRegistration, AppendsTheRecordsInOrderAndEachBindsThroughTheResolver) {
    // The symbol table is shared by the process and may already hold entries, so everything below
    // is counted from this offset: record i of the driver is entry before + i.
    const std::size_t before = HleSymbols().size();
    RegisterGnmDriverFunctions();
    const std::vector<HleSymbol>& table = HleSymbols();
    ASSERT_EQ(table.size() - before, 254u);

    // Libraries of the last 16 records, 238 to 253, in order and with repeats: record 238 takes
    // element 0 and record 253 takes element 15.
    const std::vector<std::string> further_libraries{
        "libSceGnmDebugModuleReset",           "libSceGnmDebugReset",
        "libSceGnmDebugReset",                 "libSceGnmDriverCompat",
        "libSceGnmDriverCompat",               "libSceGnmDriverResourceRegistration",
        "libSceGnmDriverResourceRegistration", "libSceGnmDriverResourceRegistration",
        "libSceGnmDriverResourceRegistration", "libSceGnmDriverResourceRegistration",
        "libSceGnmDriverResourceRegistration", "libSceGnmDriverResourceRegistration",
        "libSceGnmDriverResourceRegistration", "libSceGnmGetGpuCoreClockFrequency",
        "libSceGnmWaitFreeSubmit",             "libSceGnmWaitFreeSubmit"};
    std::map<std::string, void*> by_nid;
    std::set<void*> functions;
    for (std::size_t i = 0; i < 254; ++i) {
        const HleSymbol& symbol = table[before + i];
        SCOPED_TRACE(fmt::format("record {} ({})", i, DriverRecords()[i].name));
        EXPECT_EQ(symbol.module, "libSceGnmDriver");
        EXPECT_EQ(symbol.library, i < 238 ? std::string{"libSceGnmDriver"}
                                          : further_libraries[i - 238]);
        EXPECT_EQ(symbol.nid, DriverRecordNid(DriverRecords()[i]));
        ASSERT_NE(symbol.function, nullptr);
        // A NID listed twice names one body.
        const auto [it, inserted] = by_nid.emplace(symbol.nid, symbol.function);
        // A NID seen before must bring the same function again, while a new NID must bring a
        // function no other NID has. The 254 records with 3 repeats therefore leave 251 entries in
        // by_nid.
        if (!inserted) {
            EXPECT_EQ(it->second, symbol.function);
        } else {
            EXPECT_TRUE(functions.insert(symbol.function).second) << "two functions share a body";
        }
    }
    EXPECT_EQ(by_nid.size(), 251u); // three functions are listed under two libraries
    EXPECT_EQ(table[before].nid, "b0xyllnVY-I");
    EXPECT_EQ(table[before + 253].nid, "ut57TBmRQN0");

    // The import resolver's last step finds every record (unless an earlier table serves the
    // NID, which for these libraries it must not).
    Runtime::GetBootFile().host_bindings = true;
    // The checks in this loop are EXPECT and not ASSERT, so a failed import does not leave the
    // test before the flag is put back below.
    for (std::size_t i = 0; i < 254; ++i) {
        const HleSymbol& symbol = table[before + i];
        const std::string import = fmt::format("{}#{}", symbol.nid, symbol.library);
        EXPECT_EQ(Runtime::ResolveImport(import, false), symbol.function) << import;
    }
    Runtime::GetBootFile().host_bindings = false;
}

// A record whose name has no host function is a fault of the table: the assertion stop.
TEST(DriverRegistrationDeathTest, ARecordWithoutAFunctionStops) {
    // In this style the child process starts the test program afresh and runs only this test,
    // instead of carrying on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DriverRecord unknown{nullptr, "sceGnmNoSuchFunction", "libSceGnmDriver"};
    EXPECT_EXIT(DriverRecordFunction(unknown), ::testing::ExitedWithCode(23),
                "Assertion Failed!\ngraphics-driver record without a function: "
                "sceGnmNoSuchFunction\nSTOP: GPU library assertion failed");
}

TEST(DriverSmallFunctions, StreamQuery) {
    struct Case {
        u32 stream;
        u64 written;
        s32 result;
    };
    // Streams 0 to 15 are accepted and 16 is the first refused. A refused stream still stores 0,
    // which the 0xAA start value makes visible.
    for (const Case c : {Case{0, 1, 0}, Case{15, 1, 0}, Case{16, 0, 1}, Case{0xFFFFFFFF, 0, 1}}) {
        u64 out = 0xAA;
        EXPECT_EQ(Func_8A1C6B6ECA122967(c.stream, &out), c.result) << c.stream;
        EXPECT_EQ(out, c.written) << c.stream;
    }
    EXPECT_EQ(Func_8A1C6B6ECA122967(0, nullptr), 3);
}

TEST(DriverSmallFunctions, PointerQuery) {
    u32 out = 0;
    int object = 0;
    EXPECT_EQ(Func_E6E7409BEE9BA158(nullptr, &out), 3);
    EXPECT_EQ(Func_E6E7409BEE9BA158(&object, nullptr), 3);
    // Both null refusals come before the good call, so the 0 here shows that neither stored the 1
    // which that call stores.
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(Func_E6E7409BEE9BA158(&object, &out), 0);
    EXPECT_EQ(out, 1u);
}

TEST(DriverSmallFunctions, LabelCommandFillsSixWordsOrNone) {
    constexpr u32 Untouched = 0xDEADBEEF;
    struct Refusal {
        u32 words;
        u64 address;
    };
    // The length must be exactly 8, as 7 and 9 both fail. The address must not be 0, and 0x1002
    // and 0x1001 each set one of the two low bits that have to be clear.
    for (const Refusal r : {Refusal{7, 0x1000}, Refusal{9, 0x1000}, Refusal{8, 0},
                            Refusal{8, 0x1002}, Refusal{8, 0x1001}}) {
        std::array<u32, 8> cmd;
        cmd.fill(Untouched);
        EXPECT_EQ(Func_C040F8657085253D(cmd.data(), r.words, r.address, 0), -1);
        for (const u32 word : cmd) {
            EXPECT_EQ(word, Untouched) << r.words << " words at " << r.address;
        }
    }
    EXPECT_EQ(Func_C040F8657085253D(nullptr, 8, 0x1000, 0), -1);

    std::array<u32, 8> cmd;
    cmd.fill(Untouched);
    ASSERT_EQ(Func_C040F8657085253D(cmd.data(), 8, 0x12345678ABCDEF0CULL, 0xFFFFFFFF), 0);
    // The address goes out low half first. The second header, 0xC0021000, has a count of 2 and so
    // spans four dwords, of which only the header and one zero are written; that is why the last
    // two keep their old content. With all flag bits set, the first header ends in 3 and the
    // fourth dword is 0x19; the flags 0x6 below give 2 and 1.
    const std::array<u32, 8> expected{0xC0021603, 0xABCDEF0C, 0x12345678, 0x19,
                                      0xC0021000, 0,          Untouched,  Untouched};
    EXPECT_EQ(cmd, expected);
    ASSERT_EQ(Func_C040F8657085253D(cmd.data(), 8, 0x100, 0x6), 0);
    EXPECT_EQ(cmd[0], 0xC0021602u);
    EXPECT_EQ(cmd[3], 1u);
}

TEST(DriverSmallFunctions, AddressRange) {
    // The accepted values run from 1 to 2^60 - 1; 0 and everything tried from 2^60 up give 2.
    EXPECT_EQ(Func_15ADF1EF938E2D10(0x0FFFFFFFFFFFFFFFULL), 0);
    EXPECT_EQ(Func_15ADF1EF938E2D10(1), 0);
    EXPECT_EQ(Func_15ADF1EF938E2D10(0x1000000000000000ULL), 2);
    EXPECT_EQ(Func_15ADF1EF938E2D10(~0ULL), 2);
    EXPECT_EQ(Func_15ADF1EF938E2D10(0), 2);
}

} // namespace driver_registration
} // namespace
