/*
 * Converts an ELF shared object into a GuestProgram. ReadGuestProgram checks the header, lays the
 * loadable segments out in a zero-based memory image, collects symbol names from the file's
 * sections, then follows the dynamic section inside that image to translate relocations.
 * Relocations against undefined symbols go through ImportOf, which consults the table made by
 * ParseImportTable before the built-in NID table. Failures return nothing and leave a message in
 * the error argument.
 */
#include "elf_guest.h"

#include <cstring>
#include <sstream>

#include <elf.h>

#include "common/nid.h"
#include "runtime/nid_rule.h"
#include "runtime/nid_table.h"

namespace BootTool {

namespace {

// A power of two, which the mask that rounds segment starts down depends on.
constexpr u64 BootPageSize = 4096;

// Bounds-checked view of the input bytes.
class Bytes {
public:
    explicit Bytes(const std::vector<u8>& data) : data_(data) {}

    template <typename T>
    bool Read(u64 offset, T& out) const {
        // The offset is tested first so that the subtraction cannot wrap. Adding the size to an
        // offset taken from the file could overflow and pass the test.
        if (offset > data_.size() || sizeof(T) > data_.size() - offset) {
            return false;
        }
        std::memcpy(&out, data_.data() + offset, sizeof(T));
        return true;
    }
    bool Has(u64 offset, u64 size) const {
        return offset <= data_.size() && size <= data_.size() - offset;
    }
    // Ends at a zero byte or at the end of the data, so an unterminated string is cut there and an
    // offset past the end gives an empty string.
    std::string String(u64 offset) const {
        std::string text;
        for (u64 i = offset; i < data_.size() && data_[i] != 0; ++i) {
            text.push_back(static_cast<char>(data_[i]));
        }
        return text;
    }

private:
    // Refers to the caller's vector without copying it, so the vector must outlive this view.
    const std::vector<u8>& data_;
};

} // namespace

std::optional<ImportEntry> ImportOf(const std::string& symbol,
                                    const std::map<std::string, ImportEntry>& imports) {
    if (const auto listed = imports.find(symbol); listed != imports.end()) {
        ImportEntry entry = listed->second;
        // The lookup is limited to the listed library. Without a match the NID is computed from
        // the symbol's name, so a listed symbol always gets an import name.
        const Runtime::NidName* const known = Runtime::FindNidByFunction(symbol, entry.library);
        entry.import_name = known != nullptr
                                ? known->import_name
                                : Runtime::NidOfFunctionName(symbol) + "#" + entry.library;
        return entry;
    }
    if (const Runtime::NidName* const known = Runtime::FindNidByFunction(symbol)) {
        const std::string import_name = known->import_name;
        // The library is what follows '#', so "abc#libX" gives "libX". With no '#', npos + 1 wraps
        // to 0 and the whole name is used.
        return ImportEntry{import_name.substr(import_name.find('#') + 1), false, import_name};
    }
    return std::nullopt;
}

std::optional<std::map<std::string, ImportEntry>> ParseImportTable(const std::string& text,
                                                                   std::string& error) {
    std::map<std::string, ImportEntry> table;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Comments are cut before the words are read, which makes a comment-only line blank and
        // therefore skipped. It has already been counted, so error messages still give the right
        // line number.
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::string symbol, library, kind, extra;
        if (!(words >> symbol)) {
            continue;
        }
        // With two words, reading kind fails and leaves the stream failed, so reading extra fails
        // too and the line is accepted. "foo libA code" is rejected for its kind, "foo libA data
        // x" for its fourth word.
        if (!(words >> library) || ((words >> kind) && kind != "data") || (words >> extra)) {
            error = "import table line " + std::to_string(number) +
                    ": expected \"symbol library [data]\"";
            return std::nullopt;
        }
        // A later line for the same symbol replaces the earlier one. The import name stays empty
        // until ImportOf fills it in.
        table[symbol] = ImportEntry{library, kind == "data", {}};
    }
    return table;
}

std::optional<GuestProgram> ReadGuestProgram(const std::vector<u8>& elf,
                                             const std::map<std::string, ImportEntry>& imports,
                                             std::string& error) {
    const Bytes bytes(elf);
    Elf64_Ehdr header{};
    // ET_DYN matters because addresses in such a file are relative to a load base, which lets them
    // serve directly as image offsets below. The program header size must match because the loop
    // steps by sizeof(Elf64_Phdr).
    if (!bytes.Read(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_X86_64 || header.e_type != ET_DYN ||
        header.e_phentsize != sizeof(Elf64_Phdr)) {
        error = "not an x86-64 position-independent ELF file";
        return std::nullopt;
    }

    GuestProgram program;
    BootDescription& boot = program.description;

    std::vector<Elf64_Phdr> loads;
    std::optional<Elf64_Phdr> dynamic;
    u64 image_size = 0;
    for (u64 i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr phdr{};
        if (!bytes.Read(header.e_phoff + i * sizeof(Elf64_Phdr), phdr)) {
            error = "program headers lie outside the file";
            return std::nullopt;
        }
        if (phdr.p_type == PT_LOAD) {
            // These checks are what allow the unchecked copy into the image later: the file range
            // exists, it fits in the memory range, and the memory range ends within
            // MaxBootImageSize. The address is compared before it is subtracted, so nothing wraps.
            if (phdr.p_filesz > phdr.p_memsz || !bytes.Has(phdr.p_offset, phdr.p_filesz) ||
                phdr.p_vaddr > Runtime::MaxBootImageSize ||
                phdr.p_memsz > Runtime::MaxBootImageSize - phdr.p_vaddr) {
                error = "a loadable segment is malformed or too large";
                return std::nullopt;
            }
            loads.push_back(phdr);
            image_size = std::max<u64>(image_size, phdr.p_vaddr + phdr.p_memsz);
        } else if (phdr.p_type == PT_DYNAMIC) {
            dynamic = phdr;
        } else if (phdr.p_type == PT_TLS) {
            // Kept beside the description and not inside it; the caller decides whether to copy it
            // into eboot_tls.
            program.tls =
                Runtime::EbootTlsTemplate{phdr.p_vaddr, phdr.p_filesz, phdr.p_memsz, phdr.p_align};
        }
    }
    if (loads.empty()) {
        error = "no loadable segment";
        return std::nullopt;
    }

    // The zero fill supplies the gaps between segments and the part of each segment beyond its
    // file size, such as .bss.
    boot.image.assign(image_size, 0);
    for (const Elf64_Phdr& phdr : loads) {
        std::memcpy(boot.image.data() + phdr.p_vaddr, elf.data() + phdr.p_offset, phdr.p_filesz);
        // The start is rounded down to a page and the size grows by the same amount, so the end
        // stays put. Address 0x2e10 with memory size 0x200 gives start 0x2000 and size 0x1010.
        const u64 start = phdr.p_vaddr & ~(BootPageSize - 1);
        boot.segments.push_back(Runtime::BootSegment{start, phdr.p_vaddr + phdr.p_memsz - start,
                                                     static_cast<u64>(phdr.p_flags & 7)});
    }
    boot.entry = header.e_entry;

    // The rest is read from the memory image, where the dynamic linker would find it.
    const Bytes image(boot.image);

    // Defined symbols, for naming offsets on the command line.
    for (u64 i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        // Section headers are read from the file, since they need not be part of the loaded image.
        // They only provide names, so an unreadable one ends the search without failing the
        // conversion.
        if (!bytes.Read(header.e_shoff + i * sizeof(Elf64_Shdr), section)) {
            break;
        }
        if (section.sh_type != SHT_SYMTAB || section.sh_entsize != sizeof(Elf64_Sym)) {
            continue;
        }
        Elf64_Shdr strings{};
        // For a symbol table, sh_link is the section index of its string table.
        if (!bytes.Read(header.e_shoff + u64{section.sh_link} * sizeof(Elf64_Shdr), strings)) {
            continue;
        }
        for (u64 s = 0; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
            Elf64_Sym symbol{};
            if (!bytes.Read(section.sh_offset + s * sizeof(Elf64_Sym), symbol)) {
                break;
            }
            if (symbol.st_shndx != SHN_UNDEF && symbol.st_name != 0 &&
                symbol.st_name < strings.sh_size) {
                // Names need not be unique among local symbols; the last one read wins.
                program.symbols[bytes.String(strings.sh_offset + symbol.st_name)] = symbol.st_value;
            }
        }
    }

    if (!dynamic) {
        return program;
    }
    // A table whose tags are absent keeps size 0, and add_relocations then does nothing for it.
    u64 rela = 0, rela_size = 0, jmprel = 0, jmprel_size = 0, symtab = 0, strtab = 0;
    for (u64 offset = dynamic->p_vaddr;; offset += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry{};
        // This also bounds the loop: without a DT_NULL entry, the offset eventually leaves the
        // image and the read fails.
        if (!image.Read(offset, entry)) {
            error = "dynamic section lies outside the image";
            return std::nullopt;
        }
        if (entry.d_tag == DT_NULL) {
            break;
        }
        switch (entry.d_tag) {
        case DT_RELA:
            rela = entry.d_un.d_ptr;
            break;
        case DT_RELASZ:
            rela_size = entry.d_un.d_val;
            break;
        case DT_JMPREL:
            jmprel = entry.d_un.d_ptr;
            break;
        case DT_PLTRELSZ:
            jmprel_size = entry.d_un.d_val;
            break;
        case DT_SYMTAB:
            symtab = entry.d_un.d_ptr;
            break;
        case DT_STRTAB:
            strtab = entry.d_un.d_ptr;
            break;
        case DT_REL:
            error = "REL relocations are not supported";
            return std::nullopt;
        default:
            break;
        }
    }

    const auto add_relocations = [&](u64 table, u64 size) -> bool {
        for (u64 offset = table; offset + sizeof(Elf64_Rela) <= table + size;
             offset += sizeof(Elf64_Rela)) {
            Elf64_Rela entry{};
            if (!image.Read(offset, entry)) {
                error = "relocations lie outside the image";
                return false;
            }
            const u32 type = ELF64_R_TYPE(entry.r_info);
            const u64 symbol_index = ELF64_R_SYM(entry.r_info);
            const u64 addend = static_cast<u64>(entry.r_addend);
            if (type == R_X86_64_NONE) {
                continue;
            }
            if (type == R_X86_64_RELATIVE) {
                // The final value is load base plus addend, so the addend becomes the relocation's
                // value and its own addend field is 0.
                boot.relocations.push_back(
                    {entry.r_offset, Runtime::RelocationImageRelative, addend, 0});
                continue;
            }
            if (type != R_X86_64_GLOB_DAT && type != R_X86_64_JUMP_SLOT && type != R_X86_64_64) {
                error = "unsupported relocation type " + std::to_string(type);
                return false;
            }
            Elf64_Sym symbol{};
            if (!image.Read(symtab + symbol_index * sizeof(Elf64_Sym), symbol)) {
                error = "relocation symbol lies outside the image";
                return false;
            }
            const std::string name = image.String(strtab + symbol.st_name);
            // The guest defines this symbol itself, so its address is already known relative to
            // the image. A symbol at 0x3000 with addend 8 becomes an image-relative value of
            // 0x3008.
            if (symbol.st_shndx != SHN_UNDEF) {
                boot.relocations.push_back({entry.r_offset, Runtime::RelocationImageRelative,
                                            symbol.st_value + addend, 0});
                continue;
            }
            const std::optional<ImportEntry> entry_of = ImportOf(name, imports);
            if (!entry_of) {
                error = "undefined symbol \"" + name +
                        "\" is neither in the NID table nor in the import table";
                return false;
            }
            // The size is taken before the name is appended, so it is the index the new name will
            // get. For a known name emplace changes nothing and returns the old index: references
            // to a, b, a yield 0, 1, 0. Each import is thus listed once, and import_indices
            // matches positions in boot.imports.
            auto [it, added] = program.import_indices.emplace(name, boot.imports.size());
            if (added) {
                boot.imports.push_back(entry_of->import_name);
            }
            const u64 kind =
                entry_of->data ? Runtime::RelocationDataImport : Runtime::RelocationFunctionImport;
            // The value is the import's index, not an address. The addend stays separate because
            // the target is unknown until the import is resolved.
            boot.relocations.push_back({entry.r_offset, kind, it->second, addend});
        }
        return true;
    };
    // Both tables share one import list, so a function used in each keeps a single index. The
    // lambda has already set the error when it returns false.
    if (!add_relocations(rela, rela_size) || !add_relocations(jmprel, jmprel_size)) {
        return std::nullopt;
    }
    return program;
}

} // namespace BootTool
