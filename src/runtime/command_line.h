#pragma once

// The command line of zqport: "zqport boot.bin [options]", or one of the two short forms.

#include <optional>
#include <string>

#include "common/types.h"

namespace Runtime {

struct CommandLine {
    enum class Form {
        Usage,         ///< no argument: print the usage text, status 1
        UnknownOption, ///< `bad_word` is unknown or lacks its argument: status 1
        VulkanOnly,    ///< the single argument --vulkan-only
        GpuDevice,     ///< the single argument --gpu-device
        Run,           ///< load and run the boot file
    };

    Form form = Form::Usage;
    std::string bad_word;
    std::string boot_path;
    bool cpu_only = false;
    bool strict_imports = false;
    bool check_imports = false;
    std::optional<std::string> content_profile;
    std::optional<std::string> app0;
    std::optional<std::string> user;
    std::optional<std::string> patches;
    /// Watchdog seconds; 0 arms no watchdog.
    u32 timeout = 0;
};

/// Reads argv as start-up does: the boot file is always the first argument, options follow in
/// any order, an option's argument is the next word whatever it looks like, and a repeated
/// option replaces the earlier value.
CommandLine ParseCommandLine(int argc, const char* const* argv);

/// The --timeout value: the leading decimal digits (none reads as 0), the rest ignored, kept in
/// 32 bits.
u32 ParseTimeoutSeconds(const char* text);

/// "Usage: %s boot.bin [...] | --vulkan-only\n" on standard error.
void PrintUsage(const char* program);

} // namespace Runtime
