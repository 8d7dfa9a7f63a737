#pragma once

// The pipeline cache's records on disk: the key record of a graphics or compute pipeline, the meta
// record of one compiled permutation of a guest shader, and the SPIR-V of that permutation. A
// record is a private format of one build (parts are in-memory images); its leading versions
// reject records of another layout, and the profile check clears caches of another host.
//
// Cache files are untrusted input. Decoding checks every count against its capacity and every
// value a driver or the walker code area would otherwise take unchecked; a record that fails is
// Damaged and its pipeline is not loaded. Nothing decoded here reaches Vulkan or runs as code
// before these checks.
//
// Threads: encoders and decoders are pure functions of their arguments (any thread).
// RestoreWalker appends to the process's walker code area under its lock.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_specialization.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"

namespace Vulkan {

/// First word of every key record.
inline constexpr u32 KEY_RECORD_VERSION = 6;
/// First word of every meta record: the layout of the record itself.
inline constexpr u32 META_RECORD_VERSION = 8;
/// Second word of every meta record: the recompiler's output. Raise it whenever the SPIR-V the
/// recompiler emits for the same guest code and specialization changes, so that stored modules
/// of an older recompiler are not loaded (a test pins the output of fixture shaders to it).
inline constexpr u32 RECOMPILER_OUTPUT_VERSION = 8;

/// Size of a compute key record and of a graphics key record without generated stages.
inline constexpr std::size_t COMPUTE_KEY_RECORD_SIZE = 16;
inline constexpr std::size_t GRAPHICS_KEY_RECORD_BASE_SIZE = 1592;

/// Record file names (before the extension of their blob kind).
std::string GraphicsKeyRecordName(u64 key_hash);
std::string ComputeKeyRecordName(u64 compute_key);
std::string MetaRecordName(u64 name_key);
std::string SpirvRecordName(u64 program_hash, u64 permutation);

std::vector<u8> EncodeGraphicsKeyRecord(const GraphicsPipelineKey& key,
                                        const GraphicsPipelineSavedState& saved);
std::vector<u8> EncodeComputeKeyRecord(u64 compute_key);
/// The meta record of permutation `permutation` of the program whose Info is
/// `specialization.info` (which must be set). The walker's code is read from the Info's walker.
std::vector<u8> EncodeMetaRecord(const Shader::StageSpecialization& specialization, u64 name_key,
                                 u64 permutation);

enum class RecordStatus {
    Ok,
    OtherVersion, ///< a record of another layout or recompiler: skipped without a message
    Damaged,      ///< truncated, or a value outside what this build writes
};

/// What a stored saved state must respect on this device.
struct SavedStateLimits {
    u32 max_vertex_stride = 2048; ///< maxVertexInputBindingStride
    u32 sample_counts = 0x7F;     ///< VkSampleCountFlags the device renders with
    bool divisors = false;        ///< vertexAttributeInstanceRateDivisor
    bool zero_divisor = false;    ///< vertexAttributeInstanceRateZeroDivisor
    u32 max_divisor = 0;          ///< maxVertexAttribDivisor
};

struct KeyRecord {
    bool compute = false;
    GraphicsPipelineKey key{};
    u64 compute_key = 0;
    GraphicsPipelineSavedState saved{};
};

/// Decodes a key record (both kinds; every kind other than 0 is compute). A graphics record's
/// saved state is checked against `limits` and its word lists with the SPIR-V validator.
RecordStatus DecodeKeyRecord(std::vector<u8> bytes, const SavedStateLimits& limits,
                             KeyRecord& record);

/// A decoded meta record. `info` has no user data and no walker yet (RestoreWalker installs the
/// stored code); `specialization.info` is null until the caller points it at its program.
struct StoredStage {
    Shader::Info info;
    Shader::StageSpecialization specialization;
    u64 permutation = 0;
    std::vector<u8> walker_code;
};

RecordStatus DecodeMetaRecord(std::vector<u8> bytes, StoredStage& stage);

/// Appends the stored walker code to the process's walker code area through its checked append
/// (only the walker's own templates, stores within the flat buffer) and sets `info.srt_walker`.
/// True without code; false when the code was refused or the area is full: the stage must not
/// be loaded.
bool RestoreWalker(Shader::Info& info, std::span<const u8> code);

/// Whether `words` is a valid SPIR-V module for Vulkan 1.3 (the spirv-tools validator in process).
bool ValidSpirv(std::span<const u32> words);

/// Writes the records through the process's cache storage; each call does nothing while the
/// storage is not ready. Any thread.
class DiskCacheRecords final : public CacheRecordWriter {
public:
    void WriteShaderMeta(const Shader::StageSpecialization& specialization, u64 name_key,
                         u64 permutation) override;
    void WriteSpirv(Shader::HwStage stage, u64 hash, u64 permutation,
                    std::span<const u32> words) override;
    void WriteComputeKey(u64 compute_key) override;
    void WriteGraphicsKey(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipelineSavedState& saved) override;
    bool HasShaderMeta(u64 name_key) override;
    std::vector<u8> ReadShaderMeta(u64 name_key) override;
};

} // namespace Vulkan
