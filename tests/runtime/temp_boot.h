#pragma once

// A boot file written into the test's temporary directory, for runs of the real binary.

#include <string>

#include <gtest/gtest.h>

#include "boot_writer.h"
#include "subprocess.h"

namespace LoaderTest {

/// Writes the description as a boot file named `name` in the temporary directory; returns its path.
inline std::string WriteTempBoot(const BootTool::BootDescription& description,
                                 const std::string& name) {
    const std::string path = TempPath(name);
    EXPECT_TRUE(BootTool::WriteBootFile(description, path)) << path;
    return path;
}

} // namespace LoaderTest
