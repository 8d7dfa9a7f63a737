/*
 * Creates graphics pipelines through VK_KHR_pipeline_binary, keeping the driver's compiled
 * binaries in files so that a later creation can skip compilation. CreateGraphicsPipeline either
 * compiles plainly, when binaries cannot be used, or goes through CreateMeasured. That path asks
 * the driver for the pipeline's key, looks for a file under it and tries Restore; failing that, it
 * compiles with capture, and Harvest extracts the binaries to be written. Trouble with keys, files
 * or binaries costs only time, since the path falls back to compiling. The counters and times live
 * in one process-wide Statistics object.
 */
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "video_core/cache_storage/cache_storage.h"

namespace Vulkan::PipelineBinaryCache {
namespace {

namespace fs = std::filesystem;

// The steady clock never runs backwards, so the unsigned difference of two readings cannot wrap. A
// single reading has no meaning as a time of day.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Adds the time from its construction to its destruction to one total.
class ScopedTimer {
public:
    // The total is held by reference and must outlive the timer.
    explicit ScopedTimer(std::atomic<u64>& total) : total_(total), start_(NowNs()) {}
    // Runs on every way out of the scope. The total is atomic, so timers on several threads can
    // add to the same one.
    ~ScopedTimer() { total_ += NowNs() - start_; }
    // A copy would add the same span a second time when it is destroyed.
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    std::atomic<u64>& total_;
    u64 start_;
};

// Null handles are skipped, so the callers can pass an array that a failed creation filled only
// partly or not at all.
void DestroyBinaries(const PipelineBinaryEntryPoints& vk, VkDevice device,
                     std::span<const VkPipelineBinaryKHR> binaries) {
    for (const VkPipelineBinaryKHR binary : binaries) {
        if (binary != VK_NULL_HANDLE) {
            vk.vkDestroyPipelineBinaryKHR(device, binary, nullptr);
        }
    }
}

void DestroyPipeline(const PipelineBinaryEntryPoints& vk, VkDevice device, VkPipeline pipeline) {
    if (pipeline != VK_NULL_HANDLE) {
        vk.vkDestroyPipeline(device, pipeline, nullptr);
    }
}

// Every 256th pipeline of the measured paths prints the statistics line.
void MaybePrintStats() {
    // Rejected restores are left out of the sum because each of them goes on to compile and is
    // counted there. The sum is tested against 0 first, as 0 & 0xff is 0 too; after that the line
    // appears at 256, 512 and so on.
    const Statistics& stats = GetStatistics();
    const u64 total = stats.hits + stats.compiled;
    if (total != 0 && (total & 0xff) == 0) {
        PrintStats();
    }
}

// Creates pipeline binaries from the saved entries and the pipeline from them; the pipeline when
// the driver took them, else nothing (counted as rejected).
std::optional<PipelineCreation> Restore(const PipelineBinaryEntryPoints& vk, VkDevice device,
                                        const VkGraphicsPipelineCreateInfo& info,
                                        const PipelineBinaryEntries& entries) {
    // The caller's create info stays unchanged, so the caller can still compile with it after a
    // rejection.
    Statistics& stats = GetStatistics();
    const u32 count = static_cast<u32>(entries.size());
    // Keys and data are parallel arrays: element i of each describes entry i. The create structure
    // only points at them, so they and the entries must live until the call below returns.
    std::vector<VkPipelineBinaryKeyKHR> keys(count);
    std::vector<VkPipelineBinaryDataKHR> data(count);
    for (u32 i = 0; i < count; ++i) {
        keys[i] = MakeStruct<VkPipelineBinaryKeyKHR>(VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR);
        keys[i].keySize = static_cast<u32>(entries[i].key.size());
        // The key goes into the fixed-size array inside the Vulkan structure, so an entry's key
        // must be no longer than that array.
        std::copy(entries[i].key.begin(), entries[i].key.end(), keys[i].key);
        // The driver only reads the data through this pointer.
        data[i] = {entries[i].data.size(), const_cast<u8*>(entries[i].data.data())};
    }
    const VkPipelineBinaryKeysAndDataKHR keys_and_data{count, keys.data(), data.data()};
    VkPipelineBinaryCreateInfoKHR create = MakeStruct<VkPipelineBinaryCreateInfoKHR>(
        VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR);
    create.pKeysAndDataInfo = &keys_and_data;
    // Starts with null handles so that the cleanup at the end works even when the call creates
    // none of them.
    std::vector<VkPipelineBinaryKHR> binaries(count, VK_NULL_HANDLE);
    VkPipelineBinaryHandlesInfoKHR handles = MakeStruct<VkPipelineBinaryHandlesInfoKHR>(
        VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR);
    handles.pipelineBinaryCount = count;
    handles.pPipelineBinaries = binaries.data();
    VkResult result;
    {
        // The inner scope ends the timer right after the call, keeping the pipeline creation below
        // out of this total.
        ScopedTimer timer{stats.handles_ns};
        result = vk.vkCreatePipelineBinariesKHR(device, &create, nullptr, &handles);
    }
    std::optional<PipelineCreation> restored;
    // Only full success counts. Other codes, such as the one for a missing binary, are not errors
    // in Vulkan's sense but still leave nothing complete to build from.
    if (result == VK_SUCCESS) {
        VkPipelineCreateFlags2CreateInfoKHR flags = MakeStruct<VkPipelineCreateFlags2CreateInfoKHR>(
            VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR);
        // Builds the chain restore_info, binary_info, flags, then the caller's own chain. A
        // flags-2 structure replaces the flags of the create info, so these are carried over into
        // it.
        flags.pNext = info.pNext;
        flags.flags = info.flags;
        VkPipelineBinaryInfoKHR binary_info =
            MakeStruct<VkPipelineBinaryInfoKHR>(VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR, &flags);
        binary_info.binaryCount = count;
        binary_info.pPipelineBinaries = binaries.data();
        VkGraphicsPipelineCreateInfo restore_info = info;
        restore_info.pNext = &binary_info;
        // Vulkan requires a null pipeline cache when a pipeline is created from binaries.
        const PipelineCreation created =
            CreateTimed(vk, device, restore_info, VK_NULL_HANDLE, /*restore=*/true);
        if (created.result == VK_SUCCESS) {
            ++stats.hits;
            restored = created;
        } else {
            DestroyPipeline(vk, device, created.pipeline);
        }
    }
    // Both failures meet here, the refused binaries and the refused pipeline, so one attempt
    // counts as at most one rejection.
    if (!restored) {
        ++stats.rejected;
    }
    // The binaries are needed only while the pipeline is being created. Destroying them here
    // covers success and failure alike and leaves a restored pipeline intact.
    DestroyBinaries(vk, device, binaries);
    return restored;
}

// Takes the binaries of a pipeline compiled with capture into `binaries` (which the caller
// destroys) and `entries`. False on any refusal or bound broken.
bool Harvest(const PipelineBinaryEntryPoints& vk, VkDevice device, VkPipeline pipeline,
             std::vector<VkPipelineBinaryKHR>& binaries, PipelineBinaryEntries& entries) {
    // Uses Vulkan's two-call pattern twice: once for the number of binaries, then for each
    // binary's size and data. After a false return the entries may hold the binaries read so far
    // and must not be saved.
    VkPipelineBinaryCreateInfoKHR create = MakeStruct<VkPipelineBinaryCreateInfoKHR>(
        VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR);
    create.pipeline = pipeline;
    VkPipelineBinaryHandlesInfoKHR handles = MakeStruct<VkPipelineBinaryHandlesInfoKHR>(
        VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR);
    // The handle array is still null here, so this call only reports the count. Checking it first
    // bounds the allocation that follows.
    if (vk.vkCreatePipelineBinariesKHR(device, &create, nullptr, &handles) != VK_SUCCESS ||
        handles.pipelineBinaryCount < 1 || handles.pipelineBinaryCount > MaxPipelineBinaryCount) {
        return false;
    }
    // Nulls are stored in the caller's vector before the second call, so the caller can destroy
    // whatever exists even if that call fails.
    binaries.assign(handles.pipelineBinaryCount, VK_NULL_HANDLE);
    handles.pPipelineBinaries = binaries.data();
    // The count must match the first answer; otherwise some slots would have no binary.
    if (vk.vkCreatePipelineBinariesKHR(device, &create, nullptr, &handles) != VK_SUCCESS ||
        handles.pipelineBinaryCount != binaries.size()) {
        return false;
    }
    // Sum of the sizes so far, held to the limit for one file as a whole and not just for each
    // binary.
    std::size_t total = 0;
    for (const VkPipelineBinaryKHR binary : binaries) {
        VkPipelineBinaryDataInfoKHR data_info = MakeStruct<VkPipelineBinaryDataInfoKHR>(
            VK_STRUCTURE_TYPE_PIPELINE_BINARY_DATA_INFO_KHR);
        data_info.pipelineBinary = binary;
        VkPipelineBinaryKeyKHR key =
            MakeStruct<VkPipelineBinaryKeyKHR>(VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR);
        std::size_t size = 0;
        // With a null data pointer the driver reports the size and fills in the key. The size is
        // checked alone before it is added to the total, and all checks come before the buffer is
        // allocated.
        if (vk.vkGetPipelineBinaryDataKHR(device, &data_info, &key, &size, nullptr) != VK_SUCCESS ||
            size < 1 || size > MaxPipelineBinaryFileSize ||
            total + size > MaxPipelineBinaryFileSize || key.keySize < 1 ||
            key.keySize > MaxPipelineBinaryKeySize) {
            return false;
        }
        total += size;
        // The key is copied now, before the second call writes to the same structure again.
        PipelineBinaryEntry entry{KeyBytes(key), std::vector<u8>(size)};
        // Holds the buffer's capacity going in and the number of bytes written coming out.
        std::size_t written = size;
        if (vk.vkGetPipelineBinaryDataKHR(device, &data_info, &key, &written, entry.data.data()) !=
                VK_SUCCESS ||
            written > size) {
            return false;
        }
        // The driver may write less than it announced; the unused zero bytes at the end must not
        // become part of the saved data.
        entry.data.resize(written);
        entries.push_back(std::move(entry));
    }
    return true;
}

// Returns the result of a restore, of a capture compile or of a plain compile, in that order of
// preference. Just one of hits and compiled goes up per call, whichever fallbacks are taken.
PipelineCreation CreateMeasured(const PipelineBinaryEntryPoints& vk, VkDevice device,
                                VkPipelineCache cache, const VkGraphicsPipelineCreateInfo& info,
                                const VkPipelineBinaryKeyKHR& global_key,
                                const fs::path& binary_directory) {
    Statistics& stats = GetStatistics();
    const std::vector<u8> global = KeyBytes(global_key);

    // The capture create info: the caller's chain behind a flags-2 record with the capture bit.
    VkPipelineCreateFlags2CreateInfoKHR capture_flags =
        MakeStruct<VkPipelineCreateFlags2CreateInfoKHR>(
            VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR);
    capture_flags.pNext = info.pNext;
    // The create info's own flags are ignored once a flags-2 structure is chained, so they are
    // merged with the capture bit here.
    capture_flags.flags = info.flags | VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR;
    VkGraphicsPipelineCreateInfo capture_info = info;
    capture_info.pNext = &capture_flags;

    VkPipelineCreateInfoKHR key_info =
        MakeStruct<VkPipelineCreateInfoKHR>(VK_STRUCTURE_TYPE_PIPELINE_CREATE_INFO_KHR);
    // The key is asked for the same create info that the capture compile uses, so a saved file
    // belongs to exactly that description.
    key_info.pNext = &capture_info;
    VkPipelineBinaryKeyKHR key =
        MakeStruct<VkPipelineBinaryKeyKHR>(VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR);
    VkResult key_result;
    {
        ScopedTimer timer{stats.keys_ns};
        key_result = vk.vkGetPipelineKeyKHR(device, &key_info, &key);
    }
    // A failed query becomes an empty key, so one test below covers it together with an unusable
    // global key.
    const std::vector<u8> pipeline_key =
        key_result == VK_SUCCESS ? KeyBytes(key) : std::vector<u8>{};
    // Without both keys a file can be neither found nor labelled. The pipeline is compiled plainly
    // with the caller's cache, and nothing is saved.
    if (global.empty() || pipeline_key.empty()) {
        ++stats.cache_errors;
        ++stats.compiled;
        return CreateTimed(vk, device, info, cache, /*restore=*/false);
    }

    // The name is made from the pipeline key alone; the global key is not part of it and goes to
    // the reader separately.
    const std::string name = HexName(pipeline_key);
    const fs::path path = binary_directory / (name + ".bin");
    std::optional<PipelineBinaryEntries> entries;
    {
        // This total covers the whole lookup, including the search for an older file and the
        // writing of its copy, but not the later write of newly captured binaries.
        ScopedTimer timer{stats.disk_ns};
        entries = ReadFile(path, global, pipeline_key, 0);
        if (!entries) {
            entries = FindLegacyFile(binary_directory, name, global, pipeline_key);
            if (entries) {
                // The older file stays; the current-form copy is what later runs read.
                const std::vector<u8> blob =
                    EncodePipelineBinaryBlob(global, pipeline_key, *entries);
                // The result is ignored on purpose of this creation: the entries are already in
                // memory, so a failed copy does not stop the restore.
                WriteFile(path, blob.data(), blob.size());
            }
        }
    }
    if (entries) {
        // A rejection is not final: control goes on to the compile below, which writes newly
        // captured binaries to the same path.
        if (std::optional<PipelineCreation> restored = Restore(vk, device, info, *entries)) {
            return *restored;
        }
    }

    ++stats.compiled;
    // Vulkan requires a null pipeline cache for a creation with the capture bit, so the caller's
    // cache cannot help here.
    PipelineCreation created = CreateTimed(vk, device, capture_info, VK_NULL_HANDLE, false);
    if (created.result != VK_SUCCESS) {
        ++stats.cache_errors;
        DestroyPipeline(vk, device, created.pipeline);
        // Second try without capture and with the caller's cache. It adds to the compile time and
        // count again, but compiled was already raised once for this pipeline.
        return CreateTimed(vk, device, info, cache, /*restore=*/false);
    }

    std::vector<VkPipelineBinaryKHR> binaries;
    PipelineBinaryEntries harvested;
    // The pipeline itself is already good at this point; a failed harvest or write only means that
    // nothing new is saved, and the pipeline is still returned.
    if (!Harvest(vk, device, created.pipeline, binaries, harvested)) {
        ++stats.cache_errors;
    } else {
        // An encoding that breaks a limit comes back empty and is refused by the write.
        const std::vector<u8> blob = EncodePipelineBinaryBlob(global, pipeline_key, harvested);
        if (WriteFile(path, blob.data(), blob.size())) {
            ++stats.saved;
        } else {
            ++stats.cache_errors;
        }
    }
    // Lets the driver drop the data it kept for capture. This must follow the harvest, since
    // binaries can no longer be taken from the pipeline afterwards, and it also runs when the
    // harvest failed.
    VkReleaseCapturedPipelineDataInfoKHR release = MakeStruct<VkReleaseCapturedPipelineDataInfoKHR>(
        VK_STRUCTURE_TYPE_RELEASE_CAPTURED_PIPELINE_DATA_INFO_KHR);
    release.pipeline = created.pipeline;
    if (vk.vkReleaseCapturedPipelineDataKHR(device, &release, nullptr) != VK_SUCCESS) {
        ++stats.cache_errors;
    }
    // The file contents were copied out above, so the handles can go, including those of a harvest
    // that stopped halfway.
    DestroyBinaries(vk, device, binaries);
    return created;
}

} // namespace

// The static is built on the first call, which C++ guarantees happens once even with several
// threads. Callers share the one object, which is why code here updates it in place.
Statistics& GetStatistics() {
    static Statistics statistics;
    return statistics;
}

void PrintStats() {
    const Statistics& stats = GetStatistics();
    // Average in milliseconds: 30,000,000 ns over 4 restores gives 7.5. With no restores the
    // divisor becomes 1, so 0.000 is printed instead of a division by zero.
    const double restore_ms = static_cast<double>(stats.restore_ns) /
                              static_cast<double>(std::max<u64>(stats.restore_count, 1)) / 1e6;
    const double compile_ms = static_cast<double>(stats.compile_ns) /
                              static_cast<double>(std::max<u64>(stats.compile_count, 1)) / 1e6;
    // The counters are loaded one after another, so while other threads create pipelines the
    // numbers need not belong to the same moment.
    std::printf("Pipeline binary cache: %llu hits, %llu compiled, %llu rejected, %llu saved, %llu "
                "cache errors (restore %.3f ms, compile %.3f ms each)\n",
                static_cast<unsigned long long>(stats.hits.load()),
                static_cast<unsigned long long>(stats.compiled.load()),
                static_cast<unsigned long long>(stats.rejected.load()),
                static_cast<unsigned long long>(stats.saved.load()),
                static_cast<unsigned long long>(stats.cache_errors.load()), restore_ms, compile_ms);
    std::fflush(stdout);
}

// An empty path means that storage is not ready; CreateGraphicsPipeline takes it as a sign to
// compile without binaries.
fs::path BinaryDirectory() {
    const Storage::CacheStorage& storage = Storage::CacheStorage::Instance();
    return storage.IsReady() ? storage.Root() / "pipeline-binaries" : fs::path{};
}

// The driver's result is passed back unexamined, so the caller has to check it before using the
// pipeline.
PipelineCreation CreateTimed(const PipelineBinaryEntryPoints& vk, VkDevice device,
                             const VkGraphicsPipelineCreateInfo& info, VkPipelineCache cache,
                             bool restore, bool measured) {
    Statistics& stats = GetStatistics();
    PipelineCreation created;
    const u64 start = NowNs();
    created.result =
        vk.vkCreateGraphicsPipelines(device, cache, 1, &info, nullptr, &created.pipeline);
    const u64 elapsed = NowNs() - start;
    // Driver time includes every creation made here, while the restore and compile averages take
    // only the measured ones.
    stats.driver_ns += elapsed;
    if (measured) {
        (restore ? stats.restore_ns : stats.compile_ns) += elapsed;
        ++(restore ? stats.restore_count : stats.compile_count);
    }
    return created;
}

PipelineCreation CreateGraphicsPipeline(const PipelineBinaryEntryPoints& vk, VkDevice device,
                                        VkPipelineCache cache,
                                        const VkGraphicsPipelineCreateInfo& info,
                                        const VkPipelineBinaryKeyKHR& global_key,
                                        const fs::path& binary_directory) {
    // Any one of these conditions rules binaries out. The creation is then unmeasured and raises
    // neither hits nor compiled, so it does not bring the statistics line closer.
    if (global_key.keySize == 0 || !Storage::PipelineCacheEnabled() || binary_directory.empty() ||
        !vk.HasBinaryCalls()) {
        return CreateTimed(vk, device, info, cache, /*restore=*/false, /*measured=*/false);
    }
    PipelineCreation created =
        CreateMeasured(vk, device, cache, info, global_key, binary_directory);
    // Comes after the creation so that the printed numbers include this pipeline.
    MaybePrintStats();
    return created;
}

vk::ResultValue<vk::UniquePipeline>
CreateGraphicsPipeline(vk::Device device, vk::PipelineCache cache,
                       const vk::GraphicsPipelineCreateInfo& info,
                       const VkPipelineBinaryKeyKHR& global_key, const fs::path& binary_directory) {
    // Must stay a reference: the deleter built below keeps the dispatcher's address, which has to
    // remain valid for as long as the pipeline does.
    const auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    PipelineBinaryEntryPoints entry_points;
    // An empty global key already rules binaries out, so only the two calls that plain creation
    // needs are filled in and the lookups by name are skipped.
    if (global_key.keySize != 0) {
        entry_points = PipelineBinaryEntryPoints::Load(device, dispatch.vkGetDeviceProcAddr);
    } else {
        entry_points.vkCreateGraphicsPipelines = dispatch.vkCreateGraphicsPipelines;
        entry_points.vkDestroyPipeline = dispatch.vkDestroyPipeline;
    }
    const PipelineCreation created = CreateGraphicsPipeline(
        entry_points, device, cache, static_cast<const VkGraphicsPipelineCreateInfo&>(info),
        global_key, binary_directory);
    // The handle is wrapped whatever the result, so the caller must check the result first. The
    // null allocator matches the one used for creation, as Vulkan requires for destruction.
    return {static_cast<vk::Result>(created.result),
            vk::UniquePipeline{vk::Pipeline{created.pipeline},
                               vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>{
                                   device, nullptr, dispatch}}};
}

} // namespace Vulkan::PipelineBinaryCache

namespace Vulkan {

// A name the device does not provide yields a null pointer and no error; HasBinaryCalls is what
// detects that for the extension's calls.
PipelineBinaryEntryPoints PipelineBinaryEntryPoints::Load(VkDevice device,
                                                          PFN_vkGetDeviceProcAddr get) {
    PipelineBinaryEntryPoints entry_points;
    // The cast target is deduced from the member passed in, so each pointer gets its own function
    // type without repeating it.
    const auto load = [device, get]<typename T>(T& pointer, const char* name) {
        pointer = reinterpret_cast<T>(get(device, name));
    };
    load(entry_points.vkCreateGraphicsPipelines, "vkCreateGraphicsPipelines");
    load(entry_points.vkDestroyPipeline, "vkDestroyPipeline");
    load(entry_points.vkGetPipelineKeyKHR, "vkGetPipelineKeyKHR");
    load(entry_points.vkCreatePipelineBinariesKHR, "vkCreatePipelineBinariesKHR");
    load(entry_points.vkGetPipelineBinaryDataKHR, "vkGetPipelineBinaryDataKHR");
    load(entry_points.vkReleaseCapturedPipelineDataKHR, "vkReleaseCapturedPipelineDataKHR");
    load(entry_points.vkDestroyPipelineBinaryKHR, "vkDestroyPipelineBinaryKHR");
    return entry_points;
}

// All five are needed, since a path that could start a capture but not release or destroy it would
// be unusable. The two core calls are not tested, because plain creation depends on them as well.
bool PipelineBinaryEntryPoints::HasBinaryCalls() const {
    return vkGetPipelineKeyKHR != nullptr && vkCreatePipelineBinariesKHR != nullptr &&
           vkGetPipelineBinaryDataKHR != nullptr && vkReleaseCapturedPipelineDataKHR != nullptr &&
           vkDestroyPipelineBinaryKHR != nullptr;
}

} // namespace Vulkan
