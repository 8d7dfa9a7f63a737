// The draw pipe's diagnostics when the guest rewrites memory between the two stages: the record
// thread is held behind an in-order callback while the command processor queues a draw, guest
// memory is rewritten on the test thread (as a game thread would), then the record thread goes on.
// A frame capture must show the bytes the draw read (the constant ring's copies of its constant
// buffer and vertex data), the same file the direct road writes; the register-file verification
// (ZQ_PIPE_VERIFY=1) must report a resource table that changed after the command processor read
// it, in its exact line, at most 32 times over the process, and nothing when the walk faulted.
// A program of its own: ZQ_CAPTURE_DETAIL and ZQ_PIPE_VERIFY are read once per process.

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "common/temp_dir.h"
#include "support/handoff.h"
#include "support/scoped_env.h"
#include "video_core/amdgpu/display_buffers.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/first_pixels_scene.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/textured_scene.h"

namespace DrawPipeDiagnosticsTest {

using namespace DrawRigTest;

// Read once, at the first packet and the first capture detail.
const bool switches_set = [] {
    return setenv("ZQ_PIPE_VERIFY", "1", 1) == 0 && setenv("ZQ_CAPTURE_DETAIL", "1", 1) == 0;
}();

TestSupport::SpinGate* record_gate = nullptr;
void HoldRecordThread(AmdGpu::Liverpool&, std::span<const u32>) {
    record_gate->Pass();
}

/// A rig on the piped road (`pipe` "1") or the direct road ("0").
struct Road {
    explicit Road(const char* pipe) {
        const TestSupport::ScopedEnv road{"ZQ_DRAW_PIPE", pipe};
        gpu = std::make_unique<GpuRig>(SchedulerTest::SharedInstance());
    }
    std::unique_ptr<GpuRig> gpu;
};

/// Draws once more with the command processor's registers as they are, then `rewrite`s guest
/// memory on this thread. On the piped road the draw is queued behind a callback that holds the
/// record thread, so the rewrite lands after the command processor read what the draw depends on
/// and before the record thread records it; the pipe is drained after. On the direct road the
/// draw is recorded before the rewrite.
template <typename Rewrite>
void RedrawThenRewrite(GpuRig& gpu, Rewrite&& rewrite) {
    TestSupport::SpinGate gate;
    record_gate = &gate;
    const bool piped = gpu.rasterizer->HasDrawPipe();
    gate.open.store(!piped);
    ASSERT_TRUE(gpu.liverpool->SendCommand<true>([&] {
        // The GPU's uploads from guest memory are done before the rewrite: earlier draws' here
        // (the pipe is drained), the direct road's draw after it is recorded.
        gpu.scheduler.Finish();
        const std::array<u32, 1> payload{0};
        EXPECT_EQ(gpu.rasterizer->RunInOrder(&HoldRecordThread, *gpu.liverpool, payload, 0), piped);
        gpu.rasterizer->Draw(false, 0, nullptr);
        if (!piped) {
            gpu.scheduler.Finish();
        }
        gpu.rasterizer->PublishWrites();
    }));
    rewrite();
    gate.open.store(true);
    ASSERT_TRUE(gpu.liverpool->SendCommand<true>(
        [&] { gpu.rasterizer->DrainDrawPipe(261, __LINE__, "RedrawThenRewrite"); }));
    EXPECT_TRUE(gate.entered.load());
    record_gate = nullptr;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// The lines of `out` that start with "Draw pipe:".
std::vector<std::string> PipeLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream stream{out};
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with("Draw pipe:")) {
            lines.push_back(line);
        }
    }
    return lines;
}

class DrawPipeDiagnostics : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(switches_set);
        SetUpPixelUserDirectory();
    }
};

// ---- Frame capture ----

namespace Scene = TexturedScene;

constexpr u64 Offscreen = GuestBase + (2ull << 20);
// Blending on: source alpha, one minus source alpha, added.
constexpr u32 BlendControl = 1u << 30 | 4u | 5u << 8;

/// A capture of the textured scene with a 16 KiB constant buffer on `pipe`'s road: a display
/// pass starts it; two draws into another target follow, the second with the constant buffer and
/// the vertex data rewritten by the CPU right after it was queued; the next display pass ends it.
/// Returns the file's text.
std::string CaptureWithRewrite(const char* pipe) {
    const TestSupport::TempDir captures;
    const TestSupport::ScopedEnv where{"ZQ_CAPTURE_DIR", captures.Path().c_str()};
    const Road road{pipe};
    GpuRig& gpu = *road.gpu;
    const Scene::SceneOptions display{.constant_bytes = 0x4000};
    Scene::SceneOptions offscreen = display;
    offscreen.target = Offscreen;
    offscreen.blend_control = BlendControl;
    EXPECT_NO_FATAL_FAILURE(Scene::PlaceScene(display));
    VideoCore::AddDisplayBufferAddress(Scene::Target);
    VideoCore::GetDisplayState().last_flip_address.store(Scene::Target);

    FrameCapture::SetMode(FrameCapture::Armed);
    EXPECT_TRUE(gpu.Run(Scene::Stream(display)));
    EXPECT_EQ(FrameCapture::Mode(), FrameCapture::Capturing);
    EXPECT_TRUE(gpu.Run(Scene::Stream(offscreen)));
    RedrawThenRewrite(gpu, [] {
        const std::vector<f32> constants(0x4000 / 4, 0.75f);
        EXPECT_TRUE(GuestMemory::Write(Scene::Constants, constants.data(), 0x4000));
        const std::array<f32, 6> corners{0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f};
        EXPECT_TRUE(GuestMemory::Write(Scene::VertexData, corners.data(), sizeof(corners)));
    });
    EXPECT_TRUE(gpu.Run(Scene::Stream(display)));
    EXPECT_EQ(FrameCapture::Mode(), FrameCapture::Off);

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator{captures.Path()}) {
        files.push_back(entry.path());
    }
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string{} : ReadFile(files[0]);
}

TEST_F(DrawPipeDiagnostics, ACaptureDumpsTheBytesTheDrawReadNotTheRewrittenMemory) {
    testing::internal::CaptureStdout();
    const std::string direct = CaptureWithRewrite("0");
    const std::string piped = CaptureWithRewrite("1");
    const std::string out = testing::internal::GetCapturedStdout();

    // The direct road records each draw before the rewrite: its file is the reference.
    EXPECT_NE(direct.find("draws 2 (indices 6)"), std::string::npos) << direct;
    EXPECT_EQ(piped, direct);
    // Both draws of the offscreen pass dumped the constants as they were at the draw: blue and
    // alpha, then the scene's marker words; its vertex lines show the triangle's corners.
    const std::string dump = "  buffer stage 00007e5700000012 slot 0 at 0x801403200 size 16384:\n"
                             "    [  0]          0.2          0.6            0            0";
    for (const std::string* text : {&direct, &piped}) {
        std::size_t dumps = 0;
        for (std::size_t at = text->find(dump); at != std::string::npos;
             at = text->find(dump, at + 1)) {
            ++dumps;
        }
        EXPECT_EQ(dumps, 2u) << *text;
        EXPECT_EQ(text->find("0.75"), std::string::npos) << *text;
        EXPECT_EQ(text->find("0.25"), std::string::npos) << *text;
        EXPECT_NE(text->find("vb stride 8 size 24 hash 1ae88abef07b13e2: | -1 -1 | 1 -1 | -1 1"),
                  std::string::npos)
            << *text;
    }
    // Every packet carried the register file: the copies agreed.
    EXPECT_TRUE(PipeLines(out).empty()) << out;
}

// ---- Verification of resource tables ----

// A scene whose pixel shader reads its constant buffer's V# from a table in guest memory whose
// address is in its user data (the V# is a read of the shader's resource-table walker), after the
// first-pixels scene's vertex shader.
constexpr u64 VsAddress = GuestBase + (24ull << 20);
constexpr u64 PsAddress = VsAddress + 0x1000;
constexpr u64 SharpTable = VsAddress + 0x2000;
constexpr u64 Constants = VsAddress + 0x3000;
constexpr u64 FaultingPsAddress = VsAddress + 0x4000;
constexpr u64 Target = GuestBase + (1ull << 20);
constexpr u32 Size = 64;
constexpr u64 PsHash = 0x7E57'0000'0032;
constexpr u64 FaultingPsHash = 0x7E57'0000'0033;

// The V# from the table at s[0:1], then the constant buffer's four floats as the colour.
constexpr const char* PixelShader = R"(s_mov_b32 vcc_hi, 0x1234
s_load_dwordx4 s[4:7], s[0:1], 0x0
s_waitcnt lgkmcnt(0)
s_buffer_load_dwordx4 s[8:11], s[4:7], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v2, s8
v_mov_b32 v3, s9
v_mov_b32 v4, s10
v_mov_b32 v5, s11
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)";

/// The constant buffer's V#: 16 bytes at `address`, 32_32_32_32 float.
std::array<u32, 4> ConstantSharp(u64 address) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32), 16,
            (14u << 15) | (7u << 12) | 0xFAC};
}

std::vector<u32> TableStream(u64 ps_address, u64 table) {
    TestSupport::Pm4Builder b;
    const auto context = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetShReg(reg - 0x2C00, values);
    };
    SetPixelTarget(b, Target, Size, 0);
    // The pixel shader: the table's address in user data 0 and 1 (two user SGPRs).
    sh(0x2C0C, {static_cast<u32>(table), static_cast<u32>(table >> 32)});
    sh(0x2C08, {static_cast<u32>(ps_address >> 8), static_cast<u32>(ps_address >> 40), 1, 2u << 1});
    context(0xA191, {0});
    context(0xA1B3, {2, 2});
    context(0xA1B6, {1});
    context(0xA1C5, {9});
    sh(0x2C48, {static_cast<u32>(VsAddress >> 8), static_cast<u32>(VsAddress >> 40), 1, 0});
    context(0xA1B1, {0});
    b.SetUconfigReg(0xC242 - 0xC000, {4});
    b.DrawIndexAuto(3);
    return b.Dwords();
}

void PlaceTableScene() {
    ASSERT_TRUE(TestSupport::PlaceGuestShader(
        VsAddress, Shader::RecompilerTest::AssembleGcn(FirstPixelsTest::VertexShader),
        0x7E57'0000'0031));
    const std::vector<u32> pixel = Shader::RecompilerTest::AssembleGcn(PixelShader);
    ASSERT_TRUE(TestSupport::PlaceGuestShader(PsAddress, pixel, PsHash));
    ASSERT_TRUE(TestSupport::PlaceGuestShader(FaultingPsAddress, pixel, FaultingPsHash));
    const std::array<u32, 4> sharp = ConstantSharp(Constants);
    ASSERT_TRUE(GuestMemory::Write(SharpTable, sharp.data(), sizeof(sharp)));
    const std::array<f32, 4> colour{0.25f, 0.5f, 0.75f, 1.0f};
    ASSERT_TRUE(GuestMemory::Write(Constants, colour.data(), sizeof(colour)));
}

/// The message of the pixel shader's table after a rewrite of its V#'s address word from
/// `before` to `after`: the table holds the 16 user-data words, then the V#'s four.
std::string TableMessage(u32 before, u32 after) {
    // The C format of the message: "%#x" writes 0 as 0.
    const auto hex = [](u32 value) {
        return value == 0 ? std::string{"0"} : fmt::format("{:#x}", value);
    };
    return fmt::format("Draw pipe: resource tables of shader {:016x} changed after the GPU thread "
                       "read them (1 of 20 words, first 16: {} -> {}, user data 16 words)",
                       PsHash, hex(before), hex(after));
}

// One test: the message limit counts over the process.
TEST_F(DrawPipeDiagnostics, ATableRewrittenBetweenTheStagesIsReportedUpTo32Times) {
    const Road road{"1"};
    GpuRig& gpu = *road.gpu;
    ASSERT_NO_FATAL_FAILURE(PlaceTableScene());
    const u32 address = static_cast<u32>(Constants);
    const auto write_address_word = [](u64 table, u32 word) {
        EXPECT_TRUE(GuestMemory::Write(table, &word, sizeof(word)));
    };

    // Nothing changed between the stages: nothing to report.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(gpu.Run(TableStream(PsAddress, SharpTable)));
    RedrawThenRewrite(gpu, [] {});
    EXPECT_EQ(PipeLines(testing::internal::GetCapturedStdout()), std::vector<std::string>{});

    // The V#'s address word becomes 0 after the command processor read the table: one line,
    // the packet's word, then the word the walker reads now.
    testing::internal::CaptureStdout();
    RedrawThenRewrite(gpu, [&] { write_address_word(SharpTable, 0); });
    EXPECT_EQ(PipeLines(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{TableMessage(address, 0)});

    // A walk that faults is not compared: another shader's table lies in a page of memory the
    // GPU does not track, taken away between the stages. (Its walker reads 0 there from then on.)
    void* const page =
        mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const std::array<u32, 4> sharp = ConstantSharp(Constants);
    std::memcpy(page, sharp.data(), sizeof(sharp));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(gpu.Run(TableStream(FaultingPsAddress, reinterpret_cast<u64>(page))));
    RedrawThenRewrite(gpu, [&] { ASSERT_EQ(mprotect(page, 0x1000, PROT_NONE), 0); });
    EXPECT_EQ(PipeLines(testing::internal::GetCapturedStdout()), std::vector<std::string>{});
    EXPECT_EQ(munmap(page, 0x1000), 0);

    // Back to the first shader; each redraw flips the address word after its packet was built.
    // 31 more lines are printed, then none.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(gpu.Run(TableStream(PsAddress, SharpTable)));
    u32 word = 0;
    std::vector<std::string> expected;
    for (u32 i = 0; i < 40; ++i) {
        const u32 next = word == 0 ? address : 0;
        RedrawThenRewrite(gpu, [&] { write_address_word(SharpTable, next); });
        if (expected.size() < 31) {
            expected.push_back(TableMessage(word, next));
        }
        word = next;
    }
    EXPECT_EQ(PipeLines(testing::internal::GetCapturedStdout()), expected);
}

} // namespace DrawPipeDiagnosticsTest
