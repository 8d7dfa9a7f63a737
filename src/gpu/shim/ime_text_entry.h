#pragma once

// The IME dialog's way onto the game window's text entry.

namespace Frontend {
class WindowSDL;
}

namespace Zqgpu {

/// Installs `window`'s text entry as the IME dialog's (once the window exists; any thread).
void InstallImeTextEntry(Frontend::WindowSDL& window);

} // namespace Zqgpu
