/*
 * Holds one version word for the process in a function-local atomic, pairing a release store with
 * acquire loads across threads.
 */
#include "core/libraries/gnmdriver/sdk_version.h"

#include <atomic>

namespace Libraries::GnmDriver {

namespace {

std::atomic<u32>& Version() {
    static std::atomic<u32> version{0};
    return version;
}

} // namespace

void PublishSdkVersion(u32 version) {
    Version().store(version, std::memory_order_release);
}

u32 SdkVersion() {
    return Version().load(std::memory_order_acquire);
}

} // namespace Libraries::GnmDriver
