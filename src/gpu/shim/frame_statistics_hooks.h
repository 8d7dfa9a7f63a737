#pragma once

// The frame statistics' view of the GPU layer: the counters that the command processor, the
// rasterizer, the caches, the page tracking, the scheduler and the pipeline cache keep, the
// scheduler's wait profile and the pipeline cache's compiler queues. Video out reads them on its
// present thread at every flip (ZQ_FRAME_STATS).

#include "core/libraries/videoout/frame_statistics.h"

namespace AmdGpu {
class Liverpool;
}

namespace Zqgpu {

class PresenterHost;

/// The hooks over the process's counters: `gpu` is the command processor, `presenter` the holder
/// of the presenter whose rasterizer owns the pipeline cache. Both must outlive the hooks.
Libraries::VideoOut::FrameStatisticsHooks MakeFrameStatisticsHooks(AmdGpu::Liverpool& gpu,
                                                                   PresenterHost& presenter);

} // namespace Zqgpu
