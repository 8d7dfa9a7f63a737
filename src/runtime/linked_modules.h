#pragma once

// Start-up of the guest's C run-time state when native bindings are in force: the TLS templates
// of the linked modules and of the game executable, the main thread's guest identity, the
// process-parameter address, and the linked modules' initialisers.

namespace Runtime {

struct BootFile;

/// Runs on the main thread after the segment protections are set and before the game is
/// entered. Stops the run ("ERROR: ...", status 1) when an initialiser lies outside executable
/// code or returns non-zero; an unsupported module TLS id stops it with status 21.
void SetUpLinkedModules(const BootFile& boot);

} // namespace Runtime
