// The names of this process's threads, as the platform keeps them (at most 15 bytes).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

inline std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task", error}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        // A thread that ended since the listing has no name left to read.
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    return names;
}

/// Number of threads of this process whose name is `name`.
inline int CountThreadsNamed(const std::string& name) {
    const std::vector<std::string> names = ThreadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

} // namespace TestSupport
