/*
 * Answers module-load calls and queries about application content from an installed content
 * source. The required order is to install the source, load the application-content module,
 * initialize and then query; an application-content call out of this order stops the process
 * instead of returning an error. Load counts decide which modules are loaded, and dropping the
 * last application-content reference also undoes the initialization. One shared state serves the
 * calls under a single mutex, while the statistics are read from atomics without it.
 */
#include "runtime/libraries/app_content/app_content.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/libraries/kernel/stop.h"

namespace Libraries::AppContent {

namespace {

constexpr u32 kMaxAddons = 64;

// The service's state; module counts and the add-on list are under the mutex, the counters
// that the statistics line reads are atomic.
struct ServiceState {
    std::mutex mutex;
    // One entry for each u16 value, so an id indexes the table without a range check.
    std::array<u32, 0x10000> module_counts{};
    bool has_source = false;
    ContentSource source;
    // Copy of the application-content module's entry in `module_counts`, readable without the
    // mutex.
    std::atomic<u32> references{0};
    std::atomic<u32> initialized{0};
    std::atomic<u32> parameter_queries{0};
    std::atomic<u32> list_queries{0};
    std::array<AddcontInfo, kMaxAddons> addons{};
    u32 addon_count = 0;
    bool list_reported = false;
};

ServiceState& State() {
    static ServiceState state;
    return state;
}

[[noreturn]] void StopWithoutProfile() {
    Kernel::StopProcess("STOP: AppContent needs --content-profile\n");
}

/// The checks in front of every application-content function, in their order.
void Guard(ServiceState& state, bool query) {
    // The caller holds `state.mutex`. `query` adds the initialization test, which
    // `sceAppContentInitialize` itself has to leave out.
    if (!state.has_source) {
        StopWithoutProfile();
    }
    if (state.references.load() == 0) {
        Kernel::StopProcess("STOP: AppContent called before module load\n");
    }
    if (query && state.initialized.load() == 0) {
        Kernel::StopProcess("STOP: AppContent query before initialization\n");
    }
}

s32 Load(u16 id) {
    if (id == 0) {
        return kErrorInvalidModule;
    }
    ServiceState& state = State();
    std::scoped_lock lock(state.mutex);
    if (id == kAppContentModule && !state.has_source) {
        StopWithoutProfile();
    }
    u32& count = state.module_counts[id];
    // Stops before the count would wrap to 0 and make a loaded module look unloaded.
    if (count == 0xFFFFFFFFu) {
        Kernel::StopProcess("STOP: module reference overflow\n");
    }
    ++count;
    if (id == kAppContentModule) {
        state.references.store(count);
        if (state.source.references != nullptr) {
            // This counter of the source goes up with each load and is not lowered on unload, so
            // it is no measure of current references.
            state.source.references->fetch_add(1);
        }
        std::printf("Runtime: AppContent host provider loaded; references=%u\n", count);
    } else {
        std::printf("Runtime: system module 0x%x loaded (host implementation)\n", id);
    }
    return 0;
}

} // namespace

void InstallContentSource(const ContentSource& source) {
    ServiceState& state = State();
    std::scoped_lock lock(state.mutex);
    // Later calls use the pointers inside, so the counters behind them must stay alive.
    state.source = source;
    state.has_source = true;
}

AppContentStatistics GetAppContentStatistics() {
    const ServiceState& state = State();
    // Four separate reads: a call running in parallel may change a value between them, so the
    // numbers need not belong to one moment.
    return {state.references.load(), state.initialized.load(), state.parameter_queries.load(),
            state.list_queries.load()};
}

s32 sceSysmoduleLoadModule(u16 id) {
    return Load(id);
}

s32 sceSysmoduleLoadModuleInternalWithArg(u16 id, s32, const void*, u64, s32* out_result) {
    const s32 result = Load(id);
    // Set to 0 even when `Load` fails; the error is carried by the return value alone.
    if (out_result != nullptr) {
        *out_result = 0;
    }
    return result;
}

s32 sceSysmoduleIsLoaded(u16 id) {
    if (id == 0) {
        return kErrorInvalidModule;
    }
    ServiceState& state = State();
    std::scoped_lock lock(state.mutex);
    return state.module_counts[id] > 0 ? 0 : kErrorModuleNotLoaded;
}

s32 sceSysmoduleUnloadModule(u16 id) {
    if (id == 0) {
        return kErrorInvalidModule;
    }
    ServiceState& state = State();
    std::scoped_lock lock(state.mutex);
    u32& count = state.module_counts[id];
    if (count == 0) {
        return kErrorModuleNotLoaded;
    }
    --count;
    if (id == kAppContentModule) {
        state.references.store(count);
        // After two loads, the first unload keeps the initialization; the second clears it, and
        // after a reload `sceAppContentInitialize` must run again before queries.
        if (count == 0) {
            state.initialized.store(0);
        }
    }
    return 0;
}

s32 sceSysmoduleGetModuleInfoForUnwind(u64, s32, void* out_info) {
    // No lookup takes place: both answers are error codes, chosen by whether there is an output
    // pointer.
    return out_info != nullptr ? static_cast<s32>(0x80020003) : static_cast<s32>(0x8002000E);
}

s32 sceAppContentInitialize(const void* init_param, void* out_boot_param) {
    ServiceState& state = State();
    std::scoped_lock lock(state.mutex);
    Guard(state, false);
    if (init_param == nullptr || out_boot_param == nullptr) {
        return kErrorInvalidArgument;
    }
    if (state.initialized.load() != 0) {
        return kErrorAlreadyInitialized;
    }
    const auto* bytes = static_cast<const u8*>(init_param);
    // All 32 bytes of the parameter block must be 0; neither the output nor the state is touched
    // until this has passed.
    if (std::any_of(bytes, bytes + 32, [](u8 b) { return b != 0; })) {
        return kErrorInvalidArgument;
    }
    std::memset(out_boot_param, 0, 36);
    state.initialized.store(1);
    if (state.source.initializations != nullptr) {
        state.source.initializations->fetch_add(1);
    }
    // The offline base game has no add-ons installed: the list is empty.
    state.addons = {};
    state.addon_count = 0;
    std::printf("Runtime: AppContent initialized; offline base-game profile, %u add-on(s), none "
                "mounted\n",
                state.addon_count);
    return 0;
}

s32 sceAppContentAppParamGetInt(u32 param_id, s32* out_value) {
    ServiceState& state = State();
    std::scoped_lock lock(state.mutex);
    Guard(state, true);
    // The limit of 4 also keeps the index into `app_params` in range.
    if (param_id > 4 || out_value == nullptr) {
        return kErrorInvalidArgument;
    }
    *out_value = state.source.app_params[param_id];
    state.parameter_queries.fetch_add(1);
    std::printf("Runtime: AppContent parameter %u = %d\n", param_id, *out_value);
    return 0;
}

s32 sceAppContentGetAddcontInfoList(u32 service_label, AddcontInfo* out_list, u32 capacity,
                                    u32* out_count) {
    ServiceState& state = State();
    std::scoped_lock lock(state.mutex);
    Guard(state, true);
    if (service_label != 0) {
        Kernel::StopProcess("STOP: nonzero AppContent service label unsupported\n");
    }
    u32 answered;
    // If three add-ons were listed, a call with room for two would copy two and store 2, while a
    // call without a list would store the full 3.
    if (out_list != nullptr && capacity != 0) {
        answered = std::min(capacity, state.addon_count);
        std::copy_n(state.addons.begin(), answered, out_list);
        if (out_count != nullptr) {
            *out_count = answered;
        }
    } else {
        if (out_count == nullptr) {
            return kErrorInvalidArgument;
        }
        answered = state.addon_count;
        *out_count = answered;
    }
    state.list_queries.fetch_add(1);
    // Printed for the first successful query only; later ones still raise the counter.
    if (!state.list_reported) {
        state.list_reported = true;
        std::printf("Runtime: AppContent add-on list: %u of %u\n", answered, state.addon_count);
    }
    return 0;
}

} // namespace Libraries::AppContent
