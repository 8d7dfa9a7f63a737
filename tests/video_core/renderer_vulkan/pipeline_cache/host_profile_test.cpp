// The host profile record from faked device facts: the two environment switches against the
// driver they default by, the driver-derived bytes, the extension-and-feature pairs, and the
// worker counts of the compile pools.

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline_cache/host_profile.h"

namespace {

using Vulkan::HostProfileSource;

// Builds profiles from a HostProfileSource filled in by hand and compares single bytes of the
// finished record by offset, so no Vulkan device is involved. The two switch values go to
// MakeHostProfile as its third and fourth arguments, with a null pointer standing for an unset
// variable, which lets one test try many settings without touching the environment. The helper
// here sets the driver id and the barycentric flag and leaves the rest of the source at its
// defaults. The worker count test stands apart and needs no source.
HostProfileSource FakeDriverSource(u32 driver_id, bool barycentric) {
    HostProfileSource source;
    source.vk12_properties.driverID = static_cast<VkDriverId>(driver_id);
    source.fragment_shader_barycentric = barycentric;
    return source;
}

// Each value goes to one switch while the other stays unset, and both bytes are checked each time,
// so a switch that leaked into the other's byte would show.
TEST(HostProfile, SwitchesFollowTheirFirstCharacterOrTheDriverWhenUnset) {
    // Unset, empty (the terminating zero is the first character), "0", "1" and "yes".
    const std::array<const char*, 5> values{nullptr, "", "0", "1", "yes"};
    struct Driver {
        u32 id;
        bool barycentric;
        bool interp_fix_unset; ///< byte 57 when ZQ_INTERP_INT_FIX is unset
        bool relaxed_unset;    ///< byte 63 when ZQ_RELAXED_FLOAT is unset
    };
    // Driver 4 appears twice because its default for byte 57 also depends on barycentrics: on
    // without them, off with them. Byte 63 defaults to on for driver 1 alone among these rows.
    constexpr std::array<Driver, 4> drivers{{
        {1, false, false, true},
        {4, false, true, false},
        {4, true, false, false},
        {28, false, false, false},
    }};
    for (const Driver& driver : drivers) {
        for (const char* value : values) {
            const std::string label = "driver " + std::to_string(driver.id) +
                                      (driver.barycentric ? " with barycentrics" : "") +
                                      ", value " +
                                      (value ? "\"" + std::string{value} + "\"" : "unset");
            // The null test must come first, since value[0] reads through the pointer. "yes"
            // counts as off because its first character is not '1'.
            const bool set_on = value != nullptr && value[0] == '1';
            const Shader::Profile fix = MakeHostProfile(
                FakeDriverSource(driver.id, driver.barycentric), 14, value, nullptr);
            // A set switch overrides the driver in both directions: "0" turns the byte off for
            // driver 4 without barycentrics, where the default is 1, and "1" turns it on for
            // driver 28, where it is 0.
            EXPECT_EQ(fix.Record()[57], value ? set_on : driver.interp_fix_unset) << label;
            EXPECT_EQ(fix.Record()[63], driver.relaxed_unset) << label;
            const Shader::Profile relaxed = MakeHostProfile(
                FakeDriverSource(driver.id, driver.barycentric), 14, nullptr, value);
            EXPECT_EQ(relaxed.Record()[63], value ? set_on : driver.relaxed_unset) << label;
            EXPECT_EQ(relaxed.Record()[57], driver.interp_fix_unset) << label;
        }
    }
}

TEST(HostProfile, DriverBytes) {
    struct Case {
        u32 id;
        bool barycentric;
        std::array<u8, 4> bytes_56_58_60_61; ///< manual interpolation, LDS barriers, 28, clip
    };
    // The rows for 28 and 13 have barycentrics and still expect 0 in byte 56, so the flag alone
    // does not set that byte; it takes driver 4 as well.
    constexpr std::array<Case, 5> cases{{
        {1, false, {0, 0, 0, 0}},
        {4, false, {0, 1, 0, 1}},
        {4, true, {1, 1, 0, 1}},
        {28, true, {0, 1, 1, 0}},
        {13, true, {0, 0, 0, 0}},
    }};
    for (const Case& c : cases) {
        const auto record =
            MakeHostProfile(FakeDriverSource(c.id, c.barycentric), 14, nullptr, nullptr);
        const std::array<u8, 4> got{record.Record()[56], record.Record()[58], record.Record()[60],
                                    record.Record()[61]};
        EXPECT_EQ(got, c.bytes_56_58_60_61) << "driver " << c.id;
        // Byte 52 follows the barycentric flag whatever the driver is, unlike byte 56.
        EXPECT_EQ(record.Record()[52], c.barycentric ? 1 : 0);
        EXPECT_EQ(record.Record()[54], 0);
        EXPECT_EQ(record.Record()[55], 0);
    }
}

TEST(HostProfile, ExtensionFlagsNeedTheExtensionAndItsFeature) {
    HostProfileSource source;
    // The feature bits are set while the extension flags keep their defaults, so the four bytes
    // must stay 0 although the features are reported.
    source.atomic_float2_features.shaderBufferFloat32AtomicMinMax = VK_TRUE;
    source.atomic_float2_features.shaderImageFloat32AtomicMinMax = VK_TRUE;
    source.explicit_layout_features.workgroupMemoryExplicitLayout16BitAccess = VK_TRUE;
    source.shader_clock_features.shaderSubgroupClock = VK_TRUE;
    Shader::Profile off = MakeHostProfile(source, 14, nullptr, nullptr);
    EXPECT_EQ(off.Record()[46], 0);
    EXPECT_EQ(off.Record()[47], 0);
    EXPECT_EQ(off.Record()[50], 0);
    EXPECT_EQ(off.Record()[53], 0);
    // The feature bits are unchanged from the first profile, so the extension flags alone explain
    // the step from 0 to 1.
    source.atomic_float2 = source.workgroup_explicit_layout = source.shader_clock = true;
    Shader::Profile on = MakeHostProfile(source, 14, nullptr, nullptr);
    EXPECT_EQ(on.Record()[46], 1);
    EXPECT_EQ(on.Record()[47], 1);
    EXPECT_EQ(on.Record()[50], 1);
    EXPECT_EQ(on.Record()[53], 1);
    // The reverse half of the pair: the extension is still there, but without the image feature
    // byte 47 falls back to 0.
    source.atomic_float2_features.shaderImageFloat32AtomicMinMax = VK_FALSE;
    EXPECT_EQ(MakeHostProfile(source, 14, nullptr, nullptr).Record()[47], 0);
}

TEST(HostProfile, RecordIsTheFirst64BytesAndDeterministic) {
    HostProfileSource source = FakeDriverSource(4, false);
    source.limits.maxViewportDimensions[0] = 16384;
    source.limits.maxViewportDimensions[1] = 8192;
    source.limits.maxComputeSharedMemorySize = 32768;
    source.limits.minStorageBufferOffsetAlignment = 16;
    source.subgroup_size = 32;
    const Shader::Profile a = MakeHostProfile(source, 16, nullptr, nullptr);
    const Shader::Profile b = MakeHostProfile(source, 16, nullptr, nullptr);
    EXPECT_EQ(std::memcmp(a.Record().data(), b.Record().data(), 64), 0);
    // Reads bytes 0 to 23 as six words in host byte order; the copy avoids reading u32 values
    // through a byte pointer.
    u32 words[6];
    std::memcpy(words, a.Record().data(), sizeof(words));
    EXPECT_EQ(words[0], 16384u);
    EXPECT_EQ(words[1], 8192u);
    EXPECT_EQ(words[2], 32768u);
    EXPECT_EQ(words[3], 0x10600u);
    EXPECT_EQ(words[4], 32u);
    EXPECT_EQ(words[5], 16u);
    EXPECT_EQ(a.Record()[59], 1); // alignment 16 > 4
    // The boundary itself: an alignment of exactly 4 gives 0 where 16 gave 1.
    source.limits.minStorageBufferOffsetAlignment = 4;
    EXPECT_EQ(MakeHostProfile(source, 16, nullptr, nullptr).Record()[59], 0);
    // A flipped switch changes the record, and so invalidates the disk cache.
    const Shader::Profile flipped = MakeHostProfile(source, 16, "0", nullptr);
    // Driver 4 without barycentrics has byte 57 at 1 when the switch is unset, so "0" is a real
    // change; with a driver that defaults to 0 the records would be equal.
    EXPECT_NE(std::memcmp(a.Record().data(), flipped.Record().data(), 64), 0);
}

TEST(HostProfile, WorkerCounts) {
    struct Case {
        u32 cpus, compile, capture;
    };
    // Up to 8 CPUs the compile count is half the CPUs rounded down, but at least 1 (7 gives 3); 16
    // CPUs give 6, not 8. The capture count steps from 1 to 2 between 7 and 8 CPUs.
    constexpr std::array<Case, 7> cases{
        {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 2, 1}, {7, 3, 1}, {8, 4, 2}, {16, 6, 2}}};
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::CompileWorkerCount(c.cpus), c.compile) << c.cpus << " CPUs";
        EXPECT_EQ(Vulkan::CaptureWorkerCount(c.cpus), c.capture) << c.cpus << " CPUs";
    }
}

} // namespace
