#pragma once

// Turning a guest program (an x86-64 ELF shared object built -nostdlib with an entry symbol) into
// a boot description: loadable segments become the image and its segment table, relative
// relocations become image-relative ones, and relocations against undefined symbols become
// imports named "NID#library". A guest names console functions by their real names: the runtime's
// NID table gives their import names; an import table adds libraries (and the data kind) for
// symbols the NID table lacks or places elsewhere.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot_writer.h"

namespace BootTool {

struct ImportEntry {
    std::string library;
    bool data = false;
    std::string import_name; ///< "NID#library"; filled by ImportOf
};

/// How an undefined guest symbol is imported: an import-table line decides library and kind (the
/// NID table's key for that library when it has one); otherwise the NID table's first entry of
/// that name, as a function import. Nothing when neither knows the symbol.
std::optional<ImportEntry> ImportOf(const std::string& symbol,
                                    const std::map<std::string, ImportEntry>& imports);

/// Symbol name -> library and kind, from lines "symbol library [data]" ('#' starts a comment).
/// Returns nothing and sets error on a malformed line.
std::optional<std::map<std::string, ImportEntry>> ParseImportTable(const std::string& text,
                                                                   std::string& error);

struct GuestProgram {
    BootDescription description;                  ///< version 1, no modules, no damage
    std::map<std::string, u64> symbols;           ///< defined symbols -> image offset
    std::map<std::string, u64> import_indices;    ///< undefined symbol -> import index
    std::optional<Runtime::EbootTlsTemplate> tls; ///< from the TLS program header
};

/// Reads the ELF file's bytes. Returns nothing and sets error when the file is not a guest
/// program this tool understands or an undefined symbol cannot be named (see ImportOf).
std::optional<GuestProgram> ReadGuestProgram(const std::vector<u8>& elf,
                                             const std::map<std::string, ImportEntry>& imports,
                                             std::string& error);

} // namespace BootTool
