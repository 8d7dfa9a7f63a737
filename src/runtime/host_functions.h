#pragma once

// The host functions that import binding can give the game, as the resolver searches them. A
// row with a null function names an import whose host implementation has not landed yet: the
// resolver passes over it, so the import stays unbound (trap stub) until it does.

#include <span>

namespace Runtime {

/// Bound when the import name ("NID#library", after the library alias) equals `import_name`.
struct FixedImport {
    const char* import_name;
    const void* function;
};

/// Bound by console function name: the import's NID-table name must equal `function_name`.
struct NativeExport {
    const char* function_name;
    const void* function;
};

/// The tables in resolver order; each per-library table is searched through the NID table.
struct HostFunctionTables {
    std::span<const FixedImport> runtime_support; ///< C run-time support, conditions, mutexes
    std::span<const FixedImport> threads;         ///< the NID-keyed thread functions
    std::span<const FixedImport> modules_and_semaphores;
    std::span<const NativeExport> event_flags;
    std::span<const FixedImport> rwlocks_and_direct_memory;
    /// The remaining 13 per-library tables, in resolver order.
    std::span<const std::span<const NativeExport>> by_name;
};

const HostFunctionTables& GetHostFunctionTables();

} // namespace Runtime
