#include "runtime/object_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/fault/own_memory.h"

namespace Runtime {

namespace {

using Core::ReadOwnMemory;

constexpr u64 PageSize = 4096;
constexpr std::size_t MaxCandidates = 8;
constexpr u8 MaxReportsPerWord = 8;
constexpr u64 DefaultWatchBytes = 256;

// The watch thread's configuration (written before the thread starts, read-only afterwards)
// and its watch. Created by StartObjectWatch and owned by the detached thread, which runs to
// the end of the process.
struct ObjectWatch {
    u64 vtable = 0;     // absolute address of the watched virtual table
    u64 image_base = 0; // the game image's base
    u64 size = 0;       // watched bytes, a multiple of 4
    u32* baseline = nullptr;
    u32* current = nullptr;
    u8* reports = nullptr; // reports printed per word
    u8* page = nullptr;    // one page being scanned
    u64 stack_start = 0;   // the watch thread's own stack
    u64 stack_size = 0;
};

bool Inside(u64 address, const void* buffer, u64 size) {
    const u64 start = reinterpret_cast<u64>(buffer);
    return buffer != nullptr && address - start < size;
}

// Scanning meets the watch's own memory too: the word holding the watched address, copies of a
// watched object or of a page that held one, and its own stack, where the watched address sits
// in saved registers; all of them would look like objects of the class.
bool IsOwnCopy(const ObjectWatch& watch, u64 address) {
    return address == reinterpret_cast<u64>(&watch.vtable) ||
           address - watch.stack_start < watch.stack_size ||
           Inside(address, watch.baseline, watch.size) ||
           Inside(address, watch.current, watch.size) || Inside(address, watch.page, PageSize);
}

void SleepQuarterSecond() {
    timespec delay{0, 250000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// Scans one mapping's resident pages for words equal to the watched virtual table.
bool ScanMapping(ObjectWatch& watch, u64 start, u64 end, u64* found, std::size_t& count) {
    const u64 length = end - start;
    std::vector<unsigned char> resident;
    try {
        resident.resize(std::max<u64>(1, length / PageSize));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (mincore(reinterpret_cast<void*>(start), length, resident.data()) != 0) {
        return false;
    }
    for (u64 page = 0; page < length / PageSize; ++page) {
        if ((resident[page] & 1) == 0) {
            continue;
        }
        const u64 page_address = start + page * PageSize;
        if (ReadOwnMemory(page_address, watch.page, PageSize) != PageSize) {
            continue;
        }
        for (u64 word = 0; word < PageSize / 8; ++word) {
            u64 value;
            std::memcpy(&value, watch.page + word * 8, sizeof(value));
            const u64 address = page_address + word * 8;
            if (value != watch.vtable || address - watch.image_base <= 0x1FFFFFF ||
                IsOwnCopy(watch, address)) {
                continue;
            }
            found[count++] = address;
            if (count == MaxCandidates) {
                return true;
            }
        }
    }
    return false;
}

// Finds up to 8 objects of the watched class in readable and writable mappings, in the order
// of /proc/self/maps; returns how many.
std::size_t FindObjectsByVtable(ObjectWatch& watch, u64 (&found)[MaxCandidates]) {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    char line[512];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, permissions) != 3 ||
            permissions[0] != 'r' || permissions[1] != 'w' ||
            std::strstr(line, "[stack") != nullptr || std::strstr(line, "[vvar") != nullptr) {
            continue;
        }
        if (ScanMapping(watch, start, end, found, count)) {
            break;
        }
    }
    std::fclose(maps);
    return count;
}

float AsFloat(u32 bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void* ReWatchThread(void* argument) {
    ObjectWatch& watch = *static_cast<ObjectWatch*>(argument);
    const u64 words = watch.size / 4;
    watch.baseline = static_cast<u32*>(std::calloc(words, sizeof(u32)));
    watch.current = static_cast<u32*>(std::calloc(words, sizeof(u32)));
    watch.reports = static_cast<u8*>(std::calloc(words, sizeof(u8)));
    watch.page = static_cast<u8*>(std::calloc(PageSize, 1));
    if (watch.baseline == nullptr || watch.current == nullptr || watch.reports == nullptr ||
        watch.page == nullptr) {
        return nullptr;
    }
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* stack = nullptr;
        std::size_t stack_size = 0;
        if (pthread_attr_getstack(&attributes, &stack, &stack_size) == 0) {
            watch.stack_start = reinterpret_cast<u64>(stack);
            watch.stack_size = stack_size;
        }
        pthread_attr_destroy(&attributes);
    }

    u64 watched = 0; // the object being watched, 0 while looking for one
    for (;;) {
        SleepQuarterSecond();
        if (watched == 0) {
            u64 found[MaxCandidates];
            const std::size_t count = FindObjectsByVtable(watch, found);
            if (count == 0) {
                continue;
            }
            std::printf("RE watch: %zu object(s), watching %p\n", count,
                        reinterpret_cast<void*>(found[0]));
            for (std::size_t i = 1; i < count; ++i) {
                std::printf("RE watch:   also %p\n", reinterpret_cast<void*>(found[i]));
            }
            std::memset(watch.reports, 0, words);
            if (ReadOwnMemory(found[0], watch.baseline, watch.size) == watch.size) {
                watched = found[0];
            }
            std::fflush(stdout);
            continue;
        }

        u64 head = 0;
        if (ReadOwnMemory(watched, &head, sizeof(head)) != sizeof(head) || head != watch.vtable) {
            watched = 0; // the object is gone
            continue;
        }
        if (ReadOwnMemory(watched, watch.current, watch.size) != watch.size) {
            watched = 0;
            continue;
        }
        for (u64 i = 0; i < words; ++i) {
            const u32 before = watch.baseline[i];
            const u32 after = watch.current[i];
            if (before == after) {
                continue;
            }
            if (watch.reports[i] < MaxReportsPerWord) {
                ++watch.reports[i];
                std::printf("RE watch %p+0x%03zx: %08x -> %08x (%g -> %g)%s\n",
                            reinterpret_cast<void*>(watched), static_cast<std::size_t>(i * 4),
                            before, after, static_cast<double>(AsFloat(before)),
                            static_cast<double>(AsFloat(after)),
                            watch.reports[i] == MaxReportsPerWord ? " [muted]" : "");
            }
            watch.baseline[i] = after;
        }
        std::fflush(stdout);
    }
}

void PrintUsage() {
    std::printf("RE watch: ZQ_RE_WATCH=<vtable>:<bytes>\n");
}

} // namespace

void StartObjectWatch(VAddr image_base) {
    const char* text = std::getenv("ZQ_RE_WATCH");
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    char* end = nullptr;
    const u64 offset = std::strtoull(text, &end, 0);
    u64 bytes = DefaultWatchBytes;
    bool well_formed = end != text;
    if (well_formed && *end == ':') {
        const char* bytes_text = end + 1;
        bytes = std::strtoull(bytes_text, &end, 0);
        well_formed = end != bytes_text;
    }
    well_formed = well_formed && *end == '\0';
    if (!well_formed || offset == 0 || bytes < 8 || bytes > 65536) {
        PrintUsage();
        return;
    }

    ObjectWatch* watch = new ObjectWatch;
    watch->vtable = image_base + offset;
    watch->image_base = image_base;
    watch->size = bytes & ~u64{3};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ReWatchThread, watch) == 0) {
        pthread_detach(thread);
    } else {
        delete watch;
    }
    std::printf("RE watch: objects with vtable %#lx (eboot %#lx), %zu bytes\n",
                static_cast<unsigned long>(image_base + offset), static_cast<unsigned long>(offset),
                static_cast<std::size_t>(bytes & ~u64{3}));
}

} // namespace Runtime
