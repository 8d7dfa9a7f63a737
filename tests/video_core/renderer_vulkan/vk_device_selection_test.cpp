/*
 * Checks the decisions made while picking and setting up a Vulkan device, using hand-built records
 * so that no real device is needed. Small builders make ranking records, heap tables, extension
 * lists and feature sets, and the tests pass them to the selection functions and compare the
 * results. The extension tests start from a device that offers everything and take away one thing
 * at a time, so a changed plan can be traced to that one change. Requirements that cannot be met
 * are checked in death-test children, which must end with status 23 and name what was lacking.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device_extension_order.h"
#include "video_core/renderer_vulkan/vk_device_selection.h"

namespace {

using namespace Vulkan;
using ::testing::ElementsAreArray;
using ::testing::ExitedWithCode;

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;

// Builds a ranking record with one device-local heap of the given size and one 64 GiB host heap.
// The host heap is larger than the local heaps used in the cases, so counting it would blur the
// differences in size that the ranking should see.
DeviceRankingRecord Device(u64 index, VkPhysicalDeviceType type, u32 api_version,
                           u64 device_local_bytes) {
    // Value initialisation zeroes the fields that are not set below, so two records differ only in
    // what the arguments say.
    DeviceRankingRecord record{};
    record.index = index;
    record.properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    record.properties.properties.deviceType = type;
    record.properties.properties.apiVersion = api_version;
    record.memory_properties.memoryHeapCount = 2;
    record.memory_properties.memoryHeaps[0] = {device_local_bytes, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    record.memory_properties.memoryHeaps[1] = {64 * GiB, 0}; // host memory never counts
    return record;
}

constexpr u32 V12 = VK_API_VERSION_1_2;
constexpr u32 V13 = VK_API_VERSION_1_3;

// `chosen` is the `index` stored in the winning record, not its place in `devices`. That is what
// lets the same number be expected after the list is reversed.
struct RankingCase {
    const char* name;
    std::vector<DeviceRankingRecord> devices;
    u64 chosen;
};

// Carries one RankingCase per test instance; the cases are listed in INSTANTIATE_TEST_SUITE_P
// below.
class Ranking : public ::testing::TestWithParam<RankingCase> {};

TEST_P(Ranking, ChoosesTheExpectedDeviceInEitherOrder) {
    std::vector<DeviceRankingRecord> devices = GetParam().devices;
    EXPECT_EQ(ChooseBestDevice(devices), GetParam().chosen);
    // The second run puts the winner at the other end of a two-device list, so a choice that
    // merely takes the first or last entry fails one of the two checks.
    std::reverse(devices.begin(), devices.end());
    EXPECT_EQ(ChooseBestDevice(devices), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Ranking,
    ::testing::Values(RankingCase{"discrete_over_integrated",
                                  {Device(0, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, V13, 1 * GiB),
                                   Device(1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V13, 8 * GiB)},
                                  1},
                      RankingCase{"version_before_type",
                                  {Device(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V12, 8 * GiB),
                                   Device(1, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, V13, 1 * GiB)},
                                  1},
                      RankingCase{"virtual_over_cpu",
                                  {Device(0, VK_PHYSICAL_DEVICE_TYPE_CPU, V13, 32 * GiB),
                                   Device(1, VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, V13, 1 * GiB)},
                                  1},
                      RankingCase{"larger_heap",
                                  {Device(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V13, 8 * GiB),
                                   Device(1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V13, 16 * GiB)},
                                  1},
                      RankingCase{"three_devices",
                                  {Device(0, VK_PHYSICAL_DEVICE_TYPE_CPU, V13, 1 * GiB),
                                   Device(1, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, V13, 2 * GiB),
                                   Device(2, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V12, 24 * GiB)},
                                  1}),
    [](const auto& info) { return std::string{info.param.name}; });

// Sorting needs a comparison that is false for an element against itself and never true in both
// directions. The two records differ only in `index`, so this also fixes that the index does not
// break ties: equal devices rank before each other in neither direction.
TEST(Ranking, ComparatorIsAStrictOrder) {
    const auto a = Device(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V13, 8 * GiB);
    const auto b = Device(1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V13, 8 * GiB);
    EXPECT_FALSE(RanksBefore(a, a));
    EXPECT_FALSE(RanksBefore(a, b));
    EXPECT_FALSE(RanksBefore(b, a));
}

TEST(DriverVersion, VendorSchemes) {
    // Packs four fields of 10, 8, 8 and 6 bits from the top down: 550 from bit 22, 54 from bit 14,
    // 14 from bit 6, and 0 in the low six bits.
    const u32 nvidia = (550u << 22) | (54u << 14) | (14u << 6);
    EXPECT_EQ(DriverVersionText(vk::DriverId::eNvidiaProprietary, nvidia), "550.54.14.0");
    // Setting the low six bits to 3 changes only the fourth number of the text.
    EXPECT_EQ(DriverVersionText(vk::DriverId::eNvidiaProprietary, nvidia | 3), "550.54.14.3");
    // Here there are two fields: the low 14 bits hold 5333, which fits below 16384, and the bits
    // above them hold 101.
    EXPECT_EQ(DriverVersionText(vk::DriverId::eIntelProprietaryWindows, (101u << 14) | 5333),
              "101.5333");
    EXPECT_EQ(DriverVersionText(vk::DriverId::eMesaLlvmpipe, VK_MAKE_API_VERSION(0, 25, 0, 7)),
              "25.0.7");
    // The same number read with the standard Vulkan split of 10, 10 and 12 bits. The middle field
    // starts at bit 12 instead of 14, so 54 becomes 54 * 4 = 216, and the low twelve bits are 14 *
    // 64 = 896. The major number stays 550, which needs all ten top bits.
    EXPECT_EQ(DriverVersionText(vk::DriverId::eMesaRadv, nvidia), "550.216.896");
    EXPECT_EQ(VersionText(VK_MAKE_API_VERSION(0, 1, 4, 305)), "1.4.305");
}

// Lays the heaps out in the order given, so a position in the list is the heap index that
// `valid_heaps` reports. memoryHeaps is a fixed array, so the list must not be longer than
// VK_MAX_MEMORY_HEAPS.
VkPhysicalDeviceMemoryProperties Heaps(std::vector<VkMemoryHeap> heaps) {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = static_cast<u32>(heaps.size());
    for (std::size_t i = 0; i < heaps.size(); ++i) {
        memory.memoryHeaps[i] = heaps[i];
    }
    return memory;
}

constexpr VkMemoryHeapFlags Local = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;

TEST(MemoryBudget, DiscreteKeepsAMarginAndCountsOnlyDeviceHeaps) {
    // One eighth of 8 GiB is 1 GiB, which leaves 7 GiB.
    auto result = ComputeMemoryBudget(Heaps({{8 * GiB, Local}}), nullptr, false);
    EXPECT_EQ(result.total, 7 * GiB);
    // One eighth of 12 GiB would be 1.5 GiB, but 11 GiB are expected, so the margin held back
    // stops growing at 1 GiB.
    result = ComputeMemoryBudget(Heaps({{12 * GiB, Local}}), nullptr, false);
    EXPECT_EQ(result.total, 11 * GiB);
    // The 32 GiB host heap changes neither the total nor the list: only heap 0 is reported as
    // valid.
    result = ComputeMemoryBudget(Heaps({{8 * GiB, Local}, {32 * GiB, 0}}), nullptr, false);
    EXPECT_EQ(result.total, 7 * GiB);
    EXPECT_THAT(result.valid_heaps, ElementsAreArray({0u}));
}

TEST(MemoryBudget, IntegratedCountsEveryHeapAndLeavesEightGiB) {
    // The heaps add up to 512 MiB + 15.5 GiB = 16 GiB, and 8 GiB of that is left to the rest of
    // the system, so 8 GiB remain.
    auto result =
        ComputeMemoryBudget(Heaps({{512 * MiB, Local}, {15 * GiB + 512 * MiB, 0}}), nullptr, true);
    EXPECT_EQ(result.total, 8 * GiB);
    EXPECT_THAT(result.valid_heaps, ElementsAreArray({0u, 1u}));
    // The heaps add up to 7 GiB, less than the 8 GiB to be left over, so a plain subtraction would
    // fall below zero. The expected answer is 1 GiB instead of a wrapped unsigned number.
    result = ComputeMemoryBudget(Heaps({{1 * GiB, Local}, {6 * GiB, 0}}), nullptr, true);
    EXPECT_EQ(result.total, 1 * GiB);
}

TEST(MemoryBudget, BudgetExtensionGivesBudgetsAndUsage) {
    // Passing this record instead of null makes the budgets count in place of the heap sizes. The
    // array positions match the heap indices of the table passed beside it.
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.heapBudget[0] = 6 * GiB;
    budget.heapBudget[1] = 12 * GiB;
    budget.heapUsage[0] = 1 * GiB;
    budget.heapUsage[1] = 1 * GiB;
    auto result = ComputeMemoryBudget(Heaps({{2 * GiB, Local}, {16 * GiB, 0}}), &budget, true);
    EXPECT_EQ(result.total, 8 * GiB); // 18 - 8 - 2
    // Heap 0 counts with its 6 GiB budget and not its 8 GiB size. One eighth, 0.75 GiB, is held
    // back, which leaves 5.25 GiB; the 1 GiB of usage is not taken off here, unlike in the
    // integrated case above.
    result = ComputeMemoryBudget(Heaps({{8 * GiB, Local}, {16 * GiB, 0}}), &budget, false);
    EXPECT_EQ(result.total, 6 * GiB - (6 * GiB >> 3));
}

// Everything a fully featured device offers, in an order of its own.
std::vector<std::string> FullDevice() {
    // Returned by value, so a test can erase names from its own copy without changing what the
    // next one sees.
    return {"VK_KHR_shader_clock",
            "VK_EXT_memory_budget",
            "VK_EXT_image_view_min_lod",
            "VK_EXT_image_2d_view_of_3d",
            "VK_KHR_workgroup_memory_explicit_layout",
            "VK_EXT_shader_atomic_float2",
            "VK_EXT_shader_atomic_float",
            "VK_AMD_mixed_attachment_samples",
            "VK_NV_framebuffer_mixed_samples",
            "VK_AMD_shader_trinary_minmax",
            "VK_AMD_gcn_shader",
            "VK_AMD_shader_image_load_store_lod",
            "VK_EXT_shader_stencil_export",
            "VK_EXT_provoking_vertex",
            "VK_KHR_fragment_shader_barycentric",
            "VK_AMD_shader_explicit_vertex_parameter",
            "VK_EXT_primitive_topology_list_restart",
            "VK_EXT_vertex_input_dynamic_state",
            "VK_EXT_depth_clip_enable",
            "VK_EXT_depth_clip_control",
            "VK_EXT_custom_border_color",
            "VK_EXT_extended_dynamic_state3",
            "VK_EXT_depth_range_unrestricted",
            "VK_EXT_attachment_feedback_loop_dynamic_state",
            "VK_EXT_attachment_feedback_loop_layout",
            "VK_KHR_maintenance8",
            "VK_KHR_pipeline_binary",
            "VK_KHR_maintenance5",
            "VK_EXT_robustness2",
            "VK_EXT_vertex_attribute_divisor",
            "VK_KHR_push_descriptor",
            "VK_KHR_swapchain",
            "VK_KHR_unrelated_extension"};
}

// Turns on the reported features that these tests vary. A test then clears a single one, so a
// change in the outcome can come only from that feature.
ReportedDeviceFeatures AllFeatures() {
    ReportedDeviceFeatures reported;
    reported.sparse_binding = reported.sparse_residency_buffer = true;
    reported.robust_buffer_access2 = reported.robust_image_access2 = true;
    reported.null_descriptor = reported.maintenance5 = reported.pipeline_binaries = true;
    return reported;
}

// Copies the names into strings, so that the comparisons in the tests go by text and not by
// pointer.
std::vector<std::string> Names(const DeviceExtensionPlan& plan) {
    return {plan.enabled.begin(), plan.enabled.end()};
}

/// A full device's choice: the AMD parameter extension keeps the barycentric one off.
std::vector<std::string> FullPlanNames() {
    // Works on a copy of the documented order, so erasing here leaves the shared list as it was.
    std::vector<std::string> names = DocumentedDeviceExtensionOrder();
    std::erase(names, "VK_KHR_fragment_shader_barycentric");
    return names;
}
// Filled before main runs, so DocumentedDeviceExtensionOrder must be callable during static
// initialisation. Making it depend on a global of another source file would make the outcome
// depend on link order.
const std::vector<std::string> FullPlan = FullPlanNames();

TEST(ExtensionChoice, FullDeviceEnablesEverythingInOrder) {
    const auto plan =
        SelectDeviceExtensions(FullDevice(), vk::DriverId::eMesaRadv, true, AllFeatures());
    ASSERT_TRUE(plan);
    // Compares order as well as contents: FullDevice lists the names in another order, so a plan
    // that merely filtered the device's list would fail.
    EXPECT_THAT(Names(*plan), ElementsAreArray(FullPlan));
    EXPECT_TRUE(plan->amd_explicit_vertex_parameter);
    EXPECT_FALSE(plan->fragment_shader_barycentric);
    EXPECT_TRUE(plan->pipeline_binaries && plan->attachment_feedback_loop && plan->shader_clock);
}

TEST(ExtensionChoice, WithoutAmdExtensionsBarycentricTakesItsPlace) {
    // Taking away everything that starts with VK_AMD_ also removes the explicit vertex parameter
    // extension, the one that keeps the barycentric extension off.
    std::vector<std::string> device = FullDevice();
    std::erase_if(device, [](const std::string& name) { return name.rfind("VK_AMD_", 0) == 0; });
    const auto plan = SelectDeviceExtensions(device, vk::DriverId::eMesaRadv, true, AllFeatures());
    ASSERT_TRUE(plan);
    std::vector<std::string> expected = FullPlan;
    std::erase_if(expected, [](const std::string& name) { return name.rfind("VK_AMD_", 0) == 0; });
    // FullPlan has no barycentric entry, so it is put back at the place the plan must give it,
    // directly before VK_EXT_provoking_vertex. Appending it would fail, since the comparison below
    // minds the order.
    expected.insert(std::find(expected.begin(), expected.end(), "VK_EXT_provoking_vertex"),
                    "VK_KHR_fragment_shader_barycentric");
    EXPECT_THAT(Names(*plan), ElementsAreArray(expected));
    EXPECT_TRUE(plan->fragment_shader_barycentric);
    EXPECT_FALSE(plan->amd_gcn_shader || plan->amd_trinary_minmax);
}

TEST(ExtensionChoice, HalfOfTheFeedbackLoopPairEnablesNeither) {
    std::vector<std::string> device = FullDevice();
    // Only the dynamic-state half is withdrawn; the layout half is still offered and must be left
    // out by the selection itself.
    std::erase(device, "VK_EXT_attachment_feedback_loop_dynamic_state");
    const auto plan = SelectDeviceExtensions(device, vk::DriverId::eMesaRadv, true, AllFeatures());
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->attachment_feedback_loop);
    const auto names = Names(*plan);
    EXPECT_EQ(std::count(names.begin(), names.end(), "VK_EXT_attachment_feedback_loop_layout"), 0);
    // Two names fewer than the full plan: the withdrawn one and its partner. This also shows that
    // nothing else was dropped along with them.
    EXPECT_EQ(names.size(), FullPlan.size() - 2);
}

TEST(ExtensionChoice, PipelineBinariesNeedTheDriverTheSwitchAndBothFeatures) {
    // Takes the three inputs that the test varies; the device list stays complete, so the
    // extension itself is offered in every call.
    const auto names_of = [](vk::DriverId driver, bool allowed, ReportedDeviceFeatures features) {
        const auto plan = SelectDeviceExtensions(FullDevice(), driver, allowed, features);
        return Names(*plan);
    };
    const auto has_binary = [](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), "VK_KHR_pipeline_binary") != names.end();
    };
    // This call and the three after it each spoil one condition and keep the others met: the
    // driver, the switch, the binaries feature and then maintenance5. The last call meets them
    // all, which proves that the refusals were not caused by something common to every call.
    EXPECT_FALSE(has_binary(names_of(vk::DriverId::eNvidiaProprietary, true, AllFeatures())));
    EXPECT_FALSE(has_binary(names_of(vk::DriverId::eMesaRadv, false, AllFeatures())));
    ReportedDeviceFeatures no_binaries = AllFeatures();
    no_binaries.pipeline_binaries = false;
    EXPECT_FALSE(has_binary(names_of(vk::DriverId::eMesaRadv, true, no_binaries)));
    ReportedDeviceFeatures no_m5 = AllFeatures();
    no_m5.maintenance5 = false;
    EXPECT_FALSE(has_binary(names_of(vk::DriverId::eMesaRadv, true, no_m5)));
    EXPECT_TRUE(has_binary(names_of(vk::DriverId::eMesaRadv, true, AllFeatures())));
}

TEST(ExtensionChoice, NoExtensionsAtAllIsAFailedCreation) {
    // An empty list gives an empty result that the caller has to test for. It does not stop the
    // process, unlike a list that has entries but lacks a required one.
    EXPECT_FALSE(SelectDeviceExtensions({}, vk::DriverId::eMesaRadv, true, AllFeatures()));
}

TEST(ExtensionChoice, MissingRequirementsStop) {
    std::vector<std::string> device = FullDevice();
    std::erase(device, "VK_EXT_vertex_attribute_divisor");
    // The pattern asks for two messages in this order: first the note that the extension is
    // unavailable, then the stop that calls it required.
    EXPECT_EXIT(SelectDeviceExtensions(device, vk::DriverId::eMesaRadv, true, AllFeatures()),
                ExitedWithCode(23),
                "Extension VK_EXT_vertex_attribute_divisor unavailable\\.\n.*\n?.*Required "
                "Vulkan extension unavailable: VK_EXT_vertex_attribute_divisor");
    ReportedDeviceFeatures no_sparse = AllFeatures();
    // sparse_binding stays on, so one absent half is enough to stop, and the message names both
    // halves either way.
    no_sparse.sparse_residency_buffer = false;
    EXPECT_EXIT(SelectDeviceExtensions(FullDevice(), vk::DriverId::eMesaRadv, true, no_sparse),
                ExitedWithCode(23),
                "Required Vulkan feature unavailable: sparseBinding and sparseResidencyBuffer "
                "\\(sparse buffers\\)");
    ReportedDeviceFeatures no_null = AllFeatures();
    no_null.null_descriptor = false;
    EXPECT_EXIT(SelectDeviceExtensions(FullDevice(), vk::DriverId::eMesaRadv, true, no_null),
                ExitedWithCode(23), "Required Vulkan feature unavailable: nullDescriptor");
}

// A layer knows only the extensions of its own header version. With 1.3.239 the four names in the
// loop are taken out before selection, while 1.4.320 leaves the list as it was.
TEST(ExtensionChoice, OldValidationLayerKeepsNewerExtensionsOff) {
    const auto old_layer =
        WithoutExtensionsNewerThanLayer(FullDevice(), VK_MAKE_API_VERSION(0, 1, 3, 239));
    for (const char* newer :
         {"VK_KHR_maintenance5", "VK_KHR_maintenance8", "VK_KHR_pipeline_binary",
          "VK_EXT_attachment_feedback_loop_dynamic_state"}) {
        EXPECT_EQ(std::count(old_layer.begin(), old_layer.end(), newer), 0) << newer;
    }
    // A size lower by exactly four shows that the filter removed no other name.
    EXPECT_EQ(old_layer.size(), FullDevice().size() - 4);
    // Whole vectors are compared, so the filter must also keep the device's order.
    EXPECT_EQ(WithoutExtensionsNewerThanLayer(FullDevice(), VK_MAKE_API_VERSION(0, 1, 4, 320)),
              FullDevice());
}

} // namespace
