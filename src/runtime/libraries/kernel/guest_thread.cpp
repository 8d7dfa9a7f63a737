#include "runtime/libraries/kernel/guest_thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/alignment.h"
#include "core/fault/alt_signal_stack.h"
#include "core/memory/guest_reservation.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/stop.h"
#include "runtime/libraries/kernel/thread_key.h"
#include "runtime/libraries/kernel/thread_registry.h"

namespace Libraries::Kernel {

namespace {

constexpr u64 kMinimumGuestStack = 0x10000;
/// Added to every created thread's stack for the host code the thread runs.
constexpr u64 kHostStackReserve = 0x40000;
/// The dynamic-thread-vector block TCB word 1 points at. Module TLS is served by __tls_get_addr,
/// so nothing ever fills it; it only has to exist and read as zero.
constexpr std::size_t kDynamicThreadVectorSize = 4096;

alignas(64) const u8 dynamic_thread_vector[kDynamicThreadVectorSize] = {};

// The template is written once at start-up before any other guest thread exists; the serial
// counter is the only value shared between threads without the registry lock.
GuestTls tls_template{0, 0, 0, 16};
std::atomic<s32> next_serial{1};

thread_local GuestThread* current_thread = nullptr;

[[noreturn]] void StopWithLine(const char* line, int status) {
    std::fflush(stdout);
    std::fputs(line, stderr);
    std::fflush(stderr);
    _exit(status);
}

void SetHostThreadName(const char* name) {
    char host_name[16];
    std::snprintf(host_name, sizeof(host_name), "%.15s", name);
    pthread_setname_np(pthread_self(), host_name);
}

void CopyName(GuestThread* thread, const char* name) {
    std::snprintf(thread->name, kGuestThreadNameSize, "%.31s", name);
}

void* GuestThreadMain(void* argument) {
    GuestThread* const thread = static_cast<GuestThread*>(argument);
    Core::EnsureAltSignalStack();
    SetupGuestTls(thread);
    char name[kGuestThreadNameSize];
    {
        // The creator may rename the thread already.
        ThreadRegistry& registry = GetThreadRegistry();
        std::scoped_lock lock{registry.mutex};
        std::memcpy(name, thread->name, sizeof(name));
    }
    SetHostThreadName(name);
    // scePthreadExit comes back here with the exit value already stored.
    if (setjmp(thread->exit_jump) == 0) {
        thread->exit_value = thread->entry(thread->argument);
    }
    if (const auto hook = GetThreadExitHook()) {
        hook();
    }
    RunKeyDestructors();
    {
        ThreadRegistry& registry = GetThreadRegistry();
        std::scoped_lock lock{registry.mutex};
        registry.exited.fetch_add(1, std::memory_order_relaxed);
        thread->exited = 1;
    }
    return reinterpret_cast<void*>(thread->exit_value);
}

} // namespace

void SetDefaultThreadAttributes(GuestThreadAttr& attr) {
    attr = GuestThreadAttr{};
    attr.magic = kGuestThreadAttrMagic;
    attr.policy = 1;
    attr.priority = 700;
    attr.stack_size = 0x100000;
    attr.affinity = 0x7F;
}

void SetGuestTlsTemplate(const GuestTls& tls) {
    tls_template = tls;
    if (tls_template.alignment == 0) {
        tls_template.alignment = 16;
    }
}

GuestTls GetGuestTlsTemplate() {
    return tls_template;
}

void SetupGuestTls(GuestThread* thread) {
    const GuestTls tls = tls_template;
    const u64 n = RoundUp(tls.memory_size, tls.alignment);
    const u64 size = RoundUp(n + kGuestTcbSize, 64);
    auto* const block = static_cast<u8*>(std::aligned_alloc(64, size));
    if (block == nullptr) {
        StopWithLine("Cannot allocate guest TLS\n", 1);
    }
    std::memset(block, 0, n + kGuestTcbSize);
    if (tls.image_address != 0 && tls.initialized_size != 0) {
        std::memcpy(block, reinterpret_cast<const void*>(tls.image_address),
                    std::min(tls.initialized_size, n));
    }
    u8* const tcb = block + n;
    const u64 words[3] = {reinterpret_cast<u64>(tcb), reinterpret_cast<u64>(dynamic_thread_vector),
                          reinterpret_cast<u64>(thread)};
    std::memcpy(tcb, words, sizeof(words));
    thread->tcb = reinterpret_cast<u64>(tcb);
    thread->tls_block = reinterpret_cast<u64>(block);
    thread->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<u64>(tcb)) != 0) {
        StopWithPerror("STOP: arch_prctl(ARCH_SET_GS)", 21);
    }
    current_thread = thread;
}

namespace {

/// Marks the record of an adopted thread as ended when its host thread ends: its host handle may
/// be gone from then on, so nothing may query it.
struct AdoptedThreadEnd {
    GuestThread* thread = nullptr;
    ~AdoptedThreadEnd() {
        if (thread != nullptr) {
            ThreadRegistry& registry = GetThreadRegistry();
            std::scoped_lock lock{registry.mutex};
            thread->exited = 1;
        }
    }
};
thread_local AdoptedThreadEnd adopted_thread_end;

} // namespace

pthread_t WaitForHostHandleLocked(ThreadRegistry& registry, std::unique_lock<std::mutex>& lock,
                                  const GuestThread* thread) {
    registry.host_published.wait(lock, [thread] { return thread->host_set != 0; });
    return thread->host;
}

void AdoptAsHleThread() {
    GuestThread* const self = GetCurrentGuestThread();
    std::snprintf(self->name, sizeof(self->name), "%s", "zq:hle");
}

GuestThread* PeekCurrentGuestThread() {
    return current_thread;
}

GuestThread* GetCurrentGuestThread() {
    if (current_thread != nullptr) {
        return current_thread;
    }
    auto* const thread = static_cast<GuestThread*>(std::calloc(1, sizeof(GuestThread)));
    if (thread == nullptr) {
        StopWithLine("Cannot allocate guest thread\n", 1);
    }
    SetDefaultThreadAttributes(thread->attr);
    CopyName(thread, "host");
    thread->host = pthread_self();
    thread->host_set = 1;
    thread->adopted = 1;
    Core::EnsureAltSignalStack();
    SetupGuestTls(thread);
    adopted_thread_end.thread = thread;
    ThreadRegistry& registry = GetThreadRegistry();
    std::scoped_lock lock{registry.mutex};
    thread->link = registry.threads;
    registry.threads = thread;
    return thread;
}

void SetGuestThreadName(GuestThread* thread, const char* name) {
    char stored[kGuestThreadNameSize];
    {
        // Other threads copy the name under the same lock.
        ThreadRegistry& registry = GetThreadRegistry();
        std::scoped_lock lock{registry.mutex};
        CopyName(thread, name);
        std::memcpy(stored, thread->name, sizeof(stored));
    }
    if (thread == current_thread) {
        SetHostThreadName(stored);
    }
}

bool IsGuestThread(const GuestThread* thread) {
    ThreadRegistry& registry = GetThreadRegistry();
    std::scoped_lock lock{registry.mutex};
    return registry.IsThreadLocked(thread);
}

s32 CreateGuestThread(GuestThread** out, GuestThreadAttr* const* attr, GuestThreadEntry entry,
                      u64 argument, const char* name) {
    if (out == nullptr || entry == nullptr) {
        return kErrorInvalid;
    }
    if (attr != nullptr && !IsLiveThreadAttr(*attr)) {
        return kErrorInvalid;
    }
    auto* const thread = static_cast<GuestThread*>(std::calloc(1, sizeof(GuestThread)));
    if (thread == nullptr) {
        return kErrorNoMemory;
    }
    ThreadRegistry& registry = GetThreadRegistry();
    if (attr != nullptr) {
        // Checked again and copied in one hold of the lock: another thread may have destroyed
        // or changed the object since the check above.
        std::unique_lock lock{registry.mutex};
        if (*attr == nullptr || !registry.IsAttrLocked(*attr)) {
            lock.unlock();
            std::free(thread);
            return kErrorInvalid;
        }
        thread->attr = **attr;
        thread->attr.link = nullptr;
    } else {
        SetDefaultThreadAttributes(thread->attr);
    }
    thread->entry = entry;
    thread->argument = argument;
    thread->detached = thread->attr.detach_state;
    CopyName(thread, name != nullptr ? name : "guest");

    const u64 stack_request = std::max(thread->attr.stack_size, kMinimumGuestStack);
    const u64 stack_size = stack_request + kHostStackReserve;
    pthread_attr_t host_attr;
    pthread_attr_init(&host_attr);
    if (void* const stack = GuestMemory::ReserveAnonymous(stack_size)) {
        pthread_attr_setstack(&host_attr, stack, stack_size);
    } else {
        pthread_attr_setstacksize(&host_attr, stack_size);
    }

    {
        std::scoped_lock lock{registry.mutex};
        thread->link = registry.threads;
        registry.threads = thread;
    }
    *out = thread;
    // The creation line reports the thread as made here; once it runs, it may rename itself or
    // change its priority while the line is being printed.
    char created_name[kGuestThreadNameSize];
    std::memcpy(created_name, thread->name, sizeof(created_name));
    const s32 priority = thread->attr.priority;
    // The handle is the game's before the thread starts; the host handle is published only once
    // pthread_create has returned it. Joins and queries made in between wait for it. The host
    // thread is detached exactly once: here when the record was detached at publication (by its
    // attributes or by a detach made in between), else by a later scePthreadDetach.
    pthread_t host{};
    const int result = ::pthread_create(&host, &host_attr, GuestThreadMain, thread);
    pthread_attr_destroy(&host_attr);
    if (result != 0) {
        StopProcess("STOP: host pthread_create failed: {}\n", result);
    }
    bool detach_host = false;
    {
        std::scoped_lock lock{registry.mutex};
        thread->host = host;
        thread->host_set = 1;
        detach_host = thread->detached != 0;
        registry.created.fetch_add(1, std::memory_order_relaxed);
    }
    registry.host_published.notify_all();
    if (detach_host) {
        pthread_detach(host);
    }
    std::printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", created_name,
                static_cast<unsigned long long>(stack_request), priority);
    return kOk;
}

GuestThreadStatistics GetGuestThreadStatistics() {
    ThreadRegistry& registry = GetThreadRegistry();
    std::scoped_lock lock{registry.mutex};
    return {registry.created.load(std::memory_order_relaxed),
            registry.exited.load(std::memory_order_relaxed),
            registry.joined.load(std::memory_order_relaxed)};
}

} // namespace Libraries::Kernel
