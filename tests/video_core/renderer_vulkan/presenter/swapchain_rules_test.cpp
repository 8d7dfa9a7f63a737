// The swapchain's choices on fake query results: the surface format (undefined first, the first
// of the two UNORM formats in list order, none usable), HDR10 detection (both fields in one
// entry), the present mode for VSync on and off, and the extent, image count, transform and
// composite alpha from surface capabilities, and what acquisition and presentation results ask
// for (a rebuild, or a stop with its message).

#include <limits>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/swapchain.h"

namespace {

using Vulkan::ChoosePresentMode;
using Vulkan::ChooseSurfaceFormat;
using Vulkan::ChooseSurfaceProperties;
using CS = vk::ColorSpaceKHR;
using F = vk::Format;
using Mode = vk::PresentModeKHR;

// Feeds hand-made Vulkan query results to the functions that choose how a swapchain is built, and
// compares their answers. Format and present mode are picked from lists, while extent, image
// count, transform and composite alpha come together from one capabilities structure, which the
// Capabilities helper fills with plain defaults for tests to override. The chosen properties then
// go into the check that decides whether a swapchain can be created at all. The last two tests
// cover the results of acquiring and presenting; those that stop the process run in a child
// process, so the test program survives them.
TEST(SwapchainRules, SurfaceFormatIsTheFirstUsableEntry) {
    struct Case {
        const char* name;
        std::vector<vk::SurfaceFormatKHR> formats;
        // Empty when no entry is usable; the caller gets no substitute format.
        std::optional<vk::SurfaceFormatKHR> chosen;
    };
    // An undefined first entry yields a fixed RGBA and sRGB-nonlinear pair, ignoring both its own
    // colour space and the entries after it. Otherwise the chosen entry is returned whole: the
    // BGRA row skips the sRGB-encoded format and keeps the Display P3 colour space of the match.
    const Case cases[]{
        {"undefined first: any format",
         {{F::eUndefined, CS::eExtendedSrgbLinearEXT}, {F::eB8G8R8A8Unorm, CS::eHdr10HlgEXT}},
         vk::SurfaceFormatKHR{F::eR8G8B8A8Unorm, CS::eSrgbNonlinear}},
        {"BGRA before RGBA, with its own colour space",
         {{F::eB8G8R8A8Srgb, CS::eSrgbNonlinear},
          {F::eB8G8R8A8Unorm, CS::eDisplayP3NonlinearEXT},
          {F::eR8G8B8A8Unorm, CS::eSrgbNonlinear}},
         vk::SurfaceFormatKHR{F::eB8G8R8A8Unorm, CS::eDisplayP3NonlinearEXT}},
        {"RGBA before BGRA",
         {{F::eR8G8B8A8Unorm, CS::eSrgbNonlinear}, {F::eB8G8R8A8Unorm, CS::eSrgbNonlinear}},
         vk::SurfaceFormatKHR{F::eR8G8B8A8Unorm, CS::eSrgbNonlinear}},
        {"only sRGB and HDR formats",
         {{F::eB8G8R8A8Srgb, CS::eSrgbNonlinear},
          {Vulkan::HdrSurfaceFormat, Vulkan::HdrColorSpace}},
         std::nullopt},
        {"empty list", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseSurfaceFormat(c.formats), c.chosen) << c.name;
    }
}

TEST(SwapchainRules, Hdr10NeedsFormatAndColourSpaceInOneEntry) {
    // Both HDR values occur in this list but in different entries, so a search for each on its own
    // would wrongly report HDR10.
    const std::vector<vk::SurfaceFormatKHR> split{{Vulkan::HdrSurfaceFormat, CS::eSrgbNonlinear},
                                                  {F::eB8G8R8A8Unorm, Vulkan::HdrColorSpace}};
    EXPECT_FALSE(Vulkan::OffersHdr10(split));
    const std::vector<vk::SurfaceFormatKHR> offered{
        {F::eB8G8R8A8Unorm, CS::eSrgbNonlinear}, {Vulkan::HdrSurfaceFormat, Vulkan::HdrColorSpace}};
    EXPECT_TRUE(Vulkan::OffersHdr10(offered));
    // The plain format stays the surface's own; HDR only changes what the swapchain is made of.
    EXPECT_EQ(ChooseSurfaceFormat(offered),
              (vk::SurfaceFormatKHR{F::eB8G8R8A8Unorm, CS::eSrgbNonlinear}));
}

TEST(SwapchainRules, PresentModeFollowsVsync) {
    struct Case {
        std::vector<Mode> modes;
        bool vsync;
        Mode chosen;
    };
    // With VSync off the preference is Mailbox, then Immediate, then Fifo, whatever the list
    // order: Mailbox wins although Immediate is listed first. FifoRelaxed is passed over. An empty
    // list, such as a failed query leaves, still gives Fifo, the mode Vulkan requires surfaces to
    // support.
    const Case cases[]{
        {{Mode::eImmediate, Mode::eMailbox, Mode::eFifo}, true, Mode::eFifo},
        {{Mode::eImmediate, Mode::eMailbox, Mode::eFifo}, false, Mode::eMailbox},
        {{Mode::eImmediate, Mode::eFifo}, false, Mode::eImmediate},
        {{Mode::eFifo, Mode::eFifoRelaxed}, false, Mode::eFifo},
        {{}, false, Mode::eFifo},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChoosePresentMode(c.modes, c.vsync), c.chosen)
            << "vsync " << c.vsync << ", " << c.modes.size() << " modes";
    }
    EXPECT_STREQ(Vulkan::PresentModeName(Mode::eFifo), "Fifo");
    EXPECT_STREQ(Vulkan::PresentModeName(Mode::eMailbox), "Mailbox");
    EXPECT_STREQ(Vulkan::PresentModeName(Mode::eImmediate), "Immediate");
}

// Describes an unrotated, opaque surface that allows extents from 1 x 1 to 4096 x 4096. A
// max_count of 0 means no upper limit on images, as in Vulkan, not zero images.
vk::SurfaceCapabilitiesKHR Capabilities(u32 current_width, u32 current_height, u32 min_count,
                                        u32 max_count) {
    vk::SurfaceCapabilitiesKHR caps;
    caps.minImageCount = min_count;
    caps.maxImageCount = max_count;
    caps.currentExtent = vk::Extent2D{current_width, current_height};
    caps.minImageExtent = vk::Extent2D{1, 1};
    caps.maxImageExtent = vk::Extent2D{4096, 4096};
    caps.supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eIdentity;
    caps.currentTransform = vk::SurfaceTransformFlagBitsKHR::eIdentity;
    caps.supportedCompositeAlpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
    return caps;
}

TEST(SwapchainRules, ExtentAndImageCountComeFromTheCapabilities) {
    // Vulkan's special current extent, which leaves the size to the swapchain. Only then do the
    // requested width and height count.
    constexpr u32 Free = std::numeric_limits<u32>::max();
    struct Case {
        vk::SurfaceCapabilitiesKHR caps;
        u32 width, height;
        vk::Extent2D extent;
        u32 count;
    };
    // The image count is the minimum plus one, capped by a nonzero maximum: 2 with a maximum of 2
    // stays 2, 3 without a limit gives 4, and 2 with a maximum of 8 gives 3. A fixed extent
    // overrides the request, so 1 x 1 still yields 1280 x 720; a free one is clamped, turning 5000
    // into 4096 and 0 into 1.
    const Case cases[]{
        {Capabilities(1280, 720, 2, 2), 1920, 1080, {1280, 720}, 2},
        {Capabilities(1280, 720, 3, 0), 1920, 1080, {1280, 720}, 4},
        {Capabilities(1280, 720, 2, 8), 1, 1, {1280, 720}, 3},
        {Capabilities(Free, Free, 2, 0), 5000, 10, {4096, 10}, 3},
        {Capabilities(Free, Free, 2, 0), 0, 0, {1, 1}, 3},
    };
    for (const Case& c : cases) {
        const Vulkan::SurfaceProperties properties =
            ChooseSurfaceProperties(c.caps, c.width, c.height);
        EXPECT_EQ(properties.extent, c.extent) << c.width << "x" << c.height;
        EXPECT_EQ(properties.image_count, c.count);
        EXPECT_EQ(properties.transform, vk::SurfaceTransformFlagBitsKHR::eIdentity);
        EXPECT_EQ(properties.composite_alpha, vk::CompositeAlphaFlagBitsKHR::eOpaque);
    }
    // Neither identity nor opaque is supported here, so the surface's current transform and its
    // one supported alpha mode must be taken instead.
    vk::SurfaceCapabilitiesKHR rotated = Capabilities(800, 600, 2, 0);
    rotated.supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eRotate90;
    rotated.currentTransform = vk::SurfaceTransformFlagBitsKHR::eRotate90;
    rotated.supportedCompositeAlpha = vk::CompositeAlphaFlagBitsKHR::ePreMultiplied;
    const Vulkan::SurfaceProperties properties = ChooseSurfaceProperties(rotated, 800, 600);
    EXPECT_EQ(properties.transform, vk::SurfaceTransformFlagBitsKHR::eRotate90);
    EXPECT_EQ(properties.composite_alpha, vk::CompositeAlphaFlagBitsKHR::ePreMultiplied);
}

TEST(SwapchainRules, CompositeAlphaIsOpaqueElseTheLowestSupportedBit) {
    using Alpha = vk::CompositeAlphaFlagBitsKHR;
    struct Case {
        vk::CompositeAlphaFlagsKHR supported;
        Alpha chosen;
    };
    // The bits rise in the order opaque, pre-multiplied, post-multiplied, inherit. Inherit is
    // therefore chosen only when it stands alone, and the order in which a row combines its flags
    // has no effect.
    const Case cases[]{
        {Alpha::eOpaque | Alpha::eInherit, Alpha::eOpaque},
        {Alpha::eInherit | Alpha::ePostMultiplied, Alpha::ePostMultiplied},
        {Alpha::eInherit, Alpha::eInherit},
        {Alpha::ePreMultiplied | Alpha::eInherit, Alpha::ePreMultiplied},
    };
    for (const Case& c : cases) {
        vk::SurfaceCapabilitiesKHR caps = Capabilities(640, 360, 2, 0);
        // Replaces the helper's opaque default, which would otherwise win in every row.
        caps.supportedCompositeAlpha = c.supported;
        EXPECT_EQ(ChooseSurfaceProperties(caps, 640, 360).composite_alpha, c.chosen)
            << vk::to_string(c.supported);
    }
}

TEST(SwapchainRules, AMinimisedSurfaceGetsNoSwapchain) {
    // X11 reports a current extent of 0 x 0 for a minimised window; a free extent is clamped to
    // the minimum and stays usable.
    EXPECT_FALSE(
        Vulkan::CanCreateSwapchain(ChooseSurfaceProperties(Capabilities(0, 0, 2, 0), 0, 0)));
    // One side of 0 is enough to refuse, even when the other is usable.
    EXPECT_FALSE(
        Vulkan::CanCreateSwapchain(ChooseSurfaceProperties(Capabilities(640, 0, 2, 0), 640, 0)));
    // The all-ones extent is the free one, so the requested 0 x 0 becomes 1 x 1 before the check
    // and passes.
    EXPECT_TRUE(Vulkan::CanCreateSwapchain(
        ChooseSurfaceProperties(Capabilities(0xFFFFFFFFu, 0xFFFFFFFFu, 2, 0), 0, 0)));
}

TEST(SwapchainRules, AcquireAndPresentResultsAskForARebuildAsEachCallAllows) {
    using Vulkan::SwapchainResult;
    struct Case {
        VkResult result;
        SwapchainResult acquire;
        std::optional<SwapchainResult> present; // none: presentation stops
    };
    // Suboptimal is a success code in Vulkan, yet it asks for a rebuild like an out-of-date
    // swapchain. A lost surface and an unknown error are where the two calls differ: acquisition
    // answers with a rebuild, presentation stops.
    const Case cases[]{
        {VK_SUCCESS, SwapchainResult::Success, SwapchainResult::Success},
        {VK_SUBOPTIMAL_KHR, SwapchainResult::Recreate, SwapchainResult::Recreate},
        {VK_ERROR_OUT_OF_DATE_KHR, SwapchainResult::Recreate, SwapchainResult::Recreate},
        {VK_ERROR_SURFACE_LOST_KHR, SwapchainResult::Recreate, std::nullopt},
        {VK_ERROR_UNKNOWN, SwapchainResult::Recreate, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ClassifyAcquireResult(c.result), c.acquire) << Vulkan::ResultName(c.result);
        // Rows without a value are skipped because the call would end the test process; the death
        // test below runs the same two results.
        if (c.present) {
            EXPECT_EQ(Vulkan::ClassifyPresentResult(c.result), *c.present)
                << Vulkan::ResultName(c.result);
        }
    }
}

TEST(SwapchainRulesDeathTest, OtherResultsStopWithTheirMessages) {
    // This style starts the test binary afresh for each child instead of continuing from a bare
    // fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with code 23 and print both messages; a crash or a normal return fails
    // the test.
    EXPECT_EXIT(Vulkan::ClassifyAcquireResult(VK_ERROR_DEVICE_LOST), ::testing::ExitedWithCode(23),
                ::testing::AllOf(
                    ::testing::HasSubstr("Swapchain acquire returned unknown result ErrorDeviceLost"),
                    ::testing::HasSubstr("Unreachable code!")));
    // Acquisition turns these same two results into a rebuild, so merging the two classifiers
    // would break one of the tests.
    for (const VkResult result : {VK_ERROR_SURFACE_LOST_KHR, VK_ERROR_UNKNOWN}) {
        EXPECT_EXIT(Vulkan::ClassifyPresentResult(result), ::testing::ExitedWithCode(23),
                    ::testing::AllOf(::testing::HasSubstr("Assertion Failed!"),
                                     ::testing::HasSubstr("Swapchain presentation failed: " +
                                                          Vulkan::ResultName(result))));
    }
}

} // namespace
