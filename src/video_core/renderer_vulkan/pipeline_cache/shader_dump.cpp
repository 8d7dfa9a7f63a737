/*
 * Maps a shader's stage, hash and permutation to one file name and uses it to write word arrays
 * under "dumps" and to look them up under "patch". Both directions first go through the directory
 * helper, so a directory that cannot be made ends the call before a file is opened. Writing
 * depends on a switch read once per process, while the look-up does not consult it. A failed dump
 * gives the caller no status, so compilation goes on without it.
 */
#include "video_core/renderer_vulkan/pipeline_cache/shader_dump.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/env.h"
#include "common/error.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "video_core/cache_storage/atomic_file.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;

// The directory under the user shader directory, created when missing; empty (logged) when it
// cannot be.
fs::path ShaderSubdirectory(const char* name) {
    const fs::path dir = Common::GetUserPath(Common::ShaderDir) / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        LOG_ERROR(Render_Vulkan, "Cannot create the shader directory {}: {}", dir.string(),
                  ec.message());
        return {};
    }
    return dir;
}

} // namespace

std::string ShaderFileName(Shader::HwStage stage, u64 hash, u64 permutation) {
    // The width of 18 counts the 0x prefix, leaving 16 zero-padded digits: hash 0xab with
    // permutation 2 ends in _0x00000000000000ab_2.
    return fmt::format("{}_{:#018x}_{}", Shader::StageShortName(stage), hash, permutation);
}

bool ShaderDumpsEnabled() {
    // Initialized once, even with several threads arriving together; changing the variable later
    // has no effect.
    static const bool enabled = GetEnvBool("ZQ_DUMP_SHADERS", false);
    return enabled;
}

void DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage stage, u64 permutation,
                std::string_view extension) {
    if (!ShaderDumpsEnabled()) {
        return;
    }
    const fs::path dir = ShaderSubdirectory("dumps");
    if (dir.empty()) {
        return;
    }
    const fs::path path =
        dir / fmt::format("{}.{}", ShaderFileName(stage, hash, permutation), extension);
    Common::IoFile file{path, Common::FileAccessMode::Create, Common::FileType::Binary};
    if (!file.IsOpen()) {
        return; // logged by the file object
    }
    const Common::IoResult written = file.WriteSpan(words);
    // A short write also counts as a failure, even when no error was reported.
    bool ok = written.Ok() && written.count == words.size();
    if (ok && !file.Flush()) {
        LOG_ERROR(Render_Vulkan, "Failed to flush the shader dump {}: {}", path.string(),
                  Common::GetErrnoMessage());
        ok = false;
    }
    // Closed before the removal below, since some platforms refuse to delete an open file.
    file.Close();
    if (!ok) {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

std::optional<std::vector<u32>> FindShaderPatch(u64 hash, Shader::HwStage stage, u64 permutation,
                                                std::string_view extension) {
    const fs::path dir = ShaderSubdirectory("patch");
    if (dir.empty()) {
        return std::nullopt;
    }
    const fs::path path =
        dir / fmt::format("{}.{}", ShaderFileName(stage, hash, permutation), extension);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) {
        return std::nullopt;
    }
    return Storage::ReadWholeWordFile(path);
}

} // namespace Vulkan
