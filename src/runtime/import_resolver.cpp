/*
 * Turns an import name into a host address by searching a fixed sequence of tables. ResolveImport
 * first applies the library alias, then sends data imports to a short list of variables and
 * function imports through the tables, where the first non-null hit wins. DescribeNid applies the
 * same alias, so reports name the function that the search looked for.
 */
#include "runtime/import_resolver.h"

#include <span>

#include "common/hle_symbol.h"
#include "common/types.h"
#include "runtime/boot_file.h"
#include "runtime/host_functions.h"
#include "runtime/nid_table.h"

namespace Runtime {

namespace {

constexpr std::string_view PosixLibrary = "#libScePosix";
constexpr std::size_t MaxAliasedPrefix = 100;

// The library variables a game may import. They live for the whole process because the game
// keeps their addresses.
const u32 NeedLibcInternal = 1;
const char ProgramName[] = "eboot.bin";
const char* const ProgramNamePointer = ProgramName;

// Null stands both for a name that is not listed and for a row without a function, so in either
// case ResolveImport goes on to the later tables.
const void* FindFixed(std::span<const FixedImport> table, std::string_view name) {
    for (const FixedImport& entry : table) {
        if (name == entry.import_name) {
            return entry.function; // null while the host function has not landed
        }
    }
    return nullptr;
}

const void* FindByName(std::span<const NativeExport> table, std::string_view name) {
    const char* const function_name = FindNidName(name);
    if (function_name == nullptr) {
        return nullptr;
    }
    const std::string_view wanted = function_name;
    for (const NativeExport& entry : table) {
        if (wanted == entry.function_name) {
            return entry.function;
        }
    }
    return nullptr;
}

const void* ResolveData(std::string_view name) {
    if (name == "f7uOxY9mM1U#libkernel") { // __stack_chk_guard
        return &GetBootFile().stack_canary;
    }
    if (name == "ZT4ODD2Ts9o#libSceLibcInternal") { // Need_sceLibcInternal
        return &NeedLibcInternal;
    }
    if (name == "djxxOmW6-aw#libkernel") { // __progname
        // The imported variable is itself a pointer, so the game gets the address of the pointer
        // and not that of the text.
        return &ProgramNamePointer;
    }
    return nullptr;
}

} // namespace

std::string AliasImportName(std::string_view import_name) {
    // The suffix has 12 characters: in "abc#libScePosix" it is found at 3, and 3 + 12 equals the
    // length 15, so the result is "abc#libkernel". A name that continues after the suffix fails
    // this test and stays as it is.
    const std::size_t at = import_name.find(PosixLibrary);
    if (at == std::string_view::npos || at + PosixLibrary.size() != import_name.size() ||
        at > MaxAliasedPrefix) {
        return std::string(import_name);
    }
    return std::string(import_name.substr(0, at)) + "#libkernel";
}

const void* ResolveImport(std::string_view import_name, bool is_data) {
    if (!GetBootFile().host_bindings) {
        return nullptr;
    }
    const std::string name = AliasImportName(import_name);
    if (is_data) {
        return ResolveData(name);
    }
    const HostFunctionTables& tables = GetHostFunctionTables();
    // The order matters when two tables serve the same import, as the earlier one hides the later.
    for (const auto fixed :
         {tables.runtime_support, tables.threads, tables.modules_and_semaphores}) {
        if (const void* function = FindFixed(fixed, name)) {
            return function;
        }
    }
    if (const void* function = FindByName(tables.event_flags, name)) {
        return function;
    }
    if (const void* function = FindFixed(tables.rwlocks_and_direct_memory, name)) {
        return function;
    }
    for (const std::span<const NativeExport> table : tables.by_name) {
        if (const void* function = FindByName(table, name)) {
            return function;
        }
    }
    return FindHleSymbol(name);
}

const char* DescribeNid(std::string_view import_name) {
    const char* const function_name = FindNidName(AliasImportName(import_name));
    return function_name != nullptr ? function_name : UnresolvedNidText;
}

} // namespace Runtime
