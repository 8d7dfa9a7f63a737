#pragma once

// Running the real zqport binary (or any program) and collecting what it did.

#include <string>
#include <vector>

namespace LoaderTest {

struct ProcessResult {
    bool exited = false; ///< ended through exit (else killed by a signal)
    int status = -1;     ///< exit status, or the signal number
    bool timed_out = false;
    std::string out;
    std::string err;
};

/// Runs argv[0] with the arguments; kills it after timeout_seconds.
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_seconds = 20);

/// The build tree (ZQ_BINARY_DIR, set by the test registration).
std::string BinaryDir();
/// The zqport binary of the build tree.
std::string ZqportPath();
/// A fresh file path in the test's temporary directory.
std::string TempPath(const std::string& name);

} // namespace LoaderTest
