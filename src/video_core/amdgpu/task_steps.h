#pragma once

// The two ways a parser task gives the CP thread back, as awaitables: a packet that must wait for
// another thread, and a nested buffer's task that did. Before either yield the draw pipe is
// published, so that its record thread can make the progress the task may be waiting for.

#include <coroutine>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

/// `co_await`ed once per failed test of a waiting packet: yields to the CP loop and tells it that
/// the task only waited (`wait_yield`), so a pass in which every task waited can nap.
struct WaitYield {
    RasterizerInterface* rasterizer;
    bool& wait_yield;

    bool await_ready() const {
        if (rasterizer) {
            rasterizer->PublishWrites();
        }
        wait_yield = true;
        return false;
    }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

/// Runs a nested buffer's task to its next yield or its end; when it yielded, the enclosing task
/// yields too. Awaited until the nested task is done:
///     while (!nested.Done()) { co_await NestedTaskStep{nested, rasterizer_}; }
struct NestedTaskStep {
    Liverpool::Task& nested;
    RasterizerInterface* rasterizer;

    bool await_ready() const {
        nested.Resume();
        if (nested.Done()) {
            return true;
        }
        if (rasterizer) {
            rasterizer->PublishWrites();
        }
        return false;
    }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

} // namespace AmdGpu
