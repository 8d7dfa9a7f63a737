#pragma once

// Linking the game's imports: every function-import slot receives a host function, a linked
// module's own code, or its import's trap stub; every data-import slot a host variable, a
// linked module's data, or an address inside its import's inaccessible guard page.

#include <array>

#include "common/types.h"
#include "runtime/boot_file.h"

namespace Runtime {

inline constexpr u64 TrapStubSize = 32;

/// The 32 bytes of one import's trap stub: the caller's first argument moves to the second
/// argument register, the import index becomes the first, and the stub jumps to `trap`.
std::array<u8, TrapStubSize> MakeTrapStub(u32 import_index, u64 trap);

/// The areas linking maps beside the image; null until LinkImports ran.
struct ImportAreas {
    u8* stubs = nullptr; ///< (import count + 1) stubs, then zero bytes up to the page size
    u64 stubs_size = 0;  ///< bytes mapped, all read+execute once protected
    u8* guard = nullptr; ///< (import count + 1) inaccessible pages
    u64 guard_size = 0;  ///< bytes mapped, all inaccessible
};
const ImportAreas& GetImportAreas();

/// Maps and fills the trap-stub area, maps the guard area inaccessible, and writes the slot of
/// every import relocation through the resolver and the native bindings. Stops the run with
/// "mprotect failed" or "native export kind/range mismatch".
void LinkImports(const BootFile& boot, u64 page_size);

/// True when the import's native binding is in force and would serve it.
bool HasNativeBinding(const BootFile& boot, u64 import_index);

/// Prints "MISSING: %s (%s)" once for every referenced import that is neither resolved nor
/// covered by a native binding, then "Imports: %lu missing"; returns the count.
u64 ReportUnboundImports(const BootFile& boot);

/// Makes the trap-stub area read+execute; "mprotect failed" stops the run.
void ProtectTrapStubs();

/// The target of every trap stub: reports the first unbound import the game called and ends the
/// process with status 20. Runs on whichever guest thread made the call.
extern "C" [[noreturn]] void UnsupportedImportTrap(u32 import_index, u64 first_argument);

} // namespace Runtime
