#pragma once

// Vulkan::Pipeline: the base of graphics and compute pipelines. It owns the pipeline, its layout
// and its one descriptor-set layout, remembers the recompiled stages it was built from, and binds
// a draw's or dispatch's resources: the push-constant block, then the descriptor writes, as push
// descriptors or through a set from the descriptor heap.
//
// Threads: built on a pipeline-cache compile thread; afterwards read only, except that binds run
// on the thread recording for the scheduler.

#include <span>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline/descriptor_set_layout.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct Profile;
struct PushData;
} // namespace Shader

namespace Vulkan {

class DescriptorHeap;
class Instance;
class Scheduler;

class Pipeline {
public:
    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, bool is_compute);
    /// Destroys the descriptor-set layout, then the pipeline layout, then the pipeline.
    virtual ~Pipeline();

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    /// The pipeline's name in object names: PipelineDebugName of its stages.
    std::string BuildDebugName() const;

    /// Pushes the 120-byte `push_data` (stages of the bind point, offset 0), then, unless `writes`
    /// is empty, the descriptor writes: as push descriptors for set 0, or on the heap path with
    /// every write's destination set replaced by a fresh set from the heap, updated at once and
    /// bound at set 0. The writes carry the binding numbers and types of the layout, and no
    /// extension structures. In deferred recording the command owns copies of everything it
    /// points at, so the caller may reuse its vectors and info arrays as soon as this returns.
    void BindResources(std::span<vk::WriteDescriptorSet> writes,
                       const Shader::PushData& push_data) const;

    vk::Pipeline Handle() const { return *pipeline; }
    vk::PipelineLayout GetLayout() const { return *pipeline_layout; }
    vk::DescriptorSetLayout GetDescriptorSetLayout() const { return *desc_set_layout; }
    const StageInfos& GetStages() const { return stages; }
    /// Points the pipeline at the stage infos it is bound with (a pipeline built from copies of
    /// them gets the originals when it is handed over).
    void SetStages(const StageInfos& infos) { stages = infos; }
    bool UsesPushDescriptors() const { return uses_push_descriptors; }
    bool IsCompute() const { return is_compute; }
    /// VK_SUCCESS, or the failure of a rebuild from the disk cache (the object then holds no
    /// pipeline).
    VkResult BuildResult() const { return build_result; }

protected:
    /// A Vulkan object of the build could not be created: a live build (`from_cache` false)
    /// stops the process; a rebuild from the disk cache logs it and keeps `result`, so that a
    /// stale or damaged record cannot end the process.
    void BuildFailed(bool from_cache, VkResult result, std::string_view what);
    /// Plans and creates the descriptor-set layout of `stages`, recording whether push
    /// descriptors are used. `kind` names the pipeline kind in the failure message.
    void BuildDescriptorSetLayout(const ImageSharpReader& sharp_reader, std::string_view kind);
    /// Creates the pipeline layout: the descriptor-set layout and the 120-byte push block for the
    /// stages of the bind point, named "<kind> PipelineLayout <debug_name>". The result of the
    /// creation; the layout is stored only on success.
    VkResult CreatePipelineLayout(std::string_view kind, const std::string& debug_name);

    const Instance* instance;
    Scheduler* scheduler;
    DescriptorHeap* desc_heap;
    const Shader::Profile* profile; ///< the pipeline cache's host profile
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_set_layout;
    StageInfos stages{};
    bool uses_push_descriptors = false;
    bool is_compute = false;
    VkResult build_result = VK_SUCCESS;

private:
    /// The writes a push-descriptor command reads: copied with their arrays into the current
    /// record chunk when recording is deferred, the caller's own when it is direct.
    const vk::WriteDescriptorSet* PushedWrites(
        std::span<const vk::WriteDescriptorSet> writes) const;
};

} // namespace Vulkan
