// The buffer cache on the machine's Vulkan device (lavapipe), each scenario in a child process
// under the validation layer: residency of missing runs with their binds and page-table entries,
// the arena semaphore wait of the pre-submit hook, guest bytes read back through the arena and
// through the BDA page table, the stream and arena paths, uploads, and the fault buffer.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bda_probe.comp.h"
#include "core/memory/guest_access.h"
#include "core/memory/memory_manager.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/guest_window.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"
#include "video_core/renderer_vulkan/validated_run.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::PageManager;
using VideoCore::PageProtection;

// Guest memory at 32 GiB, inside the tests' 2^36-byte guest space (1 GiB arenas on lavapipe:
// page 32 and 33).
constexpr u64 GuestBase = 0x800000000;
constexpr u64 GuestSize = 64ull << 20;
constexpr u32 SpaceBits = 36;
constexpr u64 Page = 4096;

u32 GuestWord(u64 address) {
    return static_cast<u32>(address * 2654435761u >> 7);
}

/// Maps GuestSize bytes of flexible guest memory at GuestBase and fills them with GuestWord.
bool MapGuestMemory() {
    return GuestWindow::Map(GuestBase, GuestSize, &GuestWord);
}

using GuestWindow::CountingBackend;

/// Nothing pending; remembers each request.
class RecordingResolver final : public VideoCore::ReadbackResolver {
public:
    struct Call {
        u64 address;
        u64 size;
        u32 source;
    };
    bool ResolveReadbacks(VAddr address, u64 size, bool, u32 source) override {
        calls.push_back({address, size, source});
        return false;
    }
    /// The residency requests (readbacks settled by EnsureResident, not by uploads).
    std::vector<Call> Requests() const {
        std::vector<Call> requests;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(requests), [](const Call& c) {
            return c.source == VideoCore::ReadbackResolver::SourceEnsureResident;
        });
        return requests;
    }
    std::vector<Call> calls;
};

/// A cache on a deferred-recording scheduler whose pre-submit hook flushes the runtime's barriers
/// and submits the arena binds, noting how many waits each submission gained from them.
struct CacheRig {
    explicit CacheRig(const Vulkan::Instance& instance_, u32 readback_mode = 1)
        : CacheRig(instance_, BufferCache::Options{SpaceBits, readback_mode}) {}
    CacheRig(const Vulkan::Instance& instance_, const BufferCache::Options& options)
        : instance{instance_}, scheduler{instance_, true}, runtime{instance_, scheduler},
          tracker{std::make_unique<CountingBackend>()}, cache{instance_, scheduler, runtime,
                                                              resolver,  tracker,   options} {
        // As the rasterizer wires it: submissions wait for the guest copies queued on the pool.
        scheduler.SetHostCopyPool(&ZqCopy::GetPool());
        scheduler.SetPreSubmitHook(
            Common::UniqueFunction<void, Vulkan::SubmitInfo&>{[this](Vulkan::SubmitInfo& info) {
                runtime.FlushBarriers();
                const u32 before = info.num_wait_semas;
                cache.SubmitPendingArenaBinds(info);
                added_waits.push_back(info.num_wait_semas - before);
                if (info.num_wait_semas != before) {
                    last_wait = {info.wait_semas[before], info.wait_ticks[before]};
                }
            }});
    }
    ~CacheRig() { scheduler.Finish(); }

    CountingBackend& Backend() { return static_cast<CountingBackend&>(tracker.Backend()); }

    /// Copies bytes [offset, offset + size) of `buffer` out through the GPU.
    std::vector<u8> ReadBack(const Buffer& buffer, u64 offset, u64 size) {
        Buffer host{instance, 0, size, VideoCore::MemoryUsage::HostCached, "read back"};
        const VkBufferCopy region{offset, 0, size};
        runtime.CopyBuffer(buffer, host, {&region, 1});
        scheduler.Finish();
        Invalidate(host);
        return {host.MappedSpan().begin(), host.MappedSpan().begin() + size};
    }

    static void Invalidate(Buffer& buffer) {
        if (buffer.Allocation() != nullptr) {
            buffer.Allocator()->InvalidateAllocation(buffer.Allocation(), 0, buffer.SizeBytes());
        }
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    RecordingResolver resolver;
    PageManager tracker;
    BufferCache cache;
    std::vector<u32> added_waits;
    std::pair<VkSemaphore, u64> last_wait{};
};

/// Runs `body` under the validation layer with the guest memory mapped; it passes when no
/// expectation failed. `extra` is matched against the run's output too.
template <typename Body, typename Matcher>
void ValidatedCacheRun(Body body, Matcher extra) {
    VulkanTest::ExpectCleanValidatedRun(
        [body](const Vulkan::Instance& instance) {
            if (!MapGuestMemory()) {
                return false;
            }
            body(instance);
            return !testing::Test::HasFailure();
        },
        extra);
}

std::vector<u8> GuestBytes(u64 address, u64 size) {
    std::vector<u8> bytes(size);
    GuestMemory::Read(address, bytes.data(), size);
    return bytes;
}

/// Runs the BDA probe over `count` words from guest `address` and returns what it read.
std::vector<u32> ProbeThroughPageTable(CacheRig& rig, u64 address, u32 count) {
    const vk::Device device = rig.instance.GetDevice();
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    VkDescriptorSetLayoutBinding bindings[2]{};
    for (u32 i = 0; i < 2; ++i) {
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                       nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_info = Vulkan::MakeStruct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    dispatch.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout);
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
    VkPipelineLayoutCreateInfo layout_info = Vulkan::MakeStruct<VkPipelineLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    dispatch.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout);
    const vk::ShaderModule module = Vulkan::CompileSPV(kBdaProbe, device);
    VkPipeline pipeline = VK_NULL_HANDLE;
    Vulkan::CreateComputePipeline(device, module, layout, nullptr, &pipeline);
    device.destroyShaderModule(module);

    Buffer result{rig.instance, 0, count * 4ull, VideoCore::MemoryUsage::HostCached, "probe"};
    struct {
        u64 address;
        u32 block_bits;
        u32 count;
    } constants{address, rig.cache.Geometry().block_bits, count};
    const VkDescriptorBufferInfo infos[2]{
        {rig.cache.GetBdaPageTable().Handle(), 0, VK_WHOLE_SIZE},
        {result.Handle(), 0, VK_WHOLE_SIZE},
    };
    rig.scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        VkMemoryBarrier2 barrier =
            Vulkan::MakeStruct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
        VkDependencyInfo dependency =
            Vulkan::MakeStruct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &barrier;
        d.vkCmdPipelineBarrier2(cmdbuf, &dependency);
        d.vkCmdBindPipeline(cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        Vulkan::PushStorageBuffers(cmdbuf, layout, infos);
        d.vkCmdPushConstants(cmdbuf, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, &constants);
        d.vkCmdDispatch(cmdbuf, (count + 63) / 64, 1, 1);
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        d.vkCmdPipelineBarrier2(cmdbuf, &dependency);
    });
    rig.scheduler.Finish();
    CacheRig::Invalidate(result);
    std::vector<u32> words(count);
    std::memcpy(words.data(), result.MappedSpan().data(), count * 4ull);
    dispatch.vkDestroyPipeline(device, pipeline, nullptr);
    dispatch.vkDestroyPipelineLayout(device, layout, nullptr);
    dispatch.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    return words;
}

/// The "Making range" line of blocks [start, end).
std::string MakingRange(u64 start, u64 end) {
    return fmt::format("Making range start={}, end={} resident", start, end);
}

constexpr u64 Block = 16384; // lavapipe's sparse alignment gives 16 KiB blocks
constexpr u64 FirstBlock = GuestBase / Block;

TEST(BufferCacheDeviceTest, MissingRunsBecomeResidentAndReadBackAsGuestBytes) {
    ValidatedCacheRun(
        [](const Vulkan::Instance& instance) {
            CacheRig rig{instance};
            EXPECT_EQ(rig.cache.Geometry().BlockSize(), Block);
            EXPECT_EQ(rig.cache.Geometry().ArenaSize(), 1ull << 30);
            // No binds pending: the hook adds no wait.
            rig.scheduler.Finish();
            EXPECT_EQ(rig.added_waits, (std::vector<u32>{0}));

            // Blocks 2 and 3 first, then blocks 0 to 5: runs [0, 2) and [4, 6) from one piece
            // of memory.
            rig.cache.EnsureResident(GuestBase + 2 * Block, 2 * Block, false, false);
            const auto [arena, offset] =
                rig.cache.EnsureResident(GuestBase, 6 * Block, false, false);
            EXPECT_EQ(offset, GuestBase - (32ull << 30));
            EXPECT_EQ(arena->GuestAddress(), 32ull << 30);
            const auto& batches = rig.cache.PendingBatches();
            EXPECT_EQ(batches.size(), 1u);
            const auto& binds = batches.at(0).binds;
            EXPECT_EQ(binds.size(), 3u);
            if (binds.size() == 3) {
                EXPECT_EQ(binds[1].resource_offset, offset);
                EXPECT_EQ(binds[2].resource_offset, offset + 4 * Block);
                EXPECT_EQ(binds[1].size, 2 * Block);
                EXPECT_EQ(binds[1].memory, binds[2].memory);
                EXPECT_EQ(binds[2].memory_offset, binds[1].memory_offset + 2 * Block);
            }
            EXPECT_EQ(rig.cache.Chunks().MissingRuns(FirstBlock, FirstBlock + 6),
                      VideoCore::BlockRuns{});

            // The submission carrying the binds waits on the arena semaphore at the tick the
            // binds signal; the next one carries none.
            EXPECT_EQ(rig.ReadBack(*arena, offset, 6 * Block), GuestBytes(GuestBase, 6 * Block));
            EXPECT_EQ(rig.added_waits, (std::vector<u32>{0, 1}));
            EXPECT_EQ(rig.last_wait.first,
                      static_cast<VkSemaphore>(rig.cache.ArenaSemaphore().Handle()));
            EXPECT_EQ(rig.last_wait.second, 1u);

            // Through the page table, as shaders read guest memory; block 6 is not resident.
            const u32 words = static_cast<u32>(7 * Block / 4);
            const std::vector<u32> probed = ProbeThroughPageTable(rig, GuestBase, words);
            for (u32 i = 0; i < words; ++i) {
                const u32 expected = i < 6 * Block / 4 ? GuestWord(GuestBase + 4 * i) : 0xDEADBEEF;
                if (probed[i] != expected) {
                    ADD_FAILURE() << "word " << i << ": " << probed[i] << " != " << expected;
                    break;
                }
            }
            EXPECT_EQ(rig.added_waits.back(), 0u);
        },
        testing::AllOf(testing::HasSubstr(MakingRange(FirstBlock + 2, FirstBlock + 4)),
                       testing::HasSubstr(MakingRange(FirstBlock, FirstBlock + 2)),
                       testing::HasSubstr(MakingRange(FirstBlock + 4, FirstBlock + 6))));
}

TEST(BufferCacheDeviceTest, PathsAndUploads) {
    ValidatedCacheRun(
        [](const Vulkan::Instance& instance) {
            CacheRig rig{instance};
            Buffer* const stream = &rig.cache.GetStreamBuffer();
            const auto in_arena = [&](const Buffer* buffer) {
                for (const Buffer& arena : rig.cache.Arenas()) {
                    if (&arena == buffer) {
                        return true;
                    }
                }
                return false;
            };
            // Stream path: reads up to 16 KiB without GPU-written pages.
            const auto [small, small_offset] =
                rig.cache.EnsureResident(GuestBase + 0x100, 16384, false, false);
            EXPECT_EQ(small, stream);
            EXPECT_TRUE(in_arena(rig.cache.EnsureResident(GuestBase, 16385, false, false).first));
            EXPECT_TRUE(in_arena(rig.cache.EnsureResident(GuestBase + Page, 4, true, false).first));
            // The page just bound for writing is GPU-modified: even 4 bytes read go to the arena.
            EXPECT_TRUE(rig.cache.IsRegionGpuModified(GuestBase + Page, 4));
            EXPECT_TRUE(
                in_arena(rig.cache.EnsureResident(GuestBase + Page, 4, false, false).first));
            EXPECT_EQ(rig.cache.EnsureResident(GuestBase + 3 * Page, 4, false, false).first,
                      stream);
            EXPECT_EQ(rig.ReadBack(*small, small_offset, 16384),
                      GuestBytes(GuestBase + 0x100, 16384));

            // A second sync with no CPU write in between uploads nothing.
            const u64 range = GuestBase + (4ull << 20);
            u64 before = BufferCache::ReuploadedBytes();
            rig.cache.EnsureResident(range, 16 * Page, false, false);
            EXPECT_EQ(BufferCache::ReuploadedBytes() - before, 16 * Page);
            before = BufferCache::ReuploadedBytes();
            const auto [arena, offset] = rig.cache.EnsureResident(range, 16 * Page, false, false);
            EXPECT_EQ(BufferCache::ReuploadedBytes() - before, 0u);
            // A CPU write of one page: that page alone travels again.
            PageManager& tracker = rig.tracker;
            VideoCore::PageRegion& region = *rig.cache.Regions().Find(range >> 22);
            {
                std::scoped_lock lock{region.lock};
                region.cpu_modified.Set(5);
                region.ApplyWriteState();
            }
            static_cast<void>(tracker);
            const u32 changed = 0x5A5A5A5A;
            GuestMemory::Write(range + 5 * Page + 8, &changed, 4);
            before = BufferCache::ReuploadedBytes();
            rig.cache.EnsureResident(range, 16 * Page, false, false);
            EXPECT_EQ(BufferCache::ReuploadedBytes() - before, Page);
            EXPECT_EQ(rig.ReadBack(*arena, offset, 16 * Page), GuestBytes(range, 16 * Page));

            // Uploads under 1 MiB are small copies; 1 MiB and more go to the pool as jobs.
            const BufferCache::UploadStatistics start = rig.cache.GetUploadStatistics();
            rig.cache.EnsureResident(GuestBase + (8ull << 20), 255 * Page, false, false);
            EXPECT_EQ(rig.cache.GetUploadStatistics().small_copies, start.small_copies + 1);
            EXPECT_EQ(rig.cache.GetUploadStatistics().pool_jobs, start.pool_jobs);
            rig.cache.EnsureResident(GuestBase + (12ull << 20), 256 * Page, false, false);
            EXPECT_EQ(rig.cache.GetUploadStatistics().small_copies, start.small_copies + 1);
            EXPECT_EQ(rig.cache.GetUploadStatistics().pool_jobs, start.pool_jobs + 1);
            const auto [big, big_offset] =
                rig.cache.EnsureResident(GuestBase + (12ull << 20), 256 * Page, false, false);
            EXPECT_EQ(rig.ReadBack(*big, big_offset, 256 * Page),
                      GuestBytes(GuestBase + (12ull << 20), 256 * Page));
            // One run of a whole 4 MiB region goes out as four 1 MiB jobs, and lands whole.
            const u64 region_jobs = rig.cache.GetUploadStatistics().pool_jobs;
            const auto [run, run_offset] =
                rig.cache.EnsureResident(GuestBase + (24ull << 20), 1024 * Page, false, false);
            EXPECT_EQ(rig.cache.GetUploadStatistics().pool_jobs, region_jobs + 4);
            EXPECT_EQ(rig.ReadBack(*run, run_offset, 1024 * Page),
                      GuestBytes(GuestBase + (24ull << 20), 1024 * Page));

            // Zero bytes: an arena offset and no work.
            const auto [empty, empty_offset] =
                rig.cache.EnsureResident(GuestBase + (20ull << 20), 0, true, false);
            EXPECT_TRUE(in_arena(empty));
            EXPECT_EQ(empty_offset + empty->GuestAddress(), GuestBase + (20ull << 20));
            EXPECT_FALSE(rig.cache.IsRegionGpuModified(GuestBase + (20ull << 20), Page));
        },
        testing::_);
}

/// One cache per process, as the rasterizer has it.
void ReadWatcherBody(const Vulkan::Instance& instance, u32 mode) {
    CacheRig rig{instance, mode};
    const u64 address = GuestBase + (16ull << 20);
    rig.cache.EnsureResident(address + 0x10, 3 * Page - 0x20, true, false);
    rig.cache.EnsureResident(address + Page, 3 * Page, true, false); // one new page
    for (u64 i = 0; i < 5; ++i) {
        const VideoCore::PageState& state = rig.tracker.Backend().State((address >> 12) + i);
        const u32 expected = mode == 2 && i < 4 ? 1 : 0;
        EXPECT_EQ(state.read_watchers, expected) << "mode " << mode << " page " << i;
        EXPECT_EQ(state.write_watchers, i < 4 ? 1 : 0);
    }
    const VideoCore::PageRegion& region = *rig.cache.Regions().Find(address >> 22);
    EXPECT_EQ(region.readable == VideoCore::PageMask::All(), mode != 2);
}

TEST(BufferCacheDeviceTest, WrittenRangesGainReadWatchersOnlyInReadbackMode2) {
    for (const u32 mode : {1u, 2u}) {
        ValidatedCacheRun(
            [mode](const Vulkan::Instance& instance) { ReadWatcherBody(instance, mode); },
            testing::_);
    }
}

/// Sets the fault bits of `blocks` in the fault buffer through the GPU.
void SetFaultBits(CacheRig& rig, const std::vector<u64>& blocks) {
    const u64 first_word = blocks.front() / 32;
    std::vector<u32> words(blocks.back() / 32 - first_word + 1, 0);
    for (const u64 block : blocks) {
        words[block / 32 - first_word] |= 1u << (block % 32);
    }
    const VkBuffer fault = rig.cache.GetFaultManager().GetFaultBuffer().Handle();
    rig.scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdUpdateBuffer(cmdbuf, fault, first_word * 4,
                                                        words.size() * 4, words.data());
    });
}

u32 SlotCount(CacheRig& rig, u32 slot) {
    Buffer& readback = rig.cache.GetFaultManager().GetReadbackBuffer();
    CacheRig::Invalidate(readback);
    u32 count = 0;
    std::memcpy(&count, readback.MappedSpan().data() + slot * VideoCore::FaultManager::SlotSize, 4);
    return count;
}

/// One parser pass, submitted and parsed.
void ParsePass(CacheRig& rig) {
    rig.cache.GetFaultManager().ProcessFaultBuffer();
    rig.scheduler.Finish();
    rig.scheduler.PopPendingOperations();
}

void FaultBody(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    VideoCore::FaultManager& faults = rig.cache.GetFaultManager();
    const u64 block = rig.cache.Geometry().BlockSize();
    const u64 b = GuestBase / block + 40;
    // A new cache's first pass finds nothing.
    ParsePass(rig);
    EXPECT_EQ(SlotCount(rig, 0), 0u);
    EXPECT_EQ(rig.resolver.Requests().size(), 0u);
    EXPECT_EQ(faults.SlotTick(0), 0u);

    // Neighbouring blocks make one request, blocks apart two.
    SetFaultBits(rig, {b, b + 1});
    ParsePass(rig);
    if (rig.resolver.Requests().size() != 1) {
        ADD_FAILURE() << rig.resolver.Requests().size() << " requests";
        return;
    }
    EXPECT_EQ(rig.resolver.Requests()[0].address, b * block);
    EXPECT_EQ(rig.resolver.Requests()[0].size, 2 * block);
    SetFaultBits(rig, {b + 10, b + 12});
    ParsePass(rig);
    EXPECT_EQ(SlotCount(rig, 2), 2u);
    if (rig.resolver.Requests().size() != 3) {
        ADD_FAILURE() << rig.resolver.Requests().size() << " requests";
        return;
    }
    EXPECT_EQ(rig.resolver.Requests()[1].address, (b + 10) * block);
    EXPECT_EQ(rig.resolver.Requests()[2].address, (b + 12) * block);
    EXPECT_EQ(rig.resolver.Requests()[2].size, block);
    // The requested blocks are resident (single blocks included).
    EXPECT_EQ(rig.cache.Chunks().MissingRuns(b, b + 2), VideoCore::BlockRuns{});
    EXPECT_EQ(rig.cache.Chunks().MissingRuns(b + 12, b + 13), VideoCore::BlockRuns{});

    // 2,000 faults, one per fault-buffer word so that every one is counted: the count
    // says 2,000, 1,023 are listed and requested.
    std::vector<u64> many;
    for (u64 i = 0; i < 2000; ++i) {
        many.push_back(b + 128 + 32 * i);
    }
    rig.resolver.calls.clear();
    SetFaultBits(rig, many);
    const u32 slot = faults.NextSlot();
    ParsePass(rig);
    EXPECT_EQ(SlotCount(rig, slot), 2000u);
    EXPECT_EQ(rig.resolver.Requests().size(), 1023u);
    // The rest were cleared too: the next pass finds nothing.
    rig.resolver.calls.clear();
    ParsePass(rig);
    EXPECT_EQ(rig.resolver.Requests().size(), 0u);

    // Eight passes in flight; the ninth waits for slot 0 and parses it first.
    while (faults.NextSlot() != 0) {
        ParsePass(rig);
    }
    SetFaultBits(rig, {b + 5000});
    for (int i = 0; i < 8; ++i) {
        faults.ProcessFaultBuffer();
    }
    EXPECT_NE(faults.SlotTick(0), 0u);
    EXPECT_EQ(rig.resolver.Requests().size(), 0u);
    faults.ProcessFaultBuffer();
    EXPECT_EQ(rig.resolver.Requests().size(), 1u);
    EXPECT_EQ(faults.NextSlot(), 1u);
    rig.scheduler.Finish();
    rig.scheduler.PopPendingOperations();
}

TEST(BufferCacheDeviceTest, FaultBufferBitsBecomeResidencyRequests) {
    ValidatedCacheRun(&FaultBody, testing::HasSubstr("Accessed non-GPU cached memory at "));
}

} // namespace

namespace {

/// The line between arena pages 32 and 33, with guest memory four blocks to each side.
constexpr u64 PageLine = 33ull << 30;
constexpr u64 LineBlock = PageLine / Block;
constexpr u32 LineWords = 4 * Block / 4; // the words of the four blocks around the line

std::vector<u32> AsWords(const std::vector<u8>& bytes) {
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

/// Two arenas, one each side of the line, whose blocks next to it the GPU overwrote, then joined
/// by a range over the line: what was written before reads back through the joined arena and
/// through the page table, and so does a write after. With aliasing the joined arena is bound to
/// the old memory; without, the blocks move to new memory and the old is freed once the GPU is
/// done with it.
void MigrationBody(const Vulkan::Instance& instance, bool allow_aliasing) {
    ASSERT_TRUE(GuestWindow::Map(PageLine - 4 * Block, 8 * Block, &GuestWord));
    // Pieces of exactly the size asked for, so that a migration can empty one.
    CacheRig rig{instance, BufferCache::Options{SpaceBits, 1, allow_aliasing, 0}};
    const bool aliased = allow_aliasing && instance.IsSparseAliasedSupported();
    EXPECT_EQ(rig.cache.AliasesMigrations(), aliased);
    const auto [high, high_offset] = rig.cache.EnsureResident(PageLine, 2 * Block, true, false);
    const auto [low, low_offset] =
        rig.cache.EnsureResident(PageLine - 2 * Block, 2 * Block, true, false);
    ASSERT_NE(high, low);
    rig.runtime.FillBuffer(*low, low_offset + Block, Block, 0xA1A1A1A1);
    rig.runtime.FillBuffer(*high, high_offset, Block, 0xB2B2B2B2);
    rig.scheduler.Finish();
    const std::vector<VkDeviceMemory> old_pieces = rig.cache.MemoryPieces();
    ASSERT_EQ(old_pieces.size(), 2u); // [0] holds the high blocks, [1] the low ones
    std::vector<u8> expected = GuestBytes(PageLine - 2 * Block, 4 * Block);
    std::fill_n(expected.begin() + Block, Block, u8{0xA1});
    std::fill_n(expected.begin() + 2 * Block, Block, u8{0xB2});

    const auto [joined, offset] =
        rig.cache.EnsureResident(PageLine - 2 * Block, 4 * Block, false, false);
    EXPECT_EQ(joined->GuestAddress(), 32ull << 30);
    EXPECT_EQ(joined->SizeBytes(), 2ull << 30);
    ASSERT_EQ(rig.cache.PendingBatches().size(), 1u);
    EXPECT_EQ(rig.cache.PendingBatches()[0].arena, joined);
    const std::vector<VideoCore::SparseBind>& binds = rig.cache.PendingBatches()[0].binds;
    const auto& chunks = rig.cache.Chunks().Chunks();
    VkDeviceMemory moved_to = VK_NULL_HANDLE;
    if (aliased) {
        EXPECT_EQ(binds, (std::vector<VideoCore::SparseBind>{
                             {offset, 2 * Block, old_pieces[1], 0},
                             {offset + 2 * Block, 2 * Block, old_pieces[0], 0}}));
        EXPECT_EQ(rig.cache.MemoryPieces(), old_pieces);
    } else {
        ASSERT_EQ(chunks.size(), 1u);
        moved_to = chunks[0].memory;
        EXPECT_EQ(chunks[0], (VideoCore::MemoryChunk{LineBlock - 2, LineBlock + 2, moved_to, 0}));
        EXPECT_EQ(std::count(old_pieces.begin(), old_pieces.end(), moved_to), 0);
        EXPECT_EQ(binds, (std::vector<VideoCore::SparseBind>{
                             {offset, 2 * Block, moved_to, 0},
                             {offset + 2 * Block, 2 * Block, moved_to, 2 * Block}}));
    }
    EXPECT_EQ(rig.ReadBack(*joined, offset, 4 * Block), expected);
    EXPECT_EQ(ProbeThroughPageTable(rig, PageLine - 2 * Block, LineWords), AsWords(expected));
    // Only a migration that moved memory is counted; the pairs from before it are fetched again
    // from the joined arena (its handle found among the arenas), current pairs and buffers that
    // are not arenas hold.
    EXPECT_EQ(rig.cache.CopyMigrations(), aliased ? 0u : 1u);
    using Pair = std::optional<std::pair<Buffer*, u64>>;
    EXPECT_EQ(rig.cache.Relocated(*low, low_offset, 2 * Block), (Pair{{joined, offset}}));
    EXPECT_EQ(rig.cache.Relocated(high->Handle(), high_offset, 2 * Block),
              (Pair{{joined, offset + 2 * Block}}));
    EXPECT_EQ(rig.cache.Relocated(*joined, offset, 4 * Block), Pair{});
    EXPECT_EQ(rig.cache.Relocated(rig.cache.GetStreamBuffer(), 0, Block), Pair{});
    EXPECT_EQ(rig.cache.Relocated(rig.cache.GetStreamBuffer().Handle(), 0, Block), Pair{});

    // A write after the migration lands where the joined arena and the page table see it.
    const auto [again, again_offset] =
        rig.cache.EnsureResident(PageLine - 2 * Block, Block, true, false);
    EXPECT_EQ(again, joined);
    rig.runtime.FillBuffer(*joined, again_offset, Block, 0xC3C3C3C3);
    std::fill_n(expected.begin(), Block, u8{0xC3});
    EXPECT_EQ(rig.ReadBack(*joined, offset, 4 * Block), expected);
    EXPECT_EQ(ProbeThroughPageTable(rig, PageLine - 2 * Block, LineWords), AsWords(expected));

    // The old side is let go a few submissions on, once the GPU is past the copy and the unbinds.
    for (int i = 0; i < 4 && rig.cache.PendingRetirements() != 0; ++i) {
        rig.scheduler.Finish();
    }
    EXPECT_EQ(rig.cache.PendingRetirements(), 0u);
    EXPECT_EQ(rig.cache.MemoryPieces(),
              aliased ? old_pieces : std::vector<VkDeviceMemory>{moved_to});
    EXPECT_EQ(rig.ReadBack(*joined, offset, 4 * Block), expected);
}

/// Two written ranges straddling both ends of arena page 33: the second joins pages 33 and 34,
/// which no arena holding the first (over 32 and 33) can follow. Fetched again, a pair of the
/// first arena inside page 32 holds, one inside page 33 moves to the new arena, and the pair over
/// the 32/33 line keeps its old binding with a warning.
void SplitRangeBody(const Vulkan::Instance& instance) {
    constexpr u64 NextLine = PageLine + (1ull << 30);
    ASSERT_TRUE(GuestWindow::Map(PageLine - 4 * Block, 8 * Block, &GuestWord));
    ASSERT_TRUE(GuestWindow::Map(NextLine - 4 * Block, 8 * Block, &GuestWord));
    CacheRig rig{instance, BufferCache::Options{SpaceBits, 1, false}};
    const auto [first, first_offset] =
        rig.cache.EnsureResident(PageLine - 2 * Block, 4 * Block, true, false);
    const auto [second, second_offset] =
        rig.cache.EnsureResident(NextLine - 2 * Block, 4 * Block, true, false);
    ASSERT_NE(first, second);
    EXPECT_EQ(rig.cache.CopyMigrations(), 1u);
    EXPECT_EQ(second->GuestAddress(), PageLine);
    using Pair = std::optional<std::pair<Buffer*, u64>>;
    EXPECT_EQ(rig.cache.Relocated(*first, first_offset, 2 * Block), Pair{});
    EXPECT_EQ(rig.cache.Relocated(*first, first_offset + 2 * Block, 2 * Block),
              (Pair{{second, 0}}));
    EXPECT_EQ(rig.cache.Relocated(*first, first_offset, 4 * Block), Pair{});
    rig.scheduler.Finish();
}

TEST(BufferCacheDeviceTest, RangesInTwoArenasAfterAMigrationKeepTheirPair) {
    ValidatedCacheRun(&SplitRangeBody,
                      testing::HasSubstr("lies in two arenas after a migration by copy"));
}

TEST(BufferCacheDeviceTest, MigrationsAliasWhereOfferedAndCopyOtherwise) {
    for (const bool allow_aliasing : {true, false}) {
        SCOPED_TRACE(allow_aliasing ? "aliasing allowed" : "aliasing not allowed");
        ValidatedCacheRun(
            [allow_aliasing](const Vulkan::Instance& instance) {
                MigrationBody(instance, allow_aliasing);
            },
            testing::HasSubstr("Migrating arena"));
    }
}

} // namespace
