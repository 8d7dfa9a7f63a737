#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/hle_symbol.h"

namespace {

// Distinct addresses standing in for host functions.
int host_a;
int host_b;
int host_c;

void* A() {
    return &host_a;
}
void* B() {
    return &host_b;
}
void* C() {
    return &host_c;
}

// The table is process-wide and only grows: every test below uses NIDs of its own.

TEST(HleSymbolTable, EmptyTableResolvesNothing) {
    // A fresh process, so that no other test has filled the table.
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(std::exit(HleSymbols().empty() &&
                                  FindHleSymbol("Fwvh++m9IQI#libSceGnmDriver") == nullptr &&
                                  FindHleSymbol("") == nullptr
                              ? 0
                              : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST(HleSymbolTable, FirstRegistrationWins) {
    AddHleSymbol("dupNID00001", "libSceGnmDriver", "libSceGnmDriver", A());
    AddHleSymbol("dupNID00001", "libSceGnmDriverCompat", "libSceGnmDriver", B());
    EXPECT_EQ(FindHleSymbol("dupNID00001#libSceGnmDriver"), A());
    // The library part of the import name takes no part in the match.
    EXPECT_EQ(FindHleSymbol("dupNID00001#libSceGnmDriverCompat"), A());
    EXPECT_EQ(FindHleSymbol("dupNID00001#libkernel"), A());
}

TEST(HleSymbolTable, NidIsMatchedWhole) {
    AddHleSymbol("wholeNID001", "libkernel", "libkernel", C());
    EXPECT_EQ(FindHleSymbol("wholeNID001"), C()); // no '#': the whole name is the NID
    EXPECT_EQ(FindHleSymbol("wholeNID001#"), C());
    EXPECT_EQ(FindHleSymbol("wholeNID001#libkernel#extra"), C());
    EXPECT_EQ(FindHleSymbol("wholeNID00#libkernel"), nullptr);   // prefix of the record's NID
    EXPECT_EQ(FindHleSymbol("wholeNID0012#libkernel"), nullptr); // the record's NID is a prefix
    EXPECT_EQ(FindHleSymbol("wholeNID001libkernel"), nullptr);
    EXPECT_EQ(FindHleSymbol("#wholeNID001"), nullptr);
}

TEST(HleSymbolTable, RecordsKeepTheirOrderAndTextsAcrossGrowth) {
    const std::size_t first = HleSymbols().size();
    for (int i = 0; i < 1000; ++i) {
        const std::string nid = "grow" + std::to_string(i);
        AddHleSymbol(nid.c_str(), "libSceVideoOut", "libSceVideoOut", i % 2 == 0 ? A() : B());
    }
    const auto& table = HleSymbols();
    ASSERT_EQ(table.size(), first + 1000);
    for (int i = 0; i < 1000; ++i) {
        const HleSymbol& record = table[first + static_cast<std::size_t>(i)];
        EXPECT_EQ(record.nid, "grow" + std::to_string(i));
        EXPECT_EQ(record.library, "libSceVideoOut");
        EXPECT_EQ(record.module, "libSceVideoOut");
        EXPECT_EQ(record.function, i % 2 == 0 ? A() : B());
    }
    EXPECT_EQ(FindHleSymbol("grow999#libSceVideoOut"), B());
}

TEST(HleSymbolTable, NullTextIsRefused) {
    const std::size_t before = HleSymbols().size();
    try {
        AddHleSymbol("nullLib0001", nullptr, "libkernel", A());
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "basic_string: construction from null is not valid");
    }
    EXPECT_EQ(HleSymbols().size(), before);
}

} // namespace
