// Loads a system module and then the application-content module, as a game does before it reads
// its application parameters. Without a content profile the second load stops the process;
// reaching the end exits with status 5.
#include "guest.h"

extern int sceSysmoduleLoadModule(unsigned short id);

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    if (sceSysmoduleLoadModule(0x10) != 0) {
        GuestExit(101);
    }
    sceSysmoduleLoadModule(0xB4);
    GuestExit(5);
}
