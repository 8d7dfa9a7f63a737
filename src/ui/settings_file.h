#pragma once

// The settings file: a plain text file of key=value lines that users also edit by hand. It fills
// the settings record at start-up (then nine environment variables override it) and is written
// back on demand, atomically: the file is always the old one or the complete new one. An override
// is not marked: the next save writes its value like any other.

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "common/ui_state.h"

namespace Ui {

/// The longest line the reader takes; a longer line is skipped whole, with a message.
inline constexpr std::size_t MaxSettingsLine = 64 * 1024;

/// The values the fps_limit and frames_queued settings take, in the order the menu lists them;
/// the first is the default.
inline constexpr std::array<s32, 5> FpsLimits{0, 50, 45, 40, 30};
inline constexpr std::array<s32, 3> FramesQueuedValues{1, 2, 0};

/// The environment variables that override file values, in the order they apply, with the key
/// whose rules their value follows.
struct SettingsOverride {
    const char* variable;
    std::string_view key;
};
inline constexpr std::array<SettingsOverride, 9> SettingsOverrides{{
    {"ZQ_ASYNC_SHADERS", "async_shaders"},
    {"ZQ_DEFERRED_READBACK", "deferred_readback"},
    {"ZQ_STALE_READBACK", "stale_readback"},
    {"ZQ_FSR1", "fsr1"},
    {"ZQ_ANIME4K", "anime4k"},
    {"ZQ_RCAS", "rcas"},
    {"ZQ_FRAMES_AHEAD", "frames_queued"},
    {"ZQ_STICK_DEAD_ZONE", "stick_dead_zone"},
    {"ZQ_UNLOCK_TRUE_QUILLMAR", "unlock_true_quillmar"},
}};

/// The settings record's file side: the entries kept as text, the keys this program does not
/// know, the file's comments, and the reader and writer.
class SettingsStore {
public:
    explicit SettingsStore(Settings& record) : record{record} {}

    /// Fills the record from the settings file and the environment overrides, then applies the
    /// difficulty option and takes the restart snapshot. Never fails: a missing or unreadable file
    /// leaves the defaults. Called once, before the record's other readers exist.
    void Load();

    /// Applies one key and its value text to the record: the text keys (key_map, pad_map,
    /// button_icons) are kept as they are, known keys follow their rules, any other key is kept
    /// for writing back. Any thread.
    void ParseLine(std::string_view key, std::string_view value);

    /// Writes the whole record to the settings file through a temporary file in the same
    /// directory. Failures are reported on standard output and leave the old file as it was.
    /// Any thread; concurrent calls run one after the other.
    void Save();

    /// A copy of a text entry (key_map, pad_map, button_icons); empty when absent.
    std::string GetValue(const std::string& key);
    /// Stores a text entry, inserting or replacing it. Does not mark the settings changed.
    void SetValue(const std::string& key, std::string value);

private:
    std::string Render();

    Settings& record;
    std::mutex save_mutex;
    /// Guards the maps and the kept lines; taken inside save_mutex, never around it.
    std::mutex settings_mutex;
    std::map<std::string, std::string> verbatim_values;
    std::map<std::string, std::string> unknown_entries;
    /// Comment lines and lines without '=' after the header, in file order.
    std::vector<std::string> kept_lines;
};

/// The process's store, over the process's settings record.
SettingsStore& GetSettingsStore();

void LoadSettings();
void ParseSettingsLine(std::string_view key, std::string_view value);
void SaveSettings();
std::string GetSettingValue(const std::string& key);
void SetSettingValue(const std::string& key, std::string value);

} // namespace Ui
