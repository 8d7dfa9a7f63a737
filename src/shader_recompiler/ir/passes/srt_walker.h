#pragma once

// The shader-resource-table walker: host x86-64 code, generated per shader from its flattened
// constant reads, that copies each read's dword from guest memory into the flat buffer.
//
// What guest data decides is limited to immediates and to which of a fixed set of instruction
// templates is emitted; VerifySrtWalker checks exactly that on the bytes, so a walker from any
// source (the generator, the pipeline cache's stored copy) runs only when it holds.
//
// Walkers live in one process-wide code area: a memory file mapped twice, writable for the
// generator and the fault patcher, executable for the callers, never both in one view. A load of
// guest memory that faults inside a walker is patched into a clear of its destination, so the
// dword reads as 0 on this and every later run.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>

#include <Zydis/Zydis.h>
#include <xbyak/xbyak.h>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"

namespace Shader::Optimization {

/// Outcome of a walker check: empty `reason` when the code is acceptable.
struct SrtWalkerCheck {
    std::string reason;
    std::size_t offset{}; ///< byte offset of the instruction refused
    [[nodiscard]] bool Ok() const { return reason.empty(); }
};

/// Decodes `code` (a whole walker that starts on an 8-byte boundary) and accepts it only when
/// every instruction is one of the walker's templates, the last one is its one ret and there is
/// no other control flow, every store goes to [rsi + 4s] with 16 <= s < flatbuf_size_dw, reads of
/// the flat buffer stay below flatbuf_size_dw, the stack is balanced and never read below its
/// entry, and no load of guest memory straddles an aligned 8-byte word.
[[nodiscard]] SrtWalkerCheck VerifySrtWalker(std::span<const u8> code, u32 flatbuf_size_dw);

class WalkerCodeArea {
public:
    static constexpr std::size_t DEFAULT_SIZE = 0x2000000;

    /// Maps `size` bytes (a multiple of the page size) twice. Stops the process when the host
    /// refuses the memory file or a mapping.
    explicit WalkerCodeArea(std::size_t size = DEFAULT_SIZE);
    ~WalkerCodeArea();
    WalkerCodeArea(const WalkerCodeArea&) = delete;
    WalkerCodeArea& operator=(const WalkerCodeArea&) = delete;

    /// Held by every append: a generation, or the cache's restore of a stored walker.
    std::mutex lock;

    /// The generator writing into the writable view (with `lock` held).
    [[nodiscard]] Xbyak::CodeGenerator& Generator() { return generator_; }

    /// Pads to the next 8-byte boundary and returns the write position there (`lock` held).
    std::size_t BeginWalker();
    /// Drops everything written after `position` (`lock` held).
    void Rollback(std::size_t position);
    /// Makes the bytes written so far visible to the fault handler (`lock` held).
    void Publish();

    /// Appends a stored walker (`lock` held): the bytes go to the next 8-byte boundary and are
    /// kept only when VerifySrtWalker accepts them for `flatbuf_size_dw`; returns the entry, or
    /// null (with the refusal in `check`) when they were refused or do not fit.
    SrtWalker Append(std::span<const u8> code, u32 flatbuf_size_dw, SrtWalkerCheck& check);

    /// The executable address of write position `position`.
    [[nodiscard]] const u8* ExecAddress(std::size_t position) const {
        return exec_ + position;
    }
    /// Whether `address` lies in the executable bytes published so far. Async-signal-safe.
    [[nodiscard]] bool Contains(u64 address) const;

    /// Patches the faulting walker load at `ip` (inside the area) into a clear of its
    /// destination. True when the load is patched (now or by another thread before). Called
    /// from the fault handler: allocates nothing, takes no lock, formats nothing.
    bool PatchFault(u64 ip, u64 fault_address);

    /// Loads patched so far.
    [[nodiscard]] u64 PatchCount() const { return patch_count_.load(std::memory_order_relaxed); }

    /// Whether generated walkers are checked with VerifySrtWalker (on in debug builds).
    std::atomic<bool> verify_generated;

private:
    std::size_t size_;
    int fd_{-1};
    u8* writable_{};
    u8* exec_{};
    Xbyak::CodeGenerator generator_;
    std::atomic<std::size_t> published_{};
    std::atomic<u64> patch_count_{};
    ZydisDecoder decoder_{};
    bool warn_patches_{};
    // "GPU [Render.Recompiler] <Warning> file:line function: ", made before any fault.
    char warning_prefix_[160]{};
    std::size_t warning_prefix_size_{};
};

/// The process's code area, made on first use; from then on SrtWalkerSignalHandler covers it
/// (registered under key 1 of the fault-handler registry).
WalkerCodeArea& GetWalkerCodeArea();

/// The host fault handler of walker code: the saved machine context (a ucontext_t) and the fault
/// address. Returns nonzero when the fault was a walker load that is now patched; faults
/// elsewhere are left to the other handlers.
u8 SrtWalkerSignalHandler(void* context, void* fault_address);

/// Generates the walker of the pass run in `state` into `area` (the process's by default):
/// hands out the slots of the reads it reaches and sets the Info's `srt_walker`,
/// `srt_walker_size` and `flatbuf_size_dw`. Shaders beyond the walker's bounds (more than 65,519
/// slots, a root pointer in user-data dwords past 14, an immediate offset of 2^29 dwords or more)
/// stop the process before any code is emitted. A full area throws std::runtime_error after the
/// area is rolled back to where the walker began.
void GenerateSrtProgram(Info& info, FlattenState& state);
void GenerateSrtProgram(Info& info, FlattenState& state, WalkerCodeArea& area);

/// Emits code that leaves the 32-bit value of `value` (an instruction result) in `dst`, computed
/// from the user data and the slots copied so far (through rsi); true when it could. On false
/// some code may have been emitted: it only wrote scratch registers and kept the stack balanced.
bool ComputeOffset(Xbyak::CodeGenerator& code, const Xbyak::Reg32& dst, FlattenState& state,
                   const IR::Value& value);

} // namespace Shader::Optimization
