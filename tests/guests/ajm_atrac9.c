// Decodes ATRAC9 through the console's audio job functions as a game does: creates an ATRAC9
// instance that reads RIFF headers, sends a RIFF file (the configuration word in "fmt ", 1,900
// samples after skipping 100 in "fact") with two superframes in one repeating job, and prints the
// job's result words, its stream counters and an FNV-1a hash of the 16-bit samples written. A
// second instance that never gets a configuration word reports its result too. Ends with status
// 11 when every call returned 0, else with the number of the call that failed.
//
// The superframes are written bit by bit: dual mono at 48 kHz, four frames of 128 bytes each,
// every block with the least band count, flat scale factors and raw spectral coefficients;
// channel 0 carries the value 3000 at coefficient 3 and channel 1 the value -1700 at coefficient
// 7 (the audio job tests write the same stream).
#include "guest.h"

extern int sceAjmInitialize(long reserved, unsigned int* context);
extern int sceAjmModuleRegister(unsigned int context, unsigned int codec, long reserved);
extern int sceAjmInstanceCreate(unsigned int context, unsigned int codec, unsigned long flags,
                                unsigned int* instance);
extern unsigned char* sceAjmBatchJobRunBufferRa(unsigned char* position, unsigned int instance,
                                                unsigned long flags, const void* input,
                                                unsigned long input_size, void* output,
                                                unsigned long output_size, void* sideband,
                                                unsigned long sideband_size,
                                                const void* return_address);
extern int sceAjmBatchStartBuffer(unsigned int context, const unsigned char* batch,
                                  unsigned long size, int priority, void* error,
                                  unsigned int* batch_id);
extern int sceAjmBatchWait(unsigned int context, unsigned int batch_id, unsigned int timeout,
                           void* error);

enum {
    SuperframeBytes = 512,
    HeaderBytes = 12 + 8 + 52 + 8 + 12 + 8,
    Repeat = 1 << 12,
    CodecFlagRiff = 1,
};
static const unsigned long StreamProgress = 1ul << 47;

// Zero-filled (the image's bss): the writer only sets bits.
static unsigned char input[HeaderBytes + 2 * SuperframeBytes];
static unsigned char output[8 * 256 * 2 * 2 + 1024];
static unsigned char batch[256];
static unsigned char sideband[32];
static unsigned long bit_position;

static void PutBits(unsigned int value, unsigned int bits) {
    while (bits-- > 0) {
        if ((value >> bits) & 1) {
            input[bit_position / 8] |= (unsigned char)(0x80 >> (bit_position % 8));
        }
        ++bit_position;
    }
}

static void PutBytes(const char* text, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        PutBits((unsigned char)text[i], 8);
    }
}

static void PutU32(unsigned int value) {
    for (int i = 0; i < 4; ++i) {
        PutBits((value >> (8 * i)) & 0xFF, 8);
    }
}

static void PutBlock(unsigned int frame, int line, unsigned int line_index) {
    PutBits(frame != 0, 1); // not the superframe's first frame
    PutBits(0, 1);          // band parameters of its own
    PutBits(0, 4);          // three bands: ten quantisation units, 24 coefficients
    PutBits(0, 1);          // no band extension
    PutBits(0, 2);          // gradient mode 0: flat at 16 below unit 30
    PutBits(30, 6);
    PutBits(30, 6);
    PutBits(16, 5);
    PutBits(16, 5);
    PutBits(0, 4);
    PutBits(0, 1); // no extension data
    PutBits(1, 2); // fixed-length scale factors, base 31, offsets of 2 bits
    PutBits(0, 2);
    PutBits(31, 5);
    PutBits(0, 20);
    for (unsigned int i = 0; i < 24; ++i) {
        PutBits(i == line_index ? (unsigned int)line & 0xFFFF : 0, 16);
    }
    bit_position = (bit_position + 7) / 8 * 8;
}

static void PutSuperframe(void) {
    const unsigned long start = bit_position;
    for (unsigned int frame = 0; frame < 4; ++frame) {
        PutBlock(frame, 3000, 3);
        PutBlock(frame, -1700, 7);
    }
    bit_position = start + SuperframeBytes * 8;
}

static void PutRiffFile(void) {
    PutBytes("RIFF", 4);
    PutU32(0);
    PutBytes("WAVE", 4);
    PutBytes("fmt ", 4);
    PutU32(52);
    bit_position += 44 * 8;
    // Sync byte, 48 kHz (index 7), dual mono (1), frames of 128 bytes, four per superframe.
    const unsigned int word = 0xFEu << 24 | 7u << 20 | 1u << 17 | 127u << 5 | 2u << 3;
    PutBits(word, 32);
    bit_position += 4 * 8;
    PutBytes("fact", 4);
    PutU32(12);
    PutU32(1900);
    PutU32(100);
    PutU32(0);
    PutBytes("data", 4);
    PutU32(2 * SuperframeBytes);
    PutSuperframe();
    PutSuperframe();
}

static void PrintNumber(const char* label, unsigned long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    GuestPrint(label);
    char text[26];
    for (int i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    GuestWrite(1, text, (unsigned long)count);
}

static unsigned int Word(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (unsigned int)bytes[3] << 24;
}

/// Runs one job over the input into the output; prints its result, internal code and stream
/// counters.
static int RunJob(unsigned int context, unsigned int instance, const char* label) {
    unsigned char* end =
        sceAjmBatchJobRunBufferRa(batch, instance, Repeat | StreamProgress, input, sizeof(input),
                                  output, sizeof(output), sideband, sizeof(sideband), 0);
    unsigned int id = 0;
    if (sceAjmBatchStartBuffer(context, batch, (unsigned long)(end - batch), 0, 0, &id) != 0) {
        return 0;
    }
    if (sceAjmBatchWait(context, id, 0, 0) != 0) {
        return 0;
    }
    GuestPrint(label);
    PrintNumber(": result ", Word(sideband));
    PrintNumber(" internal ", Word(sideband + 4));
    PrintNumber(" consumed ", Word(sideband + 8));
    PrintNumber(" written ", Word(sideband + 12));
    GuestPrint("\n");
    return 1;
}

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    PutRiffFile();
    unsigned int context = 0;
    if (sceAjmInitialize(0, &context) != 0) {
        GuestExit(101);
    }
    if (sceAjmModuleRegister(context, 1, 0) != 0) {
        GuestExit(102);
    }
    // Revision flag 1, signed 16-bit output, codec flags: RIFF headers.
    const unsigned long flags = 1ul | (unsigned long)CodecFlagRiff << 32;
    unsigned int instance = 0;
    unsigned int unconfigured = 0;
    if (sceAjmInstanceCreate(context, 1, flags, &instance) != 0 ||
        sceAjmInstanceCreate(context, 1, 1, &unconfigured) != 0) {
        GuestExit(103);
    }
    if (!RunJob(context, instance, "atrac9")) {
        GuestExit(104);
    }
    unsigned long hash = 0xcbf29ce484222325ul;
    const unsigned int written = Word(sideband + 12);
    for (unsigned int i = 0; i < written && i < sizeof(output); ++i) {
        hash = (hash ^ output[i]) * 0x100000001b3ul;
    }
    PrintNumber("atrac9 samples fnv1a ", hash);
    GuestPrint("\n");
    if (!RunJob(context, unconfigured, "unconfigured")) {
        GuestExit(105);
    }
    GuestExit(11);
}
