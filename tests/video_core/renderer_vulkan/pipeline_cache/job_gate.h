#pragma once

// A point in a background job that holds its worker until the test opens it, so a test decides
// what is queued, running or finished. Test tree only.
//
// The jobs share the gate's state, so a job that runs after its gate went away (a test that
// stopped early, a compiler torn down later) finds it open and passes instead of touching freed
// memory or waiting for ever.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "support/hang_guard.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compiler.h"

namespace PipelineCacheTest {

class JobGate {
public:
    JobGate() = default;
    /// Opens the gate and waits (up to the hang guard) until every worker it held has left it.
    ~JobGate() {
        Open();
        std::unique_lock lock{state->mutex};
        EXPECT_TRUE(state->condition.wait_for(lock, TestSupport::kHangGuard, [this] {
            return state->inside == 0;
        })) << "a held worker never left the gate";
    }
    JobGate(const JobGate&) = delete;
    JobGate& operator=(const JobGate&) = delete;

    /// Blocks the calling worker until Open.
    void Hold() { Hold(*state); }
    /// A job that holds the worker that takes it; it may outlive the gate.
    Vulkan::AsyncCompiler::Job Job() {
        return [shared = state] { Hold(*shared); };
    }
    /// A job that holds the worker that takes it unless that is compile worker `free_worker`,
    /// which passes through.
    Vulkan::AsyncCompiler::Job JobUnlessOnWorker(u32 free_worker) {
        return [shared = state, free_worker] {
            if (Vulkan::CompileWorkerIndex() != free_worker) {
                Hold(*shared);
            }
        };
    }
    /// Returns once `count` workers have reached the gate; a failure (and false) after the hang
    /// guard.
    bool WaitEntered(int count = 1) {
        std::unique_lock lock{state->mutex};
        const bool entered = state->condition.wait_for(
            lock, TestSupport::kHangGuard, [this, count] { return state->entered >= count; });
        EXPECT_TRUE(entered) << state->entered << " of " << count << " workers reached the gate";
        return entered;
    }
    /// How many workers have reached the gate so far.
    int Entered() {
        std::scoped_lock lock{state->mutex};
        return state->entered;
    }
    void Open() {
        std::scoped_lock lock{state->mutex};
        state->open = true;
        state->condition.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable condition;
        int entered = 0; ///< workers that reached the gate, held or gone through
        bool open = false;
        int inside = 0;
    };

    static void Hold(State& s) {
        std::unique_lock lock{s.mutex};
        ++s.entered;
        ++s.inside;
        s.condition.notify_all();
        s.condition.wait(lock, [&s] { return s.open; });
        --s.inside;
        s.condition.notify_all();
    }

    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace PipelineCacheTest
