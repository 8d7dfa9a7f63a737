// System calls for the test guests (they run without a C library, straight on the host kernel), and
// the console records more than one guest passes.
#pragma once

/// A kernel event as the console's event-queue functions return it.
struct GuestEvent {
    unsigned long ident;
    short filter;
    unsigned short flags;
    unsigned int fflags;
    long data;
    unsigned long udata;
};

static inline long GuestSyscall(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c)
                     : "rcx", "r11", "memory");
    return result;
}

static inline long GuestWrite(int fd, const void* data, unsigned long size) {
    return GuestSyscall(1, fd, (long)data, (long)size);
}

static inline unsigned long GuestStringLength(const char* text) {
    unsigned long length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

static inline void GuestPrint(const char* text) {
    GuestWrite(1, text, GuestStringLength(text));
}

/// Ends the whole process (every thread) with the given status.
static inline __attribute__((noreturn)) void GuestExit(int status) {
    for (;;) {
        GuestSyscall(231, status, 0, 0);
    }
}
