// The demo title: a small guest that draws every frame through the console's GPU interfaces as a
// game does. It maps GPU-visible direct memory, opens video out with two tiled 1280x720 sRGB
// display buffers, writes its own PM4 command buffers (frame.c: a full-screen clear draw, coloured
// triangles, and two textured triangles: one linear texture and one Thin1DThin texture tiled on the
// CPU), submits each frame with a flip and waits for flip events before it reuses a buffer.
// Motion depends on the frame number only (scene.py holds the scene). The pad's Options button ends
// the demo early, Cross moves to the next clear colour.
//
// When ZQ_FRAME_DUMP_TRIGGER names a file (read from /proc/self/environ: the guest has no C
// library), the demo creates that file before each frame it wants dumped, once every earlier flip
// has been carried out, so the i-th dump is always the i-th chosen frame. DEMO_REPEATED_DRAWS=N
// draws the coloured triangles N more times a frame (the same picture, N more buffer requests).
// DEMO_NEW_PIPELINES=N has the run meet N new pipelines, one every few frames (the same picture;
// frame.h says when). DEMO_FLIP_TIMES=1 prints, after the last frame, the monotonic-clock time at
// which the demo saw each frame's flip ("demo: flip <frame> at <ns>"), for timing a run from
// outside.
//
// Output: "demo: N frames" and status 0 after N frames; "demo: options at frame k" and status 0
// when Options ends it; "demo: <what failed>" and status 1 when a console call fails or a flip
// does not come.
#include "demo_scene.h"
#include "frame.h"
#include "guest.h"

// The console functions the demo calls.
struct VideoOutBufferAttribute {
    unsigned int pixel_format;
    unsigned int tiling_mode;
    unsigned int aspect_ratio;
    unsigned int width;
    unsigned int height;
    unsigned int pitch_in_pixel;
    unsigned int option;
    unsigned int reserved0;
    unsigned long reserved1;
};

struct PadData {
    unsigned int buttons;
    unsigned char rest[116];
};

extern int sceKernelAllocateDirectMemory(long search_start, long search_end, unsigned long length,
                                         unsigned long alignment, int memory_type, long* offset);
extern int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags,
                                    long direct_offset, unsigned long alignment);
extern int sceKernelCreateEqueue(long* queue, const char* name);
extern int sceKernelWaitEqueue(long queue, struct GuestEvent* events, int count, int* out_count,
                               const unsigned int* timeout_us);
extern int sceVideoOutOpen(int user_id, int bus_type, int index, const void* parameters);
extern int sceVideoOutSetBufferAttribute(struct VideoOutBufferAttribute* attribute,
                                         unsigned int pixel_format, unsigned int tiling_mode,
                                         unsigned int aspect_ratio, unsigned int width,
                                         unsigned int height, unsigned int pitch_in_pixel);
extern int sceVideoOutRegisterBuffers(int handle, int start_index, void* const* addresses,
                                      int buffer_count,
                                      const struct VideoOutBufferAttribute* attribute);
extern int sceVideoOutAddFlipEvent(long queue, int handle, void* user_data);
extern int sceGnmSubmitAndFlipCommandBuffers(unsigned int count, void* dcb_addresses[],
                                             unsigned int dcb_sizes[], void* ccb_addresses[],
                                             unsigned int ccb_sizes[], unsigned int video_handle,
                                             unsigned int buffer_index, unsigned int flip_mode,
                                             long flip_argument);
extern int sceGnmSubmitDone(void);
extern int scePadInit(void);
extern int scePadOpen(int user_id, int type, int index, const void* parameters);
extern int scePadReadState(int handle, struct PadData* data);
extern void exit(int status) __attribute__((noreturn));

// The process parameters of the version-5 boot file: SDK version 0x04508001 at byte 16.
__attribute__((used, aligned(16)))
const unsigned char process_parameters[64] = {[16] = 0x01, [17] = 0x80, [18] = 0x50, [19] = 0x04};

enum {
    GpuReadWrite = 0x33, // CPU and GPU read and write
    PixelFormatA8B8G8R8Srgb = 0x80002200,
    TilingModeTiled = 0, // the display tiling (GPU tile mode 10, Display2DThin)
    FlipModeVsync = 1,
    EventFilterVideoOut = -13,
    FlipEventIdent = 6,
    ButtonOptions = 0x8,
    ButtonCross = 0x4000,
    FlipWaitMicroseconds = 120000000, // a hang guard: the first frames compile their pipelines
};

// ---- Output -------------------------------------------------------------------------------------

struct Line {
    char text[256];
    unsigned long length;
};

static void Append(struct Line* line, const char* text) {
    while (*text != 0 && line->length < sizeof(line->text) - 1) {
        line->text[line->length++] = *text++;
    }
}

static void AppendNumber(struct Line* line, unsigned long value, unsigned int base) {
    char digits[24];
    int count = 0;
    do {
        const unsigned int digit = (unsigned int)(value % base);
        digits[count++] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0);
    if (base == 16) {
        Append(line, "0x");
    }
    while (count > 0 && line->length < sizeof(line->text) - 1) {
        line->text[line->length++] = digits[--count];
    }
}

static void Print(struct Line* line) {
    Append(line, "\n");
    GuestWrite(1, line->text, line->length);
}

/// Prints "demo: <what> (<code>)" and ends with status 1.
static __attribute__((noreturn)) void Fail(const char* what, long code) {
    struct Line line = {{0}, 0};
    Append(&line, "demo: ");
    Append(&line, what);
    Append(&line, " (");
    AppendNumber(&line, (unsigned long)code & 0xFFFFFFFFul, 16);
    Append(&line, ")");
    Print(&line);
    exit(1);
}

// ---- The dump trigger
// -----------------------------------------------------------------------------

static char environment[1 << 16];
static long environment_size = 0;
static char trigger_path[4096];

/// Reads the process's environment from /proc/self/environ (left empty when it cannot be read).
static void ReadEnvironment(void) {
    const long fd = GuestSyscall(2, (long)"/proc/self/environ", 0 /* O_RDONLY */, 0);
    if (fd < 0) {
        return;
    }
    for (;;) {
        const long got = GuestSyscall(0, fd, (long)(environment + environment_size),
                                      (long)sizeof(environment) - 1 - environment_size);
        if (got <= 0) {
            break;
        }
        environment_size += got;
    }
    GuestSyscall(3, fd, 0, 0);
}

/// Copies the value of the environment variable `name` (with its '=') into `value` of `size`
/// bytes; 0 when it is not set (`value` then empty).
static int FindVariable(const char* name, char* value, unsigned long size) {
    value[0] = 0;
    for (long entry = 0; entry < environment_size;) {
        long i = 0;
        while (name[i] != 0 && entry + i < environment_size && environment[entry + i] == name[i]) {
            ++i;
        }
        if (name[i] == 0) {
            unsigned long length = 0;
            while (entry + i < environment_size && environment[entry + i] != 0 &&
                   length < size - 1) {
                value[length++] = environment[entry + i++];
            }
            value[length] = 0;
            return 1;
        }
        while (entry < environment_size && environment[entry] != 0) {
            ++entry;
        }
        ++entry;
    }
    return 0;
}

/// The decimal number in the environment variable `name` (with its '=') into `count`; 0 when it
/// is not set.
static int ReadCount(const char* name, int* count) {
    char digits[16];
    if (!FindVariable(name, digits, sizeof(digits))) {
        return 0;
    }
    *count = 0;
    for (int i = 0; digits[i] >= '0' && digits[i] <= '9' && *count < 100000; ++i) {
        *count = *count * 10 + (digits[i] - '0');
    }
    return 1;
}

static int flip_times = 0;
static long flip_ns[DemoFrames];

/// CLOCK_MONOTONIC in nanoseconds.
static long MonotonicNs(void) {
    long time[2] = {0, 0};
    GuestSyscall(228 /* clock_gettime */, 1 /* CLOCK_MONOTONIC */, (long)time, 0);
    return time[0] * 1000000000l + time[1];
}

/// The settings the environment gives the demo: ZQ_FRAME_DUMP_TRIGGER into trigger_path, and
/// DEMO_REPEATED_DRAWS and DEMO_NEW_PIPELINES (decimal numbers) to the frame code, DEMO_FLIP_TIMES
/// into flip_times.
static void ReadSettings(void) {
    ReadEnvironment();
    FindVariable("ZQ_FRAME_DUMP_TRIGGER=", trigger_path, sizeof(trigger_path));
    int count = 0;
    if (ReadCount("DEMO_REPEATED_DRAWS=", &count)) {
        DemoSetRepeatedDraws(count);
    }
    if (ReadCount("DEMO_NEW_PIPELINES=", &count)) {
        DemoSetNewPipelines(count);
    }
    char flag[4];
    flip_times = FindVariable("DEMO_FLIP_TIMES=", flag, sizeof(flag)) && flag[0] == '1';
}

/// Creates the trigger file (empty).
static void CreateTrigger(void) {
    const long fd =
        GuestSyscall(2, (long)trigger_path, 01 | 0100 | 01000 /* WRONLY CREAT TRUNC */, 0644);
    if (fd < 0) {
        Fail("cannot create the dump trigger", fd);
    }
    GuestSyscall(3, fd, 0, 0);
}

struct Demo {
    unsigned char* memory;
    int video;
    long queue;
    long flipped; // flip argument (frame) of the last flip carried out
    int pad;
    unsigned int clear_colour;
};

static void SetUpMemory(struct Demo* demo) {
    long offset = -1;
    int result =
        sceKernelAllocateDirectMemory(0, 0x100000000l, DemoMemorySize, 2 << 20, 0, &offset);
    if (result != 0) {
        Fail("direct memory allocation failed", result);
    }
    void* address = 0;
    result = sceKernelMapDirectMemory(&address, DemoMemorySize, GpuReadWrite, 0, offset, 2 << 20);
    if (result != 0) {
        Fail("direct memory mapping failed", result);
    }
    demo->memory = (unsigned char*)address;
    DemoPlaceResources(demo->memory);
}

static void SetUpVideoOut(struct Demo* demo) {
    demo->video = sceVideoOutOpen(255, 0, 0, 0);
    if (demo->video < 0) {
        Fail("video out did not open", demo->video);
    }
    struct VideoOutBufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, PixelFormatA8B8G8R8Srgb, TilingModeTiled, 0,
                                  DemoWidth, DemoHeight, DemoWidth);
    void* const buffers[2] = {DemoDisplayBuffer(demo->memory, 0),
                              DemoDisplayBuffer(demo->memory, 1)};
    const int group = sceVideoOutRegisterBuffers(demo->video, 0, buffers, 2, &attribute);
    if (group < 0) {
        Fail("display buffers were refused", group);
    }
    int result = sceKernelCreateEqueue(&demo->queue, "demo flips");
    if (result != 0) {
        Fail("no event queue", result);
    }
    result = sceVideoOutAddFlipEvent(demo->queue, demo->video, 0);
    if (result != 0) {
        Fail("no flip event", result);
    }
    demo->flipped = -1;
}

/// Waits until the flip of `frame` (and so every earlier one) has been carried out.
static void WaitForFlip(struct Demo* demo, int frame) {
    while (demo->flipped < frame) {
        struct GuestEvent event = {0, 0, 0, 0, 0, 0};
        int count = 0;
        const unsigned int timeout = FlipWaitMicroseconds;
        const int result = sceKernelWaitEqueue(demo->queue, &event, 1, &count, &timeout);
        if (result != 0 || count != 1) {
            struct Line line = {{0}, 0};
            Append(&line, "no flip of frame ");
            AppendNumber(&line, (unsigned long)frame, 10);
            Append(&line, " within 120 s");
            line.text[line.length] = 0;
            Fail(line.text, result);
        }
        if (event.filter == EventFilterVideoOut && event.ident == FlipEventIdent) {
            demo->flipped = event.data >> 16;
            if (demo->flipped >= 0 && demo->flipped < DemoFrames) {
                flip_ns[demo->flipped] = MonotonicNs();
            }
        }
    }
}

/// The pad's buttons (0 without a pad).
static unsigned int ReadButtons(const struct Demo* demo) {
    if (demo->pad < 0) {
        return 0;
    }
    struct PadData data;
    data.buttons = 0;
    return scePadReadState(demo->pad, &data) == 0 ? data.buttons : 0;
}

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    static struct Demo demo;
    ReadSettings();
    SetUpMemory(&demo);
    SetUpVideoOut(&demo);
    demo.pad = scePadInit() == 0 ? scePadOpen(1, 0, 0, 0) : -1;

    unsigned int previous_buttons = 0;
    int next_dump = 0;
    for (int frame = 0; frame < DemoFrames; ++frame) {
        const unsigned int buttons = ReadButtons(&demo);
        if (buttons & ButtonOptions) {
            WaitForFlip(&demo, frame - 1);
            struct Line line = {{0}, 0};
            Append(&line, "demo: options at frame ");
            AppendNumber(&line, (unsigned long)frame, 10);
            Print(&line);
            exit(0);
        }
        if ((buttons & ButtonCross) && !(previous_buttons & ButtonCross)) {
            demo.clear_colour = (demo.clear_colour + 1) % DemoClearColourCount;
        }
        previous_buttons = buttons;

        // The buffer drawn now was shown until the previous frame's flip.
        WaitForFlip(&demo, frame - 1);
        if (next_dump < DemoDumpCount && frame == DemoDumpedFrames[next_dump]) {
            ++next_dump;
            if (trigger_path[0] != 0) {
                CreateTrigger();
            }
        }
        const int buffer = frame & 1;
        unsigned int dcb_size[1];
        void* dcb[1] = {DemoWriteFrame(demo.memory, frame, buffer, demo.clear_colour, dcb_size)};
        const int result = sceGnmSubmitAndFlipCommandBuffers(1, dcb, dcb_size, 0, 0, demo.video,
                                                             buffer, FlipModeVsync, frame);
        if (result != 0) {
            Fail("submit and flip failed", result);
        }
        sceGnmSubmitDone();
    }
    WaitForFlip(&demo, DemoFrames - 1);
    for (int frame = 0; flip_times && frame < DemoFrames; ++frame) {
        struct Line flip = {{0}, 0};
        Append(&flip, "demo: flip ");
        AppendNumber(&flip, (unsigned long)frame, 10);
        Append(&flip, " at ");
        AppendNumber(&flip, (unsigned long)flip_ns[frame], 10);
        Print(&flip);
    }
    struct Line line = {{0}, 0};
    Append(&line, "demo: ");
    AppendNumber(&line, DemoFrames, 10);
    Append(&line, " frames");
    Print(&line);
    exit(0);
}
