// Mutated valid cache records through their decoders, a fixed number of cases from a fixed seed:
// every record kind (graphics and compute key records, meta records without and with a fetch
// shader and with a walker, SPIR-V words) cut at a random length or edited in a few random places.
// A cut record never decodes; whatever still decodes holds only values that the loaders may hand
// to the driver or run as code; a stored walker whose code no longer verifies is refused. Also
// under AddressSanitizer, whose reports end the run.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/ir/passes/srt_test_util.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "support/fuzz_cases.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records_samples.h"

namespace {

using namespace Vulkan;
using namespace RecordsTest;
using TestSupport::FuzzCase;
using TestSupport::FuzzRng;

enum class Kind { GraphicsKey, ComputeKey, Meta, MetaWithFetch, MetaWithWalker, Spirv, Count };

/// The valid records the cases start from, one per kind.
struct Corpus {
    std::array<std::vector<u8>, static_cast<std::size_t>(Kind::Count)> records;
    /// Keeps the walker's generated code alive while its meta record is encoded.
    Shader::IR::Testing::SrtFixture walker;

    Corpus() {
        GraphicsPipelineSavedState saved = SampleSavedState();
        saved.tess_control_words = TinyVertexSpirv();
        At(Kind::GraphicsKey) = EncodeGraphicsKeyRecord(SampleKey(), saved);
        At(Kind::ComputeKey) = EncodeComputeKeyRecord(0x1234);
        SampleStage plain{false};
        At(Kind::Meta) = EncodeMetaRecord(plain.specialization, 0xAB, 2);
        SampleStage fetch{true};
        At(Kind::MetaWithFetch) = EncodeMetaRecord(fetch.specialization, 0xAB, 2);
        std::vector<u32> table = Shader::IR::Testing::MakeTable(0x66, 8);
        walker.PointAt(2, table.data());
        walker.Read(walker.UserAddress(2), Shader::IR::Testing::Imm(3));
        walker.Run();
        Shader::StageSpecialization specialization;
        specialization.info = &walker.info;
        specialization.runtime_info.hw_stage = Shader::HwStage::Compute;
        specialization.runtime_info.logical_stage = 5;
        At(Kind::MetaWithWalker) = EncodeMetaRecord(specialization, 1, 0);
        const std::vector<u32> words = TinyVertexSpirv();
        At(Kind::Spirv).resize(words.size() * 4);
        std::memcpy(At(Kind::Spirv).data(), words.data(), At(Kind::Spirv).size());
    }
    std::vector<u8>& At(Kind kind) { return records[static_cast<std::size_t>(kind)]; }
};

/// Cuts `bytes` at a random length (true), or makes one to four edits: a random byte, a flipped
/// bit, or a u32 or u64 edge value (counts at and past the limits, all ones, the sign bit) at a
/// random offset.
bool Mutate(FuzzRng& rng, std::vector<u8>& bytes) {
    const auto below = [&rng](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>{0, n - 1}(rng);
    };
    if (below(4) == 0) {
        bytes.resize(below(bytes.size()));
        return true;
    }
    constexpr std::array<u64, 10> edges{0,  1,          24,          31,    32,
                                        33, 0xFFFFFFFF, 0x80000000u, ~0ull, u64{1} << 40};
    for (std::size_t edits = 1 + below(4); edits > 0; --edits) {
        const std::size_t at = below(bytes.size());
        switch (below(4)) {
        case 0:
            bytes[at] = static_cast<u8>(below(256));
            break;
        case 1:
            bytes[at] ^= static_cast<u8>(1u << below(8));
            break;
        default: {
            const u64 value = edges[below(edges.size())];
            const std::size_t size = below(2) == 0 ? 4 : 8;
            std::memcpy(bytes.data() + at, &value, std::min(size, bytes.size() - at));
            break;
        }
        }
    }
    return false;
}

/// What a decoded saved state may hand to the driver.
void ExpectSafeSavedState(const GraphicsPipelineSavedState& saved, const SavedStateLimits& limits) {
    EXPECT_LE(saved.vertex_attributes.size(), 32u);
    EXPECT_LE(saved.vertex_bindings.size(), 32u);
    EXPECT_LE(saved.divisors.size(), 32u);
    const VkPipelineMultisampleStateCreateInfo& ms = saved.multisample;
    EXPECT_EQ(ms.sType, VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    EXPECT_EQ(ms.pNext, nullptr);
    EXPECT_EQ(ms.pSampleMask, nullptr);
    EXPECT_TRUE(std::has_single_bit(static_cast<u32>(ms.rasterizationSamples)) &&
                (ms.rasterizationSamples & limits.sample_counts) != 0)
        << ms.rasterizationSamples;
    u32 bindings = 0;
    u32 instanced = 0;
    for (const VkVertexInputBindingDescription& binding : saved.vertex_bindings) {
        ASSERT_LT(binding.binding, 32u);
        EXPECT_LE(binding.stride, limits.max_vertex_stride);
        EXPECT_LE(static_cast<u32>(binding.inputRate), 1u);
        bindings |= 1u << binding.binding;
        instanced |= (binding.inputRate == VK_VERTEX_INPUT_RATE_INSTANCE ? 1u : 0u)
                     << binding.binding;
    }
    const auto formats = LiverpoolToVK::SurfaceFormats();
    for (const VkVertexInputAttributeDescription& attribute : saved.vertex_attributes) {
        EXPECT_LT(attribute.location, 32u);
        ASSERT_LT(attribute.binding, 32u);
        EXPECT_TRUE((bindings >> attribute.binding) & 1) << "an attribute of no binding";
        EXPECT_TRUE(attribute.format != VK_FORMAT_UNDEFINED &&
                    std::any_of(formats.begin(), formats.end(),
                                [&](const auto& row) { return row.vk_format == attribute.format; }))
            << attribute.format;
    }
    for (const VkVertexInputBindingDivisorDescriptionEXT& divisor : saved.divisors) {
        ASSERT_LT(divisor.binding, 32u);
        EXPECT_TRUE((instanced >> divisor.binding) & 1) << "a divisor of no instanced binding";
        EXPECT_LE(divisor.divisor, limits.max_divisor);
    }
    for (const std::vector<u32>* words : {&saved.tess_control_words, &saved.tess_eval_words}) {
        EXPECT_TRUE(words->empty() || ValidSpirv(*words));
    }
}

TEST(CacheRecordsFuzz, MutatedRecordsDecodeOnlyToWhatTheLoadersMayUse) {
    Corpus corpus;
    const SavedStateLimits limits = DivisorLimits();
    // The unmutated records decode.
    KeyRecord key;
    ASSERT_EQ(DecodeKeyRecord(corpus.At(Kind::GraphicsKey), limits, key), RecordStatus::Ok);
    for (const Kind kind : {Kind::Meta, Kind::MetaWithFetch, Kind::MetaWithWalker}) {
        StoredStage stage;
        ASSERT_EQ(DecodeMetaRecord(corpus.At(kind), stage), RecordStatus::Ok);
    }

    u32 decoded = 0;
    u32 refused = 0;
    u32 walkers_refused = 0;
    const TestSupport::FuzzRun run = TestSupport::RunFuzzCases(20261215, 3000, [&](FuzzCase& c) {
        const Kind kind = static_cast<Kind>(c.index % static_cast<u32>(Kind::Count));
        std::vector<u8> bytes = corpus.At(kind);
        const bool cut = Mutate(c.rng, bytes);
        c.Keep(bytes);
        RecordStatus status = RecordStatus::Ok;
        switch (kind) {
        case Kind::GraphicsKey:
        case Kind::ComputeKey: {
            KeyRecord record;
            status = DecodeKeyRecord(bytes, limits, record);
            if (status == RecordStatus::Ok && !record.compute) {
                ExpectSafeSavedState(record.saved, limits);
            }
            break;
        }
        case Kind::Meta:
        case Kind::MetaWithFetch:
        case Kind::MetaWithWalker: {
            StoredStage stage;
            status = DecodeMetaRecord(bytes, stage);
            if (status != RecordStatus::Ok) {
                break;
            }
            EXPECT_EQ(stage.info.srt_walker, nullptr) << "decoding installs no code";
            EXPECT_LE(stage.specialization.vertex_attributes.size(), 32u);
            if (stage.specialization.fetch_layout) {
                EXPECT_LE(stage.specialization.fetch_layout->attributes.size(), 32u);
            }
            // Code that no longer holds the walker's templates never reaches the code area.
            if (!stage.walker_code.empty() && !Shader::Optimization::VerifySrtWalker(
                                                   stage.walker_code, stage.info.flatbuf_size_dw)
                                                   .Ok()) {
                EXPECT_FALSE(RestoreWalker(stage.info, stage.walker_code));
                EXPECT_EQ(stage.info.srt_walker, nullptr);
                ++walkers_refused;
            }
            break;
        }
        case Kind::Spirv: {
            std::vector<u32> words(bytes.size() / 4);
            if (!words.empty()) {
                std::memcpy(words.data(), bytes.data(), words.size() * 4);
            }
            // The in-process validator agrees with spirv-val on what it accepts.
            if (!ValidSpirv(words)) {
                status = RecordStatus::Damaged;
            } else if (words != TinyVertexSpirv()) {
                const ZqTest::ToolResult val = ZqTest::ValidateSpirv(words, "vulkan1.3");
                EXPECT_TRUE(val.Ok()) << val.output;
            }
            break;
        }
        case Kind::Count:
            break;
        }
        if (cut) {
            EXPECT_NE(status, RecordStatus::Ok) << "a cut record decoded";
        }
        decoded += status == RecordStatus::Ok ? 1 : 0;
        refused += status == RecordStatus::Ok ? 0 : 1;
    });
    if (run.Complete()) {
        // Both outcomes are reached, and edited walkers are met.
        EXPECT_GT(decoded, 100u);
        EXPECT_GT(refused, 100u);
        EXPECT_GT(walkers_refused, 0u);
    }
    RecordProperty("decoded", static_cast<int>(decoded));
    RecordProperty("refused", static_cast<int>(refused));
    RecordProperty("walkers refused", static_cast<int>(walkers_refused));
}

} // namespace
