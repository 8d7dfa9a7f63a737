/*
 * Collects counters from the runtime's services and prints them as a fixed block of text. Small
 * adapter functions turn each service's statistics structure into a StatsValues, whose positions
 * must match the order in which PrintRuntimeStats prints them. RegisterRuntimeStatistics stores
 * the adapters in a static table indexed by StatsLine, and PrintRuntimeStats fetches each line
 * through that table. The table entries are atomic, so a source can be replaced while another
 * thread prints.
 */
#include "runtime/runtime_stats.h"

#include <atomic>
#include <cstdio>

#include "core/memory/memory_manager.h"
#include "runtime/guest_crt.h"
#include "runtime/libraries/ajm/ajm.h"
#include "runtime/libraries/app_content/app_content.h"
#include "runtime/libraries/audio_out/audio_out.h"
#include "runtime/libraries/files/file_system.h"
#include "runtime/libraries/kernel/cond.h"
#include "runtime/libraries/kernel/event_flag.h"
#include "runtime/libraries/kernel/guest_thread.h"
#include "runtime/libraries/kernel/misc.h"
#include "runtime/libraries/kernel/mutex.h"
#include "runtime/libraries/kernel/rwlock.h"
#include "runtime/libraries/kernel/semaphore.h"
#include "runtime/libraries/pad/pad.h"
#include "runtime/libraries/save_data/save_data.h"

namespace Runtime {

namespace {

namespace K = Libraries::Kernel;

// Count is the last enumerator, so it equals the number of real lines (17) and sizes the table by
// itself when a line is added before it.
constexpr std::size_t LineCount = static_cast<std::size_t>(StatsLine::Count);

std::array<std::atomic<StatsSource>, LineCount>& Sources() {
    // Value initialisation makes each entry null, which Read takes as "no source yet".
    static std::array<std::atomic<StatsSource>, LineCount> sources{};
    return sources;
}

StatsValues Read(StatsLine line) {
    // The pointer is loaded once, so the null test and the call use the same value even if
    // SetStatsSource clears the entry in between. A source can therefore still run once just after
    // it was removed.
    const StatsSource source = Sources()[static_cast<std::size_t>(line)].load();
    return source != nullptr ? source() : StatsValues{};
}

StatsValues CRuntimeValues() {
    const GuestCrt::Statistics s = GuestCrt::GetStatistics();
    // The order of these values is the contract with the printing code: position 0 becomes n(0)
    // there, and so on. Positions left out, here the fifth, stay zero.
    return {{s.init_env, s.atexit, s.cxa_atexit, s.registered_handlers}, {}};
}

StatsValues StaticGuardValues() {
    const GuestCrt::Statistics s = GuestCrt::GetStatistics();
    return {{s.guards_acquired, s.guards_released}, {}};
}

StatsValues MemoryOperationValues() {
    return {{GuestCrt::GetStatistics().memory_operations}, {}};
}

StatsValues DirectMemoryValues() {
    // The direct and flexible memory lines each take their own snapshot, so allocations made
    // between the two reads can show in one line and not in the other.
    const auto s = Core::MemoryManager::Instance().StatisticsSnapshot();
    return {{s.direct_allocations, s.direct_maps, s.direct_live_bytes, s.budget}, {}};
}

StatsValues FlexibleMemoryValues() {
    const auto s = Core::MemoryManager::Instance().StatisticsSnapshot();
    return {{s.flexible_maps, s.flexible_in_use, s.protects, s.queries, s.regions}, {}};
}

StatsValues GuestThreadValues() {
    const K::GuestThreadStatistics s = K::GetGuestThreadStatistics();
    return {{s.created, s.exited, s.joined}, {}};
}

StatsValues MutexValues() {
    const K::MutexStatistics s = K::GetMutexStatistics();
    return {{s.created, s.locks, s.unlocks}, {}};
}

StatsValues CondValues() {
    const K::CondStatistics s = K::GetCondStatistics();
    return {{s.created, s.waits, s.wakeups}, {}};
}

StatsValues RwlockValues() {
    const K::RwlockStatistics s = K::GetRwlockStatistics();
    return {{s.created, s.reads, s.writes, s.unlocks}, {}};
}

StatsValues SemaphoreValues() {
    const K::SemaphoreStatistics s = K::GetSemaphoreStatistics();
    return {{s.created, s.deleted, s.acquired, s.signals, s.timeouts}, {}};
}

StatsValues AjmValues() {
    const Libraries::Ajm::AjmStatistics s = Libraries::Ajm::GetAjmStatistics();
    return {{s.batches, s.jobs, s.frames_decoded}, {}};
}

StatsValues AudioOutValues() {
    const Libraries::AudioOut::AudioOutStatistics s = Libraries::AudioOut::GetAudioOutStatistics();
    return {{s.ports_opened, s.buffers_output}, {}};
}

StatsValues AppContentValues() {
    const Libraries::AppContent::AppContentStatistics s =
        Libraries::AppContent::GetAppContentStatistics();
    return {{s.references, s.initialized, s.parameter_queries, s.list_queries}, {}};
}

StatsValues SaveDataValues() {
    const Libraries::SaveData::SaveDataStatistics s = Libraries::SaveData::GetSaveDataStatistics();
    return {{s.mounts, s.memory_writes}, {}};
}

StatsValues FileValues() {
    // Bytes read sits at position 2, between the read and write counts, because the line prints it
    // in parentheses after the reads.
    const Libraries::Files::FileStatistics s = Libraries::Files::GetFileSystem().Statistics();
    return {{s.opened, s.reads, s.bytes_read, s.writes, s.not_found}, {}};
}

StatsValues PadValues() {
    // The one adapter that fills `text` as well as a number.
    return {{Libraries::Pad::PadReads()}, Libraries::Pad::PadGamepadName()};
}

StatsValues EventFlagValues() {
    const K::EventFlagStatistics s = K::GetEventFlagStatistics();
    return {{s.created, s.deleted, s.sets, s.waits, s.timeouts}, {}};
}

} // namespace

void SetStatsSource(StatsLine line, StatsSource source) {
    // `line` must be one of the real lines: Count would index one past the end of the table.
    Sources()[static_cast<std::size_t>(line)].store(source);
}

void PrintRuntimeStats() {
    using ul = unsigned long;
    using ull = unsigned long long;
    using u = unsigned;
    // One StatsValues is reused for the whole block, and each Read overwrites the previous line's
    // values, so a line has to be printed before the next Read.
    StatsValues v = Read(StatsLine::CRuntime);
    // Captures `v` by reference, so the same lambda follows each reassignment: after the Mutexes
    // read, n(1) is the lock count. The cast gives the argument the type that %zu expects.
    auto n = [&v](std::size_t i) { return static_cast<std::size_t>(v.numbers[i]); };
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
                n(0), n(1), n(2), n(3));
    v = Read(StatsLine::StaticGuards);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", n(0), n(1));
    v = Read(StatsLine::GuestThreads);
    std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", n(0), n(1), n(2));
    v = Read(StatsLine::Mutexes);
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", n(0), n(1), n(2));
    v = Read(StatsLine::ConditionVariables);
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n", n(0), n(1),
                n(2));
    v = Read(StatsLine::Rwlocks);
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", n(0), n(1),
                n(2), n(3));
    v = Read(StatsLine::Semaphores);
    std::printf(
        "Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n",
        n(0), n(1), n(2), n(3), n(4));
    v = Read(StatsLine::EventFlags);
    std::printf(
        "Runtime: event flags created=%zu, deleted=%zu, sets=%zu, waits=%zu, timeouts=%zu\n", n(0),
        n(1), n(2), n(3), n(4));
    v = Read(StatsLine::AppContent);
    // These four go through unsigned to match %u, which keeps the low 32 bits: a count of
    // 4294967297 would print as 1.
    std::printf("Runtime: AppContent references=%u, initialized=%u, parameter queries=%u, list "
                "queries=%u\n",
                static_cast<u>(v.numbers[0]), static_cast<u>(v.numbers[1]),
                static_cast<u>(v.numbers[2]), static_cast<u>(v.numbers[3]));
    v = Read(StatsLine::DirectMemory);
    // Counts use %zu and byte amounts %lu; printf does not convert its arguments, so each cast has
    // to change together with its format specifier.
    std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%lu, budget=%lu\n", n(0),
                n(1), static_cast<ul>(v.numbers[2]), static_cast<ul>(v.numbers[3]));
    v = Read(StatsLine::FlexibleMemory);
    std::printf("Runtime: flexible maps=%zu, in use=%lu, protects=%zu, queries=%zu, regions=%zu\n",
                n(0), static_cast<ul>(v.numbers[1]), n(2), n(3), n(4));
    v = Read(StatsLine::Ajm);
    std::printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n", n(0), n(1),
                n(2));
    v = Read(StatsLine::AudioOut);
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n", n(0), n(1));
    v = Read(StatsLine::Pad);
    // The c_str pointer stays valid for the call because `v` owns the text until the next
    // assignment.
    std::printf("Runtime: pad reads=%zu, gamepad=%s\n", n(0),
                v.text.empty() ? "none" : v.text.c_str());
    v = Read(StatsLine::SaveData);
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu\n", n(0), n(1));
    v = Read(StatsLine::Files);
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                n(0), n(1), static_cast<ull>(v.numbers[2]), n(3), n(4));
    v = Read(StatsLine::MemoryOperations);
    std::printf("Runtime: memory operations=%zu\n", n(0));
}

void RegisterRuntimeStatistics() {
    // The order of these calls does not matter, since each one writes its own table entry; the
    // printed order comes from PrintRuntimeStats. A new line needs an enumerator, an adapter, a
    // registration here and a print statement there.
    SetStatsSource(StatsLine::CRuntime, CRuntimeValues);
    SetStatsSource(StatsLine::StaticGuards, StaticGuardValues);
    SetStatsSource(StatsLine::GuestThreads, GuestThreadValues);
    SetStatsSource(StatsLine::Mutexes, MutexValues);
    SetStatsSource(StatsLine::ConditionVariables, CondValues);
    SetStatsSource(StatsLine::Rwlocks, RwlockValues);
    SetStatsSource(StatsLine::Semaphores, SemaphoreValues);
    SetStatsSource(StatsLine::EventFlags, EventFlagValues);
    SetStatsSource(StatsLine::Ajm, AjmValues);
    SetStatsSource(StatsLine::AudioOut, AudioOutValues);
    SetStatsSource(StatsLine::Files, FileValues);
    SetStatsSource(StatsLine::AppContent, AppContentValues);
    SetStatsSource(StatsLine::DirectMemory, DirectMemoryValues);
    SetStatsSource(StatsLine::FlexibleMemory, FlexibleMemoryValues);
    SetStatsSource(StatsLine::SaveData, SaveDataValues);
    SetStatsSource(StatsLine::Pad, PadValues);
    SetStatsSource(StatsLine::MemoryOperations, MemoryOperationValues);
    // Installed last, so a dump that arrives through this hook finds the sources above already in
    // place.
    K::SetStatisticsDump(PrintRuntimeStats);
}

} // namespace Runtime
