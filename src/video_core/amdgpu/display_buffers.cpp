/*
 * Keeps a mutex-guarded address list and a lock-free display state in function-local statics,
 * which are built on first use and so work from whichever thread or initialiser calls first.
 */
#include "video_core/amdgpu/display_buffers.h"

#include <algorithm>
#include <mutex>

namespace VideoCore {

namespace {

struct DisplayBufferList {
    std::mutex mutex;
    std::vector<VAddr> addresses;
};

DisplayBufferList& List() {
    static DisplayBufferList list;
    return list;
}

} // namespace

void AddDisplayBufferAddress(VAddr address) {
    auto& list = List();
    std::scoped_lock lock{list.mutex};
    // Search and append share one lock, so two threads adding the same address cannot both append
    // it.
    if (std::find(list.addresses.begin(), list.addresses.end(), address) == list.addresses.end()) {
        list.addresses.push_back(address);
    }
}

bool IsDisplayBufferAddress(VAddr address) {
    auto& list = List();
    std::scoped_lock lock{list.mutex};
    return std::find(list.addresses.begin(), list.addresses.end(), address) != list.addresses.end();
}

std::vector<VAddr> DisplayBufferAddresses() {
    auto& list = List();
    std::scoped_lock lock{list.mutex};
    // The copy is complete before the lock is released.
    return list.addresses;
}

DisplayState& GetDisplayState() {
    static DisplayState state;
    return state;
}

} // namespace VideoCore
