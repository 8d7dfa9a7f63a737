#pragma once

// The kernel service: the one thread, "zq:kernel_service", on which every event-queue timer
// completes, with the timer context it runs. The timer context itself stays inside the .cpp files
// (Boost.Asio is a heavy header); timers reach it through event_queue_timers.cpp.

#include <stop_token>

namespace boost::asio {
class io_context;
}

namespace Kernel {

/// Starts the service thread, replacing (stopping and joining) one started before. Called once at
/// start-up by RegisterEventQueueAndAvPlayer; the thread is stopped and joined at normal exit.
void StartKernelService();

/// Body of the service thread: names itself, then, until stopped, sleeps while no timer work was
/// announced and runs the timer context while there is any.
void KernelServiceMain(std::stop_token stop);

/// The process's timer context, created on first use. Waits started on it complete on the service
/// thread only.
boost::asio::io_context& KernelServiceContext();

/// Announces that a wait was started on the timer context, so that the service thread runs it.
/// Safe to call from any thread, also with a queue's mutex held (it takes only the service mutex).
void NotifyKernelServiceWork();

} // namespace Kernel
