#pragma once

// The layout of the draw pipe's draw and dispatch packets, and what the record thread publishes of
// the packet it records for the binding code.
//
// A draw or dispatch packet's body (offsets from the packet start; the pipe's header is the first
// 8 bytes): u32 kind at 8; u64 pipeline at 16; u64 prepared draw at 24; u32 index offset at 32;
// u8 indexed at 36; u8 register reset at 37; u16 n changed register groups at 38; u32 s stage
// records at 40; u32 verify at 44; nine u32 extent hints at 48; u64 constant-ring position at 88;
// u32 f fetch descriptors at 96; u32 m vertex ranges at 100; n u16 group indices at 104, padded to
// 8. Then the n groups of 32 registers, the s stage records, the f fetch descriptors (16 bytes)
// and m vertex ranges, the 320-byte compute block (dispatches), the 24-byte indirect block
// (indirect work) and, with verify, the whole register file.
//
// A stage record (8-byte aligned): u64 shader info, u64 bound-data base, u32 u user-data words,
// u32 t flattened-table words, u32 e uploads, u32 0, e uploads, u user-data words, t table words,
// padding to 8.
//
// An in-order packet: u32 kind at 8, u32 payload bytes L at 12, u64 callback at 16, the payload
// from 24, padded to 8.

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

class DrawPipe;

namespace DrawPacketLayout {
inline constexpr u32 Kind = 8;
inline constexpr u32 Pipeline = 16;
inline constexpr u32 Prepared = 24;
inline constexpr u32 IndexOffset = 32;
inline constexpr u32 Indexed = 36;
inline constexpr u32 Reset = 37;
inline constexpr u32 GroupCount = 38;
inline constexpr u32 StageCount = 40;
inline constexpr u32 Verify = 44;
inline constexpr u32 ExtentHints = 48;
inline constexpr u32 RingPosition = 88;
inline constexpr u32 FetchCount = 96;
inline constexpr u32 RangeCount = 100;
inline constexpr u32 GroupIndices = 104;
inline constexpr u32 StageHeader = 32;
inline constexpr u32 GroupBytes = 128;
inline constexpr u32 ComputeBlockBytes = 320;
inline constexpr u32 IndirectBlockBytes = 24;
inline constexpr u32 InOrderLength = 12;
inline constexpr u32 InOrderCallback = 16;
inline constexpr u32 InOrderPayload = 24;
} // namespace DrawPacketLayout

/// A small buffer of a stage copied into the constant ring when its packet was built: the
/// shader's buffer index, the bytes copied, where they lie in the ring, and the guest address they
/// came from (0 for the flattened resource table).
struct PacketUpload {
    u32 index;
    u32 size;
    u64 ring_offset;
    u64 guest_address;
};
static_assert(sizeof(PacketUpload) == 24);

/// A merged vertex range of a packet: [begin, end), the bytes of it that were accessible, and the
/// ring offset of its copy (NotCopied: bound live). A copy starts at its source's offset within 64
/// bytes.
struct PacketRange {
    static constexpr u64 NotCopied = ~u64{0};
    u64 begin;
    u64 end;
    u64 size;
    u64 ring_offset;
};
static_assert(sizeof(PacketRange) == 32);

/// What the record thread publishes of the packet it records, read by buffer and vertex binding
/// on that thread; empty on every other thread.
struct PacketBindings {
    struct Stage {
        const Shader::Info* info = nullptr;
        const PacketUpload* uploads = nullptr;
        u32 count = 0;
    };
    std::array<Stage, 6> stages{};
    u32 stage_count = 0;
    const PacketRange* ranges = nullptr;
    u32 range_count = 0;
    /// The packet's compute block while a dispatch packet records (null: the live registers).
    const u32* compute_block = nullptr;

    /// The calling thread's.
    static PacketBindings& Current();

    /// The upload of `info`'s buffer `index`, or null.
    const PacketUpload* UploadFor(const Shader::Info& info, u32 index) const;
    /// The copied range that starts at `begin`, or null.
    const PacketRange* CopiedRangeAt(u64 begin) const;
    /// The copied range whose copied bytes hold `address`, or null.
    const PacketRange* CopiedRangeHolding(u64 address) const;
};

/// Appends an in-order packet to `pipe` (the producer's thread): the record thread will call
/// `callback` with the command processor and a copy of `payload`.
void EnqueueInOrderCall(DrawPipe& pipe, AmdGpu::InOrderCallback callback,
                        std::span<const u32> payload);
/// Runs the in-order packet that starts at `packet` with the command processor `gpu`.
void RunInOrderCall(const u8* packet, AmdGpu::Liverpool& gpu);

} // namespace Vulkan
