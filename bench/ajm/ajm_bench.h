#pragma once

// What the audio job benchmarks share: their repetitions, the conversion of a reference decode to
// 16-bit, and the counters every benchmark reports, so that main can put the job paths of both
// codecs side by side.

#include <cstring>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "runtime/libraries/ajm/ajm.h"
#include "runtime/libraries/ajm/mp3_decode.h"

namespace AjmBench {

constexpr int kRepetitions = 10;

/// The reference decoders' conversion of a float sample (the MP3 path's rule).
inline s16 FloatToS16(f32 value) {
    return Libraries::Ajm::Mp3SampleToS16(value);
}

/// "bytes_out" per run, and "samples_per_second": samples per channel decoded per second.
inline void SetOutputCounters(benchmark::State& state, u64 bytes_written, u32 channels) {
    state.counters["bytes_out"] = static_cast<double>(bytes_written);
    state.counters["samples_per_second"] =
        benchmark::Counter(static_cast<double>(bytes_written) / (2.0 * channels),
                           benchmark::Counter::kIsIterationInvariantRate);
}

/// The same from a job's sideband: the stream part's output bytes written (16-bit output).
inline void SetOutputCounters(benchmark::State& state, const u8* sideband, u32 channels) {
    u32 written = 0;
    std::memcpy(&written, sideband + 12, 4);
    SetOutputCounters(state, written, channels);
}

/// A context with one instance of a codec (revision 1, signed 16-bit output), finalised at the
/// end.
class JobContext {
public:
    explicit JobContext(u32 codec) {
        Libraries::Ajm::sceAjmInitialize(0, &context_);
        Libraries::Ajm::sceAjmModuleRegister(context_, codec, 0);
        Libraries::Ajm::sceAjmInstanceCreate(context_, codec, 1, &instance_);
    }
    ~JobContext() { Libraries::Ajm::sceAjmFinalize(context_); }
    JobContext(const JobContext&) = delete;
    JobContext& operator=(const JobContext&) = delete;

    u32 Instance() const { return instance_; }

    /// Starts the batch and waits for it.
    void Run(const u8* begin, const u8* end) {
        u32 id = 0;
        Libraries::Ajm::sceAjmBatchStartBuffer(context_, begin, static_cast<u64>(end - begin), 0,
                                               nullptr, &id);
        Libraries::Ajm::sceAjmBatchWait(context_, id, 0, nullptr);
    }

    /// The benchmark loop: the batch once per iteration.
    void RunEachIteration(benchmark::State& state, const u8* begin, const u8* end,
                          const void* output) {
        for (auto _ : state) {
            Run(begin, end);
            benchmark::DoNotOptimize(output);
        }
    }

private:
    u32 context_ = 0;
    u32 instance_ = 0;
};

/// A reference decoder: an opened libavcodec decoder of planar float stereo, decoding packets
/// straight to interleaved 16-bit samples. Frees the context.
class ReferenceDecoder {
public:
    explicit ReferenceDecoder(AVCodecContext* context)
        : context_(context), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {}
    ~ReferenceDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    ReferenceDecoder(const ReferenceDecoder&) = delete;
    ReferenceDecoder& operator=(const ReferenceDecoder&) = delete;

    void Flush() { avcodec_flush_buffers(context_); }

    /// Decodes one packet of the caller's bytes; returns the position after the samples written.
    s16* Decode(const u8* data, u64 size, s16* out) {
        packet_->data = const_cast<u8*>(data);
        packet_->size = static_cast<int>(size);
        avcodec_send_packet(context_, packet_);
        packet_->data = nullptr;
        packet_->size = 0;
        while (avcodec_receive_frame(context_, frame_) == 0) {
            const auto* left = reinterpret_cast<const f32*>(frame_->data[0]);
            const auto* right = reinterpret_cast<const f32*>(frame_->data[1]);
            for (int i = 0; i < frame_->nb_samples; ++i) {
                *out++ = FloatToS16(left[i]);
                *out++ = FloatToS16(right[i]);
            }
            av_frame_unref(frame_);
        }
        return out;
    }

private:
    AVCodecContext* context_;
    AVPacket* packet_;
    AVFrame* frame_;
};

} // namespace AjmBench
