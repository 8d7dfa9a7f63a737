#pragma once

// A point in a background job that holds its worker until the test opens it, so a test decides
// what is queued, running or finished. Test tree only.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/hang_guard.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compiler.h"

namespace PipelineCacheTest {

class JobGate {
public:
    JobGate() = default;
    /// Opens the gate and waits until every worker it held has left it.
    ~JobGate() {
        Open();
        std::unique_lock lock{mutex};
        condition.wait(lock, [this] { return inside == 0; });
    }
    JobGate(const JobGate&) = delete;
    JobGate& operator=(const JobGate&) = delete;

    /// Blocks the calling worker until Open.
    void Hold() {
        std::unique_lock lock{mutex};
        entered = true;
        ++inside;
        condition.notify_all();
        condition.wait(lock, [this] { return open; });
        --inside;
        condition.notify_all();
    }
    /// A job that holds the worker that takes it.
    Vulkan::AsyncCompiler::Job Job() {
        return [this] { Hold(); };
    }
    /// Returns once a worker holds at the gate.
    void WaitEntered() {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(condition.wait_for(lock, TestSupport::kHangGuard, [this] { return entered; }));
    }
    void Open() {
        std::scoped_lock lock{mutex};
        open = true;
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool open = false;
    int inside = 0;
};

} // namespace PipelineCacheTest
