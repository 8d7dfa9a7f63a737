#pragma once

// What the draw-preparation workers ask of the pipeline cache and of the rasterizer's descriptor
// reading, as two narrow interfaces: the pipeline cache's graphics-key refresh for a worker's
// private register file (with the worker's stage and program tables), and the descriptor reads
// of the draw-time binding code. The renderer implements them over its own objects; tests give
// deterministic fakes.

#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/image_sharp_reader.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"

namespace AmdGpu {
struct RegisterFile;
}

namespace Vulkan {

/// One active shader stage of a draw, as the key refresh lists it for a worker.
struct PreparationStageEntry {
    u64 program_key{}; ///< identifies the pipeline cache's program object
    u64 program_hash{};
    u32 hw_stage{};             ///< Shader::HwStage
    u64 flat_buffer_base{};     ///< base address of the stage's flat buffer
    std::vector<u32> user_data; ///< the user-data dwords the program reads (descriptor locations
                                ///< index this list)
    u32 variant_index{};
};

/// A worker's stage table: the count is reset by the worker before every draw.
struct PreparationStageTable {
    static constexpr u32 MaxStages = 6;
    std::array<PreparationStageEntry, MaxStages> entries{};
    u32 count{};
    /// Set by the key refresh when it has counted the failure itself ("no program", "fault",
    /// "no variant"); the draw cannot be prepared.
    bool failure_counted{};
};

/// What the key refresh keeps per program for a worker: the program's translation record,
/// owned by the pipeline cache and valid while it lives.
struct PreparationProgram {
    const Shader::Info* info{};
};
using PreparationProgramTable = std::unordered_map<u64, PreparationProgram>;

/// The key-building context of one worker: refers to its register file and tables.
struct DrawKeyContext {
    const AmdGpu::RegisterFile* regs{};
    GraphicsPipelineKey key{};
    PreparationStageTable* stages{};
    PreparationProgramTable* programs{};
    /// The vertex shader's record and fetch-shader layout (none without a fetch shader).
    const Shader::Info* vs_info{};
    std::optional<Shader::FetchShaderLayout> fetch_shader;
    /// The key builder's own state for this context, kept here by the builder that made it (its
    /// `builder_id`) so that a refresh finds it without a look-up; zero and null before.
    u64 builder_id{};
    void* builder_state{};
};

/// Register ranges [first, end).
using RegisterRanges = std::span<const std::pair<u32, u32>>;

/// The pipeline cache's key refresh as the workers use it. Called concurrently by every worker,
/// each on its own context.
class DrawKeyBuilder {
public:
    virtual ~DrawKeyBuilder() = default;
    /// The registers the key refresh reads, with those its stage lookups read (the stages' user
    /// data among them): two register files equal over these give the same key, stage table and
    /// program table entries, whatever the other registers hold.
    virtual RegisterRanges RegistersRead() const = 0;
    /// Fills the context's key from its register file and, with a stage table attached, lists
    /// the draw's stages and keeps their programs in the program table. False when no key can be
    /// built for the state.
    virtual bool RefreshGraphicsKey(DrawKeyContext& context) = 0;
};

/// The rasterizer's descriptor reads, made by a worker ahead of the draw. Each read sees the
/// stage's recorded user data through the calling thread's compiler snapshot (the worker lists
/// the stage's Info there while it resolves it). Called concurrently by every worker.
class PreparationDescriptorReader : public ImageSharpReader {
public:
    /// The V# bound for `buffer` of `info`: each dword stored or read from the bound data; the
    /// null buffer {1, 0, 0, 0} when a dword cannot be located.
    virtual std::array<u32, 4> ReadBufferSharp(const Shader::BufferResource& buffer,
                                               const Shader::Info& info) const = 0;
    /// The V# of a fetch attribute of the vertex shader `info`.
    virtual Shader::FetchSharp GetSharp(const Shader::FetchAttribute& attribute,
                                        const Shader::Info& info) const = 0;
};

/// The reads of the shader translator's own descriptor rules (Shader::ReadImageSharp,
/// Shader::ReadBufferSharp, Shader::GetSharp).
class ShaderDescriptorReader final : public PreparationDescriptorReader {
public:
    std::array<u32, 8> ReadImageSharp(const Shader::ImageResource& image,
                                      const Shader::Info& info) const override;
    std::array<u32, 4> ReadBufferSharp(const Shader::BufferResource& buffer,
                                       const Shader::Info& info) const override;
    Shader::FetchSharp GetSharp(const Shader::FetchAttribute& attribute,
                                const Shader::Info& info) const override;
};

} // namespace Vulkan
