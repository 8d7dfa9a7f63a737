/*
 * Wraps the SDL calls for mouse motion, time and quitting, so callers need no SDL types.
 */
#include "runtime/libraries/pad/host_mouse.h"

#include <SDL.h>

namespace Libraries::Pad {

HostMouseMotion TakeHostMouseMotion() {
    HostMouseMotion motion;
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        return motion;
    }
    motion.video_started = true;
    int dx = 0;
    int dy = 0;
    // SDL resets its motion on this call, so motion made without focus is consumed too.
    SDL_GetRelativeMouseState(&dx, &dy);
    motion.dx = static_cast<f32>(dx);
    motion.dy = static_cast<f32>(dy);
    SDL_Window* const window = SDL_GetMouseFocus();
    motion.focused =
        window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    if (motion.focused) {
        int width = 0;
        int height = 0;
        SDL_GetWindowSize(window, &width, &height);
        motion.width = width;
        motion.height = height;
    }
    return motion;
}

u64 HostTicksNs() {
    const u64 counter = SDL_GetPerformanceCounter();
    const u64 frequency = SDL_GetPerformanceFrequency();
    // The product needs 128 bits: at a 1 GHz counter it would pass 64 bits after about 18 seconds.
    return static_cast<u64>(static_cast<unsigned __int128>(counter) * 1'000'000'000ULL / frequency);
}

void PushHostQuitEvent() {
    SDL_Event event{};
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
}

} // namespace Libraries::Pad
