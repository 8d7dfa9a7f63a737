#pragma once

namespace Runtime {

/// The loader's fatal stop: "ERROR: <message>" on standard error, then exit status 1 through
/// exit(), so the host's own exit handlers run.
[[noreturn]] void FatalStop(const char* message);

} // namespace Runtime
