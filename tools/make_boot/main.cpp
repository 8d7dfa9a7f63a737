// make_boot: turns a small x86-64 guest program into a boot file for zqport's tests.
//
//   make_boot GUEST.so OUT.boot [options]
//     --version N             boot-file version 1 to 5 (default 1)
//     --imports FILE          import table: lines "symbol library [data]"
//     --capabilities N        runtime capabilities field (versions 2 to 5; default 0)
//     --module B,S,I[,TO,TM,TI,ID]  a linked module: base, size, initialiser and, optionally,
//                             TLS image offset, memory size, initialised size and module id
//     --procparam V           process-parameter offset (default: the first segment of 64 bytes)
//     --sdk-version V         writes V as the 32-bit SDK version at byte 16 of the process
//                             parameters (versions 3 to 5)
//     --eboot-tls O,I,M,A     eboot TLS template (default: the TLS program header)
//     --binding IMP,T,K       native binding: import (index or symbol), target, kind 1/function
//                             or 2/data
//     --set KEY=V             overwrite a field (see ApplySetting); for malformed files
//     --truncate N            cut N bytes off the end of the file
//     --trailing N            append N zero bytes after the image
//
// Values are numbers (decimal or 0x hexadecimal), symbols of the guest, or sums and differences
// of them ("module_end-module_start", "data+8").

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "boot_writer.h"
#include "elf_guest.h"

namespace {

using namespace BootTool;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<u8> ReadWholeFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw UsageError("cannot open " + path);
    }
    return std::vector<u8>(std::istreambuf_iterator<char>(stream), {});
}

// A value: terms joined by + and -, each a number or a symbol of the guest.
u64 ParseValue(const std::string& text, const GuestProgram& program) {
    u64 result = 0;
    std::size_t position = 0;
    bool negative = false;
    while (position <= text.size()) {
        std::size_t end = position;
        while (end < text.size() && text[end] != '+' && text[end] != '-') {
            ++end;
        }
        const std::string term = text.substr(position, end - position);
        if (term.empty()) {
            throw UsageError("bad value \"" + text + "\"");
        }
        u64 value = 0;
        if (term[0] >= '0' && term[0] <= '9') {
            char* rest = nullptr;
            value = std::strtoull(term.c_str(), &rest, 0);
            if (*rest != '\0') {
                throw UsageError("bad number \"" + term + "\"");
            }
        } else if (const auto symbol = program.symbols.find(term);
                   symbol != program.symbols.end()) {
            value = symbol->second;
        } else {
            throw UsageError("unknown symbol \"" + term + "\"");
        }
        result = negative ? result - value : result + value;
        if (end == text.size()) {
            break;
        }
        negative = text[end] == '-';
        position = end + 1;
    }
    return result;
}

std::vector<u64> ParseList(const std::string& text, const GuestProgram& program,
                           std::size_t min_count, std::size_t max_count) {
    std::vector<u64> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        values.push_back(ParseValue(item, program));
    }
    if (values.size() < min_count || values.size() > max_count) {
        throw UsageError("wrong number of values in \"" + text + "\"");
    }
    return values;
}

Runtime::LinkedModuleRecord ModuleFromList(const std::vector<u64>& v) {
    Runtime::LinkedModuleRecord module{};
    module.base = v[0];
    module.size = v[1];
    module.initializer = v[2];
    if (v.size() == 7) {
        module.tls_image_offset = v[3];
        module.tls_memory_size = v[4];
        module.tls_initialized_size = v[5];
        module.tls_module_id = v[6];
    } else {
        // No TLS of its own: for versions 3 and 4 (whose module always has TLS id 2) an empty
        // TLS image at the module's base.
        module.tls_image_offset = v[0];
    }
    return module;
}

template <typename T>
T& Element(std::vector<T>& table, std::size_t index) {
    // One past the end adds an entry, so a file can carry more records than the guest has.
    if (index == table.size()) {
        table.emplace_back();
    }
    if (index > table.size()) {
        throw UsageError("table index out of range");
    }
    return table[index];
}

// KEY=VALUE. Header: magic (text), image_size, entry, segment_count, relocation_count,
// import_count, capabilities, procparam, module_count, binding_count, tls.offset, tls.init,
// tls.mem, tls.align. Tables: segmentN.{offset,size,flags}, relocN.{offset,kind,value,addend},
// moduleN.{base,size,init,tls_offset,tls_mem,tls_init,tls_id}, bindingN.{import,target,kind},
// importN (text; 128 or more characters leave it unterminated).
void ApplySetting(const std::string& setting, GuestProgram& program) {
    BootDescription& d = program.description;
    const auto equals = setting.find('=');
    if (equals == std::string::npos) {
        throw UsageError("--set needs KEY=VALUE");
    }
    const std::string key = setting.substr(0, equals);
    const std::string text = setting.substr(equals + 1);
    if (key == "magic") {
        d.magic = text;
        return;
    }
    if (key.rfind("import", 0) == 0 && key.find('.') == std::string::npos &&
        key != "import_count") {
        Element(d.imports, std::stoul(key.substr(6))) = text;
        return;
    }
    const u64 value = ParseValue(text, program);
    const auto scalar = [&](const char* name, auto& field) {
        if (key == name) {
            field = value;
            return true;
        }
        return false;
    };
    if (scalar("image_size", d.image_size) || scalar("entry", d.entry) ||
        scalar("segment_count", d.segment_count) ||
        scalar("relocation_count", d.relocation_count) || scalar("import_count", d.import_count) ||
        scalar("capabilities", d.capabilities) || scalar("procparam", d.process_param_offset) ||
        scalar("module_count", d.module_count) || scalar("binding_count", d.binding_count) ||
        scalar("tls.offset", d.eboot_tls.image_offset) ||
        scalar("tls.init", d.eboot_tls.initialized_size) ||
        scalar("tls.mem", d.eboot_tls.memory_size) || scalar("tls.align", d.eboot_tls.alignment)) {
        return;
    }
    const auto dot = key.find('.');
    std::size_t digits = 0;
    while (digits < key.size() && !(key[digits] >= '0' && key[digits] <= '9')) {
        ++digits;
    }
    if (dot == std::string::npos || digits >= dot) {
        throw UsageError("unknown field \"" + key + "\"");
    }
    const std::string table = key.substr(0, digits);
    const std::size_t index = std::stoul(key.substr(digits, dot - digits));
    const std::string field = key.substr(dot + 1);
    const auto set = [&](const char* name, u64& target) {
        if (field == name) {
            target = value;
            return true;
        }
        return false;
    };
    bool known = false;
    if (table == "segment") {
        auto& s = Element(d.segments, index);
        known = set("offset", s.offset) || set("size", s.size) || set("flags", s.flags);
    } else if (table == "reloc") {
        auto& r = Element(d.relocations, index);
        known = set("offset", r.offset) || set("kind", r.kind) || set("value", r.value) ||
                set("addend", r.addend);
    } else if (table == "module") {
        auto& m = Element(d.modules, index);
        known = set("base", m.base) || set("size", m.size) || set("init", m.initializer) ||
                set("tls_offset", m.tls_image_offset) || set("tls_mem", m.tls_memory_size) ||
                set("tls_init", m.tls_initialized_size) || set("tls_id", m.tls_module_id);
    } else if (table == "binding") {
        auto& b = Element(d.bindings, index);
        known = set("import", b.import_index) || set("target", b.target) || set("kind", b.kind);
    }
    if (!known) {
        throw UsageError("unknown field \"" + key + "\"");
    }
}

int Run(int argc, char** argv) {
    if (argc < 3) {
        throw UsageError("usage: make_boot GUEST.so OUT.boot [options] (see the source's head)");
    }
    const std::string elf_path = argv[1];
    const std::string out_path = argv[2];

    // First pass: options the guest's reading depends on.
    std::map<std::string, ImportEntry> import_table;
    for (int i = 3; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--imports") == 0) {
            const std::vector<u8> text = ReadWholeFile(argv[i + 1]);
            std::string error;
            auto table = ParseImportTable(std::string(text.begin(), text.end()), error);
            if (!table) {
                throw UsageError(std::string(argv[i + 1]) + ": " + error);
            }
            import_table = std::move(*table);
        }
    }
    std::string error;
    std::optional<GuestProgram> read =
        ReadGuestProgram(ReadWholeFile(elf_path), import_table, error);
    if (!read) {
        throw UsageError(elf_path + ": " + error);
    }
    GuestProgram& program = *read;
    BootDescription& d = program.description;

    std::vector<std::string> settings;
    std::optional<u64> procparam;
    std::optional<u64> sdk_version;
    std::optional<Runtime::EbootTlsTemplate> eboot_tls = program.tls;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            throw UsageError("option " + option + " needs a value");
        }
        const std::string value = argv[++i];
        if (option == "--imports") {
            continue;
        } else if (option == "--version") {
            d.version = static_cast<u32>(ParseValue(value, program));
            if (d.version < 1 || d.version > 5) {
                throw UsageError("--version takes 1 to 5");
            }
        } else if (option == "--capabilities") {
            d.capabilities = ParseValue(value, program);
        } else if (option == "--module") {
            const auto list = ParseList(value, program, 3, 7);
            if (list.size() != 3 && list.size() != 7) {
                throw UsageError("--module takes 3 or 7 values");
            }
            d.modules.push_back(ModuleFromList(list));
        } else if (option == "--procparam") {
            procparam = ParseValue(value, program);
        } else if (option == "--sdk-version") {
            sdk_version = ParseValue(value, program);
        } else if (option == "--eboot-tls") {
            const auto list = ParseList(value, program, 4, 4);
            eboot_tls = Runtime::EbootTlsTemplate{list[0], list[1], list[2], list[3]};
        } else if (option == "--binding") {
            std::stringstream stream(value);
            std::string import, target, kind;
            std::getline(stream, import, ',');
            std::getline(stream, target, ',');
            std::getline(stream, kind, ',');
            NativeBindingEntry binding{};
            const auto named = program.import_indices.find(import);
            binding.import_index =
                named != program.import_indices.end() ? named->second : ParseValue(import, program);
            binding.target = ParseValue(target, program);
            binding.kind = kind == "function" ? 1 : kind == "data" ? 2 : ParseValue(kind, program);
            d.bindings.push_back(binding);
        } else if (option == "--set") {
            settings.push_back(value);
        } else if (option == "--truncate") {
            d.truncate = ParseValue(value, program);
        } else if (option == "--trailing") {
            d.trailing = ParseValue(value, program);
        } else {
            throw UsageError("unknown option " + option);
        }
    }

    if (d.version >= 3) {
        if (d.modules.empty()) {
            // A module is required: by default the first executable segment, entered at the
            // entry point.
            for (const auto& segment : d.segments) {
                if (segment.flags & Runtime::SegmentExecutable) {
                    d.modules.push_back(ModuleFromList({segment.offset, segment.size, d.entry}));
                    break;
                }
            }
        }
        if (procparam) {
            d.process_param_offset = *procparam;
        } else {
            for (const auto& segment : d.segments) {
                if (segment.size >= Runtime::ProcParamSize) {
                    d.process_param_offset = segment.offset;
                    break;
                }
            }
        }
        if (sdk_version) {
            const u64 at = d.process_param_offset + 16;
            if (at < d.process_param_offset || at > d.image.size() || d.image.size() - at < 4) {
                throw UsageError("the process parameters lie outside the image");
            }
            for (int i = 0; i < 4; ++i) {
                d.image[at + i] = static_cast<u8>(*sdk_version >> (8 * i));
            }
        }
        if (d.version >= 4 && eboot_tls) {
            d.eboot_tls = *eboot_tls;
        }
    }
    for (const std::string& setting : settings) {
        ApplySetting(setting, program);
    }

    if (!WriteBootFile(d, out_path)) {
        throw UsageError("cannot write " + out_path + ": " + std::strerror(errno));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_boot: %s\n", e.what());
        return 2;
    }
}
