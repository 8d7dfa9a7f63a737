/*
 * Turns the text of the settings file into the atomic fields of the Settings record and back
 * again. One table, FieldRules, drives both directions: ApplyRule checks and stores a value text,
 * and FieldText gives the text that Render writes. Load reads the file, then lets environment
 * variables override it through the same ParseLine, and last copies the values that need a
 * restart. Save builds the whole text first and swaps it in through a temporary file. Text
 * entries, unknown keys and comment lines are held beside the record under settings_mutex, and
 * save_mutex keeps whole saves apart.
 */
#include "ui/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "common/settings_path.h"

namespace Ui {

namespace {

// Render writes this as the first line, and Load drops a line equal to it, so it does not pile up
// from save to save. Load compares after trimming, so the text must not end in a space. If the
// wording changes, the header in existing files is kept as an ordinary comment line.
constexpr std::string_view Header = "# zq settings (in-game menu: Insert / R3+L2)";

// In this and the next four tables the position of a name is the number stored in the record, and
// the menu's combos list their labels in the same order. Reordering a table changes what a stored
// number means. Index 0 is also the result for a text that matches no name.
constexpr std::array<std::string_view, 3> DisplayModeNames{"windowed", "borderless", "fullscreen"};
constexpr std::array<std::string_view, 6> WindowSizeNames{"auto",  "720p",  "900p",
                                                          "1080p", "1440p", "4K"};
constexpr std::array<std::string_view, 5> RenderResolutionNames{"native", "720p", "900p", "1800p",
                                                                "4K"};
constexpr std::array<std::string_view, 3> AspectRatioNames{"16:9", "21:9", "32:9"};
constexpr std::array<std::string_view, 10> TextLanguageNames{"auto",
                                                             "japanese",
                                                             "traditional_chinese",
                                                             "simplified_chinese",
                                                             "korean",
                                                             "english",
                                                             "french",
                                                             "spanish",
                                                             "german",
                                                             "italian"};
constexpr std::array<s32, 2> OverlayLayouts{0, 1};

// The rule decides both reading and writing, so a new one needs a case in ApplyRule and in
// FieldText.
enum class Rule {
    Bool,    ///< non-zero is true
    Bit,     ///< sets or clears one bit of overlay_items
    Clamp,   ///< clamped to low..high
    Range,   ///< low..high kept, anything else gives the fallback
    Allowed, ///< one of the listed values kept, anything else gives the fallback
    Names,   ///< the whole text against a name table; no match gives index 0
    Renderer ///< "corvane" gives 1, anything else 0
};

// One fixed key of the file: how its value text is read and how the field is written back. The
// table is in the order the writer writes the lines.
struct FieldRule {
    std::string_view key;
    Rule rule;
    // Set for Bool rules only, and null otherwise. ApplyRule and FieldText go through it
    // unchecked, so rule and member must fit together.
    std::atomic<bool> Settings::*flag = nullptr;
    // Set for each rule except Bool and Bit, which do not use it.
    std::atomic<s32> Settings::*number = nullptr;
    // A mask, not a bit number: overlay_gpu has 1 << 3, which is 8.
    u32 bit = 0;
    s32 low = 0;
    s32 high = 0;
    s32 fallback = 0;
    /// An empty value text gives the fallback rather than the value 0 stands for.
    bool empty_gives_fallback = false;
    // This span and the next only refer to their tables, so those must live as long as the rules
    // do. The ones used here are namespace-scope constants.
    std::span<const s32> allowed{};
    std::span<const std::string_view> names{};
};

constexpr FieldRule BoolField(std::string_view key, std::atomic<bool> Settings::*flag) {
    return {.key = key, .rule = Rule::Bool, .flag = flag};
}
// Needs no member pointer, because ApplyRule and FieldText go to overlay_items directly for this
// rule.
constexpr FieldRule BitField(std::string_view key, u32 bit) {
    return {.key = key, .rule = Rule::Bit, .bit = bit};
}
// A value out of range moves to the nearest limit: overlay_scale=500 stores 300, and a text
// without digits reads as 0 and stores 50.
constexpr FieldRule ClampField(std::string_view key, std::atomic<s32> Settings::*number, s32 low,
                               s32 high) {
    return {.key = key, .rule = Rule::Clamp, .number = number, .low = low, .high = high};
}
// Unlike ClampField, a value out of range is given up: overlay_corner=7 stores the fallback 1, not
// 3. The last argument matters where 0 is in range but is not the fallback: "rcas_strength="
// stores 75, while "rcas_strength=0" stores 0.
constexpr FieldRule RangeField(std::string_view key, std::atomic<s32> Settings::*number, s32 low,
                               s32 high, s32 fallback, bool empty_gives_fallback = false) {
    return {.key = key,
            .rule = Rule::Range,
            .number = number,
            .low = low,
            .high = high,
            .fallback = fallback,
            .empty_gives_fallback = empty_gives_fallback};
}
constexpr FieldRule AllowedField(std::string_view key, std::atomic<s32> Settings::*number,
                                 std::span<const s32> allowed, s32 fallback,
                                 bool empty_gives_fallback = false) {
    return {.key = key,
            .rule = Rule::Allowed,
            .number = number,
            .fallback = fallback,
            .empty_gives_fallback = empty_gives_fallback,
            .allowed = allowed};
}
constexpr FieldRule NamesField(std::string_view key, std::atomic<s32> Settings::*number,
                               std::span<const std::string_view> names) {
    return {.key = key, .rule = Rule::Names, .number = number, .names = names};
}

// The array size must equal the number of rows. With a row too few, the last element would be a
// Bool rule with an empty key and a null member pointer, which FieldText would then follow.
const std::array<FieldRule, 33> FieldRules{{
    BoolField("show_fps", &Settings::show_fps),
    BoolField("check_updates", &Settings::check_updates),
    BitField("overlay_fps", 1u << 0),
    BitField("overlay_frametime", 1u << 1),
    BitField("overlay_resolution", 1u << 2),
    BitField("overlay_gpu", 1u << 3),
    BitField("overlay_cpu", 1u << 4),
    BitField("overlay_ram", 1u << 5),
    BitField("overlay_vram", 1u << 6),
    ClampField("overlay_scale", &Settings::overlay_scale, 50, 300),
    RangeField("overlay_corner", &Settings::overlay_corner, 0, 3, 1),
    ClampField("overlay_opacity", &Settings::overlay_opacity, 0, 100),
    AllowedField("overlay_layout", &Settings::overlay_layout, OverlayLayouts, 0),
    RangeField("menu_tab", &Settings::menu_tab, 0, 3, 0),
    NamesField("display_mode", &Settings::display_mode, DisplayModeNames),
    NamesField("window_size", &Settings::window_size, WindowSizeNames),
    BoolField("vsync", &Settings::vsync),
    AllowedField("fps_limit", &Settings::fps_limit, FpsLimits, 0),
    BoolField("async_shaders", &Settings::async_shaders),
    BoolField("fsr1", &Settings::fsr1),
    RangeField("anime4k", &Settings::anime4k, 0, 2, 0, true),
    BoolField("rcas", &Settings::rcas),
    RangeField("rcas_strength", &Settings::rcas_strength, 0, 100, 75, true),
    AllowedField("frames_queued", &Settings::frames_queued, FramesQueuedValues, 1, true),
    NamesField("render_resolution", &Settings::render_resolution, RenderResolutionNames),
    NamesField("aspect_ratio", &Settings::aspect_ratio, AspectRatioNames),
    BoolField("deferred_readback", &Settings::deferred_readback),
    BoolField("stale_readback", &Settings::stale_readback),
    NamesField("text_language", &Settings::text_language, TextLanguageNames),
    BoolField("restart_unconfirmed", &Settings::restart_unconfirmed),
    ClampField("stick_dead_zone", &Settings::stick_dead_zone, 0, 40),
    {.key = "renderer", .rule = Rule::Renderer, .number = &Settings::renderer},
    BoolField("unlock_true_quillmar", &Settings::unlock_true_quillmar),
}};

// These values are kept as raw text, so ParseLine tests for them before it looks in the rule
// table.
constexpr std::array<std::string_view, 3> TextKeys{"key_map", "pad_map", "button_icons"};

// The match is exact, with case and spaces counting: "fsr1 =1" has the key "fsr1 " with a trailing
// space, gives null here and ends up among the unknown entries.
const FieldRule* FindRule(std::string_view key) {
    const auto it = std::find_if(FieldRules.begin(), FieldRules.end(),
                                 [key](const FieldRule& rule) { return rule.key == key; });
    return it != FieldRules.end() ? &*it : nullptr;
}

// strtol's reading (leading white space, a sign, digits up to the first other byte, none gives
// 0), kept to the low 32 bits. The text need not end in a NUL.
s32 ReadInteger(std::string_view text) {
    std::size_t at = 0;
    // The range from tab to carriage return, together with the space, is the white space of the C
    // locale.
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    // One sign at most is taken. " -12abc" skips the space, notes the minus, reads 12 and stops at
    // the letter, giving -12.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // strtol saturates at the long range before the value is narrowed.
    unsigned long long magnitude = 0;
    bool saturated = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (!saturated) {
            magnitude = magnitude * 10 + static_cast<unsigned>(text[at] - '0');
            saturated = magnitude > static_cast<unsigned long long>(LONG_MAX);
        }
    }
    long value = 0;
    if (saturated) {
        value = negative ? LONG_MIN : LONG_MAX;
    } else {
        value = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    }
    // Going through unsigned types keeps the low 32 bits without a signed overflow. Where long has
    // 64 bits, 4294967297 becomes 1, and the range checks of the rules see only that 1.
    return static_cast<s32>(static_cast<u32>(static_cast<unsigned long>(value)));
}

// Stores one value under its rule. The integer is read first for all rules, though Names and
// Renderer look at the text alone. Only atomics of the record are touched, so no lock is needed.
void ApplyRule(Settings& record, const FieldRule& rule, std::string_view text) {
    const s32 v = ReadInteger(text);
    switch (rule.rule) {
    // Only a number switches a flag on: "vsync=1" gives true, but "vsync=true" has no digits,
    // reads as 0 and gives false.
    case Rule::Bool:
        (record.*rule.flag).exchange(v != 0);
        return;
    case Rule::Bit: {
        u32 items = record.overlay_items.load();
        // Seven keys share this one word, so a plain load and store could undo a change another
        // thread made to a neighbouring bit. When the exchange fails, items is reloaded and the
        // new word is worked out again. With items 5 and the bit 2, a non-zero value gives 7.
        while (!record.overlay_items.compare_exchange_weak(items, v != 0 ? (items | rule.bit)
                                                                         : (items & ~rule.bit))) {
        }
        return;
    }
    case Rule::Clamp:
        (record.*rule.number).exchange(std::clamp(v, rule.low, rule.high));
        return;
    case Rule::Range: {
        const bool fallback =
            (rule.empty_gives_fallback && text.empty()) || v < rule.low || v > rule.high;
        (record.*rule.number).exchange(fallback ? rule.fallback : v);
        return;
    }
    case Rule::Allowed: {
        const bool listed =
            std::find(rule.allowed.begin(), rule.allowed.end(), v) != rule.allowed.end();
        // For frames_queued, 0 is a listed value, so without the test for empty text a bare
        // "frames_queued=" would store 0 instead of the fallback 1.
        const bool fallback = (rule.empty_gives_fallback && text.empty()) || !listed;
        (record.*rule.number).exchange(fallback ? rule.fallback : v);
        return;
    }
    // The whole text must match, including case: for window_size "4K" gives 5, while "4k" finds
    // nothing and gives 0.
    case Rule::Names: {
        const auto it = std::find(rule.names.begin(), rule.names.end(), text);
        (record.*rule.number)
            .exchange(it != rule.names.end() ? static_cast<s32>(it - rule.names.begin()) : 0);
        return;
    }
    case Rule::Renderer:
        (record.*rule.number).exchange(text == "corvane" ? 1 : 0);
        return;
    }
}

// The value text the writer gives the field.
std::string FieldText(const Settings& record, const FieldRule& rule) {
    switch (rule.rule) {
    case Rule::Bool:
        return (record.*rule.flag).load() ? "1" : "0";
    case Rule::Bit:
        return (record.overlay_items.load() & rule.bit) != 0 ? "1" : "0";
    // Numbers are written as they stand in the record. The limits are applied again when the file
    // is next read.
    case Rule::Clamp:
    case Rule::Range:
    case Rule::Allowed:
        return std::to_string((record.*rule.number).load());
    case Rule::Names: {
        // Keeps the lookup inside the table when the record holds an odd number: a display_mode of
        // 9 is written as "fullscreen", and -1 as "windowed".
        const s32 index =
            std::clamp((record.*rule.number).load(), 0, static_cast<s32>(rule.names.size()) - 1);
        return std::string{rule.names[static_cast<std::size_t>(index)]};
    }
    case Rule::Renderer:
        return (record.*rule.number).load() == 1 ? "corvane" : "native";
    }
    return {};
}

// Reads the settings file one whole line at a time, trimmed of trailing spaces, tabs, carriage
// returns and line feeds. A line longer than MaxSettingsLine is reported and skipped whole.
class LineReader {
public:
    // The descriptor is borrowed: Load opens it and closes it after the last line.
    explicit LineReader(int fd) : fd{fd} {}

    /// The next line; false at the end of the file or on a read error.
    bool Next(std::string& line, const std::filesystem::path& path) {
        // Each pass handles one line of the file. It returns for a line that fits, and goes round
        // again only after one that was too long.
        while (true) {
            line.clear();
            bool too_long = false;
            // Tells the end of the file from a last line without a line feed. The first has no
            // bytes left and gives false; the second is still returned as a line. A blank line
            // sets it too and comes back empty.
            bool any = false;
            while (true) {
                if (at == filled && !Fill()) {
                    if (!any) {
                        return false;
                    }
                    break;
                }
                any = true;
                const char* start = buffer.data() + at;
                const char* newline =
                    static_cast<const char*>(std::memchr(start, '\n', filled - at));
                const std::size_t length =
                    newline != nullptr ? static_cast<std::size_t>(newline - start) : filled - at;
                // A line may span several buffer fills, so the length is summed before each
                // append. Exactly MaxSettingsLine bytes still fit, and trailing blanks count
                // because trimming comes later. Once over the limit, the loop only looks for the
                // line feed and stores nothing more.
                if (!too_long && line.size() + length > MaxSettingsLine) {
                    too_long = true;
                    line.clear();
                }
                if (!too_long) {
                    line.append(start, length);
                }
                at += length;
                if (newline != nullptr) {
                    // Steps over the line feed, so the next call starts on the following line.
                    ++at;
                    break;
                }
            }
            // Blank and skipped lines count as well, so the number in the message is the one an
            // editor shows.
            ++number;
            if (!too_long) {
                // Dropping the carriage return makes files with Windows line ends work. Without it
                // "4K\r" would match no name. Leading blanks stay and become part of the key.
                while (!line.empty() && (line.back() == ' ' || line.back() == '\t' ||
                                         line.back() == '\r' || line.back() == '\n')) {
                    line.pop_back();
                }
                return true;
            }
            std::printf("Settings: line %llu of %s is longer than %zu bytes and is skipped\n",
                        static_cast<unsigned long long>(number), path.c_str(), MaxSettingsLine);
        }
    }

private:
    // Refills the whole buffer, so it may be called only when its bytes are used up (at ==
    // filled). A read stopped by a signal is repeated. At the end of the file or on an error both
    // positions become 0, which leaves the buffer empty.
    bool Fill() {
        while (true) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            at = 0;
            filled = got > 0 ? static_cast<std::size_t>(got) : 0;
            return got > 0;
        }
    }

    int fd;
    std::array<char, 65536> buffer{};
    // The unread bytes of the buffer run from at up to filled.
    std::size_t at = 0;
    std::size_t filled = 0;
    u64 number = 0;
};

// A single write may take only part of the bytes, so the loop goes on with the rest. A write
// stopped by a signal is tried again, and any other error ends it with false and a partly written
// file, which Save removes.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A temporary file beside the settings file, created new: never a file or a link that was there.
// A temporary file left by an interrupted save is removed first.
int CreateTemporary(const std::string& name) {
    // O_EXCL together with O_CREAT makes open fail with EEXIST when the name is taken, even by a
    // symbolic link.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(name.c_str(), flags, 0644);
    // One retry only, and only if the old name could be removed. Otherwise the negative result
    // goes to the caller.
    if (fd < 0 && errno == EEXIST && unlink(name.c_str()) == 0) {
        fd = open(name.c_str(), flags, 0644);
    }
    return fd;
}

} // namespace

void SettingsStore::Load() {
    {
        // The block ends the lock before parsing starts. ParseLine takes the same mutex, which is
        // not recursive, so holding it on would deadlock.
        std::scoped_lock lock{settings_mutex};
        unknown_entries.clear();
        kept_lines.clear();
    }
    // Without a path the file is skipped, but the overrides and the snapshot below still happen.
    if (const std::optional<std::filesystem::path> path = Common::SettingsFilePath()) {
        const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat status {};
        // The check is made on the open descriptor, so it is about the very file that will be
        // read. Anything but a regular file leaves the defaults.
        if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            LineReader reader{fd};
            std::string line;
            while (reader.Next(line, *path)) {
                // Blank lines are not kept, so a save removes them from the file.
                if (line.empty()) {
                    continue;
                }
                // The first equals sign splits the line, so a value may hold more of them:
                // "key_map=a=b" has the value "a=b". A line starting with '#' is a comment even
                // when it has one.
                const std::size_t equals = line.find('=');
                if (line.front() == '#' || equals == std::string::npos) {
                    if (line != Header) {
                        std::scoped_lock lock{settings_mutex};
                        kept_lines.push_back(line);
                    }
                    continue;
                }
                // A key that appears twice is simply applied twice, so the later line wins.
                ParseLine(std::string_view{line}.substr(0, equals),
                          std::string_view{line}.substr(equals + 1));
            }
            std::printf("Settings: %s\n", path->c_str());
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    // Runs after the file so that a variable beats the file's value. A variable that is set but
    // empty counts as absent.
    for (const SettingsOverride& entry : SettingsOverrides) {
        const char* value = std::getenv(entry.variable);
        if (value != nullptr && value[0] != '\0') {
            ParseLine(entry.key, value);
        }
    }
    ApplyDifficultyUnlock();
    // Taken after the overrides, so these are the values the process starts with.
    // PendingRestartChanges compares the record with them, and an override alone does not count as
    // a pending change.
    record.applied_render_resolution = record.render_resolution.load();
    record.applied_aspect_ratio = record.aspect_ratio.load();
    record.applied_text_language = record.text_language.load();
    record.applied_renderer = record.renderer.load();
    record.applied_deferred_readback = record.deferred_readback.load();
    record.applied_stale_readback = record.stale_readback.load();
}

void SettingsStore::ParseLine(std::string_view key, std::string_view value) {
    if (std::find(TextKeys.begin(), TextKeys.end(), key) != TextKeys.end()) {
        std::scoped_lock lock{settings_mutex};
        verbatim_values.insert_or_assign(std::string{key}, std::string{value});
        return;
    }
    if (const FieldRule* rule = FindRule(key)) {
        ApplyRule(record, *rule, value);
        return;
    }
    std::scoped_lock lock{settings_mutex};
    unknown_entries.insert_or_assign(std::string{key}, std::string{value});
}

// The order is fixed: header, kept lines, known keys in table order, text entries, then unknown
// keys sorted by the map. Comments from between the keys therefore move to the top on the first
// save.
std::string SettingsStore::Render() {
    std::string text{Header};
    text += '\n';
    std::scoped_lock lock{settings_mutex};
    for (const std::string& line : kept_lines) {
        text += line;
        text += '\n';
    }
    for (const FieldRule& rule : FieldRules) {
        text += fmt::format("{}={}\n", rule.key, FieldText(record, rule));
    }
    for (std::string_view key : TextKeys) {
        const auto it = verbatim_values.find(std::string{key});
        // An empty text entry gets no line. GetValue returns an empty string for an absent entry
        // too, so nothing is lost.
        if (it != verbatim_values.end() && !it->second.empty()) {
            text += fmt::format("{}={}\n", it->first, it->second);
        }
    }
    for (const auto& [key, value] : unknown_entries) {
        text += fmt::format("{}={}\n", key, value);
    }
    return text;
}

void SettingsStore::Save() {
    // All saves use the same temporary name, so two at once would remove or overwrite each other's
    // file.
    std::scoped_lock save_lock{save_mutex};
    const std::optional<std::filesystem::path> path = Common::SettingsFilePath();
    if (!path) {
        return;
    }
    ApplyDifficultyUnlock();
    const std::string text = Render();
    // It lies in the same directory, since rename cannot move a file from one file system to
    // another.
    const std::string temporary = path->string() + ".tmp";
    const int fd = CreateTemporary(temporary);
    if (fd < 0) {
        std::printf("Settings: cannot write %s\n", temporary.c_str());
        return;
    }
    // The data must be on disk before the rename. Otherwise a power loss could leave the new name
    // on an incomplete file.
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write.
    if (close(fd) != 0 || !written) {
        std::printf("Settings: cannot write %s\n", temporary.c_str());
        unlink(temporary.c_str());
        return;
    }
    if (std::rename(temporary.c_str(), path->c_str()) != 0) {
        std::printf("Settings: cannot replace %s (%s)\n", path->c_str(), std::strerror(errno));
        unlink(temporary.c_str());
        return;
    }
    // The rename reaches the disk with its directory.
    std::filesystem::path directory = path->parent_path();
    // A bare file name has an empty parent path, which open would refuse.
    if (directory.empty()) {
        directory = ".";
    }
    const int directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is only reported: the new file is already in place, and only its survival of
    // a power loss is in doubt.
    if (directory_fd < 0 || fsync(directory_fd) != 0) {
        std::printf("Settings: cannot sync the directory of %s (%s)\n", path->c_str(),
                    std::strerror(errno));
    }
    if (directory_fd >= 0) {
        close(directory_fd);
    }
}

std::string SettingsStore::GetValue(const std::string& key) {
    std::scoped_lock lock{settings_mutex};
    const auto it = verbatim_values.find(key);
    return it != verbatim_values.end() ? it->second : std::string{};
}

// Accepts any key, but Render writes only those in TextKeys. A value under another key stays in
// memory.
void SettingsStore::SetValue(const std::string& key, std::string value) {
    std::scoped_lock lock{settings_mutex};
    verbatim_values.insert_or_assign(key, std::move(value));
}

// Built on the first call, which C++ makes safe from several threads, and bound for good to the
// record that GetSettings returns.
SettingsStore& GetSettingsStore() {
    static SettingsStore store{GetSettings()};
    return store;
}

void LoadSettings() {
    GetSettingsStore().Load();
}

void ParseSettingsLine(std::string_view key, std::string_view value) {
    GetSettingsStore().ParseLine(key, value);
}

void SaveSettings() {
    GetSettingsStore().Save();
}

std::string GetSettingValue(const std::string& key) {
    return GetSettingsStore().GetValue(key);
}

void SetSettingValue(const std::string& key, std::string value) {
    GetSettingsStore().SetValue(key, std::move(value));
}

} // namespace Ui
