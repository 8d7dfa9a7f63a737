#pragma once

// Per-thread alternate signal stack. The fault handlers are installed with SA_ONSTACK, so on a
// thread that has one they run there: a fault caused by a full or wrecked stack (a guest that
// recurses without end, or that points its stack pointer somewhere unusable) still gets its
// report instead of a second fault that kills the process silently.

namespace Core {

/// Gives the calling thread an alternate signal stack, unless it has one already (a sanitizer
/// runtime sets up its own). The stack is made here and freed when the thread ends. Call at the
/// start of every thread that may run guest code: the main thread, created guest threads and
/// adopted host threads. Ends the process (status 1) when no memory is left for it.
void EnsureAltSignalStack();

} // namespace Core
