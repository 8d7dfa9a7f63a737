/*
 * Parses the tables at the front of a boot file into a BootFile and refuses the file at the first
 * rule it breaks. ReadBootTables takes the fields strictly in file order through ReadBootU64, so
 * moving one read shifts the meaning of everything after it. Checks run in two stages: each record
 * is tested against the image size as it is read, and module, parameter and binding offsets are
 * tested again once the segments are known. Refusals travel as BootFileError, while a failed
 * canary draw exits the process. The FILE is never closed here, so it stays with the caller.
 */
#include "runtime/boot_file.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Runtime {

namespace {

constexpr std::array<const char*, 5> Magics = {"G3PROBE1", "G3PROBE2", "G3PROBE3", "G3PROBE4",
                                               "G3PROBE5"};

[[noreturn]] void Refuse(const char* message) {
    throw BootFileError(message);
}

// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only when a single
// bit was set: 4096 & 4095 is 0, but 48 & 47 is 32. Zero needs its own test because it would pass
// the AND.
bool IsPowerOfTwo(u64 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The stack-protector value: 8 random bytes with the lowest byte cleared, so that string
// overruns stop at it.
u64 DrawStackCanary() {
    std::FILE* const random = std::fopen("/dev/urandom", "rb");
    u8 bytes[8];
    const bool ok = random != nullptr && std::fread(bytes, 1, sizeof(bytes), random) == 8;
    if (random != nullptr) {
        std::fclose(random);
    }
    // A short read counts as failure just like a missing device, so a partly filled buffer never
    // becomes the canary.
    if (!ok) {
        std::fputs("Cannot initialize stack canary\n", stderr);
        std::exit(1);
    }
    u64 value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    // bytes[0] ended up lowest and is dropped here, which leaves seven random bytes.
    return value & ~u64{0xFF};
}

// Turns both ways a resize can fail into BootFileError, so callers deal with one exception type.
// The new elements are zeroed, and the binding checks rely on that: target 0 and BindingNone mean
// the import is not bound yet.
template <typename T>
void Allocate(std::vector<T>& vector, u64 count) {
    try {
        vector.resize(count);
    } catch (const std::bad_alloc&) {
        Refuse("allocation failed");
    } catch (const std::length_error&) {
        Refuse("allocation failed");
    }
}

// Takes six values from the file, or seven when has_tls_id is set; the order of the assignments is
// the record's layout.
LinkedModuleRecord ReadModule(std::FILE* file, bool has_tls_id) {
    LinkedModuleRecord module{};
    module.base = ReadBootU64(file);
    module.size = ReadBootU64(file);
    module.initializer = ReadBootU64(file);
    module.tls_image_offset = ReadBootU64(file);
    module.tls_memory_size = ReadBootU64(file);
    module.tls_initialized_size = ReadBootU64(file);
    // The single inline module of versions 3 and 4 always owns TLS module id 2.
    module.tls_module_id = has_tls_id ? ReadBootU64(file) : 2;
    return module;
}

EbootTlsTemplate ReadEbootTls(std::FILE* file) {
    EbootTlsTemplate tls{};
    tls.image_offset = ReadBootU64(file);
    tls.initialized_size = ReadBootU64(file);
    tls.memory_size = ReadBootU64(file);
    tls.alignment = ReadBootU64(file);
    return tls;
}

// The offset is compared with image_size before it is subtracted, so the unsigned difference
// cannot wrap. Only the initialized part has to fit in the image; memory_size is held to
// MaxTlsMemorySize alone. An all-zero template passes, which version 3 files need because they
// carry none.
void CheckEbootTls(const EbootTlsTemplate& tls, u64 image_size) {
    const bool ok = tls.initialized_size <= tls.memory_size &&
                    tls.memory_size <= MaxTlsMemorySize && tls.image_offset <= image_size &&
                    tls.initialized_size <= image_size - tls.image_offset &&
                    (tls.alignment == 0 || (IsPowerOfTwo(tls.alignment) && tls.alignment <= 4096));
    if (!ok) {
        Refuse("invalid eboot TLS metadata");
    }
}

// Each subtraction comes after the comparison that keeps it from wrapping, so the order of the
// conditions matters. With base 0x1000 and size 0x200, an initializer at 0x11ff passes and one at
// 0x1200 is refused.
void CheckModule(const LinkedModuleRecord& module, u64 image_size) {
    bool ok = module.base < image_size && module.size != 0 &&
              module.size <= image_size - module.base && module.base <= module.initializer &&
              module.initializer - module.base < module.size;
    // A module without TLS skips these tests, so its other TLS fields may hold anything. Unlike
    // the eboot template, the whole memory size must fit in the image here, not just the
    // initialized part.
    if (ok && module.tls_module_id != 0) {
        ok = module.tls_module_id != 1 && module.tls_module_id <= 7 &&
             module.tls_image_offset < image_size &&
             module.tls_memory_size <= image_size - module.tls_image_offset &&
             module.tls_memory_size <= MaxTlsMemorySize &&
             module.tls_memory_size >= module.tls_initialized_size;
    }
    if (!ok) {
        Refuse("invalid linked module metadata");
    }
}

bool InsideSomeModule(const std::vector<LinkedModuleRecord>& modules, u64 target) {
    for (const LinkedModuleRecord& module : modules) {
        // Testing the distance from base avoids computing base + size; the first comparison keeps
        // that distance from wrapping.
        if (module.base <= target && target - module.base < module.size) {
            return true;
        }
    }
    return false;
}

} // namespace

u64 ReadBootU64(std::FILE* file) {
    u8 bytes[8];
    if (std::fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes)) {
        Refuse("truncated boot file");
    }
    u64 value = 0;
    // Starts from the last byte, so the first byte in the file ends up lowest whatever the host's
    // byte order: 34 12 followed by six zero bytes gives 0x1234.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

BootFile ReadBootTables(std::FILE* file, const BootReadOptions& options) {
    BootFile boot;

    char magic[8];
    if (std::fread(magic, 1, sizeof(magic), file) != sizeof(magic)) {
        Refuse("bad boot file signature");
    }
    for (std::size_t i = 0; i < Magics.size(); ++i) {
        if (std::memcmp(magic, Magics[i], sizeof(magic)) == 0) {
            boot.version = static_cast<u32>(i + 1);
        }
    }
    // Version 0 is the default and survives only if no signature matched.
    if (boot.version == 0) {
        Refuse("bad boot file signature");
    }

    const u64 image_size = ReadBootU64(file);
    boot.image.size = image_size;
    boot.entry_offset = ReadBootU64(file);
    const u64 segment_count = ReadBootU64(file);
    const u64 relocation_count = ReadBootU64(file);
    const u64 import_count = ReadBootU64(file);

    // Version 1 has no capabilities field, so its host bindings stay off and no canary is drawn.
    if (boot.version >= 2) {
        boot.capabilities = ReadBootU64(file);
        if (boot.capabilities > 1) {
            Refuse("unknown runtime capabilities");
        }
        boot.host_bindings = boot.capabilities == 1 && !options.strict_imports;
        if (boot.host_bindings) {
            boot.stack_canary = DrawStackCanary();
        }
    }

    // Must come before the allocations below: the counts are straight from the file, and these
    // limits bound the memory they can ask for.
    const bool limits_ok = image_size >= 1 && image_size <= MaxBootImageSize &&
                           boot.entry_offset < image_size && segment_count >= 1 &&
                           segment_count <= MaxBootSegments &&
                           relocation_count <= MaxBootRelocations && import_count <= MaxBootImports;
    if (!limits_ok) {
        Refuse("boot file limits exceeded");
    }

    // At least one entry each, so that the arrays exist even without imports.
    Allocate(boot.binding_target, import_count == 0 ? 1 : import_count);
    Allocate(boot.binding_kind, import_count == 0 ? 1 : import_count);

    // Versions 3 and 4 store one module, the binding count, then the parameter offset, with the
    // TLS template last in version 4. Version 5 starts with the parameter offset and template, and
    // puts the binding count after its module list. Versions 1 and 2 have none of this, so their
    // imports all stay BindingNone.
    if (boot.version >= 3) {
        if (boot.version <= 4) {
            boot.modules.push_back(ReadModule(file, false));
            boot.native_binding_count = ReadBootU64(file);
            boot.process_param_offset = ReadBootU64(file);
            if (boot.version == 4) {
                boot.eboot_tls = ReadEbootTls(file);
            }
        } else {
            boot.process_param_offset = ReadBootU64(file);
            boot.eboot_tls = ReadEbootTls(file);
            const u64 module_count = ReadBootU64(file);
            if (module_count < 1 || module_count > MaxLinkedModules) {
                Refuse("invalid module count");
            }
            for (u64 i = 0; i < module_count; ++i) {
                boot.modules.push_back(ReadModule(file, true));
            }
            boot.native_binding_count = ReadBootU64(file);
        }

        CheckEbootTls(boot.eboot_tls, image_size);
        for (const LinkedModuleRecord& module : boot.modules) {
            CheckModule(module, image_size);
        }

        if (boot.native_binding_count > import_count) {
            Refuse("invalid binding count");
        }
        // The index is range-checked before it is used to look up the slot. A slot that already
        // holds a non-zero target refuses a second record for the same import.
        for (u64 i = 0; i < boot.native_binding_count; ++i) {
            const u64 import_index = ReadBootU64(file);
            const u64 target = ReadBootU64(file);
            const u64 kind = ReadBootU64(file);
            // A stored target of 0 counts as no binding, as the preparation tool writes it.
            const bool ok = InsideSomeModule(boot.modules, target) && import_index < import_count &&
                            (kind == BindingFunction || kind == BindingData) &&
                            boot.binding_target[import_index] == 0;
            if (!ok) {
                Refuse("invalid native binding");
            }
            boot.binding_target[import_index] = target;
            boot.binding_kind[import_index] = static_cast<u8>(kind);
        }
    }

    Allocate(boot.image.segments, segment_count);
    Allocate(boot.relocations, relocation_count);
    Allocate(boot.import_names, import_count);

    // Only the offset must be page aligned, not the size: with 4096-byte pages 0x3000 passes and
    // 0x3800 does not. An empty segment exactly at the image end is accepted.
    for (BootSegment& segment : boot.image.segments) {
        segment.offset = ReadBootU64(file);
        segment.size = ReadBootU64(file);
        segment.flags = ReadBootU64(file);
        const bool ok = segment.offset <= image_size &&
                        segment.size <= image_size - segment.offset &&
                        segment.offset % options.page_size == 0 && segment.flags <= 7;
        if (!ok) {
            Refuse("bad segment");
        }
    }

    // fread counts whole 128-byte records here, so a name cut off halfway makes the count fall
    // short.
    if (import_count != 0) {
        if (std::fread(boot.import_names.data(), ImportNameSize, import_count, file) !=
            import_count) {
            Refuse("truncated import names");
        }
        // ImportName::View looks for the NUL without a bound, so a name lacking one would be read
        // past its array.
        for (const ImportName& name : boot.import_names) {
            if (std::memchr(name.bytes.data(), 0, name.bytes.size()) == nullptr) {
                Refuse("unterminated import name");
            }
        }
    }

    for (BootRelocation& relocation : boot.relocations) {
        relocation.offset = ReadBootU64(file);
        relocation.kind = ReadBootU64(file);
        relocation.value = ReadBootU64(file);
        relocation.addend = ReadBootU64(file);
        // The slot is written as 8 bytes, so all 8 are looked up, not just the first.
        bool ok = boot.image.SegmentOf(relocation.offset, 8) != nullptr && relocation.kind <= 2;
        if (ok && relocation.kind == RelocationImageRelative) {
            // The target must lie inside the image or just past its end (where `_end` symbols
            // and array ends point), or the slot would point the guest at memory the loader
            // never placed.
            ok = relocation.addend == 0 && relocation.value <= image_size;
        } else if (ok) {
            ok = relocation.value < import_count && (relocation.kind == RelocationFunctionImport
                                                         ? relocation.addend == 0
                                                         : relocation.addend < options.page_size);
        }
        if (!ok) {
            Refuse("bad relocation");
        }
    }

    // CheckModule ran before the segments were read and could only compare with the image size;
    // this pass makes sure the offsets fall in mapped parts too.
    if (!boot.modules.empty()) {
        for (const LinkedModuleRecord& module : boot.modules) {
            bool ok = boot.image.SegmentOf(module.initializer, 1) != nullptr;
            if (ok && module.tls_module_id != 0) {
                ok = false;
                // One segment has to contain the whole TLS range; being covered by two neighbours
                // together is not enough.
                for (const BootSegment& segment : boot.image.segments) {
                    ok = ok || segment.Contains(module.tls_image_offset, module.tls_memory_size);
                }
            }
            if (!ok) {
                Refuse("unmapped module metadata");
            }
        }
        bool procparam_ok = false;
        for (const BootSegment& segment : boot.image.segments) {
            procparam_ok =
                procparam_ok || segment.Contains(boot.process_param_offset, ProcParamSize);
        }
        if (!procparam_ok) {
            Refuse("unmapped procparam");
        }
    }

    // Runs last because it needs both the bindings and the segments. Data targets need only be
    // mapped, while function targets must also be executable.
    for (u64 i = 0; i < import_count; ++i) {
        if (boot.binding_kind[i] == BindingNone) {
            continue;
        }
        const u64 target = boot.binding_target[i];
        if (boot.image.SegmentOf(target, 1) == nullptr) {
            Refuse("unmapped native export");
        }
        if (boot.binding_kind[i] == BindingFunction &&
            !boot.image.OffsetHasFlags(target, SegmentExecutable)) {
            Refuse("native function is not executable");
        }
    }

    return boot;
}

// Built empty on the first call. ReadBootTables returns its own value and does not fill this one.
BootFile& GetBootFile() {
    static BootFile boot_file;
    return boot_file;
}

} // namespace Runtime
