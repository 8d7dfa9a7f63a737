#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
                     "[--content-profile file] [--app0 dir] [--user dir] [--patches file] "
                     "[--timeout seconds] | --vulkan-only\n",
                     argv[0]);
        return 1;
    }
    return 1;
}
