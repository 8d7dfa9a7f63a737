/*
 * Keeps registered host functions in one growing vector and finds them by a linear scan from the
 * front.
 */
#include "common/hle_symbol.h"

namespace {

// Built on first use, so it exists whenever the first registration runs, even during static
// initialisation.
std::vector<HleSymbol>& Table() {
    static std::vector<HleSymbol> table;
    return table;
}

} // namespace

void AddHleSymbol(const char* nid, const char* library, const char* module, void* function) {
    Table().push_back(HleSymbol{nid, library, module, function});
}

const std::vector<HleSymbol>& HleSymbols() {
    return Table();
}

void* FindHleSymbol(std::string_view import_name) {
    const std::string_view nid = import_name.substr(0, import_name.find('#'));
    for (const HleSymbol& symbol : Table()) {
        if (symbol.nid == nid) {
            return symbol.function;
        }
    }
    return nullptr;
}
