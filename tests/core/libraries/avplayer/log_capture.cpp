// The player's messages are checked from the info level up: the threshold is read once, at the
// first log line of the process, so it is set before main.
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

namespace {
[[maybe_unused]] const bool trace_logging = [] {
    setenv("ZQ_GPU_LOG", "info", 1);
    // FFmpeg's own chatter (encoder statistics) only from errors up.
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();
} // namespace
