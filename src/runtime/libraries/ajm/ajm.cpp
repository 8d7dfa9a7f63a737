/*
 * Implements an audio decoding library whose work arrives as batches of encoded chunks. The
 * builder functions write jobs into a caller's buffer; sceAjmBatchStartBuffer parses that buffer
 * and runs each job to its end before it returns, so waiting only gives the batch id back. A job
 * passes through ParseJob, DispatchJob and RunJob, which applies reset and control data, decodes
 * frames and writes the results to the sideband. Contexts, instances and batch slots are guarded
 * by one mutex. A caller initializes a context, registers a codec and creates an instance, in that
 * order, before its jobs can decode.
 */
#include "runtime/libraries/ajm/ajm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/libraries/ajm/ajm_instance.h"
#include "runtime/libraries/ajm/atrac9.h"
#include "runtime/libraries/ajm/mp3_decode.h"
#include "runtime/libraries/kernel/stop.h"

namespace Libraries::Ajm {

namespace {

constexpr u32 kContextCount = 8;
constexpr u32 kBatchCount = 256;
constexpr u32 kCodecCount = 24;
// This must stay 1 << 14: an instance id holds the slot in its low 14 bits and the codec above
// them, and the slot is extracted with kInstanceSlots - 1 as a mask.
constexpr u32 kInstanceSlots = 16384;
// ParseJob refuses a job with more inputs or outputs than this. RunJob copies the outputs into an
// OutputList without a further check, so that list needs room for at least this many.
constexpr u32 kMaxJobBuffers = 16;

// Job flag bits.
constexpr u64 kFlagCodecInfo = 1ull << 11;
constexpr u64 kFlagRepeat = 1ull << 12;
constexpr u64 kFlagReset = 1ull << 13;
constexpr u64 kFlagConfiguration = 1ull << 14;
constexpr u64 kFlagSkip8 = 1ull << 15;
constexpr u64 kFlagGapless = 1ull << 45;
constexpr u64 kFlagFormat = 1ull << 46;
constexpr u64 kFlagProgress = 1ull << 47;

// The values of the low six bits of a chunk header. Job and inline chunks stand at the top level
// of a batch; the others appear inside a job body.
enum ChunkType : u32 {
    kChunkJob = 0,
    kChunkInput = 1,
    kChunkControl = 2,
    kChunkControlFlags = 3,
    kChunkRunFlags = 4,
    kChunkReturnAddress = 6,
    kChunkInline = 7,
    kChunkOutput = 17,
    kChunkSideband = 18,
};

// Slot 0 of the instances is never handed out, which leaves 16383 usable ones. The registered
// flags are consulted only when an instance is created.
struct Context {
    std::array<u32, kCodecCount> registered{};
    std::array<AjmInstance, kInstanceSlots> instances{};
};

// A slot is taken once the batch has run and stays taken until sceAjmBatchWait, so 256 batches
// that nobody waited for make the next start fail.
struct BatchSlot {
    u32 in_use;
    u32 context;
};

// The mutex guards the contexts and batches. The counters and the trace budget are atomics so that
// code already running under the mutex, such as RunJob, can use them without locking it again. A
// trace budget of -1 means that the environment has not been read yet.
struct State {
    std::mutex mutex;
    std::array<std::unique_ptr<Context>, kContextCount> contexts;
    std::array<BatchSlot, kBatchCount> batches{};
    std::atomic<u64> batches_started{0};
    std::atomic<u64> jobs_run{0};
    std::atomic<u64> frames_decoded{0};
    std::atomic<s32> trace_budget{-1};
};

State& GetState() {
    static State state;
    return state;
}

// Ids start at 1, so 0 is never valid. The caller must hold the mutex, and the pointer is good
// only while it does.
Context* FindContext(State& state, u32 id) {
    return id >= 1 && id <= kContextCount ? state.contexts[id - 1].get() : nullptr;
}

/// The library's mutex, held, with the context `id` names (null when none is live).
struct LockedContext {
    std::unique_lock<std::mutex> lock;
    State& state;
    Context* context;
};

LockedContext LockContext(u32 id) {
    State& state = GetState();
    std::unique_lock lock{state.mutex};
    // Moving the lock keeps the mutex held, so the context is looked up under it. A caller that
    // unpacks the result stays locked until its scope ends and must not call LockContext again
    // before that.
    return {std::move(lock), state, FindContext(state, id)};
}

u64 ReadU64(const u8* p) {
    u64 value;
    // Copying the bytes makes the read valid at any alignment, which a cast pointer would not
    // guarantee.
    std::memcpy(&value, p, 8);
    return value;
}

void WriteU64(u8* p, u64 value) {
    std::memcpy(p, &value, 8);
}

template <typename T>
T Load(const u8* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Runs both releases whatever the codec. sceAjmFinalize calls this for unused slots too, so each
// release has to accept an instance that holds no decoder of its kind.
void ReleaseDecoders(AjmInstance& instance) {
    ReleaseAtrac9(instance);
    ReleaseMp3Decoder(instance);
}

// ---- Batches ----

struct Buffer {
    u8* data = nullptr;
    u64 size = 0;
};

// The buffers point at the caller's memory and are not owned. For control, sideband and flags a
// later chunk in the body replaces an earlier one, while inputs and outputs add up in order.
struct Job {
    std::array<Buffer, kMaxJobBuffers> inputs;
    u32 input_count = 0;
    std::array<Buffer, kMaxJobBuffers> outputs;
    u32 output_count = 0;
    Buffer control;
    bool has_control = false;
    Buffer sideband;
    u64 flags = 0;
    bool has_flags = false;
};

/// Parses a job body; false when it is malformed. Every chunk must lie inside the body.
bool ParseJob(const u8* body, u64 size, Job& job) {
    if (size == 0) {
        return false;
    }
    u64 pos = 0;
    while (pos < size) {
        if (size - pos < 8) {
            return false;
        }
        const u64 header = ReadU64(body + pos);
        const u32 type = static_cast<u32>(header & 0x3F);
        const u64 length = header >> 32;
        if (type == kChunkControlFlags || type == kChunkRunFlags) {
            // The low 32 flag bits sit in the header's upper half, and bits 32 to 51 in header
            // bits 6 to 25. Flag bit 46, for example, is stored as header bit 20: shifting right
            // by 6 gives bit 14, and shifting left by 32 gives bit 46 again. PutFlags writes the
            // same layout.
            job.flags = length | ((header >> 6) & 0xFFFFF) << 32;
            job.has_flags = true;
            pos += 8;
            continue;
        }
        if (type != kChunkInput && type != kChunkControl && type != kChunkReturnAddress &&
            type != kChunkOutput && type != kChunkSideband) {
            return false;
        }
        if (size - pos < 16) {
            return false;
        }
        // These chunks take 16 bytes: the header, then a pointer. The length describes the memory
        // pointed to, not bytes in the body, so pos moves by a fixed 16.
        const Buffer buffer{reinterpret_cast<u8*>(ReadU64(body + pos + 8)), length};
        pos += 16;
        switch (type) {
        case kChunkInput:
            if (job.input_count == kMaxJobBuffers) {
                return false;
            }
            job.inputs[job.input_count++] = buffer;
            break;
        case kChunkOutput:
            if (job.output_count == kMaxJobBuffers) {
                return false;
            }
            job.outputs[job.output_count++] = buffer;
            break;
        case kChunkControl:
            job.control = buffer;
            job.has_control = true;
            break;
        case kChunkSideband:
            job.sideband = buffer;
            break;
        default: // the return address is not used
            break;
        }
    }
    // A body without a flags chunk counts as malformed, even when its buffers are all present.
    return job.has_flags;
}

// ---- Running a job ----

u32 ChannelMask(u32 channels) {
    // Each mask has as many bits set as there are channels: 0x60F has six and 0x63F has eight. Any
    // other count, such as 3, gives 0.
    switch (channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x60F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

// Rewinds the counters to the current totals but keeps the totals themselves, so the same stream
// can be decoded again with the same trimming. An ATRAC9 instance that is not ready has no decoder
// to restart and is left alone.
void ResetInstance(AjmInstance& instance) {
    instance.samples_output = 0;
    instance.remaining_samples = instance.total_samples;
    instance.remaining_skip = instance.skip_samples;
    instance.dropped_samples = 0;
    if (instance.codec == static_cast<u32>(AjmCodec::Mp3)) {
        FlushMp3Decoder(instance);
    } else if (instance.ready != 0) {
        ReinitializeAtrac9(instance);
    }
}

/// The gapless word {total, skip} of a control input; result 4 when it would undo output
/// already made.
u32 ApplyGaplessWord(AjmInstance& instance, u32 total, u16 skip) {
    // Both values measure progress under the old word, and a new word may not fall below them.
    // With total 1000 and remaining 600, 400 samples are out: a new total of 1500 leaves 1100,
    // while a new total of 300 is refused.
    const u32 output = instance.total_samples - instance.remaining_samples;
    const u32 skipped = static_cast<u16>(instance.skip_samples - instance.remaining_skip);
    u32 result = 0;
    // A zero field beside a nonzero one means "leave this alone"; only when both are zero are both
    // cleared. The two halves are judged apart, so one can take effect although the other is
    // refused.
    bool examine_skip = skip != 0;
    if (total == 0 && skip == 0) {
        if (output == 0) {
            instance.total_samples = 0;
            instance.remaining_samples = 0;
        } else {
            result = kResultInvalidParameter;
        }
        examine_skip = true;
    } else if (total != 0) {
        if (output <= total) {
            instance.remaining_samples =
                instance.remaining_samples + total - instance.total_samples;
            instance.total_samples = total;
        } else {
            result = kResultInvalidParameter;
        }
    }
    if (examine_skip) {
        if (skipped <= skip) {
            // This equals the new skip minus what was already skipped. With an old skip of 256 and
            // 56 remaining, 200 are gone, so a new skip of 300 leaves 56 - 256 + 300 = 100.
            instance.remaining_skip =
                static_cast<u16>(instance.remaining_skip - instance.skip_samples + skip);
            instance.skip_samples = skip;
        } else {
            result = kResultInvalidParameter;
        }
    }
    return result;
}

/// Reads the control input in its fixed order; returns the control step's result.
u32 ApplyControl(AjmInstance& instance, const Job& job) {
    if (!job.has_control || job.control.data == nullptr) {
        return 0;
    }
    const u8* p = job.control.data;
    u64 left = job.control.size;
    u32 result = 0;
    bool gapless_short = false;
    // The parts have no tags, so their place follows from the flags alone. With format, gapless
    // and configuration set, the configuration starts at 24 + 8 = 32 and the control data needs 40
    // bytes. The format part is stepped over unread.
    if ((job.flags & kFlagFormat) != 0 && left >= 24) {
        p += 24;
        left -= 24;
    }
    if ((job.flags & kFlagGapless) != 0) {
        if (left >= 8) {
            result = ApplyGaplessWord(instance, Load<u32>(p), Load<u16>(p + 4));
            p += 8;
            left -= 8;
        } else {
            gapless_short = true;
        }
    }
    if ((job.flags & kFlagSkip8) != 0 && left >= 8) {
        p += 8;
        left -= 8;
    }
    const bool skip_configuration = gapless_short && (job.flags & kFlagSkip8) != 0;
    if ((job.flags & kFlagConfiguration) != 0 && !skip_configuration &&
        instance.codec == static_cast<u32>(AjmCodec::Atrac9) && left >= 8) {
        // The decoder is built from these four bytes, so it has to be set up again whenever they
        // are replaced.
        std::memcpy(instance.configuration.data(), p, 4);
        ReinitializeAtrac9(instance);
    }
    return result;
}

/// Walks the RIFF header at `input` and moves the input to the audio data.
void ParseRiffHeader(AjmInstance& instance, const u8*& input, u64& input_left) {
    instance.samples_output = 0;
    // Too short for the 12-byte RIFF header plus one 8-byte chunk header. Consuming at most 12
    // bytes keeps the input from going past its end, and the check also ensures that input_left -
    // pos below cannot wrap at the start.
    if (input_left < 20) {
        const u64 header = std::min<u64>(12, input_left);
        input += header;
        input_left -= header;
        return;
    }
    u64 pos = 12;
    while (input_left - pos >= 8) {
        const u8* chunk = input + pos;
        const u32 size = Load<u32>(chunk + 4);
        const u64 body = pos + 8;
        const u64 available = input_left - body;
        // The ATRAC9 configuration lies 44 bytes into the format chunk's body.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 52 && available >= 52) {
            std::memcpy(instance.configuration.data(), input + body + 44, 4);
            ReinitializeAtrac9(instance);
        } else if (std::memcmp(chunk, "fact", 4) == 0 && size >= 12 && available >= 12) {
            // The fact chunk carries the total sample count and, four bytes later, the samples to
            // skip. Both replace earlier values, and the remaining counters start afresh from
            // them.
            instance.total_samples = Load<u32>(input + body);
            instance.remaining_samples = instance.total_samples;
            instance.skip_samples = static_cast<u16>(Load<u32>(input + body + 4));
            instance.remaining_skip = instance.skip_samples;
            instance.dropped_samples = 0;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // Leaves the input at the first audio byte. Without a data chunk the input goes on
            // from wherever the walk stopped.
            pos = body;
            break;
        }
        // A chunk that runs past the input ends the walk; the input continues at it.
        if (size > available) {
            break;
        }
        pos = body + size;
    }
    input += pos;
    input_left -= pos;
}

// result is a set of kResult bits, 0 for success, while internal holds the decoder's own code and
// is set only when a decode fails. input_used covers consumed headers as well as frames.
struct JobOutcome {
    u32 result = 0;
    s32 internal = 0;
    u64 input_used = 0;
    u64 input_total = 0;
    u64 frames = 0;
};

// Decodes one frame, or with the repeat flag as many as input and output allow. Everything is
// checked before the decoder is called, so a frame that lacks input or output room stays
// unconsumed for a later job. The repeat loop can only be left through one of the error or
// exhaustion breaks, so such a job ends with a nonzero result even when all its frames decoded
// well.
JobOutcome RunFrames(AjmInstance& instance, const Job& job, u32 control_result, const u8* input,
                     u64 input_left, OutputList& output) {
    JobOutcome outcome;
    outcome.result = control_result;
    outcome.input_total = input_left;
    const u8* const input_start = input;
    // With no input the control step's result is reported as it is, which lets a pure control job
    // succeed.
    if (input_left == 0) {
        return outcome;
    }
    const bool mp3 = instance.codec == static_cast<u32>(AjmCodec::Mp3);
    u32& result = outcome.result;
    for (;;) {
        // A looping instance that has delivered its whole total starts over, so the next frame is
        // again subject to the skip count.
        if (instance.gapless_loop != 0 && instance.total_samples != 0 &&
            instance.remaining_samples == 0) {
            instance.remaining_samples = instance.total_samples;
            instance.remaining_skip = instance.skip_samples;
            instance.dropped_samples = 0;
            instance.samples_output = 0;
        }
        if (!mp3 && (instance.codec_flags & 1) != 0 && input_left >= 4 &&
            std::memcmp(input, "RIFF", 4) == 0) {
            ParseRiffHeader(instance, input, input_left);
        }
        if (mp3) {
            if (input_left < 4) {
                result |= kResultInputExhausted;
                break;
            }
            Mp3FrameInfo info;
            if (!ParseMp3Frame(input, input_left, true, (instance.codec_flags & 1) == 0, info)) {
                result |= kResultCodecFailure;
                break;
            }
            // Each MP3 frame describes itself, so the format fields are refreshed before every
            // decode. The output size computed below depends on them.
            instance.channels = info.channels;
            instance.sample_rate = info.sample_rate;
            instance.superframe_size = static_cast<u32>(info.frame_size);
            instance.bytes_left = static_cast<u32>(info.frame_size);
            instance.frames_per_superframe = 1;
            instance.frame_samples = info.samples_per_frame;
            // Stored with the first byte on top, which is the bit order WriteSideband relies on
            // when it picks fields out of the header.
            instance.mp3_header =
                u32{input[0]} << 24 | u32{input[1]} << 16 | u32{input[2]} << 8 | input[3];
            instance.mp3_bitrate = info.bitrate;
            // Only a frame that brings its own length or delay information restarts the trimming
            // counters; an ordinary frame must leave them running.
            if (info.total_samples != 0 || info.encoder_delay != 0) {
                instance.skip_samples = static_cast<u16>(info.encoder_delay);
                instance.remaining_skip = instance.skip_samples;
                instance.total_samples = info.total_samples;
                instance.remaining_samples = info.total_samples;
                instance.dropped_samples = 0;
            }
            if (result != 0) {
                result = kResultInvalidParameter;
                break;
            }
        }
        if (instance.ready == 0) {
            result |= kResultNotReady;
            break;
        }
        // When the total has been delivered, the frame yields no more samples, so the test for
        // output space is passed over.
        const bool finished = instance.total_samples != 0 && instance.remaining_samples == 0;
        if (!finished) {
            // Only samples that survive trimming need room. With 1152 frame samples, 500 still to
            // skip and 300 remaining, 652 is cut to 300; two channels at 2 bytes each then need
            // 1200 bytes.
            u32 samples = instance.frame_samples -
                          std::min<u32>(instance.frame_samples, instance.remaining_skip);
            if (instance.total_samples != 0) {
                samples = std::min(samples, instance.remaining_samples);
            }
            const u64 needed =
                u64{samples} * instance.channels * SampleBytes(instance.sample_format);
            if (output.Space() < needed) {
                result |= kResultOutputFull;
                // Both conditions are reported together, so the caller learns at once that more
                // output space alone would not be enough.
                if (input_left < instance.bytes_left) {
                    result |= kResultInputExhausted;
                }
                break;
            }
        }
        if (input_left < instance.bytes_left) {
            result |= kResultInputExhausted;
            break;
        }
        // Reached with a nonzero value only when the control step failed on this job: later rounds
        // of the loop start from 0. The frame is then not decoded.
        if (result != 0) {
            result = kResultInvalidParameter;
            break;
        }
        u32 written = 0;
        s32 internal = 0;
        const bool decoded =
            mp3 ? DecodeMp3Frame(instance, input, input_left, output, written, internal)
                : DecodeAtrac9Frame(instance, input, input_left, output, written, internal);
        // Counts attempts, so a frame that failed to decode is included.
        outcome.frames += 1;
        instance.samples_output += written;
        if (!decoded) {
            result = kResultCodecFailure;
            outcome.internal = internal;
            break;
        }
        result = 0;
        if ((job.flags & kFlagRepeat) == 0) {
            break;
        }
    }
    outcome.input_used = static_cast<u64>(input - input_start);
    return outcome;
}

// Writes the result block and then one block for each flag set, always in the order below. With
// progress and format set, for example, the format block starts at 8 + 16 = 24; with every flag
// set the blocks take 80 bytes.
void WriteSideband(const AjmInstance& instance, const Job& job, const JobOutcome& outcome,
                   const OutputList& output) {
    u8* p = job.sideband.data;
    u64 left = job.sideband.size;
    if (p == nullptr || left < 8) {
        return;
    }
    // A block that does not fit is left out whole without moving p, so a smaller later block may
    // land in its place. Clearing first leaves bytes that fill does not set at zero.
    const auto put = [&](u64 size, auto&& fill) {
        if (left >= size) {
            std::memset(p, 0, size);
            fill(p);
            p += size;
            left -= size;
        }
    };
    put(8, [&](u8* q) {
        const s32 result = static_cast<s32>(outcome.result);
        std::memcpy(q, &result, 4);
        std::memcpy(q + 4, &outcome.internal, 4);
    });
    if ((job.flags & kFlagProgress) != 0) {
        put(16, [&](u8* q) {
            const u32 used = static_cast<u32>(outcome.input_used);
            const u32 written = static_cast<u32>(output.written);
            std::memcpy(q, &used, 4);
            std::memcpy(q + 4, &written, 4);
            WriteU64(q + 8, instance.samples_output);
        });
    }
    if ((job.flags & kFlagFormat) != 0) {
        put(24, [&](u8* q) {
            u64 bitrate = instance.mp3_bitrate;
            if (instance.codec == static_cast<u32>(AjmCodec::Atrac9)) {
                // Bits per superframe over its duration: 48000 Hz with 512-byte superframes of 4 *
                // 256 samples gives 48000 * 512 * 8 / 1024 = 192000 bit/s. The divisor is 0 while
                // the frame layout is unknown, hence the test.
                const u64 divisor = u64{instance.frame_samples} * instance.frames_per_superframe;
                bitrate = divisor == 0
                              ? 0
                              : u64{instance.sample_rate} * instance.superframe_size * 8 / divisor;
            }
            const std::array<u32, 4> words{instance.channels, ChannelMask(instance.channels),
                                           instance.sample_rate, instance.sample_format};
            std::memcpy(q, words.data(), 16);
            WriteU64(q + 16, bitrate);
        });
    }
    if ((job.flags & kFlagGapless) != 0) {
        put(8, [&](u8* q) {
            std::memcpy(q, &instance.remaining_samples, 4);
            std::memcpy(q + 4, &instance.remaining_skip, 2);
            std::memcpy(q + 6, &instance.dropped_samples, 2);
        });
    }
    if ((job.flags & kFlagRepeat) != 0) {
        put(8, [&](u8* q) { WriteU64(q, outcome.frames); });
    }
    if ((job.flags & kFlagCodecInfo) != 0) {
        put(16, [&](u8* q) {
            if (instance.codec == static_cast<u32>(AjmCodec::Mp3)) {
                const u32 h = instance.mp3_header;
                std::memcpy(q, &h, 4);
                q[4] = ((h >> 16) & 1) == 0 ? 1 : 0;
                q[5] = static_cast<u8>((h >> 6) & 3);
                q[6] = static_cast<u8>((h >> 4) & 3);
                q[7] = static_cast<u8>((h >> 3) & 1);
                q[8] = static_cast<u8>((h >> 2) & 1);
                q[9] = static_cast<u8>(h & 3);
            } else {
                const std::array<u32, 4> words{instance.superframe_size,
                                               instance.frames_per_superframe, instance.bytes_left,
                                               instance.frame_samples};
                std::memcpy(q, words.data(), 16);
            }
        });
    }
}

void RunJob(AjmInstance& instance, u32 instance_id, const Job& job) {
    // The reset has to come before the control data: it sets the delivered and skipped counts back
    // to zero, so a gapless word in the same job is measured against a fresh start and not against
    // the old progress.
    if ((job.flags & kFlagReset) != 0) {
        ResetInstance(instance);
    }
    const u32 control_result = ApplyControl(instance, job);

    // Several inputs are decoded as one, copied end to end.
    std::vector<u8> joined;
    const u8* input = nullptr;
    u64 input_size = 0;
    if (job.input_count == 1) {
        input = job.inputs[0].data;
        input_size = input != nullptr ? job.inputs[0].size : 0;
    } else if (job.input_count > 1) {
        // The copy lets a frame that is split between two inputs reach the decoder in one piece.
        // The input pointer refers into joined, which must therefore live until RunFrames returns.
        for (u32 i = 0; i < job.input_count; ++i) {
            if (job.inputs[i].data != nullptr) {
                joined.insert(joined.end(), job.inputs[i].data,
                              job.inputs[i].data + job.inputs[i].size);
            }
        }
        input = joined.data();
        input_size = joined.size();
    }
    OutputList output;
    for (u32 i = 0; i < job.output_count; ++i) {
        if (job.outputs[i].data != nullptr) {
            output.buffers[output.count++] = {job.outputs[i].data, job.outputs[i].size};
        }
    }
    const JobOutcome outcome = RunFrames(instance, job, control_result, input, input_size, output);
    // The result is tested first so that successful jobs use up none of the limited trace budget.
    if (outcome.result != 0 && TakeTraceUnit()) {
        std::printf("Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; "
                    "input %llu/%llu used, output %llu/%llu written, frames %u\n",
                    instance_id, static_cast<unsigned long long>(job.flags), outcome.result,
                    outcome.internal, static_cast<unsigned long long>(outcome.input_used),
                    static_cast<unsigned long long>(outcome.input_total),
                    static_cast<unsigned long long>(output.written),
                    static_cast<unsigned long long>(output.written + output.Space()),
                    static_cast<unsigned>(outcome.frames));
    }
    WriteSideband(instance, job, outcome, output);
}

/// Runs one well-formed job of a batch.
void DispatchJob(State& state, Context& context, u32 instance_id, const Job& job) {
    state.jobs_run.fetch_add(1, std::memory_order_relaxed);
    // The null instance has to be recognized before the id is reduced to a slot. Such a job runs
    // nothing, and its cleared sideband reads as result 0.
    if (instance_id == kNullInstance) {
        if (job.sideband.data != nullptr) {
            std::memset(job.sideband.data, 0, job.sideband.size);
        }
        return;
    }
    // Only the low 14 bits select the instance; the codec bits of the id are not compared with it.
    const u32 slot = instance_id & (kInstanceSlots - 1);
    AjmInstance& instance = context.instances[slot];
    // The batch goes on after a job for a dead instance. The failure shows only in that job's
    // sideband, not in the value sceAjmBatchStartBuffer returns.
    if (slot == 0 || instance.in_use == 0) {
        if (job.sideband.data != nullptr && job.sideband.size >= 8) {
            const u32 words[2] = {kResultNoInstance, 0};
            std::memcpy(job.sideband.data, words, 8);
        }
        return;
    }
    if (job.sideband.data != nullptr && job.sideband.size >= 8) {
        std::memset(job.sideband.data, 0, 8);
    }
    RunJob(instance, instance_id, job);
}

// ---- Builders ----

u8* PutChunk(u8* position, u64 header) {
    WriteU64(position, header);
    return position + 8;
}

u8* PutBuffer(u8* position, u32 type, const void* pointer, u64 size) {
    // The size field has 32 bits, so higher bits of size are dropped.
    position = PutChunk(position, type | (size & 0xFFFFFFFF) << 32);
    WriteU64(position, reinterpret_cast<u64>(pointer));
    return position + 8;
}

u8* PutFlags(u8* position, u32 type, u64 flags) {
    return PutChunk(position, type | ((flags >> 32) << 6 & 0xFFFFFFFF) | (flags << 32));
}

/// Writes the job header once the body is known.
u8* FinishJob(u8* header, u32 instance, u8* end) {
    // The builders leave 8 bytes free at the start, and the length written here excludes them. The
    // instance goes into header bits 6 to 25, where sceAjmBatchStartBuffer reads it.
    const u64 body = static_cast<u64>(end - (header + 8));
    WriteU64(header, (u64{instance} << 6 & 0x3FFFFC0) | body << 32);
    return end;
}

} // namespace

// Spreads the bytes over the buffers in order; index and offset persist, so the next frame
// continues where this one stopped. With buffers of 100 and 50 bytes, writing 120 fills the first
// and leaves offset 20 in the second. A zero-sized buffer is stepped over.
void OutputList::Write(const u8* bytes, u64 size) {
    written += size;
    while (size != 0 && index < count) {
        Buffer& buffer = buffers[index];
        const u64 room = buffer.size - offset;
        const u64 part = std::min(room, size);
        std::memcpy(buffer.data + offset, bytes, part);
        bytes += part;
        size -= part;
        offset += part;
        if (offset == buffer.size) {
            ++index;
            offset = 0;
        }
    }
    // Takes back what found no room, so written counts only stored bytes.
    written -= size;
}

void CountDecodedFrame() {
    GetState().frames_decoded.fetch_add(1, std::memory_order_relaxed);
}

bool TakeTraceUnit() {
    std::atomic<s32>& budget = GetState().trace_budget;
    if (budget.load(std::memory_order_relaxed) < 0) {
        const char* env = std::getenv("ZQ_AUDIO_TRACE");
        s32 expected = -1;
        // Only the thread that still finds -1 sets the budget, so a late starter cannot refill one
        // that is already being spent. Without the variable the budget is 0 and tracing stays off.
        budget.compare_exchange_strong(expected, env != nullptr && env[0] == '1' ? 400 : 0);
    }
    s32 left = budget.load(std::memory_order_relaxed);
    while (left > 0) {
        // A failed exchange reloads left, so the loop tests the fresh value. The budget therefore
        // stops at 0 and never returns to the negative "not read" state.
        if (budget.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}

AjmStatistics GetAjmStatistics() {
    State& state = GetState();
    return {state.batches_started.load(std::memory_order_relaxed),
            state.jobs_run.load(std::memory_order_relaxed),
            state.frames_decoded.load(std::memory_order_relaxed)};
}

s32 sceAjmInitialize(s64 reserved, u32* out_context) {
    if (reserved != 0 || out_context == nullptr) {
        return kErrorInvalidParameter;
    }
    State& state = GetState();
    std::lock_guard lock{state.mutex};
    // The lowest free slot is used, so the id of a finalized context can be given out again.
    for (u32 i = 0; i < kContextCount; ++i) {
        if (state.contexts[i] != nullptr) {
            continue;
        }
        state.contexts[i].reset(new (std::nothrow) Context{});
        if (state.contexts[i] == nullptr) {
            return kErrorOutOfResources;
        }
        *out_context = i + 1;
        std::printf("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9, MP3 via FFmpeg)\n");
        return 0;
    }
    return kErrorOutOfResources;
}

s32 sceAjmFinalize(u32 context) {
    auto [lock, state, found] = LockContext(context);
    if (found == nullptr) {
        return kErrorInvalidContext;
    }
    // The decoders are released before the context goes, while the instances that refer to them
    // still exist. After the reset below, found points to nothing.
    for (AjmInstance& instance : found->instances) {
        ReleaseDecoders(instance);
    }
    state.contexts[context - 1].reset();
    return 0;
}

s32 sceAjmModuleRegister(u32 context, u32 codec, s64 reserved) {
    if (reserved != 0 || codec >= kCodecCount) {
        return kErrorInvalidParameter;
    }
    auto [lock, state, found] = LockContext(context);
    if (found == nullptr) {
        return kErrorInvalidContext;
    }
    if (found->registered[codec] != 0) {
        return kErrorCodecAlreadyRegistered;
    }
    found->registered[codec] = 1;
    return 0;
}

s32 sceAjmModuleUnregister(u32 context, u32 codec) {
    auto [lock, state, found] = LockContext(context);
    // The context is checked before the codec here, while sceAjmModuleRegister checks its
    // parameters first; a call with both wrong gets a different error from each.
    if (found == nullptr) {
        return kErrorInvalidContext;
    }
    if (codec >= kCodecCount) {
        return kErrorInvalidParameter;
    }
    if (found->registered[codec] == 0) {
        return kErrorCodecNotRegistered;
    }
    // Existing instances of the codec keep working, since registration is not looked at again
    // after creation.
    found->registered[codec] = 0;
    return 0;
}

s32 sceAjmInstanceCreate(u32 context, u32 codec, u64 flags, u32* out_instance) {
    if (out_instance == nullptr || codec >= kCodecCount) {
        return kErrorInvalidParameter;
    }
    if ((flags & 7) == 0) {
        return kErrorWrongRevisionFlag;
    }
    // Ends the whole process instead of returning an error, and does so before the context is
    // looked up.
    if (codec > static_cast<u32>(AjmCodec::Atrac9)) {
        Kernel::StopProcess("STOP: Ajm codec {} (2=AAC) is not implemented\n", codec);
    }
    if (TakeTraceUnit()) {
        std::printf("Audio trace: Ajm instance create codec %u flags %#llx\n", codec,
                    static_cast<unsigned long long>(flags));
    }
    auto [lock, state, found] = LockContext(context);
    if (found == nullptr) {
        return kErrorInvalidContext;
    }
    if (found->registered[codec] == 0) {
        return kErrorCodecNotRegistered;
    }
    u32 slot = 1;
    while (slot < kInstanceSlots && found->instances[slot].in_use != 0) {
        ++slot;
    }
    if (slot == kInstanceSlots) {
        return kErrorOutOfResources;
    }
    AjmInstance& instance = found->instances[slot];
    instance = AjmInstance{};
    instance.codec = codec;
    // For example, flags 0x481 have revision bits 1, sample format (0x481 >> 7) & 7 = 1 and the
    // loop bit 10 set. The upper 32 bits are passed on as the codec's own flags.
    instance.sample_format = static_cast<u32>(flags >> 7) & 7;
    instance.gapless_loop = static_cast<u32>(flags >> 10) & 1;
    instance.codec_flags = static_cast<u32>(flags >> 32);
    if (instance.sample_format > 2) {
        instance = AjmInstance{};
        return kErrorInvalidParameter;
    }
    if (codec == static_cast<u32>(AjmCodec::Mp3)) {
        if (!CreateMp3Decoder(instance)) {
            instance = AjmInstance{};
            return kErrorOutOfResources;
        }
        // An MP3 instance can decode at once. An ATRAC9 one is not marked ready here, as it first
        // needs configuration bytes from control data or a RIFF header.
        instance.ready = 1;
    }
    // Set last, so a creation that failed above leaves the slot free. Slot 5 with codec 1 gives
    // the id 5 | 1 << 14 = 16389.
    instance.in_use = 1;
    *out_instance = slot | codec << 14;
    return 0;
}

s32 sceAjmInstanceDestroy(u32 context, u32 instance_id) {
    auto [lock, state, found] = LockContext(context);
    if (found == nullptr) {
        return kErrorInvalidContext;
    }
    const u32 slot = instance_id & (kInstanceSlots - 1);
    AjmInstance& instance = found->instances[slot];
    if (slot == 0 || instance.in_use == 0) {
        return kErrorInvalidInstance;
    }
    ReleaseDecoders(instance);
    instance = AjmInstance{};
    return 0;
}

u32 sceAjmInstanceCodecType(u32 instance) {
    // Reads the codec from the id alone, so it needs no lock and answers for destroyed instances
    // too.
    return (instance >> 14) & 0x1F;
}

s32 sceAjmBatchStartBuffer(u32 context, const u8* batch, u64 size, s32 /*priority*/,
                           AjmBatchError* error, u32* out_batch_id) {
    if (size % 8 != 0) {
        return kErrorMalformedBatch;
    }
    auto [lock, state, found] = LockContext(context);
    if (found == nullptr) {
        return kErrorInvalidContext;
    }
    // Looking for a slot before any job runs means that a full table refuses the batch without
    // side effects.
    const auto free_slot = std::find_if(state.batches.begin(), state.batches.end(),
                                        [](const BatchSlot& b) { return b.in_use == 0; });
    if (free_slot == state.batches.end()) {
        return kErrorOutOfResources;
    }
    u64 pos = 0;
    while (pos < size) {
        const u64 header = ReadU64(batch + pos);
        const u32 type = static_cast<u32>(header & 0x3F);
        const u64 length = header >> 32;
        // Inline data is only carried along for jobs that point into it, so the walk steps over
        // it.
        if (type == kChunkInline) {
            pos += 8 + length;
            continue;
        }
        Job job;
        if (type != kChunkJob || length > size - pos - 8 ||
            !ParseJob(batch + pos + 8, length, job)) {
            // Jobs ahead of the malformed chunk have already run and their output stays. The batch
            // gets no slot, so there is no id to wait for.
            if (error != nullptr) {
                *error = AjmBatchError{};
                error->error_code = kErrorMalformedBatch;
                error->chunk_address = reinterpret_cast<u64>(batch + pos);
                error->chunk_offset = static_cast<u32>(pos);
            }
            return kErrorMalformedBatch;
        }
        DispatchJob(state, *found, static_cast<u32>(header >> 6) & 0xFFFFF, job);
        pos += 8 + length;
    }
    state.batches_started.fetch_add(1, std::memory_order_relaxed);
    // A slot is taken even though the jobs are done, because the caller will wait on the id. Ids
    // are the slot index plus 1.
    free_slot->in_use = 1;
    free_slot->context = context;
    if (out_batch_id != nullptr) {
        *out_batch_id = static_cast<u32>(free_slot - state.batches.begin()) + 1;
    }
    return 0;
}

s32 sceAjmBatchWait(u32 context, u32 batch_id, u32 /*timeout*/, AjmBatchError* /*error*/) {
    auto [lock, state, found] = LockContext(context);
    if (found == nullptr) {
        return kErrorInvalidContext;
    }
    if (batch_id < 1 || batch_id > kBatchCount || state.batches[batch_id - 1].in_use == 0) {
        return kErrorInvalidBatch;
    }
    // Nothing is left to wait for; this only frees the id, and a second wait on it fails unless a
    // new batch has taken the slot.
    state.batches[batch_id - 1] = BatchSlot{};
    return 0;
}

s32 sceAjmBatchCancel(u32 context, u32 batch_id) {
    auto [lock, state, found] = LockContext(context);
    if (found == nullptr) {
        return kErrorInvalidContext;
    }
    if (batch_id < 1 || batch_id > kBatchCount || state.batches[batch_id - 1].in_use == 0) {
        return kErrorInvalidBatch;
    }
    // The jobs ran when the batch started, so there is nothing to stop. The slot stays taken and
    // still needs sceAjmBatchWait.
    return 0;
}

s32 sceAjmMemoryRegister(u32 context, void* /*memory*/, u64 /*pages*/) {
    // Only validates the context. The temporary holds the lock until the whole expression has been
    // evaluated.
    return LockContext(context).context != nullptr ? 0 : kErrorInvalidContext;
}

s32 sceAjmBatchErrorDump(const AjmBatchError* /*error*/, u32 /*flags*/) {
    return 0;
}

const char* sceAjmStrError(s32 code) {
    // The codes have the top bit set and are negative as s32, so they are compared as unsigned
    // values.
    switch (static_cast<u32>(code)) {
    case 0:
        return "SCE_OK";
    case 0x80930002:
        return "SCE_AJM_ERROR_INVALID_CONTEXT";
    case 0x80930003:
        return "SCE_AJM_ERROR_INVALID_INSTANCE";
    case 0x80930004:
        return "SCE_AJM_ERROR_INVALID_BATCH";
    case 0x80930005:
        return "SCE_AJM_ERROR_INVALID_PARAMETER";
    case 0x80930007:
        return "SCE_AJM_ERROR_OUT_OF_RESOURCES";
    case 0x80930009:
        return "SCE_AJM_ERROR_CODEC_ALREADY_REGISTERED";
    case 0x8093000A:
        return "SCE_AJM_ERROR_CODEC_NOT_REGISTERED";
    case 0x8093000B:
        return "SCE_AJM_ERROR_WRONG_REVISION_FLAG";
    case 0x80930011:
        return "SCE_AJM_ERROR_MALFORMED_BATCH";
    case 0x80930017:
        return "SCE_AJM_ERROR_CANCELLED";
    default:
        return "SCE_AJM_ERROR_UNKNOWN";
    }
}

s32 sceAjmDecMp3ParseFrame(const u8* data, u32 size, s32 parse_tags, Mp3FrameInfo* info) {
    if (data == nullptr || info == nullptr || size <= 3) {
        return kErrorInvalidParameter;
    }
    // Parsing into a local leaves the caller's structure untouched when the frame is rejected.
    Mp3FrameInfo parsed;
    if (!ParseMp3Frame(data, size, true, parse_tags != 0, parsed)) {
        return kErrorInvalidParameter;
    }
    *info = parsed;
    return 0;
}

u8* sceAjmBatchJobInlineBuffer(u8* position, const void* source, u64 length,
                               const void** out_data) {
    // Rounding keeps the next chunk 8-byte aligned within the batch: 13 bytes take 16. The padding
    // bytes are not cleared.
    const u64 rounded = (length + 7) & ~u64{7};
    u8* data = PutChunk(position, rounded << 32 | kChunkInline);
    if (length != 0) {
        std::memcpy(data, source, length);
    }
    // The address lies inside the batch buffer, so jobs that use it depend on that buffer staying
    // in place until the batch has run.
    if (out_data != nullptr) {
        *out_data = data;
    }
    return data + rounded;
}

u8* sceAjmBatchJobControlBufferRa(u8* position, u32 instance, u64 flags, const void* control,
                                  u64 control_size, void* sideband, u64 sideband_size,
                                  const void* return_address) {
    // For a real instance the mask keeps the reset, configuration, skip, gapless and format flags
    // and drops repeat, codec info and progress, which belong to run jobs.
    const u64 mask = instance == kNullInstance ? 0xC0018007ull : 0x60000000E7FFull;
    u8* p = position + 8;
    if (return_address != nullptr) {
        p = PutBuffer(p, kChunkReturnAddress, return_address, 0);
    }
    p = PutBuffer(p, kChunkControl, control, control_size);
    p = PutFlags(p, kChunkControlFlags, flags & mask);
    p = PutBuffer(p, kChunkSideband, sideband, sideband_size);
    return FinishJob(position, instance, p);
}

u8* sceAjmBatchJobRunBufferRa(u8* position, u32 instance, u64 flags, const void* input,
                              u64 input_size, void* output, u64 output_size, void* sideband,
                              u64 sideband_size, const void* return_address) {
    // The descriptors may be locals because the call below copies their contents into the batch.
    const AjmBufferDescriptor in{reinterpret_cast<u64>(input), input_size};
    const AjmBufferDescriptor out{reinterpret_cast<u64>(output), output_size};
    return sceAjmBatchJobRunSplitBufferRa(position, instance, flags, &in, 1, &out, 1, sideband,
                                          sideband_size, return_address);
}

// One input and one output without a return address take 8 + 16 + 8 + 16 + 16 = 64 bytes at
// position. The counts are not limited here, but ParseJob rejects a job with more than 16 of
// either.
u8* sceAjmBatchJobRunSplitBufferRa(u8* position, u32 instance, u64 flags,
                                   const AjmBufferDescriptor* inputs, u64 input_count,
                                   const AjmBufferDescriptor* outputs, u64 output_count,
                                   void* sideband, u64 sideband_size, const void* return_address) {
    u8* p = position + 8;
    if (return_address != nullptr) {
        p = PutBuffer(p, kChunkReturnAddress, return_address, 0);
    }
    for (u64 i = 0; i < input_count; ++i) {
        p = PutBuffer(p, kChunkInput, reinterpret_cast<const void*>(inputs[i].address),
                      inputs[i].size);
    }
    // Keeps flag bits 0 to 12 and 45 to 47, so reset, configuration and skip cannot be requested
    // through a run job.
    p = PutFlags(p, kChunkRunFlags, flags & 0xE00000001FFFull);
    for (u64 i = 0; i < output_count; ++i) {
        p = PutBuffer(p, kChunkOutput, reinterpret_cast<const void*>(outputs[i].address),
                      outputs[i].size);
    }
    p = PutBuffer(p, kChunkSideband, sideband, sideband_size);
    return FinishJob(position, instance, p);
}

} // namespace Libraries::Ajm
