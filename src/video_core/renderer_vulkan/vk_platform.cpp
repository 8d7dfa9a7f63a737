/*
 * Brings up Vulkan through a loader opened at run time and adds the debugging aids that sit on
 * top. CreateInstance is the hub: it fills the default dispatcher from the loader, picks layers,
 * then extensions, creates the instance and refills the dispatcher from it. Layer and extension
 * choices each have two overloads: one queries the loader and hands the names to the other, which
 * decides from a list. The dispatcher, the loader handle and the debug-utils flag are shared by
 * the whole process. The messenger and object names need instance entry points, so they come after
 * CreateInstance.
 */
#include "video_core/renderer_vulkan/vk_platform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <dlfcn.h>

#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/env.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"

// The process-wide default dispatcher of Vulkan-Hpp.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {
namespace {

// The choosing functions return these pointers themselves, so the names must have static lifetime:
// the lists outlive the property vectors they were checked against.
constexpr const char* ValidationLayerName = "VK_LAYER_KHRONOS_validation";
constexpr const char* CrashDiagnosticLayerName = "VK_LAYER_LUNARG_crash_diagnostic";
constexpr const char* LayerSettingsExtensionName = "VK_EXT_layer_settings";

// Written inside the call_once of LoaderGetInstanceProcAddr and cleared by CloseLoader at exit.
// The entry points in the dispatcher lead into this library, so no Vulkan call may follow the
// close.
void* g_loader_handle = nullptr;

// Runs as an atexit handler. Exit work runs in reverse order of registration, so a static object
// constructed before the loader was opened is destroyed after this; such an object must not still
// own Vulkan handles by then.
void CloseLoader() {
    if (g_loader_handle != nullptr) {
        dlclose(g_loader_handle);
        g_loader_handle = nullptr;
    }
}

/// Opens the system's Vulkan loader once per process and returns its vkGetInstanceProcAddr.
/// The unversioned name comes first; machines without development packages lack it and open the
/// versioned one.
PFN_vkGetInstanceProcAddr LoaderGetInstanceProcAddr() {
    // Concurrent first callers wait here until the handle is set, so the dlsym below can read it
    // without a lock. Later calls repeat only the symbol lookup.
    static std::once_flag once;
    std::call_once(once, [] {
        g_loader_handle = dlopen("libvulkan.so", RTLD_NOW);
        if (g_loader_handle == nullptr) {
            g_loader_handle = dlopen("libvulkan.so.1", RTLD_NOW);
        }
        // When both names fail, dlerror describes the second attempt, the versioned name.
        ASSERT_MSG(g_loader_handle != nullptr, "Failed to open the Vulkan loader: {}", dlerror());
        std::atexit(CloseLoader);
    });
    auto* const get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        dlsym(g_loader_handle, "vkGetInstanceProcAddr"));
    ASSERT_MSG(get_proc != nullptr, "The Vulkan loader has no vkGetInstanceProcAddr");
    return get_proc;
}

// The function-local static is initialised once, even with concurrent callers, so changing the
// environment after the first call has no effect.
bool ValidationSyncEnabled() {
    static const bool enabled = GetEnvBool("ZQ_VK_VALIDATION_SYNC", false);
    return enabled;
}

// Returns a reference to a static string because CreateInstance passes its c_str() on to the layer
// settings. The first call fixes the result: if the path table is not filled by then, the path
// stays empty even when the table is filled later.
const std::string& CrashDiagnosticOutputPath() {
    static const std::string path = [] {
        try {
            return Common::GetUserPath(Common::LogDir).string();
        } catch (const std::out_of_range&) {
            // The user path table has not been filled (a tool or test without start-up): the
            // layer then writes where it writes by default.
            return std::string{};
        }
    }();
    return path;
}

// Set by CreateInstance and not cleared when the instance is destroyed. The relaxed accesses
// publish the flag alone, not the dispatcher's pointers, so a thread that names objects must
// already be ordered after CreateInstance, for example by having been handed the device.
std::atomic<bool> g_debug_utils_enabled{false};

// Compares the text, not the pointers, since std::string is compared with a C string.
bool Contains(std::span<const std::string> names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Also decides whether GetInstanceExtensions asks for the colour space extension. The cached value
// keeps the instance and later callers in agreement.
bool IsHdrEnabled() {
    static const bool enabled = GetEnvBool("ZQ_HDR", false);
    return enabled;
}

bool IsMarkersEnabled() {
    static const bool enabled = GetEnvBool("ZQ_VK_MARKERS", false);
    return enabled;
}

bool IsObjectNamingAvailable() {
    return g_debug_utils_enabled.load(std::memory_order_relaxed);
}

// Builds the wish list first, then removes what is not installed, because vkCreateInstance fails
// as a whole when one named layer is missing. With both flags set and only the crash diagnostic
// layer in the available list, one error is logged and the result holds that single name.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic,
                                           std::span<const std::string> available) {
    std::vector<const char*> layers;
    layers.reserve(2);
    if (enable_validation) {
        layers.push_back(ValidationLayerName);
    }
    if (enable_crash_diagnostic) {
        layers.push_back(CrashDiagnosticLayerName);
    }
    const auto missing = [available](const char* layer) {
        if (Contains(available, layer)) {
            return false;
        }
        LOG_ERROR(Render_Vulkan, "Requested layer {} is not available", layer);
        return true;
    };
    // The remaining layers keep their relative order, with validation ahead of crash diagnostics;
    // Vulkan places earlier names closer to the application.
    std::erase_if(layers, missing);
    return layers;
}

std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    // The layers are listed whatever was asked for: a failed query and an empty list are both
    // reported (the latter as "Success") before the flags are looked at.
    std::vector<VkLayerProperties> properties;
    const VkResult result = EnumerateAll(properties, [](u32* count, VkLayerProperties* data) {
        return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceLayerProperties(count, data);
    });
    if (result != VK_SUCCESS || properties.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query layer properties: {}", ResultName(result));
        return {};
    }
    // Copies the fixed-size name arrays into strings for the span parameter. They need to live
    // only for the call below, as the result does not point into them.
    std::vector<std::string> names;
    for (const VkLayerProperties& layer : properties) {
        names.emplace_back(layer.layerName);
    }
    return GetInstanceLayers(enable_validation, enable_crash_diagnostic, names);
}

// An extension that is not available is dropped with an Info line and is not an error here. X11
// with HDR gives the candidates VK_KHR_xlib_surface, VK_KHR_surface, VK_EXT_swapchain_colorspace
// and VK_EXT_debug_utils, in that order, before the filter runs.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type, bool hdr,
                                               std::span<const std::string> available) {
    std::vector<const char*> extensions;
    extensions.reserve(7);
    switch (window_type) {
    case Frontend::WindowSystemType::Headless:
        break;
    case Frontend::WindowSystemType::X11:
        extensions.push_back("VK_KHR_xlib_surface");
        break;
    case Frontend::WindowSystemType::Wayland:
        extensions.push_back("VK_KHR_wayland_surface");
        break;
    // An unknown window system is logged, but the list is still built, so an instance without a
    // platform surface extension can be created.
    default:
        LOG_ERROR(Render_Vulkan, "Presentation not supported on this platform");
        break;
    }
    // Asked for without a window too: the device always enables VK_KHR_swapchain, which depends
    // on it.
    extensions.push_back("VK_KHR_surface");
    if (hdr) {
        extensions.push_back("VK_EXT_swapchain_colorspace");
    }
    // Asked for whatever the validation flag says, since object names depend on it too. If the
    // filter drops it, naming turns into a no-op, while CreateDebugCallback has no entry point to
    // call.
    extensions.push_back("VK_EXT_debug_utils");

    const auto missing = [available](const char* extension) {
        if (Contains(available, extension)) {
            return false;
        }
        LOG_INFO(Render_Vulkan, "Candidate instance extension {} is not available", extension);
        return true;
    };
    std::erase_if(extensions, missing);
    return extensions;
}

std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type) {
    std::vector<VkExtensionProperties> properties;
    const VkResult result = EnumerateAll(properties, [](u32* count, VkExtensionProperties* data) {
        // A null layer name lists what the loader, the drivers and implicitly enabled layers
        // offer. Extensions of explicitly enabled layers are not part of it, which is why
        // GetLayerExtensions queries each layer by name.
        return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceExtensionProperties(nullptr, count,
                                                                                    data);
    });
    if (result != VK_SUCCESS || properties.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties: {}", ResultName(result));
        return {};
    }
    std::vector<std::string> names;
    for (const VkExtensionProperties& extension : properties) {
        names.emplace_back(extension.extensionName);
    }
    return GetInstanceExtensions(window_type, IsHdrEnabled(), names);
}

// One layer that offers the settings extension is enough to request it; the others only cause a
// log line. With no layers the loop does not run and the list comes back unchanged.
std::vector<const char*> GetLayerExtensions(std::vector<const char*>&& extensions,
                                            const std::vector<const char*>& layers) {
    bool settings_available = false;
    for (const char* layer : layers) {
        std::vector<VkExtensionProperties> properties;
        const VkResult result =
            EnumerateAll(properties, [layer](u32* count, VkExtensionProperties* data) {
                return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceExtensionProperties(
                    layer, count, data);
            });
        if (result != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Failed to query extension properties of {}: {}", layer,
                      ResultName(result));
        }
        const bool found = std::any_of(
            properties.begin(), properties.end(), [](const VkExtensionProperties& extension) {
                // The name sits in a fixed-size array, so the comparison is bounded by the array's
                // length.
                return std::strncmp(extension.extensionName, LayerSettingsExtensionName,
                                    VK_MAX_EXTENSION_NAME_SIZE) == 0;
            });
        if (found) {
            settings_available = true;
        } else {
            LOG_ERROR(Render_Vulkan, "Settings for layer {} not available.", layer);
        }
    }
    // Appending after the loop keeps the name single when both layers offer it.
    if (settings_available) {
        extensions.push_back(LayerSettingsExtensionName);
    }
    // Hands over the caller's storage; the argument is moved from and must not be read afterwards.
    return std::move(extensions);
}

vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic) {
    LOG_INFO(Render_Vulkan, "Creating vulkan instance");
    // Loads the entry points that work without an instance. The version, layer and extension
    // queries below all go through them, so this must come first.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(LoaderGetInstanceProcAddr());

    // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion. The version then stays at 1.0 and the
    // check below stops the process with a readable message.
    u32 version = VK_API_VERSION_1_0;
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion != nullptr) {
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion(&version);
        ASSERT_MSG(result == VK_SUCCESS, "Failed to query Vulkan API version: {}",
                   ResultName(result));
    }
    // Versions are packed as major << 22, minor << 12 and patch, so they compare as plain
    // integers. Version 1.2.198 is 4202694, below the 4206592 of 1.3.0, and is reported as 1.2;
    // each 1.3 patch level passes.
    ASSERT_MSG(version >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               version >> 22, (version >> 12) & 0x3FF);

    // Layers are chosen before extensions because GetLayerExtensions needs the final layer list.
    const std::vector<const char*> layers =
        GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    const std::vector<const char*> extensions =
        GetLayerExtensions(GetInstanceExtensions(window_type), layers);

    VkApplicationInfo application_info =
        MakeStruct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    application_info.pApplicationName = "Corvane";
    application_info.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    application_info.pEngineName = "Corvane Vulkan";
    application_info.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    // Requests the version the loader reports, which the check above has shown to be at least 1.3.
    application_info.apiVersion = version;

    LOG_INFO(Render_Vulkan, "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO(Render_Vulkan, "Enabled instance layers: {}", fmt::join(layers, ", "));

    // The settings below store the addresses of these locals, not their values, so they must stay
    // alive until vkCreateInstance returns.
    const VkBool32 validate_core = VK_TRUE;
    const VkBool32 validate_sync = ValidationSyncEnabled() ? VK_TRUE : VK_FALSE;
    const VkBool32 gpuav_off = VK_FALSE;
    const VkBool32 sync_after_commands = VK_TRUE;
    // A string setting points to an array of C strings, so the settings table takes the address of
    // this pointer and not the pointer itself.
    const char* const output_path = CrashDiagnosticOutputPath().c_str();
    const auto setting = [](const char* layer, const char* name, VkLayerSettingTypeEXT type,
                            const void* value) {
        return VkLayerSettingEXT{layer, name, type, 1, value};
    };
    // The array size must match the number of entries: too few initialisers would leave zeroed
    // settings that are still counted in the structure below. Both synchronisation settings follow
    // ZQ_VK_VALIDATION_SYNC, and the GPU-assisted checks are switched off one by one.
    const std::array<VkLayerSettingEXT, 12> settings{
        setting(ValidationLayerName, "validate_core", VK_LAYER_SETTING_TYPE_BOOL32_EXT,
                &validate_core),
        setting(ValidationLayerName, "validate_sync", VK_LAYER_SETTING_TYPE_BOOL32_EXT,
                &validate_sync),
        setting(ValidationLayerName, "syncval_submit_time_validation",
                VK_LAYER_SETTING_TYPE_BOOL32_EXT, &validate_sync),
        setting(ValidationLayerName, "gpuav_enable", VK_LAYER_SETTING_TYPE_BOOL32_EXT, &gpuav_off),
        setting(ValidationLayerName, "gpuav_descriptor_checks", VK_LAYER_SETTING_TYPE_BOOL32_EXT,
                &gpuav_off),
        setting(ValidationLayerName, "gpuav_buffers_validation", VK_LAYER_SETTING_TYPE_BOOL32_EXT,
                &gpuav_off),
        setting(ValidationLayerName, "gpuav_indirect_draws_buffers",
                VK_LAYER_SETTING_TYPE_BOOL32_EXT, &gpuav_off),
        setting(ValidationLayerName, "gpuav_indirect_dispatches_buffers",
                VK_LAYER_SETTING_TYPE_BOOL32_EXT, &gpuav_off),
        setting(ValidationLayerName, "gpuav_indirect_trace_rays_buffers",
                VK_LAYER_SETTING_TYPE_BOOL32_EXT, &gpuav_off),
        setting(ValidationLayerName, "gpuav_buffer_copies", VK_LAYER_SETTING_TYPE_BOOL32_EXT,
                &gpuav_off),
        setting("lunarg_crash_diagnostic", "output_path", VK_LAYER_SETTING_TYPE_STRING_EXT,
                &output_path),
        setting("lunarg_crash_diagnostic", "sync_after_commands", VK_LAYER_SETTING_TYPE_BOOL32_EXT,
                &sync_after_commands),
    };
    const VkLayerSettingsCreateInfoEXT layer_settings{
        VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT, nullptr,
        static_cast<u32>(settings.size()), settings.data()};
    // The settings structure is only known to loaders and layers that offer the extension;
    // chaining it elsewhere would hand the driver a structure it may reject.
    const bool chain_settings =
        std::any_of(extensions.begin(), extensions.end(), [](const char* name) {
            return std::strcmp(name, LayerSettingsExtensionName) == 0;
        });

    VkInstanceCreateInfo create_info =
        MakeStruct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    create_info.pNext = chain_settings ? &layer_settings : nullptr;
    create_info.flags = 0;
    create_info.pApplicationInfo = &application_info;
    create_info.enabledLayerCount = static_cast<u32>(layers.size());
    create_info.ppEnabledLayerNames = layers.data();
    create_info.enabledExtensionCount = static_cast<u32>(extensions.size());
    create_info.ppEnabledExtensionNames = extensions.data();

    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result =
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateInstance(&create_info, nullptr, &instance);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create instance: {}", ResultName(result));

    // Refills the dispatcher with instance-level entry points. Without this step
    // vkCreateDebugUtilsMessengerEXT and the later device calls would have no function to go to.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Instance{instance});
    // A successful vkCreateInstance has enabled each extension in the list, so finding the name
    // there proves that it is active.
    g_debug_utils_enabled.store(
        std::any_of(extensions.begin(), extensions.end(),
                    [](const char* name) { return std::strcmp(name, "VK_EXT_debug_utils") == 0; }),
        std::memory_order_relaxed);
    // The deleter refers to the global dispatcher and passes no allocation callbacks, matching the
    // null given at creation. The instance must be destroyed while the loader is still open.
    return vk::UniqueInstance{vk::Instance{instance},
                              vk::ObjectDestroy<vk::NoParent, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
                                  nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
}

// Call it after CreateInstance, with the instance it returned. The messenger's deleter keeps that
// instance as its parent, so the messenger must be destroyed before the instance.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    VkDebugUtilsMessengerCreateInfoEXT create_info = MakeStruct<VkDebugUtilsMessengerCreateInfoEXT>(
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    create_info.flags = 0;
    // All severities are subscribed to here; DebugUtilsCallback drops the unwanted ones by log
    // level.
    create_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                                  VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                                  VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                  VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    create_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    create_info.pfnUserCallback = DebugUtilsCallback;
    create_info.pUserData = nullptr;

    // Starting from this error lets a missing entry point end in the same assertion as a failed
    // call, with a fitting result name.
    VkResult result = VK_ERROR_EXTENSION_NOT_PRESENT;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDebugUtilsMessengerEXT != nullptr) {
        result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDebugUtilsMessengerEXT(
            instance, &create_info, nullptr, &messenger);
    }
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create debug callback: {}", ResultName(result));
    return vk::UniqueDebugUtilsMessengerEXT{
        vk::DebugUtilsMessengerEXT{messenger},
        vk::ObjectDestroy<vk::Instance, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
            instance, nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
}

// Runs on whichever thread made the Vulkan call that triggered the message, possibly on several at
// once. It keeps no state of its own.
VKAPI_ATTR VkBool32 VKAPI_CALL
DebugUtilsCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                   const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void*) {
    // Warnings match neither branch below and keep this level.
    int level = Common::Log::Info;
    if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        level = Common::Log::Error;
    } else if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT ||
               severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT) {
        level = Common::Log::Debug;
    }
    // Filtering comes before any formatting, so suppressed messages stay cheap. A level equal to
    // the threshold is logged.
    if (level < Common::Log::GetGpuLogLevel()) {
        return VK_FALSE;
    }
    // Vulkan allows a null message id name, and fmt throws on a null C string, so missing texts
    // are replaced by a placeholder.
    const char* id_name = callback_data != nullptr ? callback_data->pMessageIdName : nullptr;
    const char* message = callback_data != nullptr ? callback_data->pMessage : nullptr;
    static constexpr std::string_view log_class{"Render.Vulkan"};
    Common::Log::LogSite(log_class, level, __FILE__, __LINE__, "DebugUtilsCallback", "{}: {}",
                         id_name != nullptr ? id_name : "<null>",
                         message != nullptr ? message : "<null>");
    return VK_FALSE;
}

namespace Detail {
void SetObjectName(vk::Device device, vk::ObjectType type, u64 handle, const char* name) {
    // Without the debug-utilities extension the naming entry point does not exist.
    if (!IsObjectNamingAvailable() ||
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT == nullptr) {
        return;
    }
    VkDebugUtilsObjectNameInfoEXT info = MakeStruct<VkDebugUtilsObjectNameInfoEXT>(
        VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT);
    info.objectType = static_cast<VkObjectType>(type);
    info.objectHandle = handle;
    // The pointer has to be valid only during the call, which lets the formatting overload pass
    // the text of a local string.
    info.pObjectName = name;
    const VkResult result =
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT(device, &info);
    if (result != VK_SUCCESS) {
        LOG_DEBUG(Render_Vulkan, "Could not set object debug name: {}", ResultName(result));
    }
}
} // namespace Detail

} // namespace Vulkan
