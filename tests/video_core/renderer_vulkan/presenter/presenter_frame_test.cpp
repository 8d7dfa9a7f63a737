// PrepareFrame on the machine's device (lavapipe in CI) under Xvfb with the validation layer on:
// a 1280 x 720 display buffer in guest memory, linear and then tiled, becomes frames of the
// presenter's first size, 1920 x 1080, through the post-processing pass. The frame dumps are the
// oracle: the display dump equals the guest's pixels (detiled on the CPU for the tiled buffer),
// the output dump a CPU model of the post-processing shader within 1/255, the files are 4 W H
// bytes named 000, 001, and two trigger creations between flips dump one frame. Frames through
// Anime4K and FSR as well pass the validation layer. A display buffer of the 16-bit float format
// gives a blank frame and one error line. Presentation into a window of another aspect ratio
// leaves black bars beside the picture, read back from the X server, even where a wider picture
// filled the swapchain images before.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "gpu/shim/window.h"
#include "support/fault_dispatch.h"
#include "support/hang_guard.h"
#include "video_core/buffer_cache/guest_window.h"
#include "video_core/renderer_vulkan/presenter/host_passes/post_process_model.h"
#include "video_core/renderer_vulkan/presenter/presenter.h"
#include "video_core/renderer_vulkan/presenter/window_pixels.h"
#include "video_core/renderer_vulkan/presenter/window_run.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tiling_reference.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace {

namespace fs = std::filesystem;
using HostPassTest::Picture;
using HostPassTest::Rgba;

constexpr u64 GuestBase = 0x800000000;
constexpr u64 GuestSize = 32ull << 20;
constexpr u64 TiledBase = GuestBase + (16ull << 20);
constexpr u32 Width = 1280;
constexpr u32 Height = 720;
constexpr u32 FrameWidth = 1920;
constexpr u32 FrameHeight = 1080;

u32 ZeroWord(u64) {
    return 0;
}

Libraries::VideoOut::BufferAttributeGroup DisplayBuffer(u32 pixel_format, u32 tiling,
                                                        u32 width = Width, u32 height = Height) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attribute.pixel_format = pixel_format;
    group.attribute.tiling_mode = tiling;
    group.attribute.width = width;
    group.attribute.height = height;
    group.attribute.pitch_in_pixel = width;
    return group;
}

/// Smooth ramps (bilinear samples between texels stay within the sampler's weight precision of
/// the model), opaque; `phase` makes the two buffers differ.
std::vector<u8> Ramps(float phase) {
    Picture picture{Width, Height};
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const float fx = static_cast<float>(x) / Width;
            const float fy = static_cast<float>(y) / Height;
            picture.At(x, y) = {0.1f + 0.8f * fx, 0.9f - 0.7f * fy, phase + 0.4f * fx * fy, 1.0f};
        }
    }
    return HostPassTest::ToBytes(picture);
}

std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

/// The largest difference between the output dump and the model of the pass drawing the display
/// image (sampled through its sRGB view, alpha forced to one) into the frame.
float OutputDifference(const std::vector<u8>& display, const std::vector<u8>& output, bool bgra) {
    Picture linear = HostPassTest::FromBytes(Width, Height, display.data());
    for (Rgba& texel : linear.texels) {
        for (int c = 0; c < 3; ++c) {
            texel[c] = HostPassTest::SrgbDecode(texel[c]);
        }
        texel[3] = 1.0f;
    }
    const HostPassTest::PostProcessModel model{linear, FrameWidth, FrameHeight, {}};
    float largest = 0.0f;
    for (u32 y = 0; y < FrameHeight; ++y) {
        for (u32 x = 0; x < FrameWidth; ++x) {
            const Rgba expected = model.Pixel(x, y);
            const u8* got = &output[(static_cast<size_t>(y) * FrameWidth + x) * 4];
            for (int c = 0; c < 4; ++c) {
                const int channel = bgra && c < 3 ? 2 - c : c;
                largest = std::max(
                    largest, std::abs(static_cast<float>(got[channel]) / 255.0f - expected[c]));
            }
        }
    }
    return largest;
}

bool FrameDumps() {
    PresenterTest::ValidatedWindowSwitches();
    const fs::path root =
        fs::temp_directory_path() / ("zq_presenter_frames_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path trigger = root / "dump.now";
    const fs::path dumps = root / "new" / "dump";
    setenv("ZQ_FRAME_DUMP_TRIGGER", trigger.c_str(), 1);
    setenv("ZQ_DUMP_DIR", dumps.c_str(), 1);

    TestSupport::InstallFaultDispatch();
    if (!GuestWindow::Map(GuestBase, GuestSize, &ZeroWord)) {
        return false;
    }
    bool ok = true;
    const auto check = [&ok](bool condition, const std::string& what) {
        if (!condition) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ok = false;
        }
    };

    // The linear buffer as it is; the tiled one with each texel where the tiling puts it.
    const auto linear_group = DisplayBuffer(0x80002200, 1);
    const std::vector<u8> linear = Ramps(0.3f);
    GuestMemory::Write(GuestBase, linear.data(), linear.size());
    const auto tiled_group = DisplayBuffer(0x80002200, 0);
    const std::vector<u8> tiled = Ramps(0.5f);
    const VideoCore::ImageInfo tiled_info{tiled_group, TiledBase};
    const VideoCore::TilingParams params = VideoCore::MakeTilingParams(tiled_info, false);
    std::vector<u8> tiled_guest(tiled_info.guest_size);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const std::optional<u32> address =
                VideoCore::TiledAddress(params, y * tiled_info.mips[0].pitch + x);
            check(address.has_value() && *address + 4 <= tiled_guest.size(), "tiled address");
            if (address && *address + 4 <= tiled_guest.size()) {
                std::memcpy(&tiled_guest[*address], &tiled[(y * Width + x) * 4], 4);
            }
        }
    }
    GuestMemory::Write(TiledBase, tiled_guest.data(), tiled_guest.size());

    Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport frames", 640, 360);
    const Vulkan::PresenterWindow view{&window->pixel_width, &window->pixel_height,
                                       window->native_display, window->native_window, window->kind};
    auto presenter = std::make_unique<Vulkan::Presenter>(view, nullptr);
    const vk::Format frame_format = presenter->GetSwapchain().GetSurfaceFormat().format;

    // Two creations between flips: one dumped frame.
    std::ofstream{trigger} << "1";
    std::ofstream{trigger} << "2";
    std::vector<Vulkan::Frame*> frames;
    frames.push_back(presenter->PrepareFrame(linear_group, GuestBase));
    check(!fs::exists(trigger), "trigger taken");
    frames.push_back(presenter->PrepareFrame(linear_group, GuestBase));
    std::ofstream{trigger} << "3";
    frames.push_back(presenter->PrepareFrame(tiled_group, TiledBase));
    // A dumped frame's files are there when PrepareFrame returns: the process may end right
    // after that frame's flip.
    check(fs::exists(dumps / "display_001_1280x720.raw") &&
              fs::exists(dumps / "output_001_1920x1080.raw"),
          "dumps written with their frame");
    for (Vulkan::Frame* frame : frames) {
        check(frame->width == FrameWidth && frame->height == FrameHeight, "frame size");
        presenter->Present(frame);
    }
    const Ui::Settings& settings = Ui::GetSettings();
    check(settings.game_image_width.load() == static_cast<s32>(Width) &&
              settings.window_width.load() == static_cast<s32>(FrameWidth) &&
              !settings.sharpening_applied.load(),
          "status fields");
    // Presented frames follow the window: a quarter-size buffer is doubled by Anime4K to the
    // frame's size, where RCAS sharpens it, all in the frame's command buffer with the
    // post-processing pass and judged by the validation layer.
    const vk::Extent2D frame_size = presenter->FrameSize();
    const auto small_group =
        DisplayBuffer(0x80002200, 1, frame_size.width / 2, frame_size.height / 2);
    Ui::Settings& options = Ui::GetSettings();
    options.anime4k.store(1);
    for (int flip = 0; flip < 3; ++flip) {
        presenter->Present(presenter->PrepareFrame(small_group, GuestBase));
    }
    check(options.anime4k_doubled.load() &&
              options.game_image_width.load() == static_cast<s32>(frame_size.width) &&
              options.sharpening_applied.load(),
          "Anime4K doubled the image and RCAS sharpened it");
    options.anime4k.store(0);
    // A format video out accepts but no view here shows.
    Vulkan::Frame* blank = presenter->PrepareFrame(DisplayBuffer(0xC1060000, 1), GuestBase);
    presenter->Present(blank);
    blank = presenter->PrepareFrame(DisplayBuffer(0xC1060000, 1), GuestBase);
    presenter->Present(blank);
    presenter.reset();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{dumps}) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    check(names == std::vector<std::string>{"display_000_1280x720.raw", "display_001_1280x720.raw",
                                            "output_000_1920x1080.raw", "output_001_1920x1080.raw"},
          "dump files");
    const bool bgra = frame_format == vk::Format::eB8G8R8A8Unorm;
    for (const auto& [number, pixels] : std::vector<std::pair<const char*, const std::vector<u8>*>>{
             {"000", &linear}, {"001", &tiled}}) {
        const std::vector<u8> display =
            ReadFile(dumps / (std::string{"display_"} + number + "_1280x720.raw"));
        const std::vector<u8> output =
            ReadFile(dumps / (std::string{"output_"} + number + "_1920x1080.raw"));
        check(display == *pixels, std::string{"display dump "} + number);
        check(output.size() == 4ull * FrameWidth * FrameHeight,
              std::string{"output size "} + number);
        if (output.size() == 4ull * FrameWidth * FrameHeight) {
            const float difference = OutputDifference(*pixels, output, bgra);
            std::printf("output %s: largest difference %.2f/255\n", number, difference * 255.0f);
            check(difference <= 1.0f / 255.0f + 1e-4f, std::string{"output dump "} + number);
        }
    }
    fs::remove_all(root);
    return ok;
}

/// A 4:3 picture fills every swapchain image of a 640 x 480 window; a 16:9 one presented after
/// it is drawn 640 x 360 between bars 60 rows high, which must be black again, not what the
/// earlier picture left there: presentation clears only when the picture leaves bars, and then
/// it must.
bool LetterboxBars() {
    PresenterTest::ValidatedWindowSwitches();
    TestSupport::InstallFaultDispatch();
    if (!GuestWindow::Map(GuestBase, GuestSize, &ZeroWord)) {
        return false;
    }
    // Ramps of 1280 x 720 texels: red is at least 0.1 everywhere, so no presented pixel is black.
    const std::vector<u8> ramps = Ramps(0.3f);
    GuestMemory::Write(GuestBase, ramps.data(), ramps.size());

    constexpr u32 WindowWidth = 640;
    constexpr u32 WindowHeight = 480;
    Frontend::WindowSDL* window =
        Frontend::CreateGameWindow("zqport bars", WindowWidth, WindowHeight);
    SDL_SetWindowSize(window->handle, WindowWidth, WindowHeight);
    Frontend::RefreshPixelSize(*window);
    const Vulkan::PresenterWindow view{&window->pixel_width, &window->pixel_height,
                                       window->native_display, window->native_window, window->kind};
    auto presenter = std::make_unique<Vulkan::Presenter>(view, nullptr);
    // The frame size follows the display's aspect one presentation late; every swapchain image
    // is used more than once in each run of flips.
    const size_t flips = 3 * presenter->Frames().size() + 2;
    for (size_t i = 0; i < flips; ++i) {
        presenter->Present(presenter->PrepareFrame(DisplayBuffer(0x80002200, 1, 960, 720),
                                                   GuestBase));
    }
    const bool filled = presenter->FrameSize() == vk::Extent2D{WindowWidth, WindowHeight};
    for (size_t i = 0; i < flips; ++i) {
        presenter->Present(presenter->PrepareFrame(DisplayBuffer(0x80002200, 1), GuestBase));
    }
    const bool letterboxed = presenter->FrameSize() == vk::Extent2D{WindowWidth, 360};

    // The X server shows a presented image some time after the call returns: wait (within the
    // hang guard) for the last picture, lit in the middle with both bars black.
    const auto shows_bars = [&](const std::vector<u32>& pixels) {
        for (u32 y = 0; y < WindowHeight; ++y) {
            const bool bar = y < 60 || y >= 420;
            const bool inside = y >= 64 && y < 416;
            for (u32 x = 0; x < WindowWidth; ++x) {
                const u32 pixel = pixels[std::size_t{y} * WindowWidth + x];
                if ((bar && pixel != 0) || (inside && pixel == 0)) {
                    return false;
                }
            }
        }
        return true;
    };
    bool bars = false;
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangGuard;
    while (!bars && std::chrono::steady_clock::now() < deadline) {
        const std::optional<std::vector<u32>> pixels = PresenterTest::ReadWindowPixels(
            window->native_display, window->native_window, WindowWidth, WindowHeight);
        bars = pixels && shows_bars(*pixels);
        if (!bars) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    presenter.reset();
    std::printf("4:3 frames fill the window: %d; 16:9 frames letterboxed: %d; black bars: %d\n",
                filled, letterboxed, bars);
    return filled && letterboxed && bars;
}

TEST(PresenterFrames, BarsBesideAPictureOfAnotherAspectAreBlack) {
    PresenterTest::ExpectCleanWindowRun("bars", LetterboxBars,
                                        ::testing::HasSubstr("black bars: 1\n"));
}

TEST(PresenterFrames, DisplayBuffersBecomeFramesThatTheDumpsShow) {
    PresenterTest::ExpectCleanWindowRun(
        "frames", FrameDumps,
        ::testing::AllOf(
            ::testing::HasSubstr("Frame dump 0: display buffer 0x800000000\n"),
            ::testing::HasSubstr("Frame dump 1: display buffer 0x801000000\n"),
            ::testing::Not(::testing::HasSubstr("Frame dump 2")),
            ::testing::ContainsRegex("Display buffer pixel format 0xc1060000 cannot be shown"),
            ::testing::Not(::testing::ContainsRegex("cannot be shown(.|\n)*cannot be shown"))));
}

} // namespace
