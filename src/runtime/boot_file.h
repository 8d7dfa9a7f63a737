#pragma once

// The prepared boot file: its tables as read and validated, and the reader. All integers in the
// file are little-endian u64. Reading checks every table against the image before any byte of
// the image is placed; placing the image is the loader's business (loader.h).

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "runtime/guest_image.h"

namespace Runtime {

inline constexpr u64 MaxBootImageSize = 536870912; // 512 MiB
inline constexpr u64 MaxBootSegments = 64;
inline constexpr u64 MaxBootRelocations = 1000000;
inline constexpr u64 MaxBootImports = 100000;
inline constexpr u64 MaxLinkedModules = 16;
inline constexpr u64 MaxTlsMemorySize = 1048576;
inline constexpr u64 ImportNameSize = 128;
inline constexpr u64 ProcParamSize = 64;

enum RelocationKind : u64 {
    RelocationImageRelative = 0, ///< slot = image base + value
    RelocationFunctionImport = 1,
    RelocationDataImport = 2,
};

/// One relocation: the 8-byte slot at image offset `offset` receives the relocation's target.
struct BootRelocation {
    u64 offset;
    u64 kind;  ///< RelocationKind
    u64 value; ///< kind 0: image offset of the target; kinds 1 and 2: import index
    u64 addend;
};
static_assert(sizeof(BootRelocation) == 32);

enum BindingKind : u8 {
    BindingNone = 0,
    BindingFunction = 1,
    BindingData = 2,
};

/// A console system module linked inside the image (offsets are image offsets).
struct LinkedModuleRecord {
    u64 base;
    u64 size;
    u64 initializer;
    u64 tls_image_offset;
    u64 tls_memory_size;
    u64 tls_initialized_size;
    u64 tls_module_id; ///< 0: no TLS; else 2 to 7 (1 is the game executable's)
};

/// The game executable's static TLS template; alignment 0 means 16.
struct EbootTlsTemplate {
    u64 image_offset;
    u64 initialized_size;
    u64 memory_size;
    u64 alignment;
};

/// "NID#library", NUL-terminated inside its 128 bytes; bytes after the NUL mean nothing.
struct ImportName {
    std::array<char, ImportNameSize> bytes;

    std::string_view View() const { return std::string_view(bytes.data()); }
};
static_assert(sizeof(ImportName) == ImportNameSize);

/// Everything the boot file says; the process-wide copy is GetBootFile().
struct BootFile {
    u32 version = 0; ///< 1 to 5
    u64 entry_offset = 0;
    u64 capabilities = 0;
    /// Host bindings in force: capabilities 1 and no --strict-imports.
    bool host_bindings = false;
    /// Stack-protector value (lowest byte 0); 0 without host bindings.
    u64 stack_canary = 0;
    u64 process_param_offset = 0;
    EbootTlsTemplate eboot_tls{};
    std::vector<LinkedModuleRecord> modules;
    u64 native_binding_count = 0;
    /// Per import: native binding target (image offset, 0 for none) and BindingKind.
    std::vector<u64> binding_target;
    std::vector<u8> binding_kind;
    std::vector<ImportName> import_names;
    std::vector<BootRelocation> relocations;
    /// Size and segments from the file; the base once the loader placed it.
    GuestImage image;
};

/// A refusal of the boot file; what() is the loader's message ("bad segment", ...).
class BootFileError : public std::runtime_error {
public:
    explicit BootFileError(const char* message) : std::runtime_error(message) {}
};

struct BootReadOptions {
    bool strict_imports = false;
    u64 page_size = 4096;
};

/// Reads one little-endian u64; throws BootFileError("truncated boot file") on a short read.
u64 ReadBootU64(std::FILE* file);

/// Reads and validates everything before the image (header, bindings, segments, import names,
/// relocations) and leaves the file at the image's first byte. Throws BootFileError with the
/// first failed rule's message. When host bindings end up in force it draws the stack-protector
/// value from /dev/urandom; failing that it prints "Cannot initialize stack canary" and exits
/// with status 1.
BootFile ReadBootTables(std::FILE* file, const BootReadOptions& options);

/// The process-wide boot-file state. Written by the loader on the main thread before any guest
/// code or other thread that reads it exists; read-only afterwards.
BootFile& GetBootFile();

} // namespace Runtime
