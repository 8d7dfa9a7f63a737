// Guest threads, thread-local storage and C run-time support, as a game uses them. The boot files
// built from it (threads.v5*.boot) carry one linked module (module_init, with module TLS id 2)
// and pick one of the entries below (threads.v5.init_fails and threads.v5.init_data carry a module
// whose initialiser returns 3 or lies in data instead):
//   _start              GS checks, two threads (one with a 40-character name) that check their
//                       own TLS, module TLS, a key destructor and a static guard; atexit A, B, C;
//                       exit(42). A failed check exits with its own status (60 and up).
//   start_bad_tls       __tls_get_addr for an unregistered module: the run stops (21).
//   start_stack_fail    __stack_chk_fail: the run stops (22).
//   start_exit_main     scePthreadExit on the main thread: the run stops (21).
#include "guest.h"

typedef unsigned long u64;

struct TlsIndex {
    u64 module_id;
    u64 offset;
};

extern int scePthreadCreate(void** thread, const void* attr, u64 (*entry)(u64), u64 argument,
                            const char* name);
extern int scePthreadJoin(void* thread, u64* value);
extern void* scePthreadSelf(void);
extern void scePthreadExit(u64 value) __attribute__((noreturn));
extern int pthread_key_create(unsigned* key, void (*destructor)(void*));
extern int pthread_setspecific(unsigned key, const void* value);
extern void* __tls_get_addr(const struct TlsIndex* index);
extern void __stack_chk_fail(void) __attribute__((noreturn));
extern int __cxa_guard_acquire(u64* guard);
extern void __cxa_guard_release(u64* guard);
extern int atexit(void (*function)(void));
extern void exit(int status) __attribute__((noreturn));

// The executable's static TLS: 32 bytes, so the block starts 32 bytes below the TCB.
__attribute__((used)) __thread u64 tls_words[4] = {0x1111, 0x2222, 0x3333, 0x4444};

// Module 2's TLS initialisation image (8 initialised bytes of a 16-byte block).
__attribute__((used, aligned(16)))
const unsigned char module_tls_image[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7};

// The process parameters the boot file points at.
__attribute__((used, aligned(16))) const unsigned char process_parameters[64] = {0};

static unsigned key;
static int destructor_calls;
static u64 guard;
static int guard_initialisations;
static int guard_checks_passed;

__attribute__((used, noinline)) int module_init(u64 a, u64 b, u64 c) {
    return (int)(a | b | c);
}

// The initialiser of a module that cannot start.
__attribute__((used, noinline)) int module_init_fails(u64 a, u64 b, u64 c) {
    return (int)(a | b | c) + 3;
}

static u64 GsWord(long offset) {
    u64 value;
    __asm__ volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(offset));
    return value;
}

static void SetGsWord(long offset, u64 value) {
    __asm__ volatile("movq %0, %%gs:(%1)" : : "r"(value), "r"(offset) : "memory");
}

static void Check(int condition, int status) {
    if (!condition) {
        GuestExit(status);
    }
}

static void Sleep(long nanoseconds) {
    long request[2] = {0, nanoseconds};
    GuestSyscall(35, (long)request, 0, 0);
}

// One write per line, so the two threads' lines never interleave.
static void PrintComm(void) {
    char line[40] = "comm: ";
    const long fd = GuestSyscall(2, (long)"/proc/thread-self/comm", 0, 0);
    Check(fd >= 0, 70);
    const long size = GuestSyscall(0, fd, (long)(line + 6), sizeof(line) - 7);
    GuestSyscall(3, fd, 0, 0);
    Check(size > 0, 71);
    GuestWrite(1, line, 6 + (unsigned long)size);
}

static void CountDestructor(void* value) {
    Check(value == (void*)&key, 72);
    __atomic_fetch_add(&destructor_calls, 1, __ATOMIC_SEQ_CST);
}

static u64 ThreadBody(u64 argument) {
    // The TCB points at itself and at this thread's own record.
    Check(GsWord(0) != 0, 73);
    Check(GsWord(16) == (u64)scePthreadSelf(), 74);
    // A fresh copy of the TLS image, whatever the main thread wrote into its own.
    Check(GsWord(-32) == 0x1111 && GsWord(-8) == 0x4444, 75);
    SetGsWord(-32, argument);
    // Module TLS: a fresh copy of the module's image for this thread.
    const struct TlsIndex index = {2, 0};
    unsigned char* const block = __tls_get_addr(&index);
    Check(block[0] == 0x5A && block[7] == 7 && block[15] == 0, 76);
    block[0] = (unsigned char)argument;
    Check(pthread_setspecific(key, &key) == 0, 77);
    // Both threads race for one static initialisation; the loser waits until it is done.
    if (__cxa_guard_acquire(&guard)) {
        Sleep(20000000);
        __atomic_fetch_add(&guard_initialisations, 1, __ATOMIC_SEQ_CST);
        __cxa_guard_release(&guard);
    } else {
        Check(__atomic_load_n(&guard_initialisations, __ATOMIC_SEQ_CST) == 1, 78);
    }
    __atomic_fetch_add(&guard_checks_passed, 1, __ATOMIC_SEQ_CST);
    PrintComm();
    Check(GsWord(-32) == argument, 79);
    return argument + 100;
}

static void PrintA(void) {
    GuestPrint("handler A\n");
}
static void PrintB(void) {
    GuestPrint("handler B\n");
}
static void PrintC(void) {
    GuestPrint("handler C\n");
}

__attribute__((used, force_align_arg_pointer)) void _start(void) {
    Check(GsWord(16) == (u64)scePthreadSelf(), 60);
    Check(GsWord(-32) == 0x1111 && GsWord(-24) == 0x2222, 61);
    SetGsWord(-32, 0x5555);
    Check(pthread_key_create(&key, CountDestructor) == 0, 62);

    void* threads[2];
    Check(scePthreadCreate(&threads[0], 0, ThreadBody, 1,
                           "worker-with-a-forty-character-long-name!") == 0,
          63);
    Check(scePthreadCreate(&threads[1], 0, ThreadBody, 2, "second") == 0, 64);
    for (int i = 0; i < 2; ++i) {
        u64 value = 0;
        Check(scePthreadJoin(threads[i], &value) == 0, 65);
        Check(value == (u64)(i + 101), 66);
    }
    Check(destructor_calls == 2, 67);
    Check(guard_initialisations == 1 && guard_checks_passed == 2, 68);
    Check(GsWord(-32) == 0x5555, 69);

    atexit(PrintA);
    atexit(PrintB);
    atexit(PrintC);
    exit(42);
}

__attribute__((used, force_align_arg_pointer)) void start_bad_tls(void) {
    const struct TlsIndex index = {5, 0};
    __tls_get_addr(&index);
    GuestExit(80);
}

__attribute__((used, force_align_arg_pointer)) void start_stack_fail(void) {
    __stack_chk_fail();
}

__attribute__((used, force_align_arg_pointer)) void start_exit_main(void) {
    scePthreadExit(0);
}
