/*
 * Turns the boot file's module and TLS records into run-time state, then calls the linked modules'
 * initialisers in table order, stopping the run at the first that fails. The errno locator, the
 * TLS templates, the main thread's record and the process-parameter address are set first, because
 * an initialiser is guest code that may rely on them.
 */
#include "runtime/linked_modules.h"

#include <cstdio>

#include "core/libraries/kernel/guest_errno_seam.h"
#include "runtime/boot_file.h"
#include "runtime/fatal_stop.h"
#include "runtime/guest_crt.h"
#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/guest_thread.h"
#include "runtime/libraries/kernel/stop.h"
#include "runtime/module_tls.h"

namespace Runtime {

namespace {
using ModuleInitializer = int (*)(u64, u64, u64);
} // namespace

void SetUpLinkedModules(const BootFile& boot) {
    // One guest errno per thread: the GPU layer's POSIX-style functions store theirs in the same
    // place that __error hands to the game.
    Kernel::SetGuestErrnoLocator(Libraries::Kernel::GuestErrnoAddress);

    const GuestImage& image = boot.image;
    // This pass covers the whole table before any initialiser runs, so a bad record in a later
    // module stops the run before an earlier module has had any effect.
    for (const LinkedModuleRecord& module : boot.modules) {
        if (!image.OffsetHasFlags(module.initializer, SegmentExecutable)) {
            FatalStop("module init is not executable");
        }
        // Id 0 marks a module without TLS: nothing is registered, but its initialiser is still
        // called below.
        if (module.tls_module_id == 0) {
            continue;
        }
        // Id 1 is refused here as well, since the executable's own TLS goes through
        // SetGuestTlsTemplate below.
        if (module.tls_module_id < kFirstModuleTlsId || module.tls_module_id > kLastModuleTlsId) {
            Libraries::Kernel::StopProcess("STOP: unsupported TLS module id\n");
        }
        RegisterModuleTls(module.tls_module_id,
                          {image.Address(module.tls_image_offset), module.tls_initialized_size,
                           module.tls_memory_size});
    }

    // A recorded alignment of 0 becomes 16; any other value is passed on unchanged.
    const EbootTlsTemplate& eboot = boot.eboot_tls;
    Libraries::Kernel::SetGuestTlsTemplate({image.Address(eboot.image_offset),
                                            eboot.initialized_size, eboot.memory_size,
                                            eboot.alignment != 0 ? eboot.alignment : 16});
    // Adopting the main thread builds its TLS block from the template just recorded. Only the
    // record is renamed: the host keeps naming the main thread after the process.
    Libraries::Kernel::GuestThread* const main_thread = Libraries::Kernel::GetCurrentGuestThread();
    std::snprintf(main_thread->name, sizeof(main_thread->name), "%s", "main");
    GuestCrt::SetProcessParamAddress(image.Address(boot.process_param_offset));

    for (std::size_t index = 0; index < boot.modules.size(); ++index) {
        const LinkedModuleRecord& module = boot.modules[index];
        std::printf("Starting linked module %lu at image offset 0x%lx; native bindings=%lu\n",
                    static_cast<unsigned long>(index),
                    static_cast<unsigned long>(module.initializer),
                    static_cast<unsigned long>(boot.native_binding_count));
        const auto initializer =
            reinterpret_cast<ModuleInitializer>(image.Address(module.initializer));
        // Any result other than 0 counts as failure, so the modules after it are not started.
        const int result = initializer(0, 0, 0);
        std::printf("Module %lu initializer returned %d\n", static_cast<unsigned long>(index),
                    result);
        if (result != 0) {
            FatalStop("module initializer failed");
        }
    }
}

} // namespace Runtime
