// The cache records: their fixed offsets and sizes, the round trip of every field, the names the
// storage files them under, and the values a damaged or hostile record is refused for.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/serdes.h"
#include "shader_recompiler/ir/passes/srt_test_util.h"
#include "support/hang_guard.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/cache_storage/storage_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records_samples.h"

namespace {

using namespace Vulkan;
using namespace RecordsTest;

// Copies the bytes because fields in a record need not be aligned for T: a meta record has one u64
// at presence and another only 14 bytes later. The caller keeps offset + sizeof(T) within the
// vector.
template <typename T>
T Load(const std::vector<u8>& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Overwrites in place and never grows the vector, so a test that needs a longer record resizes it
// first. T decides how many bytes change, which is why callers spell it out: Store<u32> touches
// four bytes and Store<u64> eight, whatever the type of the literal.
template <typename T>
void Store(std::vector<u8>& bytes, std::size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The offsets are a running sum. Version and kind take 8 bytes and the key 344, then come three
// tables of 32 slots, each followed by a u64 count: 352 + 32 * 16 = 864, 872 + 32 * 12 = 1256 and
// 1264 + 32 * 8 = 1520. Unused slots still take their room. The 48-byte multisample state at 1528
// and two u64 word counts at 1576 and 1584 bring the total to 1592.
TEST(CacheRecords, KeyRecordsKeepTheirFixedLayout) {
    const std::vector<u8> compute = EncodeComputeKeyRecord(0x1122334455667788ull);
    ASSERT_EQ(compute.size(), 16u);
    EXPECT_EQ(Load<u32>(compute, 0), 6u);
    EXPECT_EQ(Load<u32>(compute, 4), 1u);
    EXPECT_EQ(Load<u64>(compute, 8), 0x1122334455667788ull);

    GraphicsPipelineSavedState saved = SampleSavedState();
    int mask = 0;
    // A non-null pointer is needed here, or the zero expected at 1528 + 32 would prove nothing. An
    // address from this process would be meaningless to the one that reads the record.
    saved.multisample.pSampleMask = reinterpret_cast<const VkSampleMask*>(&mask);
    const GraphicsPipelineKey key = SampleKey();
    const std::vector<u8> graphics = EncodeGraphicsKeyRecord(key, saved);
    ASSERT_EQ(graphics.size(), 1592u);
    EXPECT_EQ(Load<u32>(graphics, 0), 6u);
    EXPECT_EQ(Load<u32>(graphics, 4), 0u);
    EXPECT_EQ(std::memcmp(graphics.data() + 8, &key, 344), 0);
    EXPECT_EQ(Load<VkVertexInputAttributeDescription>(graphics, 352 + 16).offset, 4u);
    EXPECT_EQ(Load<u64>(graphics, 864), 2u);
    EXPECT_EQ(Load<VkVertexInputBindingDescription>(graphics, 872 + 12).stride, 4u);
    EXPECT_EQ(Load<u64>(graphics, 1256), 2u);
    EXPECT_EQ(Load<VkVertexInputBindingDivisorDescriptionEXT>(graphics, 1264).divisor, 3u);
    EXPECT_EQ(Load<u64>(graphics, 1520), 1u);
    EXPECT_EQ(Load<u32>(graphics, 1528), 24u);
    EXPECT_EQ(Load<u64>(graphics, 1528 + 8), 0u) << "next pointer";
    EXPECT_EQ(Load<u32>(graphics, 1528 + 20), 4u) << "rasterization samples";
    EXPECT_EQ(Load<u64>(graphics, 1528 + 32), 0u) << "the sample mask pointer is never stored";
    EXPECT_EQ(Load<u64>(graphics, 1576), 0u);
    EXPECT_EQ(Load<u64>(graphics, 1584), 0u);

    saved.tess_control_words = TinyVertexSpirv();
    saved.tess_eval_words = TinyVertexSpirv();
    saved.tess_eval_words.pop_back(); // only the size matters here
    const std::vector<u8> with_stages = EncodeGraphicsKeyRecord(key, saved);
    // The word lists vary in length, so the second count moves. With 29 control words the words
    // fill 1584 to 1700, the evaluation count of 28 sits at 1700, and the record is 1592 + 116 +
    // 112 = 1820 bytes. The unequal lengths also make swapped lists visible.
    const std::size_t t = saved.tess_control_words.size();
    ASSERT_EQ(with_stages.size(), 1592 + 4 * t + 4 * saved.tess_eval_words.size());
    EXPECT_EQ(Load<u64>(with_stages, 1576), t);
    EXPECT_EQ(Load<u32>(with_stages, 1584), 0x07230203u);
    EXPECT_EQ(Load<u64>(with_stages, 1584 + 4 * t), saved.tess_eval_words.size());
}

// Numbers are padded to 16 lowercase hex digits, so 1234 becomes 4d2 behind 13 zeros. These
// strings become file names, so a change in the format would leave records already on disk
// unreachable by name.
TEST(CacheRecords, RecordNamesAndTheirFiles) {
    EXPECT_EQ(GraphicsKeyRecordName(1234), "g_0x00000000000004d2");
    EXPECT_EQ(ComputeKeyRecordName(0xABC), "c_0x0000000000000abc");
    EXPECT_EQ(MetaRecordName(~0ull), "0xffffffffffffffff");
    EXPECT_EQ(SpirvRecordName(0x5A7, 0), "0x00000000000005a7_0");
    EXPECT_EQ(SpirvRecordName(0x5A7, 1), "0x00000000000005a7_1");
    // The permutation index has to take part in the name key, otherwise two permutations of one
    // program would be taken for the same record.
    EXPECT_EQ(PermutationNameKey(0x5A7, 0) == PermutationNameKey(0x5A7, 1), false);
}

TEST(CacheRecords, KeyRecordsRoundTrip) {
    const GraphicsPipelineKey key = SampleKey();
    GraphicsPipelineSavedState saved = SampleSavedState();
    saved.tess_control_words = TinyVertexSpirv();
    saved.tess_eval_words = TinyVertexSpirv();
    KeyRecord record;
    ASSERT_EQ(DecodeKeyRecord(EncodeGraphicsKeyRecord(key, saved), DivisorLimits(), record),
              RecordStatus::Ok);
    EXPECT_FALSE(record.compute);
    EXPECT_EQ(std::memcmp(&record.key, &key, sizeof(key)), 0);
    ASSERT_EQ(record.saved.vertex_attributes.size(), 2u);
    EXPECT_EQ(record.saved.vertex_attributes[1].format, VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_EQ(record.saved.vertex_bindings.size(), 2u);
    EXPECT_EQ(record.saved.vertex_bindings[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
    ASSERT_EQ(record.saved.divisors.size(), 1u);
    EXPECT_EQ(record.saved.divisors[0].divisor, 3u);
    // Whole-struct equality can hold only because the sample's pointers are null; a sample mask
    // pointer would come back as zero and differ.
    EXPECT_EQ(std::memcmp(&record.saved.multisample, &saved.multisample, sizeof(saved.multisample)),
              0);
    EXPECT_EQ(record.saved.tess_control_words, saved.tess_control_words);
    EXPECT_EQ(record.saved.tess_eval_words, saved.tess_eval_words);

    KeyRecord compute;
    // Default limits are enough for a compute record, which carries no vertex state: it is the
    // 8-byte head and one u64 key.
    ASSERT_EQ(DecodeKeyRecord(EncodeComputeKeyRecord(77), {}, compute), RecordStatus::Ok);
    EXPECT_TRUE(compute.compute);
    EXPECT_EQ(compute.compute_key, 77u);
    // Every kind other than 0 is compute.
    std::vector<u8> kind9 = EncodeComputeKeyRecord(78);
    // Kind is the u32 at offset 4. The key is 78 this time because the output object is reused,
    // and a leftover 77 would show that the second decode wrote nothing.
    Store<u32>(kind9, 4, 9);
    ASSERT_EQ(DecodeKeyRecord(kind9, {}, compute), RecordStatus::Ok);
    EXPECT_EQ(compute.compute_key, 78u);
}

TEST(CacheRecords, KeyRecordsOfOtherVersionsOrDamagedAreRefused) {
    const std::vector<u8> good = EncodeGraphicsKeyRecord(SampleKey(), SampleSavedState());
    KeyRecord record;
    // These are the neighbours of the current version 6. They are reported apart from damage, so a
    // caller can tell an intact record of another format from a broken one.
    for (const u32 version : {5u, 7u}) {
        std::vector<u8> bytes = good;
        Store<u32>(bytes, 0, version);
        EXPECT_EQ(DecodeKeyRecord(bytes, DivisorLimits(), record), RecordStatus::OtherVersion)
            << version;
    }
    // Tries every proper prefix, from the empty record to one that lacks a single byte. Lengths 1
    // to 3 cut the version itself in half, and that counts as damage, not as another version.
    for (std::size_t length = 0; length < good.size(); ++length) {
        const std::vector<u8> cut{good.begin(), good.begin() + length};
        const RecordStatus status = DecodeKeyRecord(cut, DivisorLimits(), record);
        ASSERT_EQ(status, RecordStatus::Damaged) << length;
    }
    const std::vector<u8> compute = EncodeComputeKeyRecord(5);
    for (std::size_t length = 0; length < compute.size(); ++length) {
        ASSERT_EQ(DecodeKeyRecord({compute.begin(), compute.begin() + length}, {}, record),
                  RecordStatus::Damaged)
            << length;
    }

    // Values that would reach the driver unchecked.
    struct Case {
        const char* name;
        // Edits a copy of the good record in place and may also resize it.
        std::function<void(std::vector<u8>&)> damage;
        // The default allows divisors, so the divisor already in the sample is not what gets a
        // damaged record refused.
        SavedStateLimits limits = DivisorLimits();
    };
    // Field counts u32 members of VkVertexInputAttributeDescription: 0 is location, 1 binding, 2
    // format. For example, attribute(1, 0) is 352 + 16 = 368, the location of the second
    // attribute.
    const auto attribute = [](u32 slot, std::size_t field) { return 352 + 16 * slot + 4 * field; };
    // Field 0 is the binding number, 1 the stride and 2 the input rate, so binding(0, 1) is 872 +
    // 4 = 876, the first stride.
    const auto binding = [](u32 slot, std::size_t field) { return 872 + 12 * slot + 4 * field; };
    const std::vector<Case> cases{
        {"structure type 25", [](auto& b) { Store<u32>(b, 1528, 25); }},
        {"a next pointer", [](auto& b) { Store<u64>(b, 1536, 0x1000); }},
        {"a sample mask pointer", [](auto& b) { Store<u64>(b, 1528 + 32, 0x1000); }},
        {"three samples", [](auto& b) { Store<u32>(b, 1548, 3); }},
        {"an unsupported sample count", [](auto& b) { Store<u32>(b, 1548, 64); },
         [] {
             SavedStateLimits limits = DivisorLimits();
             // The mask admits 1, 2, 4 and 8 samples. The sample's own count of 4 passes, while 64
             // is a proper Vulkan sample count that this mask leaves out, unlike 3, which is not a
             // single bit.
             limits.sample_counts = 0xF;
             return limits;
         }()},
        {"33 attributes", [](auto& b) { Store<u64>(b, 864, 33); }},
        {"33 bindings", [](auto& b) { Store<u64>(b, 1256, 33); }},
        {"33 divisors", [](auto& b) { Store<u64>(b, 1520, 33); }},
        {"location 32", [&](auto& b) { Store<u32>(b, attribute(1, 0), 32); }},
        {"a repeated location", [&](auto& b) { Store<u32>(b, attribute(1, 0), 0); }},
        {"attribute binding 32", [&](auto& b) { Store<u32>(b, attribute(1, 1), 32); }},
        {"an attribute of a missing binding", [&](auto& b) { Store<u32>(b, attribute(1, 1), 5); }},
        {"an undefined format", [&](auto& b) { Store<u32>(b, attribute(0, 2), 0); }},
        {"a format outside the table",
         [&](auto& b) { Store<u32>(b, attribute(0, 2), VK_FORMAT_ASTC_4x4_UNORM_BLOCK); }},
        {"binding 32", [&](auto& b) { Store<u32>(b, binding(1, 0), 32); }},
        {"a stride over the limit", [&](auto& b) { Store<u32>(b, binding(0, 1), 2049); }},
        {"input rate 2", [&](auto& b) { Store<u32>(b, binding(0, 2), 2); }},
        {"a divisor of a missing binding", [](auto& b) { Store<u32>(b, 1264, 7); }},
        {"a divisor of a per-vertex binding", [](auto& b) { Store<u32>(b, 1264, 0); }},
        {"a divisor on a device without them", [](auto&) {}, SavedStateLimits{}},
        {"a zero divisor without its feature", [](auto& b) { Store<u32>(b, 1268, 0); }},
        {"tessellation words that are not SPIR-V",
         [](auto& b) {
             // The extra 8 bytes hold two control words, and the evaluation count moves from 1584
             // to 1592. Lengths and counts therefore still add up to the full 1600 bytes, which
             // leaves the content of the words as the reason for refusal.
             b.resize(b.size() + 8);
             Store<u64>(b, 1576, 2);
             Store<u64>(b, 1584, 0xDEADBEEFDEADBEEFull);
             Store<u64>(b, 1592, 0);
         }},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = good;
        c.damage(bytes);
        KeyRecord damaged;
        EXPECT_EQ(DecodeKeyRecord(bytes, c.limits, damaged), RecordStatus::Damaged) << c.name;
        // The good record has two attributes, so a filled list here would mean that the decoder
        // handed out state from a record it refused.
        EXPECT_TRUE(damaged.saved.vertex_attributes.empty()) << c.name;
    }
}

// The head takes 36 bytes: two u32 versions, a u64 each for the second argument and the
// permutation, and three u32 binding counters. Offsets after the runtime info are computed from
// its size, which can change with the build. The walker record is read backwards from the end
// because the lists before it vary in length.
TEST(CacheRecords, MetaRecordsKeepTheirHeadAndEnd) {
    SampleStage stage{false};
    const std::vector<u8> bytes = EncodeMetaRecord(stage.specialization, 0xAB, 2);
    EXPECT_EQ(Load<u32>(bytes, 0), 8u);
    EXPECT_EQ(Load<u32>(bytes, 4), RECOMPILER_OUTPUT_VERSION);
    EXPECT_EQ(Load<u64>(bytes, 8), 0xABu);
    EXPECT_EQ(Load<u64>(bytes, 16), 2u);
    EXPECT_EQ(Load<u32>(bytes, 24 + 8), 6u) << "binding counters";
    // The runtime info is this build's image; the flag set follows it.
    const std::size_t flags = 36 + sizeof(Shader::RuntimeInfo);
    EXPECT_EQ(Load<u64>(bytes, flags), 128u);
    // The set is stored as text, one character per flag with the highest flag first, so flag 66 is
    // character 127 - 66 = 61 and flag 0 is the last one.
    std::string expected(128, '0');
    expected[127 - 0] = '1';
    expected[127 - 63] = '1';
    expected[127 - 66] = '1';
    EXPECT_EQ(std::string(bytes.begin() + flags + 8, bytes.begin() + flags + 136), expected);
    // No fetch shader: presence 0 right after the flags, the attribute list right after it.
    const std::size_t presence = flags + 136;
    EXPECT_EQ(Load<u64>(bytes, presence), 0u);
    EXPECT_EQ(Load<u64>(bytes, presence + 8), 1u);
    // No walker: the record ends with the 24-byte walker record.
    EXPECT_EQ(Load<u64>(bytes, bytes.size() - 16), 0u) << "code size";
    EXPECT_EQ(Load<u32>(bytes, bytes.size() - 8), 18u) << "flat-buffer size";

    SampleStage fetch{true};
    const std::vector<u8> with_fetch = EncodeMetaRecord(fetch.specialization, 0xAB, 2);
    // Presence holds the size of the in-memory struct, but the fields after it are packed without
    // padding: a u32 size, two register bytes, a u64 attribute count, then 9 bytes per attribute.
    EXPECT_EQ(Load<u64>(with_fetch, presence), sizeof(Shader::FetchShaderLayout));
    EXPECT_EQ(Load<u32>(with_fetch, presence + 8), 48u);
    EXPECT_EQ(with_fetch[presence + 12], 6u);
    // SampleStage leaves this field alone, so 0xFF is the layout's own default.
    EXPECT_EQ(with_fetch[presence + 13], 0xFFu);
    EXPECT_EQ(Load<u64>(with_fetch, presence + 14), 2u);
    // The growth is 4 + 2 + 8 + 18 = 32 bytes. The u64 presence field is not counted because both
    // records have it.
    EXPECT_EQ(with_fetch.size(), bytes.size() + 4 + 2 + 8 + 2 * 9);
}

TEST(CacheRecords, MetaRecordsRoundTripEveryField) {
    for (const bool fetch : {false, true}) {
        SampleStage stage{fetch};
        StoredStage read;
        ASSERT_EQ(DecodeMetaRecord(EncodeMetaRecord(stage.specialization, 0xAB, 2), read),
                  RecordStatus::Ok);
        EXPECT_EQ(read.permutation, 2u);
        EXPECT_TRUE(read.walker_code.empty());
        // The specialization compares equal once it names an Info, both ways.
        read.specialization.info = &read.info;
        EXPECT_TRUE(Shader::SpecializationsMatch(read.specialization, stage.specialization, true));
        EXPECT_TRUE(Shader::SpecializationsMatch(stage.specialization, read.specialization, true));
        EXPECT_EQ(read.specialization.bound, stage.specialization.bound);
        EXPECT_EQ(read.specialization.bindings, stage.specialization.bindings);
        EXPECT_EQ(read.specialization.samplers.size(), 2u);
        EXPECT_EQ(read.specialization.image_sizes[0].height, 480u);
        EXPECT_EQ(read.specialization.fetch_layout.has_value(), fetch);
        if (fetch) {
            EXPECT_EQ(read.specialization.fetch_layout->attributes.size(), 2u);
            EXPECT_EQ(read.specialization.fetch_layout->attributes[1].table_sgpr, 104u);
        }
        const Shader::Info& info = read.info;
        EXPECT_EQ(info.stage, Shader::HwStage::Vertex);
        EXPECT_EQ(info.program_hash, stage.info.program_hash);
        EXPECT_EQ(info.flatbuf, stage.info.flatbuf);
        EXPECT_EQ(info.flatbuf_size_dw, 18u);
        EXPECT_EQ(info.tess_constants_offset, 3);
        EXPECT_TRUE(SameBindings(info, stage.info));
        EXPECT_EQ(info.buffers[1].sharp.locations, stage.info.buffers[1].sharp.locations);
        EXPECT_EQ(info.images[0].mip_kind, 2u);
        EXPECT_EQ(info.attribute_loads[100], 3u);
        EXPECT_EQ(info.gs_output_attribute_map, stage.info.gs_output_attribute_map);
        EXPECT_TRUE(info.uses_fp64);
        EXPECT_TRUE(info.uses_dma);
        EXPECT_EQ(info.readconst_modes, 6u);
        EXPECT_EQ(info.srt_walker, nullptr);
        // User data is not restored from the record. The caller has to supply it before
        // RefreshFlatBuf, as the walker test below does.
        EXPECT_TRUE(info.user_data.empty());
    }
}

TEST(CacheRecords, DamagedMetaRecordsAreRefused) {
    SampleStage stage{true};
    const std::vector<u8> good = EncodeMetaRecord(stage.specialization, 0xAB, 2);
    StoredStage read;
    // Offset 0 holds the record version, where 7 and 9 surround the current 8, and offset 4 holds
    // the recompiler's output version. A mismatch in either one gives the same status.
    for (const auto& [offset, value] : {std::pair{0, 7u}, {0, 9u}, {4, 7u}, {4, 0u}}) {
        std::vector<u8> bytes = good;
        Store<u32>(bytes, offset, value);
        EXPECT_EQ(DecodeMetaRecord(bytes, read), RecordStatus::OtherVersion);
    }
    for (std::size_t length = 0; length < good.size(); ++length) {
        StoredStage cut;
        ASSERT_EQ(DecodeMetaRecord({good.begin(), good.begin() + length}, cut),
                  RecordStatus::Damaged)
            << length;
    }
    const std::size_t runtime = 36;
    const std::size_t flags = runtime + sizeof(Shader::RuntimeInfo);
    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> damage;
    };
    // The last three cases edit the walker record through offsets from the end. The flat buffer
    // must at least cover the 16 user-data slots, so 15 is too small. This stage has no walker, so
    // a code size of 1 promises a byte that the record does not contain.
    const std::vector<Case> cases{
        {"hardware stage 7",
         [&](auto& b) { Store<u32>(b, runtime + offsetof(Shader::RuntimeInfo, hw_stage), 7); }},
        {"a boolean of 2",
         [&](auto& b) { b[runtime + offsetof(Shader::RuntimeInfo, clip_space_conversion)] = 2; }},
        {"a copy-shader view",
         [&](auto& b) {
             // The runtime info is stored as a raw image, so a nonzero value here would come back
             // as an address that means nothing in the reading process.
             Store<u64>(b, runtime + offsetof(Shader::RuntimeInfo, gs_copy_shader_code), 0x1000);
         }},
        {"33 fragment inputs",
         [&](auto& b) {
             Store<u32>(b, runtime + offsetof(Shader::RuntimeInfo, num_fs_inputs), 33);
         }},
        {"a flag character other than 0 or 1", [&](auto& b) { b[flags + 8] = '2'; }},
        {"a flat buffer below the user data", [&](auto& b) { Store<u32>(b, b.size() - 8, 15); }},
        {"a flat buffer past the walker's slots",
         [&](auto& b) { Store<u32>(b, b.size() - 8, 65536); }},
        {"walker code past the end", [&](auto& b) { Store<u64>(b, b.size() - 16, 1); }},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = good;
        c.damage(bytes);
        StoredStage damaged;
        EXPECT_EQ(DecodeMetaRecord(bytes, damaged), RecordStatus::Damaged) << c.name;
    }

    // Counts over the capacity of the Info's and the specialization's lists.
    SampleStage full{false};
    // SampleStage already has two buffers, so 38 more make 40, the largest count the decoder
    // accepts.
    for (int i = 0; i < 40 - 2; ++i) {
        full.info.buffers.push_back({});
    }
    std::vector<u8> bytes = EncodeMetaRecord(full.specialization, 0xAB, 2);
    StoredStage capacity;
    ASSERT_EQ(DecodeMetaRecord(bytes, capacity), RecordStatus::Ok);
    // The Info's buffer count follows its stages, hash and tessellation-constant location.
    const std::size_t info_offset = [&] {
        // The info sits behind lists of varying length, so its buffer count is searched for. The
        // value 40 alone could turn up elsewhere, hence the second test for the program hash 16
        // bytes earlier. A result of 0 means not found, and the assertion after the search stops
        // the test before Store could overwrite the version at offset 0.
        for (std::size_t at = flags + 136; at + 8 <= bytes.size(); ++at) {
            if (Load<u64>(bytes, at) == 40 && Load<u64>(bytes, at - 16) == full.info.program_hash) {
                return at;
            }
        }
        return std::size_t{0};
    }();
    ASSERT_NE(info_offset, 0u);
    Store<u64>(bytes, info_offset, 41);
    EXPECT_EQ(DecodeMetaRecord(bytes, capacity), RecordStatus::Damaged);
}

TEST(CacheRecords, StoredWalkersRunOnlyThroughTheCheckedAppend) {
    using namespace Shader::IR::Testing;
    SrtFixture f;
    std::vector<u32> table = MakeTable(0x66, 8);
    f.PointAt(2, table.data());
    // Reads one value through the address held in user data from slot 2 on. The generated walker
    // puts the result into flat-buffer slot 16, the first one after the 16 user-data values.
    f.Read(f.UserAddress(2), Imm(3));
    f.Run();
    ASSERT_NE(f.info.srt_walker, nullptr);

    Shader::StageSpecialization specialization;
    specialization.info = &f.info;
    specialization.runtime_info.hw_stage = Shader::HwStage::Compute;
    specialization.runtime_info.logical_stage = 5;
    const std::vector<u8> bytes = EncodeMetaRecord(specialization, 1, 0);
    StoredStage stage;
    ASSERT_EQ(DecodeMetaRecord(bytes, stage), RecordStatus::Ok);
    ASSERT_EQ(stage.walker_code.size(), f.info.srt_walker_size);
    // The record holds the walker's machine code unchanged, so it can be compared byte for byte
    // before anything runs it.
    EXPECT_EQ(std::memcmp(stage.walker_code.data(),
                          reinterpret_cast<const void*>(f.info.srt_walker), f.info.srt_walker_size),
              0);

    // The restored walker is a copy at a new address that reads what the generated one reads.
    ASSERT_TRUE(RestoreWalker(stage.info, stage.walker_code));
    ASSERT_NE(stage.info.srt_walker, nullptr);
    EXPECT_NE(stage.info.srt_walker, f.info.srt_walker);
    std::array<u32, 16> user = f.user;
    stage.info.user_data = user;
    // Runs the restored walker, so both srt_walker and the user data must be set by now. Equal
    // flat buffers show that the copy works from its new address.
    stage.info.RefreshFlatBuf();
    EXPECT_EQ(stage.info.flatbuf, f.info.flatbuf);
    EXPECT_EQ(stage.info.flatbuf[16], table[3]);

    // A changed byte is refused unless the code still holds the walker's templates.
    for (std::size_t i = 0; i < stage.walker_code.size(); ++i) {
        // Flips the lowest bit, the highest bit and then all bits of each code byte. Some results
        // may still fit the templates, so the expected outcome comes from VerifySrtWalker and is
        // not fixed to a refusal.
        for (const u8 flip : {u8{0x01}, u8{0x80}, u8{0xFF}}) {
            std::vector<u8> code = stage.walker_code;
            code[i] ^= flip;
            const bool verified =
                Shader::Optimization::VerifySrtWalker(code, stage.info.flatbuf_size_dw).Ok();
            // This copy already has a walker from the successful restore above. The null check
            // below therefore also proves that RestoreWalker clears the old pointer when it
            // refuses the code, so a caller cannot go on running a stale walker.
            Shader::Info info = stage.info;
            EXPECT_EQ(RestoreWalker(info, code), verified) << i;
            EXPECT_EQ(info.srt_walker != nullptr, verified) << i;
        }
    }
    // A store past the stored flat-buffer size is refused.
    Shader::Info smaller = stage.info;
    // A size of 16 covers only the user data, slots 0 to 15, while this walker stores into slot
    // 16. The code is unchanged, so the size alone causes the refusal.
    smaller.flatbuf_size_dw = 16;
    EXPECT_FALSE(RestoreWalker(smaller, stage.walker_code));
    EXPECT_EQ(smaller.srt_walker, nullptr);
}

TEST(CacheRecords, InProcessSpirvValidation) {
    EXPECT_TRUE(ValidSpirv(TinyVertexSpirv()));
    std::vector<u32> broken = TinyVertexSpirv();
    // This is the SPIR-V magic number with its bytes reversed, so a module in the opposite byte
    // order is refused as well.
    broken[0] = 0x03022307;
    EXPECT_FALSE(ValidSpirv(broken));
    EXPECT_FALSE(ValidSpirv({}));
}

class CacheRecordFiles : public StorageTest::UserDirTest {};

TEST_F(CacheRecordFiles, TheWriterFilesRecordsUnderTheirNames) {
    StorageTest::SetTitle(StorageTest::FreshTitle());
    DiskCacheRecords records;
    const GraphicsPipelineSavedState saved = SampleSavedState();
    // Nothing is written while the process's storage is not ready.
    records.WriteComputeKey(9);
    Storage::CacheStorage& storage = Storage::CacheStorage::Instance();
    ASSERT_TRUE(storage.Open());
    // The 1234 only selects the file name. It is not passed to EncodeGraphicsKeyRecord, so the
    // stored bytes do not contain it.
    records.WriteGraphicsKey(SampleKey(), 1234, saved);
    records.WriteComputeKey(10);
    const auto graphics = storage.Root() / "g_0x00000000000004d2.key";
    const auto compute = storage.Root() / "c_0x000000000000000a.key";
    const auto start = std::chrono::steady_clock::now();
    // The files may appear some time after the write calls return, so the test polls for both. The
    // time limit turns a file that never arrives into a failed comparison below instead of an
    // endless wait.
    while (!(std::filesystem::exists(graphics) && std::filesystem::exists(compute)) &&
           std::chrono::steady_clock::now() - start < TestSupport::kHangGuard) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_EQ(StorageTest::ReadBytes(graphics), EncodeGraphicsKeyRecord(SampleKey(), saved));
    EXPECT_EQ(StorageTest::ReadBytes(compute), EncodeComputeKeyRecord(10));
    // Checked last, after the later records have reached the disk. It shows that the write made
    // before Open was dropped and not held back until the storage was ready.
    EXPECT_FALSE(std::filesystem::exists(storage.Root() / "c_0x0000000000000009.key"));
}

} // namespace
