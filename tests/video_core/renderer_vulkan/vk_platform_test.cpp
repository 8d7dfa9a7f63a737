/*
 * Feeds fixed lists of installed names to the extension and layer selection functions and compares
 * the names they return, then calls the debug messenger callback and the object naming functions
 * directly. The installed names are passed in as an argument, so the results do not depend on the
 * machine's Vulkan driver. Where a function reports through the log, stderr is captured around the
 * call and the text is checked afterwards.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

using Frontend::WindowSystemType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The order differs from what the tests expect, so a result that followed this list instead of the
// function's own candidate order would fail.
const std::vector<std::string> AllInstanceExtensions{
    "VK_EXT_debug_utils",  "VK_KHR_wayland_surface",      "VK_KHR_surface",
    "VK_KHR_xlib_surface", "VK_EXT_swapchain_colorspace", "VK_KHR_xcb_surface"};

// Copies the names into strings so that the matchers compare text; comparing `const char*`
// elements would compare addresses.
std::vector<std::string> Strings(const std::vector<const char*>& names) {
    return {names.begin(), names.end()};
}

TEST(InstanceExtensions, X11WithHdrAsksForSurfaceColourSpaceAndDebugUtils) {
    EXPECT_THAT(
        Strings(Vulkan::GetInstanceExtensions(WindowSystemType::X11, true, AllInstanceExtensions)),
        ElementsAre("VK_KHR_xlib_surface", "VK_KHR_surface", "VK_EXT_swapchain_colorspace",
                    "VK_EXT_debug_utils"));
    // With the second argument false, the colour space extension stays out even though it is
    // installed.
    EXPECT_THAT(Strings(Vulkan::GetInstanceExtensions(WindowSystemType::Wayland, false,
                                                      AllInstanceExtensions)),
                ElementsAre("VK_KHR_wayland_surface", "VK_KHR_surface", "VK_EXT_debug_utils"));
}

TEST(InstanceExtensions, HeadlessHasNoWindowSurfaceButTheSwapchainDependency) {
    EXPECT_THAT(Strings(Vulkan::GetInstanceExtensions(WindowSystemType::Headless, false,
                                                      AllInstanceExtensions)),
                ElementsAre("VK_KHR_surface", "VK_EXT_debug_utils"));
}

TEST(InstanceExtensions, MissingCandidatesAreDroppedInOrder) {
    // Lists the surface extension before the xlib one, while the expected result has them the
    // other way round.
    const std::vector<std::string> few{"VK_KHR_surface", "VK_KHR_xlib_surface"};
    EXPECT_THAT(Strings(Vulkan::GetInstanceExtensions(WindowSystemType::X11, true, few)),
                ElementsAre("VK_KHR_xlib_surface", "VK_KHR_surface"));
    EXPECT_TRUE(
        Vulkan::GetInstanceExtensions(WindowSystemType::Headless, false, std::vector<std::string>{})
            .empty());
}

TEST(InstanceExtensions, UnknownWindowSystemIsReportedAndStillAsksForSurface) {
    ::testing::internal::CaptureStderr();
    // The cast value matches none of the window systems used above. The result equals the headless
    // list, so the error is reported without giving up the remaining extensions.
    const auto names = Strings(Vulkan::GetInstanceExtensions(static_cast<WindowSystemType>(7),
                                                             false, AllInstanceExtensions));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(names, ElementsAre("VK_KHR_surface", "VK_EXT_debug_utils"));
    EXPECT_THAT(log, HasSubstr("<Error> vk_platform.cpp"));
    EXPECT_THAT(log, HasSubstr("Presentation not supported on this platform\n"));
}

TEST(InstanceLayers, RequestedLayersLimitedToInstalledOnes) {
    // The overlay layer is installed but never requested, so it must not show up in a result.
    const std::vector<std::string> installed{"VK_LAYER_MESA_overlay",
                                             "VK_LAYER_KHRONOS_validation"};
    EXPECT_THAT(Strings(Vulkan::GetInstanceLayers(true, false, installed)),
                ElementsAre("VK_LAYER_KHRONOS_validation"));
    EXPECT_TRUE(Vulkan::GetInstanceLayers(false, false, installed).empty());
    ::testing::internal::CaptureStderr();
    const std::vector<std::string> overlay_only{"VK_LAYER_MESA_overlay"};
    const auto layers = Strings(Vulkan::GetInstanceLayers(true, true, overlay_only));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(layers.empty());
    // The logged function name is `operator()` because the message comes from a lambda; moving it
    // into a named function changes this text.
    EXPECT_THAT(log, HasSubstr("operator(): Requested layer VK_LAYER_KHRONOS_validation is not "
                               "available\n"));
    EXPECT_THAT(log, HasSubstr("Requested layer VK_LAYER_LUNARG_crash_diagnostic is not "
                               "available\n"));
}

// Zero-initialised, so the counts and pointers not set here are 0 and null. The texts are
// borrowed, not copied, and must outlive the returned struct.
VkDebugUtilsMessengerCallbackDataEXT Message(const char* id, const char* text) {
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessageIdName = id;
    data.pMessage = text;
    return data;
}

TEST(DebugMessenger, ErrorsAreLoggedAtErrorAndNeverAbortTheCall) {
    const auto data = Message("VUID-x-y", "bad thing");
    ::testing::internal::CaptureStderr();
    const VkBool32 result =
        Vulkan::DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                   VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // In Vulkan, a callback that returns VK_TRUE asks for the triggering call to be aborted.
    EXPECT_EQ(result, VK_FALSE);
    // MatchesRegex has to match the whole capture, so a second line on stderr would fail this too.
    EXPECT_THAT(log, ::testing::MatchesRegex("GPU \\[Render\\.Vulkan\\] <Error> vk_platform\\.cpp:"
                                             "[0-9]+ DebugUtilsCallback: VUID-x-y: bad thing\n"));
}

TEST(DebugMessenger, NullTextsPrintAsNullAndWarningsStayBelowTheDefaultThreshold) {
    const auto no_id = Message(nullptr, "text");
    ::testing::internal::CaptureStderr();
    Vulkan::DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &no_id, nullptr);
    const auto warning = Message("W", "a warning");
    // Shares one capture with the error above, whose presence in the log shows that the capture
    // worked.
    Vulkan::DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, 0, &warning,
                               nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("DebugUtilsCallback: <null>: text\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("a warning")));
}

TEST(ObjectNames, WithoutDebugUtilsNamingDoesNothing) {
    // No instance exists in this process, so the naming entry point was never loaded.
    EXPECT_FALSE(Vulkan::IsObjectNamingAvailable());
    // Null handles, once with format arguments and once without; the test passes if neither call
    // goes through the unloaded entry point.
    Vulkan::SetObjectName(vk::Device{}, vk::Buffer{}, "unnamed {}", 1);
    Vulkan::SetObjectName(vk::Device{}, vk::Image{}, "plain");
}

} // namespace
