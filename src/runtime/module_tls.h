#pragma once

// Thread-local storage of the system modules linked into the image (module ids 2 to 7; id 1 is
// the game executable's static TLS, which lives in every thread's TLS block instead). Each thread
// gets a module's block on its first access to it; blocks are never freed.

#include "common/types.h"

namespace Runtime {

inline constexpr u64 kFirstModuleTlsId = 2;
inline constexpr u64 kLastModuleTlsId = 7;

struct ModuleTlsTemplate {
    u64 image_address; ///< 0: the id is unregistered
    u64 initialized_size;
    u64 memory_size;
};

/// Registers module `id`'s template. Called on the main thread before any guest code runs;
/// `id` must be 2 to 7.
void RegisterModuleTls(u64 id, const ModuleTlsTemplate& tls);

/// The argument record of __tls_get_addr.
struct TlsIndex {
    u64 module_id;
    u64 offset;
};

namespace GuestCrt {

/// The address of `offset` inside the calling thread's block of the module. An unsupported id,
/// an unregistered one or an offset beyond the module's TLS stops the run with status 21.
void* __tls_get_addr(const TlsIndex* index);

} // namespace GuestCrt

} // namespace Runtime
