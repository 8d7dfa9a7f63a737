#include "core/libraries/kernel/kernel_service.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "common/logging/log.h"
#include "common/thread.h"
#include "common/types.h"

namespace Kernel {

namespace {

class KernelService {
public:
    ~KernelService() {
        // Joined here, while the timer context it runs still exists.
        Stop();
    }

    boost::asio::io_context& Context() { return context_; }

    void Start() {
        // The first thread runs the context only once a wait is announced (announcements made
        // before it started are still counted). A thread stopped in the middle of a run may have
        // left waits behind: its replacement runs the context at once.
        const bool replacing = thread_.joinable();
        Stop();
        if (replacing) {
            std::scoped_lock guard{mutex_};
            pending_.store(1);
        }
        thread_ = std::jthread{KernelServiceMain};
    }

    void Notify() {
        std::scoped_lock guard{mutex_};
        pending_.fetch_add(1);
        cv_.notify_one();
    }

    void Run(std::stop_token stop) {
        // A periodic timer keeps the context busy for ever: a stop request must end the run too.
        std::stop_callback stop_run{stop, [this] { context_.stop(); }};
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock{mutex_};
                cv_.wait(lock, stop, [this] { return pending_.load() != 0; });
            }
            if (stop.stop_requested()) {
                return;
            }
            // The count is reset before the run, not after it: a wait started while the run is
            // ending raises the count again and is served by the next pass.
            pending_.exchange(0);
            context_.restart();
            // A stop request that came since the test above has had its stop of the context undone
            // by the restart: look again, or the run would last as long as any periodic timer.
            if (stop.stop_requested()) {
                return;
            }
            boost::system::error_code error;
            context_.run(error);
            if (error) {
                throw boost::system::system_error{error};
            }
        }
    }

private:
    void Stop() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

    boost::asio::io_context context_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::atomic<u32> pending_{0};
    std::jthread thread_;
};

KernelService& Service() {
    static KernelService service;
    return service;
}

} // namespace

void StartKernelService() {
    Service().Start();
}

void KernelServiceMain(std::stop_token stop) {
    Common::SetCurrentThreadName("zq:kernel_service");
    try {
        Service().Run(std::move(stop));
    } catch (const std::exception& e) {
        LOG_CRITICAL(Kernel_Event, "Kernel service failed: {}", e.what());
        throw;
    }
}

boost::asio::io_context& KernelServiceContext() {
    return Service().Context();
}

void NotifyKernelServiceWork() {
    Service().Notify();
}

} // namespace Kernel
