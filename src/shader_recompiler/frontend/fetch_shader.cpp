#include "shader_recompiler/frontend/fetch_shader.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "common/assert.h"
#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/info.h"

namespace Shader {

namespace {

/// Table SGPR value that places the V# in the user data itself.
constexpr u8 USER_DATA_TABLE = 104;

/// The optimisation bit (of ZQ_DISABLED_OPTIMIZATIONS, 0x2) that stops reuse of parsed fetch
/// shaders.
constexpr u64 NO_FETCH_CACHE_BIT = 1;

/// The cache is emptied when it has grown past this many entries.
constexpr std::size_t FETCH_CACHE_LIMIT = 4096;

/// Scalar registers the parse records: every code a 7-bit destination field or four times a 5-bit
/// V# field can name.
constexpr u32 PARSE_REGISTERS = 128;

/// Bytes of guest code loaded at a time; the longest instruction is 16 bytes.
constexpr u64 PARSE_WINDOW_BYTES = 4096;
constexpr u64 LONGEST_INSTRUCTION_WORDS = 4;

/// The Part's code slice: 0xFFFFFFFF words, cut short by the accessible memory at the address.
constexpr u64 PARSE_LIMIT_BYTES = 0xFFFF'FFFFull * 4;

struct CacheEntry {
    std::vector<u8> code; ///< the fetch shader's bytes when it was parsed
    FetchShaderLayout layout;
};

struct FetchShaderCache {
    std::unordered_map<VAddr, CacheEntry> entries;
    u64 parses = 0;
};

FetchShaderCache& ThreadFetchShaderCache() {
    thread_local FetchShaderCache cache;
    return cache;
}

struct RegisterSource {
    u8 dword_offset{};
    u8 table_sgpr{};
};

/// Decodes the fetch shader at `address` up to its S_SETPC_B64. Guest code is read through the
/// guest-memory calls, a window at a time, never past the accessible memory at the address.
FetchShaderLayout ParseAt(VAddr address) {
    const u64 accessible = GuestMemory::AccessibleSpan(address, PARSE_LIMIT_BYTES);
    const u64 accessible_words = accessible / 4;
    std::vector<u32> window;
    u64 window_start = 0; ///< word index of window[0]
    u64 position = 0;     ///< word index of the next instruction
    const auto refill = [&] {
        // Keeps the unread words, then loads up to a window's worth after them.
        const u64 keep_from = position - window_start;
        window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(keep_from));
        window_start = position;
        const u64 loaded_end = window_start + window.size();
        const u64 more = std::min(PARSE_WINDOW_BYTES / 4, accessible_words - loaded_end);
        const std::size_t old_size = window.size();
        window.resize(old_size + more);
        GuestMemory::Read(address + loaded_end * 4, window.data() + old_size, more * 4);
    };

    FetchShaderLayout layout;
    std::array<RegisterSource, PARSE_REGISTERS> sources{};
    u8 ordinal = 0;
    Gcn::InstructionDecoder decoder;
    while (true) {
        if (window_start + window.size() - position < LONGEST_INSTRUCTION_WORDS &&
            window_start + window.size() < accessible_words) {
            refill();
        }
        const u64 offset = position - window_start;
        ASSERT_MSG(offset < window.size(),
                   "Fetch shader at {:#x} has no S_SETPC_B64 in the {} bytes of guest memory "
                   "accessible there",
                   address, accessible);
        Gcn::CodeSlice slice{window.data() + offset, window.data() + window.size()};
        const Gcn::DecodedInstruction inst = decoder.decodeInstruction(slice);
        position = window_start + static_cast<u64>(slice.current - window.data());
        layout.size += inst.length;

        if (inst.opcode == Gcn::Opcode::S_SETPC_B64) {
            break;
        }
        if (inst.inst_class == Gcn::InstructionClass::ScalarMemoryRead) {
            // Every destination register remembers where in the table its dword came from, so a
            // V# loaded into any part of a wide load is found.
            const u32 count = static_cast<u32>((inst.control >> 9) & 0x1F);
            const u32 first = inst.dst[0].code;
            const u32 dword_offset = static_cast<u32>(inst.control & 0xFF);
            for (u32 i = 0; i < count && first + i < PARSE_REGISTERS; ++i) {
                sources[first + i] = {static_cast<u8>(dword_offset + i),
                                      static_cast<u8>(2 * inst.src[0].code)};
            }
        } else if (inst.opcode == Gcn::Opcode::V_ADD_I32) {
            const u32 destination = inst.dst[0].code;
            if (destination == 0) {
                layout.vertex_offset_sgpr = static_cast<u8>(inst.src[0].code);
            } else if (destination == 3) {
                layout.instance_offset_sgpr = static_cast<u8>(inst.src[0].code);
            } else {
                UNREACHABLE();
            }
        } else if (inst.inst_class == Gcn::InstructionClass::VectorMemoryBufferFormat) {
            const u32 sharp_register = 4 * inst.src[2].code;
            const RegisterSource source =
                sharp_register < PARSE_REGISTERS ? sources[sharp_register] : RegisterSource{};
            const bool typed_load = inst.opcode >= Gcn::Opcode::TBUFFER_LOAD_FORMAT_X &&
                                    inst.opcode <= Gcn::Opcode::TBUFFER_LOAD_FORMAT_XYZW;
            layout.attributes.push_back(FetchAttribute{
                .ordinal = ordinal++,
                .dest_vgpr = static_cast<u8>(inst.src[1].code),
                .num_components = static_cast<u8>((inst.control >> 56) & 7),
                .table_sgpr = source.table_sgpr,
                .dword_offset = source.dword_offset,
                .index_vgpr = static_cast<u8>(inst.src[0].code),
                .address_offset = static_cast<u8>(inst.control & 0xFF),
                .data_format = typed_load ? static_cast<u8>((inst.control >> 19) & 0xF) : u8{0},
                .number_format = typed_load ? static_cast<u8>((inst.control >> 23) & 7) : u8{0},
            });
        }
    }
    return layout;
}

} // namespace

FetchShaderCacheStats ThreadFetchShaderCacheStats() {
    const FetchShaderCache& cache = ThreadFetchShaderCache();
    return {cache.entries.size(), cache.parses};
}

const FetchSharpCapture*& ThreadFetchSharpCapture() {
    return CompilerSnapshot::Current().fetch_capture;
}

DrawPacketSharps& DrawPacketSharps::Current() {
    thread_local DrawPacketSharps sharps;
    return sharps;
}

std::span<const u32> FetchUserData(const Info& info) {
    if (const u32* words = CompilerSnapshot::Current().UserDataFor(info)) {
        return {words, NUM_USER_DATA};
    }
    return info.user_data;
}

VAddr FetchShaderAddress(const Info& info) {
    const std::span<const u32> user_data = FetchUserData(info);
    const u64 sgpr = info.fetch_shader_sgpr;
    ASSERT_MSG(sgpr + 1 < user_data.size(),
               "Fetch shader address in s[{}:{}] lies outside the {} user-data registers", sgpr,
               sgpr + 1, user_data.size());
    return (static_cast<u64>(user_data[sgpr + 1]) << 32) | user_data[sgpr];
}

std::optional<FetchShaderLayout> ParseFetchShader(const Info& info) {
    if (const FetchSharpCapture* capture = ThreadFetchSharpCapture();
        capture != nullptr && capture->info == &info) {
        return capture->layout;
    }
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    const VAddr address = FetchShaderAddress(info);
    FetchShaderCache& cache = ThreadFetchShaderCache();
    if (const auto it = cache.entries.find(address);
        it != cache.entries.end() && !Common::OptimizationDisabled(NO_FETCH_CACHE_BIT)) {
        // The guest may have written new code at the same address.
        std::vector<u8> current(it->second.code.size());
        GuestMemory::Read(address, current.data(), current.size());
        if (current == it->second.code) {
            return it->second.layout;
        }
    }
    FetchShaderLayout layout = ParseAt(address);
    ++cache.parses;
    if (cache.entries.size() >= FETCH_CACHE_LIMIT) {
        cache.entries.clear();
    }
    CacheEntry& entry = cache.entries[address];
    entry.code.resize(layout.size);
    GuestMemory::Read(address, entry.code.data(), entry.code.size());
    entry.layout = layout;
    return layout;
}

FetchSharp GetSharp(const FetchAttribute& attribute, const Info& info) {
    if (const FetchSharpCapture* capture = ThreadFetchSharpCapture();
        capture != nullptr && capture->info == &info && capture->layout) {
        const std::vector<FetchAttribute>& attributes = capture->layout->attributes;
        for (std::size_t i = 0; i < attributes.size() && i < capture->sharps.size(); ++i) {
            // Ordinal, destination, component count, table register, dword offset, index.
            if (std::memcmp(&attributes[i], &attribute, 6) == 0) {
                return capture->sharps[i];
            }
        }
        UNREACHABLE_MSG("Fetch attribute missing from compiler snapshot");
    }

    const DrawPacketSharps& draw = DrawPacketSharps::Current();
    if (draw.info == &info && draw.attributes != nullptr) {
        const auto start = reinterpret_cast<std::uintptr_t>(draw.attributes);
        const auto at = reinterpret_cast<std::uintptr_t>(&attribute);
        if (at >= start && (at - start) % sizeof(FetchAttribute) == 0 &&
            (at - start) / sizeof(FetchAttribute) < draw.count) {
            return draw.sharps[(at - start) / sizeof(FetchAttribute)];
        }
    }

    FetchSharp sharp;
    const std::span<const u32> user_data = FetchUserData(info);
    if (attribute.table_sgpr != USER_DATA_TABLE) {
        const u32 table = attribute.table_sgpr;
        ASSERT_MSG(table + 1 < user_data.size(),
                   "V# table address in s[{}:{}] lies outside the {} user-data registers", table,
                   table + 1, user_data.size());
        const VAddr base =
            ((static_cast<u64>(user_data[table + 1]) << 32) | user_data[table]) & 0xFFFF'FFFF'FFFFull;
        GuestMemory::Read(base + 4 * u64{attribute.dword_offset}, sharp.words.data(),
                          sizeof(sharp.words));
    } else {
        const u32 first = attribute.dword_offset;
        ASSERT_MSG(first + 4 <= user_data.size(),
                   "V# in user data {} to {} lies outside the {} user-data registers", first,
                   first + 3, user_data.size());
        std::memcpy(sharp.words.data(), user_data.data() + first, sizeof(sharp.words));
    }

    constexpr u64 BASE_MASK = 0xFF'FFFF'FFFFull;
    const u64 base = (sharp.BaseAddress() + attribute.address_offset) & BASE_MASK;
    sharp.words[0] = (sharp.words[0] & ~BASE_MASK) | base;
    if (attribute.data_format != 0) {
        constexpr u64 FORMAT_MASK = u64{0x7F} << (32 + 12); // number format 12-14, data 15-18
        sharp.words[1] = (sharp.words[1] & ~FORMAT_MASK) |
                         u64{attribute.number_format & 7u} << (32 + 12) |
                         u64{attribute.data_format & 0xFu} << (32 + 15);
    }
    return sharp;
}

void CaptureFetchShaderSharps(FetchSharpCapture& capture, const Info& info) {
    // Everything is read before the capture is touched: the calling thread may have this very
    // capture installed, and a half-filled one must not answer its own questions.
    std::optional<FetchShaderLayout> layout = ParseFetchShader(info);
    std::vector<FetchSharp> sharps;
    if (layout) {
        for (const FetchAttribute& attribute : layout->attributes) {
            sharps.push_back(GetSharp(attribute, info));
        }
    }
    capture.info = &info;
    capture.layout = std::move(layout);
    capture.sharps = std::move(sharps);
}

} // namespace Shader
