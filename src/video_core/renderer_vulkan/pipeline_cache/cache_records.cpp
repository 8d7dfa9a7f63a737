// Encoding and decoding of the pipeline cache's records. The Info part of a meta record is written
// field by field through one field list (InfoFields) that the writer and the reader share, since
// the Info holds views, vectors and the walker's address that an image would store as pointers.

#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spirv-tools/libspirv.hpp>

#include "common/serdes.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan {
namespace {

using Serialization::Archive;
using Serialization::ReadValue;
using Serialization::WriteValue;

/// Upper bound of a flat buffer: the walker generator hands out at most 65,519 slots after the
/// 16 user-data dwords.
constexpr u32 MAX_FLATBUF_DWORDS = 65535;
// This is the slot count of each saved vertex list and the exclusive bound for binding and
// location numbers, so ValidSavedState can track each number as one bit of a u32. DecodeMetaRecord
// also caps the fetch attributes with it.
constexpr u32 MAX_SAVED_LIST = 32;
// 2047 is the smallest maxVertexInputAttributeOffset that Vulkan lets a device report, so this
// bound needs no entry in SavedStateLimits.
constexpr u32 MAX_VERTEX_ATTRIBUTE_OFFSET = 2047;
constexpr VkStructureType MULTISAMPLE_STRUCTURE_TYPE =
    VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
// The multisample state is stored as an in-memory image, so its type tag and size belong to the
// record layout. A change in either must stop the build here.
static_assert(MULTISAMPLE_STRUCTURE_TYPE == 24);
static_assert(sizeof(VkPipelineMultisampleStateCreateInfo) == 48);

/// Field-list adapter that appends the fields to an archive.
class FieldWriter {
public:
    explicit FieldWriter(Archive& ar_) : ar{ar_} {}

    // The reference is mutable only because InfoFields calls the writer and the reader with the
    // same expression; the value is not changed.
    template <Serialization::Plain T>
    void Value(T& value) {
        WriteValue(ar, value);
    }
    // Writes the count and then just the elements in use, so the length varies, unlike WriteSlots,
    // which stores every slot.
    template <typename T, std::size_t N>
    void List(boost::container::static_vector<T, N>& items) {
        WriteValue<u64>(ar, items.size());
        for (T& item : items) {
            WriteValue(ar, item);
        }
    }
    // The fields go out one by one, so no struct padding reaches the record. std::map iterates in
    // ascending offset order, so equal maps give equal bytes.
    void Map(std::map<u32, Shader::CopyShaderOutput>& map) {
        WriteValue<u64>(ar, map.size());
        for (const auto& [offset, output] : map) {
            WriteValue(ar, offset);
            WriteValue(ar, output.attribute);
            WriteValue(ar, output.component);
        }
    }

private:
    Archive& ar;
};

/// Field-list adapter that reads the fields back and refuses values this build never writes.
class FieldReader {
public:
    explicit FieldReader(Archive& ar_) : ar{ar_} {}

    template <Serialization::Plain T>
    void Value(T& value) {
        // A bool object may hold only 0 or 1, so the byte is read as a u8 and tested before it
        // becomes a bool.
        if constexpr (std::is_same_v<T, bool>) {
            u8 byte = 0;
            Check(ReadValue(ar, byte) && byte <= 1);
            value = byte != 0;
        } else {
            Check(ReadValue(ar, value));
        }
    }
    template <typename T, std::size_t N>
    void List(boost::container::static_vector<T, N>& items) {
        u64 count = 0;
        // The count is tested before anything is stored because a static_vector cannot grow past
        // N. A refused count clears `ok`, which also keeps the loop below from running.
        Check(ReadValue(ar, count) && count <= N);
        items.clear();
        for (u64 i = 0; ok && i < count; ++i) {
            T item;
            Check(ReadValue(ar, item));
            items.push_back(item);
        }
    }
    void Map(std::map<u32, Shader::CopyShaderOutput>& map) {
        u64 count = 0;
        // Size of one entry as FieldWriter::Map writes it: offset, attribute and component without
        // padding.
        constexpr std::size_t entry_size = 4 + sizeof(Shader::IR::Attribute) + 4;
        // A map has no fixed capacity, so the count is bounded by how many entries the remaining
        // bytes could hold. A huge count fails here instead of driving a long loop.
        Check(ReadValue(ar, count) && count <= ar.Remaining() / entry_size);
        map.clear();
        for (u64 i = 0; ok && i < count; ++i) {
            u32 offset = 0;
            Shader::CopyShaderOutput output;
            Check(ReadValue(ar, offset) && ReadValue(ar, output.attribute) &&
                  ReadValue(ar, output.component));
            // A repeated offset replaces the earlier entry. The writer iterates a map and so
            // produces each offset once.
            map[offset] = output;
        }
    }
    // The first failure sticks. The argument is evaluated before the call, so a read inside it
    // still happens after an earlier failure; code that must not read on puts `reader.Ok() &&` in
    // front.
    void Check(bool condition) { ok = ok && condition; }
    bool Ok() const { return ok && ar.Ok(); }

private:
    Archive& ar;
    bool ok = true;
};

/// The Info's own fields, in record order: everything but the user-data view, the guest code
/// address, the flat buffer and the walker (which the record stores after the Info).
template <typename Io>
void InfoFields(Io& io, Shader::Info& info) {
    // The order of these lines is the record layout for both directions. Adding, removing,
    // retyping or moving one makes stored records unreadable, so META_RECORD_VERSION has to be
    // raised with it.
    io.Value(info.stage);
    io.Value(info.logical_stage);
    io.Value(info.program_hash);
    io.Value(info.tess_constants_base);
    io.Value(info.tess_constants_offset);
    io.List(info.buffers);
    io.List(info.images);
    io.List(info.samplers);
    io.List(info.fmask_locations);
    io.Value(info.extra_shared_memory);
    io.Value(info.has_untranslated_instruction);
    io.Value(info.fs_input_interpolation);
    io.Value(info.has_fetch_shader);
    io.Value(info.fetch_shader_sgpr);
    io.Value(info.mrt_mask);
    io.Value(info.ud_mask);
    io.Value(info.attribute_loads);
    io.Value(info.attribute_stores);
    io.Value(info.uses_patches);
    io.Map(info.gs_output_attribute_map);
    io.Value(info.gs_output_attribute_count);
    io.Value(info.gs_output_vertex_count);
    io.Value(info.gs_output_dwords_per_vertex);
    io.Value(info.stores_tess_level_outer);
    io.Value(info.stores_tess_level_inner);
    io.Value(info.shared_types);
    io.Value(info.uses_shared_int64_atomics);
    io.Value(info.uses_buffer_int64_atomics);
    io.Value(info.uses_buffer_atomic_float_min_max);
    io.Value(info.uses_image_atomic_float_min_max);
    io.Value(info.uses_fp16);
    io.Value(info.uses_fp64);
    io.Value(info.uses_pack_10_11_11);
    io.Value(info.uses_unpack_10_11_11);
    io.Value(info.has_discard);
    io.Value(info.has_image_gather);
    io.Value(info.has_image_query);
    io.Value(info.has_storage_images);
    io.Value(info.uses_group_nonuniform);
    io.Value(info.uses_group_ballot);
    io.Value(info.uses_group_quad);
    io.Value(info.uses_group_shuffle);
    io.Value(info.uses_shader_clock);
    io.Value(info.has_bitwise_xor);
    io.Value(info.has_readconst);
    io.Value(info.uses_dma);
    io.Value(info.readconst_modes);
}

/// The runtime info's image with its one view (the geometry stage's copy-shader code, which
/// only translation reads) cleared.
Shader::RuntimeInfo StorableRuntimeInfo(const Shader::RuntimeInfo& runtime) {
    Shader::RuntimeInfo copy = runtime;
    // The span's pointer means nothing in another process. ValidRuntimeInfoImage accepts this
    // member only when all of its bytes are zero.
    copy.gs_copy_shader_code = {};
    return copy;
}

/// Whether a stored runtime-info image holds only values this build writes: stage numbers in
/// range, an empty view, booleans 0 or 1, counts within their arrays.
bool ValidRuntimeInfoImage(const std::array<u8, sizeof(Shader::RuntimeInfo)>& image) {
    using Shader::RuntimeInfo;
    // The tests work on raw bytes at member offsets because the image must be proven before it is
    // copied into a RuntimeInfo: reading a bool whose byte is 7 would already be undefined.
    const auto byte = [&](std::size_t offset) { return image[offset]; };
    const auto word = [&](std::size_t offset) {
        u32 value;
        // memcpy reads the word without any alignment or aliasing assumption about the byte array.
        std::memcpy(&value, image.data() + offset, 4);
        return value;
    };
    for (const std::size_t offset :
         {offsetof(RuntimeInfo, tess_emulated_primitive),
          offsetof(RuntimeInfo, clip_space_conversion), offsetof(RuntimeInfo, depth_range_remap),
          offsetof(RuntimeInfo, dual_source_blending),
          offsetof(RuntimeInfo, fs_clip_distance_input)}) {
        if (byte(offset) > 1) {
            return false;
        }
    }
    const std::size_t view = offsetof(RuntimeInfo, gs_copy_shader_code);
    // A nonzero byte here would turn into a pointer or a length that refers to no memory of this
    // process.
    if (std::any_of(image.begin() + view, image.begin() + view + sizeof(std::span<const u32>),
                    [](u8 b) { return b != 0; })) {
        return false;
    }
    // DecodeMetaRecord applies the same stage limits, 5 for logical and 6 for hardware stages, to
    // the stages in the Info.
    return word(offsetof(RuntimeInfo, logical_stage)) <= 5 &&
           word(offsetof(RuntimeInfo, hw_stage)) <= 6 &&
           word(offsetof(RuntimeInfo, num_user_data)) <= Shader::NUM_USER_DATA &&
           word(offsetof(RuntimeInfo, num_fs_inputs)) <= 32;
}

// Writes all 32 slots and then the number in use, so the size does not depend on the content.
// Three vertex attributes of 16 bytes each still take 32 * 16 + 8 = 520 bytes.
template <typename T, std::size_t N>
void WriteSlots(Archive& ar, const boost::container::static_vector<T, N>& items) {
    static_assert(N == MAX_SAVED_LIST);
    // Unused slots are zeroed, so they carry no stray memory into the file.
    std::array<T, N> slots{};
    std::copy(items.begin(), items.end(), slots.begin());
    WriteValue(ar, slots);
    WriteValue<u64>(ar, items.size());
}

// Counterpart of WriteSlots: the slots come first and the count after them. `items` is changed
// only when both were read and the count fits, since a larger count would copy from beyond the
// array.
template <typename T, std::size_t N>
bool ReadSlots(Archive& ar, boost::container::static_vector<T, N>& items) {
    std::array<T, N> slots{};
    u64 count = 0;
    if (!ReadValue(ar, slots) || !ReadValue(ar, count) || count > N) {
        return false;
    }
    items.assign(slots.begin(), slots.begin() + count);
    return true;
}

// The count is in words, not bytes. An empty list is stored as the 8-byte count alone.
void WriteWords(Archive& ar, const std::vector<u32>& words) {
    WriteValue<u64>(ar, words.size());
    ar.Write(words.data(), words.size() * sizeof(u32));
}

bool ReadWords(Archive& ar, std::vector<u32>& words) {
    u64 count = 0;
    // Dividing the remaining bytes, rather than multiplying the count, avoids overflow and bounds
    // the resize below. With 40 bytes left, a count of 10 passes and 11 is refused.
    if (!ReadValue(ar, count) || count > ar.Remaining() / sizeof(u32)) {
        return false;
    }
    words.resize(count);
    return ar.Read(words.data(), count * sizeof(u32));
}

// Accepts only formats that the surface format table can produce. VK_FORMAT_UNDEFINED is refused
// before the search, so a table row holding it could not let it through.
bool IsTableVertexFormat(VkFormat format) {
    if (format == VK_FORMAT_UNDEFINED) {
        return false;
    }
    const auto formats = LiverpoolToVK::SurfaceFormats();
    return std::any_of(formats.begin(), formats.end(),
                       [&](const auto& row) { return row.vk_format == format; });
}

// Bindings are checked first because attributes and divisors refer to them by number. Each loop
// collects the numbers it has seen in a bit mask, which exposes duplicates and references to
// undeclared bindings.
bool ValidSavedState(const GraphicsPipelineSavedState& saved, const SavedStateLimits& limits) {
    u32 bindings_seen = 0;
    u32 instance_bindings = 0;
    for (const VkVertexInputBindingDescription& binding : saved.vertex_bindings) {
        // The range test must come first, since shifting a u32 by 32 or more is undefined. If
        // binding 3 appears twice, the first sets the mask to 8, and 8 >> 3 & 1 then refuses the
        // second.
        if (binding.binding >= MAX_SAVED_LIST || (bindings_seen >> binding.binding) & 1 ||
            binding.stride > limits.max_vertex_stride || binding.inputRate > 1) {
            return false;
        }
        bindings_seen |= 1u << binding.binding;
        if (binding.inputRate == VK_VERTEX_INPUT_RATE_INSTANCE) {
            // Kept apart from `bindings_seen` because Vulkan allows a divisor only on a binding
            // with instance input rate.
            instance_bindings |= 1u << binding.binding;
        }
    }
    u32 locations_seen = 0;
    for (const VkVertexInputAttributeDescription& attribute : saved.vertex_attributes) {
        // Several attributes may share a binding, but each location may appear once and its
        // binding must have been declared above.
        if (attribute.location >= MAX_SAVED_LIST || (locations_seen >> attribute.location) & 1 ||
            attribute.binding >= MAX_SAVED_LIST || !((bindings_seen >> attribute.binding) & 1) ||
            attribute.offset > MAX_VERTEX_ATTRIBUTE_OFFSET ||
            !IsTableVertexFormat(attribute.format)) {
            return false;
        }
        locations_seen |= 1u << attribute.location;
    }
    u32 divisors_seen = 0;
    for (const VkVertexInputBindingDivisorDescriptionEXT& divisor : saved.divisors) {
        // Without the divisor feature any entry fails, while an empty list still passes. A divisor
        // of 0 needs its own feature flag.
        if (!limits.divisors || divisor.binding >= MAX_SAVED_LIST ||
            !((instance_bindings >> divisor.binding) & 1) ||
            (divisors_seen >> divisor.binding) & 1 ||
            (divisor.divisor == 0 && !limits.zero_divisor) ||
            divisor.divisor > limits.max_divisor) {
            return false;
        }
        divisors_seen |= 1u << divisor.binding;
    }
    const VkPipelineMultisampleStateCreateInfo& ms = saved.multisample;
    const u32 samples = static_cast<u32>(ms.rasterizationSamples);
    // Both pointers must be null because the struct came from a file. The sample count must be one
    // bit that the device supports: with the mask 0x7F, 4 passes, 3 has two bits and 128 lies
    // outside. A NaN minSampleShading fails the range comparisons. An empty tessellation word list
    // is allowed and skips the validator, which would refuse it.
    return ms.sType == MULTISAMPLE_STRUCTURE_TYPE && ms.pNext == nullptr &&
           ms.pSampleMask == nullptr && ms.flags == 0 && std::has_single_bit(samples) &&
           (samples & limits.sample_counts) != 0 && ms.sampleShadingEnable <= 1 &&
           ms.minSampleShading >= 0.0f && ms.minSampleShading <= 1.0f &&
           ms.alphaToCoverageEnable <= 1 && ms.alphaToOneEnable <= 1 &&
           (saved.tess_control_words.empty() || ValidSpirv(saved.tess_control_words)) &&
           (saved.tess_eval_words.empty() || ValidSpirv(saved.tess_eval_words));
}

/// The stored walker record: the writing process's address (unused), the code size and the flat
/// buffer's size, padded to 24 bytes.
struct WalkerRecord {
    u64 address;
    // Zero when the Info has no walker; otherwise this many code bytes follow the record directly.
    u64 code_size;
    u32 flatbuf_size_dw;
    // Named so that it is initialised and written as zero, rather than left as compiler padding
    // with undefined content.
    u32 padding;
};
static_assert(sizeof(WalkerRecord) == 24);

} // namespace

// The width of 18 includes the 0x prefix and leaves 16 zero-padded digits, so the key 0x1a gives
// g_0x000000000000001a.
std::string GraphicsKeyRecordName(u64 key_hash) {
    return fmt::format("g_{:#018x}", key_hash);
}

// Both kinds of key record are stored under BlobType::Key; the prefixes keep a compute key and a
// graphics hash of equal value apart.
std::string ComputeKeyRecordName(u64 compute_key) {
    return fmt::format("c_{:#018x}", compute_key);
}

// The permutation is not part of the name, so `name_key` must already differ between permutations
// that are to be stored side by side.
std::string MetaRecordName(u64 name_key) {
    return fmt::format("{:#018x}", name_key);
}

std::string SpirvRecordName(u64 program_hash, u64 permutation) {
    return fmt::format("{:#018x}_{}", program_hash, permutation);
}

// DecodeKeyRecord reads the fields in exactly this order. The two word lists, the only parts of
// variable length, come last.
std::vector<u8> EncodeGraphicsKeyRecord(const GraphicsPipelineKey& key,
                                        const GraphicsPipelineSavedState& saved) {
    Archive ar;
    WriteValue(ar, KEY_RECORD_VERSION);
    // Kind 0 marks a graphics record; EncodeComputeKeyRecord writes 1 in the same place.
    WriteValue<u32>(ar, 0);
    WriteValue(ar, key);
    WriteSlots(ar, saved.vertex_attributes);
    WriteSlots(ar, saved.vertex_bindings);
    WriteSlots(ar, saved.divisors);
    VkPipelineMultisampleStateCreateInfo multisample = saved.multisample;
    // The pointers are cleared in a copy because addresses are useless to a later process and
    // ValidSavedState refuses a record in which either is set.
    multisample.pNext = nullptr;
    multisample.pSampleMask = nullptr;
    WriteValue(ar, multisample);
    WriteWords(ar, saved.tess_control_words);
    WriteWords(ar, saved.tess_eval_words);
    return ar.TakeData();
}

// Version, kind and key take 4 + 4 + 8 bytes, which is COMPUTE_KEY_RECORD_SIZE.
std::vector<u8> EncodeComputeKeyRecord(u64 compute_key) {
    Archive ar;
    WriteValue(ar, KEY_RECORD_VERSION);
    WriteValue<u32>(ar, 1);
    WriteValue(ar, compute_key);
    return ar.TakeData();
}

std::vector<u8> EncodeMetaRecord(const Shader::StageSpecialization& specialization, u64 name_key,
                                 u64 permutation) {
    // The pointer is followed without a test; WriteShaderMeta returns before calling this when it
    // is null.
    const Shader::Info& info = *specialization.info;
    Archive ar;
    // Both versions lead the record so that the decoder can turn down another layout before it
    // interprets anything that depends on it.
    WriteValue(ar, META_RECORD_VERSION);
    WriteValue(ar, RECOMPILER_OUTPUT_VERSION);
    WriteValue(ar, name_key);
    WriteValue(ar, permutation);
    WriteValue(ar, specialization.bindings);
    WriteValue(ar, StorableRuntimeInfo(specialization.runtime_info));
    std::bitset<128> flags;
    for (u32 p = 0; p < 128; ++p) {
        flags[p] = specialization.IsBound(p);
    }
    Serialization::WriteFlags(ar, flags);
    if (const auto& layout = specialization.fetch_layout) {
        // The decoder only tests this word for being nonzero; the size serves as a presence mark.
        // The fields follow one by one because the attribute list has no fixed size.
        WriteValue<u64>(ar, sizeof(Shader::FetchShaderLayout));
        WriteValue(ar, layout->size);
        WriteValue(ar, layout->vertex_offset_sgpr);
        WriteValue(ar, layout->instance_offset_sgpr);
        Serialization::WriteList<Shader::FetchAttribute>(ar, layout->attributes);
    } else {
        WriteValue<u64>(ar, 0);
    }
    // N is deduced for each list, so one lambda serves small_vectors of different inline capacity.
    // The inline capacity itself is not stored.
    const auto write_list =
        [&]<typename T, std::size_t N>(const boost::container::small_vector<T, N>& items) {
            Serialization::WriteList<T>(ar, std::span<const T>{items.data(), items.size()});
        };
    write_list(specialization.vertex_attributes);
    write_list(specialization.buffers);
    write_list(specialization.images);
    write_list(specialization.image_sizes);
    write_list(specialization.samplers);
    FieldWriter writer{ar};
    // InfoFields takes a mutable Info for the reader's sake. FieldWriter only reads through it, so
    // the cast modifies nothing.
    InfoFields(writer, const_cast<Shader::Info&>(info));
    Serialization::WriteList<u32>(ar, info.flatbuf);
    // A null walker forces the size to 0, which keeps the write below from reading through the
    // null address.
    const u64 code_size = info.srt_walker != nullptr ? info.srt_walker_size : 0;
    const WalkerRecord walker{reinterpret_cast<u64>(info.srt_walker), code_size,
                              info.flatbuf_size_dw, 0};
    WriteValue(ar, walker);
    if (code_size != 0) {
        ar.Write(reinterpret_cast<const void*>(info.srt_walker), code_size);
    }
    return ar.TakeData();
}

RecordStatus DecodeKeyRecord(std::vector<u8> bytes, const SavedStateLimits& limits,
                             KeyRecord& record) {
    Archive ar{std::move(bytes)};
    u32 version = 0;
    u32 kind = 0;
    // The version is compared before the kind is read, so a record from another layout is
    // OtherVersion whatever follows. One too short to hold the version is Damaged.
    if (!ReadValue(ar, version)) {
        return RecordStatus::Damaged;
    }
    if (version != KEY_RECORD_VERSION) {
        return RecordStatus::OtherVersion;
    }
    if (!ReadValue(ar, kind)) {
        return RecordStatus::Damaged;
    }
    record.compute = kind != 0;
    if (record.compute) {
        return ReadValue(ar, record.compute_key) ? RecordStatus::Ok : RecordStatus::Damaged;
    }
    GraphicsPipelineSavedState& saved = record.saved;
    // The chain stops at the first failed read, and a failed chain also skips ValidSavedState
    // below.
    const bool read = ReadValue(ar, record.key) && ReadSlots(ar, saved.vertex_attributes) &&
                      ReadSlots(ar, saved.vertex_bindings) && ReadSlots(ar, saved.divisors) &&
                      ReadValue(ar, saved.multisample) && ReadWords(ar, saved.tess_control_words) &&
                      ReadWords(ar, saved.tess_eval_words);
    if (!read || !ValidSavedState(saved, limits)) {
        // Never hand a damaged state on: the pointers in it may be anything.
        saved = GraphicsPipelineSavedState{};
        return RecordStatus::Damaged;
    }
    return RecordStatus::Ok;
}

RecordStatus DecodeMetaRecord(std::vector<u8> bytes, StoredStage& stage) {
    Archive ar{std::move(bytes)};
    u32 version = 0;
    u32 output_version = 0;
    if (!ReadValue(ar, version) || !ReadValue(ar, output_version)) {
        return RecordStatus::Damaged;
    }
    if (version != META_RECORD_VERSION || output_version != RECOMPILER_OUTPUT_VERSION) {
        return RecordStatus::OtherVersion;
    }
    Shader::StageSpecialization& specialization = stage.specialization;
    u64 name_key = 0;
    // Held as bytes until ValidRuntimeInfoImage has accepted it; only then is it copied over the
    // real object.
    std::array<u8, sizeof(Shader::RuntimeInfo)> runtime_image{};
    std::bitset<128> flags;
    u64 presence = 0;
    FieldReader reader{ar};
    reader.Check(ReadValue(ar, name_key) && ReadValue(ar, stage.permutation) &&
                 ReadValue(ar, specialization.bindings) && ReadValue(ar, runtime_image) &&
                 ValidRuntimeInfoImage(runtime_image) && Serialization::ReadFlags(ar, flags) &&
                 ReadValue(ar, presence));
    if (!reader.Ok()) {
        return RecordStatus::Damaged;
    }
    std::memcpy(static_cast<void*>(&specialization.runtime_info), runtime_image.data(),
                runtime_image.size());
    specialization.bound = {};
    for (u32 p = 0; p < 128; ++p) {
        // Packs the flags into 64-bit words. Flag 70 becomes bit 6 of word 1. The words are
        // cleared first because the bits are only ever added.
        specialization.bound[p / 64] |= u64{flags[p]} << (p % 64);
    }
    if (presence != 0) {
        Shader::FetchShaderLayout layout;
        std::vector<Shader::FetchAttribute> attributes;
        // A failure here does not return at once. It stays latched in the reader, the lists below
        // then read nothing, and the Ok test after them ends the decoding.
        reader.Check(ReadValue(ar, layout.size) && ReadValue(ar, layout.vertex_offset_sgpr) &&
                     ReadValue(ar, layout.instance_offset_sgpr) &&
                     Serialization::ReadList(ar, attributes) &&
                     attributes.size() <= MAX_SAVED_LIST);
        layout.attributes = std::move(attributes);
        specialization.fetch_layout = std::move(layout);
    } else {
        // Drops a layout that an earlier use of the same StoredStage may have left.
        specialization.fetch_layout.reset();
    }
    const auto read_list = [&]<typename T, std::size_t N>(
                               boost::container::small_vector<T, N>& items, std::size_t capacity) {
        std::vector<T> read;
        // `capacity` is the limit for the list's content, not the inline capacity N, beyond which
        // a small_vector would simply grow.
        reader.Check(reader.Ok() && Serialization::ReadList(ar, read) && read.size() <= capacity);
        items.assign(read.begin(), read.end());
    };
    read_list(specialization.vertex_attributes, MAX_SAVED_LIST);
    read_list(specialization.buffers, Shader::MAX_BUFFERS);
    read_list(specialization.images, Shader::MAX_IMAGES);
    read_list(specialization.image_sizes, Shader::MAX_FMASKS);
    read_list(specialization.samplers, Shader::MAX_SAMPLERS);
    if (!reader.Ok()) {
        return RecordStatus::Damaged;
    }
    Shader::Info& info = stage.info;
    InfoFields(reader, info);
    std::vector<u32> flatbuf;
    WalkerRecord walker{};
    reader.Check(reader.Ok() && Serialization::ReadList(ar, flatbuf) && ReadValue(ar, walker));
    // The flat buffer has to hold at least the user data dwords. Bounding the code size by the
    // bytes left keeps the resize below from allocating more than the record can fill.
    reader.Check(static_cast<u32>(info.stage) <= 6 && static_cast<u32>(info.logical_stage) <= 5 &&
                 walker.flatbuf_size_dw >= Shader::NUM_USER_DATA &&
                 walker.flatbuf_size_dw <= MAX_FLATBUF_DWORDS &&
                 flatbuf.size() <= MAX_FLATBUF_DWORDS && walker.code_size <= ar.Remaining());
    if (!reader.Ok()) {
        return RecordStatus::Damaged;
    }
    // Neither the user data view nor the guest address is stored, as both belong to the run that
    // wrote the record, so they are reset.
    info.user_data = {};
    info.pgm_base = 0;
    info.flatbuf = std::move(flatbuf);
    info.flatbuf_size_dw = walker.flatbuf_size_dw;
    info.srt_walker = nullptr;
    info.srt_walker_size = 0;
    stage.walker_code.resize(walker.code_size);
    if (!ar.Read(stage.walker_code.data(), stage.walker_code.size())) {
        return RecordStatus::Damaged;
    }
    specialization.info = nullptr;
    return RecordStatus::Ok;
}

bool RestoreWalker(Shader::Info& info, std::span<const u8> code) {
    // Cleared first, so a refused append leaves the Info without a walker rather than with an old
    // one.
    info.srt_walker = nullptr;
    info.srt_walker_size = 0;
    if (code.empty()) {
        return true;
    }
    Shader::Optimization::SrtWalkerCheck check;
    // `info.flatbuf_size_dw` must already hold the decoded value, because it is passed along as
    // the size for the append's checks.
    const Shader::SrtWalker walker =
        Shader::Optimization::GetWalkerCodeArea().Append(code, info.flatbuf_size_dw, check);
    if (walker == nullptr) {
        return false;
    }
    info.srt_walker = walker;
    // EncodeMetaRecord relies on this size to copy the code out again.
    info.srt_walker_size = code.size();
    return true;
}

bool ValidSpirv(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    // The validator's messages are discarded; callers use only the verdict.
    tools.SetMessageConsumer(
        [](spv_message_level_t, const char*, const spv_position_t&, const char*) {});
    // An empty span counts as invalid, so callers for whom an absent module is fine test for that
    // first.
    return !words.empty() && tools.Validate(words.data(), words.size());
}

void DiskCacheRecords::WriteShaderMeta(const Shader::StageSpecialization& specialization,
                                       u64 name_key, u64 permutation) {
    if (!Storage::CacheStorage::Instance().IsReady() || specialization.info == nullptr) {
        return;
    }
    Storage::WriteVector(Storage::BlobType::Meta, MetaRecordName(name_key),
                         EncodeMetaRecord(specialization, name_key, permutation));
}

// The stage is ignored: hash and permutation identify the module. Storage::WriteSpirv takes the
// words first, unlike this method.
void DiskCacheRecords::WriteSpirv(Shader::HwStage, u64 hash, u64 permutation,
                                  std::span<const u32> words) {
    Storage::WriteSpirv(words, hash, permutation);
}

void DiskCacheRecords::WriteComputeKey(u64 compute_key) {
    if (!Storage::CacheStorage::Instance().IsReady()) {
        return;
    }
    Storage::WriteVector(Storage::BlobType::Key, ComputeKeyRecordName(compute_key),
                         EncodeComputeKeyRecord(compute_key));
}

void DiskCacheRecords::WriteGraphicsKey(const GraphicsPipelineKey& key, u64 key_hash,
                                        const GraphicsPipelineSavedState& saved) {
    if (!Storage::CacheStorage::Instance().IsReady()) {
        return;
    }
    // The hash only names the record; the full key is stored inside it.
    Storage::WriteVector(Storage::BlobType::Key, GraphicsKeyRecordName(key_hash),
                         EncodeGraphicsKeyRecord(key, saved));
}

bool DiskCacheRecords::HasShaderMeta(u64 name_key) {
    const Storage::CacheStorage& storage = Storage::CacheStorage::Instance();
    if (!storage.IsReady()) {
        return false;
    }
    // With the error_code overload a file system error reads as "not there" instead of throwing.
    std::error_code error;
    return std::filesystem::exists(
        storage.BlobPath(Storage::BlobType::Meta, MetaRecordName(name_key)), error);
}

// The vector stays empty if ReadVector adds nothing, and DecodeMetaRecord reports an empty record
// as Damaged.
std::vector<u8> DiskCacheRecords::ReadShaderMeta(u64 name_key) {
    std::vector<u8> bytes;
    Storage::ReadVector(Storage::BlobType::Meta, MetaRecordName(name_key), bytes);
    return bytes;
}

} // namespace Vulkan
