// The overlay as the presenter drives it, on the machine's Vulkan device (lavapipe) under the
// validation layer, in a child process with a working directory of its own: set up once (one
// ready line, no settings file written), nothing recorded while nothing is visible, the loading
// screen's bar filled to its fraction, and the shutdown that frees the renderer.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "common/elf_info.h"
#include "common/ui_state.h"
#include "ui/choice_dialog.h"
#include "ui/settings_menu.h"
#include "ui/ui_input.h"
#include "ui/ui_services.h"
#include "video_core/renderer_vulkan/ui_renderer/offscreen_target.h"
#include "video_core/renderer_vulkan/ui_renderer/overlay.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace {

using UiRenderTest::OffscreenTarget;
using UiRenderTest::Pixel;

// Each Run is given this colour, and Count looks for it to tell undrawn pixels from drawn ones. A
// test that counts 1280 * 720 of them has an untouched image.
constexpr Pixel Black{0, 0, 0, 255};

// Compares red, green and blue and leaves alpha out. A difference of 2 passes and 3 does not, so
// 100 matches 102 but not 103, which absorbs rounding between StyleColor's integer arithmetic and
// the device's blending. The widening to int keeps the subtraction signed.
bool Near(Pixel a, Pixel b) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(int{a[i]} - int{b[i]}) > 2) {
            return false;
        }
    }
    return true;
}

/// A style colour as drawn over black.
Pixel StyleColor(ImGuiCol color) {
    // GetStyle needs a current Dear ImGui context, so this may only be called once InitOverlay has
    // run. The packed word holds red in its lowest byte and alpha in its highest.
    const ImU32 packed = ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[color]);
    const u32 alpha = packed >> 24;
    const auto channel = [&](u32 shift) {
        // Over black, blending leaves channel * alpha / 255, and adding 127 rounds it to the
        // nearest value. A channel of 251 at alpha 128 gives 32255 / 255 = 126, where plain
        // division would cut it to 125.
        return static_cast<u8>((((packed >> shift) & 0xFF) * alpha + 127) / 255);
    };
    return {channel(0), channel(8), channel(16), 255};
}

/// The filled share of the loading bar: from the bar's left edge to the fill's right edge,
/// over the bar's width; negative when no fill is drawn.
double BarFill(const OffscreenTarget& target, Pixel fill, Pixel frame) {
    const vk::Extent2D extent = target.Extent();
    u32 fill_right = 0;
    bool filled = false;
    // The minima start at the image's far edges and the maxima at 0, so the first matching pixel
    // replaces them.
    u32 bar_left = extent.width;
    u32 bar_right = 0;
    u32 fill_top = extent.height;
    for (u32 y = 0; y < extent.height; ++y) {
        for (u32 x = 0; x < extent.width; ++x) {
            // The whole image is searched, so the result holds only while nothing outside the bar
            // is drawn within Near's tolerance of the fill colour.
            if (Near(target.At(x, y), fill)) {
                filled = true;
                fill_right = std::max(fill_right, x);
                bar_left = std::min(bar_left, x);
                fill_top = std::min(fill_top, y);
            }
        }
    }
    // This must come before the row is worked out: without a match fill_top is still the image
    // height, and the row would lie outside the image. The negative value keeps a missing bar
    // apart from a small share.
    if (!filled) {
        return -1.0;
    }
    // The bar's frame runs on to its right edge on the fill's middle row.
    const u32 row = fill_top + 4;
    // The last match is kept instead of stopping at the first miss, so pixels of another colour in
    // between do not cut the bar short. On a full bar no frame pixel follows the fill, and both
    // right edges coincide.
    for (u32 x = fill_right; x < extent.width; ++x) {
        if (Near(target.At(x, row), fill) || Near(target.At(x, row), frame)) {
            bar_right = x;
        }
    }
    // Both edges are inclusive, hence the + 1. A fill from 100 to 199 in a bar that ends at 499
    // gives 100 / 400 = 0.25.
    return static_cast<double>(fill_right - bar_left + 1) /
           static_cast<double>(bar_right - bar_left + 1);
}

/// Reports each failed check as a "failed:" line on standard error, which the run's output is
/// matched against, and remembers that one failed.
struct Checks {
    // Returned as the result of the run. It never goes back to true, and the checks after a failed
    // one still run and report.
    bool ok = true;
    void operator()(bool condition, const std::string& what) {
        if (!condition) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ok = false;
        }
    }
};

// The steps build on each other: state set before the set-up is what the first drawn frame shows,
// and the font record fetched while the renderer lives is looked at again after the shutdown.
TEST(OverlayRender, SetUpOnceDrawsTheLoadingBarAndShutsDown) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            Checks check;
            // The process id keeps runs that happen at the same time out of each other's
            // directories.
            const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                              ("zq_overlay_render_" + std::to_string(getpid()));
            std::filesystem::create_directories(dir);
            // Dear ImGui's default settings file is a relative imgui.ini, so a stray write would
            // land in this directory, where the check near the end looks for it.
            std::filesystem::current_path(dir);
            Ui::InstallUiServices();
            OffscreenTarget target{instance, 1280, 720};

            // Before the set-up nothing is visible and nothing is recorded.
            Ui::SetLoadingProgress(true, 3, 12);
            check(!Ui::IsUiVisible(), "invisible before the set-up");
            target.Run(Black, [&](vk::CommandBuffer cmdbuf) {
                Vulkan::DrawUiFrame(cmdbuf, target.View(), target.Extent());
            });
            check(target.Count(Black, 0, 0, 1280, 720) == 1280 * 720, "nothing drawn");

            // The capture spans both InitOverlay calls, so a second call that printed the line
            // again would break the exact comparison.
            testing::internal::CaptureStdout();
            Vulkan::InitOverlay(instance, OffscreenTarget::Format, 1);
            Vulkan::InitOverlay(instance, OffscreenTarget::Format, 3);
            check(testing::internal::GetCapturedStdout() ==
                      "Overlay: menu ready (Insert or R3+L2)\n",
                  "one ready line");
            check(Ui::IsUiVisible(), "visible with the loading screen");

            // Dear ImGui's progress bar draws its fill in PlotHistogram and its background in
            // FrameBg. Both are read after the set-up, when the context and its style exist.
            const Pixel fill = StyleColor(ImGuiCol_PlotHistogram);
            const Pixel frame = StyleColor(ImGuiCol_FrameBg);
            // A Dear ImGui window may need a frame to settle its size, so the bar is measured
            // after the second one.
            for (int frame = 0; frame < 2; ++frame) {
                target.Run(Black, [&](vk::CommandBuffer cmdbuf) {
                    Vulkan::DrawUiFrame(cmdbuf, target.View(), target.Extent());
                });
            }
            const double quarter = BarFill(target, fill, frame);
            // 3 of 12 is 0.25, and the margin of 0.02 either way leaves room for edges that fall
            // between pixels.
            check(quarter > 0.23 && quarter < 0.27, "a quarter filled: " + std::to_string(quarter));

            // A total of 0 gives no fraction to show. BarFill must then find no fill, while the
            // black count still drops because the title is drawn.
            Ui::SetLoadingProgress(true, 0, 0);
            target.Run(Black, [&](vk::CommandBuffer cmdbuf) {
                Vulkan::DrawUiFrame(cmdbuf, target.View(), target.Extent());
            });
            check(BarFill(target, fill, frame) < 0.0, "no bar without a total");
            check(target.Count(Black, 0, 0, 1280, 720) < 1280 * 720, "the title drawn");

            // 20 of 12 would be 1.67 of the bar. The fill has to stop at the bar's right edge,
            // which makes the measured share about 1.
            Ui::SetLoadingProgress(true, 20, 12);
            target.Run(Black, [&](vk::CommandBuffer cmdbuf) {
                Vulkan::DrawUiFrame(cmdbuf, target.View(), target.Extent());
            });
            const double full = BarFill(target, fill, frame);
            check(full > 0.99, "more done than the total fills the bar: " + std::to_string(full));

            // The font's TexID is a pointer to its UiTexture record. It is read again after
            // ShutdownOverlay, so the record has to outlive the renderer, and its status must
            // return to CreateRequested for a later renderer to upload it again.
            auto* font = static_cast<Ui::UiTexture*>(ImGui::GetIO().Fonts->TexID);
            check(font->status == Ui::UiTextureStatus::Ready, "font uploaded");
            Vulkan::ShutdownOverlay();
            check(!Ui::IsUiVisible(), "invisible after the shutdown");
            check(font->status == Ui::UiTextureStatus::CreateRequested, "font to be made again");
            check(!std::filesystem::exists(dir / "imgui.ini"), "no imgui.ini");
            // Steps out of the directory before deleting it, as it is still the working directory.
            std::filesystem::current_path("/");
            std::filesystem::remove_all(dir);
            return check.ok;
        },
        ::testing::Not(::testing::HasSubstr("failed:")));
}

// Opens the menu, steps through its four tabs with E and closes it. Each round checks the current
// tab, then presses E, so the presses go 0, 1, 2, 3 and back to 0.
TEST(OverlayRender, TheMenuDrawsEveryTabAndClosesWithValidationSilent) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            Checks check;
            Ui::InstallUiServices();
            Common::ElfInfo& info = Common::ElfInfo::Instance();
            info.title = "Halcyon";
            info.game_serial = "CUSA00001";
            info.initialized = true;
            const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                              ("zq_menu_render_" + std::to_string(getpid()));
            std::filesystem::create_directories(dir);
            // Points the configuration at the temporary directory before the overlay starts, so
            // the file saved on close is the one checked below and no real settings are touched.
            setenv("ZQ_CONFIG", (dir / "zq.ini").c_str(), 1);
            OffscreenTarget target{instance, 1280, 720};
            Vulkan::InitOverlay(instance, OffscreenTarget::Format, 2);
            Ui::UiState& ui = Ui::GetUiState();
            const auto frame = [&] {
                target.Run(Black, [&](vk::CommandBuffer cmdbuf) {
                    Vulkan::DrawUiFrame(cmdbuf, target.View(), target.Extent());
                });
            };
            // The mutex is held for the key event alone and is free again before frame() runs.
            // Callers must not hold it already, since locking it twice on one thread is undefined.
            const auto send_e = [&](bool down) {
                std::scoped_lock lock{ui.mutex};
                Ui::SendMenuKey(ui, Ui::MenuKeyE, down, {});
            };
            {
                std::scoped_lock lock{ui.mutex};
                Ui::SetMenuOpen(true);
            }
            check(Ui::IsUiVisible(), "visible with the menu open");
            // With this frame and the one that opens each round, the first tab is checked after
            // two frames.
            frame();
            for (s32 tab = 0; tab < 4; ++tab) {
                frame();
                check(Ui::GetSettings().menu_tab.load() == tab, "tab " + std::to_string(tab));
                // The window covers the middle of the image.
                check(target.Count(Black, 540, 260, 740, 460) < 200 * 200,
                      "tab " + std::to_string(tab) + " drawn");
                // Press and release are separated by a frame, so the menu sees the key held once.
                // The release is picked up by the first frame of the next round.
                send_e(true);
                frame();
                send_e(false);
            }
            check(Ui::GetSettings().menu_tab.load() == 0, "E wrapped to the first tab");
            {
                std::scoped_lock lock{ui.mutex};
                Ui::SetMenuOpen(false);
            }
            // No frame is drawn between closing and this check, so SetMenuOpen(false) itself has
            // to have the file written.
            check(std::filesystem::exists(dir / "zq.ini"), "saved on close");
            check(!Ui::IsUiVisible(), "invisible once closed");
            Vulkan::ShutdownOverlay();
            std::filesystem::remove_all(dir);
            return check.ok;
        },
        ::testing::Not(::testing::HasSubstr("failed:")));
}

// A square picture of one colour.
Zqgpu::ChoicePicture SolidPicture(Pixel color) {
    Zqgpu::ChoicePicture picture{.width = 8, .height = 8, .pixels = {}};
    // 8 x 8 pixels of four bytes each, 256 bytes in all, matching the width and height set above.
    for (u32 i = 0; i < 64; ++i) {
        picture.pixels.insert(picture.pixels.end(), color.begin(), color.end());
    }
    return picture;
}

// Follows one picture's texture from upload through replacement to release. A release takes two
// frames: the renderer destroys the GPU side in the first, and the record is freed in the second.
TEST(OverlayRender, ChoicePicturesStayPendingUntilTheRendererDestroyedThem) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            Checks check;
            Ui::InstallUiServices();
            OffscreenTarget target{instance, 1280, 720};
            Vulkan::InitOverlay(instance, OffscreenTarget::Format, 2);
            const auto frame = [&] {
                target.Run(Black, [&](vk::CommandBuffer cmdbuf) {
                    Vulkan::DrawUiFrame(cmdbuf, target.View(), target.Extent());
                });
            };
            Ui::UiState& ui = Ui::GetUiState();
            // Counts texture records under the UI mutex, so it must not be called while that is
            // held. The font is one of them.
            const auto registered = [&] {
                std::scoped_lock lock{ui.mutex};
                return ui.textures.All().size();
            };
            constexpr Pixel Red{255, 0, 0, 255};
            constexpr Pixel Green{0, 255, 0, 255};
            // 228 x 128 at the UI scale of a 720-pixel image (0.75).
            constexpr u32 PictureArea = 171 * 96;

            std::vector<Zqgpu::ChoicePicture> pictures;
            pictures.push_back(SolidPicture(Red));
            pictures.emplace_back(); // the second entry has none
            Ui::GetChoiceUiState().InstallChoiceList("Load", {"Save 1", "Save 2"},
                                                     std::move(pictures));
            check(Ui::GetChoiceUiState().ChoiceAnswer() == -1, "no answer while open");
            frame(); // a window that sizes itself is shown from its second frame
            check(registered() == 2, "the font and one picture");
            frame();
            check(target.Count(Red, 0, 0, 1280, 720) >= PictureArea, "the picture drawn");
            // The font was registered first, so the last record is the picture. The pointer is
            // good only until the frame that frees the record, and is not used after it.
            const Ui::UiTexture* red = ui.textures.All().back();
            check(red->status == Ui::UiTextureStatus::Ready, "the picture uploaded");

            // A new list while the old picture is shown: the old one is released, the new one
            // gets its own texture, and the old record lives until its GPU side is gone.
            std::vector<Zqgpu::ChoicePicture> next;
            next.push_back(SolidPicture(Green));
            Ui::GetChoiceUiState().InstallChoiceList("Load", {"Save 3"}, std::move(next));
            check(ui.picture_release_pending, "the old picture pending");
            // Installing a list only requests the destruction. The texture stays Ready until the
            // renderer's own frame carries it out.
            check(red->destroy_next_frame && red->status == Ui::UiTextureStatus::Ready,
                  "not destroyed before the renderer's frame");
            frame();
            check(red->status == Ui::UiTextureStatus::Destroyed, "destroyed by the renderer");
            check(ui.picture_release_pending, "still pending until the next frame frees it");
            // The three records are the font, the destroyed red picture and the new green one.
            check(registered() == 3, "the old record kept while pending");
            check(target.Count(Green, 0, 0, 1280, 720) >= PictureArea, "the new picture drawn");
            check(target.Count(Red, 0, 0, 1280, 720) == 0, "the old picture not drawn");
            frame();
            check(!ui.picture_release_pending, "freed");
            check(registered() == 2, "the font and the new picture");

            // The window thread ends the dialog: frames go on until the release is finished.
            {
                // The dialog flag and the release change under one lock, so no other holder of the
                // mutex sees the dialog ended without its pictures being released.
                std::scoped_lock lock{ui.mutex};
                Ui::GetUiInputCapture().choice_dialog_active = false;
                Ui::GetUiServices().ReleaseChoicePictures();
            }
            // Drawing depends on the UI being visible, and the release needs two more frames. If
            // visibility ended with the dialog, the texture would never be freed.
            check(Ui::IsUiVisible(), "visible while a release is pending");
            frame();
            frame();
            check(!Ui::IsUiVisible(), "invisible once released");
            check(registered() == 1, "only the font left");
            Vulkan::ShutdownOverlay();
            return check.ok;
        },
        ::testing::Not(::testing::HasSubstr("failed:")));
}

} // namespace
