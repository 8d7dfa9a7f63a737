// Random descriptor and register words through the image-description constructors, the layout,
// the mip/slice/copy relations and the view and sampler translations, each case in a forked child
// (also under AddressSanitizer). A case ends either with a valid result (sizes that hold their
// levels, in-range counts and enumerations) or with one of the GPU assertion stops of these
// functions (status 23, the stop line and a critical line from a known site); never a crash, a
// hang or a size that wrapped.

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fuzz_cases.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace {

using TestSupport::FuzzCase;

// A default-constructed outcome already counts as a failure: RunCase accepts only 0 and 23, so the
// -1 left behind when no pipe could be made cannot pass for a finished case.
struct ChildOutcome {
    int status = -1; ///< exit status, or -1 when killed by a signal
    std::string output;
};

/// Runs `body` in a forked child whose standard error (and output) the parent collects. The child
/// exits 0 after the body; a 60 s alarm guards against a hang.
template <typename Body>
ChildOutcome RunInChild(Body&& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    // Anything still buffered in stdio would be copied by the fork, and the child's own flush
    // would then write it into the pipe as if the case had printed it.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Both streams go to the one pipe, so the stop line and the critical log line are
        // collected whichever stream each is written to.
        dup2(fds[1], STDERR_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        // SIGALRM's default action kills the child, which closes its pipe ends and so also ends
        // the parent's read loop; the case is then reported as -1.
        alarm(60);
        body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // does not flush stdio either, hence the explicit flush before it.
        _exit(0);
    }
    // While the parent holds its own copy of the write end, read never reports end of file and the
    // loop below would block forever.
    close(fds[1]);
    ChildOutcome outcome;
    char chunk[4096];
    ssize_t n;
    // The pipe is drained before waitpid. In the other order, a child printing more than the pipe
    // holds would block on its write while the parent blocked waiting for it.
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) {
        outcome.output.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

/// Functions whose stops are the described ones.
const std::set<std::string>& KnownStopSites() {
    static const std::set<std::string> sites{"TileModeRowOf",        "CheckedArrayMode",
                                             "NumBitsPerBlock",      "NumBitsPerElement",
                                             "UpdateSize",           "FitGuestSize",
                                             "SizeProduct",          "CalculateMacrotileMode",
                                             "GetAltNumBanks",       "GetMacroTileExtents",
                                             "ImageSizeMacroTiled",  "GetDepthSliceSize",
                                             "PromoteFormatToDepth", "ConvertImageViewType",
                                             "ConvertPixelFormat"};
    return sites;
}

/// The function of the critical "Debug" line of a stop, or empty.
std::string StopSite(const std::string& output) {
    const std::string head = "GPU [Debug] <Critical> ";
    const std::size_t start = output.find(head);
    if (start == std::string::npos) {
        return {};
    }
    // One word is skipped after the head and the name runs from there to the next colon:
    // "<Critical> a.cpp:7 UpdateSize: text" gives "UpdateSize". The colon search starts after the
    // space, so a colon inside the skipped word does no harm.
    const std::size_t space = output.find(' ', start + head.size());
    const std::size_t colon = output.find(':', space + 1);
    if (space == std::string::npos || colon == std::string::npos) {
        return {};
    }
    return output.substr(space + 1, colon - space - 1);
}

// For use in the child only, where a gtest failure would be recorded in the forked copy and lost.
// Exit status 1 differs from both accepted statuses, so the parent fails the case and prints the
// condition from the collected output.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed: %s\n", #condition);                                \
            std::fflush(stderr);                                                                   \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

/// A layout that holds its levels: contiguous levels that add up, each at least as large as its
/// aligned rows (for formats with whole-byte texels).
void CheckLayout(const VideoCore::ImageInfo& info, bool single_level) {
    FUZZ_CHECK(info.levels >= 1 && info.levels <= VideoCore::MaxMipLevels);
    FUZZ_CHECK(info.layers >= 1);
    // A power of two shares no bit with its predecessor: 4 & 3 is 0, but 6 & 5 is 4. Zero would
    // pass that test too, so it is excluded first.
    FUZZ_CHECK(info.num_samples >= 1 && (info.num_samples & (info.num_samples - 1)) == 0);
    if (single_level) {
        FUZZ_CHECK(info.mips[0].size == info.guest_size);
        return;
    }
    u64 total = 0;
    for (u32 level = 0; level < info.levels; ++level) {
        const VideoCore::MipInfo& mip = info.mips[level];
        // Each level must start exactly where the previous one ended, so gaps and overlaps both
        // fail: sizes 4096 and 1024 need offsets 0 and 4096 and a guest size of 5120.
        FUZZ_CHECK(mip.offset == total);
        total += mip.size;
        if (!info.props.block_compressed && info.num_bits != 0 && info.num_bits != 0xFFFFFFFF) {
            // Widening the first factor makes the whole product 128-bit. In 64 bits it could wrap
            // to a small number and let a wrapped size through. A 64x64 level of 32-bit texels
            // with one sample and one layer gives 131072 bits, so at least 16384 bytes.
            const unsigned __int128 rows_bits = static_cast<unsigned __int128>(mip.pitch) *
                                                mip.height * info.num_samples * info.num_bits *
                                                info.layers;
            FUZZ_CHECK(static_cast<unsigned __int128>(mip.size) * 8 >= rows_bits);
        }
    }
    FUZZ_CHECK(total == info.guest_size);
}

/// Mostly valid words, with every field sometimes replaced by a random value.
AmdGpu::ImageDescriptor RandomDescriptor(TestSupport::FuzzRng& rng) {
    AmdGpu::ImageDescriptor d{};
    for (u32& word : d.dw) {
        word = static_cast<u32>(rng());
    }
    // The other half of the descriptors keep their raw words, which exercises the stops. Here the
    // words not rewritten below, such as the address and the array range, stay random.
    if (rng() % 2 == 0) {
        // Keep sizes, formats and modes in the ranges games use, so many cases get through.
        const u32 tile = rng() % 27;
        const u32 type = 8 + rng() % 8;
        const u32 data_format = std::array<u32, 8>{1, 4, 10, 12, 14, 35, 37, 41}[rng() % 8];
        // The mask clears bits 20 to 29, both the data format and the number format above it, so
        // the number format is 0 in these cases.
        d.dw[1] = (d.dw[1] & 0xC00FFFFF) | data_format << 20;
        d.dw[1] &= ~(0xFu << 26);
        // The fields hold the size minus one, so 0 to 2047 means widths and heights of 1 to 2048.
        d.dw[2] = static_cast<u32>(rng() % 2048) | static_cast<u32>(rng() % 2048) << 14;
        // The component selection, the base level (bits 12 to 15) and bit 25 stay random. The last
        // level is drawn from 0 to 11 independently, so a base level above the last level still
        // occurs.
        d.dw[3] = (d.dw[3] & 0x020FFFFF & ~(0xFu << 16)) | static_cast<u32>(rng() % 12) << 16 |
                  tile << 20 | type << 28;
        // Depth becomes 1 to 16 and pitch 1 to 2048. Pitch is drawn apart from the width, so it
        // may be the smaller of the two.
        d.dw[4] = static_cast<u32>(rng() % 16) | static_cast<u32>(rng() % 2048) << 13;
    }
    return d;
}

// Draws the inputs for all five kinds of case, runs the chosen one in a child and judges it by
// exit status and output. Apart from one value in case 3, the drawing happens before the fork.
void RunCase(FuzzCase& fuzz) {
    auto& rng = fuzz.rng;
    const AmdGpu::ImageDescriptor desc = RandomDescriptor(rng);
    const AmdGpu::ImageDescriptor other_desc = RandomDescriptor(rng);
    AmdGpu::ColorTargetRegisters color{};
    for (u32* word : {&color.base, &color.pitch, &color.slice, &color.view, &color.info,
                      &color.attrib, &color.cmask_base, &color.fmask_base}) {
        *word = static_cast<u32>(rng());
    }
    AmdGpu::DepthTargetRegisters depth{};
    for (u32* word :
         {&depth.depth_view, &depth.htile_base, &depth.z_info, &depth.stencil_info,
          &depth.z_read_base, &depth.stencil_read_base, &depth.z_write_base,
          &depth.stencil_write_base, &depth.depth_size, &depth.depth_slice, &depth.depth_control}) {
        *word = static_cast<u32>(rng());
    }
    Libraries::VideoOut::BufferAttributeGroup group{};
    // Five fixed formats and one random word, equally likely. The random word is drawn even when a
    // fixed format is picked.
    group.attribute.pixel_format =
        std::array<u32, 6>{0x80000000, 0x80002200, 0x88000000,
                           0x88060000, 0x88740000, static_cast<u32>(rng())}[rng() % 6];
    group.attribute.tiling_mode = static_cast<u32>(rng() % 3);
    group.attribute.width = static_cast<u32>(rng() % 8192);
    group.attribute.height = static_cast<u32>(rng() % 8192);
    AmdGpu::SamplerDescriptor sampler{};
    for (u32& word : sampler.dw) {
        word = static_cast<u32>(rng());
    }
    const VideoCore::ImageBindingFlags binding{
        .is_depth = rng() % 4 == 0, .is_array = rng() % 2 == 0, .is_storage = rng() % 3 == 0};
    // Zero in half the cases. Bit 0 also serves as the flag argument of the depth and sampler
    // cases, so that flag is set in about a quarter of them.
    const u32 hint = rng() % 2 == 0 ? 0 : static_cast<u32>(rng());
    const u32 which = static_cast<u32>(rng() % 5);
    VideoCore::SamplerDeviceCaps caps;
    caps.anisotropy = rng() % 2 == 0;
    caps.max_anisotropy = static_cast<float>(1u << (rng() % 5));
    caps.max_lod_bias = static_cast<float>(rng() % 17);
    caps.custom_border_color = rng() % 2 == 0;
    const u64 border_base = rng();
    fuzz.Keep(std::vector<u32>{desc.dw.begin(), desc.dw.end()});

    const ChildOutcome outcome = RunInChild([&] {
        switch (which) {
        case 0: {
            const VideoCore::ImageInfo info{desc, binding};
            CheckLayout(info, false);
            const VideoCore::ImageViewInfo view{desc, binding};
            FUZZ_CHECK(view.level_count >= 1 && view.layer_count >= 1);
            static_cast<void>(VideoCore::ConvertImageViewType(view.type));
            const VideoCore::ImageInfo other{other_desc, {}};
            const s32 mip = info.MipOf(other);
            // -1 means no level matched; any other result must be a level of `other`, the image
            // being searched, not of `info`.
            FUZZ_CHECK(mip >= -1 && mip < static_cast<s32>(other.levels));
            // Called even when mip is -1, so SliceOf has to cope with a failed match. Only its
            // returning is tested, not its value.
            static_cast<void>(info.SliceOf(other, mip));
            static_cast<void>(info.CheckCompatible(other));
            break;
        }
        case 1: {
            const VideoCore::ImageInfo info{color, hint};
            CheckLayout(info, true);
            const VideoCore::ImageViewInfo view{color};
            FUZZ_CHECK(view.layer_count >= 1 && view.layer_count <= 2048);
            break;
        }
        case 2: {
            const VideoCore::ImageInfo info{depth, hint, (hint & 1) != 0};
            CheckLayout(info, true);
            const VideoCore::ImageViewInfo view{depth};
            FUZZ_CHECK(view.layer_count >= 1 && view.layer_count <= 2048);
            break;
        }
        case 3: {
            // This draw happens in the child's copy of the generator, so the parent's does not
            // advance.
            const VideoCore::ImageInfo info{group, rng()};
            CheckLayout(info, false);
            break;
        }
        default: {
            // The border base is a random address, so the reader passed in ignores it and fills
            // the destination with a fixed byte instead of touching memory.
            const auto params =
                VideoCore::TranslateSampler(sampler, border_base, (hint & 1) != 0, caps,
                                            [](VAddr, void* destination, u64 length) {
                                                std::memset(destination, 0x3F, length);
                                            });
            const vk::SamplerCreateInfo& ci = params.create_info;
            FUZZ_CHECK(ci.maxAnisotropy >= 1.0f && ci.maxAnisotropy <= 16.0f);
            // The device limit binds only when anisotropy is enabled, while the range of 1 to 16
            // above holds either way.
            FUZZ_CHECK(!ci.anisotropyEnable || ci.maxAnisotropy <= caps.max_anisotropy);
            FUZZ_CHECK(ci.mipLodBias >= -caps.max_lod_bias && ci.mipLodBias <= caps.max_lod_bias);
            FUZZ_CHECK(ci.maxLod >= ci.minLod);
            FUZZ_CHECK(static_cast<u32>(ci.compareOp) <= 7);
            for (const vk::SamplerAddressMode mode :
                 {ci.addressModeU, ci.addressModeV, ci.addressModeW}) {
                FUZZ_CHECK(static_cast<u32>(mode) <= 4);
            }
            FUZZ_CHECK(static_cast<u32>(ci.mipmapMode) <= 1);
            // A custom border colour needs both the device capability and a stored colour;
            // otherwise the value must be one of Vulkan's core border colours, 0 to 5.
            FUZZ_CHECK(ci.borderColor == vk::BorderColor::eFloatCustomEXT
                           ? caps.custom_border_color && params.custom_border_color.has_value()
                           : static_cast<u32>(ci.borderColor) <= 5);
            break;
        }
        }
    });

    if (outcome.status == 0) {
        return;
    }
    // Status 1 is a failed FUZZ_CHECK; -1 is a signal, the alarm or a missing pipe. The assertion
    // returns from the case, so the stop checks below see only output of children that ended with
    // 23.
    ASSERT_EQ(outcome.status, 23) << "case " << fuzz.index << " (" << which << ") ended with "
                                  << outcome.status << ":\n"
                                  << outcome.output;
    EXPECT_NE(outcome.output.find("STOP: GPU library assertion failed (see GPU log above)"),
              std::string::npos)
        << outcome.output;
    // The status alone does not tell which assertion fired. A stop in an unlisted function fails
    // here, as does one without a parsable critical line, since the empty name is not in the set.
    const std::string site = StopSite(outcome.output);
    EXPECT_TRUE(KnownStopSites().contains(site)) << "stop in '" << site << "':\n" << outcome.output;
}

TEST(TextureCacheFuzz, RandomWordsEndInValidResultsOrDescribedStops) {
    const TestSupport::FuzzRun run = TestSupport::RunFuzzCases(20261214, 1200, RunCase);
    EXPECT_FALSE(run.failed);
}

} // namespace
