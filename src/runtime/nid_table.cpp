/*
 * Searches the generated table from the front, by import name or by function name, so the first
 * match wins.
 */
#include "runtime/nid_table.h"

namespace Runtime {

namespace {

constexpr NidName Table[] = {
#include "nid_table.inc"
};

} // namespace

std::span<const NidName> NidNames() {
    return Table;
}

const char* FindNidName(std::string_view import_name) {
    for (const NidName& entry : Table) {
        if (import_name == entry.import_name) {
            return entry.function_name;
        }
    }
    return nullptr;
}

const NidName* FindNidByFunction(std::string_view function_name, std::string_view library) {
    for (const NidName& entry : Table) {
        if (function_name != entry.function_name) {
            continue;
        }
        const std::string_view key = entry.import_name;
        // For "abc#lib" the text from index 4, "lib", is compared. Without a '#', npos + 1 wraps
        // to 0 and the whole key is compared.
        if (library.empty() || key.substr(key.find('#') + 1) == library) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace Runtime
