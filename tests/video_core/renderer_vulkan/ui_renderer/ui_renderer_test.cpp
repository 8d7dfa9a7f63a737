// The UI's draw-data renderer on the machine's Vulkan device (lavapipe) under the validation
// layer: Dear ImGui's frames drawn over kept pixels with the font atlas and a picture texture,
// clipping, a draw command whose texture the renderer does not have, a texture destroyed on
// request and its buffers reused over more frames than are in flight; and the choice of the
// dynamic-rendering commands.

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "common/ui_textures.h"
#include "video_core/renderer_vulkan/ui_renderer/offscreen_target.h"
#include "video_core/renderer_vulkan/ui_renderer/ui_renderer.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace {

using UiRenderTest::OffscreenTarget;
using UiRenderTest::Pixel;

// Channels are only 0 or 255, which survive the conversion to float and back exactly, so pixels
// can be compared for equality.
constexpr Pixel Blue{0, 0, 255, 255};
constexpr Pixel Red{255, 0, 0, 255};
constexpr Pixel Green{0, 255, 0, 255};

/// A Dear ImGui context whose font atlas is registered in `table`.
struct RendererImGui {
    // Its address serves as ImGui's texture id and is registered in the table, so this object must
    // stay in place while either is in use.
    Ui::UiTexture font;

    explicit RendererImGui(Ui::UiTextureTable& table) {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Keeps ImGui from loading or saving a settings file, which could carry state between
        // runs.
        io.IniFilename = nullptr;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        font.width = static_cast<u32>(width);
        font.height = static_cast<u32>(height);
        // Copied because the returned pixels belong to ImGui's atlas; the size is four bytes per
        // texel.
        font.pixels.assign(pixels, pixels + std::size_t{font.width} * font.height * 4);
        io.Fonts->SetTexID(&font);
        table.Register(&font);
    }
    ~RendererImGui() { ImGui::DestroyContext(); }

    /// One frame of `width` x `height` whose foreground list `draw` fills.
    template <typename Draw>
    const ImDrawData& Frame(float width, float height, Draw&& draw) {
        ImGuiIO& io = ImGui::GetIO();
        // ImGui reads the display size and the time step in NewFrame, so both are set before it.
        io.DisplaySize = {width, height};
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        // The foreground list needs no window, and its coordinates are plain display pixels, which
        // the tests can count directly.
        draw(*ImGui::GetForegroundDrawList());
        ImGui::Render();
        // Refers to data owned by the ImGui context that the next frame overwrites, so render it
        // before calling Frame again.
        return *ImGui::GetDrawData();
    }
};

// Appends to the pixels, so it expects a texture that has none yet; 2 x 2 gives 16 bytes.
void FillSolid(Ui::UiTexture& texture, u32 width, u32 height, Pixel color) {
    texture.width = width;
    texture.height = height;
    for (u32 i = 0; i < width * height; ++i) {
        texture.pixels.insert(texture.pixels.end(), color.begin(), color.end());
    }
}

TEST(UiRendererCommands, CoreFormFirstThenKhrWhenBothOfAFormExist) {
    static int begin_core = 0;
    static int end_core = 0;
    static int begin_khr = 0;
    static int end_khr = 0;
    struct Case {
        bool has_begin_core;
        bool has_end_core;
        bool has_khr;
        void* expected_begin;
    };
    // Begin and end must come from the same form. In the second case core begin exists without
    // core end, so the KHR pair is picked; in the last there is no KHR pair to fall back on and
    // the result is null.
    const Case cases[]{
        {true, true, true, &begin_core}, {true, false, true, &begin_khr},
        {false, true, true, &begin_khr}, {false, false, true, &begin_khr},
        {false, false, false, nullptr},  {true, false, false, nullptr},
    };
    for (const Case& c : cases) {
        const Vulkan::RenderingCommands commands =
            Vulkan::PickRenderingCommands([&c](const char* name) -> void* {
                const std::string n{name};
                if (n == "vkCmdBeginRendering") {
                    return c.has_begin_core ? &begin_core : nullptr;
                }
                if (n == "vkCmdEndRendering") {
                    return c.has_end_core ? &end_core : nullptr;
                }
                if (n == "vkCmdBeginRenderingKHR") {
                    return c.has_khr ? &begin_khr : nullptr;
                }
                if (n == "vkCmdEndRenderingKHR") {
                    return c.has_khr ? &end_khr : nullptr;
                }
                return nullptr;
            });
        EXPECT_EQ(reinterpret_cast<void*>(commands.begin), c.expected_begin);
        // Either both commands are present or neither is, so a caller can test one of them.
        EXPECT_EQ(commands.end == nullptr, commands.begin == nullptr);
    }
}

TEST(UiRenderer, DrawsOverKeptPixelsAndServesTextureRequests) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            bool ok = true;
            // Records a failure and carries on, so one run can report several. The printed
            // "failed:" is the text that the matcher at the end rejects.
            const auto check = [&ok](bool condition, const char* what) {
                if (!condition) {
                    std::fprintf(stderr, "failed: %s\n", what);
                    ok = false;
                }
            };
            // Locals are destroyed in reverse order, so the renderer goes first, while the target,
            // the textures and the table still exist.
            Ui::UiTextureTable table;
            RendererImGui imgui{table};
            Ui::UiTexture picture;
            FillSolid(picture, 2, 2, Green);
            table.Register(&picture);
            Ui::UiTexture unknown; // never registered
            FillSolid(unknown, 2, 2, Red);
            OffscreenTarget target{instance, 64, 64};
            // One image in the swapchain: two frames in flight all the same.
            Vulkan::UiRenderer renderer{instance, OffscreenTarget::Format, 1};
            check(renderer.FramesInFlight() == 2, "two frames in flight");

            // The shapes do not overlap, so each count below sees one of them. Filled rectangles
            // sample a white texel of the font atlas, so even the plain red one needs the font
            // texture uploaded.
            const ImDrawData& first = imgui.Frame(64, 64, [&](ImDrawList& list) {
                list.AddRectFilled({8, 8}, {24, 24}, IM_COL32(255, 0, 0, 255));
                list.AddImage(&picture, {32, 32}, {48, 48});
                list.AddImage(&unknown, {32, 4}, {48, 20});
                // Clipped to the left half of the target.
                list.PushClipRect({0, 52}, {32, 64});
                // Asks for the full width of 64, but the clip rectangle keeps only x below 32: 32
                // * 12 = 384 pixels turn red and as many stay blue.
                list.AddRectFilled({0, 52}, {64, 64}, IM_COL32(255, 0, 0, 255));
                list.PopClipRect();
            });
            // The target is blue before the renderer runs, so blue pixels afterwards show that it
            // loads the image instead of clearing it.
            target.Run(Blue, [&](vk::CommandBuffer cmdbuf) {
                renderer.Render(cmdbuf, target.View(), target.Extent(), first, table);
            });
            check(picture.status == Ui::UiTextureStatus::Ready, "picture ready");
            check(imgui.font.status == Ui::UiTextureStatus::Ready, "font ready");
            check(target.Count(Red, 8, 8, 24, 24) == 256, "rectangle drawn");
            check(target.Count(Green, 32, 32, 48, 48) == 256, "picture drawn");
            // The unregistered texture is red; blue here means its draw command was skipped, not
            // drawn with some other texture.
            check(target.Count(Blue, 32, 4, 48, 20) == 256, "unknown texture skipped");
            check(target.Count(Red, 0, 52, 32, 64) == 32 * 12, "clip rectangle's inside drawn");
            check(target.Count(Blue, 32, 52, 64, 64) == 32 * 12, "clipped part kept");
            check(target.Count(Blue, 0, 0, 8, 8) == 64, "pixels kept");

            // Released: destroyed on the next frame, which no longer draws it; later frames reuse
            // the first frame's buffers.
            picture.destroy_next_frame = true;
            // With the first frame this makes four renders for two frames in flight, so buffers
            // are used again.
            for (int frame = 0; frame < 3; ++frame) {
                // The green square starts at x = 0, 4 and 8 in turn, so vertices left over from an
                // earlier frame would draw it in the wrong place.
                const float x = 4.0f * static_cast<float>(frame);
                const ImDrawData& next = imgui.Frame(64, 64, [&](ImDrawList& list) {
                    list.AddRectFilled({x, 0}, {x + 4, 4}, IM_COL32(0, 255, 0, 255));
                    // Adds 0, 200 and then 400 rectangles of four vertices each. With the green
                    // square that is 4, 804 and 1604 vertices, so buffers sized for an earlier
                    // frame become too small.
                    for (int i = 0; i < 200 * frame; ++i) {
                        list.AddRectFilled({60, 60}, {61, 61}, IM_COL32(255, 0, 0, 255));
                    }
                });
                target.Run(Blue, [&](vk::CommandBuffer cmdbuf) {
                    renderer.Render(cmdbuf, target.View(), target.Extent(), next, table);
                });
                // Checked after every frame: the texture is destroyed in the first and must not be
                // uploaded again later.
                check(picture.status == Ui::UiTextureStatus::Destroyed, "picture destroyed");
                check(target.Count(Green, static_cast<u32>(x), 0, static_cast<u32>(x) + 4, 4) == 16,
                      "later frame drawn");
                check(target.Count(Green, 32, 32, 48, 48) == 0, "picture not drawn again");
                // Frame 0 adds no small rectangles, so the pixel keeps the blue fill; later frames
                // must have drawn it red from the enlarged buffers.
                check(target.At(60, 60) == (frame == 0 ? Blue : Red), "grown buffers drawn");
            }
            return ok;
        },
        ::testing::Not(::testing::HasSubstr("failed:")));
}

} // namespace
