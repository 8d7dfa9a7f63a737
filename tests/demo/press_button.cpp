// Presses or releases a console pad button on zqport's keyboard through the X server's XTest
// extension, as a player's key would: the key is the first one the pad library's built-in keyboard
// table binds to the button, so the test follows that table. Before a press, the window of the
// process PID (its _NET_WM_PID) gets the input focus: on a server without a window manager (Xvfb)
// the focus otherwise follows the pointer, which need not lie on the window (a window that has the
// focus keeps it untouched: SDL reports the keys that are down again at every focus change). The
// key stays down until released: the pad reads the keyboard state when the game asks, so a press
// and release between two reads would never be seen.
//
//     zq_demo_press_button PID down|up BUTTON     (BUTTON: a console button name, "options",
//                                                  or "key:" and an SDL scancode name, "key:Insert")
//
// Status 0 once the X server has carried out the event; 1, with the reason, otherwise.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "runtime/libraries/pad/pad_binding.h"
#include "runtime/libraries/pad/pad_device.h"

namespace {

/// A BUTTON that names a key of the PC's keyboard itself rather than a console button.
constexpr std::string_view KeyPrefix = "key:";

int Fail(const std::string& message) {
    std::fprintf(stderr, "zq_demo_press_button: %s\n", message.c_str());
    return 1;
}

/// The scancode the built-in keyboard table binds first to the button named `name`.
std::optional<u32> DefaultScancode(std::string_view name) {
    for (const Libraries::Pad::ConsoleButton& button : Libraries::Pad::kConsoleButtons) {
        if (button.name != name) {
            continue;
        }
        const Libraries::Pad::PadBindingTable table = Libraries::Pad::BuiltInKeyboardTable();
        for (u64 i = 0; i < table.count; ++i) {
            if (table.entries[i].bit == button.bit) {
                return table.entries[i].host_code;
            }
        }
    }
    return std::nullopt;
}

/// The X key of an SDL scancode name: the keysym of that name ("Return"), else of its lower-case
/// spelling ("Space" is the keysym "space"); 0 when the server's keymap has no key for it.
KeyCode KeyOfScancodeName(Display* display, const std::string& name) {
    KeySym keysym = XStringToKeysym(name.c_str());
    if (keysym == NoSymbol) {
        std::string lower = name;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        keysym = XStringToKeysym(lower.c_str());
    }
    return keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
}

/// The viewable window under `parent` (searched depth first) whose _NET_WM_PID is `pid`.
Window FindWindowOf(Display* display, Window parent, unsigned long pid) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) {
        return None;
    }
    Window root = None;
    Window up = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) {
        return None;
    }
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* value = nullptr;
        XWindowAttributes attributes{};
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &value) == Success &&
            value != nullptr && format == 32 && items == 1 &&
            *reinterpret_cast<unsigned long*>(value) == pid &&
            XGetWindowAttributes(display, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            found = children[i];
        }
        if (value != nullptr) {
            XFree(value);
        }
        if (found == None) {
            found = FindWindowOf(display, children[i], pid);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string_view{argv[2]} != "down" && std::string_view{argv[2]} != "up")) {
        std::fprintf(stderr, "usage: %s PID down|up BUTTON\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const unsigned long pid = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || pid == 0) {
        return Fail(std::string{"not a process id: "} + argv[1]);
    }
    const bool press = std::string_view{argv[2]} == "down";
    const std::string_view button{argv[3]};
    std::string key_name;
    if (button.starts_with(KeyPrefix)) {
        key_name = button.substr(KeyPrefix.size());
    } else if (const std::optional<u32> scancode = DefaultScancode(button)) {
        key_name = Libraries::Pad::ScancodeName(*scancode);
    } else {
        return Fail(std::string{"the built-in keyboard table binds no key to "} + argv[3]);
    }

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return Fail("cannot open the X display (DISPLAY)");
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    int status = 0;
    const KeyCode key = KeyOfScancodeName(display, key_name);
    if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == False) {
        status = Fail("the X server has no XTest extension");
    } else if (key == 0) {
        status = Fail("the X keymap has no key named " + key_name);
    } else {
        const Window window = press ? FindWindowOf(display, DefaultRootWindow(display), pid) : None;
        if (press && window == None) {
            status = Fail("process " + std::to_string(pid) + " shows no window");
        } else {
            // Only when the focus is elsewhere: every focus change makes SDL report the keys
            // that are down at that moment once more.
            Window focused = None;
            int revert = 0;
            XGetInputFocus(display, &focused, &revert);
            if (press && focused != window) {
                XSetInputFocus(display, window, RevertToParent, CurrentTime);
            }
            XTestFakeKeyEvent(display, key, press ? True : False, CurrentTime);
            XSync(display, False);
            std::printf("%s %s (%s)\n", press ? "pressed" : "released", argv[3], key_name.c_str());
        }
    }
    XCloseDisplay(display);
    return status;
}
