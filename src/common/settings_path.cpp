/*
 * Resolves the settings file's path from ZQ_CONFIG or the user data directory, and prints the
 * reason when there is none. A refused ZQ_CONFIG ends the search: it does not fall back to the
 * user directory.
 */
#include "common/settings_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/path_util.h"

namespace Common {

namespace {

bool RefusePath(const char* path, const char* reason) {
    std::printf("Settings: ZQ_CONFIG %s %s; settings are not read or written\n", path, reason);
    return false;
}

// A regular file, or a new name in a directory that exists. Links are refused rather than
// followed, so the file written is always the one named.
bool AcceptableConfigPath(const char* path) {
    struct stat status {};
    // lstat reports on the link itself; stat would describe its target and the link test below
    // could never match.
    if (lstat(path, &status) == 0) {
        if (S_ISREG(status.st_mode)) {
            return true;
        }
        if (S_ISLNK(status.st_mode)) {
            return RefusePath(path, "is a symbolic link");
        }
        if (S_ISDIR(status.st_mode)) {
            return RefusePath(path, "is a directory");
        }
        return RefusePath(path, "is not a regular file");
    }
    // Only a missing name may go on to the parent check; other errors, such as denied access,
    // leave the path's state unknown.
    if (errno != ENOENT) {
        return RefusePath(path, "cannot be examined");
    }
    std::filesystem::path parent = std::filesystem::path{path}.parent_path();
    // A bare name like "my.ini" has an empty parent path, which stat would reject, so the current
    // directory is examined instead.
    if (parent.empty()) {
        parent = ".";
    }
    struct stat parent_status {};
    if (stat(parent.c_str(), &parent_status) != 0 || !S_ISDIR(parent_status.st_mode)) {
        return RefusePath(path, "is not in an existing directory");
    }
    return true;
}

} // namespace

std::optional<std::filesystem::path> SettingsFilePath() {
    if (const char* config = std::getenv("ZQ_CONFIG"); config != nullptr && config[0] != '\0') {
        if (!AcceptableConfigPath(config)) {
            return std::nullopt;
        }
        return std::filesystem::path{config};
    }
    try {
        return GetUserPath(UserDir) / "zq.ini";
    } catch (const std::out_of_range&) {
        std::printf("Settings: no user directory; settings are not read or written\n");
        return std::nullopt;
    }
}

} // namespace Common
