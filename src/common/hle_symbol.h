#pragma once

// The process-wide table of host implementations of console library functions that the GPU layer
// and the event-queue and media registrations publish for the import resolver. Appends and reads
// happen on the main thread during start-up, before the game runs; the table has no lock.

#include <string>
#include <string_view>
#include <vector>

/// One registered host function. The import resolver matches the NID only; library and module are
/// kept for diagnostics.
struct HleSymbol {
    std::string nid;     // the console's 11-character symbol identifier
    std::string library; // e.g. "libSceGnmDriver", "libScePosix"
    std::string module;  // the module holding the library, e.g. "libkernel"
    void* function;      // the host function the game will call directly
};

/// Appends a record with copies of the texts. Duplicate NIDs are allowed (the first one wins in
/// FindHleSymbol). A null text throws std::logic_error. Not to be called once the game runs.
void AddHleSymbol(const char* nid, const char* library, const char* module, void* function);

/// The records in insertion order; never reordered or removed.
const std::vector<HleSymbol>& HleSymbols();

/// The function of the first record whose NID equals the text of `import_name` before its first
/// '#' (the whole name when it holds none), or null when no record matches.
void* FindHleSymbol(std::string_view import_name);
