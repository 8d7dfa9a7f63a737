#pragma once

// The two page-manager backends and the fault paths that bring CPU accesses of watched pages back
// into the renderer:
//   - SignalImpl applies every protection with host page protection; every fault arrives as
//     SIGSEGV on the faulting thread, through the runtime's fault-handler registry.
//   - UffdImpl write-protects pages through a userfaultfd; a guest write to such a page stops the
//     writer in the kernel while the "zq:Uffd" thread handles the fault and wakes it. Pages that
//     must trap on reads too are made inaccessible with host page protection, so those faults
//     arrive as SIGSEGV as with SignalImpl.
//
// Both register one callback in the fault-handler registry under key 0. The callback and the
// worker reach the renderer through one process-wide fault sink, which the rasterizer sets before
// it builds a backend and clears when it is torn down (then every fault passes on untouched).
//
// The fault paths run inside a signal handler or on the worker while the faulting thread is
// stopped: they take the GPU layer's locks in the order of lock_order.h, and the GPU layer
// touches guest memory only through the memory file's host view, so no thread faults while it
// holds a lock that its own fault path takes.

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include <tsl/robin_set.h>

#include "common/types.h"
#include "video_core/page_manager.h"

namespace VideoCore {

/// What became of a write fault.
enum class WriteFaultResult : u8 {
    Passed = 0,         ///< not ours: the next handler or the fault report takes it
    Taken = 1,          ///< handled; the writer may go on
    TakenUnwatched = 2, ///< handled, and the page had no watcher left, so it was made writable
};

/// Where the fault paths send what they catch (the rasterizer).
class PageFaultSink {
public:
    virtual ~PageFaultSink() = default;
    /// A CPU write hit a watched page. After handling it, a page that carries no watcher is made
    /// read-write again (PageManager::LiftUnwatched), whatever protection it had.
    virtual WriteFaultResult OnWriteFault(u64 address, bool gpu_thread) = 0;
    /// A CPU access of any kind hit an inaccessible page. True when it was taken.
    virtual bool OnReadFault(u64 address, bool gpu_thread) = 0;
    /// Whether the calling thread records GPU work (the command processor or the draw pipe's
    /// record thread), so a read-back may run on it instead of waiting for the command processor.
    virtual bool OnGpuThread() const = 0;
    /// The same for a kernel thread id (the userfaultfd worker acts for a stopped thread).
    virtual bool IsGpuThreadId(s32 tid) const = 0;
};

/// Sets (or, with null, clears) the process-wide sink. Faults see the change at once.
void SetPageFaultSink(PageFaultSink* sink);
PageFaultSink* GetPageFaultSink();

/// The registry callback of both backends: SIGSEGV context (a ucontext_t) and fault address.
/// Non-zero when the fault was taken and the faulting instruction may run again.
u8 PageFaultCallback(void* context, void* fault_address);

class SignalImpl final : public PageManager::Impl {
public:
    /// Registers PageFaultCallback under key 0 (kept when one is registered already).
    SignalImpl();
    void Protect(u64 address, u64 size, PageProtection protection) override;
};

class UffdImpl final : public PageManager::Impl {
public:
    /// Opens and configures the userfaultfd, registers PageFaultCallback and starts "zq:Uffd".
    /// Throws std::runtime_error, after its error line, when the system call or the API handshake
    /// fails; nothing is left behind then.
    UffdImpl();
    /// Stops and joins the worker, then closes the descriptor.
    ~UffdImpl() override;

    void OnMap(u64 address, u64 size) override;
    void OnUnmap(u64 address, u64 size) override;
    void Protect(u64 address, u64 size, PageProtection protection) override;

private:
    void Worker(std::stop_token stop);

    int descriptor = -1;
    std::mutex no_access_lock;
    tsl::robin_set<u64> no_access_pages; ///< made inaccessible by Protect; under the lock
    std::atomic<u64> no_access_count{0}; ///< written under the lock, read without it
    std::jthread worker;                 ///< last: stops first
};

/// Builds the backend that ZQ_UFFD chooses: with a first character '1', UffdImpl (printing
/// "GPU: memory tracking with userfaultfd write-protection"), falling back to SignalImpl when it
/// fails; otherwise SignalImpl. Logs the method chosen.
std::unique_ptr<PageManager::Impl> MakePageTrackingBackend();

} // namespace VideoCore
