#pragma once

// Vulkan::RecordChunk: a fixed block of in-place command closures. The recording thread appends
// commands (and the arrays they point at) without allocating; the record thread later executes
// them in recording order onto a command buffer and destroys each one in place. A chunk is reused,
// never freed, until its scheduler goes away.

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "common/prefetch.h"
#include "common/startup_switches.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class alignas(64) RecordChunk {
public:
    /// Bytes of command storage in one chunk.
    static constexpr u64 Capacity = 131072;
    /// Disabled-optimisations bit: no prefetch after an append.
    static constexpr u64 NoPrefetchBit = u64{1} << 32;

    /// One recorded command: a closure over a command buffer, linked to the next one of its chunk.
    class CommandBase {
    public:
        virtual ~CommandBase() = default;
        virtual void Execute(vk::CommandBuffer cmdbuf) = 0;
        /// Execute, then destroy the command in place: the record thread's one call per command.
        /// Nothing of the command may be touched afterwards.
        virtual void ExecuteAndDestroy(vk::CommandBuffer cmdbuf) = 0;

        CommandBase* next = nullptr;
    };

    /// The command holding a callable F by value; Execute calls it with the command buffer.
    template <typename F>
    class TypedCommand final : public CommandBase {
    public:
        explicit TypedCommand(F&& f) : function(std::move(f)) {}
        explicit TypedCommand(const F& f) : function(f) {}
        void Execute(vk::CommandBuffer cmdbuf) override { function(cmdbuf); }
        void ExecuteAndDestroy(vk::CommandBuffer cmdbuf) override {
            function(cmdbuf);
            // The class is final, so this names its destructor directly: nothing is called for a
            // closure without one of its own.
            this->~TypedCommand();
        }

    private:
        F function;
    };

    /// Places one command for the callable at the chunk's next 8-byte-aligned offset. False (and
    /// the callable untouched) when it does not fit; the caller then moves to another chunk.
    template <typename F>
    bool TryRecord(F&& f) {
        using Command = TypedCommand<std::decay_t<F>>;
        static_assert(alignof(Command) <= 8, "a command must not need more than 8-byte alignment");
        if constexpr (sizeof(Command) > Capacity) {
            return false;
        } else {
            return Place<Command>(std::forward<F>(f));
        }
    }

    /// `bytes` of storage at the next 8-byte-aligned offset, valid until the chunk has been
    /// executed; null when they do not fit.
    static void* TryAllocate(RecordChunk* chunk, u64 bytes) {
        const u64 offset = AlignUp8(chunk->used);
        if (bytes > Capacity || offset + bytes > Capacity) {
            return nullptr;
        }
        chunk->used = offset + bytes;
        chunk->PrefetchNext();
        return chunk->storage + offset;
    }

    /// Brings the two cache lines just past the used bytes in, unless switched off.
    void PrefetchNext() const {
        if (PrefetchDisabled()) {
            return;
        }
        Common::PrefetchForWrite(storage + ((used + 384) & (Capacity - 1)));
        Common::PrefetchForWrite(storage + ((used + 448) & (Capacity - 1)));
    }

    /// Asks for the lines of the next `bytes` past the used ones (as far as the chunk goes) to be
    /// brought in for writing, unless switched off. The record thread read them last, on another
    /// processor: a burst of stores into them otherwise waits for each line in turn, and every
    /// locked instruction after the burst waits for all of them.
    void PrefetchAhead(u64 bytes) const {
        if (PrefetchDisabled()) {
            return;
        }
        const u64 begin = used & ~u64{63};
        const u64 end = std::min(used + bytes, Capacity);
        for (u64 offset = begin; offset < end; offset += 64) {
            Common::PrefetchForWrite(storage + offset);
        }
    }

    /// How far ahead of the command being executed ExecuteAll asks for the chunk's lines.
    static constexpr u64 ExecutePrefetchBytes = 1024;

    /// Executes every command in order onto `cmdbuf`, destroys each in place and empties the
    /// chunk for reuse. Returns the number of commands executed.
    u64 ExecuteAll(vk::CommandBuffer cmdbuf);

    /// True when at least one command is placed.
    bool HasCommands() const { return first != nullptr; }
    u64 Used() const { return used; }

private:
    template <typename Command, typename F>
    bool Place(F&& f) {
        const u64 offset = AlignUp8(used);
        if (offset + sizeof(Command) > Capacity) {
            return false;
        }
        auto* const command = new (storage + offset) Command(std::forward<F>(f));
        if (last != nullptr) {
            last->next = command;
        } else {
            first = command;
        }
        last = command;
        used = offset + sizeof(Command);
        PrefetchNext();
        return true;
    }

    static constexpr u64 AlignUp8(u64 value) { return (value + 7) & ~u64{7}; }

    static bool PrefetchDisabled() {
        return (Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
                NoPrefetchBit) != 0;
    }

    alignas(64) std::byte storage[Capacity];
    u64 used = 0;
    CommandBase* first = nullptr;
    CommandBase* last = nullptr;
};

} // namespace Vulkan
