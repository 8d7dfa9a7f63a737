/*
 * Holds the process's single StartupState, built with its defaults on first use.
 */
#include "runtime/startup_state.h"

namespace Runtime {

StartupState& GetStartupState() {
    static StartupState state;
    return state;
}

} // namespace Runtime
