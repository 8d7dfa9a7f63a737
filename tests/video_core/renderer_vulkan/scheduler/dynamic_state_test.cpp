// Dynamic-state recording: CommitWith through a recorder that logs each command's tag (and face),
// over the gating and face rules, and the sizes the state commands take in a record chunk.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/dynamic_state.h"
#include "video_core/renderer_vulkan/scheduler/record_chunk.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"

namespace {

using Vulkan::DynamicState;
using Vulkan::DynamicStateFlag;
using Vulkan::StencilOps;
namespace Commands = Vulkan::DynamicCommands;

/// Each command as "Tag" or "Tag:face".
struct TagLog {
    std::vector<std::string> tags;

    auto Recorder() {
        return [this](auto&& command) {
            using Command = std::decay_t<decltype(command)>;
            std::string tag = Command::Tag;
            if constexpr (requires { command.face; }) {
                if constexpr (!std::is_same_v<Command, Commands::SetFrontFace>) {
                    tag += ":" + std::to_string(command.face);
                }
            }
            tags.push_back(std::move(tag));
        };
    }
};

struct Support {
    bool depth_bounds = true;
    bool color_write_mask = true;
    bool feedback_loop = true;
};

struct Step {
    std::function<void(DynamicState&)> change;
    Support support;
    std::vector<std::string> expected;
    u32 dirty_after; ///< Dirty bits left after the commit.
};

struct Case {
    const char* name;
    /// Applied and committed with full support before the steps, leaving nothing dirty.
    std::function<void(DynamicState&)> setup;
    std::vector<Step> steps;
};

constexpr u32 Bit(DynamicStateFlag flag) {
    return u32{1} << static_cast<u32>(flag);
}

constexpr u32 StencilFaceBits = 0x3FC00; // bits 10-17

void Nothing(DynamicState&) {}

/// A typical draw's state.
void DrawState(DynamicState& state) {
    const VkViewport viewport{0, 0, 64, 32, 0, 1};
    state.SetViewports({&viewport, 1});
    state.SetDepthTestEnabled(true);
    state.SetDepthCompareOp(vk::CompareOp::eLess);
    state.SetBlendConstants({0.5f, 0.25f, 0, 1});
    state.SetCullMode(vk::CullModeFlagBits::eBack);
}

/// All eight colour write masks RGBA but mask `index`, which is `mask`.
std::array<vk::ColorComponentFlags, 8> Masks(vk::ColorComponentFlags mask, u32 index) {
    std::array<vk::ColorComponentFlags, 8> masks;
    masks.fill(vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
               vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA);
    masks[index] = mask;
    return masks;
}

void StencilOn(DynamicState& state) {
    state.SetStencilTestEnabled(true);
}

TEST(DynamicStateCommit, GatingAndFaceRules) {
    using F = DynamicStateFlag;
    const std::vector<std::string> all_ungated{
        "Viewports",       "Scissors",          "DepthTestEnable",        "DepthWriteEnable",
        "DepthBoundsTestEnable", "DepthBiasEnable", "StencilTestEnable", "PrimitiveRestartEnable",
        "RasterizerDiscardEnable", "CullMode",  "FrontFace",              "BlendConstants",
        "ColorWriteMasks", "LineWidth",         "FeedbackLoop"};
    const u32 gated_after_invalidate =
        Bit(F::DepthCompareOp) | Bit(F::DepthBounds) | Bit(F::DepthBias) | StencilFaceBits;
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();

    const std::vector<Case> cases{
        {"identical second commit records nothing",
         DrawState,
         {{DrawState,
           {},
           {},
           0}}},
        {"after Invalidate every state but the gated ones",
         Nothing,
         {{[](DynamicState& s) { s.Invalidate(); }, {}, all_ungated, gated_after_invalidate}}},
        {"a compare op changed with the depth test off follows the enable later",
         Nothing,
         {{[](DynamicState& s) { s.SetDepthCompareOp(vk::CompareOp::eGreater); },
           {},
           {},
           Bit(F::DepthCompareOp)},
          {[](DynamicState& s) { s.SetDepthTestEnabled(true); },
           {},
           {"DepthTestEnable", "DepthCompareOp"},
           0}}},
        {"depth bias waits for its enable",
         Nothing,
         {{[](DynamicState& s) { s.SetDepthBias(1.0f, 0.0f, 2.0f); }, {}, {}, Bit(F::DepthBias)},
          {[](DynamicState& s) { s.SetDepthBiasEnabled(true); },
           {},
           {"DepthBiasEnable", "DepthBias"},
           0}}},
        {"stencil references equal on both faces: one both-faces command",
         StencilOn,
         {{[](DynamicState& s) { s.SetStencilReferences(0x80, 0x80); },
           {},
           {"StencilReference:3"},
           0}}},
        {"stencil references differing: front then back",
         StencilOn,
         {{[](DynamicState& s) { s.SetStencilReferences(0x80, 0x40); },
           {},
           {"StencilReference:1", "StencilReference:2"},
           0}}},
        {"a back-only change: back face only",
         StencilOn,
         {{[](DynamicState& s) { s.SetStencilReferences(0, 0x40); },
           {},
           {"StencilReference:2"},
           0}}},
        {"a front-only change to the back's value is not widened",
         [](DynamicState& s) {
             s.SetStencilTestEnabled(true);
             s.SetStencilWriteMasks(0x40, 0x80);
         },
         {{[](DynamicState& s) { s.SetStencilWriteMasks(0x80, 0x80); },
           {},
           {"StencilWriteMask:1"},
           0}}},
        {"stencil values changed while the test is off follow its enable",
         Nothing,
         {{[](DynamicState& s) {
               s.SetStencilOps(StencilOps{1, 2, 3, 4}, StencilOps{1, 2, 3, 4});
               s.SetStencilCompareMasks(0xFF, 0x0F);
           },
           {},
           {},
           Bit(F::StencilFrontOps) | Bit(F::StencilBackOps) | Bit(F::StencilFrontCompareMask) |
               Bit(F::StencilBackCompareMask)},
          {StencilOn,
           {},
           {"StencilTestEnable", "StencilOp:3", "StencilCompareMask:1", "StencilCompareMask:2"},
           0}}},
        {"without depth-bounds support nothing of depth bounds is recorded",
         Nothing,
         {{[](DynamicState& s) {
               s.SetDepthBoundsTestEnabled(true);
               s.SetDepthBounds(0.25f, 0.75f);
           },
           {false, true, true},
           {},
           0},
          {[](DynamicState& s) {
               s.SetDepthBoundsTestEnabled(false);
               s.SetDepthBounds(0.5f, 1.0f);
           },
           {false, true, true},
           {},
           Bit(F::DepthBounds)}}},
        {"with depth-bounds support the bounds follow the enable",
         Nothing,
         {{[](DynamicState& s) { s.SetDepthBounds(0.25f, 0.75f); }, {}, {}, Bit(F::DepthBounds)},
          {[](DynamicState& s) { s.SetDepthBoundsTestEnabled(true); },
           {},
           {"DepthBoundsTestEnable", "DepthBounds"},
           0}}},
        {"without colour-write-mask support the masks clear silently",
         Nothing,
         {{[](DynamicState& s) {
               s.SetColorWriteMasks({vk::ColorComponentFlagBits::eR, {}, {}, {}, {}, {}, {}, {}});
           },
           {true, false, true},
           {},
           0}}},
        {"without feedback-loop support the state waits across commits",
         Nothing,
         {{[](DynamicState& s) {
               s.SetAttachmentFeedbackLoopEnabled(vk::ImageAspectFlagBits::eColor);
           },
           {true, true, false},
           {},
           Bit(F::FeedbackLoop)},
          {[](DynamicState& s) { s.SetLineWidth(2.0f); },
           {true, true, false},
           {"LineWidth"},
           Bit(F::FeedbackLoop)},
          {Nothing, {}, {"FeedbackLoop"}, 0}}},
        {"colour write masks are recorded when any one of them changes",
         [](DynamicState& s) { s.SetColorWriteMasks(Masks(vk::ColorComponentFlagBits::eR, 0)); },
         {{[](DynamicState& s) { s.SetColorWriteMasks(Masks(vk::ColorComponentFlagBits::eR, 0)); },
           {},
           {},
           0},
          {[](DynamicState& s) { s.SetColorWriteMasks(Masks(vk::ColorComponentFlagBits::eR, 7)); },
           {},
           {"ColorWriteMasks"},
           0},
          {[](DynamicState& s) { s.SetColorWriteMasks(Masks(vk::ColorComponentFlagBits::eA, 7)); },
           {},
           {"ColorWriteMasks"},
           0}}},
        {"a NaN blend constant is recorded again",
         [nan](DynamicState& s) { s.SetBlendConstants({nan, 0, 0, 0}); },
         {{[nan](DynamicState& s) { s.SetBlendConstants({nan, 0, 0, 0}); },
           {},
           {"BlendConstants"},
           0}}},
        {"lists differ by count or by any field",
         [](DynamicState& s) {
             const VkRect2D rects[2]{{{0, 0}, {8, 8}}, {{8, 0}, {8, 8}}};
             s.SetScissors(rects);
         },
         {{[](DynamicState& s) {
               const VkRect2D rects[2]{{{0, 0}, {8, 8}}, {{8, 0}, {8, 8}}};
               s.SetScissors(rects);
           },
           {},
           {},
           0},
          {[](DynamicState& s) {
               const VkRect2D rects[1]{{{0, 0}, {8, 8}}};
               s.SetScissors(rects);
           },
           {},
           {"Scissors"},
           0},
          {[](DynamicState& s) {
               const VkRect2D rects[1]{{{0, 0}, {8, 9}}};
               s.SetScissors(rects);
           },
           {},
           {"Scissors"},
           0}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DynamicState state;
        TagLog setup_log;
        c.setup(state);
        state.CommitWith(true, true, true, setup_log.Recorder());
        ASSERT_EQ(state.DirtyBits(), 0u);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            TagLog log;
            step.change(state);
            state.CommitWith(step.support.depth_bounds, step.support.color_write_mask,
                             step.support.feedback_loop, log.Recorder());
            EXPECT_EQ(log.tags, step.expected);
            EXPECT_EQ(state.DirtyBits(), step.dirty_after);
        }
    }
}

TEST(DynamicStateCommit, CommandsCarryTheCommittedValues) {
    DynamicState state;
    const VkViewport viewports[3]{{0, 0, 8, 8, 0, 1}, {8, 0, 8, 8, 0, 1}, {16, 0, 8, 8, 0.5f, 1}};
    state.SetViewports(viewports);
    state.SetStencilTestEnabled(true);
    state.SetStencilOps(StencilOps{1, 2, 3, 4}, StencilOps{5, 6, 7, 0});
    state.SetBlendConstants({0.25f, 0.5f, 0.75f, 1.0f});
    std::vector<VkViewport> seen_viewports;
    std::vector<std::pair<u32, StencilOps>> seen_ops;
    std::array<f32, 4> seen_blend{};
    state.CommitWith(true, true, true, [&](auto&& command) {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, Commands::SetViewports<DynamicState::MaxViewports>>) {
            seen_viewports.assign(command.viewports.begin(),
                                  command.viewports.begin() + command.count);
        } else if constexpr (std::is_same_v<Command, Commands::SetStencilOp>) {
            seen_ops.emplace_back(command.face, command.ops);
        } else if constexpr (std::is_same_v<Command, Commands::SetBlendConstants>) {
            seen_blend = command.constants;
        }
    });
    ASSERT_EQ(seen_viewports.size(), 3u);
    EXPECT_EQ(seen_viewports[2].x, 16.0f);
    EXPECT_EQ(seen_viewports[2].minDepth, 0.5f);
    ASSERT_EQ(seen_ops.size(), 2u);
    EXPECT_EQ(seen_ops[0].first, 1u);
    EXPECT_EQ(seen_ops[0].second, (StencilOps{1, 2, 3, 4}));
    EXPECT_EQ(seen_ops[1].first, 2u);
    EXPECT_EQ(seen_ops[1].second, (StencilOps{5, 6, 7, 0}));
    EXPECT_EQ(seen_blend, (std::array<f32, 4>{0.25f, 0.5f, 0.75f, 1.0f}));
}

TEST(DynamicStateCommit, StateCommandsTakeTheirChunkSizes) {
    using Vulkan::RecordChunk;
    struct Row {
        const char* name;
        std::size_t size;
        std::size_t expected;
    };
    const Row rows[]{
        {"feedback loop", sizeof(RecordChunk::TypedCommand<Commands::SetFeedbackLoop>), 24},
        {"line width", sizeof(RecordChunk::TypedCommand<Commands::SetLineWidth>), 24},
        {"blend constants", sizeof(RecordChunk::TypedCommand<Commands::SetBlendConstants>), 32},
        {"front face", sizeof(RecordChunk::TypedCommand<Commands::SetFrontFace>), 24},
        {"depth-bounds test",
         sizeof(RecordChunk::TypedCommand<Commands::SetDepthBoundsTestEnable>), 24},
        {"depth compare op", sizeof(RecordChunk::TypedCommand<Commands::SetDepthCompareOp>), 24},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.size, row.expected) << row.name;
    }
}

TEST(DynamicStateCommit, EachNewCommandBufferInvalidatesTheState) {
    Vulkan::Scheduler scheduler{SchedulerTest::SharedInstance(), true};
    DynamicState& state = scheduler.GetDynamicState();
    EXPECT_EQ(state.DirtyBits(), DynamicState::AllDirty);
    state.SetLineWidth(1.0f);
    state.CommitWith(false, false, false, [&scheduler](auto&& command) {
        scheduler.Record(std::forward<decltype(command)>(command));
    });
    EXPECT_NE(state.DirtyBits(), DynamicState::AllDirty);
    scheduler.Finish();
    EXPECT_EQ(state.DirtyBits(), DynamicState::AllDirty);
}

} // namespace
