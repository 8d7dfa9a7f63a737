#pragma once

// The GPU layer's copy of the game's SDK version. The GPU layer's entry publishes it once, before
// the game runs; the driver functions that differ by SDK generation read it.

#include "common/types.h"

namespace Libraries::GnmDriver {

/// Stores the version; called once by the GPU layer's entry (tests may call it again).
void PublishSdkVersion(u32 version);

/// The published version; 0 before any was published.
u32 SdkVersion();

} // namespace Libraries::GnmDriver
