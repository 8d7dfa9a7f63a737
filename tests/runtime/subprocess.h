#pragma once

// Running the real zqport binary (or any program) and collecting what it did.

#include <string>
#include <vector>

#include <sys/types.h>

namespace LoaderTest {

struct ProcessResult {
    bool exited = false; ///< ended through exit (else killed by a signal)
    int status = -1;     ///< exit status, or the signal number
    bool timed_out = false;
    std::string out;
    std::string err;
};

/// Runs argv[0] with the arguments; kills it after timeout_seconds (by default a hang guard).
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_seconds = 60);

/// Starts argv[0] with the arguments, its standard output and error written to the two files;
/// returns the child's pid (negative when it could not be started). The caller waits for it.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& out_path,
                   const std::string& err_path);

/// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

/// The build tree (ZQ_BINARY_DIR, set by the test registration).
std::string BinaryDir();
/// The zqport binary of the build tree.
std::string ZqportPath();
/// A fresh file path in the test's temporary directory.
std::string TempPath(const std::string& name);

} // namespace LoaderTest
