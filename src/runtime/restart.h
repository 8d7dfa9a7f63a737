#pragma once

// Restarting the whole program with the user's own command, after the settings were saved.

/// Re-executes the shell command held in the environment variable `variable` (by its caller,
/// "ZQ_RESTART_COMMAND") through "/bin/sh -c", after removing the environment variables that the
/// runtime created for itself (SetRuntimeEnv) and marking every descriptor above 2 close-on-exec.
/// The command is the user's or the launcher's and runs as given; only its variable's name is
/// printed, never its value. Never returns: a variable that is unset or empty, or a shell that
/// cannot be started, ends the process with status 1. Any thread; other threads end with the
/// process image.
extern "C" [[noreturn]] void runtime_restart(const char* variable);
