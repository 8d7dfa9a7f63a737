// The signal and userfaultfd backends and their fault paths (see page_manager_backends.h).

#include "video_core/page_manager_backends.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/error.h"
#include "common/logging/log.h"
#include "common/scope_timers.h"
#include "common/thread.h"
#include "core/fault/fault_handler_registry.h"
#include "core/memory/memory_manager.h"
#include "video_core/lock_order.h"
#include "video_core/memory_tracking_statistics.h"

namespace VideoCore {

namespace {

std::atomic<PageFaultSink*> fault_sink{nullptr};

/// Thread id, write-protect handling of unpopulated and shared-memory pages, and the exact fault
/// address. Without the last the kernel reports the faulting page's start, and the image
/// invalidation, which tells a write into an image's bytes from one that only grazes a page the
/// image shares, would take a write into an image for a graze and keep the image's stale
/// contents. Every kernel with the unpopulated-page handling (6.4) has exact addresses (5.18).
constexpr u64 UffdFeatures = 0x3100 | UFFD_FEATURE_EXACT_ADDRESS;
constexpr u8 UffdEventPageFault = 0x12;

void RegisterFaultCallback() {
    Core::GetFaultHandlerRegistry().Add(Core::FaultHandlerRegistry::List::Fault,
                                        &PageFaultCallback, 0);
}

} // namespace

MemoryTrackingStatistics& GetMemoryTrackingStatistics() {
    static MemoryTrackingStatistics statistics;
    return statistics;
}

void SetPageFaultSink(PageFaultSink* sink) {
    fault_sink.store(sink, std::memory_order_release);
}

PageFaultSink* GetPageFaultSink() {
    return fault_sink.load(std::memory_order_acquire);
}

u8 PageFaultCallback(void* context, void* fault_address) {
    PageFaultSink* const sink = GetPageFaultSink();
    if (sink == nullptr) {
        return 0;
    }
    MemoryTrackingStatistics& statistics = GetMemoryTrackingStatistics();
    const u64 address = reinterpret_cast<u64>(fault_address);
    const bool gpu_thread = sink->OnGpuThread();
    if (gpu_thread) {
        statistics.gpu_thread_faults.fetch_add(1, std::memory_order_relaxed);
    }
    const auto* state = static_cast<const ucontext_t*>(context);
    const bool write = (state->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    if (!write) {
        statistics.read_faults.fetch_add(1, std::memory_order_relaxed);
        const Common::GatedStatTimer timer{statistics.read_fault_ns};
        return sink->OnReadFault(address, gpu_thread) ? 1 : 0;
    }
    statistics.write_faults.fetch_add(1, std::memory_order_relaxed);
    const Common::GatedStatTimer timer{statistics.write_fault_ns};
    return sink->OnWriteFault(address, gpu_thread) == WriteFaultResult::Passed ? 0 : 1;
}

SignalImpl::SignalImpl() {
    RegisterFaultCallback();
}

void SignalImpl::Protect(u64 address, u64 size, PageProtection protection) {
    ASSERT_MSG(protection != PageProtection::Write,
               "Attempted to protect region as write-only which is not a valid permission");
    Core::MemoryManager::Instance().ProtectRange(address, size, static_cast<u32>(protection));
}

UffdImpl::UffdImpl() {
    descriptor = static_cast<int>(
        syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (descriptor == -1) {
        LOG_ERROR(Common_Memory, "userfaultfd syscall failed: {}, falling back to signal implementation",
                  Common::GetErrnoMessage());
        throw std::runtime_error("userfaultfd unavailable");
    }
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UffdFeatures;
    if (ioctl(descriptor, UFFDIO_API, &api) != 0) {
        LOG_ERROR(Common_Memory, "uffdio_api call failed: {}, falling back to signal implementation",
                  Common::GetErrnoMessage());
        close(descriptor);
        throw std::runtime_error("userfaultfd API refused");
    }
    RegisterFaultCallback();
    worker = std::jthread{[this](std::stop_token stop) { Worker(stop); }};
    std::printf("GPU: memory tracking with userfaultfd write-protection\n");
    std::fflush(stdout);
}

UffdImpl::~UffdImpl() {
    {
        std::scoped_lock lock{no_access_lock};
        no_access_pages.clear();
        no_access_count.store(0, std::memory_order_relaxed);
    }
    worker.request_stop();
    if (worker.joinable()) {
        worker.join();
    }
    close(descriptor);
}

void UffdImpl::OnMap(u64 address, u64 size) {
    uffdio_register registration{};
    registration.range = {address, size};
    registration.mode = UFFDIO_REGISTER_MODE_WP;
    if (ioctl(descriptor, UFFDIO_REGISTER, &registration) != 0) {
        LOG_ERROR(Common_Memory, "Uffdio register {:#x}+{:#x} failed: {}", address, size,
                  Common::GetErrnoMessage());
    }
}

void UffdImpl::OnUnmap(u64 address, u64 size) {
    uffdio_range range{address, size};
    ioctl(descriptor, UFFDIO_UNREGISTER, &range);
}

void UffdImpl::Protect(u64 address, u64 size, PageProtection protection) {
    ASSERT_MSG(protection != PageProtection::Write,
               "Attempted to protect region as write-only which is not a valid permission");
    Core::MemoryManager& memory = Core::MemoryManager::Instance();
    const u64 first = address >> TrackedPageBits;
    const u64 end = (address + size + TrackedPageSize - 1) >> TrackedPageBits;
    if (protection == PageProtection::None) {
        // Read watchers: only page protection traps reads.
        memory.ProtectRange(address, size, 0);
        const LockOrder::Scope order{LockOrder::NoAccess};
        std::scoped_lock lock{no_access_lock};
        for (u64 page = first; page < end; ++page) {
            no_access_pages.insert(page);
        }
        no_access_count.store(no_access_pages.size(), std::memory_order_relaxed);
        return;
    }
    if (no_access_count.load(std::memory_order_relaxed) != 0) {
        const LockOrder::Scope order{LockOrder::NoAccess};
        std::scoped_lock lock{no_access_lock};
        u64 erased = 0;
        for (u64 page = first; page < end; ++page) {
            erased += no_access_pages.erase(page);
        }
        no_access_count.store(no_access_pages.size(), std::memory_order_relaxed);
        if (erased != 0) {
            memory.ProtectRange(address, size, 3);
        }
    }
    uffdio_writeprotect writeprotect{};
    writeprotect.range = {address, size};
    // Removing the protection wakes nobody: the worker wakes the faulting page when done.
    writeprotect.mode = protection == PageProtection::Read ? UFFDIO_WRITEPROTECT_MODE_WP
                                                           : UFFDIO_WRITEPROTECT_MODE_DONTWAKE;
    if (ioctl(descriptor, UFFDIO_WRITEPROTECT, &writeprotect) != 0) {
        LOG_ERROR(Common_Memory, "Uffdio writeprotect {:#x}+{:#x} failed: {}", address, size,
                  Common::GetErrnoMessage());
    }
}

void UffdImpl::Worker(std::stop_token stop) {
    Common::SetCurrentThreadName("zq:Uffd");
    MemoryTrackingStatistics& statistics = GetMemoryTrackingStatistics();
    while (!stop.stop_requested()) {
        pollfd poller{descriptor, POLLIN, 0};
        if (poll(&poller, 1, 100) <= 0 || (poller.revents & POLLIN) == 0) {
            continue;
        }
        uffd_msg message{};
        if (read(descriptor, &message, sizeof(message)) != sizeof(message) ||
            message.event != UffdEventPageFault) {
            continue;
        }
        const u64 address = message.arg.pagefault.address;
        const u64 page = address & ~(TrackedPageSize - 1);
        PageFaultSink* const sink = GetPageFaultSink();
        WriteFaultResult result = WriteFaultResult::Passed;
        if (sink != nullptr) {
            // The stopped writer may be the command processor or the record thread: then this
            // thread runs any read-back for it instead of waiting for it.
            const bool gpu_thread =
                sink->IsGpuThreadId(static_cast<s32>(message.arg.pagefault.feat.ptid));
            statistics.write_faults.fetch_add(1, std::memory_order_relaxed);
            const Common::GatedStatTimer timer{statistics.write_fault_ns};
            result = sink->OnWriteFault(address, gpu_thread);
        }
        if (result == WriteFaultResult::Passed) {
            // Torn down, or the page left the GPU-mapped ranges while still write-protected:
            // nothing watches it any more. The write protection is only ours (the guest's own
            // protection is host page protection), and a write fault here has no other handler
            // to go to, so lifting it is the only way the writer ever goes on.
            if (sink != nullptr) {
                LOG_WARNING(Common_Memory,
                            "Write fault at {:#x} outside the tracked memory; page made writable",
                            address);
            }
            Protect(page, TrackedPageSize, PageProtection::ReadWrite);
        }
        uffdio_range wake{page, TrackedPageSize};
        ioctl(descriptor, UFFDIO_WAKE, &wake);
    }
}

std::unique_ptr<PageManager::Impl> MakePageTrackingBackend() {
    const char* uffd = std::getenv("ZQ_UFFD");
    if (uffd != nullptr && uffd[0] == '1') {
        try {
            auto backend = std::make_unique<UffdImpl>();
            LOG_INFO(Config, "Memory tracking method: userfaultfd");
            return backend;
        } catch (const std::runtime_error&) {
            // Logged by the backend; page protection serves instead.
        }
    }
    LOG_INFO(Config, "Memory tracking method: signals");
    return std::make_unique<SignalImpl>();
}

} // namespace VideoCore
