#pragma once

// The graphics lookup's memo of its last computed answers. Computing a key compiles or finds every
// stage of the draw, which costs far more than the draw's other steps; consecutive draws mostly
// repeat the registers the key reads, or switch between a few states (a pass alternating two
// materials), so a few entries are kept and the one that answered last is tried first. The memo
// keeps the registers the key computation reads (all of them but the few that every draw packet
// rewrites and that no key reads), the draw's indirect parameters, the key with its hash and, per
// stage, what a prepared draw records: the program, the permutation, the flat buffer. A later
// lookup with equal registers re-reads what can change without a register write (the shader code's
// hash and the flat buffer, which the resource-table walker reads from guest memory, and the vertex
// V#s) exactly as a prepared draw's validation does, and answers with the key's pipeline, kept
// from the last time it was found while the pipeline map has not changed since, else found again.
// The entry that held the live registers at the last look is compared only in the blocks written
// since, as the command processor's written-block masks record them, while those masks can vouch
// for every write; any other entry, and that one when they cannot, is compared in full.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include "common/types.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

class GraphicsPipeline;

/// Register ranges [first, end) whose values the memo keeps: the graphics stages' SH registers
/// (programs, resources, user data), the context registers but the index buffer's base, type and
/// maximum size, the draw initiator and the vertex offset, and the primitive type.
inline constexpr std::array<std::pair<u32, u32>, 7> GraphicsMemoRegisterRanges{{
    {0x2C00, 0x2D80},
    {0xA000, 0xA102},
    {0xA103, 0xA1F9},
    {0xA1FB, 0xA1FC},
    {0xA1FD, 0xA29E},
    {0xA2A0, 0xA400},
    {0xC242, 0xC243},
}};

/// The number of registers over register ranges [first, end).
constexpr u32 RangesRegisterCount(std::span<const std::pair<u32, u32>> ranges) {
    u32 count = 0;
    for (const auto& [first, end] : ranges) {
        count += end - first;
    }
    return count;
}

/// Copies the registers of `ranges` in `regs` to `kept`, one range after another.
inline void KeepRangeRegisters(std::span<const std::pair<u32, u32>> ranges,
                               const AmdGpu::RegisterFile& regs, u32* kept) {
    for (const auto& [first, end] : ranges) {
        kept = std::copy(regs.reg_array.begin() + first, regs.reg_array.begin() + end, kept);
    }
}

/// Whether `kept`, as KeepRangeRegisters wrote it, equals `regs` over `ranges`.
inline bool KeptRangeRegistersMatch(std::span<const std::pair<u32, u32>> ranges, const u32* kept,
                                    const AmdGpu::RegisterFile& regs) {
    for (const auto& [first, end] : ranges) {
        if (std::memcmp(kept, regs.reg_array.data() + first, (end - first) * sizeof(u32)) != 0) {
            return false;
        }
        kept += end - first;
    }
    return true;
}

inline constexpr u32 GraphicsMemoRegisterCount = RangesRegisterCount(GraphicsMemoRegisterRanges);

/// The memo's registers by 32-register block of the register file's written-block mask, for
/// comparing only the blocks written since a look.
struct GraphicsMemoBlocks {
    /// A block's share of the memo: registers [first, end) kept from index `kept` on.
    struct Piece {
        u32 first;
        u32 end;
        u32 kept;
    };
    static constexpr u32 MaxWords = 4;
    static constexpr u32 MaxPieces = 64;

    u32 word_count = 0;
    /// The mask words that hold the memo's blocks, and those blocks' bits in each word; past the
    /// count, word 0 without bits.
    std::array<u32, MaxWords> words{};
    std::array<u64, MaxWords> word_bits{};
    /// Per word and bit: the block's first piece, and one past its last.
    std::array<std::array<std::pair<u8, u8>, 64>, MaxWords> pieces_of{};
    u32 piece_count = 0;
    std::array<Piece, MaxPieces> pieces{};
};

/// Fills `blocks` for the registers of `ranges` as KeepRangeRegisters keeps them. False when they
/// do not fit the table (more mask words or pieces than it holds); a range list sorted and without
/// overlaps gives each block's pieces one after another, any other only compares more.
constexpr bool BuildMemoBlocks(std::span<const std::pair<u32, u32>> ranges,
                               GraphicsMemoBlocks& blocks) {
    constexpr u32 Block = AmdGpu::RegisterBlockMask::BlockRegisters;
    blocks = {};
    u32 kept = 0;
    for (const auto& [first, end] : ranges) {
        for (u32 at = first; at < end;) {
            const u32 block = at / Block;
            const u32 piece_end = std::min(end, (block + 1) * Block);
            u32 w = 0;
            while (w < blocks.word_count && blocks.words[w] != block / 64) {
                ++w;
            }
            if (w == blocks.word_count) {
                if (blocks.word_count == GraphicsMemoBlocks::MaxWords) {
                    return false;
                }
                blocks.words[blocks.word_count++] = block / 64;
            }
            if (blocks.piece_count == GraphicsMemoBlocks::MaxPieces) {
                return false;
            }
            auto& [begin, stop] = blocks.pieces_of[w][block % 64];
            if ((blocks.word_bits[w] >> (block % 64) & 1) == 0) {
                begin = static_cast<u8>(blocks.piece_count);
            }
            blocks.word_bits[w] |= u64{1} << (block % 64);
            blocks.pieces[blocks.piece_count++] = {at, piece_end, kept};
            stop = static_cast<u8>(blocks.piece_count);
            kept += piece_end - at;
            at = piece_end;
        }
    }
    return true;
}

inline constexpr GraphicsMemoBlocks MemoBlocks = [] {
    GraphicsMemoBlocks blocks{};
    if (!BuildMemoBlocks(GraphicsMemoRegisterRanges, blocks)) {
        throw "the memo's registers do not fit the block table";
    }
    return blocks;
}();

/// The bits of `mask`'s words that `blocks` names, in its order, kept to the blocks it holds (a
/// word it does not use is 0).
inline std::array<u64, GraphicsMemoBlocks::MaxWords>
MemoBlockWords(const GraphicsMemoBlocks& blocks, const AmdGpu::RegisterBlockMask& mask) {
    static_assert(GraphicsMemoBlocks::MaxWords == 4);
    // Every word, without a loop bounded by the word count: an unused word names mask word 0 and
    // has no block bits. Built with constant indices, the words stay in registers; stored one by
    // one through a loop, the caller's wider loads that fold them waited for those stores.
    return {mask.bits[blocks.words[0]] & blocks.word_bits[0],
            mask.bits[blocks.words[1]] & blocks.word_bits[1],
            mask.bits[blocks.words[2]] & blocks.word_bits[2],
            mask.bits[blocks.words[3]] & blocks.word_bits[3]};
}

/// Whether `count` registers from `live` equal those from `remembered`. In 16-byte pieces with
/// the differences folded and tested once: a piece that overlaps registers just written by a
/// packet waits for those stores to reach the cache, but all its loads wait together, where a
/// compare one register at a time paid a load, a compare and a branch per register. A run
/// whose length is not a multiple of 4 ends with a piece overlapping the one before it.
inline bool RegisterRunsEqual(const u32* live, const u32* remembered, u32 count) {
    if (count < 4) {
        u32 differ = 0;
        for (u32 i = 0; i < count; ++i) {
            differ |= live[i] ^ remembered[i];
        }
        return differ == 0;
    }
    const auto piece_difference = [&](u32 at) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(live + at)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(remembered + at)));
    };
    __m128i differ = piece_difference(count - 4);
    for (u32 at = 0; at + 4 < count; at += 4) {
        differ = _mm_or_si128(differ, piece_difference(at));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) == 0xFFFF;
}

/// Whether `kept`, as KeepRangeRegisters wrote it for the ranges `blocks` was built from, equals
/// `regs` in the blocks marked in `written` (bits of the mask words `blocks` names): for a file
/// known to have held `kept` before those blocks were written.
inline bool KeptBlockRegistersMatch(const GraphicsMemoBlocks& blocks, const u32* kept,
                                    const AmdGpu::RegisterFile& regs,
                                    const std::array<u64, GraphicsMemoBlocks::MaxWords>& written) {
    for (u32 w = 0; w < blocks.word_count; ++w) {
        for (u64 bits = written[w] & blocks.word_bits[w]; bits != 0; bits &= bits - 1) {
            const auto [begin, end] = blocks.pieces_of[w][std::countr_zero(bits)];
            for (u32 p = begin; p < end; ++p) {
                const GraphicsMemoBlocks::Piece& piece = blocks.pieces[p];
                if (!RegisterRunsEqual(regs.reg_array.data() + piece.first, kept + piece.kept,
                                       piece.end - piece.first)) {
                    return false;
                }
            }
        }
    }
    return true;
}

/// What a remembered entry knows of the live registers since it last held them (at a look or a
/// store): whether every write since was marked (`tracked`), and then which blocks were written
/// (`changed`: bits of the mask words a GraphicsMemoBlocks names, in its order). Only a tracked
/// entry may be compared in those blocks alone.
struct WrittenSince {
    bool tracked = false;
    std::array<u64, GraphicsMemoBlocks::MaxWords> changed{};

    /// Adds the blocks written since the last look; `known` is false when a write may have gone
    /// unmarked (a reset, a write outside the parsers), which ends the tracking.
    void Note(bool known, const std::array<u64, GraphicsMemoBlocks::MaxWords>& written) {
        tracked = tracked && known;
        for (std::size_t w = 0; w < written.size(); ++w) {
            changed[w] |= written[w];
        }
    }
    /// The entry holds the live registers now; `tracks` says whether later writes are marked.
    void InStep(bool tracks) {
        tracked = tracks;
        changed = {};
    }
};

/// Entries of the memo. A state that is not remembered costs one failed comparison per valid
/// entry, which mostly stops at the first program register.
inline constexpr u32 GraphicsLookupMemoEntries = 4;

struct GraphicsLookupMemo {
    /// Copies the memo's registers out of `regs`.
    void StoreRegisters(const AmdGpu::RegisterFile& regs);
    /// Whether `regs` holds the memo's registers.
    bool RegistersMatch(const AmdGpu::RegisterFile& regs) const;
    /// The same for a file known to have held the memo's registers before the blocks marked in
    /// `written` were written: only those blocks are compared. `written` holds the bits of the
    /// mask words MemoBlocks.words names, in that order.
    bool RegistersMatch(const AmdGpu::RegisterFile& regs,
                        const std::array<u64, GraphicsMemoBlocks::MaxWords>& written) const;

    bool valid = false;
    WrittenSince written_since; ///< over MemoBlocks
    u64 params = 0; ///< the draw's DrawIndirectParams, as one word
    std::array<u32, GraphicsMemoRegisterCount> registers{};
    GraphicsPipelineKey key{};
    u64 key_hash = 0;
    /// The key's pipeline as the map held it while its change count was `pipelines_generation`
    /// (null: found again at the next use).
    const GraphicsPipeline* pipeline = nullptr;
    u64 pipelines_generation = 0;
    std::array<const Shader::Info*, 6> infos{}; ///< by Shader::SwStage, as the key found them
    std::array<vk::ShaderModule, 6> modules{};
    u32 stage_count = 0;
    std::array<PreparedStage, 6> stages{};
    /// The flat buffers the stage records point at; their capacity is kept from draw to draw.
    std::array<std::vector<u32>, 6> flat_buffers;
};

} // namespace Vulkan
