#pragma once

// A synthetic stand-in for the game the built-in patches are written for: a sparse image of
// either known build holding, at their offsets, the byte runs that the patches verify (call and
// RIP-relative displacements encoded for that build), small real functions where a hook must
// run, the param.sfo of each build and a boot file through the boot writer. Any one named run
// can be corrupted to see the patch that verifies it refuse.

#include <optional>
#include <string>
#include <vector>

#include "boot_writer.h"
#include "common/types.h"
#include "runtime/guest_image.h"

namespace GameFixture {

enum class Build { Reference, Second };

inline constexpr u64 ImageSize = 0x234F000;
/// Code lies below this offset, data above it.
inline constexpr u64 FirstDataOffset = 0xAF0000;

/// Where the text function records each call: u64 object, u64 text, the two floats at
/// object + 356 as it saw them, u32 call count. The same image offset in both builds.
inline constexpr u32 TextCallRecord = 0x200;
struct TextCall {
    u64 object;
    u64 text;
    f32 scale[2];
    u32 calls;
};

/// The boot file's entry: exit_group(0), so a run ends as soon as start-up enters the game.
inline constexpr u32 EntryOffset = 0x1000;

/// The speech-bubble code: (text object, text) -> the text function's result. It copies 128 bytes
/// of the text to its stack and calls the text function through the verified call.
inline constexpr u32 SpeechBubbleFunction = 0xA27BD3;

/// The game's decompressor (context, input, header offset, output, output size) -> bytes: a
/// stand-in body that copies the input from header offset + 256 on to the output.
inline constexpr u32 Decompressor = 0x1FDFC0;

/// The options screen's text lookup (text object, id), fill (screen: counts calls in its first
/// u32) and apply (menu: counts calls in the u32 at +0x62E0) functions.
inline constexpr u32 OptionsTextLookup = 0x2B590;
inline constexpr u32 OptionsFill = 0x735490;
inline constexpr u32 OptionsApply = 0x738F70;

/// The battle-map cursor: its update function (each build's own offset; records rdi and rsi at
/// MouseUpdateRecord and returns 0x1234 in rax, 0x5678 in rdx, 1.0 in xmm0 and 2.0 in xmm1), the
/// cells that point at the state object and the camera holder, and those objects (zeroed; the
/// holder points at the camera).
inline constexpr u32 MouseUpdateRecord = 0x300;
constexpr u32 MouseUpdate(Build build) {
    return build == Build::Reference ? 0x4569B0 : 0x4575E0;
}
constexpr u32 MouseStateCell(Build build) {
    return build == Build::Reference ? 0x234EEC0 : 0x234EEE0;
}
constexpr u32 MouseCameraCell(Build build) {
    return build == Build::Reference ? 0x234EED0 : 0x234EEF0;
}
inline constexpr u32 MouseState = 0x2300000;
inline constexpr u32 MouseCameraHolder = 0x2310000;
inline constexpr u32 MouseCamera = 0x2320000;

/// The Exit Game patch's game functions record their calls: {u32 calls, u32, u64 rdi, u64 rsi,
/// u64 rdx} at GameCallRecord(index). The allocator returns fresh zeroed pages; the style function
/// copies the u32 at its third argument to its first and stores its second at first + 0x24; the
/// label mark sets bit 0x40 of byte 0xD8.
enum GameCallIndex : u32 {
    ExitAllocate,
    ExitConstruct,
    ExitPrepare,
    ExitAddToList,
    ExitShowLabel,
    ExitActivateLabel,
    ExitMessageText,
    ExitLeaveTitle,
    ExitTitleMenu,
    ExitTitleDestroy,
    ExitSystemA,
    ExitSystemB,
    GameCallCount,
};
struct GameCall {
    u32 calls;
    u32 unused;
    u64 arguments[3];
};
constexpr u32 GameCallRecord(u32 index) {
    return 0x2340000 + 32 * index;
}
/// What the System menus' global points at (the byte at +0x142 is the game's confirmed choice).
inline constexpr u32 MenuFlagsObject = 0x2330000;
/// An entry that runs the first System menu's cursor code on an item marked as the Exit item
/// and then waits (the patched code ends the process through the window).
inline constexpr u32 ExitEntryOffset = 0x1100;

/// One byte run at a reference-build offset; `corrupt_at` is the byte a corruption flips.
struct Site {
    std::string name;
    u32 offset;
    std::vector<u8> bytes;
    std::size_t corrupt_at;
};

/// Every run of the build, bytes encoded for it. Offsets are those of the reference build.
std::vector<Site> GameSites(Build build);

/// Where a reference offset lies in the build.
u32 PlacedOffset(Build build, u32 reference_offset);

/// Writes every run into a zeroed image of ImageSize bytes; `corrupt` names a run to damage.
void WriteGameImage(u8* image, Build build, const std::optional<std::string>& corrupt = {});

/// The image placed in fresh guest pages (code writable and executable, so hooks run), with its
/// two segments and the mouse slot pointing into it.
Runtime::GuestImage PlaceGameImage(Build build, const std::optional<std::string>& corrupt = {});

/// A boot file of the image: code segment, data segment, the pointer cells as relocations.
BootTool::BootDescription GameBootDescription(Build build,
                                              const std::optional<std::string>& corrupt = {},
                                              u32 entry = EntryOffset);

struct GameVersion {
    std::string title_id;
    std::string app_version;
    std::string version;
};
GameVersion VersionOf(Build build);

/// Writes "<app0>/sce_sys/param.sfo" with the three keys (creating the directories).
void WriteApp0(const std::string& app0, const GameVersion& version);

/// The bytes of a run as they now lie in a placed image.
std::vector<u8> PlacedBytes(const Runtime::GuestImage& image, Build build, const Site& site);

} // namespace GameFixture
