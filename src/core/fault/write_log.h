#pragma once

// The write log: a ring of the last 1,048,576 writes that the GPU layer and the memory services
// made into guest memory, and a small ring of the writes that stored the marker value
// 0x5300000000. The writers decide on their own whether to record; the fault report dumps both
// rings when ZQ_WRITE_LOG asks for it, to show who wrote the memory a faulting thread used.

#include "common/types.h"

namespace Core {

enum class WriteKind : u32 {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    EopDecoded = 3,
    WriteDataDecoded = 4,
    EosDecoded = 5,
};

/// One record (40 bytes, little-endian as it sits in memory).
struct WriteLogRecord {
    u64 address;   ///< guest address written
    u64 size;      ///< number of bytes written
    u8 data[8];    ///< the first min(size, 8) bytes written, zero-filled
    u64 timestamp; ///< time-stamp counter at the write
    u32 kind;      ///< WriteKind
    u32 thread_id; ///< host thread id of the writer
};
static_assert(sizeof(WriteLogRecord) == 40);

inline constexpr u64 WriteLogCapacity = 1048576;
inline constexpr u64 PatternLogCapacity = 256;
/// The marker value whose aligned stores the pattern log keeps.
inline constexpr u64 WriteLogPattern = 0x5300000000ULL;

/// Appends one record for a write of `size` bytes from `data` at guest address `address`; with
/// size <= 64, every aligned 8-byte word of the data equal to WriteLogPattern also adds a pattern
/// record. Any thread, lock-free; a concurrent reader may see a record being written.
void RecordGuestWrite(u64 address, const void* data, u64 size, u32 kind);

/// Name of a kind as the dump prints it ("?" for unknown kinds).
const char* WriteKindName(u32 kind);

/// Number of records ever appended to the write log / the pattern log.
u64 WriteLogCount();
u64 PatternLogCount();

/// Record n of a log (n below the count and not older than the capacity).
const WriteLogRecord& WriteLogAt(u64 n);
const WriteLogRecord& PatternLogAt(u64 n);

/// Prints the write-log analysis for the faulting context (a ucontext_t) to standard error:
/// registers, pattern records, the words around rax, and the records in the block around rax,
/// holding 0x53 words and near any of the registers. Memory around rax is read with
/// process_vm_readv, so an unmapped address shows as unreadable instead of faulting again.
/// Called from the fault handler: no allocation, output through write(2).
void DumpWriteLog(const void* context);

} // namespace Core
