#pragma once

// The data lines of a committed test fixture in this folder: every line but empty ones and "#"
// comments, in file order. A missing file is a test failure (and gives no lines).

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_paths.h"

namespace Shader::Gcn::TestSupport {

inline std::vector<std::string> FixtureLines(const std::string& file_name) {
    const std::string path =
        ::TestSupport::SourceDir() + "/tests/shader_recompiler/frontend/" + file_name;
    std::ifstream file{path};
    EXPECT_TRUE(file.is_open()) << path;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

} // namespace Shader::Gcn::TestSupport
