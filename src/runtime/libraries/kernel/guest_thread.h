#pragma once

// Guest thread identity: the record behind a console thread handle, the console thread-attribute
// object, and the static TLS block with its thread control block (TCB) that the GS base of every
// thread running game code points at.
//
// Every host thread that runs game code has a `GuestThread`: threads the game creates get one at
// creation, other host threads (the main thread, service threads) are adopted on first use.
// Records are never freed, so a thread handle stays valid for the life of the process.
//
// TLS block layout (n = eboot TLS memory size rounded up to its alignment):
//   [0, initialised size)   copy of the eboot TLS image
//   [initialised size, n)   zero
//   [n, n + 256)            TCB: word 0 its own address, word 1 the shared dynamic-thread-vector
//                           block, word 2 the GuestThread record; the rest zero
// Guest code finds its static TLS at negative offsets from GS and its record at GS:16. Host code
// never relies on GS (the host C library keeps its own TLS in FS).

#include <csetjmp>

#include <pthread.h>

#include "common/types.h"

namespace Libraries::Kernel {

/// "RTTA" read as a little-endian u32: marks a live attribute object.
inline constexpr u32 kGuestThreadAttrMagic = 0x41545452;
inline constexpr u64 kGuestTcbSize = 256;
inline constexpr std::size_t kGuestThreadNameSize = 32;

/// The object behind a console thread-attribute handle (the game holds a pointer to it).
struct GuestThreadAttr {
    u32 magic;
    u32 detach_state; ///< 0 joinable, 1 detached
    u32 policy;       ///< 1..3
    s32 priority;
    u32 inherit; ///< 0 or 4, stored only
    u64 stack_size;
    u64 guard_size; ///< stored and copied only
    u64 affinity;   ///< stored only
    u64 stack_address;
    GuestThreadAttr* link; ///< next live object on the attribute list
};

using GuestThreadEntry = u64 (*)(u64 argument);

/// The record behind a console thread handle. Flags are read and written under the registry
/// lock, except by the thread the record belongs to for its own fields before it is published.
struct GuestThread {
    u64 tcb;
    u64 tls_block;
    pthread_t host;
    GuestThreadEntry entry;
    u64 argument;
    u64 exit_value;
    GuestThreadAttr attr; ///< embedded copy; its link is always null
    char name[kGuestThreadNameSize];
    u32 detached;
    u32 exited;
    u32 joined;
    u32 adopted; ///< a host thread the runtime adopted; never joined or exited through here
    /// `host` holds the host thread (set under the registry lock once pthread_create returned;
    /// at once for adopted threads). Readers of `host` wait for it on the registry's condition.
    u32 host_set;
    s32 serial;
    std::jmp_buf exit_jump;
    GuestThread* link; ///< next record on the thread list
};

/// The eboot's static TLS template. Alignment 0 is taken as 16.
struct GuestTls {
    u64 image_address;
    u64 initialized_size;
    u64 memory_size;
    u64 alignment;
};

/// Records the template every later TLS block is built from. Called once at start-up on the main
/// thread, before any guest thread exists.
void SetGuestTlsTemplate(const GuestTls& tls);
GuestTls GetGuestTlsTemplate();

/// Builds the calling host thread's TLS block and TCB for `thread`, assigns its serial, sets the
/// GS base to the TCB and makes `thread` the caller's current record. Ends the process when the
/// block cannot be allocated (status 1) or GS cannot be set (status 21).
void SetupGuestTls(GuestThread* thread);

/// The calling host thread's record, adopting the thread (name "host") on first use.
GuestThread* GetCurrentGuestThread();

/// Adopts the calling host thread like GetCurrentGuestThread and names its record "zq:hle" (the
/// host thread keeps the name its creator gave it). The runtime installs it as the adopter of
/// the library workers (Libraries::Kernel::Thread).
void AdoptAsHleThread();

/// The caller's record without adopting; null when the thread has none yet.
GuestThread* PeekCurrentGuestThread();

/// Stores `name` in the record (cut to 31 characters); when the record is the caller's own, the
/// host thread name becomes its first 15 characters as well.
void SetGuestThreadName(GuestThread* thread, const char* name);

/// True when `thread` is the address of a record on the thread list.
bool IsGuestThread(const GuestThread* thread);

/// Creates a guest thread running entry(argument). `attr` may be null (defaults); `name` null
/// means "guest". Returns 0 or a console error code; *thread is set before the thread starts.
s32 CreateGuestThread(GuestThread** thread, GuestThreadAttr* const* attr, GuestThreadEntry entry,
                      u64 argument, const char* name);

/// The statistics counters, read together under the registry lock; "created" counts only
/// threads made by CreateGuestThread.
struct GuestThreadStatistics {
    u64 created;
    u64 exited;
    u64 joined;
};
GuestThreadStatistics GetGuestThreadStatistics();

} // namespace Libraries::Kernel
