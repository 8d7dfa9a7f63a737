/*
 * Turns the argument words into a CommandLine without opening any path or acting on an option. The
 * outcome is carried in form: the short forms and errors return early, and only a complete pass
 * over the options leaves Run in place.
 */
#include "runtime/command_line.h"

#include <cstdio>
#include <cstring>

namespace Runtime {

// "90s" goes 0, 9, 90 and stops at the s, while "-5" stops at once and gives 0. Large values wrap:
// 4294967297 becomes 1.
u32 ParseTimeoutSeconds(const char* text) {
    u32 value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<u32>(*text - '0');
    }
    return value;
}

void PrintUsage(const char* program) {
    std::fprintf(stderr,
                 "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
                 "[--content-profile file] [--app0 dir] [--user dir] [--patches file] "
                 "[--timeout seconds] | --vulkan-only\n",
                 program);
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    if (argc < 2) {
        line.form = CommandLine::Form::Usage;
        return line;
    }
    // The short forms count only when alone. With a further word, --vulkan-only is taken as the
    // boot path.
    if (argc == 2 && std::strcmp(argv[1], "--vulkan-only") == 0) {
        line.form = CommandLine::Form::VulkanOnly;
        return line;
    }
    if (argc == 2 && std::strcmp(argv[1], "--gpu-device") == 0) {
        line.form = CommandLine::Form::GpuDevice;
        return line;
    }
    line.form = CommandLine::Form::Run;
    line.boot_path = argv[1];
    for (int i = 2; i < argc; ++i) {
        const char* const word = argv[i];
        const bool has_value = i + 1 < argc;
        // Advances the loop's own i, so the value is not examined as an option on the next turn.
        // Without a following word it changes nothing and reports failure.
        const auto take_value = [&](std::optional<std::string>& target) {
            if (!has_value) {
                return false;
            }
            target = argv[++i];
            return true;
        };
        bool ok = true;
        if (std::strcmp(word, "--cpu-only") == 0) {
            line.cpu_only = true;
        } else if (std::strcmp(word, "--strict-imports") == 0) {
            line.strict_imports = true;
        } else if (std::strcmp(word, "--check-imports") == 0) {
            line.check_imports = true;
        } else if (std::strcmp(word, "--content-profile") == 0) {
            ok = take_value(line.content_profile);
        } else if (std::strcmp(word, "--app0") == 0) {
            ok = take_value(line.app0);
        } else if (std::strcmp(word, "--user") == 0) {
            ok = take_value(line.user);
        } else if (std::strcmp(word, "--patches") == 0) {
            ok = take_value(line.patches);
        } else if (std::strcmp(word, "--timeout") == 0) {
            ok = has_value;
            if (ok) {
                line.timeout = ParseTimeoutSeconds(argv[++i]);
            }
        } else {
            ok = false;
        }
        // Parsing stops at the first bad word, and options read before it stay set. For a missing
        // value bad_word is the option itself.
        if (!ok) {
            line.form = CommandLine::Form::UnknownOption;
            line.bad_word = word;
            return line;
        }
    }
    return line;
}

} // namespace Runtime
