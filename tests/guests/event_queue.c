// Uses a kernel event queue through the console names the start-up registers for binding: a
// user event triggered before the wait is returned with its ident and user data. Ends with
// status 7 when everything came back as sent, else with the number of the step that failed.
#include "guest.h"

extern int sceKernelCreateEqueue(long* queue, const char* name);
// Adding and triggering a user event are known to the console by NID only.
extern int Func_E11EBF3AF2367040(long queue, int ident);              // add a user event
extern int Func_17A7B4930A387279(long queue, int ident, void* udata); // trigger a user event
extern int sceKernelWaitEqueue(long queue, struct GuestEvent* events, int count, int* out_count,
                               const unsigned int* timeout_us);
extern int sceKernelDeleteEqueue(long queue);

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    long queue = 0;
    if (sceKernelCreateEqueue(&queue, "guest") != 0) {
        GuestExit(101);
    }
    if (Func_E11EBF3AF2367040(queue, 7) != 0) {
        GuestExit(102);
    }
    if (Func_17A7B4930A387279(queue, 7, (void*)0x1234) != 0) {
        GuestExit(103);
    }
    struct GuestEvent event = {0};
    int count = 0;
    const unsigned int timeout = 1000000;
    if (sceKernelWaitEqueue(queue, &event, 1, &count, &timeout) != 0 || count != 1) {
        GuestExit(104);
    }
    if (event.udata != 0x1234 || sceKernelDeleteEqueue(queue) != 0) {
        GuestExit(105);
    }
    GuestExit((int)event.ident);
}
