#pragma once

#include "common/types.h"
#include "runtime/libraries/save_data_dialog/save_data_dialog.h"

namespace Runtime {

struct BootFile;
struct CommandLine;
struct GpuInitParams;

/// The GPU layer's entry (zqgpu_init): 0 when the layer is up.
using GpuEntry = int (*)(const GpuInitParams* params);

/// What the runtime reaches of the GPU layer: its entry, and the choice screen that the save-data
/// dialog's lists are shown on (zqgpu_choice_begin and zqgpu_choice_answer), installed once the
/// entry has opened the window.
struct GpuLayer {
    GpuEntry entry;
    Libraries::SaveDataDialog::ChoiceScreen choice_screen;
};

/// The built-in game patches in their fixed order, after relocation and the patch file; the
/// GPU-only steps are skipped with --cpu-only, the game's own patches without a supported build.
/// Main thread, while the image is writable.
void ApplyBuiltInPatches(const CommandLine& line, const BootFile& boot);

/// The SDK version handed to the GPU layer: the u32 at byte 16 of the process parameters when
/// the boot file has them (versions 3 to 5), else 0. The image must still be readable.
u32 ProcessSdkVersion(const BootFile& boot);

/// Everything `main` does: prepares the process, reads the command line, loads the boot file,
/// starts the GPU layer through its entry (unless --cpu-only), connects the library services to it
/// and enters the game. Returns only for the short forms and command-line errors (the status to
/// exit with); a run that enters the game ends the process from inside it. `gpu` lasts as long as
/// the process.
int RunZqport(int argc, char** argv, const GpuLayer& gpu);

} // namespace Runtime
