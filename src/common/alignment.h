#pragma once

#include "common/types.h"

/// `value` rounded up to a multiple of `alignment` (not zero; any value, not only powers of two).
/// The caller keeps `value + alignment - 1` within 64 bits.
constexpr u64 RoundUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}
