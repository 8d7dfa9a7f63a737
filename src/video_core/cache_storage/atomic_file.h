#pragma once

// Whole-file reads and crash-safe whole-file writes of cache files. A write goes to a temporary
// file that is flushed and synchronised to stable storage before a rename moves it onto the final
// name, so the final name always holds either its old or its new complete content.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"

namespace Storage {

/// Called after the temporary file is complete and synchronised, just before the rename. Tests
/// use it to hold a writer at the moment a crash is most likely to tear a file.
using BeforeRenameHook = std::function<void(const std::filesystem::path& temporary)>;

/// Writes `bytes` to `temporary` (created or truncated), flushes and synchronises it, then renames
/// it onto `target`. On any failure the temporary file is removed, `target` keeps what it had, one
/// Error line names the failure (the file object logs open and stream errors itself) and the
/// result is false. Any thread; two writers must use different temporary names.
bool WriteThroughTemporary(const std::filesystem::path& target,
                           const std::filesystem::path& temporary, std::span<const u8> bytes,
                           const BeforeRenameHook& before_rename = {});

/// The whole file at `path` as elements of `element_size` bytes (1 or 4; 1 to 3 trailing bytes of
/// a word file are ignored). Empty optional when the file cannot be opened (logged by the file
/// object), its size cannot be had, or fewer or more bytes can be read than its size said (a file
/// replaced or cut while being read): such a file is unreadable, never partial.
std::optional<std::vector<u8>> ReadWholeFile(const std::filesystem::path& path);
std::optional<std::vector<u32>> ReadWholeWordFile(const std::filesystem::path& path);

} // namespace Storage
