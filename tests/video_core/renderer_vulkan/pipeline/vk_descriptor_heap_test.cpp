// The descriptor heap on the machine's device with counting wrappers at the dispatcher: sets are
// allocated 32 per call and layout; an exhausted pool (its capacity emulated by the wrapper) is
// replaced by a new pool while the GPU, held by a host timeline, has not passed the oldest retired
// tick, and by that pool, reset, once it has; every pool switch empties the other layouts' lists;
// destruction waits for each retired tick before destroying its pool, oldest first.

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using namespace SchedulerTest;

/// Wrappers around the heap's pool entry points. The allocation wrapper emulates a pool that
/// holds `capacity` sets and can be told to fail with chosen results.
struct PoolSpy {
    struct Allocation {
        VkDescriptorPool pool;
        u32 count;
        VkResult result;
    };
    struct Destruction {
        VkDescriptorPool pool;
        u64 gpu_tick; ///< the master semaphore's device counter at that moment
    };

    static inline u32 capacity = 1u << 30;
    static inline std::map<VkDescriptorPool, u32> used;
    static inline std::deque<VkResult> forced;
    static inline std::vector<Allocation> allocations;
    static inline std::vector<VkDescriptorPool> created;
    static inline std::vector<VkDescriptorPool> resets;
    static inline std::vector<Destruction> destructions;
    static inline VkSemaphore timeline = VK_NULL_HANDLE;
    static inline HostTimeline* gate = nullptr;
    static inline u64 gate_value_on_wait = 0;
    static inline int waits = 0;

    static inline PFN_vkAllocateDescriptorSets real_allocate = nullptr;
    static inline PFN_vkCreateDescriptorPool real_create = nullptr;
    static inline PFN_vkResetDescriptorPool real_reset = nullptr;
    static inline PFN_vkDestroyDescriptorPool real_destroy = nullptr;
    static inline PFN_vkWaitSemaphores real_wait = nullptr;
    static inline PFN_vkGetSemaphoreCounterValue real_counter = nullptr;

    static VkResult VKAPI_CALL Allocate(VkDevice device, const VkDescriptorSetAllocateInfo* info,
                                        VkDescriptorSet* sets) {
        VkResult result = VK_SUCCESS;
        if (!forced.empty()) {
            result = forced.front();
            forced.pop_front();
        } else if (used[info->descriptorPool] + info->descriptorSetCount > capacity) {
            result = VK_ERROR_OUT_OF_POOL_MEMORY;
        } else {
            result = real_allocate(device, info, sets);
            used[info->descriptorPool] += info->descriptorSetCount;
        }
        allocations.push_back({info->descriptorPool, info->descriptorSetCount, result});
        return result;
    }
    static VkResult VKAPI_CALL Create(VkDevice device, const VkDescriptorPoolCreateInfo* info,
                                      const VkAllocationCallbacks* callbacks,
                                      VkDescriptorPool* pool) {
        const VkResult result = real_create(device, info, callbacks, pool);
        created.push_back(*pool);
        return result;
    }
    static VkResult VKAPI_CALL Reset(VkDevice device, VkDescriptorPool pool,
                                     VkDescriptorPoolResetFlags flags) {
        resets.push_back(pool);
        used[pool] = 0;
        return real_reset(device, pool, flags);
    }
    static void VKAPI_CALL Destroy(VkDevice device, VkDescriptorPool pool,
                                   const VkAllocationCallbacks* callbacks) {
        u64 value = 0;
        real_counter(device, timeline, &value);
        destructions.push_back({pool, value});
        real_destroy(device, pool, callbacks);
    }
    /// A wait on the master semaphore lets the GPU go on (it is held by the gate) first.
    static VkResult VKAPI_CALL Wait(VkDevice device, const VkSemaphoreWaitInfo* info, u64 timeout) {
        waits += 1;
        if (gate != nullptr && gate_value_on_wait != 0) {
            gate->Signal(gate_value_on_wait);
        }
        return real_wait(device, info, timeout);
    }

    static void Clear() {
        capacity = 1u << 30;
        used.clear();
        forced.clear();
        allocations.clear();
        created.clear();
        resets.clear();
        destructions.clear();
        gate = nullptr;
        gate_value_on_wait = 0;
        waits = 0;
    }
};

/// Installs the pool spies for its lifetime.
class ScopedPoolSpy {
public:
    explicit ScopedPoolSpy(Vulkan::Scheduler& scheduler) {
        PoolSpy::Clear();
        PoolSpy::timeline = scheduler.GetMasterSemaphore().Handle();
        PoolSpy::real_allocate = allocate.Original();
        PoolSpy::real_create = create.Original();
        PoolSpy::real_reset = reset.Original();
        PoolSpy::real_destroy = destroy.Original();
        PoolSpy::real_wait = wait.Original();
        PoolSpy::real_counter = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue;
    }

private:
    ScopedEntry<PFN_vkAllocateDescriptorSets> allocate{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets, &PoolSpy::Allocate};
    ScopedEntry<PFN_vkCreateDescriptorPool> create{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool, &PoolSpy::Create};
    ScopedEntry<PFN_vkResetDescriptorPool> reset{VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool,
                                                 &PoolSpy::Reset};
    ScopedEntry<PFN_vkDestroyDescriptorPool> destroy{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyDescriptorPool, &PoolSpy::Destroy};
    ScopedEntry<PFN_vkWaitSemaphores> wait{VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores,
                                           &PoolSpy::Wait};
};

/// A descriptor-set layout of one storage buffer.
class Layout {
public:
    explicit Layout(vk::Device device_) : device{device_} {
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        const vk::DescriptorSetLayoutCreateInfo info{{}, binding};
        EXPECT_EQ(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout(
                      device, reinterpret_cast<const VkDescriptorSetLayoutCreateInfo*>(&info),
                      nullptr, &handle),
                  VK_SUCCESS);
    }
    ~Layout() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyDescriptorSetLayout(device, handle, nullptr);
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    vk::DescriptorSetLayout Handle() const { return handle; }

private:
    vk::Device device;
    VkDescriptorSetLayout handle = VK_NULL_HANDLE;
};

std::size_t CallsSince(std::size_t mark) {
    return PoolSpy::allocations.size() - mark;
}

/// Commits `count` sets of `layout`; expects them all distinct.
void CommitMany(Vulkan::DescriptorHeap& heap, const Layout& layout, int count) {
    std::set<VkDescriptorSet> seen;
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(seen.insert(heap.Commit(layout.Handle())).second) << "set " << i;
    }
}

TEST(DescriptorHeap, AllocatesPerLayoutAndRecyclesPoolsByTick) {
    Vulkan::Instance& instance = SharedInstance();
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Semaphore& master = scheduler.GetMasterSemaphore();
    HostTimeline gate{instance};
    const Layout a{device};
    const Layout b{device};
    {
        ScopedPoolSpy spy{scheduler};
        PoolSpy::capacity = 64;
        Vulkan::DescriptorHeap heap{device, &master};
        ASSERT_EQ(PoolSpy::created.size(), 1u);
        const VkDescriptorPool p0 = PoolSpy::created[0];
        EXPECT_EQ(VkDescriptorPool{heap.CurrentPool()}, p0);

        // A layout's first commit allocates 32 sets in one call; the next 31 allocate nothing.
        CommitMany(heap, a, 32);
        ASSERT_EQ(PoolSpy::allocations.size(), 1u);
        EXPECT_EQ(PoolSpy::allocations[0].count, 32u);
        EXPECT_EQ(PoolSpy::allocations[0].pool, p0);
        heap.Commit(a.Handle());
        EXPECT_EQ(PoolSpy::allocations.size(), 2u) << "the 33rd commit allocates again";

        // The pool is full (64 sets): B's first commit retires it at tick 1, which the GPU has
        // not reached, so a new pool serves, and A's 31 listed sets are dropped.
        std::size_t mark = PoolSpy::allocations.size();
        EXPECT_EQ(master.CurrentTick(), 1u);
        heap.Commit(b.Handle());
        ASSERT_EQ(CallsSince(mark), 2u);
        EXPECT_EQ(PoolSpy::allocations[mark].result, VK_ERROR_OUT_OF_POOL_MEMORY);
        ASSERT_EQ(PoolSpy::created.size(), 2u);
        const VkDescriptorPool p1 = PoolSpy::created[1];
        EXPECT_EQ(PoolSpy::allocations[mark + 1].pool, p1);
        EXPECT_EQ(PoolSpy::allocations[mark + 1].result, VK_SUCCESS);
        EXPECT_TRUE(PoolSpy::resets.empty());
        EXPECT_EQ(heap.RetiredPoolCount(), 1u);
        mark = PoolSpy::allocations.size();
        heap.Commit(a.Handle());
        EXPECT_EQ(CallsSince(mark), 1u) << "the other layout's list was emptied";
        mark = PoolSpy::allocations.size();
        CommitMany(heap, b, 31);
        EXPECT_EQ(CallsSince(mark), 0u) << "the layout being bound keeps 31 fresh sets";

        // Tick 1 is submitted but held by the gate: exhausting the second pool still creates one.
        scheduler.SetPreSubmitHook(gate.WaitHook(1));
        Vulkan::SubmitInfo submit{};
        scheduler.SubmitExecution(submit);
        EXPECT_EQ(master.CurrentTick(), 2u);
        CommitMany(heap, a, 31);
        mark = PoolSpy::allocations.size();
        heap.Commit(a.Handle());
        ASSERT_EQ(PoolSpy::created.size(), 3u);
        const VkDescriptorPool p2 = PoolSpy::created[2];
        EXPECT_EQ(PoolSpy::allocations.back().pool, p2);
        EXPECT_TRUE(PoolSpy::resets.empty());
        EXPECT_EQ(heap.RetiredPoolCount(), 2u);

        // Once the GPU has passed tick 1, the oldest pool is reset and reused.
        gate.Signal(1);
        scheduler.Wait(1);
        CommitMany(heap, a, 31);
        heap.Commit(a.Handle()); // p2 now holds 64
        CommitMany(heap, a, 31);
        mark = PoolSpy::allocations.size();
        heap.Commit(a.Handle());
        EXPECT_EQ(PoolSpy::created.size(), 3u) << "no new pool";
        ASSERT_EQ(PoolSpy::resets.size(), 1u);
        EXPECT_EQ(PoolSpy::resets[0], p0);
        EXPECT_EQ(VkDescriptorPool{heap.CurrentPool()}, p0);
        EXPECT_EQ(PoolSpy::allocations.back().pool, p0);
        EXPECT_EQ(PoolSpy::allocations.back().result, VK_SUCCESS);
        EXPECT_EQ(heap.RetiredPoolCount(), 2u); // p1 and p2, both at tick 2

        // Tick 2 is submitted and held; destruction must wait for it before destroying p1 and p2.
        scheduler.SetPreSubmitHook(gate.WaitHook(2));
        scheduler.SubmitExecution(submit);
        PoolSpy::gate = &gate;
        PoolSpy::gate_value_on_wait = 2;
        PoolSpy::destructions.clear();
        PoolSpy::waits = 0;
        // The heap goes out of scope here.
    }
    ASSERT_EQ(PoolSpy::destructions.size(), 3u);
    EXPECT_EQ(PoolSpy::destructions[0].pool, PoolSpy::created[0]) << "the current pool first";
    EXPECT_EQ(PoolSpy::destructions[1].pool, PoolSpy::created[1]) << "then the oldest retired";
    EXPECT_EQ(PoolSpy::destructions[2].pool, PoolSpy::created[2]);
    EXPECT_GE(PoolSpy::destructions[1].gpu_tick, 2u);
    EXPECT_GE(PoolSpy::destructions[2].gpu_tick, 2u);
    EXPECT_GE(PoolSpy::waits, 1);
    scheduler.SetPreSubmitHook({});
    scheduler.Finish();
}

TEST(DescriptorHeap, DestructionDoesNotWaitForATickNeverSubmitted) {
    Vulkan::Instance& instance = SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    const Layout a{instance.GetDevice()};
    {
        ScopedPoolSpy spy{scheduler};
        PoolSpy::capacity = 32;
        Vulkan::DescriptorHeap heap{instance.GetDevice(), &scheduler.GetMasterSemaphore()};
        CommitMany(heap, a, 33);
        EXPECT_EQ(heap.RetiredPoolCount(), 1u);
    }
    EXPECT_EQ(PoolSpy::destructions.size(), 2u);
    EXPECT_EQ(PoolSpy::waits, 0);
    scheduler.Finish();
}

void CommitWith(std::vector<VkResult> results, u32 capacity) {
    Vulkan::Instance& instance = SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    const Layout a{instance.GetDevice()};
    ScopedPoolSpy spy{scheduler};
    PoolSpy::capacity = capacity;
    PoolSpy::forced.assign(results.begin(), results.end());
    Vulkan::DescriptorHeap heap{instance.GetDevice(), &scheduler.GetMasterSemaphore()};
    heap.Commit(a.Handle());
    std::_Exit(0);
}

TEST(DescriptorHeapDeathTest, AllocationFailuresStopWithTheirMessages) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CommitWith({VK_ERROR_OUT_OF_DEVICE_MEMORY}, 1024), ::testing::ExitedWithCode(23),
                "Unexpected error during descriptor set allocation: ErrorOutOfDeviceMemory");
    EXPECT_EXIT(CommitWith({VK_ERROR_FRAGMENTED_POOL, VK_ERROR_OUT_OF_POOL_MEMORY}, 1024),
                ::testing::ExitedWithCode(23),
                "Unexpected error during descriptor set allocation ErrorOutOfPoolMemory");
    EXPECT_EXIT(CommitWith({VK_ERROR_FRAGMENTED_POOL}, 1024), ::testing::ExitedWithCode(0), "");
}

} // namespace
