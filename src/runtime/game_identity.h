#pragma once

// Who the game is, as start-up reads it from the game's sce_sys/param.sfo, and the record that
// hands it to the GPU layer.

#include <string>

#include "common/types.h"

namespace Runtime {

/// The game identity handed to the GPU layer; missing keys keep these defaults.
struct GameIdentity {
    char title[128] = "Unknown";
    char title_id[16] = "UNKNOWN";
    u32 attributes = 0;
};

/// The record given to zqgpu_init. Its texts point into buffers that live as long as the process.
struct GpuInitParams {
    const char* title = nullptr;
    const char* title_id = nullptr;
    const char* user_directory = nullptr;
    u32 sdk_version = 0;
    u32 attributes = 0;
    u32 width = 1920;
    u32 height = 1080;
};

/// "<app0>/sce_sys/param.sfo": the game's own description of itself.
std::string ParamSfoPath(const char* app0);

/// Reads TITLE, TITLE_ID and ATTRIBUTE from the param.sfo under `app0` into `identity`, keeping the
/// defaults for keys that are missing (a missing or malformed file keeps all of them).
void ReadGameIdentity(const char* app0, GameIdentity& identity);

/// The save-data title of a game installed at `app0`: INSTALL_DIR_SAVEDATA, else TITLE_ID. Leaves
/// `title` unchanged when neither key is present or the value found is empty.
void ReadSaveDataTitle(const char* app0, char (&title)[16]);

} // namespace Runtime
