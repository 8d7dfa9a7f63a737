#pragma once

// Where the settings file lives. The file reader, the writer and the runtime's early readers
// resolve it the same way, each time they run.

#include <filesystem>
#include <optional>

namespace Common {

/// The settings file: ZQ_CONFIG when it is set and not empty, else "zq.ini" in the user data
/// directory. ZQ_CONFIG must name a regular file or a new name in an existing directory; a
/// symbolic link, a directory, a device or a name under a missing directory is refused with one
/// "Settings:" line on standard output, and so is a run whose user directories are not set up.
/// No result means there is no file to read or write. Any thread.
std::optional<std::filesystem::path> SettingsFilePath();

} // namespace Common
