/*
 * Flattens a BootDescription into one byte vector and writes that vector to disk. Numbers go out
 * as eight-byte words through Put, while the magic, the import names and the image are copied as
 * raw bytes. The order is fixed: header, version-dependent block, bindings, segments, names,
 * relocations, image. An overridden count changes only the header word, as the tables are still
 * written in full, so the two can disagree.
 */
#include "boot_writer.h"

#include <algorithm>
#include <cstdio>

namespace BootTool {

namespace {

// Least significant byte first on every host: 0x1234 becomes 34 12 and six zero bytes.
void Put(std::vector<u8>& out, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

void PutModule(std::vector<u8>& out, const Runtime::LinkedModuleRecord& module, bool with_tls_id) {
    Put(out, module.base);
    Put(out, module.size);
    Put(out, module.initializer);
    Put(out, module.tls_image_offset);
    Put(out, module.tls_memory_size);
    Put(out, module.tls_initialized_size);
    if (with_tls_id) {
        Put(out, module.tls_module_id);
    }
}

void PutTls(std::vector<u8>& out, const Runtime::EbootTlsTemplate& tls) {
    Put(out, tls.image_offset);
    Put(out, tls.initialized_size);
    Put(out, tls.memory_size);
    Put(out, tls.alignment);
}

} // namespace

std::vector<u8> SerializeBootFile(const BootDescription& d) {
    std::vector<u8> out;
    // The default is exactly eight bytes, such as "G3PROBE5" for version 5. An override is padded
    // or cut to the same width, so the words after it keep their offsets.
    std::string magic = d.magic.value_or("G3PROBE" + std::to_string(d.version));
    magic.resize(8, '\0');
    out.insert(out.end(), magic.begin(), magic.end());

    Put(out, d.image_size.value_or(d.image.size()));
    Put(out, d.entry);
    Put(out, d.segment_count.value_or(d.segments.size()));
    Put(out, d.relocation_count.value_or(d.relocations.size()));
    Put(out, d.import_count.value_or(d.imports.size()));
    if (d.version >= 2) {
        Put(out, d.capabilities);
    }
    const u64 binding_count = d.binding_count.value_or(d.bindings.size());
    if (d.version == 3 || d.version == 4) {
        // A zeroed record stands in for an absent module, because these versions have a fixed
        // place for one.
        PutModule(out, d.modules.empty() ? Runtime::LinkedModuleRecord{} : d.modules.front(),
                  false);
        Put(out, binding_count);
        Put(out, d.process_param_offset);
        if (d.version == 4) {
            PutTls(out, d.eboot_tls);
        }
    } else if (d.version == 5) {
        Put(out, d.process_param_offset);
        PutTls(out, d.eboot_tls);
        Put(out, d.module_count.value_or(d.modules.size()));
        for (const auto& module : d.modules) {
            PutModule(out, module, true);
        }
        // Version 5 puts this count after the module records, whereas versions 3 and 4 put it
        // before the process-parameter offset.
        Put(out, binding_count);
    }
    if (d.version >= 3) {
        for (const NativeBindingEntry& binding : d.bindings) {
            Put(out, binding.import_index);
            Put(out, binding.target);
            Put(out, binding.kind);
        }
    }
    for (const auto& segment : d.segments) {
        Put(out, segment.offset);
        Put(out, segment.size);
        Put(out, segment.flags);
    }
    for (const std::string& name : d.imports) {
        std::string field = name.substr(0, Runtime::ImportNameSize);
        field.resize(Runtime::ImportNameSize, '\0');
        out.insert(out.end(), field.begin(), field.end());
    }
    for (const auto& relocation : d.relocations) {
        Put(out, relocation.offset);
        Put(out, relocation.kind);
        Put(out, relocation.value);
        Put(out, relocation.addend);
    }
    out.insert(out.end(), d.image.begin(), d.image.end());
    out.resize(out.size() + d.trailing, 0);
    // Cutting comes after the trailing zeros: with trailing 16 and truncate 20, the zeros and four
    // image bytes go. The minimum keeps an oversized cut from wrapping, leaving an empty file.
    out.resize(out.size() - std::min<u64>(d.truncate, out.size()));
    return out;
}

bool WriteBootFile(const BootDescription& description, const std::string& path) {
    const std::vector<u8> bytes = SerializeBootFile(description);
    std::FILE* const file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Closing comes first in the expression so that it also happens after a short write; buffered
    // data may fail to reach the disk only here.
    return std::fclose(file) == 0 && written;
}

} // namespace BootTool
