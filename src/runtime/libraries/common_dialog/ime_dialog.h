#pragma once

// The text-input (IME) dialog: the one common dialog the PC shows. It becomes the game window's
// text entry, where the player types and accepts or cancels; the game polls its status and then
// finds the text in its own UTF-16 buffer. ZQ_IME_TEXT answers every dialog at once. The dialog's
// state is the game's (one thread); the text entry is shared with the window thread through the
// host below.

#include <string>

#include "common/types.h"

namespace Libraries::ImeDialog {

constexpr s32 kErrorBusy = static_cast<s32>(0x80BC0003);
constexpr s32 kErrorInvalidParameter = static_cast<s32>(0x80BC0004);
constexpr s32 kErrorInvalidPanelType = static_cast<s32>(0x80BC0011);
constexpr s32 kErrorNullPanelArgument = static_cast<s32>(0x80BC0031);
constexpr s32 kErrorNotFinished = static_cast<s32>(0x80BC0101);

/// The parts of the console's dialog parameters the dialog reads.
struct ImeDialogParameters {
    s32 user_id;
    s32 type;
    u64 supported_languages;
    u32 enter_label;
    u32 input_method;
    const void* filter;
    u32 option;
    u32 max_text_length;
    char16_t* text_buffer;
    float x;
    float y;
    u32 horizontal_alignment;
    u32 vertical_alignment;
    const char16_t* placeholder;
    const char16_t* title;
    u8 reserved[16];
};
static_assert(sizeof(ImeDialogParameters) == 96);

/// The game window's text entry, as the window thread serves it. Both calls take the entry's
/// mutex.
class TextEntryHost {
public:
    virtual ~TextEntryHost() = default;
    /// Shows the entry with `text` and `prompt`: result 0, requested.
    virtual void Request(const std::string& text, const std::string& prompt) = 0;
    /// The entry's text (at most 511 bytes) and result: 0 pending, 1 accepted, 2 cancelled.
    virtual std::pair<std::string, u32> Poll() = 0;
};

/// Installs (or with null removes) the text entry; the GPU layer does so once its window
/// exists. Without one, dialogs are accepted with their default text at once.
void SetTextEntryHost(TextEntryHost* host);

s32 sceImeDialogInit(const ImeDialogParameters* parameters, const void* extended);
s32 sceImeDialogGetStatus();
s32 sceImeDialogGetResult(s32* result);
/// Also serves sceImeDialogAbort.
s32 sceImeDialogTerm();
s32 sceImeDialogGetPanelSizeExtended(const ImeDialogParameters* parameters, const void* extended,
                                     u32* width, u32* height);

} // namespace Libraries::ImeDialog
