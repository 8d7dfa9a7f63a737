#pragma once

// Common::SlotVector: objects named by a small integer handle (Common::SlotId) that stays valid
// while the object lives, also across growth of the storage. Objects are built in place and never
// copied; growing moves every live object once, to the same index of a new array. Ids are
// recycled last-freed-first, so an owner that frees a slot must be sure nothing still names it.
//
// Threads: none inside; the owner serialises every access.

#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Common {

struct SlotId {
    static constexpr u32 InvalidIndex = 0xFFFFFFFF;

    u32 index = InvalidIndex;

    constexpr explicit operator bool() const noexcept { return index != InvalidIndex; }
    constexpr bool operator==(const SlotId&) const noexcept = default;
};

inline constexpr SlotId NullSlotId{};

template <typename T>
class SlotVector {
public:
    SlotVector() = default;
    ~SlotVector() {
        ForEachLive([this](u32 index) { Slot(index).~T(); });
        Release(values, values_capacity);
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    /// Builds a T from `args` in a free slot (growing the storage first when none is free) and
    /// returns its id.
    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) {
        const u32 index = FreeValueIndex();
        new (&values[index].object) T(std::forward<Args>(args)...);
        SetStored(index);
        return SlotId{index};
    }

    /// Destroys the object of a live id; the id goes back on the free list and is handed out by
    /// the next insert. Erasing a free id is a caller error (not checked).
    void erase(SlotId id) {
        Slot(id.index).~T();
        free_list.push_back(id.index);
        ResetStored(id.index);
    }

    /// The object of a live id (not checked).
    [[nodiscard]] T& operator[](SlotId id) noexcept { return Slot(id.index); }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept { return Slot(id.index); }

    /// Grows the storage to `new_capacity` slots, moving every live object to the same index of
    /// the new storage; references into the old storage are invalid afterwards. The new ids are
    /// handed out lowest first. A capacity not above the current one does nothing.
    void reserve(std::size_t new_capacity) {
        if (new_capacity <= values_capacity) {
            return;
        }
        Storage* const new_values = Allocate(new_capacity);
        ForEachLive([&](u32 index) {
            T& old = Slot(index);
            new (&new_values[index].object) T(std::move(old));
            old.~T();
        });
        stored_bitset.resize((new_capacity + 63) / 64, 0);
        const std::size_t old_capacity = values_capacity;
        free_list.reserve(free_list.size() + (new_capacity - old_capacity));
        for (std::size_t index = new_capacity; index-- > old_capacity;) {
            free_list.push_back(static_cast<u32>(index));
        }
        Release(values, values_capacity);
        values = new_values;
        values_capacity = new_capacity;
    }

    /// Number of slots, live or free.
    [[nodiscard]] std::size_t capacity() const noexcept { return values_capacity; }

    /// True while `id` names a live object.
    [[nodiscard]] bool is_live(SlotId id) const noexcept {
        return id.index < values_capacity &&
               ((stored_bitset[id.index / 64] >> (id.index % 64)) & 1) != 0;
    }

private:
    struct NonTrivialDummy {
        NonTrivialDummy() noexcept {}
    };
    union Storage {
        Storage() noexcept {}
        ~Storage() noexcept {}
        NonTrivialDummy dummy;
        T object;
    };

    static Storage* Allocate(std::size_t count) {
        return std::allocator<Storage>{}.allocate(count);
    }
    static void Release(Storage* storage, std::size_t count) {
        if (storage != nullptr) {
            std::allocator<Storage>{}.deallocate(storage, count);
        }
    }

    T& Slot(u32 index) noexcept { return *std::launder(&values[index].object); }
    const T& Slot(u32 index) const noexcept { return *std::launder(&values[index].object); }

    template <typename Fn>
    void ForEachLive(Fn&& fn) {
        for (std::size_t word = 0; word < stored_bitset.size(); ++word) {
            u64 bits = stored_bitset[word];
            while (bits != 0) {
                const u32 bit = static_cast<u32>(std::countr_zero(bits));
                bits &= bits - 1;
                fn(static_cast<u32>(word * 64 + bit));
            }
        }
    }

    u32 FreeValueIndex() {
        if (free_list.empty()) {
            reserve(values_capacity == 0 ? 1 : values_capacity * 2);
        }
        const u32 index = free_list.back();
        free_list.pop_back();
        return index;
    }

    void SetStored(u32 index) noexcept { stored_bitset[index / 64] |= u64{1} << (index % 64); }
    void ResetStored(u32 index) noexcept { stored_bitset[index / 64] &= ~(u64{1} << (index % 64)); }

    Storage* values = nullptr;
    std::size_t values_capacity = 0;
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
};

} // namespace Common
