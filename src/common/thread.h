#pragma once

// Naming of the GPU layer's worker threads.

namespace Common {

/// Names the calling thread with the first 15 bytes of `name` (the platform's limit). A failure is
/// logged (class "Common") and otherwise ignored: the thread runs on unnamed.
void SetCurrentThreadName(const char* name);

} // namespace Common
