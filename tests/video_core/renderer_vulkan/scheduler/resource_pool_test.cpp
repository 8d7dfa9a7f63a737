// Tick-tracked pools: the slot order of AcquireSlot against a scripted device counter, the
// command pool's growth and buffer names (seen by a naming spy at the dispatcher) while the GPU
// is held, and descriptor-pool creation for the descriptor heap.

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

using namespace SchedulerTest;

/// The master semaphore's device counter, scripted by the test.
struct FakeCounter {
    // Static because a Vulkan entry point is a bare function pointer with no room for a test
    // object. The values outlive a test, so they are reset before use.
    static inline std::atomic<u64> value{0};
    static inline std::atomic<int> reads{0};
    static VkResult VKAPI_CALL Read(VkDevice, VkSemaphore, u64* out) {
        reads += 1;
        *out = value;
        return VK_SUCCESS;
    }
};

class RecordingPool final : public Vulkan::ResourcePool {
public:
    explicit RecordingPool(Vulkan::Semaphore* semaphore) : ResourcePool{semaphore, 4} {}
    std::vector<std::pair<u64, u64>> allocations;

protected:
    // Only notes the request and creates nothing. The range is half-open: {0, 4} stands for slots
    // 0 to 3.
    void Allocate(u64 first, u64 end) override { allocations.emplace_back(first, end); }
};

TEST(ResourcePool, AcquireSlotSearchesFromTheHintAndRefreshesOnlyWhenNothingIsFree) {
    Vulkan::Instance& instance = SharedInstance();
    // Declared before the semaphore and the pool, so reverse destruction puts the real entry back
    // only after both are gone.
    ScopedEntry<PFN_vkGetSemaphoreCounterValue> fake{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue, &FakeCounter::Read};
    FakeCounter::value = 0;
    FakeCounter::reads = 0;
    Vulkan::Semaphore semaphore{instance};
    RecordingPool pool{&semaphore};

    struct Step {
        u64 device_counter;
        bool next_tick; ///< a submission happened before this acquisition
        u64 slot;
        int reads; ///< device counter reads made by this acquisition
        u64 slot_count;
        const char* what;
    };
    // The rows build on each other. Slot 0 is taken at tick 1 and slots 1 to 3 at tick 2. In the
    // fifth row the device reaches 1, which frees slot 0, and it is taken again at tick 2. In the
    // sixth row all four slots wait for tick 2 while the device is still at 1, so the pool grows.
    // Once a refresh sees 2, slots 0, 1 and 2 come back in turn.
    const std::array<Step, 12> steps{{
        {0, false, 0, 1, 4, "an empty pool refreshes, then grows by 4"},
        {0, true, 1, 0, 4, "a never-used slot at the hint"},
        {0, false, 2, 0, 4, "next from the hint"},
        {1, false, 3, 0, 4, "free at the hint: the device is not asked"},
        {1, false, 0, 1, 4, "wrapped hint busy by the known tick: refresh, equal tick reusable"},
        {1, true, 4, 1, 8, "nothing free after refreshing: grow by 4, take the first new slot"},
        {2, false, 5, 0, 8, "a new slot at the hint before the device-done slot 0"},
        {2, false, 6, 0, 8, "hint moves on"},
        {2, false, 7, 0, 8, "hint wraps after the last slot"},
        {2, true, 0, 1, 8, "slot 0 done on the device: found after a refresh"},
        {2, false, 1, 0, 8, "known done now: no refresh"},
        {2, false, 2, 0, 8, "the next known-done slot"},
    }};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        FakeCounter::value = step.device_counter;
        if (step.next_tick) {
            semaphore.NextTick();
        }
        // Sampled after NextTick, so the difference covers the reads of AcquireSlot alone.
        const int reads_before = FakeCounter::reads;
        EXPECT_EQ(pool.AcquireSlot(), step.slot);
        EXPECT_EQ(FakeCounter::reads - reads_before, step.reads);
        EXPECT_EQ(pool.SlotCount(), step.slot_count);
    }
    EXPECT_EQ(pool.allocations, (std::vector<std::pair<u64, u64>>{{0, 4}, {4, 8}}));
}

struct NameSpy {
    static inline std::mutex mutex;
    static inline std::vector<std::pair<VkObjectType, std::string>> names;
    // Name calls this without a check, so it has to be set before any object is named while the
    // spy is installed.
    static inline PFN_vkSetDebugUtilsObjectNameEXT real = nullptr;
    static VkResult VKAPI_CALL Name(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
        {
            // The lock covers only the list and is released before the driver is called. The text
            // is copied because the caller's pointer need only be valid during the call.
            std::scoped_lock lock{mutex};
            names.emplace_back(info->objectType, info->pObjectName);
        }
        return real(device, info);
    }
    static std::vector<std::string> Of(VkObjectType type) {
        std::scoped_lock lock{mutex};
        std::vector<std::string> result;
        for (const auto& [object_type, name] : names) {
            if (object_type == type) {
                result.push_back(name);
            }
        }
        return result;
    }
};

TEST(CommandPool, GrowsTo8NamedSlotsWhenFourSubmissionsAreInFlight) {
    Vulkan::Instance& instance = SharedInstance();
    ASSERT_TRUE(Vulkan::IsObjectNamingAvailable());
    ScopedEntry<PFN_vkSetDebugUtilsObjectNameEXT> spy{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT, &NameSpy::Name};
    NameSpy::real = spy.Original();
    NameSpy::names.clear();
    // Declared outside the block so that it outlives the scheduler, whose submissions wait on this
    // semaphore.
    HostTimeline gate{instance};
    {
        Vulkan::Scheduler scheduler{instance, true};
        EXPECT_EQ(NameSpy::Of(VK_OBJECT_TYPE_COMMAND_POOL),
                  std::vector<std::string>{"CommandPool"});
        const std::vector<std::string> first_four{
            "CommandPool: Command Buffer 0", "CommandPool: Command Buffer 1",
            "CommandPool: Command Buffer 2", "CommandPool: Command Buffer 3"};
        EXPECT_EQ(NameSpy::Of(VK_OBJECT_TYPE_COMMAND_BUFFER), first_four);

        scheduler.SetPreSubmitHook(gate.WaitHook(1)); // the GPU finishes nothing until released
        // The scheduler already holds slot 0 after construction, and each submission moves it on
        // to another buffer. Three submissions bring it to slot 3, still within the first four.
        // The fourth needs a fifth buffer while none has finished, so the pool grows to eight.
        for (int submission = 1; submission <= 4; ++submission) {
            Vulkan::SubmitInfo info{};
            scheduler.SubmitExecution(info);
            if (submission == 3) {
                EXPECT_EQ(NameSpy::Of(VK_OBJECT_TYPE_COMMAND_BUFFER), first_four);
            }
        }
        std::vector<std::string> all_eight = first_four;
        for (int slot = 4; slot < 8; ++slot) {
            all_eight.push_back("CommandPool: Command Buffer " + std::to_string(slot));
        }
        EXPECT_EQ(NameSpy::Of(VK_OBJECT_TYPE_COMMAND_BUFFER), all_eight);

        // Has to come before Finish, which would otherwise wait for submissions that cannot
        // complete. One signal releases all four, as a timeline semaphore satisfies every wait for
        // a value it has reached.
        gate.Signal(1);
        scheduler.SetPreSubmitHook({});
        scheduler.Finish();
        EXPECT_EQ(NameSpy::Of(VK_OBJECT_TYPE_COMMAND_BUFFER).size(), 8u)
            << "finished slots are reused, not grown";
    }
}

TEST(DescriptorPool, CreationReplacesTheCurrentPoolAndLeavesTheOldOneToTheHeap) {
    Vulkan::Instance& instance = SharedInstance();
    const std::array<vk::DescriptorPoolSize, 2> sizes{
        vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64},
        vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, 32}};
    Vulkan::DescriptorPoolState state{instance.GetDevice(), 16, sizes, {}};
    Vulkan::CreateDescriptorPool(state);
    // Kept because the next creation overwrites `current_pool`, and the handle would then be lost.
    const vk::DescriptorPool first = state.current_pool;
    ASSERT_TRUE(first);
    Vulkan::CreateDescriptorPool(state);
    EXPECT_TRUE(state.current_pool);
    EXPECT_NE(state.current_pool, first);
    // Neither the state nor the second creation has destroyed a pool, so the test frees both by
    // hand, each exactly once.
    for (const vk::DescriptorPool pool : {first, state.current_pool}) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyDescriptorPool(instance.GetDevice(), pool, nullptr);
    }
}

} // namespace
