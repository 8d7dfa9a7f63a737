// Draw filtering: the console expresses several operations as draws that rasterise nothing (a
// fast-clear elimination, an FMask decompression, an MSAA resolve, a depth/stencil copy through the
// depth block's override bits, draws with no primitive type). FilterDraw carries out the host
// equivalent of such a draw and drops it; IsPlainDraw tells, without side effects, whether
// FilterDraw would let the draw through untouched.

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/rasterizer/color_clear_value.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

using namespace TargetRegs;

// A word index into the register file. The value 0 there marks a draw that is dropped.
constexpr u32 VgtPrimitiveType = 0xC242;

// The three colour-control modes that FilterDraw drops. IsPlainDraw tests the same three, so a
// mode added to one must be added to the other.
constexpr u32 ModeEliminateFastClear = 2;
constexpr u32 ModeResolve = 3;
constexpr u32 ModeFmaskDecompress = 5;

/// Image state bits a GPU write replaces: the guest-changed marks and "contents unset".
constexpr u32 GuestStateBits =
    VideoCore::GuestMaybeChanged | VideoCore::GuestChanged | VideoCore::ContentsUnset;

// Atomic because FilterDraw may run on the command-processor thread or, for a filter-only packet,
// on the record thread. It is not reset, so the warning prints once per process.
std::atomic<bool> stencil_copy_warned{false};

/// CB_COLORi_INFO bits the filter reads.
constexpr bool LinearGeneral(u32 info) {
    // Bit 7 of the info word, so 0x80 alone answers true.
    return AmdGpu::Bits(info, 7, 1) != 0;
}
constexpr bool FastClear(u32 info) {
    // Bit 13 of the info word, so 0x2000 alone answers true.
    return AmdGpu::Bits(info, 13, 1) != 0;
}

/// The byte address of a colour target: BASE x 256, with the low byte of VIEW for linear-general
/// surfaces.
u64 ColorAddress(const ColorTargetBlock& block) {
    // Widened before the shift: base 0x01234567 gives 0x123456700, while a 32-bit shift would lose
    // the leading 1.
    u64 address = u64{block.base} << 8;
    if (LinearGeneral(block.info)) {
        address |= block.view & 0xFF;
    }
    return address;
}

u64 ByteAddress(u32 base) {
    return u64{base} << 8;
}

/// The override copy patterns of the depth block (bases compared as byte addresses).
struct CopyPatterns {
    bool depth = false;
    bool stencil = false;
    bool Any() const { return depth || stencil; }
};

// Finds draws that copy one depth or stencil surface to another. Each pattern needs its dirty and
// valid overrides both forced, a format, and non-zero read and write bases that differ. Read base
// 0x1000 and write base 0x2000 (bytes 0x100000 and 0x200000) pass; equal bases are an ordinary
// draw to one surface and fail.
CopyPatterns DepthStencilCopyPatterns(std::span<const u32> regs) {
    const RenderOverride override_{regs[DbRenderOverride]};
    const u32 z_read = regs[DbZReadBase];
    const u32 z_write = regs[DbZWriteBase];
    const u32 s_read = regs[DbStencilReadBase];
    const u32 s_write = regs[DbStencilWriteBase];
    CopyPatterns patterns;
    patterns.depth = override_.ForceZDirty() && override_.ForceZValid() && z_read != 0 &&
                     AmdGpu::Bits(regs[DbZInfo], 0, 2) != 0 && z_write != 0 &&
                     ByteAddress(z_read) != ByteAddress(z_write);
    patterns.stencil = override_.ForceStencilDirty() && override_.ForceStencilValid() &&
                       s_read != 0 && AmdGpu::Bits(regs[DbStencilInfo], 0, 1) == 1 &&
                       s_write != 0 && ByteAddress(s_read) != ByteAddress(s_write);
    return patterns;
}

// `hint` is the extent hint of the same target slot as `block`; callers must pair them by index.
VideoCore::ImageDesc ColorDesc(const ColorTargetBlock& block, u32 hint) {
    const AmdGpu::ColorTargetRegisters target = block.Registers();
    return {VideoCore::ImageInfo{target, hint}, VideoCore::ImageViewInfo{target},
            VideoCore::BindingType::RenderTarget};
}

// Used for the barriers, which move all levels and layers to the transfer layout even though the
// copied region names level 0 alone.
VideoCore::SubresourceRange WholeImage(const VideoCore::Image& image) {
    return {0, 0, image.info.levels, image.info.layers};
}

// Vulkan's sample-count flags have the value of the count itself (the flag for 4 samples is 4), so
// the cast yields the number. An image without backing counts as single-sampled.
u32 CurrentSamples(const VideoCore::Image& image) {
    return image.backing != nullptr ? static_cast<u32>(image.backing->create_info.samples) : 1;
}

/// Image copy or resolve of one region between two images already in transfer layouts.
struct TransferCommand {
    // Handles and region are held by value, so the command needs neither the Image objects nor its
    // creator's locals when it runs.
    VkImage src;
    VkImage dst;
    VkImageCopy region;
    bool resolve;
    void operator()(vk::CommandBuffer cmdbuf) const {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        if (resolve) {
            // VkImageResolve has the same five members as VkImageCopy, so callers fill in one
            // region type for both commands.
            const VkImageResolve resolve_region{region.srcSubresource, region.srcOffset,
                                                region.dstSubresource, region.dstOffset,
                                                region.extent};
            d.vkCmdResolveImage(cmdbuf, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &resolve_region);
        } else {
            d.vkCmdCopyImage(cmdbuf, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        }
    }
};

} // namespace

// Must agree with FilterDraw test for test. Draw and DrawIndirect skip FilterDraw for a plain draw
// on the piped road, so a draw wrongly called plain would be rasterised instead of replaced by its
// host operation.
bool Rasterizer::IsPlainDraw() const {
    const std::span<const u32> regs = CurrentRegisterFile();
    const u32 mode = ColorControl{regs[CbColorControl]}.Mode();
    if (mode == ModeEliminateFastClear || mode == ModeResolve || mode == ModeFmaskDecompress) {
        return false;
    }
    if (regs[VgtPrimitiveType] == 0) {
        return false;
    }
    // The override patterns count only in mode 0; with any other mode that gets this far the draw
    // is plain whatever the depth block says.
    return mode != 0 || !DepthStencilCopyPatterns(regs).Any();
}

// Returns true when the draw must still be recorded and false when it has been dealt with or
// dropped. The colour modes are tested before the primitive type, so a resolve with primitive type
// 0 is still carried out.
bool Rasterizer::FilterDraw() {
    // One view supplies both registers and extent hints and is passed on to the handlers, so they
    // work from the same state as the tests here.
    const RegisterView view = CurrentRegisters();
    const std::span<const u32> regs = view.regs;
    const u32 mode = ColorControl{regs[CbColorControl]}.Mode();
    if (mode == ModeEliminateFastClear) {
        EliminateFastClear(view);
        return false;
    }
    if (mode == ModeFmaskDecompress) {
        LOG_TRACE(Render_Vulkan, "FMask decompression pass skipped");
        ScopedMarkerInsert("FmaskDecompress");
        return false;
    }
    if (mode == ModeResolve) {
        LOG_TRACE(Render_Vulkan, "Resolve pass");
        ResolvePass(view);
        return false;
    }
    if (regs[VgtPrimitiveType] == 0) {
        LOG_TRACE(Render_Vulkan, "Primitive type 'None' skipped");
        ScopedMarkerInsert("PrimitiveTypeNone");
        return false;
    }
    if (mode != 0 || !DepthStencilCopyPatterns(regs).Any()) {
        return true;
    }
    LOG_TRACE(Render_Vulkan, "Performing depth-stencil override copy");
    DepthStencilCopy(view);
    return false;
}

// Carries out a pending fast clear of colour target 0 as a real image clear. The pending state is
// a bit mask per CMASK address in the texture cache's metadata; once its bits are taken down here,
// a second elimination of the same slices does nothing.
void Rasterizer::EliminateFastClear(const RegisterView& view) {
    const ColorTargetBlock block = ColorTargetBlock::Of(view.regs, 0);
    if (block.base == 0 || block.Format() == 0 || !FastClear(block.info)) {
        return;
    }
    VideoCore::ImageDesc desc = ColorDesc(block, view.extent_hints[0]);
    const VideoCore::ImageId id = texture_cache.FindImage(desc, false);
    // The clear further down takes its levels and layers from the prepared view, not straight from
    // the registers.
    const VideoCore::ImageViewInfo view_info = texture_cache.PrepareRenderTarget(id, desc).info;

    const u64 cmask = u64{block.cmask} << 8;
    const u32 slice_start = AmdGpu::Bits(block.view, 0, 11);
    const u32 slice_max = AmdGpu::Bits(block.view, 13, 11);
    VideoCore::Image& image = texture_cache.GetImage(id);
    {
        // The mask is tested and changed under one lock, so no other holder of the mutex sees a
        // half-cleared range. The lock is released before the clear is recorded.
        std::scoped_lock lock{texture_cache.LookupMutex()};
        auto& metadata = texture_cache.SurfaceMetadataMap();
        const auto it = metadata.find(cmask);
        // Only the first slice's bit decides whether a clear is pending. An unknown CMASK address
        // or a zero bit leaves the image untouched, and returning here, before ScopeMarkerBegin,
        // keeps the debug labels balanced.
        if (it == metadata.end() || (it.value().clear_mask & (1u << (slice_start % 32))) == 0) {
            return;
        }
        // Both ends are included: slices 2 to 4 take down bits 2, 3 and 4, a mask of 0x1C. The
        // modulo keeps the shift below the 32 bits of the operand, past which it would be
        // undefined.
        for (u32 slice = slice_start; slice <= slice_max; ++slice) {
            it.value().clear_mask &= ~(1u << (slice % 32));
        }
        texture_cache.TouchImage(image);
    }
    const vk::ClearValue value = ColorBufferClearValue(block);
    ScopeMarkerBegin(
        fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", ColorAddress(block), cmask));
    runtime.ClearImage(
        image,
        {view_info.base_level, view_info.base_layer, view_info.level_count, view_info.layer_count},
        value);
    ScopeMarkerEnd();
}

// Copies colour target 0 into colour target 1. A multisampled source is resolved; a single-sampled
// one is copied, because Vulkan's resolve command demands a multisampled source.
void Rasterizer::ResolvePass(const RegisterView& view) {
    const ColorTargetBlock src_block = ColorTargetBlock::Of(view.regs, 0);
    const ColorTargetBlock dst_block = ColorTargetBlock::Of(view.regs, 1);
    VideoCore::ImageDesc src_desc = ColorDesc(src_block, view.extent_hints[0]);
    VideoCore::ImageDesc dst_desc = ColorDesc(dst_block, view.extent_hints[1]);
    const VideoCore::ImageId src_id = texture_cache.FindImage(src_desc, true);
    const VideoCore::ImageId dst_id = texture_cache.FindImage(dst_desc, true);
    VideoCore::Image& src = texture_cache.GetImage(src_id);
    VideoCore::Image& dst = texture_cache.GetImage(dst_id);
    {
        // Both images are touched under the lookup mutex, as in the other two handlers; the lock
        // does not extend over the recording.
        std::scoped_lock lock{texture_cache.LookupMutex()};
        texture_cache.TouchImage(src);
        texture_cache.TouchImage(dst);
    }
    ScopeMarkerBegin(fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", ColorAddress(src_block),
                                 ColorAddress(dst_block)));
    // The destination is brought to one sample before its backing is tested and its handle is
    // read, since both a resolve and the plain copy from a single-sampled source need a
    // single-sampled destination.
    runtime.SetBackingSamples(dst, 1, dst.info.levels == 1 && dst.info.layers == 1);
    if (src.backing != nullptr && dst.backing != nullptr) {
        // With 4 samples, `samples > 1` selects the resolve command and the resolve stage; with 1
        // it selects the copy for both. The two arguments passed below must agree.
        const u32 samples = CurrentSamples(src);
        const CopyLayers layers = SanitizeCopyLayers(src.info, dst.info, 1);
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, src_desc.view_info.base_layer,
                                 layers.src};
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, dst_desc.view_info.base_layer,
                                 layers.dst};
        // The extent is the source's, at level 0; the base layers come from the two targets' own
        // views.
        region.extent = {src.info.width, src.info.height, 1};
        TransferImages(src, dst,
                       TransferCommand{src.GetImage(), dst.GetImage(), region, samples > 1},
                       samples > 1);
    }
    ScopeMarkerEnd();
}

// Copies the surface at the read bases to the one at the write bases. One set of depth registers
// describes both, so the images share format and size.
void Rasterizer::DepthStencilCopy(const RegisterView& view) {
    const std::span<const u32> regs = view.regs;
    const AmdGpu::DepthTargetRegisters depth = DepthRegistersOf(regs);
    if (depth.ZFormat() == 0) {
        // Only the stencil pattern holds: the image's size comes from the z surface, which has no
        // format, so there is nothing to size the copy by.
        if (!stencil_copy_warned.exchange(true)) {
            LOG_WARNING(Render_Vulkan,
                        "Stencil override copy without a z format (stencil {:#x} to {:#x}) skipped",
                        ByteAddress(regs[DbStencilReadBase]),
                        ByteAddress(regs[DbStencilWriteBase]));
        }
        return;
    }
    const u32 hint = view.extent_hints[DepthSlot];
    // The two descriptions differ in the last ImageInfo argument alone: false for the source here,
    // true for the destination.
    VideoCore::ImageDesc src_desc{VideoCore::ImageInfo{depth, hint, false},
                                  VideoCore::ImageViewInfo{depth},
                                  VideoCore::BindingType::DepthTarget};
    VideoCore::ImageDesc dst_desc{VideoCore::ImageInfo{depth, hint, true},
                                  VideoCore::ImageViewInfo{depth},
                                  VideoCore::BindingType::DepthTarget};
    const VideoCore::ImageId src_id = texture_cache.FindImage(src_desc, false);
    const VideoCore::ImageId dst_id = texture_cache.FindImage(dst_desc, false);
    VideoCore::Image& src = texture_cache.GetImage(src_id);
    VideoCore::Image& dst = texture_cache.GetImage(dst_id);
    {
        std::scoped_lock lock{texture_cache.LookupMutex()};
        texture_cache.TouchImage(src);
        texture_cache.TouchImage(dst);
    }
    ScopeMarkerBegin(
        fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                    ByteAddress(regs[DbZReadBase]), ByteAddress(regs[DbStencilReadBase]),
                    ByteAddress(regs[DbZWriteBase]), ByteAddress(regs[DbStencilWriteBase])));
    // The test sits inside the marker pair, so the label is closed even when there is nothing to
    // copy.
    if (src.backing != nullptr && dst.backing != nullptr) {
        const u32 slice_start = AmdGpu::Bits(regs[DbDepthView], 0, 11);
        const u32 slice_max = AmdGpu::Bits(regs[DbDepthView], 13, 11);
        // Both ends are included: slices 2 to 5 make 4 layers. A maximum below the start would
        // wrap in unsigned arithmetic, so it gives 1 layer instead.
        const u32 layer_count = slice_max >= slice_start ? slice_max - slice_start + 1 : 1;
        // Only aspects that both images have can be copied, so a depth-stencil source and a
        // depth-only destination transfer depth alone.
        const auto aspect = static_cast<VkImageAspectFlags>(src.aspect_mask & dst.aspect_mask);
        VkImageCopy region{};
        region.srcSubresource = {aspect, 0, slice_start, layer_count};
        region.dstSubresource = region.srcSubresource;
        region.extent = {dst.info.width, dst.info.height, 1};
        TransferImages(src, dst, TransferCommand{src.GetImage(), dst.GetImage(), region, false},
                       false);
    }
    ScopeMarkerEnd();
}

// Shared tail of the resolve and the depth copy: leaves the render pass, moves both images to
// transfer layouts, records the command and marks the destination as GPU-written. `command` must
// expect the source in the transfer-source layout and the destination in the transfer-destination
// layout.
template <typename Command>
void Rasterizer::TransferImages(VideoCore::Image& src, VideoCore::Image& dst,
                                const Command& command, bool resolve) {
    // Vulkan allows copies and resolves only outside a render pass, so rendering ends before the
    // barriers and the command.
    if (scheduler.IsRendering()) {
        scheduler.EndRendering();
    }
    const vk::PipelineStageFlags2 stage =
        resolve ? vk::PipelineStageFlagBits2::eResolve : vk::PipelineStageFlagBits2::eCopy;
    bool barriers = src.GetBarriers(runtime, vk::ImageLayout::eTransferSrcOptimal, stage,
                                    vk::AccessFlagBits2::eTransferRead, WholeImage(src));
    // The destination call stands on the left of the `||`, so it runs even when the source already
    // needed barriers; the other way round, short-circuiting would skip the destination's
    // transition.
    barriers = dst.GetBarriers(runtime, vk::ImageLayout::eTransferDstOptimal, stage,
                               vk::AccessFlagBits2::eTransferWrite, WholeImage(dst)) ||
               barriers;
    // The flush comes before Record so that the layout changes precede the transfer that relies on
    // them.
    if (barriers) {
        runtime.FlushBarriers();
    }
    scheduler.Record(command);
    // The guest-changed and contents-unset marks are dropped because the transfer has just
    // supplied the contents, which now come from the GPU.
    dst.flags = (dst.flags & ~GuestStateBits) | VideoCore::GpuWritten;
}

// The drain comes before PushDebugLabel's own test and so happens even with labels off. On the
// record thread DrainDrawPipe does nothing, so a filter-only packet can pass through here without
// waiting for itself. Each call needs a matching ScopeMarkerEnd.
void Rasterizer::ScopeMarkerBegin(std::string_view label) {
    DrainDrawPipe(261, __LINE__, "ScopeMarkerBegin");
    PushDebugLabel(label);
}

void Rasterizer::ScopeMarkerEnd() {
    DrainDrawPipe(261, __LINE__, "ScopeMarkerEnd");
    PopDebugLabel();
}

void Rasterizer::ScopedMarkerInsert(std::string_view label) {
    DrainDrawPipe(261, __LINE__, "ScopedMarkerInsert");
    // An all-zero colour tells Vulkan that the label has none.
    InsertDebugLabel(label, {0.0f, 0.0f, 0.0f, 0.0f});
}

// The label commands go straight into the current command buffer: the record thread is brought
// to a stop first (SyncRecorder), so they land between the commands recorded before and after.
// The command processor drains the draw pipe before it asks for the game's own labels.

void Rasterizer::PushDebugLabel(std::string_view name) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // The function pointer is null when the debug-utils extension is not loaded, so it is tested
    // as well as the switch.
    if (!markers_enabled || d.vkCmdBeginDebugUtilsLabelEXT == nullptr) {
        return;
    }
    // A string_view need not end in a zero byte, which Vulkan's C string requires, hence the copy.
    // It lives until the call below has returned.
    const std::string text{name};
    const VkDebugUtilsLabelEXT info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, text.c_str(), {0.0f, 0.0f, 0.0f, 0.0f}};
    d.vkCmdBeginDebugUtilsLabelEXT(scheduler.SyncRecorder(), &info);
}

void Rasterizer::PopDebugLabel() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Tests the same switch as PushDebugLabel, so a begin and its end are skipped together as long
    // as the switch does not change between them.
    if (!markers_enabled || d.vkCmdEndDebugUtilsLabelEXT == nullptr) {
        return;
    }
    d.vkCmdEndDebugUtilsLabelEXT(scheduler.SyncRecorder());
}

// Marks a single point and opens no scope, so it needs no matching PopDebugLabel.
void Rasterizer::InsertDebugLabel(std::string_view name, const std::array<float, 4>& color) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    if (!markers_enabled || d.vkCmdInsertDebugUtilsLabelEXT == nullptr) {
        return;
    }
    const std::string text{name};
    const VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT,
                                    nullptr,
                                    text.c_str(),
                                    {color[0], color[1], color[2], color[3]}};
    d.vkCmdInsertDebugUtilsLabelEXT(scheduler.SyncRecorder(), &info);
}

} // namespace Vulkan
