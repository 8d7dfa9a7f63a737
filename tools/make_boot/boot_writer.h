#pragma once

// Writing boot files for tests: a description of everything a boot file holds, serialized in any
// of the five versions, with optional deliberate damage (overridden counts and magic, names
// without terminator, cut or extended files) for exercising the loader's checks.

#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "runtime/boot_file.h"

namespace BootTool {

struct NativeBindingEntry {
    u64 import_index;
    u64 target;
    u64 kind; ///< 1 function, 2 data
};

struct BootDescription {
    u32 version = 1; ///< 1 to 5
    std::vector<u8> image;
    u64 entry = 0;
    u64 capabilities = 0;
    std::vector<Runtime::BootSegment> segments;
    /// Import names; a name of 128 or more characters is written without its terminator.
    std::vector<std::string> imports;
    std::vector<Runtime::BootRelocation> relocations;
    /// Versions 3 and 4 write the first module inline (its TLS id is implied); version 5 all.
    std::vector<Runtime::LinkedModuleRecord> modules;
    Runtime::EbootTlsTemplate eboot_tls{};
    u64 process_param_offset = 0;
    std::vector<NativeBindingEntry> bindings;

    // Damage: each set value replaces what the tables would give.
    std::optional<std::string> magic; ///< up to 8 bytes, zero-padded
    std::optional<u64> image_size;
    std::optional<u64> segment_count;
    std::optional<u64> relocation_count;
    std::optional<u64> import_count;
    std::optional<u64> module_count;
    std::optional<u64> binding_count;
    u64 truncate = 0; ///< bytes cut off the end of the file
    u64 trailing = 0; ///< zero bytes appended after the image
};

/// The boot file's bytes.
std::vector<u8> SerializeBootFile(const BootDescription& description);

/// Writes the boot file; false (with errno set) when the file cannot be written.
bool WriteBootFile(const BootDescription& description, const std::string& path);

} // namespace BootTool
