#pragma once

// Finding the host function (or, for the few known library variables, the host data) behind a
// game import named "NID#library". A pure lookup, asked once per relocation while imports are
// bound and by the reports that name an import; it never stops the run.

#include <string>
#include <string_view>

namespace Runtime {

/// What DescribeNid gives for an import the NID table does not name.
inline constexpr const char* UnresolvedNidText =
    "name not resolved; see analysis.json import_name_hints";

/// The import name as the tables know it: a name that ends in "#libScePosix", with at most 100
/// characters before it, is searched as the same NID in "libkernel". Any other name is unchanged.
std::string AliasImportName(std::string_view import_name);

/// The address bound to the import, or null when host bindings are off (see BootFile) or no
/// table serves it. Data imports know three library variables; function imports are searched in
/// the fixed tables, the per-library tables through the NID table, and last the HLE symbol table
/// by NID alone.
const void* ResolveImport(std::string_view import_name, bool is_data);

/// The console function name of the import (after the library alias), or UnresolvedNidText.
/// The text lives as long as the process.
const char* DescribeNid(std::string_view import_name);

} // namespace Runtime
