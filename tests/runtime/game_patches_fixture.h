#pragma once

// What the tests of the built-in patches share: a placed fixture of either build patched as
// start-up patches it, with standard output captured, and the disassembler's reading of bytes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "game_fixture.h"
#include "runtime/boot_file.h"
#include "runtime/command_line.h"
#include "runtime/patches/game_patching.h"
#include "runtime/patches/render_settings.h"
#include "runtime/patches/text_fit.h"
#include "runtime/startup.h"
#include "subprocess.h"

namespace PatchTest {

using GameFixture::Build;
using namespace Runtime::Patches;

// One start-up's patching of a placed fixture: the render settings (unless --cpu-only), then the
// built-in patches, with everything printed on standard output captured.
class PatchedGame : public testing::TestWithParam<Build> {
public:
    void SetUp() override {
        app0_ = LoaderTest::TempPath("app0");
        GameFixture::WriteApp0(app0_, GameFixture::VersionOf(GetParam()));
        for (const char* archive : {"Halcyon_KO.cpk", "Halcyon_US.CPK"}) {
            unlink((app0_ + "/" + archive).c_str());
        }
        std::ofstream(app0_ + "/Halcyon_FR.CPK") << "archive";
        for (const char* name : {"ZQ_INTERNAL_WIDTH", "ZQ_INTERNAL_HEIGHT", "ZQ_NEO_MODE",
                                 "ZQ_TEXT_FIT", "ZQ_CONFIG", "ZQ_RE_WATCH"}) {
            unsetenv(name);
        }
        setenv("ZQ_RENDER_SCALE", "1800p", 1);
        setenv("ZQ_ASPECT_RATIO", "21:9", 1);
        setenv("ZQ_TEXT_LANGUAGE", "french", 1);
        // The mouse patch's own tests turn it on.
        setenv("ZQ_MOUSE", "0", 1);
        SetTextFitState(TextFitUndecided);
    }
    void TearDown() override { SetHookPageSource(nullptr); }

    // Places the image (optionally with one run damaged) and runs start-up's patch steps.
    std::string Patch(const std::optional<std::string>& corrupt = {}, bool cpu_only = false) {
        boot_.image = GameFixture::PlaceGameImage(GetParam(), corrupt);
        Runtime::CommandLine line;
        line.app0 = app0_;
        line.cpu_only = cpu_only;
        testing::internal::CaptureStdout();
        if (!cpu_only) {
            ApplyRenderSettings(app0_.c_str(), boot_.image);
        }
        Runtime::ApplyBuiltInPatches(line, boot_);
        return testing::internal::GetCapturedStdout();
    }

    u8* At(u32 reference_offset) const {
        return boot_.image.base + GameFixture::PlacedOffset(GetParam(), reference_offset);
    }
    u32 Dword(u32 reference_offset) const {
        u32 value;
        std::memcpy(&value, At(reference_offset), 4);
        return value;
    }
    f32 Float(u32 reference_offset) const {
        f32 value;
        std::memcpy(&value, At(reference_offset), 4);
        return value;
    }
    // Calls the fixture's speech-bubble code with a text object whose scale is {1.5, 3.0}.
    GameFixture::TextCall CallSpeechBubble(const char* text, u64& result, f32 (&after)[2]) {
        alignas(16) u8 object[512] = {};
        const f32 scale[2] = {1.5f, 3.0f};
        std::memcpy(object + 356, scale, sizeof(scale));
        char buffer[256] = {};
        std::snprintf(buffer, sizeof(buffer), "%s", text);
        const auto bubble =
            reinterpret_cast<u64 (*)(void*, const char*)>(At(GameFixture::SpeechBubbleFunction));
        result = bubble(object, buffer);
        std::memcpy(after, object + 356, sizeof(after));
        GameFixture::TextCall call;
        std::memcpy(&call, boot_.image.base + GameFixture::TextCallRecord, sizeof(call));
        return call;
    }

    std::string app0_;
    Runtime::BootFile boot_;
};

// The disassembler's reading of bytes (one instruction per line, AT&T syntax).
inline std::vector<std::string> Disassemble(const u8* bytes, std::size_t size) {
    std::string input;
    for (std::size_t i = 0; i < size; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02x ", bytes[i]);
        input += hex;
    }
    const std::string path = LoaderTest::TempPath("bytes.txt");
    std::ofstream(path) << input << '\n';
    const LoaderTest::ProcessResult result =
        LoaderTest::RunProcess({"/bin/sh", "-c", "llvm-mc --disassemble -triple=x86_64 < " + path});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) {
        const std::size_t comment = line.find('#');
        line = line.substr(0, comment);
        std::string clean;
        for (char c : line) {
            if (c == '\t' || c == ' ') {
                if (!clean.empty() && clean.back() != ' ') {
                    clean += ' ';
                }
            } else {
                clean += c;
            }
        }
        while (!clean.empty() && clean.back() == ' ') {
            clean.pop_back();
        }
        if (!clean.empty() && clean != ".text") {
            lines.push_back(clean);
        }
    }
    return lines;
}

/// Settings services that keep verbatim values in memory and count the saves; installed while
/// it lives.
class CountingSettings final : public Ui::UiServices {
public:
    CountingSettings() { Ui::SetUiServices(this); }
    ~CountingSettings() override { Ui::SetUiServices(nullptr); }
    void LoadSettings() override {}
    std::string GetSettingValue(const std::string& key) override {
        const auto found = values.find(key);
        return found != values.end() ? found->second : std::string{};
    }
    void SetSettingValue(const std::string& key, const std::string& value) override {
        values[key] = value;
    }
    void SaveSettings() override {
        ++saves;
        if (on_save) {
            on_save();
        }
    }
    void SetMenuOpen(bool) override {}
    void SetPadBinding(bool, s32, u32) override {}
    void StoreBindingSettings() override {}
    void ReleaseChoicePictures() override {}

    std::map<std::string, std::string> values;
    int saves = 0;
    std::function<void()> on_save;
};

/// The 64-bit word at a byte address (the target of a 14-byte jump lies at its byte 6).
inline u64 WordAt(const u8* at) {
    u64 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

} // namespace PatchTest
