#pragma once

// What the command processor's in-order steps share: the bits of the disabled-optimisations mask
// (ZQ_DISABLED_OPTIMIZATIONS) they test, and the waits that come before a write of the command
// stream becomes visible to the game.

#include "common/types.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

/// Bits of the disabled-optimisations mask. Each one, when set, turns its optimisation off.
enum class CpOptimizationBit : u32 {
    FencesInPipe = 38,        // EOP and EOS callbacks go through the draw pipe
    EarlyWaitPass = 39,       // a wait passes on a pending write the pipe has not executed yet
    FenceOnRecordThread = 41, // a piped EOP hands its signal on instead of waiting for copies
    WritesInPipe = 42,        // WRITE_DATA, DMA_DATA and the flip point go through the pipe
    ConstantDumpReuse = 47,   // a constant dump into a known, unread range skips the drain
};

constexpr u32 BitNumber(CpOptimizationBit bit) {
    return static_cast<u32>(bit);
}

/// Returns once the host copies queued so far have run and the recorder has caught up (after a
/// drain of the draw pipe, which does nothing on the pipe's record thread).
inline void WaitHostCopiesAndRecorder(RasterizerInterface& rasterizer) {
    rasterizer.DrainDrawPipe(261, 82, "WaitHostCopies");
    rasterizer.WaitHostCopies();
    rasterizer.WaitRecorderProgress();
}

/// Writes the due image read-backs into guest memory (after a drain of the draw pipe).
inline void ProcessDueDownloads(RasterizerInterface& rasterizer) {
    rasterizer.DrainDrawPipe(261, 2713, "ProcessDownloadImages");
    rasterizer.ProcessDownloadImages();
}

} // namespace AmdGpu
