#include "runtime/startup.h"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include "runtime/boot_file.h"
#include "runtime/command_line.h"
#include "runtime/content_profile.h"
#include "runtime/fatal_stop.h"
#include "runtime/fault_report.h"
#include "runtime/guest_entry.h"
#include "runtime/import_binding.h"
#include "runtime/linked_modules.h"
#include "runtime/loader.h"
#include "runtime/object_watch.h"
#include "runtime/patch_file.h"
#include "runtime/startup_state.h"
#include "runtime/thread_dump.h"
#include "runtime/watchdog.h"

namespace Runtime {

namespace {

// Start-up steps whose work belongs to other parts of the runtime. Each is called at its place
// in the order; the comment says what runs there.

// The Vulkan self-test (--vulkan-only); its result is the exit status.
int RunVulkanSelfTest() {
    std::fputs("ERROR: the Vulkan self-test is not available in this build\n", stderr);
    return 1;
}

// The report of the Vulkan device that would be used (--gpu-device).
int ReportGpuDevice() {
    std::fputs("ERROR: the GPU device report is not available in this build\n", stderr);
    return 1;
}

// Mounts /app0, /hostapp and the user directories and reads the save-data title from param.sfo.
void MountGameDirectories(const CommandLine&) {
}

// Starts the "zq:kernel_service" thread and registers the event-queue and media-player symbols.
void RegisterEventQueueAndAvPlayer() {
}

// Reads the game identity, applies the render settings and starts the GPU layer (zqgpu_init).
void StartGpuLayer(const CommandLine&, const BootFile&) {
}

// With --check-imports: lists the unbound imports and ends the process at once, with status 1
// when any is missing.
[[noreturn]] void CheckImportsAndExit(const BootFile& boot) {
    const u64 missing = ReportUnboundImports(boot);
    std::fflush(nullptr);
    _exit(missing != 0 ? 1 : 0);
}

// Applies the built-in game patches in their fixed order.
void ApplyBuiltInPatches(const CommandLine&, const BootFile& boot) {
    // Seventh, for any game: the object watch, when ZQ_RE_WATCH asks for it.
    StartObjectWatch(reinterpret_cast<VAddr>(boot.image.base));
}

VAddr HostImageBase() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RunZqport), &info) == 0) {
        return 0;
    }
    return reinterpret_cast<VAddr>(info.dli_fbase);
}

} // namespace

int RunZqport(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 33554432);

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

    StartupState& state = GetStartupState();
    if (line.content_profile) {
        LoadContentProfile(line.content_profile->c_str());
    }
    if (line.app0) {
        const std::string user = line.user.value_or("user");
        std::snprintf(state.user_directory, sizeof(state.user_directory), "%s", user.c_str());
        MountGameDirectories(line);
    }
    RegisterEventQueueAndAvPlayer();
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

    if (!line.cpu_only) {
        StartGpuLayer(line, boot);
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
