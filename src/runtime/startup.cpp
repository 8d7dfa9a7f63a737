#include "runtime/startup.h"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/allocator_setup.h"
#include "common/hle_symbol.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/kernel/hle_thread.h"
#include "core/libraries/kernel/registration.h"
#include "runtime/boot_file.h"
#include "runtime/command_line.h"
#include "runtime/content_profile.h"
#include "runtime/fatal_stop.h"
#include "runtime/fault_report.h"
#include "runtime/game_identity.h"
#include "runtime/guest_entry.h"
#include "runtime/import_binding.h"
#include "runtime/libraries/app_content/app_content.h"
#include "runtime/libraries/files/file_system.h"
#include "runtime/libraries/kernel/guest_thread.h"
#include "runtime/libraries/save_data/save_data.h"
#include "runtime/linked_modules.h"
#include "runtime/loader.h"
#include "runtime/object_watch.h"
#include "runtime/patch_file.h"
#include "runtime/patches/button_icons.h"
#include "runtime/patches/difficulty_unlock.h"
#include "runtime/patches/exit_game.h"
#include "runtime/patches/game_patching.h"
#include "runtime/patches/mouse_cursor.h"
#include "runtime/patches/options_rows.h"
#include "runtime/patches/render_settings.h"
#include "runtime/patches/text_fit.h"
#include "runtime/patches/text_language.h"
#include "runtime/process_state.h"
#include "runtime/runtime_stats.h"
#include "runtime/startup_state.h"
#include "runtime/thread_dump.h"
#include "runtime/vulkan_selftest.h"
#include "runtime/watchdog.h"

namespace Runtime {

namespace {

// Start-up steps whose work belongs to other parts of the runtime. Each is called at its place
// in the order; the comment says what runs there.

// Mounts /app0 and /hostapp on the app0 directory, creates the user directory and its "temp0",
// "download0" and "data" directories and mounts those; then reads the save-data title.
void MountGameDirectories(const CommandLine& line, StartupState& state) {
    Libraries::Files::FileSystem& files = Libraries::Files::GetFileSystem();
    files.MountGuestPath("/app0", line.app0->c_str());
    files.MountGuestPath("/hostapp", line.app0->c_str());
    mkdir(state.user_directory, 0755);
    for (const char* name : {"temp0", "download0", "data"}) {
        char host[600];
        char guest[16];
        std::snprintf(host, sizeof(host), "%s/%s", state.user_directory, name);
        std::snprintf(guest, sizeof(guest), "/%s", name);
        mkdir(host, 0755);
        files.MountGuestPath(guest, host);
    }
    ReadSaveDataTitle(line.app0->c_str(), state.save_data_title);
    Libraries::SaveData::SetSaveDataIdentity(state.user_directory, state.save_data_title);
}

// Reads the game identity, applies the render settings and starts the GPU layer through its entry
// (zqgpu_init), then shows the save-data dialog's lists on the layer's choice screen. `identity`
// and `params` live in RunZqport's frame, which lasts as long as the process.
void StartGpuLayer(const CommandLine& line, const BootFile& boot, GameIdentity& identity,
                   GpuInitParams& params, const GpuLayer& gpu) {
    ReadGameIdentity(line.app0 ? line.app0->c_str() : ".", identity);
    const u32 sdk_version = ProcessSdkVersion(boot);
    params = GpuInitParams{.title = identity.title,
                           .title_id = identity.title_id,
                           .user_directory = line.user ? line.user->c_str() : "user",
                           .sdk_version = sdk_version,
                           .attributes = identity.attributes};
    // Decides the render size before the GPU layer reads it from the environment.
    Patches::ApplyRenderSettings(line.app0 ? line.app0->c_str() : nullptr, boot.image);
    // Before any thread of the GPU layer exists.
    GetStartupState().gpu_started.store(true);
    if (gpu.entry(&params) != 0) {
        FatalStop("GPU initialization failed");
    }
    // The window exists now; without the GPU layer (--cpu-only) lists end as cancelled.
    Libraries::SaveDataDialog::SetChoiceScreen(&gpu.choice_screen);
    std::printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", sdk_version,
                static_cast<unsigned>(HleSymbols().size()));
}

// With --check-imports: lists the unbound imports and ends the process at once, with status 1
// when any is missing.
[[noreturn]] void CheckImportsAndExit(const BootFile& boot) {
    const u64 missing = ReportUnboundImports(boot);
    std::fflush(nullptr);
    _exit(missing != 0 ? 1 : 0);
}

VAddr HostImageBase() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RunZqport), &info) == 0) {
        return 0;
    }
    return reinterpret_cast<VAddr>(info.dli_fbase);
}

/// The library workers (the media player's threads) run as guest threads, and movies without the
/// game's file callbacks are opened through the mounts.
void ConnectLibraryWorkers() {
    Libraries::Kernel::SetHleThreadAdopter(Libraries::Kernel::AdoptAsHleThread);
    Libraries::AvPlayer::SetGuestPathMapper([](const char* guest_path, char(&host)[1024]) {
        return Libraries::Files::GetFileSystem().MapGuestPath(guest_path, host);
    });
}

} // namespace

void ApplyBuiltInPatches(const CommandLine& line, const BootFile& boot) {
    const char* const app0 = line.app0 ? line.app0->c_str() : nullptr;
    const GuestImage& image = boot.image;
    const bool gpu = !line.cpu_only;
    // First (before the GPU layer, in StartGpuLayer): the render settings. Second: write what
    // they decided.
    if (gpu) {
        Patches::ApplyRenderScalePatch(image);
    }
    const bool supported = Patches::IsSupportedGameBuild(app0);
    // Third: the button icons. Fourth: the speech bubbles.
    if (supported) {
        Patches::InstallButtonIconsPatch(image);
        Patches::InstallSpeechBubbleHook(image);
    }
    // Fifth, with the GPU layer: the PC options rows, then the Exit Game entry.
    if (gpu && supported && Patches::InstallOptionsRows(image)) {
        Patches::InstallExitGameMenu(image);
    }
    // Sixth: the text language.
    if (supported) {
        Patches::ApplyTextLanguagePatch(app0, image);
    }
    // Seventh, with the GPU layer: the difficulty unlock.
    if (gpu && supported) {
        Patches::ApplyDifficultyUnlockPatch(image);
    }
    // Eighth, for any game: the object watch, when ZQ_RE_WATCH asks for it.
    StartObjectWatch(reinterpret_cast<VAddr>(image.base));
    // Ninth: mouse control of the battle-map cursor.
    if (supported) {
        Patches::InstallMouseCursorPatch(image);
    }
}

u32 ProcessSdkVersion(const BootFile& boot) {
    u32 sdk_version = 0;
    // Versions 3 to 5 always name the block (checked to lie inside a segment), even at offset 0;
    // versions 1 and 2 have none.
    if (boot.version >= 3) {
        std::memcpy(
            &sdk_version,
            reinterpret_cast<const void*>(boot.image.Address(boot.process_param_offset) + 16),
            sizeof(sdk_version));
    }
    return sdk_version;
}

int RunZqport(int argc, char** argv, const GpuLayer& gpu) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Common::SetUpProcessAllocator();

    const CommandLine line = ParseCommandLine(argc, argv);
    switch (line.form) {
    case CommandLine::Form::Usage:
        PrintUsage(argc > 0 ? argv[0] : "zqport");
        return 1;
    case CommandLine::Form::UnknownOption:
        std::fprintf(stderr, "Unknown option: %s\n", line.bad_word.c_str());
        return 1;
    case CommandLine::Form::VulkanOnly:
        return RunVulkanSelfTest();
    case CommandLine::Form::GpuDevice:
        return ReportGpuDevice();
    case CommandLine::Form::Run:
        break;
    }

    InitProcessState();
    RegisterRuntimeStatistics();

    StartupState& state = GetStartupState();
    if (line.content_profile) {
        LoadContentProfile(line.content_profile->c_str());
        ContentProfile& profile = GetContentProfile();
        Libraries::AppContent::InstallContentSource(
            {.app_params = profile.app_params,
             .initializations = &profile.service_initializations,
             .references = &profile.service_references});
    }
    if (line.app0) {
        const std::string user = line.user.value_or("user");
        std::snprintf(state.user_directory, sizeof(state.user_directory), "%s", user.c_str());
        MountGameDirectories(line, state);
    }
    ConnectLibraryWorkers();
    Kernel::RegisterEventQueueAndAvPlayer();
    state.page_size = static_cast<u64>(sysconf(_SC_PAGESIZE));

    // Diagnostic signal handlers, then the watchdog alarm.
    InstallFaultHandlers();
    state.host_image_base = HostImageBase();
    InstallThreadDumpHandler();
    InstallWatchdogHandler();
    if (line.timeout != 0) {
        alarm(line.timeout);
    }

    LoadBootFile(line.boot_path.c_str(), BootReadOptions{.strict_imports = line.strict_imports,
                                                         .page_size = state.page_size});
    const BootFile& boot = GetBootFile();

    GameIdentity identity;
    GpuInitParams gpu_params;
    if (!line.cpu_only) {
        StartGpuLayer(line, boot, identity, gpu_params, gpu);
    }

    ApplyImageRelocations(boot);
    LinkImports(boot, state.page_size);
    if (line.check_imports) {
        CheckImportsAndExit(boot);
    }
    if (line.patches) {
        ApplyPatchFile(line.patches->c_str(), boot);
    }
    ApplyBuiltInPatches(line, boot);

    ProtectTrapStubs();
    ApplySegmentProtections(boot, state.page_size);
    std::printf("Mapped %lu bytes, %lu segments; applied %lu relocations\n",
                static_cast<unsigned long>(boot.image.size),
                static_cast<unsigned long>(boot.image.segments.size()),
                static_cast<unsigned long>(boot.relocations.size()));

    if (boot.host_bindings) {
        SetUpLinkedModules(boot);
    }

    std::printf("Entering original x86-64 code at guest offset 0x%lx\n",
                static_cast<unsigned long>(boot.entry_offset));
    EnterGameEntry(boot.image.Address(boot.entry_offset));
}

} // namespace Runtime
