// Values start-up derives from the boot file for the GPU layer.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/boot_file.h"
#include "runtime/startup.h"

namespace {

// The SDK version is the u32 at byte 16 of the process parameters whenever the boot file has a
// process-parameter field (versions 3 to 5), wherever the block lies, offset 0 included.
TEST(Startup, SdkVersionComesFromTheProcessParametersOfVersions3To5) {
    std::vector<u8> image(0x1000, 0);
    const u32 at_zero = 0x04508101;
    const u32 at_0x40 = 0x05008001;
    std::memcpy(image.data() + 16, &at_zero, sizeof(at_zero));
    std::memcpy(image.data() + 0x40 + 16, &at_0x40, sizeof(at_0x40));
    Runtime::BootFile boot;
    boot.image.base = image.data();
    boot.image.size = image.size();
    const struct {
        u32 version;
        u64 offset;
        u32 sdk;
    } cases[] = {
        {1, 0, 0},       {2, 0, 0},          {3, 0, at_zero},    {4, 0, at_zero},
        {5, 0, at_zero}, {3, 0x40, at_0x40}, {5, 0x40, at_0x40},
    };
    for (const auto& c : cases) {
        boot.version = c.version;
        boot.process_param_offset = c.offset;
        EXPECT_EQ(Runtime::ProcessSdkVersion(boot), c.sdk)
            << "version " << c.version << " offset " << c.offset;
    }
}

} // namespace
