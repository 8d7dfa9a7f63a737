// Vulkan::Instance on the machine's Vulkan device (lavapipe in CI), cross-checked against
// vulkaninfo, which reads the same driver through its own code.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapters/vk_memory/vk_memory.h"
#include "common/env.h"
#include "support/ci.h"
#include "video_core/renderer_vulkan/device_extension_order.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

using Frontend::WindowSystemType;
using ::testing::ExitedWithCode;

// Runs a shell command and returns what it wrote to standard output. The exit status is dropped
// and a failed popen gives an empty string, so callers recognise a command that did not work by
// its empty output.
std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // fread returns fewer bytes than asked near the end and 0 when nothing is left, so only the
    // `n` bytes just read are appended.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    pclose(pipe);
    return output;
}

// Cuts spaces and tabs from both ends and a carriage return from the right end. Text of only
// spaces and tabs gives an empty string, caught by the npos test. For a lone "\r", `first` is 0
// and `last` is npos, so the length wraps to 0 and the result is empty too.
std::string Trim(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string{} : text.substr(first, last - first + 1);
}

/// The "key = value" lines of the first GPU of `vulkaninfo --summary`.
std::map<std::string, std::string> VulkaninfoSummary() {
    std::map<std::string, std::string> fields;
    std::istringstream lines{RunCommand("vulkaninfo --summary 2>/dev/null")};
    std::string line;
    bool in_gpu0 = false;
    while (std::getline(lines, line)) {
        // Lines before this heading belong to the instance and are ignored, so their "key = value"
        // pairs cannot mix with those of the device.
        if (Trim(line) == "GPU0:") {
            in_gpu0 = true;
            continue;
        }
        // The heading of the next GPU, such as "GPU1:", ends the search; otherwise its fields
        // would overwrite those of the first. The prefix test comes before back(), so back() is
        // never called on an empty string.
        if (in_gpu0 && Trim(line).rfind("GPU", 0) == 0 && Trim(line).back() == ':') {
            break;
        }
        const auto eq = line.find('=');
        if (in_gpu0 && eq != std::string::npos) {
            // Splits at the first '=', so a value that contains another '=' stays whole.
            fields[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
        }
    }
    return fields;
}

/// Device extension names that vulkaninfo lists for the first GPU.
std::vector<std::string> VulkaninfoDeviceExtensions() {
    std::vector<std::string> names;
    std::istringstream lines{RunCommand("vulkaninfo 2>/dev/null")};
    std::string line;
    bool in_list = false;
    while (std::getline(lines, line)) {
        // The heading must start at the first column. Lines before it are skipped, which keeps the
        // instance's own extensions out of the list.
        if (line.rfind("Device Extensions:", 0) == 0) {
            in_list = true;
            continue;
        }
        if (!in_list) {
            continue;
        }
        const std::string text = Trim(line);
        if (text.rfind("VK_", 0) == 0) {
            // Keeps the name up to the first space or colon, so "VK_KHR_swapchain : extension
            // revision 70" gives "VK_KHR_swapchain".
            names.push_back(text.substr(0, text.find_first_of(" :")));
        } else if (!text.empty() && text.find_first_not_of("-=") != std::string::npos) {
            // Blank lines and rulers made of '-' or '=' are passed over. The first other line that
            // does not start with VK_ ends the list, so a second GPU's extensions are not added.
            break;
        }
    }
    return names;
}

// Builds one instance for the whole suite and shares it between the tests, so they must leave it
// as they found it.
class InstanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::testing::internal::CaptureStderr();
        // The summary line is written while the instance is being constructed, so stderr is
        // captured around this call and kept for the test that reads it.
        instance_ =
            std::make_unique<Vulkan::Instance>(WindowSystemType::Headless, -1, false, false);
        construction_stderr_ = ::testing::internal::GetCapturedStderr();
    }
    // Destroys the instance at the end of the suite; left to the static pointer, it would live
    // until the program's own shutdown.
    static void TearDownTestSuite() { instance_.reset(); }

    static inline std::unique_ptr<Vulkan::Instance> instance_;
    static inline std::string construction_stderr_;
};

TEST_F(InstanceTest, SummaryLineMatchesVulkaninfoFieldByField) {
    const auto summary = VulkaninfoSummary();
    ASSERT_FALSE(summary.empty()) << "vulkaninfo --summary gave no GPU";
    // `at` throws for a field that vulkaninfo did not print, which GoogleTest reports as a
    // failure, so a changed output format cannot pass unnoticed as an empty field.
    const std::string type = summary.at("deviceType");
    // Rebuilds the entire line from vulkaninfo's fields, newline included, so a changed separator
    // or order fails as well as a wrong value.
    const std::string expected =
        "GPU selected: " + summary.at("deviceName") + "; driver: " + summary.at("driverName") +
        " " + summary.at("driverVersion") + "; Vulkan: " + summary.at("apiVersion") +
        "; integrated: " + (type == "PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU" ? "yes" : "no") + "\n";
    EXPECT_THAT(construction_stderr_, ::testing::HasSubstr(expected));
    // On this machine's CPU device the driver is llvmpipe.
    EXPECT_THAT(construction_stderr_, ::testing::HasSubstr("GPU selected: llvmpipe"));
    EXPECT_EQ(instance_->GetDriverName(), summary.at("driverName"));
}

TEST_F(InstanceTest, EnabledExtensionsAreOfferedAndInTheDocumentedOrder) {
    const std::vector<std::string>& order = DocumentedDeviceExtensionOrder();
    const std::vector<std::string> offered = VulkaninfoDeviceExtensions();
    ASSERT_FALSE(offered.empty());
    const auto& enabled = instance_->GetEnabledExtensions();
    ASSERT_GE(enabled.size(), 4u);
    // Marks where in the documented order the next name may start.
    std::size_t position = 0;
    for (const char* name : enabled) {
        EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end())
            << name << " is not offered by the device";
        // The search begins just past the previous match: after a name at place 3, the next must
        // be at place 4 or later. A name that comes too early, is repeated or is not in the list
        // is therefore not found.
        const auto at = std::find(order.begin() + position, order.end(), name);
        ASSERT_NE(at, order.end()) << name << " is out of order or unknown";
        position = static_cast<std::size_t>(at - order.begin()) + 1;
    }
    // Every offered extension of the list is enabled, except the binary cache the device cannot
    // serve and the barycentric one when the AMD parameter extension is there.
    for (const std::string& name : order) {
        const bool is_offered = std::find(offered.begin(), offered.end(), name) != offered.end();
        // The enabled names are C strings. Comparing through the std::string `name` compares their
        // text, where comparing two pointers would not.
        const bool is_enabled = std::find_if(enabled.begin(), enabled.end(), [&](const char* e) {
                                    return name == e;
                                }) != enabled.end();
        if (is_offered && name != "VK_KHR_pipeline_binary") {
            EXPECT_TRUE(is_enabled) << name;
        }
    }
}

TEST_F(InstanceTest, DeviceQueueAndAllocatorExist) {
    EXPECT_TRUE(instance_->GetDevice());
    EXPECT_TRUE(instance_->GetGraphicsQueue());
    // Both getters must return the same queue, so code that submits and presents shares one queue.
    EXPECT_EQ(instance_->GetGraphicsQueue(), instance_->GetPresentQueue());
    ASSERT_NE(instance_->GetAllocator(), nullptr);
    EXPECT_GE(instance_->GetProperties().apiVersion, VK_API_VERSION_1_3);
    EXPECT_GT(instance_->GetTotalMemoryBudget(), 0u);
    EXPECT_FALSE(instance_->GetValidHeaps().empty());
    // The two getters must agree on the subgroup size, so neither can be changed to another source
    // alone.
    EXPECT_EQ(instance_->GetSubgroupSize(), instance_->GetVulkan11Properties().subgroupSize);
    EXPECT_GT(instance_->GetMaxPushDescriptors(), 0u);
}

TEST_F(InstanceTest, NewerExtensionStructuresAreUnderstoodByTheDriver) {
    // Our own declarations of structures newer than the headers: a driver that knows the
    // extension fills the record only when the structure type is right.
    const auto& offered = instance_->GetAvailableExtensions();
    const auto has = [&](const char* name) {
        return std::find(offered.begin(), offered.end(), name) != offered.end();
    };
    // The chain is built from its tail, because each structure needs the address of the one made
    // before it. Seen from `features2` it runs to `feedback`, then `m8`, then `m5`.
    auto m5 = Vulkan::MakeStruct<VkPhysicalDeviceMaintenance5FeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR);
    auto m8 = Vulkan::MakeStruct<VkPhysicalDeviceMaintenance8FeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_8_FEATURES_KHR, &m5);
    auto feedback =
        Vulkan::MakeStruct<VkPhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES_EXT,
            &m8);
    auto features2 = Vulkan::MakeStruct<VkPhysicalDeviceFeatures2>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &feedback);
    // One query through the C entry point fills the whole chain. All four structures are locals of
    // this test and so outlive the call that writes through their pNext pointers.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceFeatures2(instance_->GetPhysicalDevice(),
                                                               &features2);
    // The field is checked only if the extension is offered: a driver that does not know a
    // structure skips it and leaves its fields unwritten. The same holds for the two checks below.
    if (has("VK_KHR_maintenance5")) {
        EXPECT_EQ(m5.maintenance5, VK_TRUE);
        EXPECT_TRUE(instance_->IsMaintenance5Supported());
    }
    if (has("VK_KHR_maintenance8")) {
        EXPECT_EQ(m8.maintenance8, VK_TRUE);
        EXPECT_TRUE(instance_->IsMaintenance8Supported());
    }
    if (has("VK_EXT_attachment_feedback_loop_dynamic_state")) {
        EXPECT_EQ(feedback.attachmentFeedbackLoopDynamicState, VK_TRUE);
    }
}

TEST_F(InstanceTest, FormatMapHoldsEveryTableFormatAndFallsBack) {
    // 75 distinct formats: the tables' formats (VK_FORMAT_UNDEFINED included) and the extras.
    EXPECT_EQ(instance_->GetFormatProperties().size(), 75u);
    const auto ds = vk::FormatFeatureFlagBits2::eDepthStencilAttachment;
    const vk::Format chosen = instance_->GetSupportedFormat(vk::Format::eD16UnormS8Uint, ds);
    // Devices differ in whether they can use D16S8 for depth. If this one cannot, the chosen
    // format must be another one that really has the feature; if it can, there is nothing to
    // replace and the block is skipped.
    if (!(instance_->GetFormatFeatureFlags(vk::Format::eD16UnormS8Uint) & ds)) {
        EXPECT_NE(chosen, vk::Format::eD16UnormS8Uint);
        EXPECT_TRUE(instance_->GetFormatFeatureFlags(chosen) & ds);
    }
    // The undefined format has no fallback and must come back as itself, even when a feature is
    // asked for.
    EXPECT_EQ(instance_->GetSupportedFormat(vk::Format::eUndefined, ds), vk::Format::eUndefined);
}

// Creates a buffer through the allocator and gives it a debug name made from a format string, here
// "test buffer 1". The fixture's instance has validation off, so naming must also work without the
// layer.
TEST_F(InstanceTest, AllocatorBufferTakesAName) {
    VkMemory::AllocationCreateInfo alloc{};
    alloc.usage = VkMemory::MemoryUsage::AutoPreferDevice;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 4096;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkMemory::Allocation* allocation = nullptr;
    ASSERT_EQ(instance_->GetAllocator()->CreateBuffer(info, alloc, &buffer, &allocation),
              VK_SUCCESS);
    Vulkan::SetObjectName(instance_->GetDevice(), vk::Buffer{buffer}, "test buffer {}", 1);
    // The buffer and its allocation were returned together and are released together, while the
    // shared instance is still alive.
    instance_->GetAllocator()->DestroyBuffer(buffer, allocation);
}

/// Reads the device index the way the renderer's set-up does and builds the instance with it.
void CreateInstanceFromGpuIdVariable() {
    // An unset ZQ_GPU_ID gives -1, which leaves the choice to the ranking.
    const int index = static_cast<int>(GetEnvInt("ZQ_GPU_ID", -1));
    Vulkan::Instance instance{WindowSystemType::Headless, index, false, false};
    // Reached only if the constructor did not stop the process, so status 0 stands for a
    // successful creation. std::exit does not destroy local objects, so the instance's destructor
    // is not run here.
    std::exit(0);
}

TEST(InstanceStop, GpuIdOutOfRangeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable has to be set before the death statement, because the child reads it from its
    // environment. Index 7 is out of range on a machine with fewer than eight Vulkan devices.
    setenv("ZQ_GPU_ID", "7", 1);
    EXPECT_EXIT(CreateInstanceFromGpuIdVariable(), ExitedWithCode(23),
                "Invalid physical device index 7 provided when only [0-9]+ devices exist\n"
                "STOP: GPU library assertion failed");
    setenv("ZQ_GPU_ID", "-5", 1); // negative: chosen by ranking
    EXPECT_EXIT(CreateInstanceFromGpuIdVariable(), ExitedWithCode(0), "GPU selected: ");
    // Environment changes outlast the test, so the variable is removed to keep it from steering
    // instances built later in this process.
    unsetenv("ZQ_GPU_ID");
}

/// Builds an instance with Info logging on, then ends the process with status 0.
void CreateInstanceWithInfoLog(WindowSystemType type) {
    // Set before the instance is built, because the lines to be checked are logged during its
    // construction. This runs in the child, so the parent's log level is unaffected.
    setenv("ZQ_GPU_LOG", "info", 1);
    Vulkan::Instance instance{type, -1, false, false};
    std::exit(0);
}

TEST(InstanceLog, EnabledInstanceExtensionsAreLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In this pattern a dot matches any character and [0-9]+ any line number, so edits that move
    // the log call within vk_platform.cpp do not break the test. The newline at the end shows that
    // no further extension follows.
    EXPECT_EXIT(CreateInstanceWithInfoLog(WindowSystemType::Headless), ExitedWithCode(0),
                "Render.Vulkan. <Info> vk_platform.cpp:[0-9]+ CreateInstance: Enabled instance "
                "extensions: VK_KHR_surface, VK_EXT_debug_utils\n");
}

// Turns HDR on inside the child and then goes the same way as the plain test, so the parent and
// later tests keep HDR as it was.
void CreateInstanceWithHdr() {
    setenv("ZQ_HDR", "yes", 1);
    CreateInstanceWithInfoLog(WindowSystemType::Headless);
}

TEST(InstanceLog, HdrAddsTheColourSpaceExtension) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Compared with the plain headless list, the colour-space extension appears between the
    // surface and the debug extension. The text fixes that order too.
    EXPECT_EXIT(CreateInstanceWithHdr(), ExitedWithCode(0),
                "Enabled instance extensions: VK_KHR_surface, VK_EXT_swapchain_colorspace, "
                "VK_EXT_debug_utils\n");
}

// A display test: CTest runs it under Xvfb (DISPLAY set). Run by hand without a display it is
// skipped, in CI it fails.
TEST(InstanceX11, SurfaceExtensionsAreAdded) {
    // Checked before the death test starts, so a machine without a display does not report a
    // failed child where there was nothing to connect to.
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Compared with the headless list, VK_KHR_xlib_surface comes first and the other two names
    // keep their order.
    EXPECT_EXIT(
        CreateInstanceWithInfoLog(WindowSystemType::X11), ExitedWithCode(0),
        "Enabled instance extensions: VK_KHR_xlib_surface, VK_KHR_surface, VK_EXT_debug_utils\n");
}

} // namespace
