/*
 * Turns controller, keyboard and mouse input into the console's pad records. ReadState starts from
 * a neutral record, layers live input on it, then lets a replay, a control file and a stick nudge
 * change it in that order. While a dialog, text entry or menu has the input, the game gets the
 * neutral record instead. The console functions at the end forward to one PadService, whose mutex_
 * guards the open flag, the binding tables and the read path; the private helpers expect it to be
 * held already.
 */
#include "runtime/libraries/pad/pad.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <tuple>
#include <utility>

#include "common/ui_state.h"
#include "runtime/libraries/online/offline_stubs.h"

namespace Libraries::Pad {

namespace {

constexpr u64 kIconCheckIntervalUs = 500'000;
constexpr u64 kPadFileIntervalUs = 20'000;
constexpr u64 kReplayTailMs = 500;
constexpr std::size_t kIconSettingLimit = 31;

constexpr u16 kTouchLeftX = 480;
constexpr u16 kTouchRightX = 1440;
constexpr u16 kTouchY = 471;

// Wired keys (SDL scancodes).
constexpr u32 kKeyA = 4;
constexpr u32 kKeyD = 7;
constexpr u32 kKeyS = 22;
constexpr u32 kKeyW = 26;
constexpr u32 kKeyBackspace = 42;
constexpr u32 kKeyTab = 43;
constexpr u32 kKeyF9 = 66;
constexpr u32 kKeyRight = 79;
constexpr u32 kKeyLeft = 80;
constexpr u32 kKeyDown = 81;
constexpr u32 kKeyUp = 82;

// Controller axes as SDL numbers them.
constexpr u32 kAxisLeftX = 0;
constexpr u32 kAxisLeftY = 1;
constexpr u32 kAxisRightX = 2;
constexpr u32 kAxisRightY = 3;
constexpr u32 kAxisLeftTrigger = 4;
constexpr u32 kAxisRightTrigger = 5;

// True while any part of the user interface wants the input for itself; ReadState then keeps it
// from the game.
bool AnyCaptureFlag() {
    const Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
    return capture.choice_dialog_active.load() || capture.text_entry_active.load() ||
           capture.menu_open.load();
}

std::string SettingText(const char* key, std::size_t limit) {
    std::string value = Ui::GetUiServices().GetSettingValue(key);
    // The limit counts bytes, and a longer value is cut rather than refused.
    if (value.size() > limit) {
        value.resize(limit);
    }
    return value;
}

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Appends to text and returns false only when the file cannot be opened; an empty file succeeds
// and adds nothing.
bool ReadWholeFile(const std::string& path, std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return true;
}

// Both outputs of one stick from its two axes, with a radial dead zone of `dead_zone` percent.
std::pair<u8, u8> ConvertStick(s16 axis_x, s16 axis_y, s32 dead_zone) {
    // The negative side of an axis reaches one step further than the positive, so -32768 is pinned
    // to -1.0 to keep both sides equal.
    const auto unit = [](s16 axis) { return axis == -32768 ? -1.0 : axis / 32767.0; };
    const double x = unit(axis_x);
    const double y = unit(axis_y);
    const double m = std::sqrt(x * x + y * y);
    // The dead zone is held between 0 and 0.9, so the divisor 1 - r below never reaches zero.
    const double r = dead_zone < 0 ? 0.0 : dead_zone <= 90 ? dead_zone / 100.0 : 0.9;
    // This also catches a centred stick with no dead zone, where m is 0 and the division by m
    // would fail.
    if (m <= r) {
        return {128, 128};
    }
    // Rescales the length so that output starts from zero at the dead zone's edge and keeps the
    // direction. With a 20 percent zone and x at 0.6, the length becomes (0.6 - 0.2) / 0.8 = 0.5,
    // and x is written as floor(0.5 * 127.5 + 128) = 191.
    const double s = ((std::min(m, 1.0) - r) / (1.0 - r)) / m;
    const auto out = [s](double value) {
        // Full left gives floor(0.5) = 0 and full right floor(255.5) = 255, while the centre stays
        // at 128.
        return static_cast<u8>(std::clamp(std::floor(value * s * 127.5 + 128.0), 0.0, 255.0));
    };
    return {out(x), out(y)};
}

// Replaces whatever touches were collected before: slot 0 is overwritten and the count drops or
// rises to 1.
void SetOneTouch(PadData& data, u32& touch_count, u16 x) {
    data.touches[0] = {x, kTouchY, 0, {}};
    touch_count = 1;
}

} // namespace

PadService::PadService(PadDevice& device)
    : device_{device}, gamepad_table_{BuiltInGamepadTable()}, keyboard_table_{
                                                                  BuiltInKeyboardTable()} {
}

PadService::~PadService() {
    if (record_file_ != nullptr) {
        std::fclose(record_file_);
    }
}

// The caller must hold mutex_, since Open and Close change the flag under it.
bool PadService::HandleValid() const {
    return open_;
}

s32 PadService::Init() {
    std::scoped_lock lock{mutex_};
    initialized_ = true;
    return 0;
}

// There is a single pad, for user 1 at index 0, and its handle is the number 1. A second Open
// fails until Close has run.
s32 PadService::Open(s32 user_id, s32 type, s32 index) {
    std::scoped_lock lock{mutex_};
    if (!initialized_) {
        return kErrorNotInitialized;
    }
    if (user_id != 1 || index != 0 || (type != 0 && type != 2)) {
        return kErrorInvalidArgument;
    }
    if (open_) {
        return kErrorAlreadyOpened;
    }
    open_ = true;
    std::printf("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n");
    return 1;
}

s32 PadService::Close(s32 handle) {
    std::scoped_lock lock{mutex_};
    if (handle != 1 || !open_) {
        return kErrorInvalidHandle;
    }
    open_ = false;
    return 0;
}

// Called before each use of the controller, so plugging in and out is noticed without events. The
// subsystem is started at most once, and a failed start is final for this object.
void PadService::FindGamepad() {
    if (subsystem_ == Subsystem::Unavailable) {
        return;
    }
    if (subsystem_ == Subsystem::Untried) {
        subsystem_ =
            device_.StartGamepadSubsystem() ? Subsystem::Available : Subsystem::Unavailable;
        if (subsystem_ == Subsystem::Unavailable) {
            return;
        }
    }
    if (device_.GamepadOpen()) {
        if (device_.GamepadAttached()) {
            return;
        }
        // A detached controller is closed first, and the same call then looks for another one to
        // open.
        device_.CloseGamepad();
        gamepad_name_.clear();
    }
    if (device_.OpenFirstGamepad()) {
        // The count rises with each controller opened. Readers report at least 1, so no controller
        // and the first one look alike, and a reconnection shows as 2.
        ++connections_;
        gamepad_name_ = device_.GamepadName();
        std::printf("Runtime: gamepad connected: %s\n", gamepad_name_.c_str());
    }
}

// Runs once, before the first use of the binding tables. The saved settings are applied first and
// the environment's maps on top of them. The pristine copies are taken from the built-in tables,
// so they contain neither.
void PadService::LoadPadMaps() {
    maps_loaded_ = true;
    pristine_gamepad_ = BuiltInGamepadTable();
    pristine_keyboard_ = BuiltInKeyboardTable();
    s32 gamepad_remapped = 0;
    s32 keyboard_remapped = 0;
    if (const std::string text = Ui::GetUiServices().GetSettingValue("pad_map"); !text.empty()) {
        gamepad_remapped += ApplyPadMap(gamepad_table_, text, false);
    }
    if (const std::string text = Ui::GetUiServices().GetSettingValue("key_map"); !text.empty()) {
        keyboard_remapped += ApplyPadMap(keyboard_table_, text, true);
    }
    if (const std::string text = EnvText("ZQ_PAD_MAP"); !text.empty()) {
        gamepad_remapped += ApplyPadMap(gamepad_table_, text, false);
    }
    if (const std::string text = EnvText("ZQ_KEY_MAP"); !text.empty()) {
        keyboard_remapped += ApplyPadMap(keyboard_table_, text, true);
    }
    if (gamepad_remapped > 0 || keyboard_remapped > 0) {
        std::printf("Runtime: pad map: %d gamepad and %d keyboard buttons remapped\n",
                    gamepad_remapped, keyboard_remapped);
    }
}

// Layers mouse, controller and keyboard in that order. Buttons add up, while for sticks, triggers
// and key-made touches the keyboard comes last and replaces what the controller gave.
void PadService::ReadLive(PadData& data, u32& touch_count) {
    const std::span<const u8> keyboard =
        device_.VideoStarted() ? device_.Keyboard() : std::span<const u8>{};
    // Without video the span is empty, and the bounds check makes each key read as up.
    const auto key = [&](u32 scancode) { return scancode < keyboard.size() && keyboard[scancode]; };
    if (!maps_loaded_) {
        LoadPadMaps();
    }

    if (device_.VideoStarted()) {
        const MouseButtons mouse = device_.Mouse();
        // A click that brings the window into focus must not reach the game. Losing focus sets the
        // latch, and mouse buttons count again only after a focused read that finds both of them
        // up.
        if (!mouse.window_focused) {
            mouse_latch_ = true;
        } else if (mouse_latch_) {
            if (!mouse.left && !mouse.right) {
                mouse_latch_ = false;
            }
        } else {
            data.buttons |= (mouse.left ? kButtonCross : 0) | (mouse.right ? kButtonCircle : 0);
        }
    }

    if (device_.GamepadOpen()) {
        for (u64 i = 0; i < gamepad_table_.count; ++i) {
            if (device_.Button(gamepad_table_.entries[i].host_code)) {
                data.buttons |= gamepad_table_.entries[i].bit;
            }
        }
        const s32 dead_zone = Ui::GetSettings().stick_dead_zone.load();
        std::tie(data.left_x, data.left_y) =
            ConvertStick(device_.Axis(kAxisLeftX), device_.Axis(kAxisLeftY), dead_zone);
        std::tie(data.right_x, data.right_y) =
            ConvertStick(device_.Axis(kAxisRightX), device_.Axis(kAxisRightY), dead_zone);
        const auto trigger = [&](u32 axis, u32 bit, u8& analog) {
            // A digital binding for L2 or R2 counts as a full pull, so the axis is not consulted.
            if ((data.buttons & bit) != 0) {
                analog = 255;
                return;
            }
            // Maps 0 to 32767 onto 0 to 255, with negative values taken as 0. The button bit joins
            // in above 30, which is from axis value 3968 (3968 / 128 = 31).
            analog = static_cast<u8>(std::max<s32>(device_.Axis(axis), 0) / 128);
            if (analog > 30) {
                data.buttons |= bit;
            }
        };
        trigger(kAxisLeftTrigger, kButtonL2, data.l2);
        trigger(kAxisRightTrigger, kButtonR2, data.r2);
        std::array<GamepadFinger, 8> fingers{};
        const u32 finger_count = device_.TouchFingers(fingers);
        // The record carries two touches, so the first two fingers that are down are taken. The
        // finger's index serves as its id and stays the same when another finger lifts.
        for (u32 i = 0; i < finger_count && touch_count < 2; ++i) {
            if (!fingers[i].down) {
                continue;
            }
            // Positions from 0 to 1 become 0 to 1919 across and 0 to 942 down, the last points of
            // the reported touch area; 0.5 across rounds to 960.
            const auto scale = [](float value, u16 limit) {
                return value <= 0.0f   ? u16{0}
                       : value >= 1.0f ? limit
                                       : static_cast<u16>(std::lround(value * limit));
            };
            data.touches[touch_count++] = {
                scale(fingers[i].x, 1919), scale(fingers[i].y, 942), static_cast<u8>(i), {}};
        }
        // A pad press with no finger position still needs a touch, so the left point stands in.
        if ((data.buttons & kButtonTouchpad) != 0 && touch_count == 0) {
            SetOneTouch(data, touch_count, kTouchLeftX);
        }
    }

    if (!keyboard.empty()) {
        // Kept apart from data.buttons so that only keys force a trigger to 255 below. Testing the
        // merged bits would turn a controller's half pull into a full one.
        u32 keyboard_bits = 0;
        for (u64 i = 0; i < keyboard_table_.count; ++i) {
            if (key(keyboard_table_.entries[i].host_code)) {
                keyboard_bits |= keyboard_table_.entries[i].bit;
            }
        }
        data.buttons |= keyboard_bits;
        // Backspace and Tab are wired beside the binding table and choose the right and left touch
        // point; Backspace wins when both are down.
        if (key(kKeyBackspace)) {
            data.buttons |= kButtonTouchpad;
            SetOneTouch(data, touch_count, kTouchRightX);
        } else if (key(kKeyTab)) {
            data.buttons |= kButtonTouchpad;
            SetOneTouch(data, touch_count, kTouchLeftX);
        } else if ((data.buttons & kButtonTouchpad) != 0 && touch_count == 0) {
            SetOneTouch(data, touch_count, kTouchLeftX);
        }
        if ((keyboard_bits & kButtonL2) != 0) {
            data.l2 = 255;
        }
        if ((keyboard_bits & kButtonR2) != 0) {
            data.r2 = 255;
        }
        const auto wired = [&](u32 negative, u32 positive, u8& axis) {
            if (key(negative) || key(positive)) {
                // The negative key alone gives 0, the positive alone 128 + 127 = 255, and both
                // together 0 + 127 = 127, about the centre. With neither down the controller's
                // value stays.
                axis = static_cast<u8>((key(negative) ? 0 : 128) + (key(positive) ? 127 : 0));
            }
        };
        wired(kKeyA, kKeyD, data.left_x);
        wired(kKeyW, kKeyS, data.left_y);
        wired(kKeyLeft, kKeyRight, data.right_x);
        wired(kKeyUp, kKeyDown, data.right_y);
    }
}

// The environment decides first, then the setting, then the connected controller's family, with
// Xbox as the fallback. An unknown word falls through to the controller. The hook runs only when
// the result changes, and with mutex_ held by ReadState.
void PadService::ChooseButtonIcons() {
    if (icon_hook_ == nullptr) {
        return;
    }
    const u64 now = device_.NowUs();
    // A negative icon_set_ means nothing has been chosen yet, so the first look does not wait for
    // the interval.
    if (icon_set_ >= 0 && now - icon_check_us_ < kIconCheckIntervalUs) {
        return;
    }
    icon_check_us_ = now;
    std::string choice = EnvText("ZQ_BUTTON_ICONS");
    if (choice.empty()) {
        choice = SettingText("button_icons", kIconSettingLimit);
    }
    s32 set = IconsXbox;
    if (choice == "playstation") {
        set = IconsPlayStation;
    } else if (choice == "xbox") {
        set = IconsXbox;
    } else if (choice == "nintendo") {
        set = IconsNintendo;
    } else if (device_.GamepadOpen()) {
        const GamepadFamily family = device_.Family();
        set = family == GamepadFamily::PlayStation ? IconsPlayStation
              : family == GamepadFamily::Nintendo  ? IconsNintendo
                                                   : IconsXbox;
    }
    if (set == icon_set_) {
        return;
    }
    static constexpr const char* kNames[] = {"PlayStation", "Xbox", "Nintendo"};
    std::printf("Runtime: button icons: %s\n", kNames[set]);
    icon_set_ = set;
    icon_hook_(set);
}

// Sees the live input only, because ReadState calls it before the replay, the control file and the
// nudge are applied.
void PadService::Record(const PadData& data) {
    if (!record_path_read_) {
        record_path_read_ = true;
        record_path_ = EnvText("ZQ_PAD_RECORD");
    }
    if (record_path_.empty()) {
        return;
    }
    const std::span<const u8> keyboard =
        device_.VideoStarted() ? device_.Keyboard() : std::span<const u8>{};
    const bool f9 = kKeyF9 < keyboard.size() && keyboard[kKeyF9] != 0;
    // Acts on the moment F9 goes down, so holding it does not toggle again. Each start opens the
    // file with "w" and so overwrites the previous recording; if opening fails, the next press
    // tries again.
    if (f9 && !f9_was_down_) {
        if (record_file_ == nullptr) {
            record_file_ = std::fopen(record_path_.c_str(), "w");
            if (record_file_ != nullptr) {
                // All ones: no read gives these buttons, so the first sample is written.
                last_sample_ = {~0u, ~0u, ~0u, 0xFF, 0xFF};
                record_start_us_ = device_.NowUs();
                std::printf("Runtime: pad recording started (%s, F9 stops)\n",
                            record_path_.c_str());
            }
        } else {
            std::fclose(record_file_);
            record_file_ = nullptr;
            std::printf("Runtime: pad recording stopped (%s)\n", record_path_.c_str());
        }
    }
    f9_was_down_ = f9;
    if (record_file_ == nullptr) {
        return;
    }
    PadSample sample{0, data.buttons,
                     PackSticks(data.left_x, data.left_y, data.right_x, data.right_y), data.l2,
                     data.r2};
    // Only changes are written, so one line stands for the state until the next line's time.
    // Touches are not part of a sample.
    if (sample.buttons == last_sample_.buttons && sample.sticks == last_sample_.sticks &&
        sample.l2 == last_sample_.l2 && sample.r2 == last_sample_.r2) {
        return;
    }
    sample.time_ms = static_cast<u32>((device_.NowUs() - record_start_us_) / 1000);
    const std::string line = FormatPadSample(sample);
    std::fwrite(line.data(), 1, line.size(), record_file_);
    // Flushed line by line, so the samples already taken survive a process that ends without
    // closing the file.
    std::fflush(record_file_);
    last_sample_ = sample;
}

// Looks at the control file at most once per 20 ms and parses it only when its modification time
// differs from the last one seen. If the file disappears, its last contents stay in force.
void PadService::PollPadFile() {
    if (!pad_file_read_) {
        pad_file_read_ = true;
        pad_file_path_ = EnvText("ZQ_PAD_FILE");
    }
    if (pad_file_path_.empty()) {
        return;
    }
    const u64 now = device_.NowUs();
    if (pad_file_check_us_ != 0 && now - pad_file_check_us_ < kPadFileIntervalUs) {
        return;
    }
    // Zero means never checked, so a clock reading of 0 is stored as 1.
    pad_file_check_us_ = now == 0 ? 1 : now;
    struct stat info {};
    if (stat(pad_file_path_.c_str(), &info) != 0) {
        return;
    }
    if (pad_file_seen_ && info.st_mtim.tv_sec == pad_file_mtime_s_ &&
        info.st_mtim.tv_nsec == pad_file_mtime_ns_) {
        return;
    }
    pad_file_seen_ = true;
    pad_file_mtime_s_ = info.st_mtim.tv_sec;
    pad_file_mtime_ns_ = info.st_mtim.tv_nsec;
    std::string text;
    if (!ReadWholeFile(pad_file_path_, text)) {
        return;
    }
    pad_file_ = ParsePadFile(text);
    // Movement is added once per change of the file, not once per read, and waits for
    // TakeMouseMovement.
    AddMouseMovement(mouse_x_, mouse_y_, pad_file_.mouse_x, pad_file_.mouse_y);
    // A request starts an idle or finished replay but does not restart a running one. The zero
    // start time tells Replay to set its clock on its next call.
    if (pad_file_.replay && replay_state_ != 1) {
        replay_state_ = 1;
        replay_start_us_ = 0;
    }
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", pad_file_.buttons,
                pad_file_.sticks[0], pad_file_.sticks[1], pad_file_.sticks[2], pad_file_.sticks[3]);
}

// replay_state_ is 0 before any request, 1 while running and 2 when finished. The samples are
// loaded once and kept for later runs. A current sample replaces buttons, sticks and triggers but
// leaves touches alone.
void PadService::Replay(PadData& data) {
    if (replay_state_ == 0) {
        return;
    }
    if (!replay_loaded_) {
        replay_loaded_ = true;
        const char* path = std::getenv("ZQ_PAD_REPLAY");
        std::string text;
        if (path != nullptr && ReadWholeFile(path, text)) {
            replay_samples_ = ParsePadSamples(text);
        }
        std::printf("Runtime: pad replay of %zu samples from %s\n", replay_samples_.size(),
                    path != nullptr ? path : "(unset)");
    }
    const u64 now = device_.NowUs();
    if (replay_start_us_ == 0) {
        replay_start_us_ = now == 0 ? 1 : now;
        replay_index_ = 0;
    }
    const u64 t = (now - replay_start_us_) / 1000;
    // The index ends up counting the samples already due. With samples at 0, 100 and 250 ms and t
    // at 120, it stops at 2, and sample 1 is the current one.
    while (replay_index_ < replay_samples_.size() && replay_samples_[replay_index_].time_ms <= t) {
        ++replay_index_;
    }
    // Before the first sample is due the live input passes through. An empty list also ends here,
    // so back() below always has an element.
    if (replay_index_ == 0) {
        return;
    }
    // The last sample is held for another 500 ms; after that the live input comes through again.
    if (replay_index_ == replay_samples_.size() &&
        t > replay_samples_.back().time_ms + kReplayTailMs) {
        if (replay_state_ == 1) {
            std::printf("Runtime: pad replay finished\n");
            replay_state_ = 2;
        }
        return;
    }
    const PadSample& sample = replay_samples_[replay_index_ - 1];
    data.buttons = sample.buttons;
    // The four stick bytes are packed from the lowest up as left x, left y, right x, right y, the
    // order Record passes to PackSticks.
    data.left_x = static_cast<u8>(sample.sticks);
    data.left_y = static_cast<u8>(sample.sticks >> 8);
    data.right_x = static_cast<u8>(sample.sticks >> 16);
    data.right_y = static_cast<u8>(sample.sticks >> 24);
    data.l2 = sample.l2;
    data.r2 = sample.r2;
}

// Runs after the replay, so the file's sticks win over replayed ones while its buttons are added
// to them.
void PadService::MergePadFile(PadData& data, u32& touch_count) {
    data.buttons |= pad_file_.buttons;
    if (pad_file_.touch >= 0) {
        data.buttons |= kButtonTouchpad;
        SetOneTouch(data, touch_count, pad_file_.touch == 0 ? kTouchLeftX : kTouchRightX);
    } else if ((data.buttons & kButtonTouchpad) != 0 && touch_count == 0) {
        SetOneTouch(data, touch_count, kTouchLeftX);
    }
    if ((pad_file_.buttons & kButtonL2) != 0) {
        data.l2 = 255;
    }
    if ((pad_file_.buttons & kButtonR2) != 0) {
        data.r2 = 255;
    }
    u8* const sticks[] = {&data.left_x, &data.left_y, &data.right_x, &data.right_y};
    for (std::size_t i = 0; i < 4; ++i) {
        // A negative stick value means the file does not set that axis.
        if (pad_file_.sticks[i] >= 0) {
            *sticks[i] = static_cast<u8>(pad_file_.sticks[i]);
        }
    }
}

// The order of the steps matters: the controller is looked up before live input is read, recording
// comes before anything artificial is mixed in, and the release latch comes last so that it covers
// buttons from every source.
s32 PadService::ReadState(s32 handle, PadData* data) {
    std::scoped_lock lock{mutex_};
    if (handle != 1 || !HandleValid()) {
        return kErrorInvalidHandle;
    }
    if (data == nullptr) {
        return kErrorInvalidArgument;
    }
    PadData record{};
    record.left_x = record.left_y = record.right_x = record.right_y = 128;
    record.orientation[3] = 1.0f;
    record.connected = 1;
    record.timestamp = device_.NowUs();
    FindGamepad();
    record.connected_count = std::max<u8>(connections_, 1);
    u32 touch_count = 0;
    const bool captured = AnyCaptureFlag();
    if (!captured) {
        ReadLive(record, touch_count);
    }
    ChooseButtonIcons();
    // Only buttons are latched. After a menu closes they read as 0 until one read finds none held,
    // so the press that closed the menu never reaches the game; sticks, analog triggers and
    // touches return at once.
    if (captured) {
        release_latch_ = true;
    } else {
        Record(record);
        PollPadFile();
        Replay(record);
        MergePadFile(record, touch_count);
        // Only reads that are not captured use up the nudge, which overrides the left stick from
        // all other sources. An offset of 0 is the centre, and -128 to 127 covers the full range.
        if (nudge_reads_ > 0) {
            --nudge_reads_;
            record.left_x = static_cast<u8>(nudge_x_ + 128);
            record.left_y = static_cast<u8>(nudge_y_ + 128);
        }
        if (release_latch_) {
            if (record.buttons == 0) {
                release_latch_ = false;
            } else {
                record.buttons = 0;
            }
        }
    }
    record.touch_count = static_cast<u8>(touch_count);
    *data = record;
    // Counts successful reads only. Relaxed order is enough because no other data is published
    // through the counter.
    reads_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Gives one record however many are asked for, and returns 1 as the number delivered. A bad handle
// is reported before a bad count or pointer.
s32 PadService::Read(s32 handle, PadData* data, s32 count) {
    {
        // The lock ends with this block because ReadState takes mutex_ itself; it checks the
        // handle again, since Close may run in between.
        std::scoped_lock lock{mutex_};
        if (handle != 1 || !HandleValid()) {
            return kErrorInvalidHandle;
        }
    }
    if (count < 1 || count > 64 || data == nullptr) {
        return kErrorInvalidArgument;
    }
    const s32 result = ReadState(handle, data);
    return result == 0 ? 1 : result;
}

s32 PadService::GetControllerInformation(s32 handle, PadControllerInformation* information) {
    std::scoped_lock lock{mutex_};
    if (handle != 1 || !HandleValid()) {
        return kErrorInvalidHandle;
    }
    if (information == nullptr) {
        return kErrorInvalidArgument;
    }
    FindGamepad();
    PadControllerInformation out{};
    out.touch_pixel_density = 44.86f;
    out.touch_width = 1920;
    out.touch_height = 943;
    out.left_dead_zone = 2;
    out.right_dead_zone = 2;
    out.connection_type = 0;
    out.connected_count = std::max<u8>(connections_, 1);
    // Reported as connected even without a controller, because the keyboard can drive the pad.
    out.connected = 1;
    *information = out;
    return 0;
}

s32 PadService::SetVibration(s32 handle, const PadVibration* vibration) {
    std::scoped_lock lock{mutex_};
    if (handle != 1 || !HandleValid()) {
        return kErrorInvalidHandle;
    }
    if (vibration == nullptr) {
        return kErrorInvalidArgument;
    }
    FindGamepad();
    if (device_.GamepadOpen()) {
        // Multiplying by 257 spreads 0 to 255 over the full 16 bits: 255 becomes 65535 and 128
        // becomes 32896.
        device_.Rumble(static_cast<u16>(vibration->large_motor * 257),
                       static_cast<u16>(vibration->small_motor * 257), 1000);
    }
    return 0;
}

// Settings are accepted without effect; only the handle decides the result.
s32 PadService::AcceptSetting(s32 handle) {
    std::scoped_lock lock{mutex_};
    return handle == 1 && HandleValid() ? 0 : kErrorInvalidHandle;
}

void PadService::SetPadBinding(bool keyboard, s32 button, s32 code) {
    // Indices come from the settings menu; anything outside the 16 buttons is ignored.
    if (button < 0 || button >= static_cast<s32>(kConsoleButtons.size())) {
        return;
    }
    std::scoped_lock lock{mutex_};
    // The maps must be loaded before the change, or a later first load would apply the saved map
    // over it.
    if (!maps_loaded_) {
        LoadPadMaps();
    }
    PadBindingTable& table = keyboard ? keyboard_table_ : gamepad_table_;
    const u32 bit = kConsoleButtons[static_cast<std::size_t>(button)].bit;
    // Earlier bindings of the button go first, so the new code replaces them; a negative code
    // leaves the button unbound.
    table.RemoveButton(bit);
    if (code >= 0) {
        table.Append(static_cast<u32>(code), bit);
    }
}

std::string PadService::BindingText(bool keyboard) {
    std::scoped_lock lock{mutex_};
    if (!maps_loaded_) {
        LoadPadMaps();
    }
    return keyboard ? FormatPadMap(keyboard_table_, pristine_keyboard_, true)
                    : FormatPadMap(gamepad_table_, pristine_gamepad_, false);
}

// Goes back to the built-in table, dropping what the settings and the environment had changed as
// well.
void PadService::ResetBindings(bool keyboard) {
    std::scoped_lock lock{mutex_};
    if (!maps_loaded_) {
        LoadPadMaps();
    }
    if (keyboard) {
        keyboard_table_ = pristine_keyboard_;
    } else {
        gamepad_table_ = pristine_gamepad_;
    }
}

// Returns copies, gamepad first and keyboard second, as CurrentTables does.
std::pair<PadBindingTable, PadBindingTable> PadService::PristineTables() {
    std::scoped_lock lock{mutex_};
    if (!maps_loaded_) {
        LoadPadMaps();
    }
    return {pristine_gamepad_, pristine_keyboard_};
}

std::pair<PadBindingTable, PadBindingTable> PadService::CurrentTables() {
    std::scoped_lock lock{mutex_};
    if (!maps_loaded_) {
        LoadPadMaps();
    }
    return {gamepad_table_, keyboard_table_};
}

// Nothing is called here; the next ReadState may do so. A hook that replaces another hears of the
// icon set only when it next changes, and null stops the checks.
void PadService::SetButtonIconHook(ButtonIconHook hook) {
    std::scoped_lock lock{mutex_};
    icon_hook_ = hook;
}

std::pair<float, float> PadService::TakeMouseMovement() {
    // Taking the sums also zeroes them, so each movement is handed out once.
    return {std::exchange(mouse_x_, 0.0f), std::exchange(mouse_y_, 0.0f)};
}

void PadService::SetStickNudge(s32 reads, s32 x, s32 y) {
    nudge_reads_ = reads;
    nudge_x_ = x;
    nudge_y_ = y;
}

u64 PadService::Reads() const {
    return reads_.load(std::memory_order_relaxed);
}

std::string PadService::GamepadName() {
    std::scoped_lock lock{mutex_};
    return gamepad_name_;
}

PadService& GetPad() {
    // Created on first use and never deleted, so the pad stays usable while other static objects
    // are destroyed at exit.
    static PadService* const pad = new PadService(SdlPadDevice());
    return *pad;
}

s32 scePadInit() {
    return GetPad().Init();
}

s32 scePadOpen(s32 user_id, s32 type, s32 index, const void*) {
    return GetPad().Open(user_id, type, index);
}

s32 scePadClose(s32 handle) {
    return GetPad().Close(handle);
}

s32 scePadReadState(s32 handle, PadData* data) {
    return GetPad().ReadState(handle, data);
}

s32 scePadRead(s32 handle, PadData* data, s32 count) {
    return GetPad().Read(handle, data, count);
}

s32 scePadGetControllerInformation(s32 handle, PadControllerInformation* information) {
    return GetPad().GetControllerInformation(handle, information);
}

s32 scePadSetVibration(s32 handle, const PadVibration* vibration) {
    return GetPad().SetVibration(handle, vibration);
}

s32 scePadAcceptSetting(s32 handle) {
    return GetPad().AcceptSetting(handle);
}

void SetPadBinding(bool keyboard, s32 button, s32 code) {
    GetPad().SetPadBinding(keyboard, button, code);
}

s32 sceMouseInit() {
    return 0;
}

s32 sceMouseOpen() {
    // The handle is only a number, which sceMouseRead does not look at.
    return Online::NextOfflineHandle();
}

s32 sceMouseClose() {
    return 0;
}

s32 sceMouseRead(s32, void* data, s32 count) {
    if (data == nullptr || count <= 0) {
        return kErrorMouseInvalidArgument;
    }
    // The answer is one blank 40-byte record whatever the count, so the mouse seems present but
    // still.
    std::memset(data, 0, 40);
    return 1;
}

u64 PadReads() {
    return GetPad().Reads();
}

std::string PadGamepadName() {
    return GetPad().GamepadName();
}

} // namespace Libraries::Pad
