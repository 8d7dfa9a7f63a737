// The sample guest: prints one line and ends the process with status 0.
#include "guest.h"

// Reached through an image-relative relocation, so the line only prints when the loader
// relocated the image.
static const char greeting[] = "Hello from the guest\n";
const char* volatile greeting_pointer = greeting;

__attribute__((used)) void _start(void) {
    GuestPrint(greeting_pointer);
    GuestExit(0);
}
