#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/thread.h"

namespace {

std::string NameOfThread(pid_t tid) {
    std::ifstream comm{"/proc/self/task/" + std::to_string(tid) + "/comm"};
    std::string name;
    std::getline(comm, name);
    return name;
}

std::string NameAfterSetting(const char* name) {
    std::string read_back;
    std::thread worker{[&] {
        Common::SetCurrentThreadName(name);
        read_back = NameOfThread(gettid());
    }};
    worker.join();
    return read_back;
}

TEST(ThreadName, KeepsTheFirst15Bytes) {
    EXPECT_EQ(NameAfterSetting("zq:ShaderCompile0123"), "zq:ShaderCompil"); // 20 bytes
    EXPECT_EQ(NameAfterSetting("0123456789abcde"), "0123456789abcde");      // exactly 15
    EXPECT_EQ(NameAfterSetting("0123456789abcdef"), "0123456789abcde");     // 16
    EXPECT_EQ(NameAfterSetting("zq:Copy"), "zq:Copy");
}

} // namespace
