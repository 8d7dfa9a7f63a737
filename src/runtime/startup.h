#pragma once

namespace Runtime {

/// Everything `main` does: prepares the process, reads the command line, loads the boot file
/// and enters the game. Returns only for the short forms and command-line errors (the status to
/// exit with); a run that enters the game ends the process from inside it.
int RunZqport(int argc, char** argv);

} // namespace Runtime
