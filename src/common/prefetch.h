#pragma once

namespace Common {

/// Requests the line holding `address` in a state that lets this processor store into it at once
/// (the compiler's write prefetch without the instruction set flag asks for a shared copy, which a
/// store must still take over). Processors without the instruction run it as a no-operation.
inline void PrefetchForWrite(const void* address) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
}

} // namespace Common
