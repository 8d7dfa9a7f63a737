#pragma once

// Test movies made with FFmpeg's own encoders and MP4 muxer: a moving picture of a given size,
// and a tone in AAC or MP3, so that the player's output can be compared with FFmpeg's decode of
// the same file.

#include <string>
#include <vector>

#include "common/types.h"

namespace AvPlayerTest {

struct MovieRecipe {
    int width = 0; ///< 0: no video stream
    int height = 0;
    int video_frames = 0;
    int fps = 30;
    bool reordered = false; ///< B-frames: the decoder holds pictures back until it is drained
    /// From picture `from_frame` on the pictures have another size: the encoder starts again,
    /// with its stream headers in the pictures' packets (all of the stream's encoders then do).
    struct Resize {
        int from_frame;
        int width;
        int height;
    };
    std::vector<Resize> resizes = {};
    const char* audio_encoder = nullptr; ///< "aac" or "libmp3lame"; null: no audio stream
    int sample_rate = 48000;
    int channels = 2;
    int audio_frames = 0; ///< encoder frames of audio
    /// The AAC streams announce SBR (HE-AAC) in their configuration without carrying SBR data:
    /// FFmpeg then decodes 2048-sample blocks at twice the sample rate.
    bool signal_sbr = false;
    const char* video_language = nullptr;
    const char* audio_language = nullptr;
    /// Further audio streams after the first, of the same encoder and length.
    struct ExtraAudio {
        int channels;
        const char* language;
    };
    std::vector<ExtraAudio> extra_audio = {};
};

/// The bytes of the MP4 file; fails the calling test (and returns nothing) when an encoder is
/// missing.
std::vector<u8> MakeMovie(const MovieRecipe& recipe);

/// Writes bytes to a file in a fresh temporary directory under TMPDIR; returns the path.
std::string WriteTempFile(const std::string& name, const std::vector<u8>& bytes);
/// Removes the file and its directory when that is left empty.
void RemoveTempFile(const std::string& path);

/// FFmpeg's own decode of a file: every picture as padded NV12 rows (luma then interleaved
/// chroma, each row of the picture's width), or every audio frame converted by swresample to
/// interleaved signed 16-bit samples.
struct ReferencePicture {
    int width;
    int height;
    std::vector<u8> luma;   ///< height rows of width bytes
    std::vector<u8> chroma; ///< height / 2 rows of width bytes (U, V interleaved)
};
std::vector<ReferencePicture> DecodePictures(const std::string& path);
/// Where the packets of the first video stream lie in the file, in reading order.
struct PacketPlace {
    u64 position;
    u32 size;
};
std::vector<PacketPlace> VideoPacketPlaces(const std::string& path);
std::vector<std::vector<u8>> DecodeAudioS16(const std::string& path);

} // namespace AvPlayerTest
