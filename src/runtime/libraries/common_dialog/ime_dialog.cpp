/*
 * Lets the game ask the player for text. sceImeDialogInit remembers the game's buffer and either
 * fills it at once or passes a request to the installed TextEntryHost. From then on
 * sceImeDialogGetStatus drives the dialog: each call polls the host and ends the dialog through
 * Accept or Cancel, so a game that stops polling gets no text. The dialog's fields sit in one
 * ImeState without a lock, while the host pointer is atomic because it may be set from another
 * thread.
 */
#include "runtime/libraries/common_dialog/ime_dialog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "runtime/libraries/common_dialog/utf16_text.h"

namespace Libraries::ImeDialog {

namespace {

constexpr std::size_t kTextBytes = 511;
constexpr std::size_t kTitleBytes = 255;
constexpr std::size_t kTitleUnits = 128;

// Between calls busy and finished are not both 1: 0 and 0 is no dialog, 1 and 0 an open one, 0 and
// 1 one that has ended.
struct ImeState {
    u32 busy = 0;
    u32 finished = 0;
    /// 0 accepted, 1 cancelled.
    u32 end_status = 0;
    // The game's memory, not owned here. It must stay valid until the dialog ends and hold
    // max_length + 1 units, as Accept also writes a terminating 0.
    char16_t* buffer = nullptr;
    u32 max_length = 0;
};

ImeState& State() {
    static ImeState state;
    return state;
}

std::atomic<TextEntryHost*>& Host() {
    static std::atomic<TextEntryHost*> host{nullptr};
    return host;
}

// Makes an unset variable look like an empty one; a std::string must not be built from a null
// pointer.
std::string NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Leaves the game's buffer untouched, so it still holds what it held at Init.
void Cancel(ImeState& state) {
    state.end_status = 1;
    state.busy = 0;
    state.finished = 1;
    std::printf("Runtime: ImeDialog %s%s%s\n", "cancelled", "", "");
}

void Accept(ImeState& state, const std::string& text) {
    Utf8ToUtf16(text, state.buffer, state.max_length);
    state.end_status = 0;
    state.busy = 0;
    state.finished = 1;
    std::printf("Runtime: ImeDialog %s%s%s\n", "text: ", text.c_str(), "");
}

// The text of a UTF-16 string of at most `max_units` units, or "" for none.
std::string Utf8Of(const char16_t* units, std::size_t max_units, std::size_t max_bytes) {
    if (units == nullptr) {
        return {};
    }
    std::size_t length = 0;
    while (length < max_units && units[length] != 0) {
        ++length;
    }
    return Utf16ToUtf8(std::span<const char16_t>{units, length}, max_bytes);
}

} // namespace

void SetTextEntryHost(TextEntryHost* host) {
    Host().store(host);
}

s32 sceImeDialogInit(const ImeDialogParameters* parameters, const void*) {
    ImeState& state = State();
    if (parameters == nullptr || parameters->text_buffer == nullptr ||
        parameters->max_text_length == 0) {
        return kErrorInvalidParameter;
    }
    // Tested before any field changes, so a refused second Init leaves the open dialog with its
    // own buffer.
    if (state.busy != 0) {
        return kErrorBusy;
    }
    state.buffer = parameters->text_buffer;
    state.max_length = parameters->max_text_length;
    state.finished = 0;
    state.end_status = 0;
    state.busy = 1;

    // The text already in the buffer becomes the suggestion. max_length bounds the scan in case
    // the buffer has no 0 unit.
    const std::string initial = Utf8Of(parameters->text_buffer, state.max_length, kTextBytes);
    const std::string title = Utf8Of(parameters->title, kTitleUnits, kTitleBytes);
    // A variable that is set but empty counts too and accepts an empty text, unlike ZQ_USER_NAME
    // below, where empty means absent.
    if (const char* answer = std::getenv("ZQ_IME_TEXT")) {
        Accept(state, answer);
        return 0;
    }
    std::string text = initial;
    if (text.empty()) {
        text = NonEmptyEnv("ZQ_USER_NAME");
        if (text.empty()) {
            text = "Ranger";
        }
    }
    TextEntryHost* host = Host().load();
    // Without a host nobody could answer, so the default text is accepted instead of leaving the
    // game to wait.
    if (host == nullptr) {
        Accept(state, text);
        return 0;
    }
    host->Request(text, title.empty() ? "Text" : title);
    std::printf("Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc "
                "or Circle cancels\n");
    return 0;
}

s32 sceImeDialogGetStatus() {
    ImeState& state = State();
    if (state.busy != 0) {
        TextEntryHost* host = Host().load();
        // The host was removed while the dialog was open; cancelling gives the game an end to its
        // polling.
        if (host == nullptr) {
            Cancel(state);
        } else {
            auto [text, result] = host->Poll();
            if (text.size() > kTextBytes) {
                text.resize(kTextBytes);
            }
            // Result 0 means the player is still typing, so neither branch runs and the status
            // below stays 1.
            if (result == 1) {
                Accept(state, text);
            } else if (result == 2) {
                Cancel(state);
            }
        }
    }
    return state.busy != 0 ? 1 : state.finished != 0 ? 2 : 0;
}

s32 sceImeDialogGetResult(s32* result) {
    const ImeState& state = State();
    if (state.finished == 0) {
        return kErrorNotFinished;
    }
    if (result != nullptr) {
        *result = static_cast<s32>(state.end_status);
    }
    return 0;
}

s32 sceImeDialogTerm() {
    // Forgets the buffer as well, so an answer arriving later is not written to it: with busy at 0
    // the host is no longer polled.
    State() = {};
    return 0;
}

s32 sceImeDialogGetPanelSizeExtended(const ImeDialogParameters* parameters, const void*, u32* width,
                                     u32* height) {
    if (parameters == nullptr || width == nullptr || height == nullptr) {
        return kErrorNullPanelArgument;
    }
    if (parameters->type > 3) {
        return kErrorInvalidPanelType;
    }
    // With type 0, option bit 0 gives 793 by 628 and without it 793 by 528. Type 3 ignores that
    // bit and is 370 by 522. Bit 14 doubles both sides, so type 3 becomes 740 by 1044.
    u32 w = 793;
    u32 h = (parameters->option & 1) != 0 ? 628 : 528;
    if (parameters->type == 3) {
        w = 370;
        h = 522;
    }
    if ((parameters->option & (1u << 14)) != 0) {
        w *= 2;
        h *= 2;
    }
    *width = w;
    *height = h;
    return 0;
}

} // namespace Libraries::ImeDialog
