// Ends through the console C library's exit with status 3 after registering three exit handlers,
// which must run newest first (C, B, A) before the runtime's statistics.
#include "guest.h"

extern int atexit(void (*function)(void));
extern void exit(int status) __attribute__((noreturn));

// The process parameters of the version-5 boot file: SDK version 0x04508001 at byte 16.
__attribute__((used, aligned(16))) const unsigned char process_parameters[64] = {
    [16] = 0x01, [17] = 0x80, [18] = 0x50, [19] = 0x04};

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
