// Binding a pipeline's resources before its draw or dispatch is recorded, and publishing what the
// work accessed afterwards. Compute pipelines are first matched against three shapes of dispatch
// that the host does better itself (an image-to-image copy, a compression-metadata clear that only
// needs recording, an image clear); a match replaces the dispatch.
//
// Normal binding resets the per-draw lists, fills the push-constant block (viewport transform and
// user data in stage order), numbers the stages' resources over the whole pipeline and, for
// shaders that read guest memory through device addresses, brings every resident range up to date
// and flags the fault buffer.

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>

#include <emmintrin.h>

#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"

namespace Vulkan {

namespace {

/// Disabled-optimisations bit: read ranges are committed exactly, not as whole pages.
constexpr u64 NoReadPageWideningBit = 0x800;

constexpr u32 PaClVteCntl = 0xA206;
constexpr u32 PaClVportXScale = 0xA10F;
constexpr u32 PaClVportXOffset = 0xA110;
constexpr u32 PaClVportYScale = 0xA111;
constexpr u32 PaClVportYOffset = 0xA112;

using AmdGpu::ComputeDimX;
using AmdGpu::ComputeNumThreadX;

/// The graphics stages in binding order.
constexpr std::array<Shader::SwStage, 5> GraphicsStageOrder{
    Shader::SwStage::Fragment, Shader::SwStage::TessellationControl,
    Shader::SwStage::TessellationEval, Shader::SwStage::Vertex, Shader::SwStage::Geometry};

/// A buffer descriptor (V#) as the recognitions read it.
struct BufferSharp {
    VAddr base;
    u64 size;
    u32 data_format;
};

BufferSharp ReadSharp(const Shader::Info& info, const Shader::BufferResource& buffer) {
    const AmdGpu::BufferDescriptor v{Shader::ReadBufferSharp(info, buffer)};
    return {v.Base(), v.Size(), v.DataFormat()};
}

/// The set bits of `value`, counted inline: without the instruction-set flag, std::popcount is a
/// call into the compiler's support library, on every binding of every draw.
constexpr u32 SetBits(u32 value) {
    // The count builds up in fields of two, four and eight bits, then the multiplication sums the
    // four bytes into the top one. For 0xFF the steps give 0xAA, 0x44 and 0x08; the product
    // 0x08080808 shifted right by 24 is 8.
    value = value - ((value >> 1) & 0x55555555u);
    value = (value & 0x33333333u) + ((value >> 2) & 0x33333333u);
    value = (value + (value >> 4)) & 0x0F0F0F0Fu;
    return (value * 0x01010101u) >> 24;
}
static_assert(SetBits(0) == 0 && SetBits(1) == 1 && SetBits(0x8000'0001u) == 2 &&
              SetBits(0xFFFF'FFFFu) == 32 && SetBits(0x1234'5678u) == 13);

/// Zeroes the push block with 16-byte stores and one of 8. Assigning an empty block compiles to a
/// string instruction, whose start-up cost is paid on every draw and dispatch.
void ZeroPushData(Shader::PushData& push) {
    // Ties the fixed offsets below to the block's size: seven stores cover bytes 0 to 111 and the
    // last covers 112 to 119. A changed PushData stops the build here until the stores are
    // adapted, instead of leaving a tail uncleared or writing past the end.
    static_assert(sizeof(Shader::PushData) == 7 * 16 + 8);
    char* const bytes = reinterpret_cast<char*>(&push);
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 32), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 48), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 64), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 80), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 96), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 112), zero);
}

/// Bits per element of a buffer data format (formats 7 and 8 count as 6 and 9).
u32 BufferFormatBits(u32 format) {
    static constexpr std::array<u32, 15> bits{0,  8,  16, 16, 32, 32, 32, 32,
                                              32, 32, 32, 64, 64, 96, 128};
    if (format == 7) {
        format = 6;
    } else if (format == 8) {
        format = 9;
    }
    // A format beyond the table yields 0 like format 0, and ReplaceImageClear takes 0 as a reason
    // to let the shader run. Format 13 gives 96 bits, format 15 gives 0.
    return format < bits.size() ? bits[format] : 0;
}

} // namespace

const PreparedStage* PreparedStageOf(const PreparedDraw* prepared, const Shader::Info& info) {
    // A null result is an ordinary outcome: the binding code then reads the descriptors itself
    // through the stage's Info.
    if (prepared == nullptr || Common::OptimizationDisabled(NoPreparedDescriptorsBit)) {
        return nullptr;
    }
    for (u32 i = 0; i < std::min(prepared->stage_count, PreparedDraw::MaxStages); ++i) {
        const PreparedStage& stage = prepared->stages[i];
        // The resource counts must agree as well as the program and stage, because callers index
        // the record's images, samplers and buffers with positions taken from info. A record of
        // another shape would be read at the wrong entries.
        if (stage.program_hash == info.program_hash &&
            stage.hw_stage == static_cast<u32>(info.stage) &&
            stage.image_count == info.images.size() &&
            stage.sampler_count == info.samplers.size() &&
            stage.buffer_count == info.buffers.size()) {
            return &stage;
        }
    }
    return nullptr;
}

std::array<u32, 4> StageBufferSharp(const Shader::Info& info, u32 index,
                                    const PreparedStage* record) {
    return record != nullptr ? record->buffers[index]
                             : Shader::ReadBufferSharp(info, info.buffers[index]);
}

const u32* StageUserData(const Shader::Info& info) {
    // A compiler snapshot for this stage takes precedence over the user data held in info. With
    // neither, the result is null, which PushUserData turns into zero words.
    if (const u32* snapshot = Shader::CompilerSnapshot::Current().UserDataFor(info)) {
        return snapshot;
    }
    return info.user_data.empty() ? nullptr : info.user_data.data();
}

ComputeDispatchRegs Rasterizer::CurrentDispatch() const {
    const std::span<const u32, AmdGpu::Liverpool::NumComputeRegs> regs = ComputeRegisters();
    // Only the low 16 bits of the thread register are the thread count, so a register value of
    // 0x00020040 reads as 64 threads. The group count uses the whole register.
    return {regs[ComputeNumThreadX] & 0xFFFF, regs[ComputeDimX]};
}

bool Rasterizer::BindPipelineResources(const Pipeline& pipeline) {
    return BindStageResources(pipeline.GetStages(), pipeline.IsCompute(), &pipeline,
                              current_prepared_draw);
}

bool Rasterizer::BindStageResources(const StageInfos& stages, bool is_compute,
                                    const void* pipeline_key, const PreparedDraw* prepared) {
    if (is_compute) {
        const Shader::Info* info = stages[static_cast<u32>(Shader::SwStage::Compute)];
        // The tests run in this order and stop at the first match, so at most one replacement
        // takes effect. They come before any list is reset, and a match returns false with nothing
        // bound, just as a refused binding does; the caller cannot tell the two apart from the
        // result.
        if (info != nullptr &&
            (ReplaceImageCopy(*info) || SkipMetadataClear(*info) || ReplaceImageClear(*info))) {
            return false;
        }
    }

    // Kept for DropStageImages, which runs deeper in the binding and uses the key to warn once per
    // pipeline.
    binding_pipeline_key = pipeline_key;
    bindings.copy_migrations = buffer_cache.CopyMigrations();
    // Bound images and buffer accesses are deliberately not reset with these lists: they may
    // already hold the draw's targets, and CommitResourceAccesses clears them after the work.
    bindings.write_count = 0;
    bindings.buffer_infos.clear();
    bindings.image_infos.clear();
    binding_counters = {};

    std::array<const Shader::Info*, 6> order{};
    u32 stage_count = 0;
    if (is_compute) {
        order[stage_count++] = stages[static_cast<u32>(Shader::SwStage::Compute)];
    } else {
        for (const Shader::SwStage stage : GraphicsStageOrder) {
            order[stage_count++] = stages[static_cast<u32>(stage)];
        }
    }
    // Checked over all stages before anything is written, since PushUserData fills the push block
    // without a bounds check of its own.
    if (!FitsBindingLimits(std::span{order.data(), stage_count}, pipeline_key)) {
        return false;
    }

    // Has to precede the loop: it zeroes the whole push block, so running it after PushUserData
    // would erase the stages' user data.
    FillViewportPushData();
    bool uses_dma = false;
    for (u32 i = 0; i < stage_count; ++i) {
        const Shader::Info* info = order[i];
        if (info == nullptr) {
            continue;
        }
        const u32 resources =
            static_cast<u32>(info->buffers.size() + info->images.size() + info->samplers.size());
        // The list only grows: NextDescriptorWrite fills every field of the entries it hands
        // out, so the entries of earlier draws need no clearing.
        const std::size_t needed = std::size_t{bindings.write_count} + resources;
        // NextDescriptorWrite indexes this list unchecked, so room for the stage must exist first.
        // Growing may move the entries, so a reference to one must not be kept from an earlier
        // stage.
        if (bindings.writes.size() < needed) {
            bindings.writes.resize(needed, vk::WriteDescriptorSet{});
        }
        PushUserData(*info);
        const PreparedStage* record = PreparedStageOf(prepared, *info);
        if (!BindStageBuffers(*info, record)) {
            return false;
        }
        // A stage without images or samplers has nothing to look up, lock, touch or write; the
        // check stays here, as the binding's large frame is set up on entry before any test.
        const bool has_images = !info->images.empty() || !info->samplers.empty();
        if (has_images && !BindStageImages(*info, record)) {
            return false;
        }
        // One synchronisation after the loop serves all stages, however many of them read guest
        // memory by address.
        uses_dma = uses_dma || info->uses_dma;
    }
    if (uses_dma) {
        SyncResidentMemory();
        fault_buffer_pending = 1;
    }
    return true;
}

bool Rasterizer::FitsBindingLimits(std::span<const Shader::Info* const> stages,
                                   const void* pipeline_key) {
    u32 buffers = 0;
    u32 image_infos = 0;
    u32 images = 0;
    u32 user_data = 0;
    bool user_data_in_range = true;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        buffers += static_cast<u32>(info->buffers.size());
        // Counts one view per image. An image bound per mip level can need more, so
        // BindStageImages checks the capacity again with the real number of views.
        image_infos += static_cast<u32>(info->images.size() + info->samplers.size());
        images += static_cast<u32>(info->images.size());
        // The stages share one block of user-data words, so their counts add up: masks 0x00FF and
        // 0x0FFF need 8 + 12 = 20 words and are refused, although each stage would fit alone.
        user_data += SetBits(info->ud_mask);
        user_data_in_range =
            user_data_in_range && (info->ud_mask >> PipelineBindings::MaxUserData) == 0;
    }
    // Images already bound before this call, such as targets, take up part of the image limit. A
    // set overflow flag also refuses the work, and stays set until CommitResourceAccesses clears
    // it.
    const bool fits =
        buffers <= PipelineBindings::MaxBuffers && image_infos <= PipelineBindings::MaxImageInfos &&
        images + bindings.bound_images.size() <= PipelineBindings::MaxBoundImages &&
        user_data <= PipelineBindings::MaxUserData && user_data_in_range && !bindings.overflow;
    // The insertion succeeds only the first time a key is seen, so a pipeline that fails on each
    // draw is logged once. The insertion is tried only on failure, which keeps fitting pipelines
    // out of the set.
    if (!fits && over_limit_warned.insert(pipeline_key).second) {
        LOG_WARNING(Render_Vulkan,
                    "Pipeline resources past the per-pipeline limits ({} buffers, {} image infos, "
                    "{} bound images, {} user-data dwords{}); its work is dropped",
                    buffers, image_infos, images + bindings.bound_images.size(), user_data,
                    user_data_in_range ? "" : ", a register above 15");
    }
    return fits;
}

vk::WriteDescriptorSet& Rasterizer::NextDescriptorWrite(u32 count, vk::DescriptorType type) {
    vk::WriteDescriptorSet& write = bindings.writes[bindings.write_count++];
    write = vk::WriteDescriptorSet{};
    write.dstBinding = binding_counters.descriptor_binding;
    write.dstArrayElement = 0;
    write.descriptorCount = count;
    write.descriptorType = type;
    // An array of descriptors uses up as many binding numbers as it has elements: an image with
    // three level views at binding 4 is followed by binding 7. The counter runs on through the
    // stages, so the order of calls decides the numbers.
    binding_counters.descriptor_binding += count;
    return write;
}

void Rasterizer::FillViewportPushData() {
    const std::span<const u32> regs = CurrentRegisterFile();
    const u32 vte = regs[PaClVteCntl];
    const auto value = [&](u32 bit, u32 reg, f32 otherwise) {
        // A scale or offset whose enable bit is clear is replaced by the neutral value, 1 for a
        // scale and 0 for an offset. The register holds the bits of a float, hence the bit cast
        // and not a conversion.
        return ((vte >> bit) & 1) != 0 ? std::bit_cast<f32>(regs[reg]) : otherwise;
    };
    Shader::PushData& push = bindings.push_data;
    ZeroPushData(push);
    push.xscale = value(0, PaClVportXScale, 1.0f);
    push.xoffset = value(1, PaClVportXOffset, 0.0f);
    push.yscale = value(2, PaClVportYScale, 1.0f);
    push.yoffset = value(3, PaClVportYOffset, 0.0f);
}

void Rasterizer::PushUserData(const Shader::Info& info) {
    const u32* user_data = StageUserData(info);
    // Clearing the lowest set bit each round visits the registers in ascending order and packs
    // them without gaps: mask 0b1101 puts registers 0, 2 and 3 in the next three words. The slot
    // counter carries over to the next stage.
    for (u32 mask = info.ud_mask; mask != 0; mask &= mask - 1) {
        const u32 bit = static_cast<u32>(std::countr_zero(mask));
        // FitsBindingLimits has checked both the slot and the register against the 16 words.
        bindings.push_data.ud_regs[binding_counters.user_data_count++] =
            user_data != nullptr ? user_data[bit] : 0;
    }
}

void Rasterizer::SyncResidentMemory() {
    const VideoCore::ArenaGeometry& geometry = buffer_cache.Geometry();
    const u64 block_size = geometry.BlockSize();
    const u32 arena_shift = geometry.BlocksPerArenaBits();
    // Sizes are 32-bit: a chunk is synchronised in pieces of at most this many blocks.
    const u64 piece_blocks = std::max<u64>(1, (u64{1} << 30) / block_size);
    // The loop walks a local copy of the list, so a change to the resident set during
    // synchronisation cannot disturb the iteration.
    const std::vector<VideoCore::MemoryChunk> chunks = buffer_cache.Chunks().Chunks();
    for (const VideoCore::MemoryChunk& chunk : chunks) {
        u64 block = chunk.first;
        while (block < chunk.end) {
            // The first block of the next arena, as a piece must lie within a single arena. With a
            // shift of 4, a chunk of blocks 18 to 40 (end exclusive) is cut at 32 and handled as
            // 18 to 32 and 32 to 40.
            const u64 arena_end = ((block >> arena_shift) + 1) << arena_shift;
            const u64 end = std::min({chunk.end, arena_end, block + piece_blocks});
            VideoCore::Buffer* arena = buffer_cache.GetArena(block, end - 1);
            buffer_cache.SyncBufferRange(*arena, block * block_size,
                                         static_cast<u32>((end - block) * block_size), false,
                                         false);
            block = end;
        }
    }
}

bool Rasterizer::TwoBufferWaveDispatch(const Shader::Info& info) const {
    // The first filter of both the copy and the clear recognition. It also guarantees that
    // info.buffers[0] and [1] exist, which both read without a further check.
    return CurrentDispatch().threads_x == 64 && info.buffers.size() == 2 && info.images.empty();
}

bool Rasterizer::ReplaceImageCopy(const Shader::Info& info) {
    if (!TwoBufferWaveDispatch(info)) {
        return false;
    }
    const ComputeDispatchRegs dispatch = CurrentDispatch();
    const Shader::BufferResource& b0 = info.buffers[0];
    const Shader::BufferResource& b1 = info.buffers[1];
    // Exactly one of the two buffers may be written: it becomes the destination and the other the
    // source.
    if (!b0.is_formatted || !b1.is_formatted || (b0.is_written != 0) == (b1.is_written != 0)) {
        return false;
    }
    const BufferSharp s0 = ReadSharp(info, b0);
    const BufferSharp s1 = ReadSharp(info, b1);
    // The expected shape moves 256 bytes per group of 64 threads, which is 4 bytes per thread. Two
    // buffers of 65536 bytes therefore need 256 groups; another group count would cover a
    // different amount than the whole buffer.
    if (s0.size != s1.size || dispatch.groups_x != s0.size / 256) {
        return false;
    }
    const VideoCore::ImageId id0 = texture_cache.FindImageFromRange(s0.base, s0.size, true);
    const VideoCore::ImageId id1 = texture_cache.FindImageFromRange(s1.base, s1.size, false);
    if (!id0 || !id1) {
        return false;
    }
    {
        std::scoped_lock lock{texture_cache.LookupMutex()};
        texture_cache.TouchImage(texture_cache.GetImage(id0));
        texture_cache.TouchImage(texture_cache.GetImage(id1));
    }
    VideoCore::Image& image0 = texture_cache.GetImage(id0);
    VideoCore::Image& image1 = texture_cache.GetImage(id1);
    // The range lookup alone does not prove that the buffers span the images. Both must have the
    // buffers' exact size and agree in pitch and bits per texel, or the bytes would land on
    // different texels than in the shader's copy.
    if (image0.info.guest_size != s0.size || image1.info.guest_size != s0.size ||
        image0.info.pitch != image1.info.pitch || image0.info.num_bits != image1.info.num_bits) {
        return false;
    }
    // The source is passed first, so the image behind the written buffer goes second.
    if (b0.is_written) {
        runtime.CopyColorAndDepth(image1, image0);
    } else {
        runtime.CopyColorAndDepth(image0, image1);
    }
    return true;
}

bool Rasterizer::SkipMetadataClear(const Shader::Info& info) {
    auto& metadata = texture_cache.SurfaceMetadataMap();
    // Held to the end, since the entries found by the checks are looked up again and changed below
    // without a new test.
    std::scoped_lock lock{texture_cache.LookupMutex()};
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.kind == 0 && !buffer.is_written &&
            metadata.contains(ReadSharp(info, buffer).base)) {
            return false; // the shader reads metadata: it must run
        }
    }
    if (info.has_bitwise_xor) {
        return false;
    }
    // Skipped only when every ordinary buffer it writes is metadata; a dispatch that also writes
    // other memory runs.
    boost::container::static_vector<VAddr, Shader::MAX_BUFFERS> written;
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.kind != 0 || !buffer.is_written) {
            continue;
        }
        const VAddr base = ReadSharp(info, buffer).base;
        // The map is changed only after all written buffers have passed, so a dispatch refused
        // halfway leaves the metadata as it was and runs normally.
        if (!metadata.contains(base)) {
            return false;
        }
        written.push_back(base);
    }
    // A dispatch without an ordinary written buffer would otherwise pass the loop untested and be
    // dropped.
    if (written.empty()) {
        return false;
    }
    for (const VAddr base : written) {
        metadata.find(base).value().clear_mask = 0xFFFFFFFF;
    }
    LOG_TRACE(Render_Vulkan, "Metadata update skipped");
    return true;
}

bool Rasterizer::ReplaceImageClear(const Shader::Info& info) {
    if (!TwoBufferWaveDispatch(info)) {
        return false;
    }
    const ComputeDispatchRegs dispatch = CurrentDispatch();
    const Shader::BufferResource& source = info.buffers[0];
    const Shader::BufferResource& destination = info.buffers[1];
    // The shape is fixed by position: buffer 0 is an unformatted input holding the clear value,
    // buffer 1 the formatted output.
    if (source.is_formatted || source.is_written || !destination.is_formatted ||
        !destination.is_written) {
        return false;
    }
    const BufferSharp value_sharp = ReadSharp(info, source);
    const BufferSharp target_sharp = ReadSharp(info, destination);
    // 16 bytes is exactly the size of VkClearValue, which is filled from this buffer below.
    if (value_sharp.size != 16) {
        return false;
    }
    const u32 bits = BufferFormatBits(target_sharp.data_format);
    // Each group is expected to fill 128 elements, two per thread. With a 32-bit format, 2048
    // groups give 2048 * 4 * 128 = 1048576 bytes, which must equal the target's size. Widening the
    // group count first keeps the product in 64 bits.
    const u64 size = u64{dispatch.groups_x} * (bits / 8) * 128;
    if (bits == 0 || size != target_sharp.size) {
        return false;
    }
    const VideoCore::ImageId id = texture_cache.FindImageFromRange(target_sharp.base, size, false);
    if (!id) {
        return false;
    }
    {
        std::scoped_lock lock{texture_cache.LookupMutex()};
        texture_cache.TouchImage(texture_cache.GetImage(id));
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    // The buffer must cover the whole image with elements of its texel size, because the clear
    // below covers all levels and layers.
    if (image.info.guest_size != size || image.info.num_bits != bits ||
        image.info.props.depth_image != 0) {
        return false;
    }
    VkClearValue value{};
    GuestMemory::Read(value_sharp.base, &value, sizeof(value)); // zeros where unmapped
    runtime.ClearImage(image, {0, 0, image.info.levels, image.info.layers}, value);
    return true;
}

void Rasterizer::CommitResourceAccesses(bool is_compute) {
    if (!bindings.bound_images.empty()) { // nothing bound, not even a target: no lock
        std::scoped_lock lock{texture_cache.LookupMutex()};
        for (const u32 id : bindings.bound_images) {
            VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
            texture_cache.TouchImage(image);
            // Binding flags describe one draw or dispatch. Left set, they would make the next one
            // take the image for shared with a target or a write.
            image.binding_flags = 0;
        }
    }
    // OptimizationDisabled takes a bit number and not a mask: 0x800 becomes 11.
    const bool widen = !Common::OptimizationDisabled(std::countr_zero(NoReadPageWideningBit));
    const vk::PipelineStageFlags2 stage = is_compute ? vk::PipelineStageFlagBits2::eComputeShader
                                                     : vk::PipelineStageFlagBits2::eAllGraphics;
    for (const BufferAccess& access : bindings.buffer_accesses) {
        if (access.size == 0) {
            continue; // an empty range accesses nothing
        }
        const u64 handle = reinterpret_cast<u64>(access.buffer);
        // The range's end is inclusive, which is why an empty range has to be skipped first: its
        // end would fall before its start.
        const u64 end = access.offset + access.size - 1;
        if (access.written) {
            // A written range is recorded as read too, since the shader may also have loaded from
            // it. It stays exact, without widening.
            runtime.MarkPendingAccess({handle, access.offset, end}, Runtime::AccessKind::Write);
            runtime.MarkPendingAccess({handle, access.offset, end}, Runtime::AccessKind::Read);
        } else if (widen) {
            // Widening rounds out to 4096-byte pages: offset 0x1010 with size 0x20 is recorded as
            // 0x1000 to 0x1FFF.
            runtime.MarkPendingAccess({handle, access.offset & ~u64{4095}, end | 4095},
                                      Runtime::AccessKind::Read);
        } else {
            runtime.MarkPendingAccess({handle, access.offset, end}, Runtime::AccessKind::Read);
        }
        // A read adds its stage without access flags: a later write has to wait for it, but a read
        // leaves no data to make available.
        runtime.AddPendingSource(stage, access.written ? vk::AccessFlagBits2::eShaderWrite
                                                       : vk::AccessFlags2{});
    }
    bindings.bound_images.clear();
    bindings.buffer_accesses.clear();
    bindings.barrier_pending = false;
    bindings.overflow = false;
}

} // namespace Vulkan
