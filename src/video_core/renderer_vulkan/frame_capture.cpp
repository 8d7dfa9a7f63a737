/*
 * Collects render and compute passes in memory over one or more display frames and writes them out
 * as text when the last frame ends. Resources and buffer dumps wait in pending lists until a draw
 * or dispatch is recorded, which first raises the count of the last pass record and then moves the
 * pending entries into it. OnRenderPass drives the state changes: it starts the capture, opens
 * records and, at the closing frame boundary, has the file written before the records are freed.
 * The record lists are shared without a lock; only the mode is atomic. The Format functions build
 * their text from their arguments.
 */
#include "video_core/renderer_vulkan/frame_capture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "video_core/amdgpu/display_buffers.h"
#include "video_core/renderer_vulkan/frame_capture_note.h"

namespace FrameCapture {

namespace {

constexpr u32 DumpWordsPerLine = 8;

/// A T#'s width and height: dword 2 bits 0-13 and 14-27, each one less than the size.
u32 TextureWidth(const std::array<u32, 8>& sharp) {
    // A field of 1919 gives 1920; the result lies between 1 and 16384 and is never zero.
    return (sharp[2] & 0x3FFF) + 1;
}
u32 TextureHeight(const std::array<u32, 8>& sharp) {
    return ((sharp[2] >> 14) & 0x3FFF) + 1;
}

bool SameTargets(std::span<const CaptureTarget> a, std::span<const CaptureTarget> b) {
    // The four-iterator form also compares lengths, so a pass with one more colour target differs
    // even if the leading ones match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const CaptureTarget& x, const CaptureTarget& y) {
                          return x.address == y.address && x.format == y.format &&
                                 x.width == y.width && x.height == y.height;
                      });
}

bool SameTarget(const CaptureTarget& a, const CaptureTarget& b) {
    return SameTargets(std::span{&a, 1}, std::span{&b, 1});
}

/// A recorded dispatch of the compute shader `hash`: a repeat of the last compute pass, or a new
/// one whose note `note()` gives. Takes the pending records and notes.
template <typename Note>
void AddDispatch(u64 hash, Note note) {
    const u32 mode = Mode();
    if (mode == Off) {
        return;
    }
    if (mode != Capturing) {
        DropPending();
        return;
    }
    CaptureState& state = State();
    // Only back-to-back dispatches of one shader share a record. A repeat raises the count but
    // keeps the first note: groups 8x8x1 followed by 4x4x1 shows count 2 and "groups 8x8x1". The
    // emptiness test guards front().
    if (!state.passes.empty() && state.passes.back().compute != 0 &&
        !state.passes.back().shader_hashes.empty() &&
        state.passes.back().shader_hashes.front() == hash) {
        state.passes.back().count += 1;
    } else {
        PassRecord pass;
        pass.compute = 1;
        pass.count = 1;
        pass.shader_hashes.push_back(hash);
        // The note is built only for a new record, so repeats skip the formatting.
        pass.note = note();
        state.passes.push_back(std::move(pass));
    }
    // The count is already up to date here, as TakePendingNotes decides by it.
    MergeBoundResources(state.passes.back());
    TakePendingNotes(state.passes.back());
    // The next draw begins a render pass record of its own.
    state.pass_open = false;
}

/// Frees every pass record.
void FreePasses(CaptureState& state) {
    state.passes.clear();
    // clear() destroys the records but keeps the vector's own allocation; this asks for that to be
    // released too.
    state.passes.shrink_to_fit();
}

/// The failure report of a capture file: printed, and kept as the status message.
void ReportCannotWrite(const std::string& path) {
    std::printf("Frame capture: cannot write %s\n", path.c_str());
    const std::string status = "Capture failed: cannot write " + path;
    SetCaptureNote(status);
    std::printf("Frame capture: %s\n", status.c_str());
    std::fflush(stdout);
}

std::string CaptureDirectory() {
    // An empty variable counts as unset. This directory is used as it stands, while the fallback
    // gets a subdirectory: ZQ_GPU_USER_DIR=/data gives /data/captures.
    const char* dir = std::getenv("ZQ_CAPTURE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    const char* user = std::getenv("ZQ_GPU_USER_DIR");
    const std::string base = user != nullptr && user[0] != '\0' ? user : "user";
    return base + "/captures";
}

} // namespace

CaptureState& State() {
    static CaptureState state;
    return state;
}

u32 Mode() {
    return VideoCore::GetDisplayState().capture_state.load(std::memory_order_acquire);
}

void SetMode(u32 mode) {
    // The release store pairs with the acquire load in Mode(): a thread that reads the new state
    // also sees what was written before it.
    VideoCore::GetDisplayState().capture_state.store(mode, std::memory_order_release);
}

u32 CaptureFrames(const char* setting) {
    if (setting == nullptr) {
        return 1;
    }
    // strtoll reports overflow only through errno, which it leaves alone on success, so a stale
    // ERANGE must be cleared first. Text without leading digits parses as 0 and becomes 1.
    errno = 0;
    const long long frames = std::strtoll(setting, nullptr, 10);
    if (errno == ERANGE || frames < 1) {
        return 1;
    }
    // Clamps before narrowing: 5000000000 becomes 4294967295 instead of wrapping to a small count.
    return static_cast<u32>(std::min<long long>(frames, std::numeric_limits<u32>::max()));
}

void TakePendingNotes(PassRecord& pass) {
    CaptureState& state = State();
    // Expects the count to include the current draw or dispatch already, so counts 1 to 4 keep
    // their notes. Calling this before the increment would let a fifth one in.
    if (pass.count <= MaxNotedCount) {
        for (std::string& note : state.pending_notes) {
            pass.notes.push_back(std::move(note));
        }
    }
    state.pending_notes.clear();
}

void MergeBoundResources(PassRecord& pass) {
    CaptureState& state = State();
    for (const ResourceRecord& record : state.pending_resources) {
        // Once the pass is full, the remaining pending records are discarded by the clear below
        // rather than kept for a later pass.
        if (pass.resources.size() >= MaxResources) {
            break;
        }
        if (std::find(pass.resources.begin(), pass.resources.end(), record) ==
            pass.resources.end()) {
            pass.resources.push_back(record);
        }
    }
    state.pending_resources.clear();
}

void DumpBoundBuffer(u64 stage_hash, u32 slot, u64 address, const void* bytes, u64 size) {
    std::string text = fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage_hash,
                                   slot, address, size);
    // Whole words only: a size of 10 shows two words and leaves out the last two bytes, while the
    // head line still gives the full size. The caller's memory must be readable for this many
    // words.
    const u64 words = std::min(size, DumpBytes) / 4;
    const u8* data = static_cast<const u8*>(bytes);
    for (u64 i = 0; i < words; ++i) {
        if (i % DumpWordsPerLine == 0) {
            fmt::format_to(std::back_inserter(text), "\n    [{:3}]", i);
        }
        u32 word = 0;
        // Copying the word avoids any alignment demand on the source address.
        std::memcpy(&word, data + i * 4, 4);
        fmt::format_to(std::back_inserter(text), " {:12.6g}", std::bit_cast<f32>(word));
    }
    // The text belongs to no pass yet; TakePendingNotes attaches or discards it at the next
    // recorded draw or dispatch.
    State().pending_notes.push_back(std::move(text));
}

void DropPending() {
    CaptureState& state = State();
    state.pending_resources.clear();
    state.pending_notes.clear();
}

void OnRenderPass(std::span<const CaptureTarget> colors, const CaptureTarget& depth) {
    u32 mode = Mode();
    if (mode == Off) {
        return;
    }
    CaptureState& state = State();
    // A display pass has exactly one colour slot, bound to a display buffer. A pass that renders
    // to such a buffer along with other targets marks no frame boundary.
    const bool display_pass =
        colors.size() == 1 && std::ranges::any_of(colors, [](const CaptureTarget& target) {
            return target.address != 0 && VideoCore::IsDisplayBufferAddress(target.address);
        });
    // Evaluated anew at each call, so the second use below sees what the boundary code changed.
    // Dispatches and frame markers clear pass_open, so a return to the same targets after them
    // opens a new record.
    const auto last_render_pass = [&] {
        return state.pass_open && !state.passes.empty() && state.passes.back().compute == 0;
    };
    // Depth is left out of this comparison: changing only the depth target while drawing to the
    // display buffer opens a new record below but does not count as a new frame.
    if (display_pass && !(last_render_pass() && SameTargets(state.passes.back().colors, colors))) {
        // With 3 frames, the first boundary starts the capture, the second and third add markers
        // (3 to 2, 2 to 1), and the fourth writes the file. The pass at a marker is still recorded
        // below as the first of its frame.
        if (mode == Capturing && state.frames_left > 1) {
            --state.frames_left;
            PassRecord marker;
            marker.colors.assign(colors.begin(), colors.end());
            marker.note = FrameMarkerNote;
            state.passes.push_back(std::move(marker));
            state.pass_open = false;
        } else if (mode == Capturing) {
            // The file must be written before the records are freed. The pass that triggers this
            // belongs to the next frame and is not recorded.
            WriteCapture(
                VideoCore::GetDisplayState().last_flip_address.load(std::memory_order_acquire));
            FreePasses(state);
            DropPending();
            state.pass_open = false;
            SetMode(Off);
            return;
        } else {
            // The pending records stay: they are the images this pass's first draw bound before
            // its pass began.
            FreePasses(state);
            state.pass_open = false;
            state.frames_left = CaptureFrames(std::getenv("ZQ_CAPTURE_FRAMES"));
            SetMode(Capturing);
            // The local copy must follow the stored mode, or the check below would drop the
            // pending records and skip the first pass.
            mode = Capturing;
        }
    }
    // Still armed and waiting for a display pass: dropping the pending entries keeps them from
    // piling up and from reaching a pass they don't belong to.
    if (mode != Capturing) {
        DropPending();
        return;
    }
    // Rendering that resumes with the same colour and depth targets continues the open record, so
    // its draws add up there.
    if (last_render_pass() && SameTargets(state.passes.back().colors, colors) &&
        SameTarget(state.passes.back().depth, depth)) {
        return;
    }
    PassRecord pass;
    pass.colors.assign(colors.begin(), colors.end());
    pass.depth = depth;
    state.passes.push_back(std::move(pass));
    state.pass_open = true;
}

void OnDraw(u64 indices, u64 vertex_hash, u64 pixel_hash) {
    CaptureState& state = State();
    if (Mode() != Capturing || state.passes.empty() || state.passes.back().compute != 0) {
        return;
    }
    PassRecord& pass = state.passes.back();
    pass.count += 1;
    pass.index_count += indices;
    // Each hash is listed once, in order of first use. A pixel hash of 0 is stored like any other,
    // and hashes past the limit are left out while the draw counts go on.
    for (const u64 hash : {vertex_hash, pixel_hash}) {
        if (pass.shader_hashes.size() < MaxShaderHashes &&
            std::find(pass.shader_hashes.begin(), pass.shader_hashes.end(), hash) ==
                pass.shader_hashes.end()) {
            pass.shader_hashes.push_back(hash);
        }
    }
    MergeBoundResources(pass);
    TakePendingNotes(pass);
}

void OnDispatch(u64 hash, u32 x, u32 y, u32 z) {
    AddDispatch(hash, [&] { return fmt::format("groups {}x{}x{}", x, y, z); });
}

void OnIndirectDispatch(u64 hash, u64 argument_address) {
    AddDispatch(hash, [&] { return fmt::format("groups indirect at {:#x}", argument_address); });
}

bool DetailEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZQ_CAPTURE_DETAIL");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

void AppendToNote(std::string_view text) {
    CaptureState& state = State();
    if (!state.passes.empty()) {
        state.passes.back().note += text;
    }
}

std::string FormatDrawDetail(const DrawDetail& draw) {
    // The screen scissor's corners are signed; the other scissors' coordinates are 15 bits.
    const auto x = [](u32 corner) { return corner & 0x7FFF; };
    // Masking drops bit 31, which is not part of y: corner 0x84380780 reads as x 1920, y 1080.
    const auto y = [](u32 corner) { return (corner >> 16) & 0x7FFF; };
    // The cast to s16 keeps the sign, so a low half of 0xFFF0 prints as -16.
    const auto signed_x = [](u32 corner) { return static_cast<s16>(corner & 0xFFFF); };
    const auto signed_y = [](u32 corner) { return static_cast<s16>(corner >> 16); };
    const auto& [screen_tl, screen_br] = draw.screen_scissor;
    const auto& [generic_tl, generic_br] = draw.generic_scissor;
    const auto& [viewport_tl, viewport_br] = draw.viewport_scissor;
    const auto& [window_tl, window_br] = draw.window_scissor;
    return fmt::format("\n  draw prim {} idx {} ps {:08x} vp scale {:.1f},{:.1f} off {:.1f},{:.1f} "
                       "screen {},{}-{},{} generic {},{}-{},{} vpsc {},{}-{},{} window {},{}-{},{}",
                       draw.primitive_type, draw.count, draw.pixel_hash, draw.x_scale, draw.y_scale,
                       draw.x_offset, draw.y_offset, signed_x(screen_tl), signed_y(screen_tl),
                       signed_x(screen_br), signed_y(screen_br), x(generic_tl), y(generic_tl),
                       x(generic_br), y(generic_br), x(viewport_tl), y(viewport_tl), x(viewport_br),
                       y(viewport_br), x(window_tl), y(window_tl), x(window_br), y(window_br));
}

u64 TextureDetailAddress(const std::array<u32, 8>& sharp) {
    // The high bits are widened to 64 bits before the shift, since shifting a u32 by 32 is
    // undefined. Dword 0 of 0x00123400 with high bits 1 gives 0x10012340000.
    return ((u64{sharp[1] & 0x3F} << 32) | sharp[0]) << 8;
}

u64 TextureDetailBytes(const std::array<u32, 8>& sharp) {
    // This counts one byte per texel whatever the format: 1920x1080 gives 2073600, and 8192x4096
    // is cut to 16777216.
    return std::min(u64{TextureWidth(sharp)} * TextureHeight(sharp), u64{16} << 20);
}

std::string FormatTextureDetail(const std::array<u32, 8>& sharp, u64 hash) {
    return fmt::format("\n    tex {:#x} {}x{} pitch {} fmt {}/{} tile {} hash {:016x}",
                       TextureDetailAddress(sharp), TextureWidth(sharp), TextureHeight(sharp),
                       ((sharp[4] >> 13) & 0x3FFF) + 1, (sharp[1] >> 20) & 0x3F,
                       (sharp[1] >> 26) & 0xF, (sharp[3] >> 20) & 0x1F, hash);
}

std::string FormatBlendLine(u32 pixel_hash, u32 count, u32 blend_control, u32 depth_control,
                            u32 color0_base, u32 color0_info) {
    // Shifts bind tighter than &, so this tests bit 30 of the blend register.
    const bool enabled = (blend_control >> 30 & 1) != 0;
    if (!enabled || color0_base == 0 || (color0_info >> 2 & 0x1F) == 0) {
        return {};
    }
    std::array<char, 128> line{};
    std::snprintf(line.data(), line.size(),
                  "\n  blend ps %08x idx %u: src %u dst %u func %u z %u%u", pixel_hash, count,
                  blend_control & 0x1F, blend_control >> 8 & 0x1F, blend_control >> 5 & 0x7,
                  depth_control >> 1 & 1, depth_control >> 2 & 1);
    return line.data();
}

u64 VertexDetailRecordBytes(u32 stride, u32 records) {
    const u32 shown = std::min(records, 4u);
    if (stride == 0 || shown == 0) {
        return 0;
    }
    // The records before the last count with their full stride, the last only with its shown part:
    // stride 48 with 10 records gives 3 * 48 + 32 = 176.
    return u64{shown - 1} * stride + std::min(stride, 32u);
}

std::string FormatVertexBufferDetail(u32 stride, u32 records, u64 size, u64 hash,
                                     std::span<const u8> bytes) {
    std::string text = fmt::format("\n    vb stride {} size {} hash {:016x}:", stride, size, hash);
    const u32 shown = stride == 0 ? 0 : std::min(records, 4u);
    // A stride of 12 shows 3 floats per record, and any stride from 32 up shows 8.
    const u32 floats = std::min(stride, 32u) / 4;
    for (u32 record = 0; record < shown; ++record) {
        text += " |";
        for (u32 i = 0; i < floats; ++i) {
            const u64 at = u64{record} * stride + u64{i} * 4;
            // Stops a record where the supplied bytes end, so a short span gives fewer floats
            // instead of a read past it.
            if (at + 4 > bytes.size()) {
                break;
            }
            f32 value = 0.0f;
            std::memcpy(&value, bytes.data() + at, sizeof(value));
            fmt::format_to(std::back_inserter(text), " {:.4g}", value);
        }
    }
    return text;
}

std::string FormatCapture(std::span<const PassRecord> passes, u64 presented) {
    std::string text;
    auto out = std::back_inserter(text);
    // printf's %#llx: "0" for 0, else with 0x.
    fmt::format_to(out, "presented buffer {}\n",
                   presented == 0 ? std::string{"0"} : fmt::format("{:#x}", presented));
    u32 number = 0;
    for (const PassRecord& pass : passes) {
        if (pass.compute != 0) {
            fmt::format_to(out, "\n#{} COMPUTE dispatches {}, cs", number, pass.count);
        } else {
            fmt::format_to(out, "\n#{} PASS draws {} (indices {}), vs/ps", number, pass.count,
                           pass.index_count);
        }
        for (const u64 hash : pass.shader_hashes) {
            fmt::format_to(out, " {:016x}", hash);
        }
        text += '\n';
        // Unbound slots are printed too, which keeps the printed index equal to the colour slot.
        for (std::size_t i = 0; i < pass.colors.size(); ++i) {
            fmt::format_to(out, "  color{} {}\n", i, DescribeTarget(pass.colors[i]));
        }
        if (pass.compute == 0) {
            fmt::format_to(out, "  depth  {}\n", DescribeTarget(pass.depth));
        }
        for (const ResourceRecord& resource : pass.resources) {
            fmt::format_to(out, "  {} {}\n", resource.written != 0 ? "writes " : "samples",
                           DescribeTarget(resource.target));
        }
        if (!pass.note.empty()) {
            fmt::format_to(out, "  note: {}\n", pass.note);
        }
        for (const std::string& note : pass.notes) {
            fmt::format_to(out, "{}\n", note);
        }
        // Frame markers are numbered like passes; they appear as a pass with 0 draws and the
        // marker note.
        ++number;
    }
    return text;
}

void WriteCapture(u64 presented) {
    CaptureState& state = State();
    const std::string directory = CaptureDirectory();
    // A failure to create the directory is not handled here; it shows up when the file cannot be
    // opened.
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
    // The number rises with each attempt, even a failed one, so two captures in the same second
    // get different names.
    const std::string path =
        fmt::format("{}/frame_{}_{}.txt", directory, stamp.data(), ++state.capture_number);

    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        ReportCannotWrite(path);
        return;
    }
    const std::string text = FormatCapture(state.passes, presented);
    // The result is kept rather than acted on at once, because the file has to be closed after a
    // short write as well; the test below calls fclose first for that reason.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The buffered rest reaches the file at the close, which may fail as well.
    if (std::fclose(file) != 0 || !written) {
        ReportCannotWrite(path);
        return;
    }
    std::printf("Frame capture: %zu passes written to %s\n", state.passes.size(), path.c_str());
    const std::string status =
        fmt::format("Frame captured ({} passes): {}", state.passes.size(), path);
    SetCaptureNote(status);
    std::printf("Frame capture: %s\n", status.c_str());
    std::fflush(stdout);
}

} // namespace FrameCapture
