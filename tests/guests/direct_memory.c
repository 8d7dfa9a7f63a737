// Allocates direct memory, maps it, writes and reads it back through the console's memory
// functions, and maps flexible memory too. Ends with status 9 when every step worked, else with
// the number of the step that failed.
#include "guest.h"

extern int sceKernelAllocateDirectMemory(long search_start, long search_end, unsigned long length,
                                         unsigned long alignment, int memory_type, long* offset);
extern int sceKernelMapDirectMemory(void** address, unsigned long length, int protection,
                                    int flags, long direct_offset, unsigned long alignment);
extern int sceKernelMapFlexibleMemory(void** address, unsigned long length, int protection,
                                      int flags);
extern int sceKernelMunmap(void* address, unsigned long length);

enum { ReadWrite = 0x3, Length = 0x10000 };

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    long offset = -1;
    if (sceKernelAllocateDirectMemory(0, 0x10000000, Length, 0x10000, 0, &offset) != 0) {
        GuestExit(101);
    }
    void* direct = 0;
    if (sceKernelMapDirectMemory(&direct, Length, ReadWrite, 0, offset, 0x10000) != 0 ||
        (unsigned long)direct < 0x1000000000ul) {
        GuestExit(102);
    }
    volatile unsigned int* words = (volatile unsigned int*)direct;
    words[0] = 0xC0FFEE;
    words[Length / 4 - 1] = 0xBEEF;
    if (words[0] != 0xC0FFEE || words[Length / 4 - 1] != 0xBEEF) {
        GuestExit(103);
    }
    void* flexible = 0;
    if (sceKernelMapFlexibleMemory(&flexible, Length, ReadWrite, 0) != 0) {
        GuestExit(104);
    }
    ((volatile char*)flexible)[0] = 1;
    if (sceKernelMunmap(direct, Length) != 0 || sceKernelMunmap(flexible, Length) != 0) {
        GuestExit(105);
    }
    GuestExit(9);
}
