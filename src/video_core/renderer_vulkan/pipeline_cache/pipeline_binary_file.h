#pragma once

// The "GPB1" files of the pipeline-binary cache: one file per graphics pipeline, named by the
// driver's pipeline key in hexadecimal, holding the driver's binaries for that pipeline together
// with the device's global key, so a file made by another driver is never handed back.
//
// Record (little-endian, no padding): "GPB1", u32 version 1, u64 header value, u32 + global key,
// u32 + pipeline key, u32 count, then per binary u32 + key and u32 + data, and last the XXH3-64 of
// everything before it. Files are untrusted: every length is bounded before anything is allocated
// from it, and any failed check gives the empty result.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_ext_structs.h"

namespace Vulkan {

struct PipelineBinaryEntry {
    std::vector<u8> key;  ///< the binary's key as the driver reported it, 1 to 32 bytes
    std::vector<u8> data; ///< the driver's bytes, 1 byte to 64 MiB
};
using PipelineBinaryEntries = std::vector<PipelineBinaryEntry>;

inline constexpr u32 PipelineBinaryMagic = 0x31425047; // "GPB1"
inline constexpr u32 PipelineBinaryVersion = 1;
inline constexpr std::size_t MaxPipelineBinaryKeySize = 32;
inline constexpr std::size_t MaxPipelineBinaryCount = 32;
inline constexpr std::size_t MaxPipelineBinaryFileSize = 64u << 20;

/// The record of `entries` with header value 0; empty when a key is not 1 to 32 bytes, the count
/// is not 1 to 32, or an entry breaks its own or the file's size limit.
std::vector<u8> EncodePipelineBinaryBlob(std::span<const u8> global_key,
                                         std::span<const u8> pipeline_key,
                                         const PipelineBinaryEntries& entries);

namespace PipelineBinaryCache {

/// Appends a u32 length and the bytes.
void AppendKeyPart(std::vector<u8>& out, std::span<const u8> bytes);

/// Takes a u32 off the front of `in` when 4 bytes remain.
std::optional<u32> ReadU32(std::span<const u8>& in);

/// Takes a u32 length L (refusing 0 and anything above `limit`) and then L bytes when they remain.
std::optional<std::span<const u8>> ReadBytes(std::span<const u8>& in, std::size_t limit);

/// The first keySize bytes of `key`; empty unless keySize is 1 to 32.
std::vector<u8> KeyBytes(const VkPipelineBinaryKeyKHR& key);

/// The current-form file name without extension: two lower-case hex digits per key byte.
std::string HexName(std::span<const u8> pipeline_key);

/// The binaries of the file at `path` when it is a whole, undamaged record for exactly these keys
/// with header value `expected_header`; otherwise (absent, too short or long, damaged, another
/// driver or pipeline) nothing. Silent. Any thread.
std::optional<PipelineBinaryEntries> ReadFile(const std::filesystem::path& path,
                                              std::span<const u8> global_key,
                                              std::span<const u8> pipeline_key,
                                              u64 expected_header);

/// The binaries of an older-form file "<16 hex digits>_<name>.bin" in `directory` whose header
/// value repeats its digits. The directory is indexed once per process, at its first look-up.
std::optional<PipelineBinaryEntries> FindLegacyFile(const std::filesystem::path& directory,
                                                    std::string_view name,
                                                    std::span<const u8> global_key,
                                                    std::span<const u8> pipeline_key);

/// Writes 1 byte to 64 MiB to `path` (creating its directory) through a temporary file of a name
/// of its own, so concurrent writers of one path each rename a complete file and the last wins.
/// False, with `path` unchanged and no temporary file left, on any failure.
bool WriteFile(const std::filesystem::path& path, const u8* bytes, std::size_t size);

} // namespace PipelineBinaryCache
} // namespace Vulkan
