#pragma once

// Kernel miscellany: process and argument queries, module queries that find no module, debug and
// unwinding requests that end the process, the Pro-model query and constant answers. Any thread.

#include "common/types.h"

namespace Libraries::Kernel {

/// The console's resource-usage record (144 bytes); only the two leading times are filled.
struct ConsoleRusage {
    s64 user_seconds;
    s64 user_microseconds;
    s64 system_seconds;
    s64 system_microseconds;
    s64 rest[14];
};
static_assert(sizeof(ConsoleRusage) == 144);

// ---- the runtime's statistics block ----

/// Installs the runtime's statistics dump, which the orderly ends below print before the process
/// goes. Until one is installed nothing is printed. Called once at start-up.
void SetStatisticsDump(void (*dump)());
void RunStatisticsDump();

// ---- Pro model ----

/// The process-wide Neo-mode switch (Common::NeoMode): 1 on the console's Pro model, else 0.
s32 sceKernelIsNeoMode();

// ---- constant answers ----

s32 getpagesize();
s32 getpid();
s32 getargc();
char** getargv();
s32 sceKernelIsAddressSanitizerEnabled();
inline constexpr auto& sceKernelGetSanitizerMallocReplaceExternal =
    sceKernelIsAddressSanitizerEnabled;
inline constexpr auto& sceKernelGetSanitizerNewReplaceExternal = sceKernelIsAddressSanitizerEnabled;
s32 sceKernelMlock(const void* address, u64 size);
s32 msync(void* address, u64 length, s32 flags);
s32 __elf_phdr_match_addr(void* program_header_info, u64 address);
s32 _is_signal_return(const s64* context);
void __pthread_cxa_finalize(void* handle);
s32 sceKernelInternalMemoryGetModuleSegmentInfo(void* info);
/// No module is known: 0x80020016 for flags above 2, 0x8002000E for a null info, else 0x80020003.
s32 sceKernelGetModuleInfoFromAddr(u64 address, s32 flags, void* info);
s32 sceKernelGetModuleInfoForUnwind(u64 address, s32 flags, void* info);
s32 sceKernelStopUnloadModule(s32 handle, u64 argument_size, const void* arguments, u32 flags,
                              const void* option, s32* result);
s32 sceKernelPrintBacktraceWithModuleInfo();

/// Zeroes the record and fills the host's user and system times for `who` (0 the process, 1 the
/// calling thread); otherwise guest errno 22 and -1.
s32 getrusage(s32 who, ConsoleRusage* usage);

// ---- process-ending requests ----

/// Prints the exit line and the statistics, then ends the process at once with `status`.
[[noreturn]] void _exit(s32 status);
/// "STOP: guest raised debug exception ...", the statistics, status 23.
[[noreturn]] void sceKernelDebugRaiseException(u32 code, u64 argument);
inline constexpr auto& sceKernelDebugRaiseExceptionOnReleaseMode = sceKernelDebugRaiseException;
/// Guest exception unwinding is not supported: a stop line, the statistics, status 23.
[[noreturn]] void sigreturn();
inline constexpr auto& __Ux86_64_setcontext = sigreturn;

} // namespace Libraries::Kernel

namespace Libraries::NpTrophy {

/// Reports the trophy on standard output; stores -1 (no platinum) when asked; returns 0.
s32 sceNpTrophyUnlockTrophy(s32 context, s32 handle, s32 trophy_id, s32* platinum_id);

} // namespace Libraries::NpTrophy
