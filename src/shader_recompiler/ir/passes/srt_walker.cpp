// The shader-resource-table walker: its code area, its generator and its fault patching.
//
// Walker calling convention (the C convention of SrtWalker): rdi holds the user-data pointer on
// entry and then the current table's address (pushed and popped around each pointer step, so it
// is back at its entry value at the end); rsi is the flat buffer and never changes; r10 is the
// loaded dword, the 48-bit mask and the computed offset; rcx and rdx are scratch of the offset
// code. All are scratch registers of the convention; a walker calls nothing, branches nowhere and
// writes only the flat buffer and its own stack. It refers to no absolute address, so its bytes
// may run anywhere in the area.

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "core/fault/fault_handler_registry.h"
#include "core/fault/signal_safe_print.h"
#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

/// Slots run from 16 up to 65,534, so that the counter and the flat-buffer size (one past the
/// last slot) both stay within 16 bits.
constexpr u32 MAX_SLOTS = 0xFFFF - NUM_USER_DATA;
/// An immediate dword offset k is encoded as the signed 32-bit displacement 4k.
constexpr u64 MAX_IMMEDIATE_OFFSET = u64{1} << 29;
/// A root pointer in user-data dwords r and r + 1: both must be among the 16.
constexpr u32 MAX_ROOT_REGISTER = NUM_USER_DATA - 2;

#ifdef NDEBUG
constexpr bool VERIFY_BY_DEFAULT = false;
#else
constexpr bool VERIFY_BY_DEFAULT = true;
#endif

std::atomic<WalkerCodeArea*> process_area{nullptr};

int CreateAreaFile(std::size_t size) {
    const int fd = memfd_create("zq-srt-walkers", MFD_CLOEXEC);
    ASSERT_MSG(fd >= 0, "No memory file for the walker code area: {}", std::strerror(errno));
    ASSERT_MSG(ftruncate(fd, static_cast<off_t>(size)) == 0,
               "Walker code area of {} bytes refused: {}", size, std::strerror(errno));
    return fd;
}

u8* MapAreaView(int fd, std::size_t size, int protection) {
    void* const view = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    ASSERT_MSG(view != MAP_FAILED, "Walker code area view refused: {}", std::strerror(errno));
    return static_cast<u8*>(view);
}

/// "0x" and the hexadecimal digits of `value` without leading zeros; returns the end.
char* AppendHex(char* out, u64 value) {
    *out++ = '0';
    *out++ = 'x';
    int shift = 60;
    while (shift > 0 && ((value >> shift) & 0xF) == 0) {
        shift -= 4;
    }
    for (; shift >= 0; shift -= 4) {
        *out++ = "0123456789abcdef"[(value >> shift) & 0xF];
    }
    return out;
}

char* AppendText(char* out, const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

/// The stop of the fault handler: the assertion line written without formatting, then the
/// GPU layer's stop.
[[noreturn]] void StopInSignalHandler(const char* message) {
    char line[256];
    char* out = AppendText(line, "GPU [Debug] <Critical> srt_walker.cpp SrtWalkerSignalHandler: ");
    out = AppendText(out, message);
    *out++ = '\n';
    Core::SignalSafeWrite(line, static_cast<unsigned long>(out - line));
    Common::GpuAssertFail();
}

/// Emits a load of guest memory so that it lies inside one aligned 8-byte word, padding with
/// one-byte nops before it when it would not: the fault patcher replaces it with one atomic
/// 8-byte store. Positions in the area have the alignment of addresses (the views are
/// page-aligned).
template <typename Emit>
void EmitGuestLoad(Xbyak::CodeGenerator& code, Emit emit) {
    const std::size_t start = code.getSize();
    emit();
    if (start / 8 == (code.getSize() - 1) / 8) {
        return;
    }
    code.setSize(start);
    while (code.getSize() % 8 != 0) {
        code.nop(1, false);
    }
    emit();
}

bool IsFlatRead(const Inst& inst) {
    return inst.GetOpcode() == Opcode::ReadConst || inst.GetOpcode() == Opcode::ReadConstBuffer;
}

/// Stops, before any code is emitted, on shaders the walker cannot serve: a root pointer past
/// the user data, an immediate offset whose displacement overflows, more slots than 16 bits
/// index.
void CheckWalkerBounds(const FlattenState& state) {
    u64 slots = 0;
    std::vector<const Inst*> pending;
    std::unordered_set<const Inst*> seen;
    for (const auto& [reg, root] : state.srt_roots) {
        ASSERT_MSG(reg <= MAX_ROOT_REGISTER,
                   "Table pointer in user-data dwords {} and {}: there are {} user-data dwords",
                   reg, reg + 1, NUM_USER_DATA);
        pending.push_back(root);
    }
    while (!pending.empty()) {
        const Inst* const pointer = pending.back();
        pending.pop_back();
        const auto list = state.pointer_users.find(const_cast<Inst*>(pointer));
        if (list == state.pointer_users.end() || !seen.insert(pointer).second) {
            continue;
        }
        for (const PointerUserList::Entry& entry : list->second.Entries()) {
            ++slots;
            ASSERT_MSG(!entry.offset.IsImmediate() || entry.offset.U32() < MAX_IMMEDIATE_OFFSET,
                       "Constant read at dword offset {:#x}: the walker reaches offsets below "
                       "{:#x}",
                       entry.offset.U32(), MAX_IMMEDIATE_OFFSET);
            pending.push_back(entry.read);
        }
    }
    ASSERT_MSG(slots <= MAX_SLOTS, "Shader needs {} flat-buffer slots; at most {} fit", slots,
               MAX_SLOTS);
}

struct WalkerEmitter {
    Xbyak::CodeGenerator& code;
    FlattenState& state;

    /// Leaves the table offset `offset` (an instruction result) in r10 as a byte offset with
    /// its upper half clear; false (logged) when it cannot be computed.
    bool ComputeByteOffset(const Value& offset) {
        if (!ComputeOffset(code, code.r10d, state, offset)) {
            LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
            return false;
        }
        code.shl(code.r10d, 2);
        code.mov(code.r10d, code.r10d);
        return true;
    }

    /// One pointer step: enters the table `pointer` leads to (it lies at `offset` of the
    /// current table), copies its flat reads into consecutive slots, then visits the tables its
    /// reads point to, depth first.
    void VisitPointer(const Value& offset, Inst* pointer) {
        auto& c = code;
        if (IsFlatRead(*pointer) && GetFlatbufOffset(*pointer) == 0) {
            return; // its own dword was not copied: the table address is unknown
        }
        c.push(c.rdi);
        if (offset.IsImmediate()) {
            const u32 displacement = 4 * offset.U32();
            EmitGuestLoad(c, [&] { c.mov(c.rdi, c.qword[c.rdi + displacement]); });
        } else {
            if (!ComputeByteOffset(offset)) {
                c.pop(c.rdi);
                return;
            }
            EmitGuestLoad(c, [&] { c.mov(c.rdi, c.qword[c.rdi + c.r10]); });
        }
        // A V#'s high dword carries other fields above the 48 address bits.
        c.mov(c.r10, 0xFFFF'FFFF'FFFFull);
        c.and_(c.rdi, c.r10);

        const auto list = state.pointer_users.find(pointer);
        ASSERT(list != state.pointer_users.end());
        const std::vector<PointerUserList::Entry> entries = list->second.Entries();
        for (const PointerUserList::Entry& entry : entries) {
            if (entry.offset.IsImmediate()) {
                const u32 displacement = 4 * entry.offset.U32();
                EmitGuestLoad(c, [&] { c.mov(c.r10d, c.dword[c.rdi + displacement]); });
            } else {
                if (!ComputeByteOffset(entry.offset)) {
                    continue;
                }
                EmitGuestLoad(c, [&] { c.mov(c.r10d, c.dword[c.rdi + c.r10]); });
            }
            const u16 slot = state.next_flatbuf_off_dw++;
            c.mov(c.dword[c.rsi + 4 * static_cast<u32>(slot)], c.r10d);
            SetFlatbufOffset(*entry.read, slot);
        }
        for (const PointerUserList::Entry& entry : entries) {
            if (state.pointer_users.contains(entry.read)) {
                VisitPointer(entry.offset, entry.read);
            }
        }
        c.pop(c.rdi);
    }
};

void DumpSrtWalker(const Info& info) {
    const std::filesystem::path dump_dir = IR::ShaderDumpDirectory();
    if (dump_dir.empty()) {
        return;
    }
    Common::IoFile file{dump_dir / fmt::format("{}_{:#018x}.srtprogram.txt", info.stage,
                                               info.program_hash),
                        Common::FileAccessMode::Create, Common::FileType::Text};
    if (!file.IsOpen()) {
        return;
    }
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    // Memory operands name their size ("dword ptr"), as every walker listing does.
    ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
    const u8* const code = reinterpret_cast<const u8*>(info.srt_walker);
    std::size_t offset = 0;
    while (offset < info.srt_walker_size) {
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops;
        const std::size_t length = std::min<std::size_t>(15, info.srt_walker_size - offset);
        if (!ZYAN_SUCCESS(
                ZydisDecoderDecodeFull(&decoder, code + offset, length, &inst, ops.data()))) {
            break;
        }
        std::array<char, 256> text{};
        ZydisFormatterFormatInstruction(&formatter, &inst, ops.data(), inst.operand_count_visible,
                                        text.data(), text.size(),
                                        reinterpret_cast<u64>(code + offset), nullptr);
        const std::string line = std::string{text.data()} + "\n";
        if (!file.WriteSpan(std::span<const char>{line.data(), line.size()}).Ok() ||
            !file.Flush()) {
            return; // the failure is logged; a dump never decides whether a compile goes on
        }
        offset += inst.length;
    }
}

} // namespace

WalkerCodeArea::WalkerCodeArea(std::size_t size)
    : verify_generated{VERIFY_BY_DEFAULT}, size_{size}, fd_{CreateAreaFile(size)},
      writable_{MapAreaView(fd_, size, PROT_READ | PROT_WRITE)},
      exec_{MapAreaView(fd_, size, PROT_READ | PROT_EXEC)}, generator_{size, writable_} {
    ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    warn_patches_ = Common::Log::GetGpuLogLevel() <= Common::Log::Warning;
    const int length = std::snprintf(
        warning_prefix_, sizeof(warning_prefix_),
        "GPU [Render.Recompiler] <Warning> srt_walker.cpp:%d SrtWalkerSignalHandler: ", __LINE__);
    warning_prefix_size_ = static_cast<std::size_t>(std::max(length, 0));
}

WalkerCodeArea::~WalkerCodeArea() {
    munmap(exec_, size_);
    munmap(writable_, size_);
    close(fd_);
}

std::size_t WalkerCodeArea::BeginWalker() {
    // int3 between walkers: nothing jumps there, and a stray entry traps at once.
    while (generator_.getSize() % 8 != 0) {
        generator_.db(0xCC);
    }
    return generator_.getSize();
}

void WalkerCodeArea::Rollback(std::size_t position) {
    generator_.setSize(position);
}

void WalkerCodeArea::Publish() {
    published_.store(generator_.getSize(), std::memory_order_release);
}

SrtWalker WalkerCodeArea::Append(std::span<const u8> code, u32 flatbuf_size_dw,
                                 SrtWalkerCheck& check) {
    std::scoped_lock area_lock{lock};
    check = VerifySrtWalker(code, flatbuf_size_dw);
    if (!check.Ok()) {
        return nullptr;
    }
    const std::size_t start = generator_.getSize();
    const std::size_t position = (start + 7) & ~std::size_t{7};
    if (position + code.size() > size_) {
        check.reason = "the walker code area is full";
        return nullptr;
    }
    BeginWalker();
    std::memcpy(writable_ + position, code.data(), code.size());
    generator_.setSize(position + code.size());
    generator_.ready();
    Publish();
    return reinterpret_cast<SrtWalker>(exec_ + position);
}

bool WalkerCodeArea::Contains(u64 address) const {
    const u64 begin = reinterpret_cast<u64>(exec_);
    return address >= begin && address < begin + published_.load(std::memory_order_acquire);
}

bool WalkerCodeArea::PatchFault(u64 ip, u64 fault_address) {
    const u64 position = ip - reinterpret_cast<u64>(exec_);
    const u64 word_position = position & ~u64{7};
    const u64 in_word = position - word_position;
    // Decode from a snapshot taken with whole-word loads: another thread may be patching this
    // very word, and a byte-wise read could mix its old and new instruction.
    u8 snapshot[16]{};
    for (u64 i = 0; i < 2 && word_position + 8 * i < size_; ++i) {
        const u64 word = std::atomic_ref<u64>{*reinterpret_cast<u64*>(writable_ + word_position +
                                                                      8 * i)}
                             .load(std::memory_order_acquire);
        std::memcpy(snapshot + 8 * i, &word, 8);
    }
    const u64 end = reinterpret_cast<u64>(exec_) + published_.load(std::memory_order_acquire);
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, snapshot + in_word,
                                             std::min<u64>(16 - in_word, end - ip), &inst, ops))) {
        StopInSignalHandler("Assertion Failed!");
    }
    const bool to_register = inst.operand_count_visible == 2 &&
                             ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER;
    if (inst.mnemonic == ZYDIS_MNEMONIC_XOR && to_register &&
        ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[0].reg.value == ops[1].reg.value) {
        return true; // another thread patched this load after it faulted here
    }
    if (inst.mnemonic != ZYDIS_MNEMONIC_MOV || !to_register ||
        ops[1].type != ZYDIS_OPERAND_TYPE_MEMORY) {
        StopInSignalHandler("Assertion Failed!");
    }
    u8 clear[3];
    if (ops[0].reg.value == ZYDIS_REGISTER_R10D) {
        clear[0] = 0x45, clear[1] = 0x31, clear[2] = 0xD2; // xor r10d, r10d
    } else if (ops[0].reg.value == ZYDIS_REGISTER_RDI) {
        clear[0] = 0x48, clear[1] = 0x31, clear[2] = 0xFF; // xor rdi, rdi
    } else {
        StopInSignalHandler("Unreachable code!\nUnsupported register for SRT walker patch");
    }
    if (inst.length < 3 || in_word + inst.length > 8) {
        StopInSignalHandler("Assertion Failed!"); // the generator never emits such a load
    }
    const u8* const original = snapshot + in_word;

    // One aligned 8-byte store: a thread running this word sees the old or the new instruction.
    // Other loads of the same word may be patched by other threads at the same time, hence the
    // compare-exchange on the whole word.
    std::atomic_ref<u64> word{*reinterpret_cast<u64*>(writable_ + word_position)};
    u64 old_word = word.load(std::memory_order_acquire);
    for (;;) {
        u8 bytes[8];
        std::memcpy(bytes, &old_word, 8);
        if (std::memcmp(bytes + in_word, original, inst.length) != 0) {
            return true; // patched by another thread meanwhile
        }
        std::memcpy(bytes + in_word, clear, 3);
        std::memset(bytes + in_word + 3, 0x90, inst.length - 3u);
        u64 new_word;
        std::memcpy(&new_word, bytes, 8);
        if (word.compare_exchange_weak(old_word, new_word, std::memory_order_acq_rel)) {
            break;
        }
    }
    patch_count_.fetch_add(1, std::memory_order_relaxed);
    if (warn_patches_) {
        char line[256];
        std::memcpy(line, warning_prefix_, warning_prefix_size_);
        char* out = line + warning_prefix_size_;
        out = AppendText(out, "Patched SRT walker at ");
        out = AppendHex(out, ip);
        out = AppendText(out, ", fault address ");
        out = AppendHex(out, fault_address);
        *out++ = '\n';
        Core::SignalSafeWrite(line, static_cast<unsigned long>(out - line));
    }
    return true;
}

WalkerCodeArea& GetWalkerCodeArea() {
    // Never destroyed: walkers run until the process ends.
    static WalkerCodeArea* const area = [] {
        auto* const made = new WalkerCodeArea();
        process_area.store(made, std::memory_order_release);
        Core::GetFaultHandlerRegistry().Add(Core::FaultHandlerRegistry::List::Fault,
                                            SrtWalkerSignalHandler, 1);
        return made;
    }();
    return *area;
}

u8 SrtWalkerSignalHandler(void* context, void* fault_address) {
    WalkerCodeArea* const area = process_area.load(std::memory_order_acquire);
    if (area == nullptr) {
        return 0;
    }
    const auto* const uc = static_cast<const ucontext_t*>(context);
    const u64 ip = static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);
    if (!area->Contains(ip)) {
        return 0;
    }
    return area->PatchFault(ip, reinterpret_cast<u64>(fault_address)) ? 1 : 0;
}

void GenerateSrtProgram(Info& info, FlattenState& state) {
    GenerateSrtProgram(info, state, GetWalkerCodeArea());
}

void GenerateSrtProgram(Info& info, FlattenState& state, WalkerCodeArea& area) {
    CheckWalkerBounds(state);
    std::scoped_lock area_lock{area.lock};
    ASSERT(info.flatbuf_size_dw == NUM_USER_DATA);
    Xbyak::CodeGenerator& code = area.Generator();
    const std::size_t start = area.BeginWalker();
    state.next_flatbuf_off_dw = NUM_USER_DATA;
    WalkerEmitter emitter{code, state};
    try {
        for (const auto& [reg, root] : state.srt_roots) {
            emitter.VisitPointer(Value{reg}, root);
        }
        code.ret();
        code.ready();
    } catch (const Xbyak::Error& error) {
        area.Rollback(start);
        info.srt_walker = nullptr;
        info.srt_walker_size = 0;
        throw std::runtime_error(
            fmt::format("The shader-resource-table walker code area is full: {}", error.what()));
    }
    const std::size_t size = code.getSize() - start;
    if (area.verify_generated.load(std::memory_order_relaxed)) {
        const SrtWalkerCheck check =
            VerifySrtWalker({area.ExecAddress(start), size}, state.next_flatbuf_off_dw);
        ASSERT_MSG(check.Ok(), "Generated walker refused at byte {}: {}", check.offset,
                   check.reason);
    }
    area.Publish();
    info.srt_walker = reinterpret_cast<SrtWalker>(area.ExecAddress(start));
    info.srt_walker_size = size;
    DumpSrtWalker(info);
    info.flatbuf_size_dw = state.next_flatbuf_off_dw;
}

} // namespace Shader::Optimization
