// The draw pipe's two stages for draws and dispatches, and its in-order callbacks.
//
// Stage A (EnqueueDrawPacket, command-processor thread) writes a packet that holds everything the
// work depends on that the guest or the command processor may change later: the register groups
// changed since the previous packet, each stage's user data and flattened resource table with its
// small read-only buffers copied into the constant ring, the fetch V#s with small vertex ranges
// copied, the compute block and the indirect parameters. Stage B (RunDrawPacket, "zq:DrawRec")
// applies the groups to its register copy, points the thread's compiler snapshot, fetch V#s and
// packet bindings into the packet and runs the ordinary recording. Everything stage B reads is
// owned by the packet, which the ring keeps until stage B has moved past it, or outlives it
// (pipelines, shader infos).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "common/startup_switches.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

namespace L = DrawPacketLayout;

/// Buffers and vertex ranges up to this size are copied; larger ones are bound live.
constexpr u64 MaxCopyBytes = 0x4000;
// Registers are 32-bit words, hence the 4. A verified packet carries this many extra bytes.
constexpr u32 RegisterFileBytes = AmdGpu::NumRegisters * 4;
/// Messages of each kind that verification prints over the process's life.
constexpr u32 VerifyMessageLimit = 32;

// The next multiple of `to`, which must not be 0: 13 to a multiple of 8 is (13 + 7) / 8 * 8 = 16,
// and 16 stays 16.
constexpr u64 RoundUp(u64 value, u64 to) {
    return (value + to - 1) / to * to;
}

/// Writes into a packet being built.
class PacketWriter {
public:
    // Works in two ways: Put writes at a fixed offset and leaves the cursor alone, while the
    // Append calls write at the cursor and advance it. Nothing checks bounds, so the space
    // reserved by the caller must cover everything written.
    explicit PacketWriter(u8* start_) : start{start_}, at{start_} {}
    template <typename T>
    void Put(u32 offset, const T& value) {
        std::memcpy(start + offset, &value, sizeof(T));
    }
    void Seek(u32 offset) { at = start + offset; }
    void Append(const void* data, std::size_t bytes) {
        // An empty container may hand out a null pointer, which memcpy must not receive even for 0
        // bytes.
        if (bytes != 0) {
            std::memcpy(at, data, bytes);
        }
        at += bytes;
    }
    /// Append of a size known here: copied with plain moves.
    template <std::size_t Bytes>
    void AppendFixed(const void* data) {
        std::memcpy(at, data, Bytes);
        at += Bytes;
    }
    void Align8() {
        // Padding is counted from the packet's start, as the reader does: a cursor at offset 20
        // gets 4 zero bytes, one at 24 gets none.
        const std::size_t pad = RoundUp(static_cast<u64>(at - start), 8) - (at - start);
        std::memset(at, 0, pad);
        at += pad;
    }
    u8* Position() const { return at; }

private:
    u8* start;
    u8* at;
};

// Reads through memcpy, so the address needs no particular alignment and the type rules of C++ are
// respected.
template <typename T>
T Load(const u8* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

/// The stage slots of a pipeline that have a shader, in slot order.
u32 PacketStages(const Pipeline& pipeline, std::array<const Shader::Info*, 6>& out) {
    const StageInfos& stages = pipeline.GetStages();
    u32 count = 0;
    if (pipeline.IsCompute()) {
        // A compute pipeline contributes at most one stage, taken from its own slot.
        if (const Shader::Info* info = stages[static_cast<u32>(Shader::SwStage::Compute)]) {
            out[count++] = info;
        }
        return count;
    }
    // Empty slots are passed over, so positions in `out` are dense and are not slot numbers.
    // Upload counts and stage records are indexed by these dense positions.
    for (u32 slot = 0; slot < 5; ++slot) {
        if (stages[slot] != nullptr) {
            out[count++] = stages[slot];
        }
    }
    return count;
}

/// Bytes of a stage record with `uploads` uploads.
u32 StageRecordBytes(const Shader::Info& info, u32 uploads) {
    // Must equal what EnqueueDrawPacket appends for a stage and what RecordPacket steps over:
    // header, uploads, a full set of user-data words, the flattened table, then padding to 8
    // bytes.
    const u64 words = Shader::NUM_USER_DATA + info.flatbuf.size();
    return static_cast<u32>(
        RoundUp(L::StageHeader + u64{uploads} * sizeof(PacketUpload) + words * 4, 8));
}

// Resource-table and register messages have separate counts, so a flood of one kind does not
// silence the other.
std::atomic<u32> verify_table_messages{0};
std::atomic<u32> verify_register_messages{0};

} // namespace

// One instance per thread. RecordPacket fills in the record thread's; on a thread that runs no
// packets it keeps its defaults, which is why ComputeRegisters there goes on to the live
// registers.
PacketBindings& PacketBindings::Current() {
    thread_local PacketBindings bindings;
    return bindings;
}

// Stages are matched by the address of their Info. Null means that buffer `index` has no copy in
// the ring, either because the stage is not in the packet or because the buffer was not uploaded.
const PacketUpload* PacketBindings::UploadFor(const Shader::Info& info, u32 index) const {
    for (u32 s = 0; s < stage_count; ++s) {
        if (stages[s].info != &info) {
            continue;
        }
        for (u32 i = 0; i < stages[s].count; ++i) {
            if (stages[s].uploads[i].index == index) {
                return &stages[s].uploads[i];
            }
        }
        return nullptr;
    }
    return nullptr;
}

// Matches the exact start of a range. CopiedRangeHolding accepts an address anywhere inside one.
const PacketRange* PacketBindings::CopiedRangeAt(u64 begin) const {
    for (u32 i = 0; i < range_count; ++i) {
        if (ranges[i].begin == begin && ranges[i].ring_offset != PacketRange::NotCopied) {
            return &ranges[i];
        }
    }
    return nullptr;
}

const PacketRange* PacketBindings::CopiedRangeHolding(u64 address) const {
    for (u32 i = 0; i < range_count; ++i) {
        // With begin 0x1000 and size 0x100, address 0x10FF is held and 0x1100 is not. `begin <=
        // address` is tested first so that the unsigned subtraction cannot wrap.
        if (ranges[i].ring_offset != PacketRange::NotCopied && ranges[i].begin <= address &&
            address - ranges[i].begin < ranges[i].size) {
            return &ranges[i];
        }
    }
    return nullptr;
}

// Callers must have seen true before EnqueueDrawPacket, which uses draw_pipe without a test.
bool Rasterizer::PipedRoadOpen() const {
    return draw_pipe != nullptr && !markers_enabled && !Common::OptimizationDisabled(NoDrawPipeBit);
}

void Rasterizer::DrainDrawPipe(u32 slot, u32 line, const char* label) {
    // Only the command-processor thread drains. The record thread also arrives here, through the
    // marker calls in FilterDraw, and would otherwise wait for the packet it is running.
    if (draw_pipe != nullptr && liverpool != nullptr && liverpool->IsCpThread()) {
        draw_pipe->Drain(slot, line, label);
    }
}

void Rasterizer::PublishWrites() {
    if (draw_pipe != nullptr && liverpool != nullptr && liverpool->IsCpThread()) {
        draw_pipe->PublishWrites();
    }
}

// Keeps the current submission's prepared draws alive while queued packets may point at them. Each
// entry pairs a pipe position with a reference. Entries are added in position order, so releasing
// from the front is enough.
void Rasterizer::RetireHeldResources() {
    if (draw_pipe == nullptr || liverpool == nullptr || !liverpool->IsCpThread()) {
        return;
    }
    const u64 consumed = draw_pipe->ConsumedPosition();
    // An entry made at position 4096 goes once the consumed position has reached 4096, because
    // everything queued before it has then run.
    while (!held_resources.empty() && held_resources.front().first <= consumed) {
        held_resources.pop_front();
    }
    // Queued packets may point at prepared draws of the current submission: it stays alive
    // until the record thread has passed everything queued so far.
    const u64 written = draw_pipe->WritePosition();
    // Equal positions mean an empty pipe, so no queued packet can hold a pointer and nothing needs
    // keeping.
    if (consumed != written && draw_preparation != nullptr) {
        if (const auto& current = draw_preparation->CurrentSubmission()) {
            held_resources.emplace_back(written, current);
        }
    }
}

// Notes that work queued up to the present write position writes [address, address + size). It
// must be called after the commit; before it, the position would not cover the writing packet.
void Rasterizer::RecordGpuWriteRange(VAddr address, u64 size) {
    if (draw_pipe == nullptr || size == 0) {
        return;
    }
    const u64 end = address + size;
    const u64 position = draw_pipe->WritePosition();
    bool merged = false;
    for (GpuWriteRange& range : gpu_write_ranges) {
        // Ranges that merely touch are joined too: [0x1000, 0x2000) and [0x2000, 0x3000) become
        // [0x1000, 0x3000).
        if (range.end >= address && end >= range.begin) {
            range.begin = std::min(range.begin, address);
            range.end = std::max(range.end, end);
            // The joined range takes the newest position, so its older part counts as queued for
            // longer than needed. That costs a copy but does not let a pending write go unnoticed.
            range.position = position;
            merged = true;
            // Stops at the first match. Other entries that now overlap stay separate, which the
            // query allows for by testing each entry.
            break;
        }
    }
    if (!merged) {
        gpu_write_ranges.push_back({address, end, position});
    }
    // The lowest and highest bounds enclose every entry, so IsQueuedGpuWrite can dismiss most
    // distant addresses without walking the list.
    gpu_write_lowest = std::min(gpu_write_lowest, address);
    gpu_write_highest = std::max(gpu_write_highest, end);
}

// Tells whether a packet that the record thread has not yet passed writes any byte of the range.
bool Rasterizer::IsQueuedGpuWrite(VAddr address, u64 size) {
    if (gpu_write_ranges.empty() || address + size <= gpu_write_lowest ||
        address >= gpu_write_highest) {
        return false;
    }
    const u64 consumed = draw_pipe->ConsumedPosition();
    // Every 64th query that passes the quick test drops the entries already consumed. The bounds
    // only grow in RecordGpuWriteRange, so they are rebuilt here from what is left.
    if (++gpu_write_queries % 64 == 0) {
        std::erase_if(gpu_write_ranges, [consumed](const GpuWriteRange& range) {
            return range.position <= consumed;
        });
        // Starting values for the minimum and maximum below. If no entry survives they remain, and
        // the next query returns at the empty test.
        gpu_write_lowest = ~u64{0};
        gpu_write_highest = 0;
        for (const GpuWriteRange& range : gpu_write_ranges) {
            gpu_write_lowest = std::min(gpu_write_lowest, range.begin);
            gpu_write_highest = std::max(gpu_write_highest, range.end);
        }
    }
    return std::any_of(
        gpu_write_ranges.begin(), gpu_write_ranges.end(), [&](const GpuWriteRange& range) {
            // Both ranges are half-open, so a write ending exactly at `address` does not overlap.
            return range.position > consumed && range.begin < address + size && address < range.end;
        });
}

bool Rasterizer::ReadsConstantDump(VAddr address, u64 size) const {
    return size != 0 && constant_dumps.Overlaps(address, address + size);
}

// Copies the stage's flattened table and its small read-only guest buffers into the constant ring
// and returns the number of entries written to `uploads`. A buffer without an entry is bound live.
// `reads_dumps` is only ever raised here, so the caller can collect it over several stages.
u32 Rasterizer::BuildStageUploads(const Shader::Info& info, const PreparedDraw* prepared,
                                  u64 alignment, PacketUpload* uploads, bool& reads_dumps) {
    // The stage's prepared record is found at its first guest buffer: only those read it, and
    // finding it reads lines the preparation worker wrote.
    bool record_found = false;
    const PreparedStage* record = nullptr;
    u32 count = 0;
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.kind == Shader::BufferKind::FlatBuffer) {
            const std::span<const u32> table = info.flatbuf;
            if (table.empty()) {
                continue;
            }
            // Without ring space the table simply gets no upload entry; the packet still carries
            // its words in the stage record.
            if (const std::optional<u64> offset =
                    constant_ring->Reserve(table.size_bytes(), alignment)) {
                constant_ring->Write(*offset, table.data(), table.size_bytes());
                // Flat buffers carry guest address 0, as their data comes from the shader's table
                // and not from a guest range.
                uploads[count++] = {i, static_cast<u32>(table.size_bytes()), *offset, 0};
            }
            continue;
        }
        if (resource.kind != Shader::BufferKind::Guest) {
            continue;
        }
        if (!record_found) {
            record = PreparedStageOf(prepared, info);
            record_found = true;
        }
        const AmdGpu::BufferDescriptor sharp{StageBufferSharp(info, i, record)};
        const VAddr address = sharp.Base();
        // A null or empty buffer is left without an upload and without a write range.
        if (address == 0 || sharp.Size() == 0) {
            continue;
        }
        const u32 size = BindableGuestSize(address, sharp.Size());
        // Written buffers are not copied, since the shader's writes would end up in the ring
        // instead of the buffer itself.
        if (resource.is_written != 0) {
            // Noted once the packet is committed, at the position that covers it.
            packet_scratch->written.emplace_back(address, size);
            reads_dumps = reads_dumps || ReadsConstantDump(address, size);
            continue;
        }
        // The limit is inclusive: 0x4000 bytes are copied and 0x4001 are bound live. Buffers
        // reported as GPU-written, or as the target of a queued write, are also left live because
        // guest memory may not hold their latest contents.
        if (size >= 1 && size <= MaxCopyBytes && !buffer_cache.IsRegionGpuModified(address, size) &&
            !IsQueuedGpuWrite(address, size)) {
            if (const std::optional<u64> offset = constant_ring->Reserve(size, alignment)) {
                constant_ring->WriteGuest(*offset, address, size);
                uploads[count++] = {i, size, *offset, address};
                continue;
            }
        }
        // Reached when the buffer is not copied, including when the ring has no room. The packet
        // then reads the memory when it runs, so a constant dump it overlaps has to be noted.
        reads_dumps = reads_dumps || ReadsConstantDump(address, size);
    }
    return count;
}

// Builds one packet in two passes: the variable parts are gathered in packet_scratch and sized,
// then written in the same order. Must run on the command-processor thread with the pipe present.
// A null `pipeline` makes a filter-only packet; `compute_block` is required for dispatches.
void Rasterizer::EnqueueDrawPacket(const Pipeline* pipeline, const PreparedDraw* prepared,
                                   u8 indexed, u32 index_offset, const u32* compute_block,
                                   const IndirectDraw* indirect) {
    AmdGpu::RegisterBlockMask& mask = liverpool->register_block_mask;
    PacketScratch& scratch = *packet_scratch;
    // The first packet's base is a full copy of the registers; later packets send only changed
    // groups. The blocks marked so far are already in that copy, so they move to the lookup mask
    // and are not sent again.
    if (!scratch.pipe_registers_started) {
        pipe_registers->regs = liverpool->regs;
        mask.MoveTo(liverpool->lookup_block_mask);
        scratch.pipe_registers_started = true;
    }
    u32 group_count = 0;
    mask.ForEachWord([&](u32 word, u64 bits) {
        // Each pass takes the lowest set bit and clears it. Word 1 with bits 0 and 2 set yields
        // groups 64 and 66; a group is 32 registers.
        for (; bits != 0; bits &= bits - 1) {
            scratch.groups[group_count++] = static_cast<u16>(word * 64 + std::countr_zero(bits));
        }
    });

    // The stages' uploads and the vertex part, before the packet is reserved: the constant
    // ring's position after them is the packet's.
    std::array<const Shader::Info*, 6> stages{};
    const u32 stage_count = pipeline != nullptr ? PacketStages(*pipeline, stages) : 0;
    bool reads_dumps = false;
    scratch.written.clear();
    if (constant_ring == nullptr || Common::OptimizationDisabled(NoConstantUploadsBit)) {
        // Without uploads every buffer is read live, so any packet with a stage is treated as a
        // reader of the constant dumps.
        reads_dumps = stage_count != 0;
        std::fill_n(scratch.upload_counts.begin(), stage_count, 0u);
    } else {
        const auto& limits = instance.GetProperties().limits;
        // A copy may be bound as a uniform or a storage buffer. Vulkan requires both alignments to
        // be powers of two, so the larger satisfies both.
        const u64 alignment =
            std::max<u64>({limits.minUniformBufferOffsetAlignment,
                           limits.minStorageBufferOffsetAlignment, u64{1}});
        for (u32 s = 0; s < stage_count; ++s) {
            scratch.upload_counts[s] = BuildStageUploads(*stages[s], prepared, alignment,
                                                         scratch.uploads[s].data(), reads_dumps);
        }
    }
    u32 fetch_count = 0;
    u32 range_count = 0;
    if (pipeline != nullptr && !pipeline->IsCompute() && compute_block == nullptr) {
        CaptureVertexInput(static_cast<const GraphicsPipeline&>(*pipeline), fetch_count,
                           range_count, reads_dumps);
    }

    // The kind also tells RecordPacket which optional blocks follow: compute registers for the two
    // dispatch kinds, an indirect block for the two indirect ones.
    const DrawPacketKind kind =
        pipeline == nullptr
            ? DrawPacketKind::FilterOnly
            : (pipeline->IsCompute()
                   ? (indirect != nullptr ? DrawPacketKind::DispatchIndirect
                                          : DrawPacketKind::Dispatch)
                   : (indirect != nullptr ? DrawPacketKind::DrawIndirect : DrawPacketKind::Draw));
    const bool dispatch =
        kind == DrawPacketKind::Dispatch || kind == DrawPacketKind::DispatchIndirect;

    // The sizes are added up in the order of the writes below. Any part added to one side must be
    // added to the other and to RecordPacket, or the reserved space and the reader's length check
    // no longer fit.
    u64 body =
        RoundUp(L::GroupIndices + u64{group_count} * 2, 8) + u64{group_count} * L::GroupBytes;
    for (u32 s = 0; s < stage_count; ++s) {
        body += StageRecordBytes(*stages[s], scratch.upload_counts[s]);
    }
    body += u64{fetch_count} * 16 + u64{range_count} * sizeof(PacketRange);
    body += dispatch ? L::ComputeBlockBytes : 0;
    body += indirect != nullptr ? L::IndirectBlockBytes : 0;
    static const u32 verify_interval = PipeVerifyInterval();
    // An interval of 100 verifies the packets queued after 0, 100, 200 and so on. The zero test
    // comes first, so an interval of 0 turns verification off without dividing by zero.
    const bool verify = verify_interval != 0 && draw_pipe->PacketsEnqueued() % verify_interval == 0;
    body += verify ? RegisterFileBytes : 0;
    const u32 reserved = static_cast<u32>(RoundUp(body, DrawPipe::PacketAlignment));

    u8* packet = draw_pipe->Begin(reserved);
    PacketWriter out{packet};
    out.Put<u32>(L::Kind, static_cast<u32>(kind));
    // The pipeline and prepared draw travel as bare addresses, so both must outlive the packet;
    // RetireHeldResources does this for prepared draws.
    out.Put<u64>(L::Pipeline, reinterpret_cast<u64>(pipeline));
    out.Put<u64>(L::Prepared, reinterpret_cast<u64>(prepared));
    out.Put<u32>(L::IndexOffset, index_offset);
    out.Put<u8>(L::Indexed, indexed);
    // Tells the record thread to reset its registers before applying the groups. It is read, like
    // the group bits, before the mask is moved away below.
    out.Put<u8>(L::Reset, mask.reset);
    out.Put<u16>(L::GroupCount, static_cast<u16>(group_count));
    out.Put<u32>(L::StageCount, stage_count);
    out.Put<u32>(L::Verify, verify ? 1u : 0u);
    std::array<u32, 9> hints;
    static_assert(DepthSlot == std::tuple_size_v<decltype(liverpool->color_target_hints)>);
    // The colour hints fill the slots before DepthSlot and the depth hint takes that slot, the
    // same layout as pipe_registers->extent_hints, which RecordPacket compares byte for byte.
    std::memcpy(hints.data(), liverpool->color_target_hints.data(), DepthSlot * sizeof(u32));
    hints[DepthSlot] = liverpool->depth_target_hint;
    out.Put(L::ExtentHints, hints);
    // The ring position after this packet's uploads. RecordPacket later ties it to a scheduler
    // tick, so it has to be read after the uploads were built.
    out.Put<u64>(L::RingPosition, constant_ring != nullptr ? constant_ring->WritePosition() : 0);
    out.Put<u32>(L::FetchCount, fetch_count);
    out.Put<u32>(L::RangeCount, range_count);
    out.Seek(L::GroupIndices);
    out.Append(scratch.groups.data(), group_count * 2);
    out.Align8();
    for (u32 g = 0; g < group_count; ++g) {
        // The values are copied now, so register writes after this call do not reach the packet.
        out.AppendFixed<L::GroupBytes>(&liverpool->regs.reg_array[u32{scratch.groups[g]} * 32]);
    }
    for (u32 s = 0; s < stage_count; ++s) {
        const Shader::Info& info = *stages[s];
        // The program base is stored beside the pointer because RecordPacket takes it from the
        // packet and not from the Info.
        const u64 header[2] = {reinterpret_cast<u64>(&info), info.pgm_base};
        const u32 counts[4] = {static_cast<u32>(Shader::NUM_USER_DATA),
                               static_cast<u32>(info.flatbuf.size()), scratch.upload_counts[s], 0};
        out.Append(header, sizeof(header));
        out.Append(counts, sizeof(counts));
        out.Append(scratch.uploads[s].data(), scratch.upload_counts[s] * sizeof(PacketUpload));
        if (info.user_data.size() == Shader::NUM_USER_DATA) {
            out.AppendFixed<Shader::NUM_USER_DATA * 4>(info.user_data.data());
        } else {
            // Shorter user data is padded with zeros and longer data is cut, so each record has
            // the fixed word count that StageRecordBytes assumed.
            std::array<u32, Shader::NUM_USER_DATA> user_data{};
            std::copy_n(info.user_data.begin(), std::min(info.user_data.size(), user_data.size()),
                        user_data.begin());
            out.AppendFixed<sizeof(user_data)>(user_data.data());
        }
        out.Append(info.flatbuf.data(), info.flatbuf.size() * 4);
        out.Align8();
    }
    out.Append(scratch.fetch.data(), fetch_count * 16);
    out.Append(scratch.ranges.data(), range_count * sizeof(PacketRange));
    if (dispatch) {
        out.Append(compute_block, L::ComputeBlockBytes);
    }
    if (indirect != nullptr) {
        // Stride sits in the low half and the maximum count in the high half: stride 16 and count
        // 3 pack to 0x0000000300000010.
        const u64 words[3] = {indirect->argument_address, indirect->count_address,
                              u64{indirect->stride} | u64{indirect->max_count} << 32};
        out.Append(words, sizeof(words));
    }
    // The full register file goes last, so VerifyPacket can compare it with the copy that the
    // changed groups have produced.
    if (verify) {
        out.Append(liverpool->regs.reg_array.data(), RegisterFileBytes);
    }
    // The graphics lookup still needs the blocks written since it last looked.
    mask.MoveTo(liverpool->lookup_block_mask);
    draw_pipe->Commit(out.Position());

    // Ranges this work writes, at the position after its packet: a later packet must not copy
    // them before this one has run.
    for (const auto& [address, size] : scratch.written) {
        RecordGpuWriteRange(address, size);
    }
    // Records how far the record thread must get before every packet that reads dumped constants
    // has run.
    if (reads_dumps) {
        constant_dumps.last_reader_position = draw_pipe->WritePosition();
    }
    draw_pipe->ReportStatistics(constant_dumps.Ranges().size());
}

// The payload is copied into the packet, so the caller's memory may be reused on return. Five
// words are 20 bytes and are padded to 24, but the stored length stays 20.
void EnqueueInOrderCall(DrawPipe& pipe, AmdGpu::InOrderCallback callback,
                        std::span<const u32> payload) {
    const u64 length = payload.size_bytes();
    u8* packet = pipe.Begin(static_cast<u32>(
        RoundUp(RoundUp(length, 8) + L::InOrderPayload, DrawPipe::PacketAlignment)));
    PacketWriter out{packet};
    out.Put<u32>(L::Kind, static_cast<u32>(DrawPacketKind::InOrderCall));
    out.Put<u32>(L::InOrderLength, static_cast<u32>(length));
    out.Put<u64>(L::InOrderCallback, reinterpret_cast<u64>(callback));
    out.Seek(L::InOrderPayload);
    out.Append(payload.data(), length);
    out.Align8();
    pipe.Commit(out.Position());
}

// Divides the stored byte length by 4 to get the word count, so the padding is not passed on. The
// span points into the packet and is valid only during the callback.
void RunInOrderCall(const u8* packet, AmdGpu::Liverpool& gpu) {
    const u32 bytes = Load<u32>(packet + L::InOrderLength);
    const auto callback =
        reinterpret_cast<AmdGpu::InOrderCallback>(Load<u64>(packet + L::InOrderCallback));
    callback(gpu, {reinterpret_cast<const u32*>(packet + L::InOrderPayload), bytes / 4});
}

// Returns true when the call was queued behind the work ahead of it and false when it has already
// run here.
bool Rasterizer::RunInOrder(AmdGpu::InOrderCallback callback, AmdGpu::Liverpool& gpu,
                            std::span<const u32> payload, u32 disable_bit) {
    // Another Liverpool's call runs directly, because a queued callback is given this rasterizer's
    // own `liverpool`. The drain comes first, so earlier packets finish before the callback does.
    if (!PipedRoadOpen() || Common::OptimizationDisabled(disable_bit) || &gpu != liverpool) {
        DrainDrawPipe(DrawPipe::RasterizerSlot, __LINE__, "RunInOrder");
        callback(gpu, payload);
        return false;
    }
    EnqueueInOrderCall(*draw_pipe, callback, payload);
    return true;
}

void Rasterizer::RunDrawPacket(void* user, const u8* body, u32 length) {
    // The pipe passes the address behind its header, while the layout offsets count from the
    // packet's start, so the header is stepped back over.
    static_cast<Rasterizer*>(user)->RecordPacket(body - DrawPipe::HeaderBytes, length);
}

// Reads the parts in the order EnqueueDrawPacket wrote them, with `at` as the cursor, publishes
// pointers into the packet for this thread and records the work. Those pointers are withdrawn
// before the return.
void Rasterizer::RecordPacket(const u8* packet, u32 length) {
    const auto kind = static_cast<DrawPacketKind>(Load<u32>(packet + L::Kind));
    // Tested before any other field: an in-order call has its own layout after the kind, and
    // touches neither the register copy nor the bindings.
    if (kind == DrawPacketKind::InOrderCall) {
        RunInOrderCall(packet, *liverpool);
        return;
    }

    const auto* pipeline = reinterpret_cast<const Pipeline*>(Load<u64>(packet + L::Pipeline));
    const auto* prepared = reinterpret_cast<const PreparedDraw*>(Load<u64>(packet + L::Prepared));
    // Its lines come in while the register groups are copied and the pending operations run.
    PrefetchPreparedStages(prepared);
    const u32 group_count = Load<u16>(packet + L::GroupCount);
    const u32 stage_count = Load<u32>(packet + L::StageCount);
    const u32 fetch_count = Load<u32>(packet + L::FetchCount);
    const u32 range_count = Load<u32>(packet + L::RangeCount);

    AmdGpu::RegisterFile& regs = pipe_registers->regs;
    // The reset comes before the groups, which hold what was written afterwards; the other order
    // would wipe them. The dynamic-state memo is forgotten because it described the old registers.
    if (packet[L::Reset] != 0) {
        AmdGpu::ResetRegisterFile(regs);
        dynamic_state_memo.Forget();
    }
    const u8* at = packet + RoundUp(L::GroupIndices + u64{group_count} * 2, 8);
    static_assert(L::GroupBytes == DynamicStateMemo::BlockRegisters * 4);
    for (u32 g = 0; g < group_count; ++g) {
        const u32 group = Load<u16>(packet + L::GroupIndices + g * 2);
        // Tells the memo that these 32 registers may have changed, so state derived from them is
        // not taken as still current.
        dynamic_state_memo.NoteWritten(group);
        std::memcpy(&regs.reg_array[group * 32], at, L::GroupBytes);
        at += L::GroupBytes;
    }

    // Checked before the loop, which writes to fixed arrays indexed by the stage number.
    ASSERT_MSG(stage_count <= Shader::CompilerSnapshot::MAX_ENTRIES,
               "Draw pipe packet with {} stages", stage_count);
    Shader::CompilerSnapshot& snapshot = Shader::CompilerSnapshot::Current();
    PacketBindings& bindings = PacketBindings::Current();
    const u8* stage_records = at;
    for (u32 s = 0; s < stage_count; ++s) {
        const auto* info = reinterpret_cast<const Shader::Info*>(Load<u64>(at));
        const VAddr base = Load<u64>(at + 8);
        const u32 user_words = Load<u32>(at + 16);
        const u32 table_words = Load<u32>(at + 20);
        const u32 uploads = Load<u32>(at + 24);
        const auto* upload_list = reinterpret_cast<const PacketUpload*>(at + L::StageHeader);
        const auto* user_data =
            reinterpret_cast<const u32*>(at + L::StageHeader + uploads * sizeof(PacketUpload));
        // Nothing is copied: user data and table point into the packet, with the table starting
        // right behind the user words. The shader therefore sees the values from queueing time
        // even if its Info has been refilled since.
        snapshot.entries[s] = {info, user_data, {user_data + user_words, table_words}, base};
        bindings.stages[s] = {info, upload_list, uploads};
        // The same rounding as StageRecordBytes. A difference here would shift each part that
        // follows.
        at += RoundUp(L::StageHeader + u64{uploads} * sizeof(PacketUpload) +
                          (u64{user_words} + table_words) * 4,
                      8);
    }
    snapshot.count = stage_count;
    bindings.stage_count = stage_count;
    Shader::DrawPacketSharps& sharps = Shader::DrawPacketSharps::Current();
    // A non-zero count comes only from a graphics pipeline, which makes the cast valid. With none,
    // `sharps` stays as the previous packet's cleanup left it, empty.
    if (fetch_count != 0) {
        const auto& graphics = static_cast<const GraphicsPipeline&>(*pipeline);
        sharps = {graphics.GetStages()[static_cast<u32>(Shader::SwStage::Vertex)],
                  graphics.GetFetchShader()->attributes.data(),
                  reinterpret_cast<const Shader::FetchSharp*>(at), fetch_count};
        at += u64{fetch_count} * 16;
    }
    bindings.ranges = reinterpret_cast<const PacketRange*>(at);
    bindings.range_count = range_count;
    at += u64{range_count} * sizeof(PacketRange);
    const u32* compute_block = nullptr;
    if (kind == DrawPacketKind::Dispatch || kind == DrawPacketKind::DispatchIndirect) {
        compute_block = reinterpret_cast<const u32*>(at);
        at += L::ComputeBlockBytes;
    }
    IndirectDraw indirect{};
    if (kind == DrawPacketKind::DrawIndirect || kind == DrawPacketKind::DispatchIndirect) {
        const u64 stride_count = Load<u64>(at + 16);
        indirect = {Load<u64>(at), Load<u64>(at + 8), static_cast<u32>(stride_count),
                    static_cast<u32>(stride_count >> 32)};
        at += L::IndirectBlockBytes;
    }
    if (Load<u32>(packet + L::Verify) == 1) {
        VerifyPacket(stage_records, stage_count, at);
        at += RegisterFileBytes;
    }
    // Catches any disagreement between writer and reader about the layout. `length` excludes the
    // pipe header, so the header is taken off the distance walked.
    ASSERT_MSG(static_cast<u64>(at - packet) - DrawPipe::HeaderBytes == length,
               "Draw pipe packet of {} body bytes, {} consumed", length,
               static_cast<u64>(at - packet) - DrawPipe::HeaderBytes);
    // Stored only when they changed: the render-target step reads them back at once, and a load
    // of freshly stored bytes in other widths waits for the stores to complete.
    if (std::memcmp(pipe_registers->extent_hints.data(), packet + L::ExtentHints,
                    sizeof(pipe_registers->extent_hints)) != 0) {
        std::memcpy(pipe_registers->extent_hints.data(), packet + L::ExtentHints,
                    sizeof(pipe_registers->extent_hints));
    }

    switch (kind) {
    case DrawPacketKind::FilterOnly:
        scheduler.PopPendingOperations();
        // The result can be ignored: such a packet is queued only when IsPlainDraw was false, and
        // for the same registers FilterDraw then returns false.
        FilterDraw();
        break;
    case DrawPacketKind::Dispatch:
        // Set for the two dispatch kinds only. ComputeRegisters on this thread then returns the
        // packet's block in place of the live queue registers.
        bindings.compute_block = compute_block;
        ExecuteDispatch(static_cast<const ComputePipeline&>(*pipeline));
        break;
    case DrawPacketKind::DispatchIndirect:
        bindings.compute_block = compute_block;
        scheduler.PopPendingOperations();
        if (BindPipelineResources(*pipeline)) {
            DispatchIndirectRecord(static_cast<const ComputePipeline*>(pipeline),
                                   indirect.argument_address, indirect.stride);
        }
        break;
    case DrawPacketKind::DrawIndirect:
        DrawIndirectRecord(static_cast<const GraphicsPipeline*>(pipeline), packet[L::Indexed] != 0,
                           indirect);
        break;
    case DrawPacketKind::Draw:
        DrawRecord(static_cast<const GraphicsPipeline*>(pipeline), prepared,
                   packet[L::Indexed] != 0, Load<u32>(packet + L::IndexOffset));
        break;
    default:
        UNREACHABLE_MSG("Draw pipe packet of kind {}", static_cast<u32>(kind));
    }

    // The bindings must not outlast the packet, whose memory the pipe may reuse once this returns.
    // A later packet without fetch data would otherwise find stale addresses.
    snapshot.count = 0;
    sharps = {};
    // Only what its readers look at: stage entries past the count are never read, and clearing
    // the whole record took a string store on every packet.
    bindings.stage_count = 0;
    bindings.ranges = nullptr;
    bindings.range_count = 0;
    bindings.compute_block = nullptr;
    if (constant_ring != nullptr) {
        // Done after the recording, so the tick is the one current once the commands that read the
        // uploads are recorded. It ties the ring space up to this position to that tick.
        constant_ring->MarkPosition(Load<u64>(packet + L::RingPosition), scheduler.CurrentTick());
    }
}

// Debug check of a sampled packet. It rebuilds each stage's resource table from guest memory and
// compares it with the packet's, then compares this thread's registers with the full file captured
// at queueing. It only prints and corrects nothing.
void Rasterizer::VerifyPacket(const u8* stage_records, u32 stage_count, const u8* register_file) {
    // The messages print with the C formats: "%#x" writes 0 as 0, where fmt's "{:#x}" gives 0x0.
    const u8* at = stage_records;
    for (u32 s = 0; s < stage_count; ++s) {
        const auto* info = reinterpret_cast<const Shader::Info*>(Load<u64>(at));
        const u32 user_words = Load<u32>(at + 16);
        const u32 table_words = Load<u32>(at + 20);
        const u32 uploads = Load<u32>(at + 24);
        const auto* user_data =
            reinterpret_cast<const u32*>(at + L::StageHeader + uploads * sizeof(PacketUpload));
        const u32* table = user_data + user_words;
        at += RoundUp(L::StageHeader + u64{uploads} * sizeof(PacketUpload) +
                          (u64{user_words} + table_words) * 4,
                      8);
        // Skips stages without a walker, user data or a table, and stops walking once the message
        // limit is reached. `at` has already moved on, so the next stage is read from the right
        // place.
        if (info->srt_walker == nullptr || user_words == 0 || table_words == 0 ||
            verify_table_messages.load(std::memory_order_relaxed) >= VerifyMessageLimit) {
            continue;
        }
        std::vector<u32> walked(table_words, 0);
        // The walk starts from a table whose leading words are the user data; the rest is zero
        // until the walker fills it in.
        std::copy_n(user_data, std::min(user_words, table_words), walked.begin());
        // A load that faults inside a walker is patched to read 0 from then on: a walk that
        // faulted compares nothing (a patch by another thread meanwhile only skips a check).
        const Shader::Optimization::WalkerCodeArea& walkers =
            Shader::Optimization::GetWalkerCodeArea();
        const u64 patches = walkers.PatchCount();
        info->srt_walker(user_data, walked.data());
        if (walkers.PatchCount() != patches) {
            continue;
        }
        u32 differing = 0;
        u32 first = 0;
        for (u32 i = 0; i < table_words; ++i) {
            // The post-increment is evaluated only for a differing word and equals 0 just once, so
            // `first` keeps the lowest differing index while `differing` counts them all.
            if (walked[i] != table[i] && differing++ == 0) {
                first = i;
            }
        }
        // The counter is tested again with an atomic add, which holds the limit even if another
        // thread prints at the same time.
        if (differing != 0 &&
            verify_table_messages.fetch_add(1, std::memory_order_relaxed) < VerifyMessageLimit) {
            std::printf("Draw pipe: resource tables of shader %016llx changed after the GPU "
                        "thread read them (%u of %u words, first %u: %#x -> %#x, user data %u "
                        "words)\n",
                        static_cast<unsigned long long>(info->program_hash), differing, table_words,
                        first, table[first], walked[first], user_words);
        }
    }
    const auto& regs = pipe_registers->regs.reg_array;
    // A difference here means that a register changed without its block being marked, since marked
    // blocks are all the packet carries.
    for (u32 group = 0; group < AmdGpu::NumRegisters / 32; ++group) {
        for (u32 i = group * 32; i < group * 32 + 32; ++i) {
            const u32 expected = Load<u32>(register_file + i * 4);
            if (regs[i] == expected) {
                continue;
            }
            if (verify_register_messages.fetch_add(1, std::memory_order_relaxed) <
                VerifyMessageLimit) {
                std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n", i,
                            regs[i], expected);
            }
            // One message per group is enough: the group is sent as a whole, so further differing
            // words in it say nothing new.
            break;
        }
    }
    std::fflush(stdout);
}

} // namespace Vulkan
