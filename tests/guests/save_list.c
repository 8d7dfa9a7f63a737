// Opens the save-data dialog's load list over three saves after a "New save" entry, waits until the
// player has answered it and prints the answer in one line: "save list: result R button B dir
// NAME". Ends with status 0 after that line, else with the number of the step that failed.
// Before it opens the list it waits until the pad's Cross has gone down and up again ("save list:
// press cross" and "save list: cross is down" tell the player when), so that the window has taken
// the keyboard before the list wants keys.
#include "guest.h"

extern int sceSaveDataDialogInitialize(void);
extern int sceSaveDataDialogOpen(const void* param);
extern int sceSaveDataDialogUpdateStatus(void);
extern int sceSaveDataDialogGetResult(void* result);
extern int sceSaveDataDialogTerminate(void);
extern int sceKernelUsleep(unsigned int microseconds);
extern int scePadInit(void);
extern int scePadOpen(int user_id, int type, int index, const void* parameters);
extern int scePadReadState(int handle, void* data);

struct PadData {
    unsigned int buttons;
    unsigned char rest[116];
};

enum { StatusFinished = 3, ListMode = 1, LoadList = 2, ButtonCross = 0x4000 };

/// Waits (a minute at most) until Cross is down when `down`, else up; 0 at the time limit.
static int WaitForCross(int pad, int down) {
    for (int i = 0; i < 6000; ++i) {
        struct PadData data;
        data.buttons = 0;
        if (scePadReadState(pad, &data) == 0 && ((data.buttons & ButtonCross) != 0) == down) {
            return 1;
        }
        sceKernelUsleep(10000);
    }
    return 0;
}

static void PutU32(unsigned char* base, unsigned long offset, unsigned int value) {
    for (int i = 0; i < 4; ++i) {
        base[offset + i] = (unsigned char)(value >> (8 * i));
    }
}

static void PutPointer(unsigned char* base, unsigned long offset, const void* pointer) {
    const unsigned long value = (unsigned long)pointer;
    for (int i = 0; i < 8; ++i) {
        base[offset + i] = (unsigned char)(value >> (8 * i));
    }
}

static unsigned int GetU32(const unsigned char* base, unsigned long offset) {
    unsigned int value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | base[offset + i];
    }
    return value;
}

static void PrintNumber(unsigned int value) {
    char digits[16];
    int length = 0;
    do {
        digits[length++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[16];
    for (int i = 0; i < length; ++i) {
        text[i] = digits[length - 1 - i];
    }
    GuestWrite(1, text, (unsigned long)length);
}

static char names[3][32] = {"SAVE0000", "SAVE0001", "SAVE0002"};
static unsigned char new_item[16];
static unsigned char items[40];
static unsigned char param[120];
static unsigned char result[40];
static char chosen[32];

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    const int pad = scePadInit() == 0 ? scePadOpen(1, 0, 0, 0) : -1;
    if (pad < 0) {
        GuestExit(100);
    }
    GuestPrint("save list: press cross\n");
    if (!WaitForCross(pad, 1)) {
        GuestExit(106);
    }
    GuestPrint("save list: cross is down\n");
    if (!WaitForCross(pad, 0)) {
        GuestExit(107);
    }
    if (sceSaveDataDialogInitialize() != 0) {
        GuestExit(101);
    }
    PutPointer(items, 16, names);
    PutU32(items, 24, 3);
    PutPointer(items, 32, new_item);
    PutU32(param, 52, ListMode);
    PutU32(param, 56, LoadList);
    PutPointer(param, 72, items);
    if (sceSaveDataDialogOpen(param) != 0) {
        GuestExit(102);
    }
    // The player has a minute; the test's own hang guard is longer.
    int status = 0;
    for (int i = 0; i < 6000 && status != StatusFinished; ++i) {
        status = sceSaveDataDialogUpdateStatus();
        if (status != StatusFinished) {
            sceKernelUsleep(10000);
        }
    }
    if (status != StatusFinished) {
        GuestExit(103);
    }
    PutPointer(result, 16, chosen);
    if (sceSaveDataDialogGetResult(result) != 0) {
        GuestExit(104);
    }
    GuestPrint("save list: result ");
    PrintNumber(GetU32(result, 4));
    GuestPrint(" button ");
    PrintNumber(GetU32(result, 8));
    GuestPrint(" dir ");
    chosen[31] = 0;
    GuestPrint(chosen);
    GuestPrint("\n");
    if (sceSaveDataDialogTerminate() != 0) {
        GuestExit(105);
    }
    GuestExit(0);
}
