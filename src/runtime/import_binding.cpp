/*
 * Gives every import slot of the loaded image an address and reports the imports that found no
 * real one. LinkImports maps the stub and guard areas, remembers them in one function-local static
 * and fills the slots; ProtectTrapStubs must follow before guest code can execute a stub.
 * ReportUnboundImports repeats the same two lookups without writing to the image. A call through
 * an unbound function slot runs its stub, which jumps to UnsupportedImportTrap and ends the
 * process.
 */
#include "runtime/import_binding.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "common/alignment.h"
#include "runtime/fatal_stop.h"
#include "runtime/import_resolver.h"
#include "runtime/libraries/kernel/misc.h"
#include "runtime/loader.h"
#include "runtime/startup_state.h"

namespace Runtime {

namespace {

ImportAreas& Areas() {
    static ImportAreas areas;
    return areas;
}

void StoreU64(u8* at, u64 value) {
    std::memcpy(at, &value, sizeof(value));
}

} // namespace

std::array<u8, TrapStubSize> MakeTrapStub(u32 import_index, u64 trap) {
    // The code takes 20 of the 32 bytes and the rest stay zero. The copy to rsi must come first,
    // because loading edi overwrites the argument that rsi is to keep.
    std::array<u8, TrapStubSize> stub{};
    // mov rsi, rdi: the caller's first argument goes to the trap's second parameter.
    stub[0] = 0x48;
    stub[1] = 0x89;
    stub[2] = 0xFE;
    // mov edi, imm32: the import index.
    stub[3] = 0xBF;
    std::memcpy(&stub[4], &import_index, sizeof(import_index));
    // movabs rax, imm64: the trap's address.
    stub[8] = 0x48;
    stub[9] = 0xB8;
    std::memcpy(&stub[10], &trap, sizeof(trap));
    // jmp rax: a jump, not a call, so the trap finds the game's call site as its return address.
    stub[18] = 0xFF;
    stub[19] = 0xE0;
    return stub;
}

const ImportAreas& GetImportAreas() {
    return Areas();
}

bool HasNativeBinding(const BootFile& boot, u64 import_index) {
    // Target 0 means that no linked module serves the import. ResolveImport obeys the same
    // host_bindings switch, so with it off every import keeps its stub or guard address.
    return boot.host_bindings && import_index < boot.binding_target.size() &&
           boot.binding_target[import_index] != 0;
}

void LinkImports(const BootFile& boot, u64 page_size) {
    ImportAreas& areas = Areas();
    const u64 import_count = boot.import_names.size();

    // The extra entry keeps the size above zero when there are no imports. With 200 imports and
    // 4096-byte pages, 201 * 32 = 6432 bytes round up to 8192.
    const u64 stubs_size = RoundUp((import_count + 1) * TrapStubSize, page_size);
    areas.stubs = static_cast<u8*>(AllocateGuestPages(stubs_size));
    areas.stubs_size = MappedGuestPagesSize(areas.stubs, stubs_size);
    const u64 trap = reinterpret_cast<u64>(&UnsupportedImportTrap);
    for (u64 index = 0; index < import_count; ++index) {
        const auto stub = MakeTrapStub(static_cast<u32>(index), trap);
        std::memcpy(areas.stubs + index * TrapStubSize, stub.data(), stub.size());
    }

    // A whole page per import lets a faulting address tell which import was touched: with
    // 0x4000-byte pages, import 3 with addend 8 gets guard + 0xC008, and 0xC008 / 0x4000 is 3
    // again.
    const u64 guard_size = (import_count + 1) * page_size;
    areas.guard = static_cast<u8*>(AllocateGuestPages(guard_size));
    areas.guard_size = MappedGuestPagesSize(areas.guard, guard_size);
    if (mprotect(areas.guard, areas.guard_size, PROT_NONE) != 0) {
        FatalStop("mprotect failed");
    }

    for (const BootRelocation& relocation : boot.relocations) {
        if (relocation.kind == RelocationImageRelative) {
            continue;
        }
        const u64 index = relocation.value;
        const bool is_data = relocation.kind == RelocationDataImport;
        // The fallback is chosen first and replaced below when a lookup succeeds. A stub slot
        // leaves out the addend, since a stub can only be entered at its first byte.
        u64 slot = is_data
                       ? reinterpret_cast<u64>(areas.guard) + index * page_size + relocation.addend
                       : reinterpret_cast<u64>(areas.stubs) + index * TrapStubSize;
        if (const void* resolved = ResolveImport(boot.import_names[index].View(), is_data)) {
            slot = reinterpret_cast<u64>(resolved) + relocation.addend;
        } else if (HasNativeBinding(boot, index)) {
            const u64 target = boot.binding_target[index];
            // A function binding must not fill a data slot, nor the reverse. The length is addend
            // + 1 so that the byte at target + addend is itself part of the range asked for.
            if (boot.binding_kind[index] != relocation.kind ||
                boot.image.SegmentOf(target, relocation.addend + 1) == nullptr) {
                FatalStop("native export kind/range mismatch");
            }
            slot = boot.image.Address(target) + relocation.addend;
        }
        StoreU64(boot.image.base + relocation.offset, slot);
    }
}

u64 ReportUnboundImports(const BootFile& boot) {
    // One mark per import, because several relocations can name the same one. The first relocation
    // met decides whether the import is looked up as data or as a function.
    std::vector<u8> reported;
    try {
        reported.assign(boot.import_names.size(), 0);
    } catch (const std::bad_alloc&) {
        FatalStop("allocation failed");
    }
    u64 missing = 0;
    for (const BootRelocation& relocation : boot.relocations) {
        if (relocation.kind == RelocationImageRelative || reported[relocation.value] != 0) {
            continue;
        }
        reported[relocation.value] = 1;
        const std::string_view name = boot.import_names[relocation.value].View();
        if (ResolveImport(name, relocation.kind == RelocationDataImport) == nullptr &&
            !HasNativeBinding(boot, relocation.value)) {
            std::printf("MISSING: %s (%s)\n", std::string(name).c_str(), DescribeNid(name));
            ++missing;
        }
    }
    std::printf("Imports: %lu missing\n", static_cast<unsigned long>(missing));
    return missing;
}

void ProtectTrapStubs() {
    const ImportAreas& areas = Areas();
    // Once this succeeds the stubs can no longer be written, so LinkImports has to be finished
    // with them.
    if (areas.stubs != nullptr &&
        mprotect(areas.stubs, areas.stubs_size, PROT_READ | PROT_EXEC) != 0) {
        FatalStop("mprotect failed");
    }
}

extern "C" void UnsupportedImportTrap(u32 import_index, u64 first_argument) {
    // The stub jumped here, so this frame's return address is the game's call site.
    const u64 return_address = reinterpret_cast<u64>(__builtin_return_address(0));
    const BootFile& boot = GetBootFile();
    if (import_index >= boot.import_names.size()) {
        FatalStop("bad import trap index");
    }
    const std::string name(boot.import_names[import_index].View());
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", name.c_str(), import_index);
    std::printf("API: %s\n", DescribeNid(name));
    const u64 offset = return_address - reinterpret_cast<u64>(boot.image.base);
    std::printf("Caller return offset: 0x%lx; first argument: 0x%lx\n",
                static_cast<unsigned long>(offset), static_cast<unsigned long>(first_argument));
    for (std::size_t index = 0; index < boot.modules.size(); ++index) {
        const LinkedModuleRecord& module = boot.modules[index];
        // Comparing the difference with the size avoids forming base + size, which could overflow.
        if (offset >= module.base && offset - module.base < module.size) {
            std::printf("Caller in linked module %lu (%s): +0x%lx\n",
                        static_cast<unsigned long>(index),
                        index == 0 ? "libc.prx" : "system module",
                        static_cast<unsigned long>(offset - module.base));
        }
    }
    Libraries::Kernel::RunStatisticsDump();
    std::puts(GetStartupState().guest_entered.load(std::memory_order_acquire)
                  ? "Original guest entry instructions executed; game initialization is "
                    "incomplete."
                  : "Native libc initialization is incomplete; game entry has not run.");
    // _exit runs no exit handlers and flushes no stdio buffers, so without this call buffered
    // report lines would be lost.
    std::fflush(nullptr);
    _exit(20);
}

} // namespace Runtime
