/*
 * Writes one error line, then ends the whole process.
 */
#include "runtime/fatal_stop.h"

#include <cstdio>
#include <cstdlib>

namespace Runtime {

void FatalStop(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    std::exit(1);
}

} // namespace Runtime
