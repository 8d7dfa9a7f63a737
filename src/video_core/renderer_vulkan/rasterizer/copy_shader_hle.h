#pragma once

// The game's copy shader done by the host. The shader copies a list of regions between two
// buffers of one element stride; each list entry (12 bytes in guest memory) names a destination
// element, a source element and an element count minus one. The host turns the list into byte
// copy records, groups neighbouring records whose source and destination spans stay within the
// merge span, and records each group either as plain buffer copies or, for groups of many
// dword-aligned records, as one dispatch of a built-in copy shader (copy_regions.comp) that reads
// its regions from a small uploaded list.
//
// The pure steps (records, groups, region words) are free functions here; the built-in pipeline
// and the command that records its dispatch follow. Everything runs on the thread that records
// the rasterizer's work.

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

namespace CopyShaderHle {

/// The program hash of the game's copy shader.
inline constexpr u64 ProgramHash = 0xFEFEBF9F;
/// Bytes of one copy-list entry: destination index, source index, count minus one (u32 each).
inline constexpr u32 ListEntryBytes = 12;
/// Groups of at least this many records may take the built-in copy shader.
inline constexpr u32 BuiltInMinRecords = 8;
/// The most records one group holds: one work group per record, and every device dispatches at
/// least this many groups in x.
inline constexpr u32 MaxGroupRecords = 65535;

/// One entry of the game's copy list.
struct ListEntry {
    u32 destination_index = 0;
    u32 source_index = 0;
    u32 count_minus_one = 0;
};

/// The two buffers a copy list indexes: their common element stride and their record counts.
struct CopyBuffers {
    u32 stride = 0;
    u32 source_records = 0;
    u32 destination_records = 0;
};

/// Appends to `records` the byte copy of each entry: offsets and size are the entry's indices and
/// count times the stride, computed in 64 bits, and only the part that lies inside both buffers
/// (records x stride bytes each) is kept; an entry with nothing inside both is dropped.
void AppendCopyRecords(std::span<const ListEntry> entries, const CopyBuffers& buffers,
                       std::vector<VkBufferCopy>& records);

/// A run of records copied together: records [first, first + count) and the spans they cover.
struct CopyGroup {
    u32 first = 0;
    u32 count = 0;
    u64 source_begin = 0;
    u64 source_end = 0;
    u64 destination_begin = 0;
    u64 destination_end = 0;
};

/// The group starting at record `first`: the records after it join in list order while the
/// source span and the destination span, with the next record added, both stay at or below
/// `merge_span` bytes and the group holds fewer than MaxGroupRecords. A group always holds its
/// first record. `first` must be below the record count.
CopyGroup NextGroup(std::span<const VkBufferCopy> records, u32 first, u64 merge_span);

/// Whether every offset and size of `records` is a multiple of 4.
bool DwordAligned(std::span<const VkBufferCopy> records);

/// The built-in shader's region words of `records` (four per record: source dword, destination
/// dword and size in dwords, relative to the binding offsets, and 0), into `words` (reused).
void BuildRegionWords(std::span<const VkBufferCopy> records, u64 source_binding,
                      u64 destination_binding, std::vector<u32>& words);

/// The merge span in bytes, read from the environment at the call: ZQ_COPY_MERGE_KB (KiB, through
/// GetEnvInt) times 1,024; unset or negative: 65,536; empty or not a number: 0. Values past the
/// u64 range saturate.
u64 MergeSpanBytes();

} // namespace CopyShaderHle

/// The built-in copy pipeline: a push-descriptor set of three storage buffers (source,
/// destination, regions), a 4-byte compute push constant (the region count) and the compute
/// pipeline of the embedded copy shader. Creation failures stop the process.
class CopyShaderHlePipeline {
public:
    explicit CopyShaderHlePipeline(const Instance& instance);
    /// Destroys the pipeline, then the pipeline layout, then the descriptor-set layout. The GPU
    /// must be done with them.
    ~CopyShaderHlePipeline();
    CopyShaderHlePipeline(const CopyShaderHlePipeline&) = delete;
    CopyShaderHlePipeline& operator=(const CopyShaderHlePipeline&) = delete;

    VkPipeline Handle() const { return pipeline; }
    VkPipelineLayout Layout() const { return layout; }

private:
    vk::Device device;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

/// The embedded SPIR-V of the built-in copy shader.
std::span<const u32> CopyShaderHleModule();

/// One dispatch of the built-in copy shader, recorded through Scheduler::Record: binds the
/// pipeline, pushes the three buffer bindings and the region count, and dispatches one work group
/// per region.
struct CopyShaderHleDispatch {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkBuffer source;
    VkBuffer destination;
    VkBuffer regions;
    u64 source_offset;
    u64 source_range;
    u64 destination_offset;
    u64 destination_range;
    u64 regions_offset;
    u64 regions_range;
    u32 region_count;

    void operator()(vk::CommandBuffer cmdbuf) const;
};

} // namespace Vulkan
