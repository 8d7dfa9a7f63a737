// The content profile: its exact 28-byte form, and the refusals that end the run.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_input.h"
#include "runtime/content_profile.h"

namespace {

// Builds the 8 magic bytes followed by five 4-byte values, 28 bytes in all. The magic passed in
// must have at least 8 characters.
std::vector<u8> Profile(const char* magic = "G3CONT01") {
    std::vector<u8> bytes(magic, magic + 8);
    const s32 values[5] = {1, -2, 0x7FFFFFFF, static_cast<s32>(0x80000000), 0x01020304};
    for (const s32 value : values) {
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first; the cast to unsigned gives negative values their two's complement
            // bytes, so -2 becomes FE FF FF FF.
            bytes.push_back(static_cast<u8>(static_cast<u32>(value) >> (8 * i)));
        }
    }
    return bytes;
}

std::string Read(const std::vector<u8>& bytes, std::array<s32, 5>* values = nullptr) {
    return RuntimeTest::ReadFromBytes(bytes, [&](std::FILE* file) {
        const auto read = Runtime::ReadContentProfile(file);
        // Reached only when the read did not throw, so a refused file leaves *values alone.
        if (values != nullptr) {
            *values = read;
        }
    });
}

std::string WriteTemp(const std::vector<u8>& bytes) {
    // mkstemp replaces the X characters in place, which needs a writable array and not a literal.
    // The name is returned as a copy, and the caller removes the file.
    char path[] = "/tmp/zq_content_profile_XXXXXX";
    const int fd = mkstemp(path);
    std::FILE* const file = fdopen(fd, "wb");
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
    }
    std::fclose(file);
    return path;
}

TEST(ContentProfile, ReadsExactly28BytesWithTheMagic) {
    std::array<s32, 5> values{};
    ASSERT_EQ(Read(Profile(), &values), "ok");
    EXPECT_EQ(values,
              (std::array<s32, 5>{1, -2, 0x7FFFFFFF, static_cast<s32>(0x80000000), 0x01020304}));
    // One byte too many and one too few show that the length is checked on both sides. The rows
    // with another magic keep the right length, so only the magic can refuse them.
    std::vector<u8> longer = Profile();
    longer.push_back(0);
    std::vector<u8> shorter = Profile();
    shorter.pop_back();
    const struct {
        const char* name;
        std::vector<u8> bytes;
    } refused[] = {{"29 bytes", longer},
                   {"27 bytes", shorter},
                   {"empty", {}},
                   {"other magic", Profile("G3CONT02")},
                   {"patch magic", Profile("G3PATCH2")}};
    for (const auto& c : refused) {
        EXPECT_EQ(Read(c.bytes), "invalid content profile") << c.name;
    }
}

TEST(ContentProfile, LoadingInstallsTheValuesOrStopsTheRun) {
    const std::string good = WriteTemp(Profile());
    const std::string bad = WriteTemp(Profile("G3CONT00"));
    EXPECT_EXIT(Runtime::LoadContentProfile("/nonexistent/profile"), ::testing::ExitedWithCode(1),
                "^ERROR: cannot open content profile\n$");
    EXPECT_EXIT(Runtime::LoadContentProfile(bad.c_str()), ::testing::ExitedWithCode(1),
                "^ERROR: invalid content profile\n$");
    // The file is valid here; the nonzero counter alone must stop the load. EXPECT_EXIT runs its
    // statement in a child process, so the counter set there does not reach this one.
    EXPECT_EXIT(
        {
            Runtime::GetContentProfile().service_references = 1;
            Runtime::LoadContentProfile(good.c_str());
        },
        ::testing::ExitedWithCode(1), "^ERROR: invalid or late content profile\n$");
    EXPECT_EXIT(
        {
            Runtime::GetContentProfile().service_initializations = 1;
            Runtime::LoadContentProfile(good.c_str());
        },
        ::testing::ExitedWithCode(1), "^ERROR: invalid or late content profile\n$");

    // This load runs in the test process itself and comes last. It succeeds only while both
    // service counters are still zero here, and the profile stays loaded afterwards.
    Runtime::LoadContentProfile(good.c_str());
    const Runtime::ContentProfile& profile = Runtime::GetContentProfile();
    EXPECT_TRUE(profile.loaded);
    EXPECT_EQ(profile.app_params[1], -2);
    EXPECT_EQ(profile.app_params[4], 0x01020304);
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

} // namespace
