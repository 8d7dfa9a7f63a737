#pragma once

// The frame capture: a plain-text description of every render pass and compute pass of one or
// more display frames, written to a file for diagnosing what the game draws.
//
// Video out arms a capture (capture state 1 in VideoCore::DisplayState). The pass hook, run each
// time rendering begins with a new render state, starts it at the next pass that renders to a
// display buffer alone (state 2), records one pass record per distinct render pass, counts the
// display frames at those passes and, when the last frame ends, writes the file and returns the
// state to 0. Draws, dispatches and bindings add to the current pass: draw counts, shader hashes,
// the images the pass samples or writes, notes and buffer dumps.
//
// Threads: everything here but the status message runs on the one thread that records the
// rasterizer's work; the records are not locked. The status message (frame_capture_note.h) is
// shared with the window thread under its own mutex.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/frame_capture_target.h"

namespace FrameCapture {

/// A bound image as a pass records it; `written` is 1 when the pass writes it (a storage view),
/// 0 when it samples it.
struct ResourceRecord {
    CaptureTarget target{};
    u8 written = 0;

    bool operator==(const ResourceRecord& other) const {
        return target.address == other.target.address && target.format == other.target.format &&
               target.width == other.target.width && target.height == other.target.height &&
               written == other.written;
    }
};

/// One captured render pass or compute pass.
struct PassRecord {
    u8 compute = 0;
    std::vector<CaptureTarget> colors; ///< by colour target slot; address 0: unbound
    CaptureTarget depth{};
    u32 count = 0;       ///< draws of a render pass, dispatches repeated in a compute pass
    u64 index_count = 0; ///< indices (or vertices) times instances of the pass's draws
    std::vector<u64> shader_hashes;
    std::vector<ResourceRecord> resources; ///< at most MaxResources
    std::string note;                      ///< may span lines
    std::vector<std::string> notes;        ///< one line each
};

/// The most resource records a pass keeps.
inline constexpr std::size_t MaxResources = 32;
/// Only the first four draws or dispatches of a pass keep their notes.
inline constexpr u32 MaxNotedCount = 4;
/// The most resource records waiting for the next draw or dispatch.
inline constexpr std::size_t MaxPendingResources = 64;
/// Bytes of a buffer a dump shows at most.
inline constexpr u64 DumpBytes = 1024;
/// The most shader hashes a render pass lists.
inline constexpr std::size_t MaxShaderHashes = 8;
/// The note of the marker that separates display frames.
inline constexpr const char* FrameMarkerNote = "--- display frame ---";

/// Capture states (VideoCore::DisplayState::capture_state).
inline constexpr u32 Off = 0;
inline constexpr u32 Armed = 1;
inline constexpr u32 Capturing = 2;

/// The capture's records. One per process, reached through State(); recording thread only.
struct CaptureState {
    std::vector<PassRecord> passes;
    std::vector<ResourceRecord> pending_resources;
    std::vector<std::string> pending_notes;
    u32 frames_left = 0;
    bool pass_open = false; ///< the last pass record belongs to the render pass now running
    u32 capture_number = 0; ///< files written so far by this process
};
CaptureState& State();

/// The capture state: Off, Armed or Capturing. Any thread.
u32 Mode();
/// Sets the capture state. Recording thread (video out only arms).
void SetMode(u32 mode);

/// Frames a capture spans: ZQ_CAPTURE_FRAMES in base 10; unset, below 1 or not a number: 1.
u32 CaptureFrames(const char* setting);

/// Moves the pending notes into `pass` while its count is at most MaxNotedCount; the pending
/// notes are emptied either way.
void TakePendingNotes(PassRecord& pass);
/// Appends the pending resource records to `pass`, each once, up to MaxResources; empties them.
void MergeBoundResources(PassRecord& pass);
/// Appends to the pending notes a dump of a bound buffer's first bytes: a head line and up to
/// 256 words as floats, eight to a line.
void DumpBoundBuffer(u64 stage_hash, u32 slot, u64 address, const void* bytes, u64 size);

/// The pass hook: rendering begins with these colour targets (below the attachment count; address
/// 0 for an unbound slot) and this depth target. Starts, extends or ends the capture as the
/// passes of display buffers mark frame boundaries. Nothing while the mode is Off.
void OnRenderPass(std::span<const CaptureTarget> colors, const CaptureTarget& depth);
/// A draw was recorded into the current pass: `indices` times `instances` indices, the pixel
/// shader's hash 0 when there is none.
void OnDraw(u64 indices, u64 vertex_hash, u64 pixel_hash);
/// A dispatch of the compute shader `hash` with these group counts was recorded.
void OnDispatch(u64 hash, u32 x, u32 y, u32 z);
/// An indirect dispatch of the compute shader `hash` was recorded; the GPU reads its group counts
/// at `argument_address`.
void OnIndirectDispatch(u64 hash, u64 argument_address);
/// Pending resource records and notes are dropped (a capture is armed but no pass takes them).
void DropPending();

/// ZQ_CAPTURE_DETAIL, read once: on when its first character is '1'. With it, draws and their
/// vertex buffers add detail texts to their pass's note.
bool DetailEnabled();
/// Extends the note of the last pass record with `text` (which starts with a line end); nothing
/// while there is no pass record.
void AppendToNote(std::string_view text);

/// What a draw's detail line shows: the primitive type, the index count, the low 32 bits of the
/// pixel shader's hash, the viewport's scale and offset, and the four scissors' corner registers
/// (x in bits 0-15, y in bits 16-31).
struct DrawDetail {
    u32 primitive_type = 0;
    u32 count = 0;
    u32 pixel_hash = 0;
    f32 x_scale = 0.0f;
    f32 y_scale = 0.0f;
    f32 x_offset = 0.0f;
    f32 y_offset = 0.0f;
    std::array<u32, 2> screen_scissor{};   ///< top left, bottom right; signed 16-bit corners
    std::array<u32, 2> generic_scissor{};  ///< the rest with bit 15 of each coordinate cleared
    std::array<u32, 2> viewport_scissor{}; ///< viewport 0
    std::array<u32, 2> window_scissor{};
};
/// The draw line: "\n  draw prim ... window x,y-x,y".
std::string FormatDrawDetail(const DrawDetail& draw);
/// The line of a texture the pixel shader reads: its T# fields and `hash` of its bytes.
std::string FormatTextureDetail(const std::array<u32, 8>& sharp, u64 hash);
/// The guest address of the T# `sharp` (dwords 0 and 1, 38 bits, in units of 256 bytes).
u64 TextureDetailAddress(const std::array<u32, 8>& sharp);
/// Bytes of a texture's detail hash: width times height, at most 16 MiB.
u64 TextureDetailBytes(const std::array<u32, 8>& sharp);
/// The blend line of a draw into colour target 0 with blending on (CB_BLEND0_CONTROL,
/// DB_DEPTH_CONTROL); empty when blending is off, target 0 has no base or no format.
std::string FormatBlendLine(u32 pixel_hash, u32 count, u32 blend_control, u32 depth_control,
                            u32 color0_base, u32 color0_info);
/// The line of a vertex buffer (`stride`, `records`, `size` bytes) whose first bytes (at most
/// VertexDetailHashBytes) hash to `hash`, followed by up to four records: up to eight floats of
/// each from `bytes`, which holds VertexDetailRecordBytes from the buffer's start.
std::string FormatVertexBufferDetail(u32 stride, u32 records, u64 size, u64 hash,
                                     std::span<const u8> bytes);
/// Bytes from a vertex buffer's start that its detail hash covers at most.
inline constexpr u64 VertexDetailHashBytes = u64{1} << 20;
/// Bytes from a vertex buffer's start that its line shows.
u64 VertexDetailRecordBytes(u32 stride, u32 records);

/// The capture file's text for `passes`, with the presented buffer's address.
std::string FormatCapture(std::span<const PassRecord> passes, u64 presented);
/// Writes the capture file of the current pass records to ZQ_CAPTURE_DIR (else "captures" in
/// ZQ_GPU_USER_DIR, else in "user"), named by the local time and the capture number; prints the
/// outcome and sets the status message. A file that cannot be opened, or whose text does not all
/// reach it, is reported as not written. The records stay; the caller frees them.
void WriteCapture(u64 presented);

} // namespace FrameCapture
