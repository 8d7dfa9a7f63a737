// Linking inside the test process: what every import slot receives with host bindings off, with
// host functions, and with native bindings, and the stops of linking and of the trap.

#include <csignal>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/boot_file.h"
#include "runtime/import_binding.h"
#include "runtime/libraries/kernel/time.h"

namespace {

using Runtime::BootRelocation;

constexpr u64 Page = 4096;

// An image in ordinary memory: code segment at 0x1000 (read+execute), data at 0x2000. Imports:
// 0 sceKernelUsleep, 1 an unknown function, 2 __stack_chk_guard, 3 an unknown variable.
struct LinkFixture {
    std::vector<u8> memory = std::vector<u8>(0x3000, 0);
    Runtime::BootFile& boot = Runtime::GetBootFile();

    explicit LinkFixture(bool host_bindings) {
        boot = Runtime::BootFile{};
        boot.host_bindings = host_bindings;
        boot.image.base = memory.data();
        boot.image.size = memory.size();
        boot.image.segments = {{0x1000, 0x1000, 5}, {0x2000, 0x1000, 6}};
        for (const char* name : {"1jfXLRVzisc#libkernel", "AAAAAAAAAAA#libkernel",
                                 "f7uOxY9mM1U#libkernel", "BBBBBBBBBBB#libkernel"}) {
            Runtime::ImportName import{};
            std::strcpy(import.bytes.data(), name);
            boot.import_names.push_back(import);
        }
        boot.binding_target.assign(4, 0);
        boot.binding_kind.assign(4, 0);
        boot.relocations = {BootRelocation{0x2000, Runtime::RelocationFunctionImport, 0, 0},
                            BootRelocation{0x2008, Runtime::RelocationFunctionImport, 1, 0},
                            BootRelocation{0x2010, Runtime::RelocationDataImport, 2, 0},
                            BootRelocation{0x2018, Runtime::RelocationDataImport, 3, 24},
                            BootRelocation{0x2020, Runtime::RelocationFunctionImport, 1, 0}};
    }
    ~LinkFixture() { boot = Runtime::BootFile{}; }

    u64 Slot(u64 offset) const {
        u64 value;
        std::memcpy(&value, memory.data() + offset, sizeof(value));
        return value;
    }
    u64 Base() const { return reinterpret_cast<u64>(memory.data()); }
};

u64 Stub(u64 index) {
    return reinterpret_cast<u64>(Runtime::GetImportAreas().stubs) + index * Runtime::TrapStubSize;
}
u64 Guard(u64 index) {
    return reinterpret_cast<u64>(Runtime::GetImportAreas().guard) + index * Page;
}

TEST(LinkImports, WithoutHostBindingsEverySlotGetsItsStubOrGuardPage) {
    LinkFixture fixture(false);
    Runtime::LinkImports(fixture.boot, Page);
    EXPECT_EQ(fixture.Slot(0x2000), Stub(0));
    EXPECT_EQ(fixture.Slot(0x2008), Stub(1));
    EXPECT_EQ(fixture.Slot(0x2010), Guard(2));
    EXPECT_EQ(fixture.Slot(0x2018), Guard(3) + 24);
    EXPECT_EQ(fixture.Slot(0x2020), Stub(1));
    // The stubs carry their own index and the trap's address; one spare slot stays zero.
    for (u32 index = 0; index < 4; ++index) {
        const auto expected =
            Runtime::MakeTrapStub(index, reinterpret_cast<u64>(&Runtime::UnsupportedImportTrap));
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(Stub(index)), expected.data(),
                              expected.size()),
                  0)
            << index;
    }
    const std::vector<u8> zero(Runtime::TrapStubSize, 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(Stub(4)), zero.data(), zero.size()), 0);
    EXPECT_GE(Runtime::GetImportAreas().guard_size, 5 * Page);
    // The guard pages cannot be read.
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, SIG_DFL);
            [[maybe_unused]] volatile u8 byte = *reinterpret_cast<volatile u8*>(Guard(3) + 24);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(LinkImports, HostFunctionsWinOverNativeBindings) {
    LinkFixture fixture(true);
    fixture.boot.stack_canary = 0x1100;
    // Native bindings for the known function (never used: the host serves it) and for the
    // unknown function and variable.
    fixture.boot.binding_target = {0x1100, 0x1200, 0, 0x2800};
    fixture.boot.binding_kind = {1, 1, 0, 2};
    Runtime::LinkImports(fixture.boot, Page);
    EXPECT_EQ(fixture.Slot(0x2000), reinterpret_cast<u64>(&Libraries::Kernel::sceKernelUsleep));
    EXPECT_EQ(fixture.Slot(0x2008), fixture.Base() + 0x1200);
    EXPECT_EQ(fixture.Slot(0x2010), reinterpret_cast<u64>(&fixture.boot.stack_canary));
    EXPECT_EQ(fixture.Slot(0x2018), fixture.Base() + 0x2800 + 24);
    EXPECT_EQ(fixture.Slot(0x2020), fixture.Base() + 0x1200);
}

TEST(LinkImports, NativeBindingOfAnotherKindOrOutOfRangeStops) {
    const struct {
        const char* name;
        u64 target;
        u8 kind;
    } cases[] = {
        {"function binding for a data import", 0x2800, 1},
        {"addend reaches past the segment", 0x2FF0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                LinkFixture fixture(true);
                fixture.boot.binding_target[3] = c.target;
                fixture.boot.binding_kind[3] = c.kind;
                Runtime::LinkImports(fixture.boot, Page);
            },
            ::testing::ExitedWithCode(1), "^ERROR: native export kind/range mismatch\n$")
            << c.name;
    }
    // The last byte of the range may be the segment's last byte.
    LinkFixture fixture(true);
    fixture.boot.binding_target[3] = 0x2FE7;
    fixture.boot.binding_kind[3] = 2;
    Runtime::LinkImports(fixture.boot, Page);
    EXPECT_EQ(fixture.Slot(0x2018), fixture.Base() + 0x2FE7 + 24);
}

TEST(UnsupportedImportTrap, AnIndexBeyondTheImportsStops) {
    LinkFixture fixture(false);
    EXPECT_EXIT(Runtime::UnsupportedImportTrap(4, 0), ::testing::ExitedWithCode(1),
                "^ERROR: bad import trap index\n$");
}

} // namespace
