/*
 * Picks one root directory for the user's data, creates it with a fixed set of subdirectories and
 * keeps the resulting paths in a table looked up by directory kind. InitUserPaths fills a separate
 * table and moves it into the shared one only after the last directory exists, so GetUserPath
 * finds either a complete table or an empty one. Nothing here locks, so initialisation has to
 * finish before other threads look paths up.
 */
#include "common/path_util.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/io_file.h"
#include "common/logging/log.h"

namespace Common {
namespace {

using PathTable = std::unordered_map<int, std::filesystem::path>;

// Constructed on the first call, so a lookup made before InitUserPaths meets an empty table, not
// an unconstructed one.
PathTable& UserPaths() {
    static PathTable table;
    return table;
}

// Created in this order, one level below the root.
constexpr std::array<std::pair<PathType, const char*>, 18> user_directories{{
    {LogDir, "log"},
    {ScreenshotsDir, "screenshots"},
    {ShaderDir, "shader"},
    {DataDir, "data"},
    {TempDir, "temp"},
    {SysModulesDir, "sys_modules"},
    {DownloadDir, "download"},
    {CapturesDir, "captures"},
    {CheatsDir, "cheats"},
    {PatchesDir, "patches"},
    {GameDataDir, "game_data"},
    {CustomTrophyDir, "custom_trophy"},
    {CustomConfigsDir, "custom_configs"},
    {CacheDir, "cache"},
    {FontsDir, "fonts"},
    {TrophyDir, "trophy"},
    {HomeDir, "home"},
    {CustomModulesDir, "custom_modules"},
}};

constexpr std::string_view trophy_notice =
    "++++++++++++++++++++++++++++++++\n"
    "+ Custom Trophy Images / Sound +\n"
    "++++++++++++++++++++++++++++++++\n"
    "\n"
    "You can replace the trophy images that appear when a trophy is unlocked\n"
    "with images of your own. Place them in this folder under these names:\n"
    "\n"
    "bronze.png\n"
    "silver.png\n"
    "gold.png\n"
    "platinum.png\n"
    "\n"
    "Square images give the best results; other sizes are stretched to fit.\n"
    "\n"
    "You can also replace the notification sound: place a file named\n"
    "trophy.mp3 in this folder.\n"
    "\n"
    "Files that are missing fall back to the built-in image or sound.\n"
    "Changes take effect the next time the game starts. This notice is\n"
    "written again at every start-up.";
// The count leaves out the terminating zero. An edit to the notice must change this number too, or
// the build stops.
static_assert(trophy_notice.size() == 615);

bool IsSet(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// Empty when no root can be named (the data-home fallback needs XDG_DATA_HOME or HOME).
std::filesystem::path ChooseRoot() {
    std::filesystem::path root;
    // Set but empty still counts as set here: root stays empty, "user" is not considered, and the
    // search moves on to the data-home places.
    if (const char* user_dir = std::getenv("ZQ_GPU_USER_DIR"); user_dir != nullptr) {
        root = user_dir;
    } else {
        std::error_code ec;
        root = std::filesystem::current_path(ec) / "user";
    }
    std::error_code ec;
    // The first choice is taken only if it already exists: a ZQ_GPU_USER_DIR naming a missing
    // directory is passed over, not created. With the error_code form a failed check returns
    // false, so it counts as missing too.
    if (!root.empty() && std::filesystem::exists(root, ec)) {
        return root;
    }
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); IsSet(data_home)) {
        return std::filesystem::path{data_home} / "Corvane";
    }
    if (const char* home = std::getenv("HOME"); IsSet(home)) {
        return std::filesystem::path{home} / ".local" / "share" / "Corvane";
    }
    return {};
}

bool CreateDirectory(const std::filesystem::path& path, bool with_parents) {
    std::error_code ec;
    if (with_parents) {
        std::filesystem::create_directories(path, ec);
    } else {
        std::filesystem::create_directory(path, ec);
    }
    // The create calls also return false for a directory that already exists, so only the error
    // code tells a failure.
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to create the directory at path={}, ec_message={}",
                  path.string(), ec.message());
        return false;
    }
    return true;
}

void WriteTrophyNotice(const std::filesystem::path& directory) {
    IoFile notice{directory / "Notice.txt", FileAccessMode::Create, FileType::Text};
    // Failures are logged by the file object; the notice is only a help text, so start-up goes on.
    if (notice.IsOpen()) {
        static_cast<void>(notice.WriteSpan(std::span{trophy_notice}));
    }
}

} // namespace

bool InitUserPaths() {
    PathTable& table = UserPaths();
    // Emptied first so that a failed run leaves no paths from an earlier one.
    table.clear();
    const std::filesystem::path root = ChooseRoot();
    if (root.empty()) {
        LOG_ERROR(Common_Filesystem,
                  "No user data directory: ZQ_GPU_USER_DIR does not name one and neither "
                  "XDG_DATA_HOME nor HOME is set");
        return false;
    }
    // The root may be a fresh data-home directory whose parents do not exist yet.
    if (!CreateDirectory(root, true)) {
        return false;
    }
    PathTable filled;
    filled.emplace(UserDir, root);
    for (const auto& [kind, name] : user_directories) {
        const std::filesystem::path directory = root / name;
        if (!CreateDirectory(directory, false)) {
            return false;
        }
        filled.emplace(kind, directory);
    }
    // at() throws for a missing kind, so the CustomTrophyDir entry must stay in user_directories.
    WriteTrophyNotice(filled.at(CustomTrophyDir));
    table = std::move(filled);
    return true;
}

const std::filesystem::path& GetUserPath(int kind) {
    // The reference points into the shared table and dangles once InitUserPaths runs again.
    return UserPaths().at(kind);
}

} // namespace Common
