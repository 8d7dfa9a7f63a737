// Mouse control of the battle-map cursor on the synthetic game image of both builds: the slot and
// its lines, the hook called through the game's slot (arguments and results passed through), the
// estimate and camera modes, the pull-back nudge seen by pad reads, the motion gap, and the camera
// solution on its own.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "game_patches_fixture.h"
#include "runtime/libraries/pad/pad.h"
#include "runtime/libraries/pad/scripted_pad_device.h"
#include "runtime/patches/mouse_cursor.h"
#include "support/scoped_env.h"

namespace {

using GameFixture::Build;
using namespace Runtime::Patches;

Libraries::Pad::HostMouseMotion fake_motion;
u64 fake_now_ns = 0;
Libraries::Pad::HostMouseMotion TakeFakeMotion() {
    return std::exchange(fake_motion, Libraries::Pad::HostMouseMotion{});
}
u64 FakeTicks() {
    return fake_now_ns;
}

// The camera of the worked example: the eye at (0, 10, 0) looks straight down through a view
// plane at height 9 whose axes F = (2, 0, 0) and G = (0, 0, 2) span it.
CameraFields DownwardCamera() {
    return CameraFields{.e = {0, 9, 0},
                        .t = {2, 9, 0},
                        .v = {0, 9, 2},
                        .x = {1, 0, 0},
                        .y = {1, 2, 0},
                        .z = {0, 0, 1}};
}

TEST(CameraGroundDelta, RecoversTheEyeAndTheGroundHit) {
    // The cursor at (3, 0, 4) lies under the plane point (0.3, 9, 0.4); a motion of (50, 25) in a
    // 1000 x 500 window moves that point by (0.2, 0.1): the ray from the eye now meets the ground
    // at (5, 0, 5).
    f32 delta_x = 0;
    f32 delta_z = 0;
    Vec3 eye{};
    ASSERT_TRUE(
        CameraGroundDelta(DownwardCamera(), {3, 0, 4}, 50, 25, 1000, 500, delta_x, delta_z, &eye));
    EXPECT_NEAR(eye.x, 0.0f, 1e-5f);
    EXPECT_NEAR(eye.y, 10.0f, 1e-5f);
    EXPECT_NEAR(eye.z, 0.0f, 1e-5f);
    EXPECT_NEAR(delta_x, 2.0f, 1e-4f);
    EXPECT_NEAR(delta_z, 1.0f, 1e-4f);

    // Degenerate cameras: the caller uses the estimate.
    const struct {
        const char* what;
        CameraFields camera;
        Vec3 cursor;
    } refused[] = {
        {"rows nearly dependent (|D| <= 0.0001)",
         [] {
             CameraFields c = DownwardCamera();
             c.y = {1, 0.00005f, 0};
             return c;
         }(),
         {3, 0, 4}},
        {"short F",
         [] {
             CameraFields c = DownwardCamera();
             c.t = {0.5f, 9, 0};
             c.y = {1, 0.5f, 0};
             return c;
         }(),
         {3, 0, 4}},
        {"cursor above the eye", DownwardCamera(), {3, 20, 4}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(CameraGroundDelta(r.camera, r.cursor, 50, 25, 1000, 500, delta_x, delta_z));
    }
}

class MousePatches : public PatchTest::PatchedGame {
public:
    void SetUp() override {
        PatchedGame::SetUp();
        setenv("ZQ_MOUSE", "1", 1);
        unsetenv("ZQ_MOUSE_DEBUG");
        std::ofstream{pad_file_path_};
        ASSERT_EQ(pad_.Init(), 0);
        ASSERT_EQ(pad_.Open(1, 0, 0), 1);
        fake_motion = {};
        fake_now_ns = 1'000'000'000;
        SetMouseSources({&TakeFakeMotion, &FakeTicks, &pad_});
        Ui::GetUiInputCapture().menu_open = false;
    }
    void TearDown() override {
        SetMouseSources({});
        std::filesystem::remove_all(dir_);
        PatchedGame::TearDown();
    }

    u8* Cursor() { return cursor_; }
    f32 CursorFloat(u32 offset) const {
        f32 value;
        std::memcpy(&value, cursor_ + offset, 4);
        return value;
    }
    void SetCursor(f32 x, f32 y, f32 z) {
        for (const auto& [offset, value] :
             {std::pair{0xA0u, x}, {0xA4u, y}, {0xA8u, z}, {0xB0u, x}, {0xB8u, z}}) {
            std::memcpy(cursor_ + offset, &value, 4);
        }
    }
    // One update by the game, 0.1 s after the last.
    void Update() {
        fake_now_ns += 100'000'000;
        device_.now_us += 100'000;
        reinterpret_cast<u64 (*)(void*, u64)>(Slot())(cursor_, 77);
    }
    u64 Slot() const { return PatchTest::WordAt(At(0x15012F0)); }
    void WritePadFile(const std::string& text) {
        std::ofstream{pad_file_path_} << text;
        const timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
        ++mtime_;
        utimensat(AT_FDCWD, pad_file_path_.c_str(), times, 0);
    }
    Libraries::Pad::PadData Read() {
        Libraries::Pad::PadData data{};
        EXPECT_EQ(pad_.ReadState(1, &data), 0);
        return data;
    }

    std::filesystem::path dir_ = [] {
        char pattern[] = "/tmp/zq_mouse_XXXXXX";
        return std::filesystem::path{mkdtemp(pattern)};
    }();
    std::filesystem::path pad_file_path_ = dir_ / "pad.txt";
    TestSupport::ScopedEnv pad_file_{"ZQ_PAD_FILE", pad_file_path_.c_str()};
    TestSupport::ScopedEnv pad_map_{"ZQ_PAD_MAP", nullptr};
    TestSupport::ScopedEnv key_map_{"ZQ_KEY_MAP", nullptr};
    TestSupport::ScopedEnv record_{"ZQ_PAD_RECORD", nullptr};
    TestSupport::ScopedEnv replay_{"ZQ_PAD_REPLAY", nullptr};
    PadTest::MapSettings settings_;
    PadTest::ScriptedPadDevice device_;
    Libraries::Pad::PadService pad_{device_};
    s64 mtime_ = 1'000'000;
    alignas(16) u8 cursor_[0x100] = {};
};

TEST_P(MousePatches, SlotAndLines) {
    const std::string variant = GetParam() == Build::Reference ? "v01.04" : "Hong Kong 1.05";
    EXPECT_NE(Patch().find("Mouse: the battle map cursor follows the mouse (" + variant + ")\n"),
              std::string::npos);
    EXPECT_NE(Slot(), reinterpret_cast<u64>(At(GameFixture::MouseUpdate(GetParam()))));

    const std::string foreign = "Mouse: the battle map cursor is not where known builds have it: "
                                "the mouse only clicks\n";
    EXPECT_NE(Patch("mouse-slot").find(foreign), std::string::npos);
    const u64 untouched = Slot();
    EXPECT_EQ(untouched & 0xFF,
              (reinterpret_cast<u64>(At(GameFixture::MouseUpdate(GetParam()))) & 0xFF) ^ 0xFF);

    setenv("ZQ_MOUSE", "0", 1);
    EXPECT_EQ(Patch().find("Mouse:"), std::string::npos);
    EXPECT_EQ(Slot(), reinterpret_cast<u64>(At(GameFixture::MouseUpdate(GetParam()))));
}

TEST_P(MousePatches, EstimateModeFromThePadFileAndThePullBack) {
    Patch();
    // The game's update runs with its arguments; its results come back.
    const u64 result = reinterpret_cast<u64 (*)(void*, u64)>(Slot())(Cursor(), 77);
    EXPECT_EQ(result, 0x1234u);
    struct Pair {
        u64 a, b;
    };
    const Pair both = reinterpret_cast<Pair (*)(void*, u64)>(Slot())(Cursor(), 77);
    EXPECT_EQ(both.b, 0x5678u);
    struct Floats {
        double a, b;
    };
    const Floats floats = reinterpret_cast<Floats (*)(void*, u64)>(Slot())(Cursor(), 77);
    u64 bits[2];
    std::memcpy(bits, &floats, sizeof(bits));
    EXPECT_EQ(bits[0] & 0xFFFFFFFF, 0x3F800000u);
    EXPECT_EQ(bits[1] & 0xFFFFFFFF, 0x40000000u);
    const u8* const record = At(GameFixture::MouseUpdateRecord);
    EXPECT_EQ(PatchTest::WordAt(record), reinterpret_cast<u64>(Cursor()));
    EXPECT_EQ(PatchTest::WordAt(record + 8), 77u);

    // No state object: nothing moves.
    const u64 state = reinterpret_cast<u64>(At(GameFixture::MouseState));
    const u64 none = 0;
    std::memcpy(At(GameFixture::MouseStateCell(GetParam())), &none, 8);
    SetCursor(100, 0, 200);
    WritePadFile("mouse=10,0");
    Update();
    EXPECT_EQ(CursorFloat(0xA0), 100.0f);

    // The battle map takes input (the state points at the fixture's object, whose word at +0xB98
    // is 0). No window: the pad file's motion, scaled for 1381 x 776.
    std::memcpy(At(GameFixture::MouseStateCell(GetParam())), &state, 8);
    const u64 before = Ui::MonotonicNs();
    WritePadFile("mouse=10,0");
    Update();
    const f32 moved_x = 100.0f + 10.0f / 776.0f * 925.0f;
    EXPECT_FLOAT_EQ(CursorFloat(0xA0), moved_x);
    EXPECT_FLOAT_EQ(CursorFloat(0xB0), moved_x);
    EXPECT_EQ(CursorFloat(0xA8), 200.0f);
    EXPECT_GE(Ui::MouseHookLastDriveTime().load(), before);

    // The game pulls the cursor back: our position returns and the stick leans right for two
    // pad reads.
    const u8 resting = Read().left_x;
    SetCursor(90, 0, 200);
    Update();
    EXPECT_FLOAT_EQ(CursorFloat(0xA0), moved_x);
    EXPECT_FLOAT_EQ(CursorFloat(0xB0), moved_x);
    for (int i = 0; i < 2; ++i) {
        const Libraries::Pad::PadData data = Read();
        EXPECT_EQ(data.left_x, 188) << i;
        EXPECT_EQ(data.left_y, 128) << i;
    }
    EXPECT_EQ(Read().left_x, resting);

    // A motion after a gap of more than 0.2 s is dropped.
    fake_now_ns += 300'000'000;
    WritePadFile("mouse=10,0");
    Update();
    EXPECT_FLOAT_EQ(CursorFloat(0xA0), moved_x);

    // The map stops taking input (+0xB98 set): nothing moves, and the pull-back is disarmed.
    u64 busy = 1;
    std::memcpy(At(GameFixture::MouseState) + 0xB98, &busy, 8);
    WritePadFile("mouse=10,0");
    Update();
    EXPECT_FLOAT_EQ(CursorFloat(0xA0), moved_x);
}

TEST_P(MousePatches, WindowMotionAndCameraMode) {
    setenv("ZQ_MOUSE_DEBUG", "1", 1);
    Patch();
    SetCursor(3, 0, 4);
    Update();

    // Unfocused, or focused while the menu holds input: the motion is dropped.
    fake_motion = {.video_started = true, .dx = 50, .dy = 25, .focused = false};
    Update();
    Ui::GetUiInputCapture().menu_open = true;
    fake_motion = {true, 50, 25, true, 1000, 500};
    Update();
    Ui::GetUiInputCapture().menu_open = false;
    EXPECT_EQ(CursorFloat(0xA0), 3.0f);

    // Focused, the camera chain empty: the estimate for a 500-point-high window.
    fake_motion = {true, 50, 25, true, 1000, 500};
    testing::internal::CaptureStdout();
    Update();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Mouse: moved 50 25 points (estimate) -> cursor 95.5 85.5\n");

    // The worked camera, placed in the fixture's camera object.
    const CameraFields camera = DownwardCamera();
    u8* const object = At(GameFixture::MouseCamera);
    const std::pair<u32, Vec3> fields[] = {{0x470, camera.e}, {0x480, camera.t}, {0x4A0, camera.v},
                                           {0x4B0, camera.x}, {0x4C0, camera.y}, {0x4E0, camera.z}};
    for (const auto& [offset, value] : fields) {
        std::memcpy(object + offset, &value, sizeof(value));
    }
    // Four still updates disarm the pull-back test, so the cursor can be put back by hand.
    for (int i = 0; i < 4; ++i) {
        Update();
    }
    SetCursor(3, 0, 4);
    fake_motion = {true, 50, 25, true, 1000, 500};
    testing::internal::CaptureStdout();
    Update();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Mouse: moved 50 25 points (camera) -> cursor 5.0 5.0\n"), std::string::npos)
        << out;
    EXPECT_NEAR(CursorFloat(0xA0), 5.0f, 1e-4f);
    EXPECT_NEAR(CursorFloat(0xA8), 5.0f, 1e-4f);
    EXPECT_NEAR(CursorFloat(0xB8), 5.0f, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, MousePatches, testing::Values(Build::Reference, Build::Second),
                         [](const testing::TestParamInfo<Build>& info) {
                             return info.param == Build::Reference ? "reference" : "second";
                         });

} // namespace
