/*
 * Runs the save-data dialog as a status that the game polls. Opening copies what is needed from
 * the parameter block, then either hands a list to the installed choice screen, leaves a progress
 * bar running, or finishes at once. For a list, the status call also fetches the answer from the
 * screen, so the dialog advances only when polled or closed. The result can be read once the
 * status is kFinished. State is shared through one mutex, apart from the atomic screen pointer.
 */
#include "runtime/libraries/save_data_dialog/save_data_dialog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/libraries/save_data/save_data.h"

namespace Libraries::SaveDataDialog {

namespace {

using SaveData::kDirNameSize;
using SaveData::SaveParamRecord;

constexpr u32 kModeList = 1;
constexpr u32 kModeProgressBar = 5;
constexpr std::size_t kMaxNames = 32;

enum Status : s32 { kNone = 0, kInitialized = 1, kRunning = 2, kFinished = 3 };

// State of the single dialog. Opening resets it, so nothing of an earlier answer remains.
struct DialogState {
    std::mutex mutex;
    bool initialized = false;
    s32 status = kNone;
    u32 mode = 0;
    u64 user_data = 0;
    // True while the choice screen owes an answer; a running progress bar leaves it false.
    bool list_pending = false;
    bool cancelled = false;
    u32 button = 0;
    // The offered saves while a list is open. After a choice it holds at most one entry, and an
    // empty string or an empty list stands for a new save.
    std::vector<std::string> names;
    bool new_item = false;
};

DialogState& State() {
    static DialogState state;
    return state;
}

// Only the pointer is stored, so the object must outlive its use here. Null means that no list can
// be shown.
std::atomic<const ChoiceScreen*> choice_screen{nullptr};

// Reads a field at a byte offset of a raw block. memcpy works for any alignment and avoids casting
// the block to another type.
template <typename T>
T Load(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const u8*>(base) + offset, sizeof(T));
    return value;
}

template <typename T>
void Store(void* base, std::size_t offset, T value) {
    std::memcpy(static_cast<u8*>(base) + offset, &value, sizeof(T));
}

// Builds the text of one entry: title, subtitle if there is one, and local time, on separate
// lines. Without a readable record the dir name alone is the label.
std::string LabelOf(const std::string& name) {
    SaveParamRecord record{};
    if (SaveData::ReadSaveParamForDialog(name.c_str(), &record) != 0) {
        return name;
    }
    // Bounded by the field size, as a record from disk need not contain a terminator.
    const std::string title(record.title, strnlen(record.title, sizeof(record.title)));
    const std::string subtitle(record.subtitle, strnlen(record.subtitle, sizeof(record.subtitle)));
    char when[32] = {};
    const time_t stamp = static_cast<time_t>(record.time_stamp);
    tm local{};
    if (localtime_r(&stamp, &local) != nullptr) {
        std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &local);
    }
    char label[200];
    // The precisions limit title and subtitle to 60 bytes each. With two line breaks and 16
    // characters of time that is at most 138, so the buffer of 200 is not exceeded.
    std::snprintf(label, sizeof(label), "%.60s\n%.60s%s%s",
                  title.empty() ? name.c_str() : title.c_str(), subtitle.c_str(),
                  subtitle.empty() ? "" : "\n", when);
    return label;
}

void FinishCancelled(DialogState& state) {
    state.status = kFinished;
    state.cancelled = true;
    state.button = 0;
}

// Ends in one of two states: running with an answer pending, or finished as cancelled when there
// is nothing to offer or no screen takes the list. The caller holds the state mutex.
void OpenList(DialogState& state, u32 display_type) {
    const char* title = display_type == 1   ? "Save game"
                        : display_type == 2 ? "Load game"
                                            : "Delete save";
    if (state.names.empty() && !state.new_item) {
        std::printf("Runtime: SaveDataDialog list (%s): %s\n", title, "no saves, cancelled");
        FinishCancelled(state);
        return;
    }
    std::vector<std::string> labels;
    std::vector<std::string> icons;
    std::vector<bool> has_icon;
    // "New save" goes first, which shifts the saves by one; sceSaveDataDialogUpdateStatus
    // subtracts that shift again.
    if (state.new_item) {
        labels.emplace_back("New save");
        icons.emplace_back();
        has_icon.push_back(false);
    }
    const std::string root = SaveData::OwnSaveRoot();
    for (const std::string& name : state.names) {
        labels.push_back(LabelOf(name));
        // A name that breaks the rule stays in the list, so that positions still match
        // state.names, but gets no icon path.
        const bool valid = SaveData::IsValidDirName(name.c_str()) && !root.empty();
        icons.push_back(valid ? root + "/" + name + ".sce_sys/icon0.png" : std::string());
        has_icon.push_back(valid);
    }
    std::vector<const char*> label_pointers;
    std::vector<const char*> icon_pointers;
    // Pointers are taken only after the string vectors are complete, because growth could move the
    // strings and leave earlier pointers dangling.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        label_pointers.push_back(labels[i].c_str());
        icon_pointers.push_back(has_icon[i] ? icons[i].c_str() : nullptr);
    }
    const ChoiceScreen* screen = choice_screen.load();
    const s32 count = static_cast<s32>(labels.size());
    // The arrays and strings are local to this function, so the pointers given to begin are valid
    // only until it returns.
    if (screen != nullptr &&
        screen->begin(title, label_pointers.data(), icon_pointers.data(), count)) {
        std::printf("Runtime: SaveDataDialog list (%s): %d entries shown\n", title, count);
        state.list_pending = true;
        state.status = kRunning;
        return;
    }
    std::printf("Runtime: SaveDataDialog list (%s): %s\n", title, "no window, cancelled");
    FinishCancelled(state);
}

} // namespace

void SetChoiceScreen(const ChoiceScreen* screen) {
    choice_screen.store(screen);
}

s32 sceSaveDataDialogInitialize() {
    DialogState& state = State();
    std::scoped_lock lock(state.mutex);
    if (state.initialized) {
        return kErrorAlreadyInitialized;
    }
    state.initialized = true;
    state.status = kInitialized;
    return 0;
}

s32 sceSaveDataDialogTerminate() {
    DialogState& state = State();
    std::scoped_lock lock(state.mutex);
    if (!state.initialized) {
        return kErrorNotInitialized;
    }
    state.initialized = false;
    state.status = kNone;
    return 0;
}

// A dialog that is already open is replaced without an error, since the state is reset first.
s32 sceSaveDataDialogOpen(const void* param) {
    if (param == nullptr) {
        return kErrorMissingArgument;
    }
    DialogState& state = State();
    std::scoped_lock lock(state.mutex);
    if (!state.initialized) {
        return kErrorNotInitialized;
    }
    state.status = kInitialized;
    state.list_pending = false;
    state.cancelled = false;
    state.button = 0;
    state.names.clear();
    state.new_item = false;
    state.mode = Load<u32>(param, 52);
    state.user_data = Load<u64>(param, 112);
    const u32 display_type = Load<u32>(param, 56);
    // The item block is optional. Without it the list has no names and no new-save entry, so list
    // mode ends as cancelled.
    if (const auto* items = Load<const u8*>(param, 72)) {
        const auto* names = Load<const char*>(items, 16);
        const u32 count = Load<u32>(items, 24);
        // The limit counts accepted names, so empty fields do not use it up. Names lie 32 bytes
        // apart: entry 2 starts at byte 64.
        for (u32 i = 0; names != nullptr && i < count && state.names.size() < kMaxNames; ++i) {
            const char* name = names + i * kDirNameSize;
            // A field filled to all 32 bytes has no terminator, so the length is bounded and
            // passed on explicitly.
            const std::size_t length = strnlen(name, kDirNameSize);
            if (length != 0) {
                state.names.emplace_back(name, length);
            }
        }
        state.new_item = Load<const void*>(items, 32) != nullptr;
    }
    if (state.mode == kModeList) {
        OpenList(state, display_type);
    } else if (state.mode == kModeProgressBar) {
        std::printf("Runtime: %s progress bar opened (runs until closed)\n", "SaveDataDialog");
        state.status = kRunning;
    } else {
        std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n",
                    "SaveDataDialog");
        state.status = kFinished;
        // Modes without a screen of their own report button 1 and no cancellation, so the game can
        // go on.
        state.button = 1;
    }
    return 0;
}

// Besides reporting the status, this polls the choice screen and turns its answer into the result.
s32 sceSaveDataDialogUpdateStatus() {
    DialogState& state = State();
    std::scoped_lock lock(state.mutex);
    if (!state.list_pending) {
        return state.status;
    }
    const ChoiceScreen* screen = choice_screen.load();
    // -1 means still undecided. Any lower value cancels, and so does a screen that has been
    // removed in the meantime, through the -2.
    const s32 answer = screen != nullptr ? screen->answer() : -2;
    if (answer == -1) {
        return state.status;
    }
    state.list_pending = false;
    state.status = kFinished;
    if (answer < 0) {
        state.cancelled = true;
        state.button = 0;
        std::printf("Runtime: SaveDataDialog list: %s%s\n", "cancelled", "");
        return state.status;
    }
    // With a new-save entry and two saves, answer 2 becomes index 1, the second save, and answer 0
    // becomes -1, the new save.
    const s32 index = state.new_item ? answer - 1 : answer;
    if (index < 0 || static_cast<std::size_t>(index) >= state.names.size()) {
        // The "New save" entry (an index past the list cannot come from the screen; it is
        // taken as a new save rather than read out of bounds).
        const bool had_names = !state.names.empty();
        state.names.assign(had_names ? 1 : 0, std::string());
    } else {
        // The braces copy the chosen string before the old list is replaced, so the reference into
        // that list is not used too late.
        state.names = {state.names[static_cast<std::size_t>(index)]};
    }
    state.button = 1;
    const bool fresh = state.names.empty() || state.names[0].empty();
    std::printf("Runtime: SaveDataDialog list: %s%s\n", fresh ? "new save" : "chose ",
                fresh ? "" : state.names[0].c_str());
    return state.status;
}

// Ends a list or a progress bar. Clearing list_pending keeps a late answer from being taken over
// at the next poll.
s32 sceSaveDataDialogClose(const void*) {
    DialogState& state = State();
    std::scoped_lock lock(state.mutex);
    if (state.status != kRunning) {
        return kErrorNotRunning;
    }
    state.status = kFinished;
    state.list_pending = false;
    return 0;
}

// Accepts target 0 only, and only while a dialog is running; the state does not change.
s32 sceSaveDataDialogProgressBarSetValue(s32 target, u32) {
    DialogState& state = State();
    std::scoped_lock lock(state.mutex);
    if (state.status != kRunning) {
        return kErrorNotRunning;
    }
    return target != 0 ? kErrorInvalidValue : 0;
}

s32 sceSaveDataDialogIsReadyToDisplay() {
    return 1;
}

// Fills a block of the caller. The fields at 16 and 24 are inputs, pointers to optional buffers
// that the caller must set or clear before the call.
s32 sceSaveDataDialogGetResult(void* result) {
    DialogState& state = State();
    std::scoped_lock lock(state.mutex);
    if (state.status != kFinished) {
        return kErrorNotFinished;
    }
    if (result == nullptr) {
        return kErrorMissingArgument;
    }
    Store<u32>(result, 0, state.mode);
    Store<s32>(result, 4, state.cancelled ? 1 : 0);
    Store<u32>(result, 8, state.button);
    // Empty after a cancellation and for a new save; the name buffer then becomes all zeros.
    const std::string name =
        !state.names.empty() && !state.cancelled ? state.names[0] : std::string();
    if (auto* dir_name = Load<char*>(result, 16)) {
        std::memset(dir_name, 0, kDirNameSize);
        // One byte less than the field is copied at most, so the cleared buffer keeps a
        // terminator.
        std::memcpy(dir_name, name.data(), std::min<std::size_t>(name.size(), kDirNameSize - 1));
    }
    // Without a chosen name the caller's record is left untouched.
    if (auto* param = Load<SaveParamRecord*>(result, 24); param != nullptr && !name.empty()) {
        SaveData::ReadSaveParamForDialog(name.c_str(), param);
    }
    Store<u64>(result, 32, state.user_data);
    return 0;
}

} // namespace Libraries::SaveDataDialog
