#pragma once

// Host stand-ins for the console C run time's process-level services, bound to the game by name:
// exit handlers and their finalisation, static-initialisation guards, the stack-protector
// failure, counted memory functions, the process-parameter query and announcement stubs.
//
// The functions keep the console names inside their own namespace, so the host C library's
// functions of the same names stay reachable unqualified elsewhere. Any guest thread may call.

#include <cstddef>

#include "common/types.h"

namespace Runtime::GuestCrt {

// ---- exit handlers ----

inline constexpr std::size_t kExitHandlerInitialCapacity = 64;
inline constexpr std::size_t kExitHandlerMaxCapacity = 1048576;

/// Registers a handler called with no argument: 0, or -1 for a null function or a full list.
int atexit(void (*function)());
/// Registers function(argument) owned by the module `handle`: 0, or -1 as for atexit.
int __cxa_atexit(void (*function)(void*), void* argument, void* handle);
/// Runs the active handlers of module `handle` (all active ones for null), newest first, each
/// exactly once; handlers registered meanwhile run too. Never holds the list lock while a
/// handler runs.
void __cxa_finalize(void* handle);

// ---- static-initialisation guards ----

/// 1 when the caller must initialise the guarded object, 0 when it is already done. Waits
/// (yielding) while another thread initialises it; re-entry by the same thread stops the run.
int __cxa_guard_acquire(u64* guard);
void __cxa_guard_release(u64* guard);
/// Gives up an initialisation: the guard can be acquired again by any thread.
void __cxa_guard_abort(u64* guard);

/// "STOP: guest stack protector detected corruption", status 22.
[[noreturn]] void __stack_chk_fail();

// ---- counted memory functions ----

void* memset(void* destination, int value, std::size_t size);
void* memcpy(void* destination, const void* source, std::size_t size);
void* memmove(void* destination, const void* source, std::size_t size);
int memcmp(const void* a, const void* b, std::size_t size);

// ---- queries and announcements ----

int _init_env();
/// The process parameters' address; 0 until the linked modules were set up.
u64 sceKernelGetProcParam();
void SetProcessParamAddress(u64 address);
int _sceKernelRtldSetApplicationHeapAPI(const void* table);
s32 sceLibcHeapGetTraceInfo(void* record);

/// The counters of the statistics block. The guard, memory and registration counters are read
/// atomically; the list length under the list lock.
struct Statistics {
    u64 init_env;
    u64 atexit;
    u64 cxa_atexit;
    u64 registered_handlers;
    u64 guards_acquired;
    u64 guards_released;
    u64 memory_operations;
};
Statistics GetStatistics();

} // namespace Runtime::GuestCrt
