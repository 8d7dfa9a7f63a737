// Draw filtering on lavapipe: IsPlainDraw against FilterDraw over every colour mode, primitive
// presence and override-copy pattern; the fast-clear elimination over a slice range (pixels read
// back); the resolve pass from a single-sampled and a multisampled source; the dropped passes;
// the debug labels of the passes, through a spying dispatcher.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"

namespace DrawFilterTest {

using namespace DrawRigTest;

// The surfaces sit at whole-MiB offsets from GuestBase. Target0 and Cmask also appear as literal
// text in the label that the fast-clear test expects (0x800100000 and 0x800c00000), so moving
// either one means changing that string too.
constexpr u64 Target0 = GuestBase + (1ull << 20);
constexpr u64 Target1 = GuestBase + (2ull << 20);
constexpr u64 DepthRead = GuestBase + (4ull << 20);
constexpr u64 DepthWrite = GuestBase + (6ull << 20);
constexpr u64 Cmask = GuestBase + (12ull << 20);
constexpr u32 VgtPrimitiveType = 0xC242;

// Overwrites the whole register with the mode placed from bit 4 up, so mode 2 stores 0x20 and
// every other field becomes zero.
void SetMode(DrawRig& rig, u32 mode) {
    rig.Reg(Regs::CbColorControl) = mode << 4;
}

/// The image colour target `index` is described as.
VideoCore::Image& TargetImage(DrawRig& rig, u32 index) {
    // Builds the description from the registers as they stand now, so the target's registers must
    // be set before the call and must still describe the same surface when the image is looked up
    // again.
    const auto block = Vulkan::TargetRegs::ColorTargetBlock::Of(
        std::span<const u32>{rig.R().OwnRegisters().reg_array}, index);
    const AmdGpu::ColorTargetRegisters target = block.Registers();
    VideoCore::ImageDesc desc{VideoCore::ImageInfo{target, 0}, VideoCore::ImageViewInfo{target},
                              VideoCore::BindingType::RenderTarget};
    return rig.Image(rig.Cache().FindImage(desc, true).index);
}

// Reads four bytes at a linear index without a bounds check. In a 16x16 layer with tightly packed
// rows, index 17 is byte 68, the second pixel of the second row, and 255 is the last valid index.
u32 Texel(const std::vector<u8>& bytes, u32 index) {
    u32 texel = 0;
    std::memcpy(&texel, bytes.data() + 4 * index, 4);
    return texel;
}

/// The debug labels recorded while it lives, in order: "insert <label>", "begin <label>", "end".
struct ScopedLabelLog {
    // Static because the Vulkan entry points are plain function pointers with no user data to
    // carry an object. All logs therefore share this list, and two alive at once would mix their
    // labels.
    static inline std::vector<std::string> labels;
    static void VKAPI_CALL Insert(VkCommandBuffer, const VkDebugUtilsLabelEXT* info) {
        labels.push_back(std::string{"insert "} + info->pLabelName);
    }
    static void VKAPI_CALL Begin(VkCommandBuffer, const VkDebugUtilsLabelEXT* info) {
        labels.push_back(std::string{"begin "} + info->pLabelName);
    }
    static void VKAPI_CALL End(VkCommandBuffer) { labels.push_back("end"); }

    // Empties what an earlier log left behind, since the shared list outlives each object.
    ScopedLabelLog() { labels.clear(); }
    SchedulerTest::ScopedEntry<PFN_vkCmdInsertDebugUtilsLabelEXT> insert{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdInsertDebugUtilsLabelEXT, &Insert};
    SchedulerTest::ScopedEntry<PFN_vkCmdBeginDebugUtilsLabelEXT> begin{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT, &Begin};
    SchedulerTest::ScopedEntry<PFN_vkCmdEndDebugUtilsLabelEXT> end{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndDebugUtilsLabelEXT, &End};
};

TEST(DrawFilter, IsPlainDrawAgreesWithFilterDraw) {
    DrawRig rig;
    // Four mask bits per target, so 0xFF enables writes to targets 0 and 1, the pair that mode 3
    // resolves between.
    rig.Reg(Regs::CbTargetMask) = 0xFF;
    rig.SetColorTarget(0, Target0, 16, 16, 10, 0);
    rig.SetColorTarget(1, Target1, 16, 16, 10, 0);
    rig.SetDepthTarget(DepthRead, 16, 16, true);
    // The register holds the address shifted right by 8. The stencil read address is kept so that
    // each round can point the stencil write base back at it.
    const u64 stencil_read = u64{rig.Reg(Regs::DbStencilReadBase)} << 8;
    enum class Pattern { None, Depth, Stencil };
    for (u32 mode = 0; mode < 8; ++mode) {
        for (const u32 primitive : {0u, 4u}) {
            for (const Pattern pattern : {Pattern::None, Pattern::Depth, Pattern::Stencil}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " primitive " << primitive
                                                << " pattern " << static_cast<int>(pattern));
                SetMode(rig, mode);
                rig.Reg(VgtPrimitiveType) = primitive;
                // Each round starts with the write bases equal to the read bases and no override
                // bits, otherwise the previous pattern's copy setup would leak into this one.
                rig.Reg(Regs::DbZWriteBase) = static_cast<u32>(DepthRead >> 8);
                rig.Reg(Regs::DbStencilWriteBase) = static_cast<u32>(stencil_read >> 8);
                rig.Reg(Regs::DbRenderOverride) = 0;
                if (pattern == Pattern::Depth) {
                    // A depth copy needs both its override bits (27 and 29) and a write base that
                    // differs from the read base; the stencil pattern does the same with bits 28
                    // and 30.
                    rig.Reg(Regs::DbRenderOverride) = (1u << 27) | (1u << 29);
                    rig.Reg(Regs::DbZWriteBase) = static_cast<u32>(DepthWrite >> 8);
                } else if (pattern == Pattern::Stencil) {
                    rig.Reg(Regs::DbRenderOverride) = (1u << 28) | (1u << 30);
                    rig.Reg(Regs::DbStencilWriteBase) =
                        static_cast<u32>((DepthWrite + (1ull << 20)) >> 8);
                }
                const bool plain = rig.R().IsPlainDraw();
                EXPECT_EQ(plain, rig.R().FilterDraw());
                // The expected answer, worked out independently of both functions. An override
                // copy counts only in mode 0: with primitive 4 and the depth pattern, mode 0 is
                // special while mode 1 is still plain.
                const bool special = mode == 2 || mode == 3 || mode == 5 || primitive == 0 ||
                                     (mode == 0 && pattern != Pattern::None);
                EXPECT_EQ(plain, !special);
            }
        }
    }
    rig.scheduler.Finish();
}

TEST(DrawFilter, FastClearEliminationClearsItsSlicesOnce) {
    DrawRig rig;
    rig.EnableColor();
    SetMode(rig, 2);
    rig.Reg(VgtPrimitiveType) = 4;
    rig.SetColorTarget(0, Target0, 16, 16, 10, 0, 0, Cmask, 8, 3);
    rig.Reg(Regs::CbColor0Base + 3) = 3 | (5u << 13); // slices 3 to 5
    // The clear word is compared directly with the texels read back below, so it has to be the
    // packed pixel value of the target's format.
    rig.SetClearWords(0, 0x80FF4000);
    auto& metadata = rig.Cache().SurfaceMetadataMap();
    metadata[Cmask] = VideoCore::SurfaceMetadata{0, 0xFFFFFFFF};
    rig.R().SetMarkersEnabled(true);
    ScopedLabelLog log;

    EXPECT_FALSE(rig.R().FilterDraw());
    // Slices 3 to 5 are bits 0x08, 0x10 and 0x20, together 0x38, so the mask drops from 0xFFFFFFFF
    // to 0xFFFFFFC7 and the other slices stay pending.
    EXPECT_EQ(metadata[Cmask].clear_mask, 0xFFFFFFFFu & ~0x38u);
    const std::vector<std::string> labels{"begin EliminateFastClear:MRT=0x800100000:M=0x800c00000",
                                          "end"};
    EXPECT_EQ(ScopedLabelLog::labels, labels);
    VideoCore::Image& image = TargetImage(rig, 0);
    for (u32 layer = 3; layer <= 5; ++layer) {
        EXPECT_EQ(Texel(rig.ReadLayer(image, 4, layer), 17), 0x80FF4000u) << "layer " << layer;
    }

    // Another colour in slice 4: a second pass finds slice 3's bit clear and records nothing.
    rig.runtime.ClearImage(image, {0, 4, 1, 1},
                           vk::ClearValue{vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}});
    EXPECT_FALSE(rig.R().FilterDraw());
    EXPECT_EQ(metadata[Cmask].clear_mask, 0xFFFFFFFFu & ~0x38u);
    // The zero texel shows that the second pass did not write the clear colour over slice 4 again,
    // and the unchanged label list shows that it opened no pass.
    EXPECT_EQ(Texel(rig.ReadLayer(image, 4, 4), 17), 0u);
    EXPECT_EQ(ScopedLabelLog::labels, labels);
}

TEST(DrawFilter, FastClearEliminationNeedsFastClearAndAPendingBit) {
    DrawRig rig;
    rig.EnableColor();
    SetMode(rig, 2);
    rig.Reg(VgtPrimitiveType) = 4;
    rig.SetColorTarget(0, Target0, 16, 16, 10, 0, 0, Cmask);
    auto& metadata = rig.Cache().SurfaceMetadataMap();

    // FAST_CLEAR off: nothing is looked up.
    rig.Reg(Regs::CbColor0Base + 4) &= ~(1u << 13);
    // An unchanged generation across the call is the evidence that the cache was not asked for the
    // target.
    const u64 lookups = rig.Cache().Generation();
    EXPECT_FALSE(rig.R().FilterDraw());
    EXPECT_EQ(rig.Cache().Generation(), lookups);

    // No pending bit for the first slice: the target is prepared, the mask stays.
    rig.Reg(Regs::CbColor0Base + 4) |= 1u << 13;
    // Only bit 0, the first slice, is clear. The other 31 pending bits must not trigger an
    // elimination or be consumed.
    metadata[Cmask] = VideoCore::SurfaceMetadata{0, 0xFFFFFFFE};
    EXPECT_FALSE(rig.R().FilterDraw());
    EXPECT_EQ(metadata[Cmask].clear_mask, 0xFFFFFFFEu);
}

TEST(DrawFilter, ResolveCopiesOrResolvesIntoASingleSampledTarget) {
    for (const u32 samples : {1u, 4u}) {
        SCOPED_TRACE(samples);
        DrawRig rig;
        rig.EnableColor();
        rig.Reg(VgtPrimitiveType) = 4;
        rig.SetColorTarget(0, Target0, 16, 16, 10, 0);
        rig.SetColorTarget(1, Target1, 16, 16, 10, 0);
        VideoCore::Image& source = TargetImage(rig, 0);
        // The sample count is changed before the clear so that the colour lands in the backing the
        // resolve will read.
        rig.runtime.SetBackingSamples(source, samples, false);
        rig.runtime.ClearImage(source, {0, 0, 1, 1},
                               vk::ClearValue{vk::ClearColorValue{1.0f, 0.0f, 1.0f, 1.0f}});
        SetMode(rig, 3);
        EXPECT_FALSE(rig.R().FilterDraw());
        VideoCore::Image& destination = TargetImage(rig, 1);
        ASSERT_NE(destination.backing, nullptr);
        EXPECT_EQ(destination.backing->create_info.samples, vk::SampleCountFlagBits::e1);
        EXPECT_NE(destination.flags & VideoCore::GpuWritten, 0u);
        const std::vector<u8> pixels = rig.ReadLayer(destination, 4);
        for (const u32 p : {0u, 100u, 255u}) {
            // Red, blue and alpha at one and green at zero pack, with red in the lowest byte, to
            // 0xFFFF00FF.
            EXPECT_EQ(Texel(pixels, p), 0xFFFF00FFu) << "pixel " << p;
        }
    }
}

TEST(DrawFilter, PassesWithoutHostWorkAreDropped) {
    for (const bool markers : {false, true}) {
        SCOPED_TRACE(markers);
        DrawRig rig;
        rig.R().SetMarkersEnabled(markers);
        ScopedLabelLog log;
        rig.EnableColor();
        rig.SetColorTarget(0, Target0, 16, 16, 10, 0);
        // FMask decompression.
        SetMode(rig, 5);
        // A valid primitive type leaves mode 5 as the only reason for the drop; the second case
        // pairs mode 1 with primitive 0 for the same separation.
        rig.Reg(VgtPrimitiveType) = 4;
        EXPECT_FALSE(rig.R().FilterDraw());
        // No primitive type, in normal mode.
        SetMode(rig, 1);
        rig.Reg(VgtPrimitiveType) = 0;
        EXPECT_FALSE(rig.R().FilterDraw());
        // Neither looked up a target; each left its label when labels are on.
        EXPECT_EQ(rig.R().TargetLookups(), 0u);
        EXPECT_FALSE(rig.scheduler.IsRendering());
        const std::vector<std::string> labels{"insert FmaskDecompress", "insert PrimitiveTypeNone"};
        EXPECT_EQ(ScopedLabelLog::labels, markers ? labels : std::vector<std::string>{});
    }
}

TEST(DrawFilter, StencilOnlyOverrideCopyWithoutZFormatIsSkippedOnce) {
    DrawRig rig;
    SetMode(rig, 0);
    rig.Reg(VgtPrimitiveType) = 4;
    rig.SetDepthTarget(DepthRead, 16, 16, true);
    // Cleared after SetDepthTarget, which describes a depth surface, so that only the stencil half
    // of the copy remains.
    rig.Reg(Regs::DbZInfo) = 0;
    rig.Reg(Regs::DbRenderOverride) = (1u << 28) | (1u << 30);
    rig.Reg(Regs::DbStencilWriteBase) = static_cast<u32>(DepthWrite >> 8);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.R().FilterDraw());
    EXPECT_FALSE(rig.R().FilterDraw());
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string warning = "Stencil override copy without a z format";
    // Must stop the test when the warning is absent: npos + 1 wraps to 0, and the search below
    // would then find nothing and pass.
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
}

} // namespace DrawFilterTest
