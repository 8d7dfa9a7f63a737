/*
 * Keeps one TLS template per module id and builds each thread's block from it on first use.
 * RegisterModuleTls must have filled the template before __tls_get_addr is asked for that id;
 * later calls on the same thread return addresses in the same block.
 */
#include "runtime/module_tls.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common/assert.h"
#include "runtime/libraries/kernel/stop.h"

namespace Runtime {

namespace {

// Ids index the arrays directly, so there are eight slots and 0 and 1 stay unused.
constexpr std::size_t kModuleSlots = kLastModuleTlsId + 1;

// Written before any guest thread exists and only read afterwards: no lock.
std::array<ModuleTlsTemplate, kModuleSlots> module_templates{};

thread_local std::array<u8*, kModuleSlots> module_blocks{};

} // namespace

void RegisterModuleTls(u64 id, const ModuleTlsTemplate& tls) {
    ASSERT_MSG(id >= kFirstModuleTlsId && id <= kLastModuleTlsId, "module TLS id {} out of range",
               id);
    module_templates[id] = tls;
}

namespace GuestCrt {

void* __tls_get_addr(const TlsIndex* index) {
    // The order matters: the id's range is checked before it indexes the templates. An offset
    // equal to memory_size is already refused.
    if (index == nullptr || index->module_id < kFirstModuleTlsId ||
        index->module_id > kLastModuleTlsId ||
        module_templates[index->module_id].image_address == 0 ||
        index->offset >= module_templates[index->module_id].memory_size) {
        Libraries::Kernel::StopProcess("STOP: unsupported TLS module/offset\n");
    }
    const ModuleTlsTemplate& tls = module_templates[index->module_id];
    u8*& block = module_blocks[index->module_id];
    if (block == nullptr) {
        // calloc leaves the part after the initialised bytes zero: with 0x10 initialised of 0x40,
        // the last 0x30 bytes read as 0.
        block = static_cast<u8*>(std::calloc(1, tls.memory_size));
        if (block == nullptr) {
            std::fflush(stdout);
            std::fputs("Cannot allocate module TLS\n", stderr);
            _exit(1);
        }
        std::memcpy(block, reinterpret_cast<const void*>(tls.image_address),
                    std::min(tls.initialized_size, tls.memory_size));
    }
    return block + index->offset;
}

} // namespace GuestCrt

} // namespace Runtime
