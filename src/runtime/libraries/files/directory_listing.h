#pragma once

// A directory's entries as the console lists them, read once when the directory is opened.

#include <string>
#include <vector>

#include "common/types.h"

namespace Libraries::Files {

struct DirectoryListing {
    /// The entry names in host order, "." and ".." included, safe-save temporaries left out.
    std::vector<std::string> names;
    /// One type byte per entry: 4 directory, 8 regular file, 10 symbolic link, 0 other.
    std::vector<u8> types;
};

/// True for the name of a safe-save temporary: 8 or more characters ending in ".zqsave".
bool IsSaveTemporaryName(const char* name);

/// Lists the directory open at `host_fd` (the descriptor stays open and is not moved for the
/// caller's later use). Running out of memory ends the process with status 1.
DirectoryListing ListDirectory(int host_fd, const char* host_path);

/// Writes console entry records from `position` on while they fit in `size` bytes; advances
/// `position` and returns the bytes written (0 at the end).
u64 WriteDirectoryEntries(const DirectoryListing& listing, u64& position, u8* buffer, u64 size);

} // namespace Libraries::Files
