#pragma once

// The user data directories, by kind. The table is built once at start-up by InitUserPaths and only
// read afterwards, without locking.

#include <filesystem>

namespace Common {

/// Kinds of user directory; kind 0 is the root, every other kind a directory directly under it.
enum PathType : int {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDir = 4,
    DataDir = 5,
    SysModulesDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    GameDataDir = 11,
    CustomTrophyDir = 12,
    CustomConfigsDir = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModulesDir = 18,
};

/// Chooses the user data root (ZQ_GPU_USER_DIR, else "user" under the current directory; when that
/// does not exist, "Corvane" under XDG_DATA_HOME or under ~/.local/share), creates it and its
/// directories, writes the custom trophy notice and fills the table. Call once on the main thread
/// before any other thread reads the table. Returns false, after logging the directory at fault,
/// when a directory cannot be created or no root can be named; the table is then left empty.
[[nodiscard]] bool InitUserPaths();

/// The directory stored for `kind`. A kind that is not in the table (also: any kind before
/// InitUserPaths succeeded) throws std::out_of_range.
const std::filesystem::path& GetUserPath(int kind);

} // namespace Common
