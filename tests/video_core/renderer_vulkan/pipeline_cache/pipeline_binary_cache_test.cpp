// CreateGraphicsPipeline over a fake driver with pipeline binaries (lavapipe has none): which calls
// are made on each path, what is counted, what lands on disk, and that every binary handle and
// failed pipeline is destroyed while the returned pipeline stays alive.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/fresh_process.h"
#include "common/temp_dir.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_cache.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;
using namespace Vulkan::PipelineBinaryCache;
using ::testing::ExitedWithCode;

// Drives CreateGraphicsPipeline through a table of fake Vulkan functions that share one FakeDriver
// through the global pointer `fake`. A test sets the results the driver should give, calls Create,
// and then checks the logged calls, the recorded create infos, the counters and the files on disk.
// ResetDriver separates the rounds of a test while the files stay, which is how a second run finds
// what the first one saved. The counters belong to the whole process, so tests compare differences
// from a snapshot.
const std::vector<u8> GlobalKeyBytes{0x47, 0x4b};

// What one vkCreateGraphicsPipelines call was given.
struct CreateCall {
    VkPipelineCache cache = VK_NULL_HANDLE;
    bool has_flags2 = false;
    VkPipelineCreateFlags2KHR flags2 = 0;
    // Kept for its address alone: comparing it with the caller's chain shows that the flags record
    // was put in front of that chain and did not replace it.
    const void* flags2_next = nullptr;
    u32 binary_count = 0; // from a chained VkPipelineBinaryInfoKHR
    bool binary_info_first = false;
};

// The first half is set by tests and steers the fakes, the second half is written by the fakes.
// ResetDriver replaces the whole object, so result fields set in one round do not reach the next.
struct FakeDriver {
    // Behaviour.
    VkResult key_result = VK_SUCCESS;
    // Also decides the file name: these two bytes give abcd.bin.
    std::vector<u8> pipeline_key{0xab, 0xcd};
    VkResult restore_binaries_result = VK_SUCCESS;
    VkResult restore_pipeline_result = VK_SUCCESS;
    VkResult capture_result = VK_SUCCESS;
    // When set, a failing create still hands out a live handle. The code under test has to destroy
    // it, or the check of live pipelines at the end of the round fails.
    bool failed_create_returns_pipeline = false;
    VkResult harvest_result = VK_SUCCESS;
    u32 harvest_count_override = 0; // 0: the number of driver binaries
    VkResult data_result = VK_SUCCESS;
    // The two entries differ in key length and data length (1 and 3 bytes, then 2 and 2), so sizes
    // mixed up between entries or between key and data would show.
    PipelineBinaryEntries driver_binaries{{{0x01}, {1, 2, 3}}, {{0x02, 0x03}, {4, 5}}};
    VkResult release_result = VK_SUCCESS;

    // Record.
    std::vector<CreateCall> creates;
    // Creates and binary calls in the order they were made. Key queries and releases are counted
    // separately below and do not appear here.
    std::vector<std::string> calls;
    PipelineBinaryEntries restored_from;
    // Pipelines and binaries draw from the same counter, so a handle of one kind never equals one
    // of the other, and starting above zero keeps it distinct from VK_NULL_HANDLE.
    u64 next_handle = 0x1000;
    std::set<u64> live_pipelines;
    std::map<u64, std::size_t> live_binaries; // handle -> index into driver_binaries
    int key_calls = 0;
    int releases = 0;
};

// Vulkan entry points are plain function pointers with no user data, so the fakes can reach the
// current test's driver only through a global. It is set in SetUp and cleared in TearDown.
FakeDriver* fake = nullptr;

// Suits pipelines, which need no more than membership in a set; binary handles are made in place
// because they also carry an index.
template <typename Handle>
Handle MakeHandle(std::set<u64>& live) {
    const u64 id = fake->next_handle++;
    live.insert(id);
    return reinterpret_cast<Handle>(id);
}

// Records what the create was given, then picks the result by path: chained binaries first, then
// the capture bit, otherwise a plain create. The plain path has no failure setting, so the last
// fallback succeeds in these tests.
VKAPI_ATTR VkResult VKAPI_CALL FakeCreateGraphicsPipelines(
    VkDevice, VkPipelineCache cache, uint32_t count, const VkGraphicsPipelineCreateInfo* infos,
    const VkAllocationCallbacks*, VkPipeline* pipelines) {
    EXPECT_EQ(count, 1u);
    CreateCall call{.cache = cache};
    bool first = true;
    // `first` is cleared in the loop step, so it is true for the head of the chain and for no
    // later structure.
    for (auto* s = static_cast<const VkBaseInStructure*>(infos->pNext); s != nullptr;
         s = s->pNext, first = false) {
        if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR) {
            const auto* flags = reinterpret_cast<const VkPipelineCreateFlags2CreateInfoKHR*>(s);
            call.has_flags2 = true;
            call.flags2 = flags->flags;
            call.flags2_next = flags->pNext;
        } else if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR) {
            const auto* info = reinterpret_cast<const VkPipelineBinaryInfoKHR*>(s);
            call.binary_count = info->binaryCount;
            call.binary_info_first = first;
            for (u32 i = 0; i < info->binaryCount; ++i) {
                // Binaries have to stay alive until the pipeline has been created from them;
                // destroying them earlier fails here.
                EXPECT_TRUE(fake->live_binaries.contains(
                    reinterpret_cast<u64>(info->pPipelineBinaries[i])));
            }
        }
    }
    // Stored before the result is chosen, so failed attempts are listed too. After a failed
    // capture the fallback is therefore entry 1.
    fake->creates.push_back(call);
    VkResult result = VK_SUCCESS;
    if (call.binary_count != 0) {
        result = fake->restore_pipeline_result;
        fake->calls.push_back("create from binaries");
    } else if (call.has_flags2 && (call.flags2 & VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR)) {
        result = fake->capture_result;
        fake->calls.push_back("create with capture");
    } else {
        fake->calls.push_back("create");
    }
    *pipelines = result == VK_SUCCESS || fake->failed_create_returns_pipeline
                     ? MakeHandle<VkPipeline>(fake->live_pipelines)
                     : VK_NULL_HANDLE;
    return result;
}

VKAPI_ATTR void VKAPI_CALL FakeDestroyPipeline(VkDevice, VkPipeline pipeline,
                                               const VkAllocationCallbacks*) {
    // erase returns 1 only for a handle that is still live, so destroying a pipeline twice, or one
    // that was never handed out, fails the test. A null handle fails too.
    EXPECT_EQ(fake->live_pipelines.erase(reinterpret_cast<u64>(pipeline)), 1u);
}

VKAPI_ATTR VkResult VKAPI_CALL FakeGetPipelineKey(VkDevice, const VkPipelineCreateInfoKHR* info,
                                                  VkPipelineBinaryKeyKHR* key) {
    ++fake->key_calls;
    // The key is asked for the capture create info: the flags-2 record with the capture bit.
    const auto* graphics = static_cast<const VkGraphicsPipelineCreateInfo*>(info->pNext);
    EXPECT_EQ(graphics->sType, VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    // The flags record is expected at the very head of the chain, so this fake does not search for
    // it.
    const auto* flags = static_cast<const VkPipelineCreateFlags2CreateInfoKHR*>(graphics->pNext);
    EXPECT_EQ(flags->sType, VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR);
    EXPECT_TRUE(flags->flags & VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR);
    // The true size is reported but at most 32 bytes are copied, the capacity of the key array. A
    // 33-byte key thus yields keySize 33 without writing past the array.
    key->keySize = static_cast<u32>(fake->pipeline_key.size());
    std::copy_n(fake->pipeline_key.begin(), std::min<std::size_t>(fake->pipeline_key.size(), 32),
                key->key);
    // The key is filled in even when an error is returned, so a caller that ignored the result
    // would find a usable-looking key.
    return fake->key_result;
}

// Serves both directions. With keys and data it turns saved bytes into handles; with a pipeline it
// follows the usual two-call pattern, where a null array asks for the count and a second call
// fills the array.
VKAPI_ATTR VkResult VKAPI_CALL FakeCreatePipelineBinaries(VkDevice,
                                                          const VkPipelineBinaryCreateInfoKHR* info,
                                                          const VkAllocationCallbacks*,
                                                          VkPipelineBinaryHandlesInfoKHR* handles) {
    if (info->pKeysAndDataInfo != nullptr) {
        fake->calls.push_back("binaries from data");
        const VkPipelineBinaryKeysAndDataKHR& in = *info->pKeysAndDataInfo;
        for (u32 i = 0; i < in.binaryCount; ++i) {
            const auto* data = static_cast<const u8*>(in.pPipelineBinaryData[i].pData);
            // Copied out at once, because the caller's buffers need not outlive the call, and
            // before the result is looked at, so a refused restore is recorded as well.
            fake->restored_from.push_back(
                {{in.pPipelineBinaryKeys[i].key,
                  in.pPipelineBinaryKeys[i].key + in.pPipelineBinaryKeys[i].keySize},
                 {data, data + in.pPipelineBinaryData[i].dataSize}});
        }
        // Returns before any handle is made, so a refusal here leaves the caller nothing to
        // destroy.
        if (fake->restore_binaries_result != VK_SUCCESS) {
            return fake->restore_binaries_result;
        }
        // The caller must put the size of its handle array here before the call.
        EXPECT_EQ(handles->pipelineBinaryCount, in.binaryCount);
        for (u32 i = 0; i < in.binaryCount; ++i) {
            const u64 id = fake->next_handle++;
            fake->live_binaries[id] = i;
            handles->pPipelineBinaries[i] = reinterpret_cast<VkPipelineBinaryKHR>(id);
        }
        return VK_SUCCESS;
    }
    // Harvesting reads from the captured pipeline, so it must still exist at this point.
    EXPECT_TRUE(fake->live_pipelines.contains(reinterpret_cast<u64>(info->pipeline)));
    const u32 count = fake->harvest_count_override != 0
                          ? fake->harvest_count_override
                          : static_cast<u32>(fake->driver_binaries.size());
    // The counting call makes no handles. It returns the same harvest_result as the filling call,
    // so a harvest set to fail already stops here.
    if (handles->pPipelineBinaries == nullptr) {
        fake->calls.push_back("count binaries");
        handles->pipelineBinaryCount = count;
        return fake->harvest_result;
    }
    fake->calls.push_back("binaries from pipeline");
    for (u32 i = 0; i < handles->pipelineBinaryCount; ++i) {
        const u64 id = fake->next_handle++;
        fake->live_binaries[id] = i;
        handles->pPipelineBinaries[i] = reinterpret_cast<VkPipelineBinaryKHR>(id);
    }
    return fake->harvest_result;
}

// Uses the two-call pattern for the data size, but writes the key on both calls. A failing
// data_result shows up on the first call already.
VKAPI_ATTR VkResult VKAPI_CALL FakeGetPipelineBinaryData(VkDevice,
                                                         const VkPipelineBinaryDataInfoKHR* info,
                                                         VkPipelineBinaryKeyKHR* key, size_t* size,
                                                         void* data) {
    const auto it = fake->live_binaries.find(reinterpret_cast<u64>(info->pipelineBinary));
    EXPECT_NE(it, fake->live_binaries.end());
    // at throws for an index past the list, which an overridden harvest count can produce.
    const PipelineBinaryEntry& entry = fake->driver_binaries.at(it->second);
    key->keySize = static_cast<u32>(entry.key.size());
    std::copy(entry.key.begin(), entry.key.end(), key->key);
    if (data == nullptr) {
        *size = entry.data.size();
        return fake->data_result;
    }
    // The second call must bring a buffer at least as large as the size reported by the first.
    EXPECT_GE(*size, entry.data.size());
    std::copy(entry.data.begin(), entry.data.end(), static_cast<u8*>(data));
    *size = entry.data.size();
    return fake->data_result;
}

VKAPI_ATTR VkResult VKAPI_CALL FakeReleaseCapturedData(
    VkDevice, const VkReleaseCapturedPipelineDataInfoKHR* info, const VkAllocationCallbacks*) {
    // Captured data can be released only while its pipeline is alive. The call is counted even
    // when release_result makes it fail.
    EXPECT_TRUE(fake->live_pipelines.contains(reinterpret_cast<u64>(info->pipeline)));
    ++fake->releases;
    return fake->release_result;
}

VKAPI_ATTR void VKAPI_CALL FakeDestroyPipelineBinary(VkDevice, VkPipelineBinaryKHR binary,
                                                     const VkAllocationCallbacks*) {
    // As with pipelines, a second destroy or an unknown handle fails; handles that are never
    // destroyed are found by the fixture's check of live_binaries.
    EXPECT_EQ(fake->live_binaries.erase(reinterpret_cast<u64>(binary)), 1u);
}

PipelineBinaryEntryPoints FakeEntryPoints() {
    return {
        .vkCreateGraphicsPipelines = FakeCreateGraphicsPipelines,
        .vkDestroyPipeline = FakeDestroyPipeline,
        .vkGetPipelineKeyKHR = FakeGetPipelineKey,
        .vkCreatePipelineBinariesKHR = FakeCreatePipelineBinaries,
        .vkGetPipelineBinaryDataKHR = FakeGetPipelineBinaryData,
        .vkReleaseCapturedPipelineDataKHR = FakeReleaseCapturedData,
        .vkDestroyPipelineBinaryKHR = FakeDestroyPipelineBinary,
    };
}

// A plain copy of the five counters with a defaulted comparison, so a test can state the expected
// change as one value and leave the zero fields out.
struct Counters {
    u64 hits = 0;
    u64 compiled = 0;
    u64 rejected = 0;
    u64 saved = 0;
    u64 cache_errors = 0;
    bool operator==(const Counters&) const = default;
};

Counters Snapshot() {
    const Statistics& s = GetStatistics();
    return {s.hits, s.compiled, s.rejected, s.saved, s.cache_errors};
}

// Subtracting an earlier snapshot makes the result independent of the tests that ran before in the
// same process.
Counters Delta(const Counters& before) {
    const Counters now = Snapshot();
    return {now.hits - before.hits, now.compiled - before.compiled, now.rejected - before.rejected,
            now.saved - before.saved, now.cache_errors - before.cache_errors};
}

// GoogleTest finds this function by argument-dependent lookup and uses it to print the counters
// when a comparison fails.
void PrintTo(const Counters& c, std::ostream* os) {
    *os << "{hits " << c.hits << ", compiled " << c.compiled << ", rejected " << c.rejected
        << ", saved " << c.saved << ", cache errors " << c.cache_errors << "}";
}

class PipelineBinaryCacheTest : public ::testing::Test {
protected:
    // A value inherited from the shell could switch the cache off for the whole suite, so the
    // variable is removed first.
    static void SetUpTestSuite() { unsetenv("ZQ_PIPELINE_CACHE"); }

    void SetUp() override {
        fake = &driver_;
        global_key_ = MakeStruct<VkPipelineBinaryKeyKHR>(VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR);
        // The size must not be zero: a global key of size 0 makes CreateGraphicsPipeline skip the
        // cache altogether.
        global_key_.keySize = static_cast<u32>(GlobalKeyBytes.size());
        std::copy(GlobalKeyBytes.begin(), GlobalKeyBytes.end(), global_key_.key);
        info_ = MakeStruct<VkGraphicsPipelineCreateInfo>(
            VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &caller_chain_);
        // A flag set the old way. The tests look for it again in the flags-2 record, because that
        // record takes the place of this field once it is chained.
        info_.flags = VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT;
        before_ = Snapshot();
    }

    void TearDown() override {
        // Only the returned pipeline is alive; every binary handle is gone.
        EXPECT_TRUE(driver_.live_binaries.empty());
        // Stays empty when no pipeline was returned or when ResetDriver ended the last round, so
        // nothing at all may be alive then.
        std::set<u64> expected;
        if (created_.pipeline != VK_NULL_HANDLE) {
            expected.insert(reinterpret_cast<u64>(created_.pipeline));
        }
        EXPECT_EQ(driver_.live_pipelines, expected);
        fake = nullptr;
    }

    // Overwrites created_, so a second call without ResetDriver leaves the earlier pipeline in
    // live_pipelines and TearDown fails, unless the test removes it itself.
    PipelineCreation Create() {
        created_ =
            CreateGraphicsPipeline(FakeEntryPoints(), Device(), Cache(), info_, global_key_, dir());
        return created_;
    }

    // Checks that only the returned pipeline lives, then starts a fresh fake that keeps the key
    // and the binaries (the returned pipeline is dropped).
    void ResetDriver() {
        EXPECT_TRUE(driver_.live_binaries.empty());
        std::set<u64> expected;
        if (created_.pipeline != VK_NULL_HANDLE) {
            expected.insert(reinterpret_cast<u64>(created_.pipeline));
        }
        EXPECT_EQ(driver_.live_pipelines, expected);
        // Copied before driver_ is overwritten, because the key and the binaries have to survive:
        // the key names the file that the next round should find.
        const FakeDriver behaviour = driver_;
        driver_ = FakeDriver{};
        driver_.pipeline_key = behaviour.pipeline_key;
        driver_.driver_binaries = behaviour.driver_binaries;
        // Without this the next check would expect a pipeline that the fresh driver never made.
        created_ = {};
        before_ = Snapshot();
    }

    // Made-up handles that are passed along and compared but never dereferenced; the fakes ignore
    // the device.
    static VkDevice Device() { return reinterpret_cast<VkDevice>(0xde1ce); }
    static VkPipelineCache Cache() { return reinterpret_cast<VkPipelineCache>(0xcac4e); }
    // Not created by the fixture, so its absence proves that a path wrote nothing to disk.
    fs::path dir() const { return temp_.Path() / "pipeline-binaries"; }
    fs::path FilePath() const { return dir() / (HexName(driver_.pipeline_key) + ".bin"); }

    // Reads the file for the driver's present key with the cache's own reader and the current
    // global key, so a value means the file would be accepted, not merely that it exists.
    std::optional<PipelineBinaryEntries> SavedEntries() const {
        return ReadFile(FilePath(), GlobalKeyBytes, driver_.pipeline_key, 0);
    }

    // Separates the plain path from the other two: it passes the caller's pipeline cache, while
    // capture and restore pass VK_NULL_HANDLE and chain a flags record.
    void ExpectPlainCreate(const CreateCall& call) const {
        EXPECT_EQ(call.cache, Cache());
        EXPECT_FALSE(call.has_flags2);
        EXPECT_EQ(call.binary_count, 0u);
    }

    TestSupport::TempDir temp_;
    FakeDriver driver_;
    VkPipelineBinaryKeyKHR global_key_{};
    VkPipelineViewportStateCreateInfo caller_chain_ = MakeStruct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO); // stands for any chain
    VkGraphicsPipelineCreateInfo info_{};
    Counters before_{};
    PipelineCreation created_;
};

// Without a global key the driver is not even asked for a pipeline key, and no counter moves, not
// even `compiled`.
TEST_F(PipelineBinaryCacheTest, NoGlobalKeyCreatesPlainly) {
    global_key_.keySize = 0;
    EXPECT_EQ(Create().result, VK_SUCCESS);
    EXPECT_EQ(driver_.calls, std::vector<std::string>{"create"});
    ExpectPlainCreate(driver_.creates.at(0));
    EXPECT_EQ(driver_.key_calls, 0);
    EXPECT_EQ(Delta(before_), (Counters{}));
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(PipelineBinaryCacheTest, KeyFailureCompilesPlainly) {
    struct Case {
        const char* name;
        VkResult result;
        std::vector<u8> key;
    };
    // Sizes 0 and 33 lie just outside the range of 1 to 32 bytes. The driver reports success for
    // both, so the size itself has to be checked.
    for (const Case& c :
         {Case{"error", VK_ERROR_OUT_OF_HOST_MEMORY, {1}}, Case{"size 0", VK_SUCCESS, {}},
          Case{"size 33", VK_SUCCESS, std::vector<u8>(33, 1)}}) {
        SCOPED_TRACE(c.name);
        driver_.key_result = c.result;
        driver_.pipeline_key = c.key;
        EXPECT_EQ(Create().result, VK_SUCCESS);
        EXPECT_EQ(driver_.calls, std::vector<std::string>{"create"});
        ExpectPlainCreate(driver_.creates.at(0));
        EXPECT_EQ(Delta(before_), (Counters{.compiled = 1, .cache_errors = 1}));
        EXPECT_FALSE(fs::exists(dir()));
        ResetDriver();
    }
}

TEST_F(PipelineBinaryCacheTest, FirstRunCapturesAndSavesThenSecondRunRestores) {
    EXPECT_EQ(Create().result, VK_SUCCESS);
    EXPECT_EQ(driver_.calls, (std::vector<std::string>{"create with capture", "count binaries",
                                                       "binaries from pipeline"}));
    const CreateCall& capture = driver_.creates.at(0);
    // The caller's pipeline cache is left out when capturing.
    EXPECT_EQ(capture.cache, VK_NULL_HANDLE);
    // The capture bit is added to the caller's own flag, not put in its place.
    EXPECT_EQ(capture.flags2, VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR |
                                  VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT);
    EXPECT_EQ(capture.flags2_next, &caller_chain_);
    EXPECT_EQ(driver_.releases, 1);
    EXPECT_EQ(Delta(before_), (Counters{.compiled = 1, .saved = 1}));
    ASSERT_TRUE(fs::exists(dir() / "abcd.bin"));
    const auto saved = SavedEntries();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[1].key, (std::vector<u8>{0x02, 0x03}));
    EXPECT_EQ((*saved)[1].data, (std::vector<u8>{4, 5}));
    // Compared after the second run to show that a hit does not write the file again.
    const auto write_time = fs::last_write_time(dir() / "abcd.bin");

    // The driver forgets its handles and calls, but the temporary directory keeps the file, which
    // makes the next Create behave like a later start of the program.
    ResetDriver();
    EXPECT_EQ(Create().result, VK_SUCCESS);
    EXPECT_EQ(driver_.calls,
              (std::vector<std::string>{"binaries from data", "create from binaries"}));
    const CreateCall& restore = driver_.creates.at(0);
    EXPECT_EQ(restore.cache, VK_NULL_HANDLE);
    EXPECT_EQ(restore.binary_count, 2u);
    EXPECT_TRUE(restore.binary_info_first);
    // No capture bit on a restore; nothing is captured, so there is no release either.
    EXPECT_EQ(restore.flags2, VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT);
    EXPECT_EQ(restore.flags2_next, &caller_chain_);
    ASSERT_EQ(driver_.restored_from.size(), 2u);
    EXPECT_EQ(driver_.restored_from[0].data, (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(driver_.releases, 0);
    EXPECT_EQ(Delta(before_), (Counters{.hits = 1}));
    EXPECT_EQ(fs::last_write_time(dir() / "abcd.bin"), write_time);
}

TEST_F(PipelineBinaryCacheTest, RefusedRestoreIsCapturedAndSavedAgain) {
    // A well-formed file whose single entry differs from the driver's binaries, so the contents
    // read back later tell whether it was replaced.
    const std::vector<u8> old_blob =
        EncodePipelineBinaryBlob(GlobalKeyBytes, driver_.pipeline_key, {{{9}, {9, 9}}});
    for (const bool refuse_binaries : {true, false}) {
        SCOPED_TRACE(refuse_binaries ? "binaries refused" : "pipeline from binaries refused");
        // Written anew in each round because the round before has replaced it.
        ASSERT_TRUE(WriteFile(FilePath(), old_blob.data(), old_blob.size()));
        driver_.restore_binaries_result =
            refuse_binaries ? VK_ERROR_INITIALIZATION_FAILED : VK_SUCCESS;
        driver_.restore_pipeline_result = refuse_binaries ? VK_SUCCESS : VK_ERROR_UNKNOWN;
        // Matters in the second round, where the failed create from binaries returns a live
        // pipeline that must be destroyed along with the binaries already made. In the first round
        // no create fails.
        driver_.failed_create_returns_pipeline = true;
        EXPECT_EQ(Create().result, VK_SUCCESS);
        // One call counts as both rejected and compiled: the refused file is followed by a fresh
        // capture, which is saved over it.
        EXPECT_EQ(Delta(before_), (Counters{.compiled = 1, .rejected = 1, .saved = 1}));
        EXPECT_EQ(driver_.calls.back(), "binaries from pipeline");
        const auto saved = SavedEntries();
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->at(0).data, (std::vector<u8>{1, 2, 3}));
        ResetDriver();
    }
}

TEST_F(PipelineBinaryCacheTest, FailedCaptureCompilesWithTheCallersCache) {
    driver_.capture_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    driver_.failed_create_returns_pipeline = true; // must be destroyed
    EXPECT_EQ(Create().result, VK_SUCCESS);
    EXPECT_EQ(driver_.calls, (std::vector<std::string>{"create with capture", "create"}));
    ExpectPlainCreate(driver_.creates.at(1));
    // Two creates were attempted but `compiled` rises by one, and the failed capture counts as a
    // cache error with nothing saved.
    EXPECT_EQ(Delta(before_), (Counters{.compiled = 1, .cache_errors = 1}));
    EXPECT_FALSE(fs::exists(FilePath()));
}

TEST_F(PipelineBinaryCacheTest, FailedHarvestStillReturnsThePipeline) {
    struct Case {
        const char* name;
        VkResult harvest;
        u32 count;
        VkResult data;
        PipelineBinaryEntries binaries;
    };
    // Kept aside because each round overwrites the driver's list, and ResetDriver carries the
    // overwritten one forward.
    const PipelineBinaryEntries normal = driver_.driver_binaries;
    // A count of 0 means the real number of binaries. The cases fail at different stages, from the
    // counting call to the contents of one entry, yet the outcome expected below is the same.
    for (const Case& c : {Case{"count refused", VK_ERROR_OUT_OF_HOST_MEMORY, 0, VK_SUCCESS, normal},
                          Case{"33 binaries", VK_SUCCESS, 33, VK_SUCCESS, normal},
                          Case{"data refused", VK_SUCCESS, 0, VK_ERROR_OUT_OF_HOST_MEMORY, normal},
                          Case{"empty binary key", VK_SUCCESS, 0, VK_SUCCESS, {{{}, {1}}}},
                          Case{"empty data", VK_SUCCESS, 0, VK_SUCCESS, {{{1}, {}}}}}) {
        SCOPED_TRACE(c.name);
        driver_.harvest_result = c.harvest;
        driver_.harvest_count_override = c.count;
        driver_.data_result = c.data;
        driver_.driver_binaries = c.binaries;
        const PipelineCreation created = Create();
        EXPECT_EQ(created.result, VK_SUCCESS);
        EXPECT_NE(created.pipeline, VK_NULL_HANDLE);
        // The captured data is released even though harvesting failed, otherwise the driver would
        // keep it for the pipeline's lifetime.
        EXPECT_EQ(driver_.releases, 1);
        EXPECT_EQ(Delta(before_), (Counters{.compiled = 1, .cache_errors = 1}));
        EXPECT_FALSE(fs::exists(FilePath()));
        EXPECT_TRUE(driver_.live_binaries.empty());
        ResetDriver();
    }
}

// The binaries are already harvested when the release fails, so the file is still saved and the
// failure only adds a cache error.
TEST_F(PipelineBinaryCacheTest, FailedReleaseIsCounted) {
    driver_.release_result = VK_ERROR_UNKNOWN;
    EXPECT_EQ(Create().result, VK_SUCCESS);
    EXPECT_EQ(Delta(before_), (Counters{.compiled = 1, .saved = 1, .cache_errors = 1}));
}

TEST_F(PipelineBinaryCacheTest, DamagedOrForeignFileIsCompiledAndOverwritten) {
    for (const char* damage : {"last byte", "other global key"}) {
        SCOPED_TRACE(damage);
        // The first letter of the name picks the case. The second file is intact but was made
        // under a global key that differs in its last byte, 0x4c for 0x4b.
        std::vector<u8> blob =
            damage[0] == 'l'
                ? EncodePipelineBinaryBlob(GlobalKeyBytes, driver_.pipeline_key, {{{9}, {9}}})
                : EncodePipelineBinaryBlob(std::vector<u8>{0x47, 0x4c}, driver_.pipeline_key,
                                           {{{9}, {9}}});
        if (damage[0] == 'l') {
            // The blob ends with its eight-byte checksum, so this damages the checksum and leaves
            // the entries as they were.
            blob.back() ^= 0xff;
        }
        ASSERT_TRUE(WriteFile(FilePath(), blob.data(), blob.size()));
        EXPECT_EQ(Create().result, VK_SUCCESS);
        // `rejected` stays 0, unlike after a refused restore: the file is discarded before any
        // binary reaches the driver.
        EXPECT_EQ(Delta(before_), (Counters{.compiled = 1, .saved = 1}));
        ASSERT_TRUE(SavedEntries().has_value());
        ResetDriver();
    }
}

TEST_F(PipelineBinaryCacheTest, OlderFormFileIsUsedAndCopiedToTheCurrentName) {
    // The file is written below with a plain stream, which does not create missing directories.
    fs::create_directories(dir());
    std::vector<u8> blob =
        EncodePipelineBinaryBlob(GlobalKeyBytes, driver_.pipeline_key, driver_.driver_binaries);
    // These eight bytes replace the ones at offset 8 of the blob, and the same digits form the
    // first half of the older file name.
    const u64 digits = 0x0123456789abcdef;
    std::memcpy(blob.data() + 8, &digits, 8);
    // The checksum covers everything but its own last eight bytes, so it has to be computed again
    // after the change above; the old one would no longer match.
    const u64 sum = XXH3_64bits(blob.data(), blob.size() - 8);
    std::memcpy(blob.data() + blob.size() - 8, &sum, 8);
    const fs::path older = dir() / "0123456789abcdef_abcd.bin";
    {
        // The inner scope closes the stream, so the whole file is on disk before Create reads it.
        std::ofstream out{older, std::ios::binary};
        out.write(reinterpret_cast<const char*>(blob.data()),
                  static_cast<std::streamsize>(blob.size()));
    }
    EXPECT_EQ(Create().result, VK_SUCCESS);
    // The copy to the current name does not count as saved.
    EXPECT_EQ(Delta(before_), (Counters{.hits = 1}));
    EXPECT_TRUE(fs::exists(older));
    const auto migrated = SavedEntries();
    ASSERT_TRUE(migrated.has_value());
    EXPECT_EQ(migrated->size(), 2u);
}

TEST_F(PipelineBinaryCacheTest, StatisticsLineEvery256Pipelines) {
    // Counters are process-wide: run up to just before the next multiple of 256, then one more.
    const Statistics& stats = GetStatistics();
    const u64 done = stats.hits + stats.compiled;
    // With done % 256 at 10 this gives 245 quiet runs, which bring the sum to 255 modulo 256, so
    // one more call reaches the multiple. At 255 it gives 0 and the loop is skipped.
    const u64 before_line = 255 - (done % 256);
    // Plain restores of one saved file keep the disk quiet.
    ::testing::internal::CaptureStdout();
    for (u64 i = 0; i < before_line; ++i) {
        Create();
        // Each Create leaves a live pipeline behind. Dropping it here keeps TearDown's expectation
        // of a single one true; the last pipeline, made after the loop, stays.
        driver_.live_pipelines.erase(reinterpret_cast<u64>(created_.pipeline));
    }
    const std::string quiet = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    Create();
    const std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "Pipeline binary cache: [0-9]+ hits, [0-9]+ compiled, [0-9]+ rejected, "
                          "[0-9]+ saved, [0-9]+ cache errors \\(restore [0-9]+\\.[0-9]{3} ms, "
                          "compile [0-9]+\\.[0-9]{3} ms each\\)\n"));
    // Each Create adds one to either hits or compiled, so the line must have come exactly at the
    // multiple.
    EXPECT_EQ((stats.hits + stats.compiled) % 256, 0u);
}

TEST_F(PipelineBinaryCacheTest, CacheSwitchedOffCreatesPlainly) {
    TestSupport::FreshProcess fresh;
    // The block runs in a child process, so the changed variable and the exit do not touch the
    // other tests. The exit code carries the verdict, since a failed EXPECT in the child would not
    // be seen by the parent. The parent's driver_ makes no pipeline, which is what TearDown then
    // expects.
    EXPECT_EXIT(
        {
            setenv("ZQ_PIPELINE_CACHE", "0", 1);
            const PipelineCreation created = Create();
            const bool plain = driver_.calls == std::vector<std::string>{"create"} &&
                               driver_.creates.at(0).cache == Cache() &&
                               !driver_.creates.at(0).has_flags2;
            std::exit(created.result == VK_SUCCESS && plain && !fs::exists(dir()) &&
                              Delta(before_) == Counters{}
                          ? 0
                          : 1);
        },
        ExitedWithCode(0), "");
}

} // namespace
