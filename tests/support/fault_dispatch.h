#pragma once

// SIGSEGV sent to the process's fault-handler registry, as the runtime's handler does, for tests
// whose code under test relies on a registered handler (the resource-table walker's patched
// loads).

#include <csignal>

#include "core/fault/fault_handler_registry.h"

namespace TestSupport {

inline void DispatchFault(int, siginfo_t* info, void* context) {
    if (Core::GetFaultHandlerRegistry().Dispatch(context, info->si_addr)) {
        return;
    }
    std::signal(SIGSEGV, SIG_DFL); // not ours: fault again, without a handler
}

inline void InstallFaultDispatch() {
    struct sigaction action {};
    action.sa_sigaction = DispatchFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

} // namespace TestSupport
