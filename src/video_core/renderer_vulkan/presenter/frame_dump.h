#pragma once

// Frame dumps on the host side: the trigger file that asks for one, the names of the raw files,
// and writing a file so that a reader never sees it half written; a file of the same name from an
// earlier run is replaced. Every failure prints one line beginning "Frame dump: " on standard output; the frame
// that is shown is never affected. The GPU side (the copies into host-visible buffers) is the
// presenter's.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Vulkan {

/// Prints "Frame dump: <message>" on standard output. Any thread.
void ReportFrameDumpFailure(std::string_view message);

/// Longest path of a dump file, in bytes (a 512-byte buffer with its terminator).
inline constexpr size_t MaxDumpPathBytes = 511;

/// The trigger file named by ZQ_FRAME_DUMP_TRIGGER. Used by the thread that prepares frames.
class FrameDumpTrigger {
public:
    /// `path`: the trigger's path; none turns dumping off.
    explicit FrameDumpTrigger(std::optional<std::string> path) : path{std::move(path)} {}
    /// The trigger of ZQ_FRAME_DUMP_TRIGGER, read now.
    static FrameDumpTrigger FromEnvironment();

    /// True when the trigger is a regular file (not a link or anything else) and was removed: the
    /// caller dumps this frame. A trigger of another kind, or one that cannot be removed, is
    /// reported once (until it goes away) and honoured never.
    bool Take();

private:
    std::optional<std::string> path;
    bool reported = false;
};

/// The dump directory: ZQ_DUMP_DIR, read now, or "out/dump" when it is unset or empty.
std::string DumpDirectory();

/// "<directory>/<name>_<number, at least 3 digits>_<w>x<h>.raw"; none, reported, when that is
/// longer than MaxDumpPathBytes (a cut name could name another file).
std::optional<std::string> DumpFilePath(std::string_view directory, std::string_view name,
                                        s32 number, u32 width, u32 height);

/// Writes `bytes` to `path` anew: creates its directory when missing, writes a temporary file
/// beside it and renames it over `path`, replacing a dump of an earlier run. False, reported, on
/// any failure; the temporary file never stays behind.
bool WriteDumpFile(const std::string& path, std::span<const u8> bytes);

} // namespace Vulkan
