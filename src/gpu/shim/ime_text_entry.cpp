#include "gpu/shim/ime_text_entry.h"

#include <mutex>

#include "gpu/shim/window.h"
#include "runtime/libraries/common_dialog/ime_dialog.h"

namespace Zqgpu {

namespace {

constexpr std::size_t kTextBytes = 511;

// The window thread starts a requested entry at its next pass and sets the result when the
// player accepts or cancels; both sides hold the entry's mutex.
class WindowTextEntry final : public Libraries::ImeDialog::TextEntryHost {
public:
    explicit WindowTextEntry(Frontend::WindowSDL& window) : window_{window} {}

    void Request(const std::string& text, const std::string& prompt) override {
        std::scoped_lock lock{window_.text_entry_mutex};
        window_.text_entry_text = text;
        window_.text_entry_prompt = prompt;
        window_.text_entry_result = 0;
        window_.text_entry_requested = true;
    }

    std::pair<std::string, u32> Poll() override {
        std::scoped_lock lock{window_.text_entry_mutex};
        return {window_.text_entry_text.substr(0, kTextBytes), window_.text_entry_result};
    }

private:
    Frontend::WindowSDL& window_;
};

} // namespace

void InstallImeTextEntry(Frontend::WindowSDL& window) {
    static WindowTextEntry* const entry = new WindowTextEntry(window);
    Libraries::ImeDialog::SetTextEntryHost(entry);
}

} // namespace Zqgpu
