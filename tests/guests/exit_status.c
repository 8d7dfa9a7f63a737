// Ends through the console C library's exit with status 3 after registering three exit handlers,
// which must run newest first (C, B, A) before the runtime's statistics.
#include "guest.h"

extern int atexit(void (*function)(void));
extern void exit(int status) __attribute__((noreturn));

static void HandlerA(void) {
    GuestPrint("exit handler A\n");
}
static void HandlerB(void) {
    GuestPrint("exit handler B\n");
}
static void HandlerC(void) {
    GuestPrint("exit handler C\n");
}

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    if (atexit(HandlerA) != 0 || atexit(HandlerB) != 0 || atexit(HandlerC) != 0) {
        GuestExit(100);
    }
    exit(3);
}
