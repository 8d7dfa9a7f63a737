// Submits a constant command buffer of 2 MiB, the most a copied submission may hold: 63 pairs of
// WRITE_CONST_RAM, which fills 32 KiB of the constant RAM with patterned words, and
// DUMP_CONST_RAM, which writes them to the next 32 KiB of a result area, then NOP packets up to
// the end. Run with ZQ_COPY_GPU_BUFFERS=1, the command processor works on its copy of the buffer,
// read from guest memory in one piece (which the copy pool splits), so the result area holds the
// guest's words only when the copy does. Prints "large read: N of N words" (N = 63 x 8192) and
// ends with status 0, else prints the count of matching words and ends with 1 (2 to 4 for failed
// set-up steps).
#include "guest.h"

extern int sceKernelAllocateDirectMemory(long search_start, long search_end, unsigned long length,
                                         unsigned long alignment, int memory_type, long* offset);
extern int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags,
                                    long direct_offset, unsigned long alignment);
extern int sceGnmSubmitCommandBuffers(unsigned int count, void* dcb_addresses[],
                                      const unsigned int* dcb_sizes, void* ccb_addresses[],
                                      const unsigned int* ccb_sizes);
extern int sceKernelUsleep(unsigned int microseconds);

enum {
    GpuReadWrite = 0x33,
    BufferDwords = 0x80000, // 2 MiB
    SegmentDwords = 8192,   // 32 KiB of constant RAM
    Segments = 63,
    OpNop = 0x10,
    OpWriteConstRam = 0x81,
    OpDumpConstRam = 0x83,
    MaxNopPayload = 0x3FFF,
};

static unsigned int Type3(unsigned int opcode, unsigned int payload_dwords) {
    return 0xC0000000u | (payload_dwords - 1) << 16 | opcode << 8;
}

static unsigned int Word(unsigned int index) {
    return (index * 2654435761u) ^ 0xA5A5A5A5u;
}

static void PrintNumber(unsigned long value) {
    char text[24];
    int length = 0;
    do {
        text[sizeof(text) - 1 - length++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    GuestWrite(1, text + sizeof(text) - length, (unsigned long)length);
}

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    const unsigned long size = 8ul << 20;
    long offset = -1;
    if (sceKernelAllocateDirectMemory(0, 0x100000000l, size, 2 << 20, 0, &offset) != 0) {
        GuestExit(2);
    }
    void* address = 0;
    if (sceKernelMapDirectMemory(&address, size, GpuReadWrite, 0, offset, 2 << 20) != 0) {
        GuestExit(3);
    }
    unsigned int* const ccb = (unsigned int*)address;
    unsigned int* const dcb = ccb + BufferDwords;
    volatile unsigned int* const results = ccb + 2 * BufferDwords;
    unsigned int at = 0;
    for (unsigned int s = 0; s < Segments; ++s) {
        ccb[at++] = Type3(OpWriteConstRam, SegmentDwords + 1);
        ccb[at++] = 0; // constant RAM offset
        for (unsigned int j = 0; j < SegmentDwords; ++j) {
            ccb[at++] = Word(s * SegmentDwords + j);
        }
        const unsigned long target = (unsigned long)(results + s * SegmentDwords);
        ccb[at++] = Type3(OpDumpConstRam, 4);
        ccb[at++] = 0;             // constant RAM offset
        ccb[at++] = SegmentDwords; // dwords
        ccb[at++] = (unsigned int)target;
        ccb[at++] = (unsigned int)(target >> 32);
    }
    while (at < BufferDwords) {
        unsigned int payload = BufferDwords - at - 1;
        if (payload > MaxNopPayload) {
            payload = MaxNopPayload;
        }
        ccb[at] = Type3(OpNop, payload);
        at += payload + 1;
    }
    dcb[0] = Type3(OpNop, 1);
    dcb[1] = 0;

    void* dcbs[1] = {dcb};
    const unsigned int dcb_sizes[1] = {8};
    void* ccbs[1] = {ccb};
    const unsigned int ccb_sizes[1] = {BufferDwords * 4};
    if (sceGnmSubmitCommandBuffers(1, dcbs, dcb_sizes, ccbs, ccb_sizes) != 0) {
        GuestExit(4);
    }
    // The dumps land in order: the last word comes last.
    const unsigned int total = Segments * SegmentDwords;
    for (int i = 0; i < 6000 && results[total - 1] != Word(total - 1); ++i) {
        sceKernelUsleep(10000);
    }
    unsigned long matching = 0;
    for (unsigned int i = 0; i < total; ++i) {
        matching += results[i] == Word(i);
    }
    GuestPrint("large read: ");
    PrintNumber(matching);
    GuestPrint(" of ");
    PrintNumber(total);
    GuestPrint(" words\n");
    GuestExit(matching == total ? 0 : 1);
}
