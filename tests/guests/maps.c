// Prints where it runs and the process's memory map: "image 0x...", "stack 0x...", then the
// contents of /proc/self/maps; ends with status 0. The loader tests check the protections of the
// image's segments in that map.
#include "guest.h"

extern const char __ehdr_start[] __attribute__((visibility("hidden")));

static const char maps_path[] = "/proc/self/maps";
const char* volatile maps_path_pointer = maps_path; // image-relative relocation
static char buffer[65536];                          // a zero-filled writable segment part

static void PrintHex(const char* label, unsigned long value) {
    char text[40];
    int length = 0;
    while (label[length] != 0) {
        text[length] = label[length];
        ++length;
    }
    text[length++] = '0';
    text[length++] = 'x';
    for (int shift = 60; shift >= 0; shift -= 4) {
        text[length++] = "0123456789abcdef"[(value >> shift) & 0xF];
    }
    text[length++] = '\n';
    GuestWrite(1, text, (unsigned long)length);
}

__attribute__((used)) void _start(void) {
    char marker;
    PrintHex("image ", (unsigned long)__ehdr_start);
    PrintHex("stack ", (unsigned long)&marker);
    const long fd = GuestSyscall(2, (long)maps_path_pointer, 0, 0); // open, read-only
    if (fd < 0) {
        GuestExit(3);
    }
    for (;;) {
        const long got = GuestSyscall(0, fd, (long)buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        GuestWrite(1, buffer, (unsigned long)got);
    }
    GuestExit(0);
}
