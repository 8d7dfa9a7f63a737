// Calls console functions by their real names, with no import-table line: the NID table names
// the imports, and with host bindings the calls reach the host implementations. Ends with the
// day of the week of 2024-01-01 (a Monday, 1).
#include "guest.h"

extern int sceRtcGetDayOfWeek(int year, int month, int day);
extern unsigned long strlen(const char* text);

// The entry is jumped to on a 16-byte aligned stack, not called: realign for the calls.
__attribute__((used, force_align_arg_pointer)) void _start(void) {
    if (strlen("four") != 4) {
        GuestExit(100);
    }
    GuestExit(sceRtcGetDayOfWeek(2024, 1, 1));
}
