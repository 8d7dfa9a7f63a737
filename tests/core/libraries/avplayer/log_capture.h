#pragma once

// Captures what the GPU log writes to standard error during one scope. The test program logs
// from the info level up (set before its first log line, see log_capture.cpp).

#include <string>

#include <gtest/gtest.h>

namespace AvPlayerTest {

class LogCapture {
public:
    LogCapture() { ::testing::internal::CaptureStderr(); }
    ~LogCapture() {
        if (!taken_) {
            ::testing::internal::GetCapturedStderr();
        }
    }
    /// Ends the capture (once) and returns everything written since it began.
    const std::string& Text() {
        if (!taken_) {
            text_ = ::testing::internal::GetCapturedStderr();
            taken_ = true;
        }
        return text_;
    }

private:
    bool taken_ = false;
    std::string text_;
};

} // namespace AvPlayerTest
