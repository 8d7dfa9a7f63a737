#pragma once

// Single settings the runtime reads before the GPU layer starts, and the settings it hands to the
// GPU layer through the environment. Main thread, during start-up (the restart reads the record).

#include <array>
#include <string>

namespace Runtime {

/// The variable that holds the restart command. It is the user's (or launcher's) shell command, so
/// only the user's environment may set it: the settings file is never consulted for it and
/// SetRuntimeEnv refuses to set it.
inline constexpr const char* RestartCommandVariable = "ZQ_RESTART_COMMAND";

/// Fills `out` with the setting: the variable's value when it is set and not empty (at most 63
/// characters), else the value of the last "key=value" line of the settings file (the one the
/// settings menu writes; cut at the line end, at most 63 characters), else the empty text.
void ReadRuntimeSetting(const char* variable, const char* key, char (&out)[64]);

/// SetRuntimeEnv flag: keep a value that is already present.
inline constexpr int KeepExistingValue = 1;

/// setenv that remembers which variables this process created (not those it overwrote), so that a
/// restart can remove them again. Up to three names are remembered; later ones are not.
void SetRuntimeEnv(const char* name, const char* value, int flags);

/// The remembered names in the order they were created; empty strings are free slots.
const std::array<std::string, 3>& CreatedRuntimeEnv();

} // namespace Runtime
