// The rasterizer object on the machine's Vulkan device (lavapipe). Every scenario runs in a child
// process of its own (page protection, fault handlers and the process-wide entry are per process),
// on the signal backend and, where the scenario concerns page tracking, on the userfaultfd one.
// Guest memory is a window of flexible memory mapped before the rasterizer is built.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/fault/fault_handler_registry.h"
#include "core/memory/gpu_hooks.h"
#include "core/memory/guest_access.h"
#include "core/memory/memory_manager.h"
#include "support/cpu_pin.h"
#include "support/fault_dispatch.h"
#include "support/thread_names.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/guest_window.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer_settings.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache_rig.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr u64 Base = 0x800000000; // 32 GiB
constexpr u64 WindowSize = 16ull << 20;
constexpr u64 Page = 4096;
constexpr u32 Fill = 0xDEADBEEF;

u32 Word(u64 address) {
    return static_cast<u32>(address * 2654435761u >> 7);
}

/// A scheduler, runtime, optionally a command processor, and the rasterizer over them.
struct Rig {
    explicit Rig(bool with_command_processor = false)
        : instance{SchedulerTest::SharedInstance()}, scheduler{instance, true},
          runtime{instance, scheduler} {
        if (with_command_processor) {
            liverpool = std::make_unique<AmdGpu::Liverpool>();
        }
        // The tests' smaller guest space keeps the buffer cache's page table small.
        rasterizer = std::make_unique<Vulkan::Rasterizer>(
            instance, scheduler, runtime, liverpool.get(),
            VideoCore::BufferCache::Options{.space_bits = TextureCacheTest::SpaceBits});
    }
    ~Rig() {
        rasterizer.reset();
        scheduler.Finish();
        liverpool.reset();
    }

    Vulkan::Rasterizer& R() { return *rasterizer; }
    VideoCore::BufferCache& Buffers() { return rasterizer->GetBufferCache(); }
    VideoCore::PageRegion& Region(u64 address) {
        return *Buffers().Regions().Find(address >> VideoCore::TrackedRegionBits);
    }
    /// Makes [address, address + size) resident in its arena and current (its pages then carry
    /// the buffer cache's write watchers).
    void Track(u64 address, u32 size) { Buffers().EnsureResidentInArena(address, size, false, false); }
    /// Makes the range GPU-written and fills it with `value` on the GPU; guest memory keeps its
    /// old bytes until something reads them back.
    void GpuFill(u64 address, u32 size, u32 value) {
        Buffers().EnsureResidentInArena(address, size, true, false);
        rasterizer->FillBuffer(address, size, value, false);
        scheduler.Finish();
    }

    Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

u32 Load(u64 address) {
    return *reinterpret_cast<volatile u32*>(address);
}
void Store(u64 address, u32 value) {
    *reinterpret_cast<volatile u32*>(address) = value;
}
u32 HostWord(u64 address) {
    u32 value = 0;
    GuestMemory::Read(address, &value, 4);
    return value;
}

struct Env {
    const char* name;
    const char* value;
};

/// Runs `body` in a child with the variables set (a null value unsets one), standard output joined
/// to standard error, the fault dispatch installed and the guest window mapped; the child passes
/// when no expectation failed. `extra` is matched against its output.
template <typename Body, typename Matcher>
void InChild(std::vector<Env> env, Body body, Matcher extra) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [&] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        setenv("ZQ_GPU_LOG", "info", 1);
        for (const Env& e : env) {
            if (e.value != nullptr) {
                setenv(e.name, e.value, 1);
            } else {
                unsetenv(e.name);
            }
        }
        alarm(120); // a hang ends the child (SIGALRM) instead of the whole run
        TestSupport::InstallFaultDispatch();
        if (!GuestWindow::Map(Base, WindowSize, &Word)) {
            std::_Exit(3);
        }
        // The death-test child reports nothing itself: its failures are collected and printed.
        ::testing::TestPartResultArray results;
        {
            const ::testing::ScopedFakeTestPartResultReporter reporter{
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results};
            body();
        }
        int failures = 0;
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& result = results.GetTestPartResult(i);
            if (result.failed()) {
                failures += 1;
                std::fprintf(stderr, "%s:%d: %s\n", result.file_name(), result.line_number(),
                             result.message());
            }
        }
        std::fprintf(stderr, "child body: %s\n", failures != 0 ? "failed" : "passed");
        std::fflush(stderr);
        std::_Exit(failures != 0 ? 1 : 0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                AllOf(HasSubstr("child body: passed"), extra));
}

template <typename Body>
void InChild(std::vector<Env> env, Body body) {
    InChild(std::move(env), body, ::testing::_);
}

/// The page-tracking backends, as ZQ_UFFD selects them.
class BothBackends : public ::testing::TestWithParam<const char*> {
protected:
    std::vector<Env> With(std::vector<Env> env) const {
        env.push_back({"ZQ_UFFD", GetParam()});
        return env;
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, BothBackends, ::testing::Values("0", "1"),
                         [](const auto& info) {
                             return std::string{info.param[0] == '1' ? "Userfaultfd" : "Signals"};
                         });

// ---- Construction ----

TEST(RasterizerConstruction, ReadbackMessageForEachSwitchPair) {
    struct Case {
        const char* deferred;
        const char* stale;
        const char* line;
    };
    const Case cases[]{
        {"0", "0", "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)\n"},
        {"0", "1", "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)\n"},
        {"1", "0", "GPU: deferred image readback enabled (64 copies, 64 MiB pending limit)\n"},
        {"1", "1",
         "GPU: deferred image readback enabled (64 copies, 64 MiB pending limit); CPU reads use "
         "the previous frame's copy\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.deferred} + c.stale);
        InChild({{"ZQ_DEFERRED_READBACK", c.deferred}, {"ZQ_STALE_READBACK", c.stale}},
                [] { Rig rig; }, HasSubstr(c.line));
    }
}

TEST(RasterizerConstruction, SignalsByDefaultAttachedAndEarlierMappingsTracked) {
    InChild(
        {},
        [] {
            // A second mapping made before the rasterizer exists.
            u64 second = Base + WindowSize + (16ull << 20);
            Core::MemoryManager::Instance().SetPlacementWindowForTests(Base, Base + (64ull << 20));
            ASSERT_EQ(GuestMemory::MapFlexible(&second, 1 << 20, 3, GuestMemory::MapFixed), 0);
            Rig rig{true};
            EXPECT_EQ(rig.liverpool->GetRasterizer(), rig.rasterizer.get());
            EXPECT_TRUE(rig.R().AttachedToCommandProcessor());
            const std::vector<std::pair<u64, u64>> expected{{Base, Base + WindowSize},
                                                            {second, second + (1 << 20)}};
            EXPECT_EQ(rig.R().MappedRanges().Ranges(), expected);
            const auto& limits = rig.instance.GetProperties().limits;
            EXPECT_EQ(rig.R().GetTextureCache().GetSamplerThresholds(),
                      Vulkan::SamplerThresholdsFor(static_cast<u32>(rig.instance.GetDriverID()),
                                                   limits.maxSamplerAllocationCount));
            rig.rasterizer.reset();
            EXPECT_EQ(rig.liverpool->GetRasterizer(), nullptr); // detached by teardown
        },
        AllOf(HasSubstr("Memory tracking method: signals"), Not(HasSubstr("userfaultfd"))));
}

TEST(RasterizerConstruction, UffdWhenAskedAndSignalsWhenTheSyscallIsDenied) {
    InChild({{"ZQ_UFFD", "1"}}, [] { Rig rig; },
            AllOf(HasSubstr("GPU: memory tracking with userfaultfd write-protection"),
                  HasSubstr("Memory tracking method: userfaultfd")));
    InChild(
        {{"ZQ_UFFD", "1"}},
        [] {
            // Deny userfaultfd with EPERM, let everything else through.
            sock_filter filter[]{
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_userfaultfd, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
            ASSERT_EQ(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program), 0);
            Rig rig;
        },
        ::testing::ContainsRegex("userfaultfd syscall failed: Operation not permitted, falling "
                                 "back to signal implementation(.|\n)*Memory tracking method: "
                                 "signals"));
}

TEST(RasterizerConstruction, NullGpuAttachesNothingButNoticesArrive) {
    InChild({{"ZQ_NULL_GPU", "1"}}, [] {
        Rig rig{true};
        EXPECT_EQ(rig.liverpool->GetRasterizer(), nullptr);
        EXPECT_FALSE(rig.R().AttachedToCommandProcessor());
        EXPECT_TRUE(rig.R().IsRegionGpuMapped(Base, WindowSize));
    });
}

TEST(RasterizerConstruction, ASecondRasterizerStartsNoSecondToggleThread) {
    const std::string path = ::testing::TempDir() + "toggle_" + std::to_string(getpid());
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("4\n", file);
    std::fclose(file);
    InChild({{"ZQ_TOGGLE_FILE", path.c_str()}},
            [] {
                { Rig first; }
                Rig second;
                std::this_thread::sleep_for(std::chrono::milliseconds{700});
            },
            AllOf(HasSubstr("Runtime: disabled optimizations mask=4\n"),
                  Not(::testing::ContainsRegex("mask=4\n(.|\n)*mask=4\n"))));
    std::remove(path.c_str());
}

TEST(RasterizerConstruction, OnlyAFirstCharacterOneTriesUserfaultfd) {
    for (const char* value : {"", "0", "yes", "2"}) {
        SCOPED_TRACE(value);
        InChild(
            {{"ZQ_UFFD", value}},
            [] {
                const auto backend = VideoCore::MakePageTrackingBackend();
                EXPECT_NE(dynamic_cast<VideoCore::SignalImpl*>(backend.get()), nullptr);
            },
            AllOf(HasSubstr("Memory tracking method: signals"), Not(HasSubstr("userfaultfd"))));
    }
}

// Pinned to one CPU, the draw pipe runs only when ZQ_DRAW_PIPE asks for it, and only with a
// command processor to feed it; an empty value counts as unset.
TEST(RasterizerConstruction, OnOneCpuTheDrawPipeRunsOnlyWhenAskedFor) {
    struct Case {
        const char* value;
        bool command_processor;
        bool on;
    };
    const Case cases[]{{nullptr, true, false}, {"", true, false}, {"0", true, false},
                       {"yes", true, false},   {"1", true, true}, {"1", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? '"' + std::string{c.value} + '"' : "unset");
        SCOPED_TRACE(c.command_processor ? "with a command processor" : "alone");
        InChild({{"ZQ_DRAW_PIPE", c.value}}, [c] {
            ASSERT_TRUE(TestSupport::PinToFirstUsableCpu());
            Rig rig{c.command_processor};
            EXPECT_EQ(rig.R().HasDrawPipe(), c.on);
            if (rig.R().HasDrawPipe()) {
                // The record thread has named itself once it has run a packet.
                ASSERT_TRUE(rig.liverpool->SendCommand<true>([&rig] {
                    rig.R().RunInOrder([](AmdGpu::Liverpool&, std::span<const u32>) {},
                                       *rig.liverpool, {}, 0);
                    rig.R().DrainDrawPipe(261, __LINE__, "test");
                }));
            }
            EXPECT_EQ(TestSupport::CountThreadsNamed("zq:DrawRec"), c.on ? 1 : 0);
        });
    }
}

// ZQ_GPU_PROFILE with a first character '1' makes the process-wide GPU profiler, once: a second
// rasterizer keeps the first one's.
TEST(RasterizerConstruction, AProfileSettingOfOneMakesOneGpuProfiler) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"yes", false},
                          Case{"1", true}, Case{"10", true}}) {
        SCOPED_TRACE(c.value != nullptr ? '"' + std::string{c.value} + '"' : "unset");
        InChild({{"ZQ_GPU_PROFILE", c.value}}, [c] {
            ASSERT_EQ(Vulkan::GetGpuProfiler(), nullptr);
            Rig rig;
            Vulkan::GpuProfiler* const first = Vulkan::GetGpuProfiler();
            EXPECT_EQ(first != nullptr, c.on);
            Rig second;
            EXPECT_EQ(Vulkan::GetGpuProfiler(), first);
        });
    }
}

TEST(RasterizerConstruction, NullGpuAndMarkersTakeOneYOrT) {
    struct Case {
        const char* value;
        bool on;
    };
    // '1' and unset are the other construction tests' cases.
    const Case cases[]{{"yes", true}, {"true", true}, {"no", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        InChild({{"ZQ_NULL_GPU", c.value}, {"ZQ_VK_MARKERS", c.value}}, [on = c.on] {
            Rig rig{true};
            EXPECT_EQ(rig.R().AttachedToCommandProcessor(), !on);
            EXPECT_EQ(rig.liverpool->GetRasterizer() == nullptr, on);
            EXPECT_EQ(rig.R().MarkersEnabled(), on);
        });
    }
}

// ---- Page tracking on both backends ----

TEST_P(BothBackends, GuestWriteMakesTheTrackedPageCpuModified) {
    InChild(With({{"ZQ_FAULT_WINDOW", "4"}}), [] {
        Rig rig;
        const u64 target = Base + 3 * Page;
        rig.Track(Base, 16 * Page);
        VideoCore::PageRegion& region = rig.Region(target);
        ASSERT_FALSE(region.cpu_modified.Test(3));
        ASSERT_EQ(rig.R().GetPageManager().ProtectionOf(target >> 12),
                  VideoCore::PageProtection::Read);
        Store(target + 8, 0x1234);
        EXPECT_EQ(HostWord(target + 8), 0x1234u);
        EXPECT_TRUE(region.cpu_modified.Test(3));
        EXPECT_TRUE(region.writable.Test(3));
        EXPECT_EQ(rig.R().GetPageManager().ProtectionOf(target >> 12),
                  VideoCore::PageProtection::ReadWrite);
        EXPECT_FALSE(region.cpu_modified.Test(2)); // neighbours stay tracked
    });
}

class FaultWindow : public ::testing::TestWithParam<std::tuple<const char*, const char*, u64>> {};
INSTANTIATE_TEST_SUITE_P(
    Sizes, FaultWindow,
    ::testing::Combine(::testing::Values("0", "1"),
                       ::testing::Values("4", "5", "300", "2000"), ::testing::Values(0)),
    [](const auto& info) {
        return std::string{std::get<0>(info.param)[0] == '1' ? "Userfaultfd" : "Signals"} + "_" +
               std::get<1>(info.param);
    });

TEST_P(FaultWindow, OpensAroundTheFaultAsConfigured) {
    const auto [uffd, kib, unused] = GetParam();
    static_cast<void>(unused);
    InChild({{"ZQ_UFFD", uffd}, {"ZQ_FAULT_WINDOW", kib}}, [] {
        Rig rig;
        const u64 window = rig.R().FaultWindow();
        const u64 expected = Vulkan::FaultWindowBytes(std::getenv("ZQ_FAULT_WINDOW"));
        EXPECT_EQ(window, expected);
        // Track 4 MiB of one region and fault in its middle.
        const u64 region_base = Base + (4ull << 20);
        rig.Track(region_base, 4u << 20);
        const u64 fault = region_base + (2ull << 20) + 5 * Page + 16;
        Store(fault, 7);
        VideoCore::PageRegion& region = rig.Region(fault);
        const u64 opened = window <= Page ? Page : window;
        const u64 first = ((fault & ~(opened - 1)) - region_base) / Page;
        for (u64 page = 0; page < VideoCore::PagesPerRegion; ++page) {
            const bool inside = page >= first && page < first + opened / Page;
            ASSERT_EQ(region.cpu_modified.Test(page), inside) << "page " << page;
        }
    });
}

TEST_P(BothBackends, ImagesSharingAWrittenPage) {
    InChild(With({}), [] {
        using namespace TextureCacheTest;
        Rig rig;
        VideoCore::TextureCache& cache = rig.R().GetTextureCache();
        const auto make = [&](u64 address, u32 width, u32 height) {
            VideoCore::ImageDesc desc = Request(Describe(address, width, height));
            const VideoCore::ImageId id = cache.FindImage(desc);
            std::scoped_lock lock{cache.LookupMutex()};
            cache.TrackImageTail(id);
            cache.GetImage(id).flags &= ~VideoCore::ImageDirtyFlags;
            return id;
        };
        // Two pages' worth of image starting in the middle of a page: a write before its bytes
        // only drops the first page from its tracked range.
        const u64 graze = Base + 0x10800;
        const VideoCore::ImageId grazed = make(graze, 32, 32);
        VideoCore::Image& a = cache.GetImage(grazed);
        ASSERT_EQ(a.info.guest_size, 0x1000u);
        ASSERT_EQ(a.track_addr, graze); // its watchers cover pages 0x10000 and 0x11000
        ASSERT_EQ(a.track_addr_end, graze + 0x1000);
        Store(Base + 0x10000, 1);
        Store(Base + 0x10004, 1);
        EXPECT_EQ(a.track_addr, Base + 0x11000);
        EXPECT_EQ(a.track_addr_end, graze + 0x1000);
        EXPECT_EQ(rig.R().GetPageManager().ProtectionOf((Base + 0x11000) >> 12),
                  VideoCore::PageProtection::Read);
        EXPECT_EQ(a.flags & VideoCore::ImageDirtyFlags, 0u);

        // A write after an image's bytes in its last page drops only that page.
        const u64 tail = Base + 0x30800;
        const VideoCore::ImageId tailed = make(tail, 64, 32);
        VideoCore::Image& c = cache.GetImage(tailed);
        ASSERT_EQ(c.info.guest_size, 0x2000u);
        ASSERT_EQ(c.track_addr_end, tail + 0x2000);
        Store(Base + 0x32C00, 1);
        EXPECT_EQ(c.track_addr, tail);
        EXPECT_EQ(c.track_addr_end, Base + 0x32000);
        EXPECT_EQ(rig.R().GetPageManager().ProtectionOf((Base + 0x32000) >> 12),
                  VideoCore::PageProtection::ReadWrite);
        EXPECT_EQ(rig.R().GetPageManager().ProtectionOf((Base + 0x31000) >> 12),
                  VideoCore::PageProtection::Read);
        EXPECT_EQ(c.flags & VideoCore::ImageDirtyFlags, 0u);

        // Grazing the first image's last page too leaves it nothing to watch: untracked and
        // maybe-changed.
        a.sample_hash = 0;
        Store(Base + 0x11C00, 1);
        EXPECT_EQ(a.track_addr, 0u);
        EXPECT_EQ(a.track_addr_end, 0u);
        EXPECT_EQ(a.flags & VideoCore::ImageDirtyFlags, VideoCore::GuestMaybeChanged);
        EXPECT_NE(a.sample_hash, 0u);

        // An image wholly inside the written page, not written itself: maybe-changed, with its
        // sample hash taken before the write and kept by a later one.
        const u64 inner = Base + 0x20100;
        const VideoCore::ImageId inside = make(inner, 16, 16);
        VideoCore::Image& b = cache.GetImage(inside);
        b.sample_hash = 0;
        const u64 before = VideoCore::ImageSampleHash(b.info);
        Store(Base + 0x20000, 5);
        EXPECT_EQ(b.flags & VideoCore::ImageDirtyFlags, VideoCore::GuestMaybeChanged);
        EXPECT_EQ(b.sample_hash, before);
        EXPECT_EQ(b.track_addr, 0u);
        Store(Base + 0x20004, 6); // no longer watched: no fault
        rig.R().InvalidateMemory(Base + 0x20008, 4, false);
        EXPECT_EQ(b.sample_hash, before);

        // A write into an image's bytes (the page is no longer watched, so as announced by a
        // protect notice): guest-changed.
        rig.R().InvalidateMemory(inner + 64, 4, false);
        EXPECT_NE(b.flags & VideoCore::GuestChanged, 0u);
    });
}

TEST_P(BothBackends, WriteFaultOnAPageWithoutWatchersMakesItWritable) {
    InChild(With({}), [] {
        Rig rig;
        // Protected as if a lift had failed: no cache watches the page.
        const u64 page = Base + (6ull << 20);
        rig.R().GetPageManager().Backend().Protect(page, Page, VideoCore::PageProtection::Read);
        Store(page + 16, 0x77);
        Store(page + 32, 0x78);
        EXPECT_EQ(HostWord(page + 16), 0x77u);
        EXPECT_EQ(HostWord(page + 32), 0x78u);
    });
}

// The game's own handler for the faults the caches do not take (as the runtime's fault chain
// reaches the thread's recovery point after the registered handlers).
sigjmp_buf* game_catch = nullptr;
void GameCatchesFaults(int, siginfo_t* info, void* context) {
    if (Core::GetFaultHandlerRegistry().Dispatch(context, info->si_addr)) {
        return;
    }
    if (sigjmp_buf* const point = std::exchange(game_catch, nullptr)) {
        siglongjmp(*point, 1);
    }
    std::signal(SIGSEGV, SIG_DFL);
}

// A GPU-mapped page that the game protected itself carries no read watch of ours: its read fault
// goes on through the chain to the game, instead of being claimed and retried for ever.
TEST_P(BothBackends, ReadFaultOnAPageTheGameProtectedReachesTheGame) {
    InChild(With({}), [] {
        Rig rig;
        const u64 page = Base + (7ull << 20);
        ASSERT_TRUE(rig.R().IsRegionGpuMapped(page, 8));
        struct sigaction action {};
        action.sa_sigaction = GameCatchesFaults;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGSEGV, &action, nullptr), 0);
        ASSERT_EQ(GuestMemory::ChangeProtection(page, Page, 0, std::nullopt), 0);
        sigjmp_buf point;
        volatile bool caught = false;
        if (sigsetjmp(point, 1) == 0) {
            game_catch = &point;
            static_cast<void>(Load(page + 16));
            game_catch = nullptr;
        } else {
            caught = true;
        }
        EXPECT_TRUE(caught);
        // Given back by the game, the page reads again.
        ASSERT_EQ(GuestMemory::ChangeProtection(page, Page, 0x03, std::nullopt), 0);
        EXPECT_EQ(Load(page + 16), Word(page + 16));
    });
}

TEST(RasterizerUffd, WriteFaultOutsideMappedMemoryLetsTheWriterGoOn) {
    InChild(
        {{"ZQ_UFFD", "1"}},
        [] {
            Rig rig;
            const u64 page = Base + (6ull << 20);
            // The range leaves the mapped set (the notice without the unmap) while the page
            // is still write-protected.
            rig.R().UnmapMemory(page, Page);
            ASSERT_FALSE(rig.R().IsRegionGpuMapped(page, 8));
            rig.R().GetPageManager().Backend().Protect(page, Page, VideoCore::PageProtection::Read);
            Store(page + 16, 0x77);
            EXPECT_EQ(HostWord(page + 16), 0x77u);
        },
        HasSubstr("outside the tracked memory; page made writable"));
}

TEST_P(BothBackends, CommandProcessorWriteFaultReadsBackWithoutWaitingForItself) {
    InChild(With({{"ZQ_READBACKS", "1"}, {"ZQ_FAULT_WINDOW", "4"}}), [] {
        Rig rig{true};
        const u64 range = Base + (1ull << 20);
        rig.GpuFill(range, 64 * 1024, Fill);
        ASSERT_TRUE(rig.liverpool->SendCommand<true>(
            [range] { *reinterpret_cast<volatile u64*>(range + 0x100) = 0x1122334455667788ull; }));
        EXPECT_EQ(HostWord(range + 0x100), 0x55667788u);
        EXPECT_EQ(HostWord(range + 0x108), Fill);
        EXPECT_EQ(HostWord(range + 0x8000), Fill);
    });
}

TEST_P(BothBackends, TeardownLeavesNoPageWatched) {
    InChild(With({}), [] {
        {
            Rig rig;
            rig.Track(Base, 64 * Page);
            ASSERT_EQ(rig.R().GetPageManager().ProtectionOf(Base >> 12),
                      VideoCore::PageProtection::Read);
        }
        // No fault handler takes these any more; a fault would end the child.
        for (u64 page = 0; page < 64; ++page) {
            Store(Base + page * Page, 0xABCD);
        }
        EXPECT_EQ(HostWord(Base + 63 * Page), 0xABCDu);
    });
}

// ---- Read-backs ----

TEST(RasterizerReadback, ModeTwoGuestReadFaultsAndDownloadsItsWindow) {
    InChild({{"ZQ_READBACKS", "2"}}, [] {
        Rig rig;
        const u64 range = Base + (1ull << 20);
        rig.GpuFill(range, 64 * 1024, Fill);
        EXPECT_NE(HostWord(range), Fill);
        EXPECT_EQ(Load(range + 0x2000), Fill); // faults, reads back
        // The whole 512 KiB window came back, so a neighbour no longer faults.
        EXPECT_EQ(HostWord(range + 0xF000), Fill);
        EXPECT_FALSE(rig.Buffers().IsRegionGpuModified(range, 64 * 1024));
    });
}

TEST(RasterizerReadback, ModeOneCpuWriteDownloadsAndHandsOver) {
    InChild({{"ZQ_READBACKS", "1"}, {"ZQ_FAULT_WINDOW", "4"}}, [] {
        Rig rig;
        const u64 range = Base + (1ull << 20);
        rig.GpuFill(range, 64 * 1024, Fill);
        *reinterpret_cast<volatile u64*>(range + 0x100) = 0x1122334455667788ull;
        EXPECT_EQ(HostWord(range + 0x100), 0x55667788u);
        EXPECT_EQ(HostWord(range + 0xFC), Fill);
        EXPECT_EQ(HostWord(range + 0x108), Fill);
        EXPECT_EQ(HostWord(range + 0x8000), Fill);
        VideoCore::PageRegion& region = rig.Region(range);
        const u64 page = (range - region.base) / Page;
        EXPECT_TRUE(region.cpu_modified.Test(page));
        EXPECT_FALSE(region.cpu_modified.Test(page + 1)); // only the written range is handed over
    });
}

TEST(RasterizerReadback, ModeZeroReadsNothingBack) {
    InChild({{"ZQ_READBACKS", "0"}}, [] {
        Rig rig;
        const u64 range = Base + (1ull << 20);
        rig.GpuFill(range, 64 * 1024, Fill);
        Store(range + 0x100, 1);
        EXPECT_EQ(HostWord(range + 0x104), Word(range + 0x104));
        EXPECT_EQ(HostWord(range + 0x8000), Word(range + 0x8000));
    });
}

TEST(RasterizerReadback, ReadMemoryOnAGuestThreadWaitsForTheCommandProcessor) {
    InChild({}, [] {
        Rig rig{true};
        const u64 range = Base + (1ull << 20);
        rig.GpuFill(range, 64 * 1024, Fill);
        std::atomic<bool> release{false};
        std::atomic<bool> returned{false};
        // Occupy the command processor with a host command of its own.
        rig.liverpool->SendCommand([&] {
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
        });
        std::thread guest{[&] {
            rig.Buffers().ReadMemory(range, 8, false, false);
            returned = true;
        }};
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        EXPECT_FALSE(returned.load());
        EXPECT_NE(HostWord(range), Fill);
        release = true;
        guest.join();
        EXPECT_EQ(HostWord(range), Fill);
    });
}

TEST(RasterizerReadback, DownloadCopiesOnlyWrittenBytesOfGpuModifiedPages) {
    InChild({}, [] {
        Rig rig;
        VideoCore::BufferCache& buffers = rig.Buffers();
        const u64 window = Base + (2ull << 20);
        rig.GpuFill(window + 0x1000, 0x8000, Fill);
        VideoCore::PageRegion& region = rig.Region(window);
        const u64 first = (window - region.base) / Page;
        {
            std::scoped_lock lock{region.lock};
            region.gpu_modified.SetRange(first, first + 16, false);
            region.gpu_modified.Set(first + 4);
        }
        const VideoCore::Buffer* arena = buffers.EnsureResidentInArena(window, 4, false, false).first;
        const u64 arena_base = arena->GuestAddress();
        buffers.DownloadMemory(arena, window, 0x10000);
        ASSERT_EQ(buffers.LastDownloadCopies().size(), 1u);
        EXPECT_EQ(buffers.LastDownloadCopies()[0].srcOffset, window + 0x4000 - arena_base);
        EXPECT_EQ(buffers.LastDownloadCopies()[0].size, 0x1000u);
        EXPECT_EQ(HostWord(window + 0x4000), Fill);
        EXPECT_EQ(HostWord(window + 0x3FFC), Word(window + 0x3FFC));
        EXPECT_FALSE(region.gpu_modified.AnyInRange(first, first + 16));
        using Interval = boost::icl::interval<u64>;
        boost::icl::interval_set<u64> kept;
        for (const auto& r : buffers.WrittenRanges()) {
            if (boost::icl::first(r) < window + 0x10000 && boost::icl::last_next(r) > window) {
                kept.add(r);
            }
        }
        boost::icl::interval_set<u64> expected;
        expected.add(Interval::right_open(window + 0x1000, window + 0x4000));
        expected.add(Interval::right_open(window + 0x5000, window + 0x9000));
        EXPECT_EQ(kept, expected);

        // Two written intervals in one page: staging offsets 64-byte aligned.
        const u64 page = window + 0x20000;
        rig.GpuFill(page, 100, Fill);
        rig.GpuFill(page + 0x100, 0x100, Fill);
        buffers.DownloadMemory(arena, page, Page);
        ASSERT_EQ(buffers.LastDownloadCopies().size(), 2u);
        EXPECT_EQ(buffers.LastDownloadCopies()[0].size, 100u);
        EXPECT_EQ(buffers.LastDownloadCopies()[1].dstOffset -
                      buffers.LastDownloadCopies()[0].dstOffset,
                  128u);
    });
}

TEST(RasterizerReadback, DownloadKeepsGpuMarksMadeWhileItWaits) {
    InChild({}, [] {
        Rig rig;
        VideoCore::BufferCache& buffers = rig.Buffers();
        const u64 window = Base + (2ull << 20);
        rig.GpuFill(window, 0x2000, Fill);
        const VideoCore::Buffer* arena =
            buffers.EnsureResidentInArena(window, 4, false, false).first;
        VideoCore::PageRegion& region = rig.Region(window);
        const u64 first = (window - region.base) / Page;
        // While the download waits for the GPU, other work marks a further page of the window.
        rig.scheduler.SetPreSubmitHook(
            Common::UniqueFunction<void, Vulkan::SubmitInfo&>{[&](Vulkan::SubmitInfo& info) {
                rig.runtime.FlushBarriers();
                buffers.SubmitPendingArenaBinds(info);
                std::scoped_lock lock{region.lock};
                region.gpu_modified.Set(first + 8);
            }});
        buffers.DownloadMemory(arena, window, 0x10000);
        EXPECT_EQ(HostWord(window + 0x1FFC), Fill);
        EXPECT_FALSE(region.gpu_modified.AnyInRange(first, first + 2));
        EXPECT_TRUE(region.gpu_modified.Test(first + 8));
    });
}

// ---- Memory operations ----

TEST(RasterizerMemoryOperations, GdsRangesAreClippedToTheGds) {
    InChild({}, [] {
        Rig rig;
        Vulkan::Rasterizer& r = rig.R();
        r.FillBuffer(0, 0x10000, 0, true);
        r.FillBuffer(0xFFF0, 0x40, 7, true); // reaches 48 bytes past the end
        r.FillBuffer(0x10000, 4, 9, true);   // wholly past the end: dropped
        EXPECT_EQ(r.ReadGds(0xFFEC), 0u);
        EXPECT_EQ(r.ReadGds(0xFFF0), 7u);
        EXPECT_EQ(r.ReadGds(0xFFFC), 7u);
        r.CopyBuffer(0, 0xFFF0, 0x40, true, true); // the 16 bytes left of the source
        EXPECT_EQ(r.ReadGds(0x0), 7u);
        EXPECT_EQ(r.ReadGds(0xC), 7u);
        EXPECT_EQ(r.ReadGds(0x10), 0u);
    });
}

TEST(RasterizerMemoryOperations, FillsAndCopiesPickCpuOrGpu) {
    InChild({}, [] {
        using namespace TextureCacheTest;
        Rig rig;
        VideoCore::BufferCache& buffers = rig.Buffers();
        const u64 a = Base + (3ull << 20);
        // Never written by the GPU: done in guest memory at once, nothing resident.
        rig.R().FillBuffer(a, 256, 0x5A5A5A5A, false);
        EXPECT_EQ(HostWord(a + 252), 0x5A5A5A5Au);
        rig.R().CopyBuffer(a + 0x1000, a, 256, false, false);
        EXPECT_EQ(HostWord(a + 0x1000), 0x5A5A5A5Au);
        EXPECT_EQ(buffers.Regions().Find(a >> VideoCore::TrackedRegionBits), nullptr);
        rig.R().FillBuffer(a + 2, 8, 1, false); // misaligned: dropped
        EXPECT_EQ(HostWord(a), 0x5A5A5A5Au);

        // A source that is exactly a cached image goes through the GPU.
        VideoCore::TextureCache& cache = rig.R().GetTextureCache();
        const u64 image_address = Base + (5ull << 20);
        VideoCore::ImageDesc desc = Request(Describe(image_address, 32, 32));
        const VideoCore::ImageId id = cache.FindImage(desc);
        const u32 size = cache.GetImage(id).info.guest_size;
        rig.R().CopyBuffer(a + 0x2000, image_address, size, false, false);
        EXPECT_TRUE(buffers.IsRegionGpuModified(a + 0x2000, size));

        // A fill at a CMASK address marks every layer for a fast clear.
        cache.SurfaceMetadataMap()[a + 0x3000] = {0, 0};
        rig.R().FillBuffer(a + 0x3000, 64, 0, false);
        EXPECT_EQ(cache.SurfaceMetadataMap()[a + 0x3000].clear_mask, 0xFFFFFFFFu);
        rig.scheduler.Finish();

        // Unmapping deletes the images there and leaves the mapped set.
        const u64 doomed = Base + (8ull << 20);
        VideoCore::ImageDesc doomed_desc = Request(Describe(doomed, 64, 64));
        cache.FindImage(doomed_desc);
        ASSERT_NE(cache.FindImageFromRange(doomed, cache.GetImage(cache.FindImage(doomed_desc))
                                                       .info.guest_size,
                                           false),
                  Common::NullSlotId);
        ASSERT_EQ(GuestMemory::UnmapRange(doomed, 1 << 20), 0);
        GuestMemory::DrainHookQueue();
        EXPECT_FALSE(rig.R().IsRegionGpuMapped(doomed, Page));
        EXPECT_TRUE(rig.R().IsRegionGpuMapped(Base, 8ull << 20));
        EXPECT_EQ(cache.FindImageFromRange(doomed, 64 * 64 * 4, false), Common::NullSlotId);
    });
}

// ---- A random run against a model ----

TEST_P(BothBackends, RandomWritesGpuFillsAndReadsMatchAModel) {
    InChild(With({{"ZQ_READBACKS", "2"}}), [] {
        Rig rig;
        constexpr u64 Span = 2ull << 20; // across no region boundary: [Base + 4 MiB, + 2 MiB)
        const u64 area = Base + (4ull << 20);
        std::vector<u32> model(Span / 4);
        for (u64 i = 0; i < model.size(); ++i) {
            model[i] = Word(area + 4 * i);
        }
        std::mt19937_64 random{52};
        for (int step = 0; step < 300; ++step) {
            const u64 word = random() % model.size();
            switch (random() % 4) {
            case 0: { // CPU store through the tracked mapping
                const u32 value = static_cast<u32>(random());
                Store(area + 4 * word, value);
                model[word] = value;
                break;
            }
            case 1: { // GPU fill of up to 16 KiB
                const u64 count = std::min<u64>(1 + random() % 4096, model.size() - word);
                const u32 value = static_cast<u32>(random());
                rig.GpuFill(area + 4 * word, static_cast<u32>(count * 4), value);
                std::fill_n(model.begin() + word, count, value);
                break;
            }
            case 2: // CPU load, through a read-back when the GPU wrote it
                ASSERT_EQ(Load(area + 4 * word), model[word]) << "step " << step;
                break;
            default: // an explicit read-back of a window
                rig.Buffers().ReadMemory(area + 4 * word, 4, false, true);
                break;
            }
        }
        for (u64 i = 0; i < model.size(); i += 257) {
            ASSERT_EQ(Load(area + 4 * i), model[i]) << "word " << i;
        }
    });
}

} // namespace
