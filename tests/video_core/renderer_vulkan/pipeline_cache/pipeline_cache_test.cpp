// The pipeline cache object on the machine's Vulkan device (lavapipe in CI): its host profile
// against what vulkaninfo reports for the same device, its Vulkan pipeline caches, construction
// and teardown under the validation layer, and the disk cache's profile check in a directory of
// the test's own.

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/cache_storage/storage_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_profile.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace {

using SchedulerTest::ScopedEnv;
using SchedulerTest::SharedInstance;

/// What vulkaninfo prints for the first device: "name = value" lines (the first occurrence of a
/// name wins), the two viewport dimensions and the device extension names.
struct VulkanInfoReport {
    // Values stay as printed text and are converted only on request by Flag and Number, so one map
    // serves booleans, numbers and enum names.
    std::map<std::string, std::string> values;
    std::array<u32, 2> viewport{};
    std::set<std::string> extensions;

    bool Flag(const std::string& name) const {
        // A name that was not printed counts as false, the same as an unsupported feature.
        const auto it = values.find(name);
        return it != values.end() && it->second == "true";
    }
    u32 Number(const std::string& name) const {
        const auto it = values.find(name);
        // Base 0 lets stoul read both decimal and 0x-prefixed text, so "0x10" gives 16. An absent
        // name gives 0, whereas text that does not start with a number throws.
        return it == values.end() ? 0 : static_cast<u32>(std::stoul(it->second, nullptr, 0));
    }
};

VulkanInfoReport RunVulkanInfo() {
    VulkanInfoReport report;
    // The shell is started even when the tool is missing; the output is then empty and so is the
    // report. The caller notices this by the absent "driverID".
    FILE* pipe = popen("vulkaninfo 2>/dev/null", "r");
    if (pipe == nullptr) {
        return report;
    }
    std::string text;
    char buffer[4096];
    // A read may return less than the buffer holds, so only the `n` bytes received are appended; 0
    // ends the loop at end of file or on an error.
    while (const std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) {
        text.append(buffer, n);
    }
    pclose(pipe);
    std::istringstream lines{text};
    std::string line;
    // Tracks the viewport lines: -1 until the heading is seen, then the index of the next
    // dimension, and 2 when both are stored. It never returns to -1, so headings of further
    // devices are ignored.
    int viewport_lines = -1;
    while (std::getline(lines, line)) {
        // Nesting in the output is shown by indentation, which is dropped so that names match at
        // any depth. Blank lines are skipped before they could be taken for a viewport dimension.
        const std::size_t first = line.find_first_not_of("\t ");
        if (first == std::string::npos) {
            continue;
        }
        const std::string body = line.substr(first);
        if (viewport_lines >= 0 && viewport_lines < 2) {
            // The two lines after the heading carry one bare number each, width first and then
            // height, so they are handled before the tests for named values.
            report.viewport[viewport_lines++] = static_cast<u32>(std::stoul(body));
            continue;
        }
        if (body.starts_with("maxViewportDimensions:") && viewport_lines < 0) {
            viewport_lines = 0;
            continue;
        }
        if (body.starts_with("VK_") && body.find(": extension revision") != std::string::npos) {
            // Cuts at the first space or colon: "VK_KHR_shader_clock   : extension revision 1"
            // gives "VK_KHR_shader_clock". The set absorbs names printed more than once.
            report.extensions.insert(body.substr(0, body.find_first_of(" :")));
            continue;
        }
        // The match begins at the last padding space before the equals sign. From "shaderInt8   =
        // true" it leaves "shaderInt8" with padding, which the trim below removes, and the value
        // starts three characters further on.
        const std::size_t equals = body.find(" = ");
        if (equals == std::string::npos) {
            continue;
        }
        std::string name = body.substr(0, equals);
        // The line was stripped to start with a non-space character, so the search finds one and
        // the erase position is in range.
        name.erase(name.find_last_not_of(' ') + 1);
        // `emplace` leaves an existing entry alone. Plain assignment would let a second device,
        // which prints the same names, replace the first one's values.
        report.values.emplace(name, body.substr(equals + 3));
    }
    return report;
}

/// The 64 bytes the record must hold for the device vulkaninfo describes, with both switches
/// unset and page shift 14.
std::array<u8, 64> ExpectedRecord(const VulkanInfoReport& vi) {
    // The record is six 32-bit words in bytes 0 to 23 followed by 40 one-byte flags in bytes 24 to
    // 63.
    std::array<u8, 64> bytes{};
    // The last word is the page shift and must equal the 14 that the test hands to the
    // PipelineCache constructor. The words are copied in host byte order.
    const std::array<u32, 6> words{vi.viewport[0],
                                   vi.viewport[1],
                                   vi.Number("maxComputeSharedMemorySize"),
                                   0x10600,
                                   vi.Number("subgroupSize"),
                                   14};
    std::memcpy(bytes.data(), words.data(), sizeof(words));
    const auto ext = [&vi](const char* name) { return vi.extensions.contains(name); };
    // `at` throws for a missing name, so the caller first has to make sure that "driverID" was
    // printed.
    const std::string driver = vi.values.at("driverID");
    const bool nvidia = driver == "DRIVER_ID_NVIDIA_PROPRIETARY";
    const bool amd = driver == "DRIVER_ID_AMD_PROPRIETARY";
    const bool amd_vertex_parameter = ext("VK_AMD_shader_explicit_vertex_parameter");
    // The device asks for the KHR barycentrics only without the AMD extension.
    const bool barycentric = !amd_vertex_parameter && ext("VK_KHR_fragment_shader_barycentric");
    // Position decides the byte: entry i lands at 24 + i, so "shaderInt8" is byte 24 and the
    // storage buffer alignment, entry 35, is byte 59. Inserting or reordering a line shifts
    // everything after it. Where an extension is paired with a flag, both must be present.
    const std::array<bool, 40> flags{
        vi.Flag("shaderInt8"),
        vi.Flag("shaderInt16"),
        vi.Flag("shaderInt64"),
        vi.Flag("shaderFloat16"),
        vi.Flag("shaderFloat64"),
        vi.values.at("denormBehaviorIndependence") != "SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE",
        vi.values.at("roundingModeIndependence") != "SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE",
        vi.Flag("shaderDenormPreserveFloat16"),
        vi.Flag("shaderDenormFlushToZeroFloat16"),
        vi.Flag("shaderRoundingModeRTZFloat16"),
        vi.Flag("shaderDenormPreserveFloat32"),
        vi.Flag("shaderDenormFlushToZeroFloat32"),
        vi.Flag("shaderRoundingModeRTZFloat32"),
        vi.Flag("shaderDenormPreserveFloat64"),
        vi.Flag("shaderDenormFlushToZeroFloat64"),
        vi.Flag("shaderRoundingModeRTZFloat64"),
        vi.Flag("shaderSignedZeroInfNanPreserveFloat16"),
        vi.Flag("shaderSignedZeroInfNanPreserveFloat32"),
        vi.Flag("shaderSignedZeroInfNanPreserveFloat64"),
        ext("VK_AMD_shader_image_load_store_lod"),
        ext("VK_AMD_gcn_shader"),
        ext("VK_AMD_shader_trinary_minmax"),
        ext("VK_EXT_shader_atomic_float2") && vi.Flag("shaderBufferFloat32AtomicMinMax"),
        ext("VK_EXT_shader_atomic_float2") && vi.Flag("shaderImageFloat32AtomicMinMax"),
        vi.Flag("shaderBufferInt64Atomics"),
        vi.Flag("shaderSharedInt64Atomics"),
        ext("VK_KHR_workgroup_memory_explicit_layout") &&
            vi.Flag("workgroupMemoryExplicitLayout16BitAccess"),
        amd_vertex_parameter,
        barycentric,
        ext("VK_KHR_shader_clock") && vi.Flag("shaderSubgroupClock"),
        false, // 54, 55: reserved
        false,
        barycentric && nvidia,
        nvidia && !barycentric,
        nvidia || driver == "28",
        vi.Number("minStorageBufferOffsetAlignment") > 4,
        driver == "28", // printed as a number by a vulkaninfo that does not name it
        nvidia,
        ext("VK_EXT_shader_stencil_export"),
        amd,
    };
    for (std::size_t i = 0; i < flags.size(); ++i) {
        bytes[24 + i] = flags[i] ? 1 : 0;
    }
    return bytes;
}

TEST(PipelineCacheDevice, ProfileMatchesVulkanInfo) {
    const VulkanInfoReport vi = RunVulkanInfo();
    // Stops before ExpectedRecord would throw on an empty report, for example where the tool is
    // not installed.
    ASSERT_TRUE(vi.values.contains("driverID")) << "vulkaninfo printed no device";
    // Both switches are held unset before the cache is built, since the expected record describes
    // that state and the caller's environment might set them.
    ScopedEnv fix{"ZQ_INTERP_INT_FIX", nullptr};
    ScopedEnv relaxed{"ZQ_RELAXED_FLOAT", nullptr};
    Vulkan::Instance& instance = SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    // Declared after the scheduler so that it is destroyed first, while the scheduler it was given
    // still exists.
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, 14};
    const std::array<u8, 64> expected = ExpectedRecord(vi);
    const auto record = cache.GetProfile().Record();
    for (std::size_t i = 0; i < 64; ++i) {
        // Comparing byte by byte lets a failure name the offset, which leads straight to a word or
        // to flag number offset minus 24.
        EXPECT_EQ(record[i], expected[i]) << "byte " << i;
    }
    // These literal values do not pass through ExpectedRecord, so a mistake shared by it and the
    // profile would still be noticed on lavapipe. An alignment of 16 is above 4, hence the 1 in
    // byte 59.
    if (vi.values.at("driverID") == "DRIVER_ID_MESA_LLVMPIPE") {
        EXPECT_EQ(record[59], 1) << "lavapipe aligns storage buffers to 16";
        for (const std::size_t zero : {54, 55, 56, 57, 58, 60, 61}) {
            EXPECT_EQ(record[zero], 0) << "byte " << zero;
        }
    }
}

TEST(PipelineCacheDevice, OneVulkanPipelineCachePerCompileWorker) {
    Vulkan::Instance& instance = SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, 14};
    EXPECT_TRUE(cache.GetPipelineCache());
    const auto workers = cache.GetWorkerPipelineCaches();
    // The expected count comes from the same function of the usable CPUs, so the test holds on
    // machines of any size.
    EXPECT_EQ(workers.size(), Vulkan::CompileWorkerCount(Common::GetUsableCpuCount()));
    // The set starts with the main cache's handle. With 3 workers it must end at 4; a worker that
    // shared the main cache or another worker's would leave it smaller.
    std::set<VkPipelineCache> distinct{VkPipelineCache{cache.GetPipelineCache()}};
    for (const vk::PipelineCache worker : workers) {
        distinct.insert(worker);
    }
    EXPECT_EQ(distinct.size(), workers.size() + 1);
    // On a cache that has not built anything, no pool sets are held back and the stage context has
    // no registers attached.
    EXPECT_EQ(cache.RetainedPoolSets(), 0u);
    EXPECT_EQ(cache.GetStageContext().regs, nullptr);
}

TEST(PipelineCacheDevice, HundredConstructionsAreSilentUnderValidation) {
    // Returning false ends the run early when a cache comes up without its main or worker pipeline
    // caches, so silence from the layer is not the only condition.
    VulkanTest::ExpectCleanValidatedRun(
        [](Vulkan::Instance& instance) {
            Vulkan::Scheduler scheduler{instance, false};
            for (int i = 0; i < 100; ++i) {
                // Scoped to the loop body, so each cache is torn down before the next is built,
                // all against one live scheduler.
                Vulkan::PipelineCache cache{instance, scheduler, nullptr, 14};
                if (!cache.GetPipelineCache() || cache.GetWorkerPipelineCaches().empty()) {
                    return false;
                }
            }
            return true;
        },
        ::testing::_);
}

// The disk cache's profile check. The storage is opened once per process, so the cases run in
// order on one cache root.
class CacheProfileCheck : public StorageTest::UserDirTest {};

namespace fs = std::filesystem;

// The steps depend on their order: each leaves a correct profile on disk, which the next one
// reads, damages or replaces.
TEST_F(CacheProfileCheck, FreshAgainWrongSizesAndMismatch) {
    // An unused title gives an empty cache root, and it must be set before anything opens the
    // storage, which then stays on that root for the whole process.
    StorageTest::SetTitle(StorageTest::FreshTitle());
    Vulkan::Instance& instance = SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, 14};
    const auto record = cache.GetProfile().Record();
    const std::vector<u8> current{record.begin(), record.end()};

    // Fresh: the profile is written, nothing else happens, nothing to warm up.
    EXPECT_FALSE(cache.CheckCacheProfile());
    const fs::path root = Storage::CacheStorage::Instance().Root();
    ASSERT_FALSE(root.empty());
    const fs::path blob = root / "profile.bin";
    // The write may finish after CheckCacheProfile has returned, so the file is polled. It is an
    // ASSERT because the following steps start from this file.
    ASSERT_TRUE(SchedulerTest::Eventually([&] { return StorageTest::ReadBytes(blob) == current; }));

    // Again: equal, and the file is not rewritten.
    const auto written = fs::last_write_time(blob);
    // The time stamp is moved back an hour so that a rewrite stands out even on a file system with
    // coarse times. It is then read back, since the stored value may be rounded.
    fs::last_write_time(blob, written - std::chrono::hours{1});
    const auto marked = fs::last_write_time(blob);
    EXPECT_TRUE(cache.CheckCacheProfile());
    EXPECT_EQ(fs::last_write_time(blob), marked);

    // 63 and 65 bytes: the size warning with those numbers, then the rebuild.
    for (const std::size_t size : {std::size_t{63}, std::size_t{65}}) {
        std::vector<u8> wrong = current;
        // At 63 the last byte is cut off; at 65 one 0xAB is appended behind 64 correct bytes. In
        // the second case the length alone is wrong.
        wrong.resize(size, 0xAB);
        StorageTest::WriteBytes(blob, wrong);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cache.CheckCacheProfile());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, testing::HasSubstr("Pipeline cache profile has unexpected size (" +
                                            std::to_string(size) + " != 64)"));
        EXPECT_THAT(log, testing::HasSubstr("rebuilding it"));
        // The rebuilt file must be in place before the next turn overwrites it, or a late write
        // could undo the next damage.
        ASSERT_TRUE(
            SchedulerTest::Eventually([&] { return StorageTest::ReadBytes(blob) == current; }));
    }

    // Mismatch: both warnings, every regular file in the root removed and counted (the profile
    // among them), subdirectories and their files kept, a new profile written.
    std::vector<u8> other = current;
    // Flipping one bit in the last byte keeps the size at 64, so only a comparison of the full
    // content can detect it.
    other[63] ^= 1;
    StorageTest::WriteBytes(blob, other);
    // These two and the profile make the 3 files of the log message; the file in the subdirectory
    // must be neither counted nor removed.
    StorageTest::WriteBytes(root / "a.meta", {1, 2, 3});
    StorageTest::WriteBytes(root / "b.key", {4});
    fs::create_directories(root / "pipeline-binaries");
    StorageTest::WriteBytes(root / "pipeline-binaries" / "kept.bin", {5});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache.CheckCacheProfile());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr(
                         "Pipeline cache isn't compatible with current system: rebuilding it"));
    EXPECT_THAT(log, testing::HasSubstr("Pipeline cache cleared (3 files)"));
    // A record of the right length must take the mismatch path only, without the size warning.
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("unexpected size")));
    EXPECT_FALSE(fs::exists(root / "a.meta"));
    EXPECT_FALSE(fs::exists(root / "b.key"));
    EXPECT_TRUE(fs::exists(root / "pipeline-binaries" / "kept.bin"));
    // Waits for the new profile first, because the final check returns true only when it finds a
    // matching file.
    ASSERT_TRUE(SchedulerTest::Eventually([&] { return StorageTest::ReadBytes(blob) == current; }));
    EXPECT_TRUE(cache.CheckCacheProfile());
}

TEST_F(CacheProfileCheck, SwitchedOffTouchesNothing) {
    // In this style the child starts the test binary anew instead of continuing from a fork, so it
    // does not inherit a half-copied process whose other threads are gone. It repeats the test
    // from its start up to EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path cache_dir = StorageTest::CacheDir();
    const std::string title = StorageTest::FreshTitle();
    const auto run = [&] {
        // Set before the title and the cache, so that the storage is first used with the switch
        // already off. Running in a child keeps both the variable and the opened storage away from
        // the other tests.
        setenv("ZQ_PIPELINE_CACHE", "0", 1);
        StorageTest::SetTitle(title);
        Vulkan::Instance& instance = SharedInstance();
        Vulkan::Scheduler scheduler{instance, false};
        Vulkan::PipelineCache cache{instance, scheduler, nullptr, 14};
        const bool result = cache.CheckCacheProfile();
        // Standard error carries the result to the parent, which matches the text: the first 0
        // means that the check returned false, the second that no directory for the title was
        // created.
        std::fprintf(stderr, "check: %d made: %d\n", result ? 1 : 0,
                     fs::exists(cache_dir / title) ? 1 : 0);
        // Leaves at once with the expected code, without running destructors or exit handlers. The
        // message is not lost, because standard error is unbuffered.
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), ::testing::HasSubstr("check: 0 made: 0"));
}

} // namespace
