// An object for the object watch: a page outside the image whose first word is the address of
// watched_vtable (as a C++ object begins with its class's virtual table). The word at byte 8
// changes every 100 ms, the word at byte 12 never; the guest ends after about 3.5 seconds.
#include "guest.h"

__attribute__((used, aligned(16))) const unsigned long watched_vtable[4] = {1, 2, 3, 4};

static long GuestSyscall6(long number, long a, long b, long c, long d, long e, long f) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

struct Timespec {
    long seconds;
    long nanoseconds;
};

// Entered with a 16-byte aligned stack, not as a call.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    // mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
    volatile unsigned int* object =
        (volatile unsigned int*)GuestSyscall6(9, 0, 4096, 3, 0x22, -1, 0);
    if ((long)object < 0) {
        GuestExit(3);
    }
    *(const unsigned long* volatile*)object = watched_vtable;
    object[3] = 0x3f800000; // 1.0f, constant
    for (unsigned int i = 1; i <= 35; ++i) {
        object[2] = i;
        struct Timespec delay = {0, 100000000};
        GuestSyscall(35, (long)&delay, 0, 0); // nanosleep
    }
    GuestExit(0);
}
