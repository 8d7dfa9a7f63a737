#pragma once

// System modules and application content. Every system library is a host implementation that is
// always present, so loading a module only counts references; module 180 is the application-
// content service, which answers from the content profile that start-up installs and refuses to
// run without it (a stop of the process, so that a missing profile is noticed at once).

#include <array>
#include <atomic>

#include "common/types.h"

namespace Libraries::AppContent {

constexpr u16 kAppContentModule = 180;

constexpr s32 kErrorInvalidModule = static_cast<s32>(0x805A1000);
constexpr s32 kErrorModuleNotLoaded = static_cast<s32>(0x805A1001);
constexpr s32 kErrorInvalidArgument = static_cast<s32>(0x80D90002);
constexpr s32 kErrorAlreadyInitialized = static_cast<s32>(0x80D90003);

/// The content profile as the service sees it, and the profile's two counters that the service
/// raises (the profile refuses to be installed late once either is non-zero).
struct ContentSource {
    std::array<s32, 5> app_params{};
    std::atomic<u64>* initializations = nullptr;
    std::atomic<u64>* references = nullptr;
};

/// Installs the profile; start-up, before the game runs. Without a call the service has none.
void InstallContentSource(const ContentSource& source);

/// One entry of the add-on list (24 bytes).
struct AddcontInfo {
    char label[17];
    u8 reserved[3];
    u32 status;
};
static_assert(sizeof(AddcontInfo) == 24);

struct AppContentStatistics {
    u32 references;
    u32 initialized;
    u32 parameter_queries;
    u32 list_queries;
};
AppContentStatistics GetAppContentStatistics();

s32 sceSysmoduleLoadModule(u16 id);
s32 sceSysmoduleLoadModuleInternalWithArg(u16 id, s32 argc, const void* argv, u64 flags,
                                          s32* out_result);
s32 sceSysmoduleIsLoaded(u16 id);
s32 sceSysmoduleUnloadModule(u16 id);
s32 sceSysmoduleGetModuleInfoForUnwind(u64 address, s32 flags, void* out_info);

s32 sceAppContentInitialize(const void* init_param, void* out_boot_param);
s32 sceAppContentAppParamGetInt(u32 param_id, s32* out_value);
s32 sceAppContentGetAddcontInfoList(u32 service_label, AddcontInfo* out_list, u32 capacity,
                                    u32* out_count);

} // namespace Libraries::AppContent
