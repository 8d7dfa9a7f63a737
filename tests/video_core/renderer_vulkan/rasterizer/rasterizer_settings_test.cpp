// The rasterizer's start-up rules as plain functions: sampler thresholds (without wrapping), the
// draw-pipe default and the write-fault window.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/rasterizer_settings.h"

namespace {

TEST(RasterizerSettings, SamplerThresholds) {
    struct Case {
        u32 driver;
        u32 limit;
        VideoCore::SamplerThresholds expected;
    };
    // The three thresholds are 3/4, 7/8 and 15/16 of the limit, rounded down: 32768 gives 24576,
    // 28672 and 30720, and a limit of 1 gives zeros. The named driver's row comes out as if its
    // limit were 1024, not 4000.
    const Case cases[]{
        {0, 32768, {24576, 28672, 30720}},
        {Vulkan::SamplerLimitDriverId, 4000, {768, 896, 960}}, // the limit is not trusted
        {0, 0xFFFFFFFF, {0xBFFFFFFF, 0xDFFFFFFF, 0xEFFFFFFF}}, // no wrap at 2^32
        {0, 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::SamplerThresholdsFor(c.driver, c.limit), c.expected)
            << c.driver << " " << c.limit;
    }
}

TEST(RasterizerSettings, DrawPipeDefaultAndSwitch) {
    struct Case {
        const char* setting;
        u32 cpus;
        bool on;
    };
    // An unset or empty setting leaves the choice to the CPU count, off at 4 and on at 8; "1"
    // turns the pipe on even with 2 CPUs, while "yes" keeps it off with 16.
    const Case cases[]{
        {"0", 16, false}, {nullptr, 4, false}, {"1", 2, true},  {"", 16, true},
        {"", 4, false},   {nullptr, 8, true},  {"yes", 16, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::DrawPipeWanted(c.setting, c.cpus), c.on)
            << (c.setting ? c.setting : "unset") << " " << c.cpus;
    }
}

TEST(RasterizerSettings, FaultWindow) {
    struct Case {
        const char* setting;
        u64 bytes;
    };
    // Settings are in KiB, rounded up to a power of two and held between 4 KiB and 1 MiB, so 5
    // gives 8 KiB and 300 gives 512 KiB. Unset means 256 KiB, but unparsable text falls to the
    // minimum.
    const Case cases[]{
        {"4", 4096},          {"5", 8192},    {"300", 512 << 10}, {"2000", 1 << 20},
        {nullptr, 256 << 10}, {"0", 4096},    {"1024", 1 << 20},  {"junk", 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::FaultWindowBytes(c.setting), c.bytes) << (c.setting ? c.setting : "unset");
    }
}

} // namespace
