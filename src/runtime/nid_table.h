#pragma once

// The NID table: the console function name behind an import name "NID#library". Generated at
// build time from nid_names.txt; read-only data, searched linearly (it is only asked while
// imports are bound and when a diagnostic names an import).

#include <span>
#include <string_view>

namespace Runtime {

struct NidName {
    const char* import_name;   ///< "NID#library"
    const char* function_name; ///< the console's name, or "Func_" and the NID's value
};

/// Every entry, in table order.
std::span<const NidName> NidNames();

/// The function name of the entry whose import name equals `import_name` exactly, or null.
const char* FindNidName(std::string_view import_name);

/// The first entry naming `function_name` (in `library` when one is given), or null.
const NidName* FindNidByFunction(std::string_view function_name, std::string_view library = {});

} // namespace Runtime
