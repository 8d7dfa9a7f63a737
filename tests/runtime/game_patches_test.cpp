// The built-in patches on the synthetic game image of both known builds: what each applies,
// which one line each prints when its bytes differ (and that it then writes nothing), the build
// test, --cpu-only, the reach tests, hooks that run, and the code pieces as a disassembler
// reads them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "game_fixture.h"
#include "game_patches_fixture.h"
#include "icon_file.h"
#include "runtime/boot_file.h"
#include "runtime/command_line.h"
#include "runtime/patches/button_icons.h"
#include "runtime/patches/game_patching.h"
#include "runtime/patches/render_settings.h"
#include "runtime/patches/text_fit.h"
#include "runtime/startup.h"
#include "subprocess.h"

namespace {

using GameFixture::Build;
using namespace Runtime::Patches;

constexpr const char* AspectLine = "Aspect ratio: 2.370 (4266x1800), experimental\n";
constexpr const char* BattleLine = "Battle map: 4266x1800 (the game's Pro limit is 2880x1620)\n";
constexpr const char* HeapLine = "Render targets: 1008 MiB (the game's Pro heap is 768 MiB)\n";
constexpr const char* ScaleLine = "Render scale: 4266x1800 (PS4 Pro path)\n";
constexpr const char* LanguageLine = "Text language: French\n";
// The options rows, and the Exit Game entry that follows them.
constexpr const char* OptionsLine = "Options: 11 PC rows added to System > Options\n"
                                    "Exit Game: added to the title menu and the System menus\n";
constexpr const char* ExitRefusedLine =
    "Exit Game: the game differs from v01.04 here; quit from the Insert menu\n";
constexpr const char* OptionsRefusedLine =
    "Options: the game differs from v01.04 here; PC settings only in the Insert menu\n";

std::string BuildName(Build build) {
    return build == Build::Reference ? "reference" : "second";
}

class GamePatches : public PatchTest::PatchedGame {};

TEST_P(GamePatches, EveryPatchAppliesWithItsLines) {
    const std::string out = Patch();
    EXPECT_EQ(out, std::string(AspectLine) + BattleLine + HeapLine + ScaleLine + OptionsLine +
                       LanguageLine);
    EXPECT_STREQ(std::getenv("ZQ_NEO_MODE"), "1");
    EXPECT_STREQ(std::getenv("ZQ_INTERNAL_WIDTH"), "4266");
    EXPECT_STREQ(std::getenv("ZQ_INTERNAL_HEIGHT"), "1800");
    EXPECT_EQ(GetRenderDecisions().direct_memory_allowance, (1008ULL - 768) << 20);

    for (const u32 site : {0x3D9FD, 0x3DB77, 0x3E2BD, 0x2377DA, 0x2379B4}) {
        EXPECT_EQ(Dword(site), 4266u) << std::hex << site;
    }
    for (const u32 site : {0x3DA19, 0x3DB5B, 0x3E2DD, 0x23780C, 0x2379E0}) {
        EXPECT_EQ(Dword(site), 1800u) << std::hex << site;
    }
    EXPECT_EQ(Float(0xAF31B4), 4266.0f);
    EXPECT_EQ(Float(0xAF31B8), 1800.0f);
    u64 heap;
    std::memcpy(&heap, At(0xAF26F0), 8);
    EXPECT_EQ(heap, 1008ULL << 20);

    const f32 view = 1080.0f * 4266.0f / 1800.0f;
    const f32 half = 0.5f * view;
    EXPECT_EQ(Float(0x234CDB), 2.0f / view);
    EXPECT_EQ(Float(0xAF3350), 1800.0f / 4266.0f);
    const f32 quad_a[8] = {-half, -540.0f, half, -540.0f, half, 540.0f, -half, 540.0f};
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(Float(0x1602AD8 + 4 * i), quad_a[i]) << i;
    }
    EXPECT_EQ(Float(0x1600CE8), -half);
    EXPECT_EQ(Float(0x1600CF0), half);
    EXPECT_EQ(Float(0xAF1F90), -half);
    EXPECT_EQ(Float(0xAF1FA0), half);
    EXPECT_EQ(Float(0xAF1FA4), 540.0f);
    // Each load now reads the page: view, left or right edge by its kind.
    const struct {
        u32 site;
        f32 value;
    } loads[] = {{0x386121, view}, {0x2E0DDA, view},  {0x2E0E1F, -half}, {0x2E0E27, half},
                 {0x2E17CF, view}, {0x2E1823, -half}, {0x2E182B, half},  {0x3868EB, half},
                 {0x940E79, view}, {0x9458A8, view}};
    for (const auto& load : loads) {
        const u8* const site = At(load.site);
        ASSERT_EQ(site[0], 0xC5);
        s32 displacement;
        std::memcpy(&displacement, site + 4, 4);
        f32 value;
        std::memcpy(&value, site + 8 + displacement, 4);
        EXPECT_EQ(value, load.value) << std::hex << load.site;
        EXPECT_FALSE(boot_.image.ContainsAddress(reinterpret_cast<VAddr>(site + 8 + displacement)));
    }
    // The language choice: mov edx, 2, then twelve no-ops.
    const u8 language[17] = {0xBA, 2,    0,    0,    0,    0x90, 0x90, 0x90, 0x90,
                             0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    EXPECT_EQ(std::memcmp(At(0x233E34), language, 17), 0);
    // French turned text fit off.
    EXPECT_FALSE(TextFitEnabled());
}

TEST_P(GamePatches, SpeechBubblesShrinkThreeLinesThroughThePatchedCall) {
    setenv("ZQ_TEXT_LANGUAGE", "japanese", 1);
    EXPECT_EQ(Patch(), std::string(AspectLine) + BattleLine + HeapLine + ScaleLine + OptionsLine +
                           "Text language: Japanese\n");
    u64 result = 0;
    f32 after[2];
    GameFixture::TextCall call = CallSpeechBubble("one\ntwo\nthree", result, after);
    EXPECT_EQ(result, 42u);
    EXPECT_EQ(call.calls, 1u);
    EXPECT_EQ(call.scale[0], 1.5f * 2.32f / 3.0f);
    EXPECT_EQ(call.scale[1], 3.0f * 2.32f / 3.0f);
    EXPECT_EQ(after[0], 1.5f);
    EXPECT_EQ(after[1], 3.0f);

    call = CallSpeechBubble("a\nb\nc\nd", result, after);
    EXPECT_EQ(call.scale[0], 1.5f * 2.32f / 4.0f);
    call = CallSpeechBubble("one\ntwo", result, after);
    EXPECT_EQ(call.calls, 3u);
    EXPECT_EQ(call.scale[0], 1.5f);
    EXPECT_EQ(call.scale[1], 3.0f);

    setenv("ZQ_TEXT_FIT", "0", 1);
    SetTextFitState(TextFitUndecided);
    call = CallSpeechBubble("one\ntwo\nthree", result, after);
    EXPECT_EQ(call.calls, 4u);
    EXPECT_EQ(call.scale[0], 1.5f);
    EXPECT_EQ(result, 42u);
}

// Each verified run, damaged alone: exactly its patch's line, and the run left as it was.
TEST_P(GamePatches, EachDamagedSitePrintsItsOwnLine) {
    const std::string scale = "Render scale: unavailable (code signature); the game renders at "
                              "1920x1080\n";
    const std::string aspect = "Aspect ratio: unavailable (code signature); the game renders at "
                               "16:9\n";
    const std::string heap = "Aspect ratio: unavailable (render target memory, code signature); "
                             "the game renders at 16:9\n";
    const std::string battle = "Battle map: unavailable (code signature); drawn at 2880x1620 at "
                               "most\n";
    const std::string bubble = "Speech bubbles: the game differs from v01.04 here; three-line "
                               "text may overflow\n";
    const std::string language = "Text language: the game differs from v01.04 here; the game's "
                                 "default\n";
    const std::string icons = "Button icons: the game's decompressor is not where v01.04 has it; "
                              "PlayStation icons only\n";
    std::vector<std::pair<std::string, std::string>> table = {
        {"projection-scale", aspect},
        {"inverse-aspect", aspect},
        {"quad-a", aspect},
        {"quad-b", aspect},
        {"quad-c", aspect},
        {"heap", heap},
        {"battle-width-0", battle},
        {"battle-width-1", battle},
        {"battle-height-0", battle},
        {"battle-height-1", battle},
        {"battle-floats", battle},
        {"speech-bubble-call", bubble},
        {"speech-bubble-size", bubble},
        {"language-choice", language},
        {"decompressor", icons},
        {"options-or", OptionsRefusedLine},
        {"options-cmp-r13", OptionsRefusedLine},
        {"options-limit-6", OptionsRefusedLine},
        {"options-lea-23", OptionsRefusedLine},
        {"text-lookup", OptionsRefusedLine},
        {"options-fill", OptionsRefusedLine},
        {"options-apply", OptionsRefusedLine}};
    for (int i = 0; i < 3; ++i) {
        table.emplace_back("pro-width-" + std::to_string(i), scale);
        table.emplace_back("pro-height-" + std::to_string(i), scale);
    }
    for (int i = 0; i < 10; ++i) {
        table.emplace_back("load-" + std::to_string(i), aspect);
    }
    const std::vector<GameFixture::Site> sites = GameFixture::GameSites(GetParam());
    for (const auto& [name, line] : table) {
        SCOPED_TRACE(name);
        const std::string out = Patch(name);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        std::size_t refusals = 0;
        for (const char* word : {"unavailable", "differs", "not where"}) {
            for (std::size_t at = 0; (at = out.find(word, at)) != std::string::npos; ++at) {
                ++refusals;
            }
        }
        EXPECT_EQ(refusals, 1u) << out;
        for (const GameFixture::Site& site : sites) {
            if (site.name == name) {
                std::vector<u8> damaged = site.bytes;
                damaged[site.corrupt_at] ^= 0xFF;
                EXPECT_EQ(GameFixture::PlacedBytes(boot_.image, GetParam(), site), damaged);
            }
        }
    }
}

TEST_P(GamePatches, ReachTestsRefuseAFarPage) {
    // Pages from anywhere in the address space: far from the guest window.
    SetHookPageSource([](u64 size) {
        return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    });
    const std::string out = Patch();
    EXPECT_EQ(out, "Aspect ratio: unavailable (no memory in reach); the image is stretched\n" +
                       std::string(BattleLine) + HeapLine + ScaleLine +
                       "Button icons: hook not reachable; PlayStation icons only\n"
                       "Speech bubbles: hook not reachable; three-line text may overflow\n" +
                       OptionsRefusedLine + LanguageLine);
    // No aspect write and the call untouched; the render size itself is applied.
    EXPECT_EQ(Float(0x1602AD8), -960.0f);
    EXPECT_EQ(Dword(0x234CDB), 0x3A888889u);
    EXPECT_EQ(Dword(0x3D9FD), 4266u);
    EXPECT_TRUE(IsCallToGameOffset(boot_.image, 0xA27BF9, 0x2C590));
    EXPECT_EQ(At(GameFixture::Decompressor)[0], 0x55);
}

// The game's decompressor, hooked, on an icon file: the hook finds the groups and copies the
// chosen set's records over the shown ones in the game's own output buffer.
TEST_P(GamePatches, ButtonIconsThroughThePatchedDecompressor) {
    EXPECT_EQ(Patch(), std::string(AspectLine) + BattleLine + HeapLine + ScaleLine + OptionsLine +
                           LanguageLine);
    ASSERT_EQ(At(GameFixture::Decompressor)[0], 0xE9);
    const auto decompress = reinterpret_cast<DecompressFunction>(At(GameFixture::Decompressor));

    const std::vector<u8> file = IconFile::Build(IconFile::ThreeGroups());
    std::vector<u8> input(16, 0xCC); // the header lies 16 bytes into the input
    input.insert(input.end(), file.begin(), file.end());
    static std::vector<u8> output; // the hook keeps pointing into it
    output.assign(file.size() - 256, 0);
    const s32 size = static_cast<s32>(output.size());
    auto decode = [&] {
        testing::internal::CaptureStdout();
        EXPECT_EQ(decompress(nullptr, input.data(), 16, output.data(), size), size);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(decode(), "Button icons: 3 button groups in Hud_Glyphs.qsb\n");
    EXPECT_EQ(std::memcmp(output.data(), file.data() + 256, output.size()), 0); // set 0: as decoded
    const u8* const table = output.data() + 32;
    using IconFile::DisplayByte;
    using IconFile::Shown;

    // Xbox: A shows B's r3 and B shows A's r3; CROSS its own r3.
    SetButtonIconSet(IconSetXbox);
    const std::size_t shown[] = {1, 2, 5, 6, 9, 10};
    const std::size_t xbox[] = {7, 7, 3, 3, 11, 11};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Shown(table, shown[i]), DisplayByte(xbox[i])) << shown[i];
    }
    EXPECT_EQ(Shown(table, 0), DisplayByte(0));
    EXPECT_EQ(table[44 + 48], 0x77); // bytes outside the display fields untouched
    // Nintendo: each group's r0; the same set again writes nothing.
    SetButtonIconSet(IconSetNintendo);
    const std::size_t nintendo[] = {0, 0, 4, 4, 8, 8};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Shown(table, shown[i]), DisplayByte(nintendo[i])) << shown[i];
    }
    output[32 + 48] = 0x55;
    SetButtonIconSet(IconSetNintendo);
    EXPECT_EQ(output[32 + 48], 0x55);

    // The game reused its buffer (a name changed): the table is forgotten, nothing is written,
    // and the next decoding brings it back with the current set.
    output[32 + 48 * 5 + 16] = 'X';
    SetButtonIconSet(IconSetPlayStation);
    EXPECT_EQ(output[32 + 48], 0x55);
    SetButtonIconSet(IconSetXbox);
    EXPECT_EQ(output[32 + 48], 0x55);
    EXPECT_EQ(decode(), "Button icons: 3 button groups in Hud_Glyphs.qsb\n");
    EXPECT_EQ(Shown(table, 1), DisplayByte(7));

    // Any other file goes through untouched and silently.
    input[16] = 'X';
    EXPECT_EQ(decode(), "");
}

TEST_P(GamePatches, CpuOnlySkipsTheGpuSteps) {
    const std::string out = Patch({}, /*cpu_only=*/true);
    EXPECT_EQ(out, LanguageLine);
    EXPECT_EQ(Dword(0x3D9FD), 3840u);
    EXPECT_FALSE(IsCallToGameOffset(boot_.image, 0xA27BF9, 0x2C590)); // speech bubbles hooked
}

TEST_P(GamePatches, RenderSettingVariants) {
    // 4K: no Pro-path write, the heap and battle map grow, three lines in order.
    setenv("ZQ_RENDER_SCALE", "4K", 1);
    setenv("ZQ_ASPECT_RATIO", "16:9", 1);
    setenv("ZQ_INTERNAL_WIDTH", "1234", 1);
    setenv("ZQ_NEO_MODE", "0", 1);
    EXPECT_EQ(Patch(), "Battle map: 3840x2160 (the game's Pro limit is 2880x1620)\n"
                       "Render targets: 960 MiB (the game's Pro heap is 768 MiB)\n"
                       "Render scale: 3840x2160 (PS4 Pro path)\n" +
                           std::string(OptionsLine) + LanguageLine);
    EXPECT_STREQ(std::getenv("ZQ_NEO_MODE"), "1");
    EXPECT_STREQ(std::getenv("ZQ_INTERNAL_WIDTH"), "1234");
    EXPECT_STREQ(std::getenv("ZQ_INTERNAL_HEIGHT"), "2160");
    EXPECT_EQ(GetRenderDecisions().direct_memory_allowance, 192ULL << 20);

    // 1080p at 21:9: no heap change (448 MiB), no battle-map change.
    setenv("ZQ_RENDER_SCALE", "native", 1);
    setenv("ZQ_ASPECT_RATIO", "21:9", 1);
    EXPECT_EQ(Patch(), "Aspect ratio: 2.370 (2560x1080), experimental\n"
                       "Render scale: 2560x1080 (PS4 Pro path)\n" +
                           std::string(OptionsLine) + LanguageLine);
    EXPECT_EQ(GetRenderDecisions().heap_bytes, 0u);

    // A failed aspect check at scale 1.0 falls back to 1920x1080: nothing recorded.
    unsetenv("ZQ_NEO_MODE");
    EXPECT_EQ(Patch("quad-b"), "Aspect ratio: unavailable (code signature); the game renders at "
                               "16:9\n" +
                                   std::string(OptionsLine) + LanguageLine);
    EXPECT_FALSE(GetRenderDecisions().enabled);
    EXPECT_EQ(std::getenv("ZQ_NEO_MODE"), nullptr);

    // Native 16:9 and no language, in the variable or the settings file: only the options rows.
    setenv("ZQ_ASPECT_RATIO", "16:9", 1);
    unsetenv("ZQ_TEXT_LANGUAGE");
    const std::string config = LoaderTest::TempPath("settings.ini");
    std::ofstream(config) << "other=1\n";
    setenv("ZQ_CONFIG", config.c_str(), 1);
    EXPECT_EQ(Patch(), OptionsLine);
}

TEST_P(GamePatches, UnknownBuildsGetNoPatchAndNoLine) {
    const GameFixture::GameVersion known = GameFixture::VersionOf(GetParam());
    const GameFixture::GameVersion unknown[] = {{"CUSA00001", known.app_version, known.version},
                                                {"CUSA90417", "01.00", "01.04"},
                                                {"CUSA90417", "01.01", "01.05"}};
    for (const GameFixture::GameVersion& version : unknown) {
        GameFixture::WriteApp0(app0_, version);
        EXPECT_EQ(Patch(), "") << version.title_id << ' ' << version.app_version;
        EXPECT_EQ(Dword(0x3D9FD), 3840u);
        EXPECT_EQ(std::getenv("ZQ_NEO_MODE"), nullptr);
    }
    unlink((app0_ + "/sce_sys/param.sfo").c_str());
    EXPECT_EQ(Patch(), "");
}

TEST_P(GamePatches, TextLanguageArchives) {
    setenv("ZQ_TEXT_LANGUAGE", "korean", 1);
    EXPECT_NE(Patch().find("Text language: Korean needs Halcyon_KO.CPK (from a Korean dump), "
                           "which is missing; the game's default\n"),
              std::string::npos);
    EXPECT_EQ(At(0x233E34)[0], 0x8D);
    setenv("ZQ_TEXT_LANGUAGE", "german", 1);
    EXPECT_NE(Patch().find("Text language: German needs Halcyon_DE.CPK (from the Switch version, "
                           "in data/languages), which is missing; the game's default\n"),
              std::string::npos);
    std::ofstream(app0_ + "/Halcyon_KO.cpk") << "archive";
    setenv("ZQ_TEXT_LANGUAGE", "korean", 1);
    EXPECT_NE(Patch().find("Text language: Korean\n"), std::string::npos);
    EXPECT_TRUE(TextFitEnabled()); // Korean keeps text fit
    // The settings file's last text_language line, when the variable is unset.
    unsetenv("ZQ_TEXT_LANGUAGE");
    const std::string config = LoaderTest::TempPath("settings.ini");
    std::ofstream(config) << "text_language=korean\nother=1\ntext_language=english\n";
    std::ofstream(app0_ + "/Halcyon_US.CPK") << "archive";
    setenv("ZQ_CONFIG", config.c_str(), 1);
    SetTextFitState(TextFitUndecided);
    EXPECT_NE(Patch().find("Text language: English\n"), std::string::npos);
    EXPECT_FALSE(TextFitEnabled());
    // Without ZQ_CONFIG the language comes from the user directory's settings file, the one the
    // settings menu writes and the render settings are read from.
    EXPECT_EXIT(
        {
            unsetenv("ZQ_CONFIG");
            const std::string root = LoaderTest::TempPath("user_settings");
            std::filesystem::create_directories(root);
            setenv("ZQ_GPU_USER_DIR", root.c_str(), 1);
            if (!Common::InitUserPaths()) {
                std::exit(2);
            }
            std::ofstream(root + "/zq.ini") << "text_language=english\n";
            SetTextFitState(TextFitUndecided);
            const bool english = Patch().find("Text language: English\n") != std::string::npos;
            std::filesystem::remove_all(root);
            std::exit(english ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The real zqport on a boot file of the image: the loader's placement, relocation and start-up
// order (the GPU layer with its window, then the patches), then the game's entry (which exits at
// once). A display test: the GPU layer opens a window.
TEST_P(GamePatches, RunOnTheLoadersImage) {
    const std::string boot = LoaderTest::TempPath("game.bin");
    ASSERT_TRUE(BootTool::WriteBootFile(GameFixture::GameBootDescription(GetParam()), boot));
    const std::string user = LoaderTest::TempPath("user");
    LoaderTest::ProcessResult result =
        LoaderTest::RunProcess({LoaderTest::ZqportPath(), boot, "--app0", app0_, "--user", user});
    EXPECT_TRUE(result.exited && result.status == 0) << result.status << result.err;
    // Video out's pacing line comes from its own thread, at any point: left out.
    std::string out;
    std::istringstream lines{result.out};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("VideoOut: ")) {
            out += line + '\n';
        }
    }
    // The window comes first; the presenter's own lines lie between it and the ready line.
    const std::size_t window = out.find("Window: Windowed\n");
    const std::size_t ready = out.find("GPU: window and Vulkan presenter ready; SDK ");
    EXPECT_LT(window, ready);
    const std::size_t patches = out.find(std::string(AspectLine) + BattleLine + HeapLine +
                                         ScaleLine + OptionsLine + LanguageLine);
    EXPECT_NE(ready, std::string::npos) << result.out;
    EXPECT_NE(patches, std::string::npos) << result.out;
    EXPECT_LT(ready, patches);
    EXPECT_NE(result.out.find("Entering original x86-64 code at guest offset 0x1000"),
              std::string::npos);

    result = LoaderTest::RunProcess(
        {LoaderTest::ZqportPath(), boot, "--app0", app0_, "--user", user, "--cpu-only"});
    EXPECT_TRUE(result.exited && result.status == 0) << result.status << result.err;
    EXPECT_EQ(result.out.find("Render"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(LanguageLine), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, GamePatches, testing::Values(Build::Reference, Build::Second),
                         [](const testing::TestParamInfo<Build>& info) {
                             return BuildName(info.param);
                         });

u64 (*hook_trampoline)(u64) = nullptr;
u64 TimesTenHook(u64 value) {
    return hook_trampoline(value) * 10;
}

TEST(CodePieces, JumpsAndHookEntriesDisassemble) {
    const std::string app0 = LoaderTest::TempPath("app0");
    GameFixture::WriteApp0(app0, GameFixture::VersionOf(Build::Reference));
    ASSERT_TRUE(IsSupportedGameBuild(app0.c_str()));

    u8 piece[32] = {};
    EXPECT_EQ(EmitRaxJump(piece, 0x123456789ABCDEF0), piece + 12);
    EXPECT_EQ(EmitAbsoluteJump(piece + 12, 0x1122334455667788), piece + 26);
    EXPECT_EQ(PatchTest::Disassemble(piece, 18),
              (std::vector<std::string>{"movabsq $1311768467463790320, %rax", "jmpq *%rax",
                                        "jmpq *(%rip)"}));
    u64 target;
    std::memcpy(&target, piece + 18, 8);
    EXPECT_EQ(target, 0x1122334455667788u);

    // A game function of whole instructions: push rbp; mov rbp, rsp; push rbx; push rax (the six
    // bytes hooked), then lea eax, [rdi + 1]; add rsp, 8; pop rbx; pop rbp; ret.
    Runtime::GuestImage image;
    image.base = static_cast<u8*>(TakeHookPage());
    image.size = HookPageSize();
    const u8 function[] = {0x55, 0x48, 0x89, 0xE5, 0x53, 0x50, 0x8D, 0x47,
                           0x01, 0x48, 0x83, 0xC4, 0x08, 0x5B, 0x5D, 0xC3};
    std::memcpy(image.base + 0x100, function, sizeof(function));
    u8* const page = TakeHookPage();
    u8* cursor = page;
    const u64 trampoline =
        HookGameFunction(image, 0x100, reinterpret_cast<void*>(&TimesTenHook), cursor);
    ASSERT_EQ(trampoline, reinterpret_cast<u64>(page) + 12);
    EXPECT_EQ(cursor, page + 32);
    const std::vector<std::string> entry = PatchTest::Disassemble(page, 24);
    ASSERT_EQ(entry.size(), 7u);
    EXPECT_EQ(entry[0].rfind("movabsq $", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(entry.begin() + 1, entry.end()),
              (std::vector<std::string>{"jmpq *%rax", "pushq %rbp", "movq %rsp, %rbp", "pushq %rbx",
                                        "pushq %rax", "jmpq *(%rip)"}));
    u64 hook;
    std::memcpy(&hook, page + 2, 8);
    EXPECT_EQ(hook, reinterpret_cast<u64>(&TimesTenHook));
    std::memcpy(&target, page + 24, 8);
    EXPECT_EQ(target, reinterpret_cast<u64>(image.base) + 0x106);
    const std::vector<std::string> patched = PatchTest::Disassemble(image.base + 0x100, 6);
    ASSERT_EQ(patched.size(), 2u);
    EXPECT_EQ(patched[0], "jmp " + std::to_string(page - (image.base + 0x105)));
    EXPECT_EQ(patched[1], "nop");

    // The hook runs and reaches the unpatched function through the trampoline.
    ProtectHookPage(page, PROT_READ | PROT_EXEC);
    ProtectHookPage(image.base, PROT_READ | PROT_WRITE | PROT_EXEC);
    hook_trampoline = reinterpret_cast<u64 (*)(u64)>(trampoline);
    EXPECT_EQ(reinterpret_cast<u64 (*)(u64)>(image.base + 0x100)(4), 50u);

    // Ranges: E9 and no-ops; too short, out of the image or out of reach is refused.
    EXPECT_TRUE(RedirectGameRange(image, 0x200, 8, image.Address(0x300)));
    EXPECT_EQ(PatchTest::Disassemble(image.base + 0x200, 8),
              (std::vector<std::string>{"jmp 251", "nop", "nop", "nop"}));
    EXPECT_FALSE(RedirectGameRange(image, 0x200, 4, image.Address(0x300)));
    EXPECT_FALSE(RedirectGameRange(image, static_cast<u32>(image.size) - 4, 8, image.Address(0)));
    EXPECT_FALSE(RedirectGameRange(image, 0x200, 8, image.Address(0) + (1ULL << 32)));
    u8* far_cursor = reinterpret_cast<u8*>(image.Address(0) + (1ULL << 33));
    EXPECT_EQ(HookGameFunction(image, 0x100, reinterpret_cast<void*>(&TimesTenHook), far_cursor),
              0u);
}

TEST(CodePieces, HelpersRefuseUncoveredAndOutsideOffsets) {
    // The second build: an offset no row covers translates to 0 and is never written or read.
    const std::string app0 = LoaderTest::TempPath("app0");
    GameFixture::WriteApp0(app0, GameFixture::VersionOf(Build::Second));
    ASSERT_TRUE(IsSupportedGameBuild(app0.c_str()));
    Runtime::GuestImage image;
    image.base = static_cast<u8*>(TakeHookPage());
    image.size = HookPageSize();
    std::memset(image.base, 0xAB, image.size);
    EXPECT_FALSE(WriteGameDword(image, 0x10, 1));
    EXPECT_FALSE(WriteGameRel32(image, 0x10, 0));
    EXPECT_FALSE(OrGameDword(image, 0x10, 1));
    EXPECT_FALSE(MatchGameBytes(image, 0x10, "ABAB"));
    EXPECT_FALSE(IsCallToGameFunction(image, 0x10));
    EXPECT_EQ(image.base[0], 0xAB);
    // Covered offsets that lie beyond the image: no match, no write.
    EXPECT_FALSE(MatchGameBytes(image, 0x9760, "ABAB"));
    EXPECT_FALSE(WriteGameDword(image, 0x9760, 1));

    GameFixture::WriteApp0(app0, GameFixture::VersionOf(Build::Reference));
    ASSERT_TRUE(IsSupportedGameBuild(app0.c_str()));
    EXPECT_TRUE(MatchGameBytes(image, 0x10, "abAB"));
    EXPECT_FALSE(MatchGameBytes(image, 0x10, "ABA"));
    EXPECT_FALSE(MatchGameBytes(image, 0x10, "ABxB"));
    EXPECT_FALSE(MatchGameBytes(image, static_cast<u32>(image.size) - 1, "ABAB"));
    EXPECT_TRUE(OrGameDword(image, 0x10, 0x01000000));
    EXPECT_EQ(image.base[0x13], 0xAB);
    EXPECT_TRUE(WriteGameDword(image, 0x10, 0x04030201));
    EXPECT_TRUE(OrGameDword(image, 0x10, 0x80));
    EXPECT_EQ(image.base[0x10], 0x81);
    // A call to 0x280DB0 beyond a small image is not a call.
    image.base[0x20] = 0xE8;
    const s32 displacement = 0x280DB0 - 0x25;
    std::memcpy(image.base + 0x21, &displacement, 4);
    EXPECT_TRUE(IsCallToGameFunction(image, 0x20));
    EXPECT_FALSE(IsCallToGameFunction(image, static_cast<u32>(image.size) - 3));
}

} // namespace
