/*
 * Records guest writes in a large ring, copies marker words found in small writes to a second
 * ring, and prints both for a fault. RecordGuestWrite claims a slot by raising a counter that is
 * never reset, so the counter modulo the capacity picks the slot and the counter alone tells how
 * much of a ring is filled. DumpWriteLog takes the registers from the signal context, prints the
 * pattern ring, then runs PrintMatching over the main ring once for each question it asks.
 */
#include "core/fault/write_log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <x86intrin.h>

#include "core/fault/own_memory.h"
#include "core/fault/signal_safe_print.h"

namespace Core {

namespace {

// The 40 MiB ring is an anonymous mapping made before main: zero-filled, and pages that were
// never written cost nothing, as static storage would. Static storage would also be scanned for
// pointers by a leak checker at every exit, all 40 MiB of it, in every process that links this.
WriteLogRecord* MapWriteLog() {
    void* ring = mmap(nullptr, WriteLogCapacity * sizeof(WriteLogRecord), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (ring == MAP_FAILED) {
        SignalSafePrint("Write log: cannot map its %llu-byte ring\n",
                        static_cast<unsigned long long>(WriteLogCapacity * sizeof(WriteLogRecord)));
        std::abort();
    }
    return static_cast<WriteLogRecord*>(ring);
}

WriteLogRecord* const write_log = MapWriteLog();
// Zero-filled static storage.
WriteLogRecord pattern_log[PatternLogCapacity];
std::atomic<u64> write_count{0};
std::atomic<u64> pattern_count{0};

// Zero means not asked yet; no Linux thread has id 0, so gettid runs once per thread.
thread_local u32 cached_thread_id = 0;

u32 ThreadId() {
    if (cached_thread_id == 0) {
        cached_thread_id = static_cast<u32>(gettid());
    }
    return cached_thread_id;
}

// A write shorter than 8 bytes leaves the upper bytes zero, so a 4-byte store of 0x53 reads back
// as 0x53.
u64 DataWord(const WriteLogRecord& record) {
    u64 word;
    std::memcpy(&word, record.data, sizeof(word));
    return word;
}

// Seconds between a record's time stamp and the dump, at the nominal 3 GHz counter rate.
double Age(u64 now, const WriteLogRecord& record) {
    return static_cast<double>(now - record.timestamp) / 3000000000.0;
}

void PrintRecord(const char* label, const WriteLogRecord& record, u64 now) {
    SignalSafePrint(
        "Write log: %s %s %#llx +%llu first %#llx tid %u, %.3f s before the fault\n", label,
        WriteKindName(record.kind), static_cast<unsigned long long>(record.address),
        static_cast<unsigned long long>(record.size),
        static_cast<unsigned long long>(DataWord(record)), record.thread_id, Age(now, record));
}

// Walks the write log from the newest record to the oldest still held and prints, with the
// label, up to `limit` records that `matches` accepts.
template <typename Match>
void PrintMatching(const char* label, u64 limit, u64 now, Match matches) {
    const u64 count = write_count.load(std::memory_order_acquire);
    // After 1,048,586 writes the oldest record still held is number 10, because numbers 0 to 9
    // have been overwritten.
    const u64 oldest = count > WriteLogCapacity ? count - WriteLogCapacity : 0;
    u64 printed = 0;
    // n stays one above the record it visits, so the unsigned counter can stop at zero without
    // wrapping.
    for (u64 n = count; n > oldest && printed < limit; --n) {
        const WriteLogRecord& record = write_log[(n - 1) % WriteLogCapacity];
        if (matches(record)) {
            PrintRecord(label, record, now);
            ++printed;
        }
    }
}

} // namespace

void RecordGuestWrite(u64 address, const void* data, u64 size, u32 kind) {
    WriteLogRecord record{};
    record.address = address;
    record.size = size;
    std::memcpy(record.data, data, std::min<u64>(size, sizeof(record.data)));
    record.timestamp = __rdtsc();
    record.kind = kind;
    record.thread_id = ThreadId();
    // Each writer gets its own number, so two writers meet in one slot only when their numbers are
    // a whole ring apart.
    const u64 n = write_count.fetch_add(1, std::memory_order_relaxed);
    write_log[n % WriteLogCapacity] = record;

    if (size > 64) {
        return;
    }
    // Address 0x1003 gives 5, so the first word looked at is the one at 0x1008. The unsigned wrap
    // does no harm, as 2^64 is a multiple of 8.
    const u64 first = (0 - address) % 8; // offset of the first 8-byte aligned word
    const u8* bytes = static_cast<const u8*>(data);
    // Only words that fit completely are read: with first 5 and size 16, k = 0 ends at byte 13 and
    // k = 1 would end at 21, so the loop stops.
    for (u64 k = 0; first + 8 * (k + 1) <= size; ++k) {
        u64 word;
        std::memcpy(&word, bytes + first + 8 * k, sizeof(word));
        if (word != WriteLogPattern) {
            continue;
        }
        // The copy keeps the size, time, kind and thread of the whole write; only the address and
        // data are narrowed to the matching word.
        WriteLogRecord pattern = record;
        pattern.address = address + first + 8 * k;
        std::memcpy(pattern.data, &WriteLogPattern, sizeof(pattern.data));
        const u64 p = pattern_count.fetch_add(1, std::memory_order_relaxed);
        pattern_log[p % PatternLogCapacity] = pattern;
    }
}

const char* WriteKindName(u32 kind) {
    // The kind is used as the index, so the order must follow the values of WriteKind, and a new
    // kind needs its name at the same position.
    static constexpr const char* names[] = {
        "backing", "WriteData", "fence", "EOP (decoded)", "WriteData (decoded)", "EOS (decoded)",
    };
    return kind < std::size(names) ? names[kind] : "?";
}

u64 WriteLogCount() {
    return write_count.load(std::memory_order_acquire);
}

u64 PatternLogCount() {
    return pattern_count.load(std::memory_order_acquire);
}

// The number is reduced modulo the capacity without a check, so one that is too old yields the
// newer record now in its slot.
const WriteLogRecord& WriteLogAt(u64 n) {
    return write_log[n % WriteLogCapacity];
}

const WriteLogRecord& PatternLogAt(u64 n) {
    return pattern_log[n % PatternLogCapacity];
}

void DumpWriteLog(const void* context) {
    // Read once, so that the printed ages all count back from the same moment.
    const u64 now = __rdtsc();
    const mcontext_t& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
    // rax must stay first: values follows this order, and values[0] is used as rax below.
    static constexpr struct {
        const char* name;
        int index;
    } registers[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
        {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r14", REG_R14}, {"r15", REG_R15},
    };
    u64 values[std::size(registers)];
    for (std::size_t i = 0; i < std::size(registers); ++i) {
        values[i] = static_cast<u64>(machine.gregs[registers[i].index]);
        SignalSafePrint("Write log: %s=%#llx\n", registers[i].name,
                        static_cast<unsigned long long>(values[i]));
    }

    const u64 patterns = pattern_count.load(std::memory_order_acquire);
    // Runs from oldest to newest, unlike PrintMatching: with 300 patterns recorded it starts at
    // number 44 and prints 256.
    for (u64 n = patterns > PatternLogCapacity ? patterns - PatternLogCapacity : 0; n < patterns;
         ++n) {
        PrintRecord("pattern", pattern_log[n % PatternLogCapacity], now);
    }

    // The words around rax; one that cannot be read is left out.
    const u64 rax = values[0];
    // 18 words of 8 bytes cover rax - 48 up to rax + 96, the same block the first filter below
    // uses.
    for (u64 address = rax - 48, i = 0; i < 18; ++i, address += 8) {
        u64 word;
        if (ReadOwnMemory(address, &word, sizeof(word)) == sizeof(word)) {
            SignalSafePrint("Write log: [%#llx] = %#llx\n",
                            static_cast<unsigned long long>(address),
                            static_cast<unsigned long long>(word));
        }
    }

    PrintMatching("in block", 200, now, [rax](const WriteLogRecord& record) {
        // Overlap of half-open ranges: for rax 0x1000 the block is 0xfd0 to 0x1060, and a write
        // that ends exactly at 0xfd0 or starts at 0x1060 is left out.
        return record.address < rax + 96 && record.address + record.size > rax - 48;
    });
    PrintMatching("value 0x53", 40, now, [](const WriteLogRecord& record) {
        const u64 word = DataWord(record);
        // Either 32-bit half may hold the value; the marker 0x5300000000 matches through its upper
        // half.
        return (word & 0xFFFFFFFFULL) == 0x53 || (word >> 32) == 0x53;
    });
    PrintMatching("near", 64, now, [&values](const WriteLogRecord& record) {
        return std::any_of(std::begin(values), std::end(values), [&record](u64 value) {
            // A register is near when it points into the write, or less than 4096 bytes before its
            // start or beyond its end.
            return record.address < value + 4096 && value < record.address + record.size + 4096;
        });
    });
    SignalSafePrint("Write log: %llu writes logged\n",
                    static_cast<unsigned long long>(write_count.load(std::memory_order_acquire)));
}

} // namespace Core
