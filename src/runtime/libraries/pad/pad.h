#pragma once

// The console pad library on the PC: one controller for user 1, built from the first host game
// controller, the keyboard and the mouse buttons as they are when the game reads the pad, through
// the two binding tables; the pad file, recording and replay on top; all input withheld while the
// settings menu, the choice screen or the text entry holds it. The same read picks the button-icon
// set. Everything runs under one pad mutex, which the mouse-camera code shares. Any thread.
// Also the mouse library's stubs.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "runtime/libraries/pad/pad_binding.h"
#include "runtime/libraries/pad/pad_device.h"
#include "runtime/libraries/pad/pad_text_files.h"

namespace Libraries::Pad {

constexpr s32 kErrorInvalidArgument = static_cast<s32>(0x80920001);
constexpr s32 kErrorInvalidHandle = static_cast<s32>(0x80920003);
constexpr s32 kErrorAlreadyOpened = static_cast<s32>(0x80920004);
constexpr s32 kErrorNotInitialized = static_cast<s32>(0x80920005);
constexpr s32 kErrorMouseInvalidArgument = static_cast<s32>(0x80DF0001);

struct PadTouch {
    u16 x;
    u16 y;
    u8 id;
    u8 reserved[3];
};
static_assert(sizeof(PadTouch) == 8);

/// The record scePadReadState fills.
struct PadData {
    u32 buttons;
    u8 left_x;
    u8 left_y;
    u8 right_x;
    u8 right_y;
    u8 l2;
    u8 r2;
    u8 reserved0[2];
    float orientation[4];
    float acceleration[3];
    float angular_velocity[3];
    u8 touch_count;
    u8 reserved1[3];
    u32 reserved2;
    PadTouch touches[2];
    u8 connected;
    u8 padding[3];
    u64 timestamp;
    u8 extension_unit[16];
    u8 connected_count;
    u8 reserved3[2];
    u8 device_data_length;
    u8 device_data[12];
};
static_assert(sizeof(PadData) == 120);

struct PadControllerInformation {
    float touch_pixel_density;
    u16 touch_width;
    u16 touch_height;
    u8 left_dead_zone;
    u8 right_dead_zone;
    u8 connection_type;
    u8 connected_count;
    u8 connected;
    u8 device_class;
    u8 reserved[14];
};
static_assert(sizeof(PadControllerInformation) == 28);

struct PadVibration {
    u8 large_motor;
    u8 small_motor;
};

/// Button-icon sets; -1 before the first choice.
enum ButtonIconSet : s32 { IconsPlayStation = 0, IconsXbox = 1, IconsNintendo = 2 };
using ButtonIconHook = void (*)(s32 icon_set);

/// The process's pad: its state, the device it reads and the clock of its scripting. Tests make
/// their own on a scripted device.
class PadService {
public:
    explicit PadService(PadDevice& device);
    ~PadService();
    PadService(const PadService&) = delete;
    PadService& operator=(const PadService&) = delete;

    s32 Init();
    s32 Open(s32 user_id, s32 type, s32 index);
    s32 Close(s32 handle);
    s32 ReadState(s32 handle, PadData* data);
    s32 Read(s32 handle, PadData* data, s32 count);
    s32 GetControllerInformation(s32 handle, PadControllerInformation* information);
    s32 SetVibration(s32 handle, const PadVibration* vibration);
    /// The light-bar, orientation and motion-sensor settings: accepted and ignored.
    s32 AcceptSetting(s32 handle);

    /// Binds console button `button` (0 to 15) to `code` in the keyboard or controller table;
    /// a negative code only removes the button's bindings. Other buttons are ignored.
    void SetPadBinding(bool keyboard, s32 button, s32 code);
    /// Puts the built-in keyboard or controller table back.
    void ResetBindings(bool keyboard);
    /// The keyboard or controller table's changes against its built-in table as pad-map text
    /// (FormatPadMap), read under the mutex.
    std::string BindingText(bool keyboard);
    /// The built-in tables as they were before any map was applied: {controller, keyboard}.
    std::pair<PadBindingTable, PadBindingTable> PristineTables();
    /// A copy of the current tables: {controller, keyboard}. Loads the maps first.
    std::pair<PadBindingTable, PadBindingTable> CurrentTables();

    /// Installs the button-icon patch's notifier (null: none).
    void SetButtonIconHook(ButtonIconHook hook);

    /// The pad mutex, for the mouse-camera code around the two calls below.
    std::mutex& Mutex() { return mutex_; }
    /// Re-reads the pad file when due. Caller holds the mutex.
    void PollPadFile();
    /// Takes the pad file's pending mouse movement. Caller holds the mutex.
    std::pair<float, float> TakeMouseMovement();
    /// Sets the left stick to 128 + (x, y) for the next `reads` reads. Caller holds the mutex.
    void SetStickNudge(s32 reads, s32 x, s32 y);

    /// Pad reads so far and the open controller's name ("" without one).
    u64 Reads() const;
    std::string GamepadName();

private:
    bool HandleValid() const;
    void FindGamepad();
    void LoadPadMaps();
    void ReadLive(PadData& data, u32& touch_count);
    void ChooseButtonIcons();
    void Record(const PadData& data);
    void Replay(PadData& data);
    void MergePadFile(PadData& data, u32& touch_count);

    PadDevice& device_;
    mutable std::mutex mutex_;

    bool initialized_ = false;
    bool open_ = false;
    enum class Subsystem { Untried, Available, Unavailable } subsystem_ = Subsystem::Untried;
    u8 connections_ = 0;
    bool mouse_latch_ = false;
    bool release_latch_ = false;
    s32 icon_set_ = -1;
    u64 icon_check_us_ = 0;
    ButtonIconHook icon_hook_ = nullptr;
    bool maps_loaded_ = false;
    PadBindingTable gamepad_table_;
    PadBindingTable keyboard_table_;
    PadBindingTable pristine_gamepad_;
    PadBindingTable pristine_keyboard_;
    s32 nudge_reads_ = 0;
    s32 nudge_x_ = 0;
    s32 nudge_y_ = 0;
    std::atomic<u64> reads_{0};
    std::string gamepad_name_;

    // Pad file.
    bool pad_file_read_ = false;
    std::string pad_file_path_;
    u64 pad_file_check_us_ = 0;
    bool pad_file_seen_ = false;
    s64 pad_file_mtime_s_ = 0;
    s64 pad_file_mtime_ns_ = 0;
    PadFileValues pad_file_;
    float mouse_x_ = 0.0f;
    float mouse_y_ = 0.0f;

    // Recording.
    bool record_path_read_ = false;
    std::string record_path_;
    std::FILE* record_file_ = nullptr;
    bool f9_was_down_ = false;
    u64 record_start_us_ = 0;
    PadSample last_sample_;

    // Replay: 0 off, 1 running, 2 finished.
    s32 replay_state_ = 0;
    bool replay_loaded_ = false;
    std::vector<PadSample> replay_samples_;
    std::size_t replay_index_ = 0;
    u64 replay_start_us_ = 0;
};

/// The process's pad on the SDL device.
PadService& GetPad();

s32 scePadInit();
s32 scePadOpen(s32 user_id, s32 type, s32 index, const void* parameters);
s32 scePadClose(s32 handle);
s32 scePadReadState(s32 handle, PadData* data);
s32 scePadRead(s32 handle, PadData* data, s32 count);
s32 scePadGetControllerInformation(s32 handle, PadControllerInformation* information);
s32 scePadSetVibration(s32 handle, const PadVibration* vibration);
/// Serves scePadSetLightBar, scePadResetLightBar, scePadResetOrientation,
/// scePadSetMotionSensorState, scePadSetTiltCorrectionState and
/// scePadSetAngularVelocityDeadbandState.
s32 scePadAcceptSetting(s32 handle);

/// The window thread's remap capture: SetPadBinding on the process's pad.
void SetPadBinding(bool keyboard, s32 button, s32 code);

s32 sceMouseInit();
s32 sceMouseOpen();
s32 sceMouseClose();
s32 sceMouseRead(s32 handle, void* data, s32 count);

/// Pad reads and the open controller's name, for the statistics.
u64 PadReads();
std::string PadGamepadName();

} // namespace Libraries::Pad
