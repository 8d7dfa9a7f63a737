// CPU time per draw from a PM4 draw packet to its recorded Vulkan command, in three scenes of
// 10,000 draws each, run through the command processor with the real rasterizer, caches and
// scheduler (record thread on, and the draw pipe and the draw-preparation threads as the machine
// gets them):
// - identical draws: one pipeline, nothing changing between draws (the caches' best case);
// - the pipeline changing every draw: the pixel shader alternates between two programs;
// - vertex buffers and textures changing every draw: a vertex shader that fetches its corners from
//   a guest vertex buffer and a pixel shader that samples a guest texture, with the V# table and
//   the T# alternating between two of each.
// Our figure is the CPU time of every thread of ours (the command processor, the draw pipe's
// record thread, the draw-preparation scanner and workers, the scheduler's record thread and its
// priority runner: every thread the program names "zq:" or "Corvane:"), read from each thread's
// CPU clock, so the Vulkan driver's own threads and the benchmark's submitting thread do not
// count; the report names the threads left out. The reference for each scene is a native
// recording of the Vulkan commands our recording made for that scene (pipeline binds, push
// descriptors, push constants, dynamic state, vertex and index buffers, rendering begin and end,
// the draws), captured once through the dispatcher with copies of everything they point at and
// replayed into a command buffer of its own, timed by the recording thread's CPU clock. The two
// sides alternate within every iteration (our run, then five native replays, of which the median
// counts), so each median pair is taken under the same load; Vulkan calls of the draw path that the
// capture does not copy are counted and printed, so a reference short of our commands shows. The
// scheduler's record thread is split into executing chunks, spinning for work and the rest (its
// hand-over and sleeps), beside the native replay of what it executed. Then the command-processor
// thread's own time per draw with the draw pipe on against the direct road for the identical draws.
// On lavapipe, with the C allocator set up as the program sets it up.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/allocator_setup.h"
#include "common/path_util.h"
#include "core/memory/guest_access.h"
#include "core/platform.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/guest_window.h"
#include "support/vulkan_bench.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/guest_shader.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 7;
/// Native replays of the captured commands after each of our runs; the median one counts, so a
/// replay that met a burst of page faults or a busy sibling thread does not.
constexpr int kNativeReplays = 5;
constexpr u32 kDraws = 10000;
constexpr u64 kGuestBase = 0x800000000;
constexpr u64 kGuestBytes = 32ull << 20;
constexpr u64 kTarget = kGuestBase + (1ull << 20);
constexpr u64 kTextures = kGuestBase + (4ull << 20); ///< two 64x64 RGBA8 textures
constexpr u64 kTextureStride = 0x10000;
constexpr u64 kVs = kGuestBase + (20ull << 20);
constexpr u64 kPs = kVs + 0x1000;
constexpr u64 kOtherPs = kVs + 0x2000;
constexpr u64 kTexturedVs = kVs + 0x3000;
constexpr u64 kTexturedPs = kVs + 0x4000;
constexpr u64 kFetch = kVs + 0x5000;
constexpr u64 kVertexData = kVs + 0x6000;  ///< two triangles' corners, kTableStride apart
constexpr u64 kSharpTables = kVs + 0x6400; ///< two V# tables, kTableStride apart
constexpr u64 kTableStride = 0x100;
constexpr u32 kSize = 64;

Vulkan::Instance* g_instance = nullptr;

constexpr const char* kVertexShader = R"(s_mov_b32 vcc_hi, 0x1234
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

constexpr const char* kPixelShader = R"(s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v0, 1.0
exp mrt0 v0, v0, v0, v0 done vm
s_endpgm
)";

constexpr const char* kOtherPixelShader = R"(s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v0, 0.5
exp mrt0 v0, v0, v0, v0 done vm
s_endpgm
)";

// The fetch shader of the textured scene: the V# from the table at s[2:3], the vertex's corner
// into v[4:5].
constexpr const char* kFetchShader = R"(s_load_dwordx4 s[8:11], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// The fetched corner as the position and as parameter 0.
constexpr const char* kTexturedVertexShader = R"(s_mov_b32 vcc_hi, 0x1234
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v8, 0
v_mov_b32 v9, 1.0
exp pos0 v4, v5, v8, v9 done
exp param0 v4, v5, v8, v9
s_endpgm
)";

// The texel at parameter 0 through the T# in s[0:7] and the S# in s[8:11].
constexpr const char* kTexturedPixelShader = R"(s_mov_b32 vcc_hi, 0x1234
s_mov_b32 m0, s12
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v6, v7 done vm
s_endpgm
)";

enum class Scene { Identical, PipelineChanging, ResourcesChanging };

u32 Low(u64 value) {
    return static_cast<u32>(value);
}
u32 High(u64 value) {
    return static_cast<u32>(value >> 32);
}

/// The T# of texture `which` (0 or 1): 64x64, 8_8_8_8 unorm, linear, 2D.
std::array<u32, 8> TextureSharp(u32 which) {
    const u64 base = (kTextures + which * kTextureStride) >> 8;
    return {Low(base),
            High(base) | (10u << 20),
            (kSize - 1) | ((kSize - 1) << 14),
            0xFACu | (8u << 20) | (9u << 28),
            (kSize - 1) << 13,
            0,
            0,
            0};
}

/// The CPU clock of the thread with kernel id `tid` (a per-thread scheduler clock).
clockid_t ThreadClock(pid_t tid) {
    return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
}

f64 ClockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

/// Whether a thread is one of ours: the program names every thread it starts "zq:..." or
/// "Corvane:..."; the Vulkan driver's threads have names of their own, and the benchmark's main
/// thread, which only submits and waits as the game would, keeps the program's name.
bool IsOurThread(const std::string& name) {
    return name.starts_with("zq:") || name.starts_with("Corvane:");
}

/// One of our threads at one moment: its name with a trailing index dropped (the preparation
/// workers "zq:DrawPrep0".. count as one group "zq:DrawPrep*"), its CPU seconds and the times it
/// gave up the processor of its own accord (went to sleep).
struct ThreadSample {
    std::string group;
    f64 seconds = 0;
    u64 sleeps = 0;
};
using ThreadTimes = std::map<pid_t, ThreadSample>;

std::mutex g_uncounted_mutex;
std::set<std::string> g_uncounted; ///< names of the threads left out

std::string ThreadGroup(std::string name) {
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') {
        --end;
    }
    if (end != name.size()) {
        name.resize(end);
        name += '*';
    }
    return name;
}

/// The voluntary context switches of a thread, from its status file.
u64 VoluntarySwitches(const std::filesystem::path& task) {
    std::ifstream status{task / "status"};
    std::string line;
    constexpr std::string_view key = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
        if (line.starts_with(key)) {
            return std::stoull(line.substr(key.size()));
        }
    }
    return 0;
}

ThreadTimes SampleOurThreads() {
    ThreadTimes times;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{entry.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        if (IsOurThread(name)) {
            times[tid] = {ThreadGroup(name), ClockSeconds(ThreadClock(tid)),
                          VoluntarySwitches(entry.path())};
        } else if (tid != getpid()) {
            std::scoped_lock lock{g_uncounted_mutex};
            g_uncounted.insert(name);
        }
    }
    return times;
}

/// What each group of our threads spent between two samples; a thread that started in between
/// counts whole.
struct GroupTotals {
    f64 seconds = 0;
    u64 sleeps = 0;
};
using ThreadSplit = std::map<std::string, GroupTotals>;

void AddSplit(const ThreadTimes& before, const ThreadTimes& after, ThreadSplit& split) {
    for (const auto& [tid, sample] : after) {
        const auto it = before.find(tid);
        GroupTotals& group = split[sample.group];
        group.seconds += sample.seconds - (it != before.end() ? it->second.seconds : 0.0);
        group.sleeps += sample.sleeps - (it != before.end() ? it->second.sleeps : 0);
    }
}

f64 TotalSeconds(const ThreadSplit& split) {
    f64 total = 0;
    for (const auto& [group, totals] : split) {
        total += totals.seconds;
    }
    return total;
}

/// The counters of the per-thread split: "ns <group>" and "sleeps <group>", per draw and per
/// 1,000 draws.
constexpr std::string_view kNsCounter = "ns ";
constexpr std::string_view kSleepsCounter = "sleeps ";
constexpr std::string_view kPreparedCounter = "prepared ";
/// Every group any scene saw, for the report.
std::set<std::string> g_thread_groups;

/// The registers the scene starts from: the 64x64 target, viewport and scissors, the shaders and,
/// for the textured scene, its inputs.
std::vector<u32> SetupStream(Scene scene) {
    TestSupport::Pm4Builder b;
    const auto context = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetShReg(reg - 0x2C00, values);
    };
    context(0xA318, {static_cast<u32>(kTarget >> 8), 7, 63, 0, 10u << 2, 8});
    context(0xA08E, {0xF, 0xF});
    context(0xA202, {1u << 4 | 0xCCu << 16});
    context(0xA10F,
            {std::bit_cast<u32>(32.0f), std::bit_cast<u32>(32.0f), std::bit_cast<u32>(32.0f),
             std::bit_cast<u32>(32.0f), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)});
    context(0xA206, {0x3F});
    context(0xA204, {1u << 19});
    context(0xA00C, {0, 64 | 64 << 16});
    context(0xA081, {1u << 31, 64 | 64 << 16});
    context(0xA090, {0, 64 | 64 << 16});
    context(0xA1B3, {2, 2});
    context(0xA1C5, {9});
    if (scene != Scene::ResourcesChanging) {
        sh(0x2C08, {Low(kPs >> 8), Low(kPs >> 40), 1, 0});
        sh(0x2C48, {Low(kVs >> 8), Low(kVs >> 40), 1, 0});
    } else {
        const std::array<u32, 8> t = TextureSharp(0);
        // T#, then the S# (nearest, clamp), in the pixel shader's user data.
        sh(0x2C0C, {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], 2 | 2 << 3 | 2 << 6, 0, 0, 0});
        sh(0x2C08, {Low(kTexturedPs >> 8), Low(kTexturedPs >> 40), 2, 12u << 1});
        context(0xA191, {0});
        context(0xA1B6, {1});
        context(0xA1B1, {0});
        // The V# table at s[2:3], the fetch shader at s[4:5].
        sh(0x2C4C, {0, 0, Low(kSharpTables), High(kSharpTables), Low(kFetch), High(kFetch)});
        sh(0x2C48, {Low(kTexturedVs >> 8), Low(kTexturedVs >> 40), 2, 6u << 1});
    }
    b.SetUconfigReg(0xC242 - 0xC000, {4});
    return b.Dwords();
}

/// The scene's draws, with what changes before each.
std::vector<u32> DrawStream(Scene scene) {
    TestSupport::Pm4Builder b;
    for (u32 i = 0; i < kDraws; ++i) {
        const u32 which = i % 2;
        if (scene == Scene::PipelineChanging) {
            const u64 ps = which != 0 ? kOtherPs : kPs;
            b.SetShReg(0x2C08 - 0x2C00, {Low(ps >> 8), Low(ps >> 40)});
        } else if (scene == Scene::ResourcesChanging) {
            const u64 table = kSharpTables + which * kTableStride;
            b.SetShReg(0x2C4E - 0x2C00, {Low(table), High(table)});
            const std::array<u32, 8> t = TextureSharp(which);
            b.SetShReg(0x2C0C - 0x2C00, {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
        }
        b.DrawIndexAuto(3);
    }
    return b.Dwords();
}

/// The command processor and the rasterizer with its caches.
struct Gpu {
    Gpu()
        : scheduler{*g_instance, true}, runtime{*g_instance, scheduler},
          liverpool{std::make_unique<AmdGpu::Liverpool>()},
          rasterizer{std::make_unique<Vulkan::Rasterizer>(*g_instance, scheduler, runtime,
                                                          liverpool.get())} {
        Platform::IrqController::Instance().Register(
            Platform::InterruptId::GpuIdle, [this](Platform::InterruptId) { ++idle; },
            reinterpret_cast<u64>(this));
    }
    ~Gpu() {
        rasterizer.reset();
        liverpool.reset();
        Platform::IrqController::Instance().Unregister(Platform::InterruptId::GpuIdle,
                                                       reinterpret_cast<u64>(this));
        scheduler.Finish();
    }
    /// Runs `stream` to the end of its batch.
    void Run(const std::vector<u32>& stream) {
        const int before = idle.load();
        liverpool->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()),
                                  static_cast<u32>(stream.size()), 0, 0);
        while (liverpool->pending_submissions.load() != 0 || idle.load() <= before) {
            std::this_thread::sleep_for(std::chrono::microseconds{50});
        }
    }
    /// Runs `stream` and waits until the record thread has executed all it recorded.
    void RunRecorded(const std::vector<u32>& stream) {
        Run(stream);
        liverpool->SendCommand<true>([&] { scheduler.WaitRecorderIdle(); });
    }
    /// Sets the scene's registers up and runs its draws twice: the pipelines are built and the
    /// targets, textures and buffers found.
    void Warm(Scene scene, const std::vector<u32>& draws) {
        Run(SetupStream(scene));
        for (int round = 0; round < 2; ++round) {
            Run(draws);
            scheduler.Finish();
        }
    }

    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::atomic<int> idle{0};
};

bool PrepareGuest() {
    static const bool ready = [] {
        if (!Bench::MapGuestWindow(kGuestBase, kGuestBytes)) {
            return false;
        }
        const std::filesystem::path user =
            std::filesystem::temp_directory_path() / ("zq_bench_draws_" + std::to_string(getpid()));
        std::filesystem::create_directories(user);
        setenv("ZQ_GPU_USER_DIR", user.c_str(), 1);
        if (!Common::InitUserPaths()) {
            return false;
        }
        using Shader::RecompilerTest::AssembleGcn;
        const std::vector<u32> fetch = AssembleGcn(kFetchShader);
        bool placed =
            TestSupport::PlaceGuestShader(kVs, AssembleGcn(kVertexShader), 0xBE7C'0001) &&
            TestSupport::PlaceGuestShader(kPs, AssembleGcn(kPixelShader), 0xBE7C'0002) &&
            TestSupport::PlaceGuestShader(kOtherPs, AssembleGcn(kOtherPixelShader), 0xBE7C'0003) &&
            TestSupport::PlaceGuestShader(kTexturedVs, AssembleGcn(kTexturedVertexShader),
                                          0xBE7C'0004) &&
            TestSupport::PlaceGuestShader(kTexturedPs, AssembleGcn(kTexturedPixelShader),
                                          0xBE7C'0005) &&
            GuestMemory::Write(kFetch, fetch.data(), fetch.size() * 4);
        for (u32 which = 0; which < 2 && placed; ++which) {
            // Corners of a triangle over the target's upper-left (or lower-right) half, and the V#
            // of the three 8-byte records (32_32 float).
            const f32 sign = which == 0 ? 1.0f : -1.0f;
            const std::array<f32, 6> corners{-sign, -sign, sign, -sign, -sign, sign};
            const u64 data = kVertexData + which * kTableStride;
            const std::array<u32, 4> vsharp{Low(data), High(data) | (8u << 16), 3,
                                            (11u << 15) | (7u << 12) | 0xFAC};
            std::vector<u32> texels(kSize * kSize, which == 0 ? 0xFF336699u : 0xFF996633u);
            placed = GuestMemory::Write(data, corners.data(), sizeof(corners)) &&
                     GuestMemory::Write(kSharpTables + which * kTableStride, vsharp.data(),
                                        sizeof(vsharp)) &&
                     GuestMemory::Write(kTextures + which * kTextureStride, texels.data(),
                                        texels.size() * 4);
        }
        return placed;
    }();
    return ready;
}

/// The draw-path commands our recording makes, captured through the dispatcher with copies of
/// everything they point at, and replayed as a native program records them.
class CommandCapture {
public:
    /// Replays every captured command into `cmd`, closing a rendering pass left open.
    void Replay(VkCommandBuffer cmd) const {
        for (const auto& command : commands) {
            command(cmd);
        }
        if (open_passes > 0) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndRendering(cmd);
        }
    }
    std::size_t Size() const { return commands.size(); }

    std::vector<std::function<void(VkCommandBuffer)>> commands;
    int open_passes = 0;
};

CommandCapture* g_capture = nullptr;

struct OriginalCommands {
    PFN_vkCmdBindPipeline bind_pipeline;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor_set;
    PFN_vkCmdPushConstants push_constants;
    PFN_vkCmdSetViewportWithCount set_viewport;
    PFN_vkCmdSetScissorWithCount set_scissor;
    PFN_vkCmdBindVertexBuffers bind_vertex_buffers;
    PFN_vkCmdBindVertexBuffers2 bind_vertex_buffers2;
    PFN_vkCmdBindIndexBuffer bind_index_buffer;
    PFN_vkCmdSetVertexInputEXT set_vertex_input;
    PFN_vkCmdBeginRendering begin_rendering;
    PFN_vkCmdEndRendering end_rendering;
    PFN_vkCmdDraw draw;
    PFN_vkCmdDrawIndexed draw_indexed;
} g_originals;

template <typename T>
std::vector<T> Copy(const T* items, u32 count) {
    return items != nullptr ? std::vector<T>(items, items + count) : std::vector<T>{};
}

template <typename T>
const T* OrNull(const std::vector<T>& items) {
    return items.empty() ? nullptr : items.data();
}

void CaptureBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
    g_capture->commands.emplace_back([=](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline(c, point, pipeline);
    });
    g_originals.bind_pipeline(cmd, point, pipeline);
}

/// One push-descriptor call with its own copies of the writes and their descriptor arrays.
struct PushedSet {
    VkPipelineBindPoint point{};
    VkPipelineLayout layout{};
    u32 set{};
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<std::vector<VkDescriptorBufferInfo>> buffers;
    std::vector<std::vector<VkDescriptorImageInfo>> images;
    std::vector<std::vector<VkBufferView>> views;
};

void CapturePushDescriptorSet(VkCommandBuffer cmd, VkPipelineBindPoint point,
                              VkPipelineLayout layout, u32 set, u32 count,
                              const VkWriteDescriptorSet* writes) {
    auto pushed = std::make_shared<PushedSet>();
    pushed->point = point;
    pushed->layout = layout;
    pushed->set = set;
    pushed->writes.assign(writes, writes + count);
    pushed->buffers.resize(count);
    pushed->images.resize(count);
    pushed->views.resize(count);
    for (u32 i = 0; i < count; ++i) {
        VkWriteDescriptorSet& write = pushed->writes[i];
        write.pNext = nullptr;
        pushed->buffers[i] = Copy(write.pBufferInfo, write.descriptorCount);
        pushed->images[i] = Copy(write.pImageInfo, write.descriptorCount);
        pushed->views[i] = Copy(write.pTexelBufferView, write.descriptorCount);
        write.pBufferInfo = OrNull(pushed->buffers[i]);
        write.pImageInfo = OrNull(pushed->images[i]);
        write.pTexelBufferView = OrNull(pushed->views[i]);
    }
    g_capture->commands.emplace_back([pushed](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR(
            c, pushed->point, pushed->layout, pushed->set, static_cast<u32>(pushed->writes.size()),
            pushed->writes.data());
    });
    g_originals.push_descriptor_set(cmd, point, layout, set, count, writes);
}

void CapturePushConstants(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                          u32 offset, u32 size, const void* values) {
    const u8* bytes = static_cast<const u8*>(values);
    g_capture->commands.emplace_back(
        [=, data = std::vector<u8>(bytes, bytes + size)](VkCommandBuffer c) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants(c, layout, stages, offset, size,
                                                             data.data());
        });
    g_originals.push_constants(cmd, layout, stages, offset, size, values);
}

void CaptureSetViewport(VkCommandBuffer cmd, u32 count, const VkViewport* viewports) {
    g_capture->commands.emplace_back([items = Copy(viewports, count)](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetViewportWithCount(c, static_cast<u32>(items.size()),
                                                                items.data());
    });
    g_originals.set_viewport(cmd, count, viewports);
}

void CaptureSetScissor(VkCommandBuffer cmd, u32 count, const VkRect2D* scissors) {
    g_capture->commands.emplace_back([items = Copy(scissors, count)](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetScissorWithCount(c, static_cast<u32>(items.size()),
                                                               items.data());
    });
    g_originals.set_scissor(cmd, count, scissors);
}

void CaptureBindVertexBuffers(VkCommandBuffer cmd, u32 first, u32 count, const VkBuffer* buffers,
                              const VkDeviceSize* offsets) {
    g_capture->commands.emplace_back([=, b = Copy(buffers, count),
                                      o = Copy(offsets, count)](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindVertexBuffers(c, first, count, b.data(), o.data());
    });
    g_originals.bind_vertex_buffers(cmd, first, count, buffers, offsets);
}

void CaptureBindVertexBuffers2(VkCommandBuffer cmd, u32 first, u32 count, const VkBuffer* buffers,
                               const VkDeviceSize* offsets, const VkDeviceSize* sizes,
                               const VkDeviceSize* strides) {
    g_capture->commands.emplace_back([=, b = Copy(buffers, count), o = Copy(offsets, count),
                                      s = Copy(sizes, count),
                                      t = Copy(strides, count)](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindVertexBuffers2(c, first, count, b.data(), o.data(),
                                                              OrNull(s), OrNull(t));
    });
    g_originals.bind_vertex_buffers2(cmd, first, count, buffers, offsets, sizes, strides);
}

void CaptureBindIndexBuffer(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset,
                            VkIndexType type) {
    g_capture->commands.emplace_back([=](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindIndexBuffer(c, buffer, offset, type);
    });
    g_originals.bind_index_buffer(cmd, buffer, offset, type);
}

void CaptureSetVertexInput(VkCommandBuffer cmd, u32 binding_count,
                           const VkVertexInputBindingDescription2EXT* bindings, u32 attribute_count,
                           const VkVertexInputAttributeDescription2EXT* attributes) {
    g_capture->commands.emplace_back([b = Copy(bindings, binding_count),
                                      a = Copy(attributes, attribute_count)](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetVertexInputEXT(
            c, static_cast<u32>(b.size()), b.data(), static_cast<u32>(a.size()), a.data());
    });
    g_originals.set_vertex_input(cmd, binding_count, bindings, attribute_count, attributes);
}

/// One rendering begin with its own copies of the attachments.
struct RenderingBegin {
    VkRenderingInfo info{};
    std::vector<VkRenderingAttachmentInfo> colors;
    VkRenderingAttachmentInfo depth{};
    VkRenderingAttachmentInfo stencil{};
};

void CaptureBeginRendering(VkCommandBuffer cmd, const VkRenderingInfo* info) {
    auto begin = std::make_shared<RenderingBegin>();
    begin->info = *info;
    begin->info.pNext = nullptr;
    begin->colors = Copy(info->pColorAttachments, info->colorAttachmentCount);
    begin->info.pColorAttachments = OrNull(begin->colors);
    if (info->pDepthAttachment != nullptr) {
        begin->depth = *info->pDepthAttachment;
        begin->info.pDepthAttachment = &begin->depth;
    }
    if (info->pStencilAttachment != nullptr) {
        begin->stencil = *info->pStencilAttachment;
        begin->info.pStencilAttachment = &begin->stencil;
    }
    g_capture->commands.emplace_back([begin](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering(c, &begin->info);
    });
    g_capture->open_passes += 1;
    g_originals.begin_rendering(cmd, info);
}

void CaptureEndRendering(VkCommandBuffer cmd) {
    g_capture->commands.emplace_back(
        [](VkCommandBuffer c) { VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndRendering(c); });
    g_capture->open_passes -= 1;
    g_originals.end_rendering(cmd);
}

void CaptureDraw(VkCommandBuffer cmd, u32 vertices, u32 instances, u32 first_vertex,
                 u32 first_instance) {
    g_capture->commands.emplace_back([=](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw(c, vertices, instances, first_vertex,
                                                first_instance);
    });
    g_originals.draw(cmd, vertices, instances, first_vertex, first_instance);
}

void CaptureDrawIndexed(VkCommandBuffer cmd, u32 indices, u32 instances, u32 first_index,
                        s32 vertex_offset, u32 first_instance) {
    g_capture->commands.emplace_back([=](VkCommandBuffer c) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDrawIndexed(c, indices, instances, first_index,
                                                       vertex_offset, first_instance);
    });
    g_originals.draw_indexed(cmd, indices, instances, first_index, vertex_offset, first_instance);
}

/// Calls of the draw path's Vulkan commands that the capture does not copy (one-off state,
/// barriers, copies); the reference lacks them, so the benchmark prints how many there were.
std::atomic<u64> g_uncaptured_calls{0};

using Dispatcher = std::remove_reference_t<decltype(VULKAN_HPP_DEFAULT_DISPATCHER)>;

/// Counts the calls of one dispatcher entry and passes them on.
template <auto Member, typename Entry>
struct CountedCall;
template <auto Member, typename R, typename... Args>
struct CountedCall<Member, R (*)(Args...)> {
    static inline R (*original)(Args...) = nullptr;
    static R Call(Args... args) {
        g_uncaptured_calls.fetch_add(1, std::memory_order_relaxed);
        return original(args...);
    }
    static void Install(Dispatcher& d) {
        original = d.*Member;
        if (original != nullptr) {
            d.*Member = &Call;
        }
    }
    static void Remove(Dispatcher& d) { d.*Member = original; }
};

#define ZQ_UNCAPTURED_COMMANDS(X)                                                                  \
    X(vkCmdPipelineBarrier2)                                                                       \
    X(vkCmdDispatch)                                                                               \
    X(vkCmdDispatchIndirect)                                                                       \
    X(vkCmdCopyImage)                                                                              \
    X(vkCmdCopyBuffer)                                                                             \
    X(vkCmdCopyBufferToImage)                                                                      \
    X(vkCmdCopyImageToBuffer)                                                                      \
    X(vkCmdFillBuffer)                                                                             \
    X(vkCmdClearColorImage)                                                                        \
    X(vkCmdResolveImage)                                                                           \
    X(vkCmdBindDescriptorSets)                                                                     \
    X(vkCmdDrawIndirect)                                                                           \
    X(vkCmdDrawIndexedIndirect)                                                                    \
    X(vkCmdDrawIndirectCount)                                                                      \
    X(vkCmdDrawIndexedIndirectCount)                                                               \
    X(vkCmdBeginDebugUtilsLabelEXT)                                                                \
    X(vkCmdEndDebugUtilsLabelEXT)                                                                  \
    X(vkCmdInsertDebugUtilsLabelEXT)                                                               \
    X(vkCmdWriteTimestamp2)                                                                        \
    X(vkCmdResetQueryPool)                                                                         \
    X(vkCmdSetStencilWriteMask)                                                                    \
    X(vkCmdSetStencilTestEnable)                                                                   \
    X(vkCmdSetStencilReference)                                                                    \
    X(vkCmdSetStencilOp)                                                                           \
    X(vkCmdSetStencilCompareMask)                                                                  \
    X(vkCmdSetRasterizerDiscardEnable)                                                             \
    X(vkCmdSetPrimitiveRestartEnable)                                                              \
    X(vkCmdSetLineWidth)                                                                           \
    X(vkCmdSetFrontFace)                                                                           \
    X(vkCmdSetDepthWriteEnable)                                                                    \
    X(vkCmdSetDepthTestEnable)                                                                     \
    X(vkCmdSetDepthCompareOp)                                                                      \
    X(vkCmdSetDepthBoundsTestEnable)                                                               \
    X(vkCmdSetDepthBounds)                                                                         \
    X(vkCmdSetDepthBiasEnable)                                                                     \
    X(vkCmdSetDepthBias)                                                                           \
    X(vkCmdSetCullMode)                                                                            \
    X(vkCmdSetColorWriteMaskEXT)                                                                   \
    X(vkCmdSetBlendConstants)

#define ZQ_INSTALL_COUNTED(name)                                                                   \
    CountedCall<&Dispatcher::name, decltype(Dispatcher::name)>::Install(d);
#define ZQ_REMOVE_COUNTED(name)                                                                    \
    CountedCall<&Dispatcher::name, decltype(Dispatcher::name)>::Remove(d);

/// Captures the draw-path commands into `capture` while it lives. Made and destroyed while the
/// record thread is idle: the chunk hand-over orders the table's change before its next reads.
class ScopedCapture {
public:
    explicit ScopedCapture(CommandCapture& capture) {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_capture = &capture;
        g_originals = {
            d.vkCmdBindPipeline,         d.vkCmdPushDescriptorSetKHR, d.vkCmdPushConstants,
            d.vkCmdSetViewportWithCount, d.vkCmdSetScissorWithCount,  d.vkCmdBindVertexBuffers,
            d.vkCmdBindVertexBuffers2,   d.vkCmdBindIndexBuffer,      d.vkCmdSetVertexInputEXT,
            d.vkCmdBeginRendering,       d.vkCmdEndRendering,         d.vkCmdDraw,
            d.vkCmdDrawIndexed};
        d.vkCmdBindPipeline = &CaptureBindPipeline;
        d.vkCmdPushDescriptorSetKHR =
            g_originals.push_descriptor_set ? &CapturePushDescriptorSet : nullptr;
        d.vkCmdPushConstants = &CapturePushConstants;
        d.vkCmdSetViewportWithCount = &CaptureSetViewport;
        d.vkCmdSetScissorWithCount = &CaptureSetScissor;
        d.vkCmdBindVertexBuffers = &CaptureBindVertexBuffers;
        d.vkCmdBindVertexBuffers2 = &CaptureBindVertexBuffers2;
        d.vkCmdBindIndexBuffer = &CaptureBindIndexBuffer;
        d.vkCmdSetVertexInputEXT = g_originals.set_vertex_input ? &CaptureSetVertexInput : nullptr;
        d.vkCmdBeginRendering = &CaptureBeginRendering;
        d.vkCmdEndRendering = &CaptureEndRendering;
        d.vkCmdDraw = &CaptureDraw;
        d.vkCmdDrawIndexed = &CaptureDrawIndexed;
        ZQ_UNCAPTURED_COMMANDS(ZQ_INSTALL_COUNTED)
    }
    ~ScopedCapture() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdBindPipeline = g_originals.bind_pipeline;
        d.vkCmdPushDescriptorSetKHR = g_originals.push_descriptor_set;
        d.vkCmdPushConstants = g_originals.push_constants;
        d.vkCmdSetViewportWithCount = g_originals.set_viewport;
        d.vkCmdSetScissorWithCount = g_originals.set_scissor;
        d.vkCmdBindVertexBuffers = g_originals.bind_vertex_buffers;
        d.vkCmdBindVertexBuffers2 = g_originals.bind_vertex_buffers2;
        d.vkCmdBindIndexBuffer = g_originals.bind_index_buffer;
        d.vkCmdSetVertexInputEXT = g_originals.set_vertex_input;
        d.vkCmdBeginRendering = g_originals.begin_rendering;
        d.vkCmdEndRendering = g_originals.end_rendering;
        d.vkCmdDraw = g_originals.draw;
        d.vkCmdDrawIndexed = g_originals.draw_indexed;
        ZQ_UNCAPTURED_COMMANDS(ZQ_REMOVE_COUNTED)
        g_capture = nullptr;
    }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
};

/// The record thread's counters at one moment.
struct RecorderSample {
    u64 execute_ns = 0;
    u64 spin_ns = 0;
    u64 caught_spin_ns = 0;
    u64 spins = 0;
    u64 spins_caught = 0;
    u64 pauses = 0;
    u64 chunks = 0;
    u64 commands = 0;

    static RecorderSample Of(const Vulkan::Scheduler& scheduler) {
        const Vulkan::RecordThreadStatistics& s = scheduler.GetRecordThreadStatistics();
        return {s.execute_ns.load(), s.spin_ns.load(),      s.caught_spin_ns.load(),
                s.spins.load(),      s.spins_caught.load(), s.pauses.load(),
                s.chunks.load(),     s.commands.load()};
    }
    RecorderSample operator-(const RecorderSample& o) const {
        return {execute_ns - o.execute_ns,
                spin_ns - o.spin_ns,
                caught_spin_ns - o.caught_spin_ns,
                spins - o.spins,
                spins_caught - o.spins_caught,
                pauses - o.pauses,
                chunks - o.chunks,
                commands - o.commands};
    }
    RecorderSample& operator+=(const RecorderSample& o) {
        *this = {execute_ns + o.execute_ns,
                 spin_ns + o.spin_ns,
                 caught_spin_ns + o.caught_spin_ns,
                 spins + o.spins,
                 spins_caught + o.spins_caught,
                 pauses + o.pauses,
                 chunks + o.chunks,
                 commands + o.commands};
        return *this;
    }
};

/// The counters of the reference and of the record thread's split.
constexpr std::string_view kNativeCounter = "native ns";
constexpr std::string_view kRatioCounter = "ratio";
constexpr std::string_view kNativeCallsCounter = "native calls per draw";
constexpr std::string_view kUncapturedCounter = "uncaptured calls per draw";
constexpr std::array<std::string_view, 8> kRecorderCounters{
    "recorder execute ns",    "recorder spin ns",          "recorder caught spin ns",
    "recorder spins per 1k",  "recorder caught per 1k",    "recorder pauses per draw",
    "recorder chunks per 1k", "recorder commands per draw"};

/// Replays `capture` natively into `commands` and returns the recording thread's CPU seconds for
/// the replay alone: resetting the buffer (freeing the last replay) and ending it are left out,
/// as our side's reset and end happen in the submission after its timed run.
f64 TimedReplay(const CommandCapture& capture, Bench::DirectCommands& commands) {
    commands.Reset();
    commands.Begin();
    const f64 start = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
    capture.Replay(commands.Handle());
    const f64 seconds = ClockSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkEndCommandBuffer(commands.Handle());
    return seconds;
}

/// Ours: the scene's draws through the command processor, timed as the CPU time of all our
/// threads. After each run, the reference: the commands that recording made (captured once),
/// recorded natively into a command buffer (not submitted) kNativeReplays times, the median replay
/// timed by the recording thread's CPU clock (time spent preempted on a loaded machine counts on
/// neither side).
void BM_Draws(benchmark::State& state, Scene scene) {
    if (!PrepareGuest()) {
        state.SkipWithError("no guest memory or user directory");
        return;
    }
    Gpu gpu;
    const std::vector<u32> draws = DrawStream(scene);
    gpu.Warm(scene, draws);
    CommandCapture capture;
    const u64 uncaptured_before = g_uncaptured_calls.load();
    {
        ScopedCapture scoped{capture};
        gpu.RunRecorded(draws);
    }
    const u64 uncaptured = g_uncaptured_calls.load() - uncaptured_before;
    gpu.scheduler.Finish();
    Bench::DirectCommands commands{*g_instance};
    ThreadSplit run_split;
    RecorderSample recorder;
    f64 native_seconds = 0;
    f64 ours_seconds = 0;
    using Outcomes = std::array<u64, Vulkan::GraphicsLookupCounters::Count>;
    Outcomes outcomes{};
    for (auto _ : state) {
        const Outcomes outcomes_before = Vulkan::GetGraphicsLookupCounters().prepared;
        const RecorderSample recorder_before = RecorderSample::Of(gpu.scheduler);
        const ThreadTimes before = SampleOurThreads();
        gpu.RunRecorded(draws);
        ThreadSplit split;
        AddSplit(before, SampleOurThreads(), split);
        recorder += RecorderSample::Of(gpu.scheduler) - recorder_before;
        const Outcomes& outcomes_after = Vulkan::GetGraphicsLookupCounters().prepared;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            outcomes[i] += outcomes_after[i] - outcomes_before[i];
        }
        state.SetIterationTime(TotalSeconds(split));
        for (const auto& [group, totals] : split) {
            run_split[group].seconds += totals.seconds;
            run_split[group].sleeps += totals.sleeps;
        }
        state.PauseTiming();
        gpu.scheduler.Finish();
        std::array<f64, kNativeReplays> replays{};
        for (f64& replay : replays) {
            replay = TimedReplay(capture, commands);
        }
        std::nth_element(replays.begin(), replays.begin() + kNativeReplays / 2, replays.end());
        native_seconds += replays[kNativeReplays / 2];
        ours_seconds += TotalSeconds(split);
        state.ResumeTiming();
    }
    const f64 draws_run = static_cast<f64>(state.iterations()) * kDraws;
    for (const auto& [group, totals] : run_split) {
        g_thread_groups.insert(group);
        state.counters[std::string{kNsCounter} + group] = totals.seconds * 1e9 / draws_run;
        state.counters[std::string{kSleepsCounter} + group] =
            static_cast<f64>(totals.sleeps) * 1000.0 / draws_run;
    }
    state.counters[std::string{kNativeCounter}] = native_seconds * 1e9 / draws_run;
    state.counters[std::string{kRatioCounter}] = ours_seconds / native_seconds;
    state.counters[std::string{kNativeCallsCounter}] =
        static_cast<f64>(capture.Size()) / static_cast<f64>(kDraws);
    state.counters[std::string{kUncapturedCounter}] =
        static_cast<f64>(uncaptured) / static_cast<f64>(kDraws);
    const std::array<f64, 8> recorder_values{static_cast<f64>(recorder.execute_ns) / draws_run,
                                             static_cast<f64>(recorder.spin_ns) / draws_run,
                                             static_cast<f64>(recorder.caught_spin_ns) / draws_run,
                                             static_cast<f64>(recorder.spins) * 1000.0 / draws_run,
                                             static_cast<f64>(recorder.spins_caught) * 1000.0 /
                                                 draws_run,
                                             static_cast<f64>(recorder.pauses) / draws_run,
                                             static_cast<f64>(recorder.chunks) * 1000.0 / draws_run,
                                             static_cast<f64>(recorder.commands) / draws_run};
    for (std::size_t i = 0; i < kRecorderCounters.size(); ++i) {
        state.counters[std::string{kRecorderCounters[i]}] = recorder_values[i];
    }
    // What became of the prepared draws, in percent of the draws (the lookup counts every draw
    // once, a draw without a prepared slot as "none").
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        state.counters[std::string{kPreparedCounter} + Vulkan::PreparedDrawCounterNames[i]] =
            static_cast<f64>(outcomes[i]) * 100.0 / draws_run;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
}

#define SCENE_BENCHMARKS(name, scene)                                                              \
    BENCHMARK_CAPTURE(BM_Draws, name, scene)                                                       \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMicrosecond)                                                            \
        ->Iterations(3)                                                                            \
        ->Repetitions(kRepetitions)                                                                \
        ->ReportAggregatesOnly(true)

SCENE_BENCHMARKS(identical, Scene::Identical);
SCENE_BENCHMARKS(pipeline_changing, Scene::PipelineChanging);
SCENE_BENCHMARKS(resources_changing, Scene::ResourcesChanging);

/// The command-processor thread's own time per draw: `kDraws` calls of Rasterizer::Draw made on
/// that thread (registers set up, pipeline built), timed there with a steady clock. With the draw
/// pipe (`piped`) each call looks the pipeline up and queues a packet; the record thread's work
/// and the drain after the timed calls do not count. Without, each call records the draw.
void CpThreadDraws(benchmark::State& state, bool piped) {
    if (!PrepareGuest()) {
        state.SkipWithError("no guest memory or user directory");
        return;
    }
    setenv("ZQ_DRAW_PIPE", piped ? "1" : "0", 1);
    Gpu gpu;
    unsetenv("ZQ_DRAW_PIPE");
    if (gpu.rasterizer->HasDrawPipe() != piped) {
        state.SkipWithError("the draw pipe is not as asked");
        return;
    }
    gpu.Run(SetupStream(Scene::Identical));
    const auto draws = [&] {
        f64 seconds = 0;
        gpu.liverpool->SendCommand<true>([&] {
            const auto start = std::chrono::steady_clock::now();
            for (u32 i = 0; i < kDraws; ++i) {
                gpu.rasterizer->Draw(false, 0, nullptr);
            }
            seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
            gpu.rasterizer->DrainDrawPipe(Vulkan::DrawPipe::RasterizerSlot, __LINE__, "bench");
            gpu.scheduler.Finish();
        });
        return seconds;
    };
    draws(); // warm: the pipeline is built and the targets found
    for (auto _ : state) {
        state.SetIterationTime(draws());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
}

void BM_CpThreadDrawsPiped(benchmark::State& state) {
    CpThreadDraws(state, true);
}
BENCHMARK(BM_CpThreadDrawsPiped)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_CpThreadDrawsDirect(benchmark::State& state) {
    CpThreadDraws(state, false);
}
BENCHMARK(BM_CpThreadDrawsDirect)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

std::string PercentText(const char* name, double percent) {
    char text[64];
    std::snprintf(text, sizeof(text), " %s %.1f", name, percent);
    return text;
}

/// Ours against its reference for one scene, per draw.
void PrintScene(const Bench::MedianReporter& reporter, const char* what, const std::string& name) {
    const auto per_draw = [](std::optional<double> ns) -> std::optional<double> {
        if (!ns) {
            return std::nullopt;
        }
        return *ns / kDraws;
    };
    const std::string bench = "BM_Draws/" + name;
    const auto counter = [&](std::string_view key) {
        return reporter.Counter(bench, std::string{key});
    };
    const std::optional<double> native = counter(kNativeCounter);
    Bench::PrintComparison(what, per_draw(reporter.Nanoseconds(bench)),
                           "native recording of the same commands, same iterations", native,
                           "ns per draw", Bench::Goal::AtMost(3.0));
    if (const auto ratio = counter(kRatioCounter)) {
        std::printf("  (median of the repetitions' own ratios %.3g)\n", *ratio);
    }
    if (const auto calls = counter(kNativeCallsCounter)) {
        std::printf("  (%.2f recorded Vulkan calls per draw; %.4f per draw made but not captured, "
                    "so missing from the reference)\n",
                    *calls, counter(kUncapturedCounter).value_or(0));
    }
    // The scheduler's record thread: executing chunks (lavapipe's recording and our replay of
    // the closures), spinning for the next hand-over, and the rest of its CPU time (taking chunks,
    // the hand-over handshake, going to sleep and waking).
    const auto recorder_cpu = counter(std::string{kNsCounter} + "zq:VkRecorder");
    const auto execute = counter(kRecorderCounters[0]);
    const auto spin = counter(kRecorderCounters[1]);
    if (recorder_cpu && execute && spin) {
        Bench::PrintComparison("  scheduler record thread against the native replay", *recorder_cpu,
                               "native recording of the same commands", native, "ns per draw");
        std::printf("    executing chunks %.1f, spinning %.1f (%.1f in spins that caught a "
                    "hand-over), the rest %.1f ns per draw\n",
                    *execute, *spin, counter(kRecorderCounters[2]).value_or(0),
                    *recorder_cpu - *execute - *spin);
        std::printf(
            "    per 1,000 draws: %.1f chunks, %.1f spins (%.1f caught a hand-over); "
            "%.1f pauses and %.2f closures per draw\n",
            counter(kRecorderCounters[6]).value_or(0), counter(kRecorderCounters[3]).value_or(0),
            counter(kRecorderCounters[4]).value_or(0), counter(kRecorderCounters[5]).value_or(0),
            counter(kRecorderCounters[7]).value_or(0));
    }
    bool heading = false;
    for (const std::string& group : g_thread_groups) {
        const auto ns = counter(std::string{kNsCounter} + group);
        if (!ns) {
            continue;
        }
        const auto sleeps = counter(std::string{kSleepsCounter} + group);
        if (!heading) {
            std::printf("  per thread (medians):\n");
            heading = true;
        }
        std::printf("    %-42s %8.1f ns per draw, %8.1f sleeps per 1,000 draws\n", group.c_str(),
                    *ns, sleeps.value_or(0));
    }
    std::string outcomes;
    for (const char* outcome : Vulkan::PreparedDrawCounterNames) {
        const auto percent = counter(std::string{kPreparedCounter} + outcome);
        if (percent && *percent > 0) {
            outcomes += PercentText(outcome, *percent);
        }
    }
    if (!outcomes.empty()) {
        std::printf("  prepared draws (percent of the draws):%s\n", outcomes.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    Common::SetUpProcessAllocator();
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            PrintScene(reporter, "10,000 identical draws, every thread of ours", "identical");
            PrintScene(reporter, "10,000 draws, the pipeline changing every draw",
                       "pipeline_changing");
            PrintScene(reporter, "10,000 draws, vertex buffer and texture changing every draw",
                       "resources_changing");
            std::string uncounted;
            for (const std::string& name : g_uncounted) {
                uncounted += " " + name;
            }
            std::printf("Threads not counted (the driver's):%s\n",
                        uncounted.empty() ? " none" : uncounted.c_str());
            Bench::PrintTimePair(reporter,
                                 "10,000 draws on the command-processor thread, piped against "
                                 "direct",
                                 "BM_CpThreadDrawsPiped", "BM_CpThreadDrawsDirect", 0.0);
        });
}
