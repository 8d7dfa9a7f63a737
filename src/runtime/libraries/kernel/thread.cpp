#include "runtime/libraries/kernel/thread.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>

#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/stop.h"
#include "runtime/libraries/kernel/thread_registry.h"

namespace Libraries::Kernel {

namespace {

constexpr u64 kMinimumAttrStackSize = 0x4000;

std::atomic<ThreadExitHook> thread_exit_hook{nullptr};

// The attribute and thread functions check a handle and use what it points to in one hold of the
// registry lock: a concurrent scePthreadAttrDestroy cannot free the object between the two, and a
// field is never written while scePthreadAttrGet or a getter copies it. The bodies only read and
// write fields; outputs in guest memory are written after the lock is released.

// EINVAL for a dead handle, else `body` on the object under the registry lock.
template <typename Body>
s32 WithAttr(const ScePthreadAttr* attr, Body&& body) {
    if (attr == nullptr) {
        return kErrorInvalid;
    }
    ThreadRegistry& registry = GetThreadRegistry();
    std::scoped_lock lock{registry.mutex};
    GuestThreadAttr* const object = *attr;
    if (object == nullptr || !registry.IsAttrLocked(object)) {
        return kErrorInvalid;
    }
    return body(*object);
}

/// A getter: EINVAL for a dead handle or a null output, else *out = read(object).
template <typename T, typename Read>
s32 GetAttrField(const ScePthreadAttr* attr, T* out, Read&& read) {
    T value{};
    const s32 result = WithAttr(attr, [&](GuestThreadAttr& a) {
        if (out == nullptr) {
            return kErrorInvalid;
        }
        value = read(a);
        return kOk;
    });
    if (result == kOk) {
        *out = value;
    }
    return result;
}

/// A setter: EINVAL for a dead handle or a value out of range, else write(object).
template <typename Write>
s32 SetAttrField(ScePthreadAttr* attr, bool in_range, Write&& write) {
    return WithAttr(attr, [&](GuestThreadAttr& a) {
        if (!in_range) {
            return kErrorInvalid;
        }
        write(a);
        return kOk;
    });
}

/// ESRCH for a handle that is not a record, EINVAL for a null output, else `body` on the record
/// under the registry lock.
template <typename Body>
s32 WithThread(ScePthread thread, const void* output, Body&& body) {
    ThreadRegistry& registry = GetThreadRegistry();
    std::scoped_lock lock{registry.mutex};
    if (!registry.IsThreadLocked(thread)) {
        return kErrorSrch;
    }
    if (output == nullptr) {
        return kErrorInvalid;
    }
    return body(*thread);
}

/// A thread getter: *out = read(record) for a live handle and a non-null output.
template <typename T, typename Read>
s32 GetThreadField(ScePthread thread, T* out, Read&& read) {
    T value{};
    const s32 result = WithThread(thread, out, [&](GuestThread& t) {
        value = read(t);
        return kOk;
    });
    if (result == kOk) {
        *out = value;
    }
    return result;
}

} // namespace

ThreadRegistry& GetThreadRegistry() {
    // Never destroyed: adopted threads that end during the process's exit still mark their
    // records.
    static ThreadRegistry& registry = *new ThreadRegistry;
    return registry;
}

bool IsLiveThreadAttr(const GuestThreadAttr* attr) {
    ThreadRegistry& registry = GetThreadRegistry();
    std::scoped_lock lock{registry.mutex};
    return registry.IsAttrLocked(attr);
}

ThreadExitHook GetThreadExitHook() {
    return thread_exit_hook.load(std::memory_order_acquire);
}

// ---- threads ----

ScePthread scePthreadSelf() {
    return GetCurrentGuestThread();
}

s32* __error() {
    return GuestErrnoAddress();
}

s32 scePthreadCreate(ScePthread* thread, const ScePthreadAttr* attr, GuestThreadEntry entry,
                     u64 argument, const char* name) {
    return CreateGuestThread(thread, attr, entry, argument, name);
}

s32 pthread_create(ScePthread* thread, const ScePthreadAttr* attr, GuestThreadEntry entry,
                   u64 argument) {
    return PosixResult(CreateGuestThread(thread, attr, entry, argument, "posix"));
}

s32 pthread_create_name_np(ScePthread* thread, const ScePthreadAttr* attr, GuestThreadEntry entry,
                           u64 argument, const char* name) {
    return PosixResult(CreateGuestThread(thread, attr, entry, argument, name));
}

s32 scePthreadJoin(ScePthread thread, u64* value) {
    const GuestThread* const self = PeekCurrentGuestThread();
    ThreadRegistry& registry = GetThreadRegistry();
    pthread_t host{};
    {
        // Checking and claiming are one step: of two joiners only one reaches the host join.
        std::unique_lock lock{registry.mutex};
        if (!registry.IsThreadLocked(thread) || thread->adopted != 0) {
            return kErrorSrch;
        }
        if (thread == self) {
            return kErrorDeadlock;
        }
        if (thread->detached != 0 || thread->joined != 0) {
            return kErrorInvalid;
        }
        thread->joined = 1;
        // A join made while the creator is still inside pthread_create.
        host = WaitForHostHandleLocked(registry, lock, thread);
    }
    if (const int result = ::pthread_join(host, nullptr); result != 0) {
        StopProcess("STOP: host pthread_join failed: {}\n", result);
    }
    if (value != nullptr) {
        *value = thread->exit_value;
    }
    std::scoped_lock lock{registry.mutex};
    registry.joined.fetch_add(1, std::memory_order_relaxed);
    return kOk;
}

s32 pthread_join(ScePthread thread, u64* value) {
    return PosixResult(scePthreadJoin(thread, value));
}

s32 scePthreadDetach(ScePthread thread) {
    ThreadRegistry& registry = GetThreadRegistry();
    {
        std::scoped_lock lock{registry.mutex};
        if (!registry.IsThreadLocked(thread)) {
            return kErrorSrch;
        }
        // A joined thread's host handle is gone: detaching it would touch a freed thread.
        if (thread->detached != 0 || thread->joined != 0) {
            return kErrorInvalid;
        }
        thread->detached = 1;
        // Before its host handle is published the creator passes the detach on (see
        // CreateGuestThread); an adopted thread's host thread is its owner's.
        if (thread->adopted != 0 || thread->host_set == 0) {
            return kOk;
        }
    }
    ::pthread_detach(thread->host);
    return kOk;
}

void scePthreadExit(u64 value) {
    GuestThread* const thread = GetCurrentGuestThread();
    if (thread->adopted != 0) {
        StopProcess("STOP: pthread_exit on host-owned/main thread\n");
    }
    thread->exit_value = value;
    std::longjmp(thread->exit_jump, 1);
}

s32 scePthreadYield() {
    sched_yield();
    return kOk;
}

s32 scePthreadGetprio(ScePthread thread, s32* priority) {
    return GetThreadField(thread, priority, [](const GuestThread& t) { return t.attr.priority; });
}

s32 scePthreadSetprio(ScePthread thread, s32 priority) {
    return WithThread(thread, &priority, [&](GuestThread& t) {
        t.attr.priority = priority;
        return kOk;
    });
}

s32 scePthreadSetaffinity(ScePthread thread, u64 mask) {
    return WithThread(thread, &mask, [&](GuestThread& t) {
        t.attr.affinity = mask;
        return kOk;
    });
}

s32 scePthreadGetaffinity(ScePthread thread, u64* mask) {
    return GetThreadField(thread, mask, [](const GuestThread& t) { return t.attr.affinity; });
}

s32 scePthreadRename(ScePthread thread, const char* name) {
    const s32 result = WithThread(thread, name, [](GuestThread&) { return kOk; });
    if (result == kOk) {
        SetGuestThreadName(thread, name); // records are never freed: the handle stays good
    }
    return result;
}

s32 scePthreadGetname(ScePthread thread, char* out) {
    char name[kGuestThreadNameSize];
    const s32 result = WithThread(thread, out, [&](GuestThread& t) {
        std::memcpy(name, t.name, kGuestThreadNameSize);
        return kOk;
    });
    if (result == kOk) {
        std::memcpy(out, name, kGuestThreadNameSize);
    }
    return result;
}

s32 scePthreadEqual(ScePthread a, ScePthread b) {
    return a == b ? 1 : 0;
}

s32 scePthreadGetthreadid() {
    return GetCurrentGuestThread()->serial;
}

s32 scePthreadCancel(ScePthread thread) {
    std::printf("Runtime: scePthreadCancel(%p) ignored\n", static_cast<void*>(thread));
    return kOk;
}

s32 _sceKernelSetThreadDtors(void (*hook)()) {
    thread_exit_hook.store(hook, std::memory_order_release);
    return kOk;
}

s32 _sceKernelSetThreadAtexitCount() {
    return kOk;
}

// ---- attributes ----

s32 scePthreadAttrInit(ScePthreadAttr* attr) {
    if (attr == nullptr) {
        return kErrorInvalid;
    }
    auto* const object = static_cast<GuestThreadAttr*>(std::calloc(1, sizeof(GuestThreadAttr)));
    if (object == nullptr) {
        return kErrorNoMemory;
    }
    SetDefaultThreadAttributes(*object);
    object->inherit = 4;
    object->guard_size = 4096;
    ThreadRegistry& registry = GetThreadRegistry();
    {
        std::scoped_lock lock{registry.mutex};
        object->link = registry.attrs;
        registry.attrs = object;
    }
    *attr = object;
    return kOk;
}

s32 scePthreadAttrDestroy(ScePthreadAttr* attr) {
    if (attr == nullptr) {
        return kErrorInvalid;
    }
    GuestThreadAttr* const object = *attr;
    ThreadRegistry& registry = GetThreadRegistry();
    {
        std::scoped_lock lock{registry.mutex};
        if (object == nullptr || !registry.IsAttrLocked(object)) {
            return kErrorInvalid;
        }
        for (GuestThreadAttr** link = &registry.attrs; *link != nullptr; link = &(*link)->link) {
            if (*link == object) {
                *link = object->link;
                break;
            }
        }
        object->magic = 0;
    }
    std::free(object);
    *attr = nullptr;
    return kOk;
}

s32 scePthreadAttrGet(ScePthread thread, ScePthreadAttr* attr) {
    if (attr == nullptr || thread == nullptr) {
        return kErrorInvalid;
    }
    ThreadRegistry& registry = GetThreadRegistry();
    // Held over the host stack query as well: a detached thread cannot pass its exit step, after
    // which its host handle is given back, while the query still reads that handle. The query
    // itself never waits for another thread; only a query made while the creator is still inside
    // pthread_create first waits (with the lock released) for the host handle.
    std::unique_lock lock{registry.mutex};
    if (registry.IsThreadLocked(thread)) {
        WaitForHostHandleLocked(registry, lock, thread);
    }
    GuestThreadAttr* const object = *attr;
    if (object == nullptr || !registry.IsAttrLocked(object)) {
        return kErrorInvalid;
    }
    if (!registry.IsThreadLocked(thread)) {
        return kErrorSrch;
    }
    // The host handle of a joined thread, or of a detached or adopted one that has ended, is gone.
    const bool host_alive =
        thread->joined == 0 &&
        !(thread->exited != 0 && (thread->detached != 0 || thread->adopted != 0));
    GuestThreadAttr* const link = object->link;
    *object = thread->attr;
    object->link = link;
    object->magic = kGuestThreadAttrMagic;
    object->detach_state = thread->detached;
    pthread_attr_t host_attr;
    if (host_alive && pthread_getattr_np(thread->host, &host_attr) == 0) {
        void* stack_address = nullptr;
        std::size_t stack_size = 0;
        if (pthread_attr_getstack(&host_attr, &stack_address, &stack_size) == 0) {
            object->stack_address = reinterpret_cast<u64>(stack_address);
            if (stack_size != 0) {
                object->stack_size = stack_size;
            }
        }
        pthread_attr_destroy(&host_attr);
    }
    return kOk;
}

s32 scePthreadAttrGetaffinity(const ScePthreadAttr* attr, u64* mask) {
    return GetAttrField(attr, mask, [](const GuestThreadAttr& a) { return a.affinity; });
}

s32 scePthreadAttrSetstacksize(ScePthreadAttr* attr, u64 size) {
    return SetAttrField(attr, size >= kMinimumAttrStackSize,
                        [&](GuestThreadAttr& a) { a.stack_size = size; });
}

s32 scePthreadAttrGetstacksize(const ScePthreadAttr* attr, u64* size) {
    return GetAttrField(attr, size, [](const GuestThreadAttr& a) { return a.stack_size; });
}

s32 scePthreadAttrSetdetachstate(ScePthreadAttr* attr, u32 state) {
    return SetAttrField(attr, state <= 1, [&](GuestThreadAttr& a) { a.detach_state = state; });
}

s32 scePthreadAttrGetdetachstate(const ScePthreadAttr* attr, s32* state) {
    return GetAttrField(attr, state,
                        [](const GuestThreadAttr& a) { return static_cast<s32>(a.detach_state); });
}

s32 scePthreadAttrSetschedpolicy(ScePthreadAttr* attr, u32 policy) {
    return SetAttrField(attr, policy >= 1 && policy <= 3,
                        [&](GuestThreadAttr& a) { a.policy = policy; });
}

s32 scePthreadAttrSetschedparam(ScePthreadAttr* attr, const s32* param) {
    return SetAttrField(attr, param != nullptr, [&](GuestThreadAttr& a) { a.priority = *param; });
}

s32 scePthreadAttrGetschedparam(const ScePthreadAttr* attr, s32* param) {
    return GetAttrField(attr, param, [](const GuestThreadAttr& a) { return a.priority; });
}

s32 scePthreadAttrSetaffinity(ScePthreadAttr* attr, u64 mask) {
    return SetAttrField(attr, true, [&](GuestThreadAttr& a) { a.affinity = mask; });
}

s32 scePthreadAttrSetinheritsched(ScePthreadAttr* attr, u32 inherit) {
    return SetAttrField(attr, inherit == 0 || inherit == 4,
                        [&](GuestThreadAttr& a) { a.inherit = inherit; });
}

s32 scePthreadAttrSetguardsize(ScePthreadAttr* attr, u64 size) {
    return SetAttrField(attr, true, [&](GuestThreadAttr& a) { a.guard_size = size; });
}

s32 scePthreadAttrGetstack(const ScePthreadAttr* attr, void** address, u64* size) {
    u64 stack_address = 0;
    u64 stack_size = 0;
    const s32 result = WithAttr(attr, [&](GuestThreadAttr& a) {
        if (address == nullptr || size == nullptr) {
            return kErrorInvalid;
        }
        stack_address = a.stack_address;
        stack_size = a.stack_size;
        return kOk;
    });
    if (result == kOk) {
        *address = reinterpret_cast<void*>(stack_address);
        *size = stack_size;
    }
    return result;
}

s32 pthread_attr_init(ScePthreadAttr* attr) {
    return PosixResult(scePthreadAttrInit(attr));
}

s32 pthread_attr_destroy(ScePthreadAttr* attr) {
    return PosixResult(scePthreadAttrDestroy(attr));
}

s32 pthread_attr_setdetachstate(ScePthreadAttr* attr, u32 state) {
    return PosixResult(scePthreadAttrSetdetachstate(attr, state));
}

s32 pthread_attr_setstacksize(ScePthreadAttr* attr, u64 size) {
    return PosixResult(scePthreadAttrSetstacksize(attr, size));
}

s32 pthread_attr_setschedparam(ScePthreadAttr* attr, const s32* param) {
    return PosixResult(scePthreadAttrSetschedparam(attr, param));
}

} // namespace Libraries::Kernel
