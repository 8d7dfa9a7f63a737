// A Vulkan layer for the demo benchmark: it passes every call on and counts, by kind, the commands
// recorded and the work submitted, and at every presentation appends one line of running totals
// to the file named by ZQ_BENCH_COMMAND_COUNTS:
//     present <n> submits <s> command_buffers <c> barrier_calls <b> barriers <i> copies <y>
//     blits <l> clears <r> dispatches <d> renderings <g> draws <w> pipeline_binds <p>
// The benchmark takes the difference of two lines and divides by the presentations between them,
// which gives what one frame issues in the steady state. Counting happens when a command is
// recorded, not when it runs; command buffers are recorded once and submitted once, as zqport and
// the native reference do. Enough for one instance and one device per process.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include "support/vk_layer_chain.h"

namespace {

// Passes Vulkan calls down a layer chain while tallying them, and appends the tallies to a file at
// each presentation. CountedCommand, the hook given to LayerChain::Layer, matches a looked-up
// name, stores the next entry in that command's slot and hands back the counting entry, so a slot
// is filled before its entry can be called. A counting entry first adds to the shared counters,
// then forwards its arguments unchanged; presentation forwards first and then writes the line. One
// macro list produces the slots, the counting entries and the name matching, so these cannot drift
// apart.
enum Counter : size_t {
    Presents,
    // Counts the entries of the submit array, not the calls: one vkQueueSubmit with two
    // VkSubmitInfo adds 2.
    Submits,
    // Taken at submission, unlike the recorded commands: a command buffer recorded once and
    // submitted twice would add 2 here but its draws only once.
    CommandBuffers,
    // One per call, while Barriers takes the entries of its three arrays: a call with 1 memory and
    // 3 image barriers adds 1 here and 4 there.
    BarrierCalls,
    Barriers,
    // One per call, whatever the number of regions; vkCmdUpdateBuffer counts here too, since it
    // moves data into a buffer.
    Copies,
    Blits,
    // Explicit clear commands and vkCmdFillBuffer. A clear done by the load operation of a
    // rendering adds only to Renderings.
    Clears,
    Dispatches,
    Renderings,
    // One per call, so an indirect draw adds 1 whatever its draw count.
    Draws,
    PipelineBinds,
    // Not a kind but the size of both arrays, so it stays last. A new kind goes before it and
    // needs its name at the same position in kCounterNames; a name left out would be a null
    // pointer in WriteTotals.
    CounterCount,
};

// Indexed by Counter, so the order must follow the enum. demo_bench reads the lines back as pairs
// of name and value split at white space, so a name must hold no space, and it looks up "present"
// by that exact word.
constexpr std::array<const char*, CounterCount> kCounterNames{
    "present",     "submits", "command_buffers", "barrier_calls", "barriers",   "copies",
    "blits",       "clears",  "dispatches",      "renderings",    "draws",      "pipeline_binds"};

// Running totals for the life of the process. They are never reset, because the reader subtracts
// one line from another. Atomic, since an application may record command buffers on several
// threads at once.
std::array<std::atomic<unsigned long long>, CounterCount> counters{};
// Guards the appending of a line and the filling of the next-entry slots; the counters do without
// it. It is not recursive, so code holding it must not call WriteTotals or CountedCommand.
std::mutex mutex;

void Add(Counter counter, unsigned long long amount = 1) {
    // Relaxed order is enough: no increment may be lost, but no other data is published through a
    // counter.
    counters[counter].fetch_add(amount, std::memory_order_relaxed);
}

void WriteTotals() {
    const char* path = std::getenv("ZQ_BENCH_COMMAND_COUNTS");
    // Without the variable the layer still counts and forwards, and just writes nothing.
    if (path == nullptr) {
        return;
    }
    // A line is put together by many fprintf calls; the lock keeps presentations from two threads
    // from mixing their pieces.
    const std::scoped_lock lock{mutex};
    // Append mode keeps the lines of earlier presentations, and also those of an earlier run that
    // used the same path.
    std::FILE* file = std::fopen(path, "a");
    // A failed open costs only this line: the totals stay in memory and the next presentation
    // tries again.
    if (file == nullptr) {
        return;
    }
    for (size_t i = 0; i < CounterCount; ++i) {
        // The counters are loaded one after another, so while other threads are recording, a line
        // is not a snapshot of a single moment. The first pair has no leading space: "present 11
        // submits 11".
        std::fprintf(file, "%s%s %llu", i == 0 ? "" : " ", kCounterNames[i], counters[i].load());
    }
    std::fprintf(file, "\n");
    // Closing after each line flushes it, so the lines so far survive a process that ends without
    // normal cleanup.
    std::fclose(file);
}

// Barriers of one vkCmdPipelineBarrier2 call over its three arrays: 1 memory, 0 buffer and 2 image
// barriers give 3. The pointer is read unchecked, as Vulkan requires it to be valid.
unsigned long long DependencyBarriers(const VkDependencyInfo* info) {
    return info->memoryBarrierCount + info->bufferMemoryBarrierCount +
           info->imageMemoryBarrierCount;
}

// Two entries with 1 and 3 command buffers add 2 to Submits and 4 to CommandBuffers. With a count
// of 0, as in a submission that only signals a fence, the pointer is never read and nothing is
// added.
void CountSubmits(uint32_t count, const VkSubmitInfo* submits) {
    for (uint32_t i = 0; i < count; ++i) {
        Add(Submits);
        Add(CommandBuffers, submits[i].commandBufferCount);
    }
}

// The same for the newer structure, whose count field has another name. Overloading on the pointer
// type lets the command list write CountSubmits(n, s) for either kind of submission.
void CountSubmits(uint32_t count, const VkSubmitInfo2* submits) {
    for (uint32_t i = 0; i < count; ++i) {
        Add(Submits);
        Add(CommandBuffers, submits[i].commandBufferInfoCount);
    }
}

// The next layer's (or driver's) entry of each counted command, one slot per name: the caller may
// use the core and the extension name of one command side by side.
#define ZQ_COUNTED_COMMANDS(X)                                                                    \
    X(vkCmdPipelineBarrier, PFN_vkCmdPipelineBarrier,                                             \
      (VkCommandBuffer c, VkPipelineStageFlags s, VkPipelineStageFlags d, VkDependencyFlags f,     \
       uint32_t mc, const VkMemoryBarrier* m, uint32_t bc, const VkBufferMemoryBarrier* b,         \
       uint32_t ic, const VkImageMemoryBarrier* i),                                               \
      (c, s, d, f, mc, m, bc, b, ic, i), Add(BarrierCalls); Add(Barriers, mc + bc + ic))           \
    X(vkCmdPipelineBarrier2, PFN_vkCmdPipelineBarrier2,                                           \
      (VkCommandBuffer c, const VkDependencyInfo* i), (c, i), Add(BarrierCalls);                  \
      Add(Barriers, DependencyBarriers(i)))                                                       \
    X(vkCmdPipelineBarrier2KHR, PFN_vkCmdPipelineBarrier2,                                        \
      (VkCommandBuffer c, const VkDependencyInfo* i), (c, i), Add(BarrierCalls);                  \
      Add(Barriers, DependencyBarriers(i)))                                                       \
    X(vkCmdCopyBuffer, PFN_vkCmdCopyBuffer,                                                       \
      (VkCommandBuffer c, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r),             \
      (c, s, d, n, r), Add(Copies))                                                               \
    X(vkCmdCopyBufferToImage, PFN_vkCmdCopyBufferToImage,                                         \
      (VkCommandBuffer c, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n,                     \
       const VkBufferImageCopy* r),                                                               \
      (c, s, d, l, n, r), Add(Copies))                                                            \
    X(vkCmdCopyImageToBuffer, PFN_vkCmdCopyImageToBuffer,                                         \
      (VkCommandBuffer c, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n,                     \
       const VkBufferImageCopy* r),                                                               \
      (c, s, l, d, n, r), Add(Copies))                                                            \
    X(vkCmdCopyImage, PFN_vkCmdCopyImage,                                                         \
      (VkCommandBuffer c, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,    \
       const VkImageCopy* r),                                                                     \
      (c, s, sl, d, dl, n, r), Add(Copies))                                                       \
    X(vkCmdUpdateBuffer, PFN_vkCmdUpdateBuffer,                                                   \
      (VkCommandBuffer c, VkBuffer b, VkDeviceSize o, VkDeviceSize s, const void* d),             \
      (c, b, o, s, d), Add(Copies))                                                               \
    X(vkCmdFillBuffer, PFN_vkCmdFillBuffer,                                                       \
      (VkCommandBuffer c, VkBuffer b, VkDeviceSize o, VkDeviceSize s, uint32_t d),                \
      (c, b, o, s, d), Add(Clears))                                                               \
    X(vkCmdBlitImage, PFN_vkCmdBlitImage,                                                         \
      (VkCommandBuffer c, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,    \
       const VkImageBlit* r, VkFilter f),                                                         \
      (c, s, sl, d, dl, n, r, f), Add(Blits))                                                     \
    X(vkCmdClearColorImage, PFN_vkCmdClearColorImage,                                             \
      (VkCommandBuffer c, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n,      \
       const VkImageSubresourceRange* r),                                                         \
      (c, i, l, v, n, r), Add(Clears))                                                            \
    X(vkCmdClearAttachments, PFN_vkCmdClearAttachments,                                           \
      (VkCommandBuffer c, uint32_t n, const VkClearAttachment* a, uint32_t rn,                    \
       const VkClearRect* r),                                                                     \
      (c, n, a, rn, r), Add(Clears))                                                              \
    X(vkCmdDispatch, PFN_vkCmdDispatch, (VkCommandBuffer c, uint32_t x, uint32_t y, uint32_t z),  \
      (c, x, y, z), Add(Dispatches))                                                              \
    X(vkCmdDispatchIndirect, PFN_vkCmdDispatchIndirect,                                           \
      (VkCommandBuffer c, VkBuffer b, VkDeviceSize o), (c, b, o), Add(Dispatches))                \
    X(vkCmdBeginRendering, PFN_vkCmdBeginRendering,                                               \
      (VkCommandBuffer c, const VkRenderingInfo* i), (c, i), Add(Renderings))                     \
    X(vkCmdBeginRenderingKHR, PFN_vkCmdBeginRendering,                                            \
      (VkCommandBuffer c, const VkRenderingInfo* i), (c, i), Add(Renderings))                     \
    X(vkCmdBeginRenderPass, PFN_vkCmdBeginRenderPass,                                             \
      (VkCommandBuffer c, const VkRenderPassBeginInfo* i, VkSubpassContents s), (c, i, s),        \
      Add(Renderings))                                                                            \
    X(vkCmdDraw, PFN_vkCmdDraw,                                                                   \
      (VkCommandBuffer c, uint32_t v, uint32_t i, uint32_t fv, uint32_t fi), (c, v, i, fv, fi),   \
      Add(Draws))                                                                                 \
    X(vkCmdDrawIndexed, PFN_vkCmdDrawIndexed,                                                     \
      (VkCommandBuffer c, uint32_t n, uint32_t i, uint32_t fx, int32_t vo, uint32_t fi),          \
      (c, n, i, fx, vo, fi), Add(Draws))                                                          \
    X(vkCmdDrawIndirect, PFN_vkCmdDrawIndirect,                                                   \
      (VkCommandBuffer c, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s), (c, b, o, n, s),   \
      Add(Draws))                                                                                 \
    X(vkCmdDrawIndexedIndirect, PFN_vkCmdDrawIndexedIndirect,                                     \
      (VkCommandBuffer c, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s), (c, b, o, n, s),   \
      Add(Draws))                                                                                 \
    X(vkCmdBindPipeline, PFN_vkCmdBindPipeline,                                                   \
      (VkCommandBuffer c, VkPipelineBindPoint b, VkPipeline p), (c, b, p), Add(PipelineBinds))    \
    X(vkQueueSubmit, PFN_vkQueueSubmit,                                                           \
      (VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f), (q, n, s, f),                    \
      CountSubmits(n, s))                                                                         \
    X(vkQueueSubmit2, PFN_vkQueueSubmit2,                                                         \
      (VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f), (q, n, s, f),                   \
      CountSubmits(n, s))                                                                                          \
    X(vkQueueSubmit2KHR, PFN_vkQueueSubmit2,                                                      \
      (VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f), (q, n, s, f),                   \
      CountSubmits(n, s))

// Presentation ends a frame's line; its result is the caller's.
#define ZQ_COUNTED_RESULT_COMMANDS(X)                                                             \
    X(vkQueuePresentKHR, PFN_vkQueuePresentKHR, (VkQueue q, const VkPresentInfoKHR* i), (q, i))

// The trailing variadic part swallows the parameters, the arguments and the counting statement, so
// this macro fits both lists although the second has no counting column. Each slot stays null
// until CountedCommand fills it.
#define ZQ_NEXT_SLOT(name, type, ...) type next_##name = nullptr;
ZQ_COUNTED_COMMANDS(ZQ_NEXT_SLOT)
ZQ_COUNTED_RESULT_COMMANDS(ZQ_NEXT_SLOT)
#undef ZQ_NEXT_SLOT

// vkQueueSubmit and its kin return the next entry's result; the other counted commands nothing.
#define ZQ_COUNTING_ENTRY(name, type, params, args, ...)                                          \
    VKAPI_ATTR auto VKAPI_CALL Counting_##name params {                                                      \
        __VA_ARGS__;                                                                              \
        return next_##name args;                                                                  \
    }
ZQ_COUNTED_COMMANDS(ZQ_COUNTING_ENTRY)
#undef ZQ_COUNTING_ENTRY

VKAPI_ATTR VkResult VKAPI_CALL Counting_vkQueuePresentKHR(VkQueue queue,
                                                          const VkPresentInfoKHR* info) {
    // Forwarded before counting, so the file is written after the presentation has been queued and
    // does not delay it.
    const VkResult result = next_vkQueuePresentKHR(queue, info);
    // Counts calls whatever their result, so an out-of-date swapchain still adds 1, and a call
    // that presents several swapchains adds 1 as well.
    Add(Presents);
    // Must follow the increment, so that the line includes this presentation: the first reads
    // "present 1". demo_bench takes index 10 as its start, which is "present 11"; in a run of 120
    // presentations it then divides by 109.
    WriteTotals();
    return result;
}

/// The counted commands, intercepted whenever the next layer or driver has them (`next`, kept
/// for passing the call on). The layer above may ask for them at the instance or the device.
PFN_vkVoidFunction CountedCommand(const char* name, PFN_vkVoidFunction next) {
    // A command the next layer or driver lacks must stay absent here too. Returning a counting
    // entry would tell the caller that it exists, and calling it would jump through an empty slot.
    if (next == nullptr) {
        return nullptr;
    }
    // Lookups may come from several threads, and each match writes a slot.
    const std::scoped_lock lock{mutex};
// Expands to one comparison per command, with #command turning the listed name into the string to
// match. The slot is written before the counting entry is returned. Instance and device lookups
// share the slot, so the last one wins, which is why only one device is supported.
#define ZQ_INTERCEPT(command, type, ...)                                                          \
    if (std::strcmp(name, #command) == 0) {                                                       \
        next_##command = reinterpret_cast<type>(next);                                            \
        return reinterpret_cast<PFN_vkVoidFunction>(&Counting_##command);                         \
    }
    // A command added to the first list gets its slot, entry and match at once; one added to the
    // second also needs a hand-written Counting_ function. A name in neither list falls through to
    // `next`, so calls to it do not pass through this file.
    ZQ_COUNTED_COMMANDS(ZQ_INTERCEPT)
    ZQ_COUNTED_RESULT_COMMANDS(ZQ_INTERCEPT)
#undef ZQ_INTERCEPT
    return next;
}

using ThisLayer = LayerChain::Layer<&CountedCommand>;

} // namespace

// The entry points the manifest names; unique names, so that they never resolve to the loader's.
extern "C" {

// C linkage keeps the exported symbol equal to the name the manifest gives as text, so the two
// must be renamed together.
VK_LAYER_EXPORT PFN_vkVoidFunction VKAPI_CALL ZqCommandCountGetInstanceProcAddr(VkInstance instance,
                                                                                const char* name) {
    return ThisLayer::GetInstanceProc(instance, name);
}

// Uses the same ThisLayer as the instance lookup, so a command gets the same counting entry
// whichever way it is looked up.
VK_LAYER_EXPORT PFN_vkVoidFunction VKAPI_CALL ZqCommandCountGetDeviceProcAddr(VkDevice device,
                                                                              const char* name) {
    return ThisLayer::GetDeviceProc(device, name);
}

} // extern "C"
