// Uses console library imports the way a game does: calls through import slots, reads a library
// variable, and keeps a pointer into a library array. Only read by the tool and loader tests,
// never run (its imports stay unbound without import binding).
#include "guest.h"

extern int sceKernelUsleep(unsigned int microseconds);
extern int sceGnmFlush(void);
extern long long __stack_chk_guard;
extern char g_library_table[];

__attribute__((used)) __thread int thread_counter = 7; // gives the program a TLS template

// The process parameters a boot file may point at (make_boot --procparam, --sdk-version).
__attribute__((used, aligned(16))) const unsigned char process_parameters[64] = {0};

char* volatile table_entry = &g_library_table[24]; // data import with an addend

__attribute__((used)) void _start(void) {
    sceKernelUsleep((unsigned int)__stack_chk_guard);
    sceGnmFlush();
    table_entry[0] = 1;
    GuestExit(0);
}
