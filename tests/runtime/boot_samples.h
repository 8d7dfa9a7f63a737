#pragma once

// A small valid boot description of any version for the loader tests: four pages, the last one
// outside every segment.
//   0x0000 read-only (process parameters at 0)
//   0x1000 read+execute: the entry ends the process with status 0
//   0x2000 read+write: relocation slots at 0x2000 (image-relative), 0x2008 (function import 0),
//          0x2010 (data import 1, addend 16); TLS images
//   0x3000 no segment

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "boot_writer.h"

namespace LoaderTest {

inline constexpr u64 SamplePage = 4096;

inline BootTool::BootDescription SampleBoot(u32 version) {
    BootTool::BootDescription d;
    d.version = version;
    d.image.assign(4 * SamplePage, 0);
    // xor edi, edi; mov eax, 231 (exit_group); syscall; jmp back to the syscall
    const u8 code[] = {0x31, 0xFF, 0xB8, 0xE7, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xEB, 0xFE};
    std::copy(std::begin(code), std::end(code), d.image.begin() + 0x1000);
    d.entry = 0x1000;
    d.segments = {{0x0000, 0x1000, 4}, {0x1000, 0x1000, 5}, {0x2000, 0x1000, 6}};
    d.imports = {"AAAAAAAAAAA#libkernel", "BBBBBBBBBBB#libc"};
    d.relocations = {{0x2000, 0, 0x1000, 0}, {0x2008, 1, 0, 0}, {0x2010, 2, 1, 16}};
    if (version >= 3) {
        d.modules = {{0x1000, 0x2000, 0x1000, 0x2000, 16, 8, 2}};
        d.process_param_offset = 0;
    }
    if (version >= 4) {
        d.eboot_tls = {0x2000, 8, 32, 16};
    }
    return d;
}

/// Damages a serialized boot file once, somewhere before its image (the first `tables` bytes):
/// a flipped bit, a field overwritten with an edge value, or the file cut short (sometimes only
/// by its last byte).
inline void DamageBootFile(std::vector<u8>& bytes, std::size_t tables, std::mt19937_64& random) {
    const std::size_t at = random() % tables;
    switch (random() % 3) {
    case 0:
        bytes[at] ^= static_cast<u8>(1u << (random() % 8));
        break;
    case 1: {
        static const u64 values[] = {0,      1,      2,      7,          8,       16,
                                     17,     64,     65,     4095,       4096,    0x2FF8,
                                     0x3000, 0x3FFF, 0x4000, 0x20000000, ~u64{0}, u64{1} << 63};
        const u64 value = values[random() % std::size(values)];
        const std::size_t word = at & ~std::size_t{7};
        for (std::size_t b = 0; b < 8 && word + b < bytes.size(); ++b) {
            bytes[word + b] = static_cast<u8>(value >> (8 * b));
        }
        break;
    }
    default:
        bytes.resize(random() % 2 == 0 ? at : bytes.size() - 1);
        break;
    }
}

} // namespace LoaderTest
