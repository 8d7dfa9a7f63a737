// Converting one buffer of 2048 frames for the host (volume on every channel, and the back/side
// reorder for console-ordered 8-channel input) in each of the eight formats a port opens with,
// beside a memcpy of the same output bytes, in one run; prints each pair's medians and ratio
// (goal: at most 3 times the copy).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/libraries/audio_out/sample_conversion.h"
#include "support/median_reporter.h"

namespace {

using namespace Libraries::AudioOut;

constexpr u32 kFrames = 2048;
constexpr int kRepetitions = 9;

struct Format {
    const char* name; ///< also the benchmark's label
    SampleLayout layout;
};

// Named in format-code order.
constexpr const char* kFormatNames[8] = {
    "mono_s16",     "stereo_s16", "8ch_s16",          "mono_float",
    "stereo_float", "8ch_float",  "8ch_s16_standard", "8ch_float_standard",
};

const std::vector<Format>& Formats() {
    static const std::vector<Format> formats = [] {
        std::vector<Format> list;
        for (u32 code = 0; code < 8; ++code) {
            list.push_back({kFormatNames[code], kFormatLayouts[code]});
        }
        return list;
    }();
    return formats;
}

std::size_t OutputBytes(const Format& format) {
    return std::size_t{kFrames} * static_cast<std::size_t>(format.layout.channels) *
           (format.layout.float_samples ? sizeof(float) : sizeof(s16));
}

// Noise of the right type in a byte buffer.
std::vector<unsigned char> Input(const Format& format) {
    std::vector<unsigned char> bytes(OutputBytes(format));
    u32 x = 12345;
    if (format.layout.float_samples) {
        for (std::size_t i = 0; i < bytes.size(); i += sizeof(float)) {
            x = x * 1664525u + 1013904223u;
            const float sample = static_cast<float>(static_cast<s32>(x)) / 2.2e9f;
            std::memcpy(bytes.data() + i, &sample, sizeof(sample));
        }
    } else {
        for (std::size_t i = 0; i < bytes.size(); i += sizeof(s16)) {
            x = x * 1664525u + 1013904223u;
            const s16 sample = static_cast<s16>(x >> 16);
            std::memcpy(bytes.data() + i, &sample, sizeof(sample));
        }
    }
    return bytes;
}

/// The converted buffer, 64-byte aligned as the port's own buffer is (the game's input buffer
/// keeps the allocator's alignment).
struct OutputBuffer {
    explicit OutputBuffer(std::size_t bytes) : storage(bytes + 64) {}
    unsigned char* data() {
        const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        return storage.data() + ((64 - address % 64) % 64);
    }
    std::vector<unsigned char> storage;
};

void BM_Convert(benchmark::State& state, const Format& format) {
    const std::vector<unsigned char> in = Input(format);
    OutputBuffer out(in.size());
    const std::array<s32, 8> volume = {32768, 30000, 28000, 26000, 24000, 22000, 20000, 18000};
    for (auto _ : state) {
        ConvertSamples(format.layout, volume, in.data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_Memcpy(benchmark::State& state, const Format& format) {
    const std::vector<unsigned char> in = Input(format);
    OutputBuffer out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// The mix of a converted 8-channel buffer down to stereo, in place (what an 8-channel port sends
// to a stereo device). Repeating it on the same buffer costs the same: the loop does not depend
// on the values. It reads four times what it writes, so its reference copies the 8-channel bytes
// it reads.
void BM_Downmix(benchmark::State& state, const Format& format) {
    std::vector<unsigned char> buffer = Input(format);
    for (auto _ : state) {
        DownmixToStereo(format.layout.float_samples, buffer.data(), kFrames);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}

// The 8-channel formats in console order, one per sample type.
std::vector<Format> DownmixFormats() {
    std::vector<Format> list;
    for (const Format& format : Formats()) {
        if (format.layout.channels == 8 && !format.layout.standard_order) {
            list.push_back(format);
        }
    }
    return list;
}

void RegisterAll() {
    for (const Format& format : Formats()) {
        benchmark::RegisterBenchmark((std::string{"BM_Convert/"} + format.name).c_str(), BM_Convert,
                                     format)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark((std::string{"BM_Memcpy/"} + format.name).c_str(), BM_Memcpy,
                                     format)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
    }
    for (const Format& format : DownmixFormats()) {
        benchmark::RegisterBenchmark((std::string{"BM_Downmix/"} + format.name).c_str(), BM_Downmix,
                                     format)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
    }
}

} // namespace

int main(int argc, char** argv) {
    RegisterAll();
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        for (const Format& format : Formats()) {
            const std::string what = std::string{format.name} + " conversion, 2048 frames (" +
                                     std::to_string(OutputBytes(format)) + " bytes)";
            const std::string ours = std::string{"BM_Convert/"} + format.name;
            const std::string reference = std::string{"BM_Memcpy/"} + format.name;
            Bench::PrintTimePair(reporter, what.c_str(), ours.c_str(), reference.c_str(), 3.0);
        }
        for (const Format& format : DownmixFormats()) {
            const std::string what = std::string{format.name} + " mix to stereo, 2048 frames (" +
                                     std::to_string(OutputBytes(format)) + " bytes in)";
            const std::string ours = std::string{"BM_Downmix/"} + format.name;
            const std::string reference = std::string{"BM_Memcpy/"} + format.name;
            Bench::PrintTimePair(reporter, what.c_str(), ours.c_str(), reference.c_str(), 3.0);
        }
    });
}
