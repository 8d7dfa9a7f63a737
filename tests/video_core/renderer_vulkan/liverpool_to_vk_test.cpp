/*
 * Checks the functions that turn numeric hardware fields into Vulkan formats, blend factors,
 * topologies and similar values. The surface-format table is compared with a listing parsed from
 * text, and its lookup is then compared with the table's rows. Field translations such as
 * StencilOp go through CheckRows and CheckFallbacks, which capture standard error around each call
 * and compare both the answer and the warnings. Some warnings come on every call and others once
 * per value in the whole process, so a value tested for its first warning must not have reached
 * that function earlier.
 */
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace {

using namespace Vulkan::LiverpoolToVK;

// The surface-format listing as documented for the renderer, typed independently of the table:
// "data format: number format VkFormat set; ...", sets A to E standing for required features.
constexpr const char* DocumentedListing = R"(
0: 0 UNDEFINED A; 1 UNDEFINED A; 2 UNDEFINED B; 3 UNDEFINED B; 4 UNDEFINED A; 5 UNDEFINED A; 6 UNDEFINED B; 7 UNDEFINED A; 9 UNDEFINED C; 10 UNDEFINED D; 11 UNDEFINED D; 12 UNDEFINED D; 13 UNDEFINED D
1: 0 R8Unorm A; 1 R8Snorm A; 4 R8Uint A; 5 R8Sint A; 9 R8Srgb C
2: 0 R16Unorm A; 1 R16Snorm A; 4 R16Uint A; 5 R16Sint A; 7 R16Sfloat A
3: 0 R8G8Unorm A; 1 R8G8Snorm A; 4 R8G8Uint A; 5 R8G8Sint A; 9 R8G8Srgb C
4: 4 R32Uint A; 5 R32Sint A; 7 R32Sfloat A
5: 0 R16G16Unorm A; 1 R16G16Snorm A; 4 R16G16Uint A; 5 R16G16Sint A; 7 R16G16Sfloat A
6: 7 B10G11R11UfloatPack32 A
9: 0 A2B10G10R10UnormPack32 A; 1 A2B10G10R10SnormPack32 A; 4 A2B10G10R10UintPack32 A; 5 A2B10G10R10SintPack32 A
10: 0 R8G8B8A8Unorm A; 1 R8G8B8A8Snorm A; 4 R8G8B8A8Uint A; 5 R8G8B8A8Sint A; 9 R8G8B8A8Srgb C
11: 4 R32G32Uint A; 5 R32G32Sint A; 7 R32G32Sfloat A
12: 0 R16G16B16A16Unorm A; 1 R16G16B16A16Snorm A; 4 R16G16B16A16Uint A; 5 R16G16B16A16Sint A; 6 R16G16B16A16Snorm B; 7 R16G16B16A16Sfloat A
13: 4 R32G32B32Uint B; 5 R32G32B32Sint B; 7 R32G32B32Sfloat B
14: 4 R32G32B32A32Uint A; 5 R32G32B32A32Sint A; 7 R32G32B32A32Sfloat A
16: 0 R5G6B5UnormPack16 E
17: 0 A1R5G5B5UnormPack16 E
18: 0 R5G5B5A1UnormPack16 E
19: 0 B4G4R4A4UnormPack16 E
34: 7 E5B9G9R9UfloatPack32 D
35: 0 Bc1RgbaUnormBlock D; 9 Bc1RgbaSrgbBlock D
36: 0 Bc2UnormBlock D; 9 Bc2SrgbBlock D
37: 0 Bc3UnormBlock D; 9 Bc3SrgbBlock D
38: 0 Bc4UnormBlock D; 1 Bc4SnormBlock D
39: 0 Bc5UnormBlock D; 1 Bc5SnormBlock D
40: 0 Bc6HUfloatBlock D; 1 Bc6HSfloatBlock D
41: 0 Bc7UnormBlock D; 9 Bc7SrgbBlock D
)";

// One entry of the listing. The format stays a name and the set a letter, so the test, not the
// parser, turns them into something comparable with the table.
struct ListedRow {
    u32 data_format;
    u32 number_format;
    std::string format_name;
    char set;
};

// Splits the text at line breaks, then at the colon, then at semicolons, and keeps the written
// order. The line "1: 0 R8Unorm A; 1 R8Snorm A" gives the rows {1, 0, R8Unorm, A} and {1, 1,
// R8Snorm, A}.
std::vector<ListedRow> ParseListing() {
    std::vector<ListedRow> rows;
    std::istringstream lines{DocumentedListing};
    std::string line;
    while (std::getline(lines, line)) {
        // The raw string begins with a line break, so the first line is empty. std::stoul would
        // throw on it.
        if (line.empty()) {
            continue;
        }
        const u32 data_format = static_cast<u32>(std::stoul(line.substr(0, line.find(':'))));
        std::istringstream entries{line.substr(line.find(':') + 1)};
        std::string entry;
        while (std::getline(entries, entry, ';')) {
            std::istringstream fields{entry};
            // The set starts as zero, so an entry that is cut short leaves a letter the set map
            // does not hold, and the lookup by at() throws instead of passing unnoticed.
            ListedRow row{data_format, 0, {}, 0};
            fields >> row.number_format >> row.format_name >> row.set;
            rows.push_back(row);
        }
    }
    return rows;
}

TEST(SurfaceFormatTable, MatchesTheDocumentedListingRowByRow) {
    // The feature masks are written out as plain numbers, so a change to the flags in the table
    // shows up as a mismatch instead of changing both sides together.
    const std::map<char, u64> sets{
        {'A', 0x18000C0C3}, {'B', 0xC041}, {'C', 0xC081}, {'D', 0xC001}, {'E', 0x18000C083}};
    const std::vector<ListedRow> listed = ParseListing();
    const auto table = SurfaceFormats();
    // Checking for 80 rows first shows that the parser read the whole listing. The loop uses one
    // index for both sides, so the equal sizes are also what keeps it in bounds.
    ASSERT_EQ(listed.size(), 80u);
    ASSERT_EQ(table.size(), listed.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        // Rows are compared by position, so the table has to keep the order of the listing, not
        // just the same content.
        EXPECT_EQ(table[i].data_format, listed[i].data_format);
        EXPECT_EQ(table[i].number_format, listed[i].number_format);
        const std::string name = vk::to_string(static_cast<vk::Format>(table[i].vk_format));
        // Vulkan-Hpp names format zero "Undefined" while the listing writes it in capitals, so
        // this one name is converted before comparing.
        EXPECT_EQ(name == "Undefined" ? "UNDEFINED" : name, listed[i].format_name);
        EXPECT_EQ(table[i].flags, sets.at(listed[i].set));
    }
}

// Tries all 70 * 20 = 1400 pairs against a plain scan of the rows. The listed formats end at 41
// and 13, so the range also covers many pairs without a row, which have to give eUndefined.
TEST(SurfaceFormatTable, LookupAgreesWithTheRowsForEveryPair) {
    for (u32 data_format = 0; data_format < 70; ++data_format) {
        for (u32 number_format = 0; number_format < 20; ++number_format) {
            vk::Format expected = vk::Format::eUndefined;
            for (const auto& row : SurfaceFormats()) {
                if (row.data_format == data_format && row.number_format == number_format) {
                    expected = static_cast<vk::Format>(row.vk_format);
                }
            }
            EXPECT_EQ(SurfaceFormat(data_format, number_format), expected)
                << data_format << "/" << number_format;
        }
    }
    // These two do not depend on the scan above: one known pair, and a pair at the top of the
    // 32-bit range that the lookup must handle without a matching row.
    EXPECT_EQ(SurfaceFormat(10, 9), vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(SurfaceFormat(~0u, ~0u), vk::Format::eUndefined);
}

// The six pairs combine depth formats 0, 1 and 3 with stencil 0 and 1. Depth format 0 with stencil
// still gives a combined format, since stencil alone needs an attachment too. Depth format 2 has
// no row and gives eUndefined.
TEST(DepthFormatTable, HoldsTheSixPairs) {
    const auto ds = static_cast<u64>(VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT);
    ASSERT_EQ(DepthFormats().size(), 6u);
    for (const auto& row : DepthFormats()) {
        EXPECT_EQ(row.flags, ds);
    }
    EXPECT_EQ(DepthFormat(0, 0), vk::Format::eUndefined);
    EXPECT_EQ(DepthFormat(0, 1), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(1, 0), vk::Format::eD16Unorm);
    EXPECT_EQ(DepthFormat(1, 1), vk::Format::eD16UnormS8Uint);
    EXPECT_EQ(DepthFormat(3, 0), vk::Format::eD32Sfloat);
    EXPECT_EQ(DepthFormat(3, 1), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(2, 0), vk::Format::eUndefined);
}

} // namespace

namespace {

/// What one call wrote to the GPU log (standard error).
template <typename Call>
std::string LogOf(Call&& call) {
    // GoogleTest allows one capture of standard error at a time, so `call` must not start another.
    // Its own failure messages go to standard output, so a check inside `call` does not add to the
    // log.
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

/// The Render.Vulkan warning lines of `log` that contain `text`, as a count; every line of `log`
/// must be such a warning.
int WarningsWith(const std::string& log, const std::string& text) {
    std::istringstream lines{log};
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // A reverse search limited to position 0 can match only at the start of the line, so this
        // is a prefix test. The check does not stop the count, so a foreign line fails the test
        // while the matching lines are still counted.
        EXPECT_EQ(line.rfind("GPU [Render.Vulkan] <Warning> ", 0), 0u) << line;
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

/// A translation's row: an input, the answer and the warning it writes on every call ("" for
/// none).
template <typename Result>
struct Row {
    u32 input;
    Result expected;
    // Part of the expected line, not all of it. An empty text demands that the call writes nothing
    // whatsoever.
    const char* warning;
};

template <typename Result, typename Translate>
void CheckRows(const std::vector<Row<Result>>& rows, Translate translate) {
    for (const Row<Result>& row : rows) {
        SCOPED_TRACE(row.input);
        // The second call shows that these warnings are not limited to the first use: a row with a
        // warning has to write it both times, exactly once per call.
        for (int call = 0; call < 2; ++call) {
            Result result{};
            const std::string log = LogOf([&] { result = translate(row.input); });
            EXPECT_EQ(result, row.expected);
            if (row.warning[0] == '\0') {
                EXPECT_EQ(log, "");
            } else {
                EXPECT_EQ(WarningsWith(log, row.warning), 1) << log;
            }
        }
    }
}

/// Inputs outside a table: each gives `fallback`, warns once with `warning` (followed by the
/// value) on its first call and never again.
template <typename Result, typename Translate>
void CheckFallbacks(const std::vector<u32>& inputs, Result fallback, const std::string& warning,
                    Translate translate) {
    // Each input must be new to the translation in this process, because its single warning is
    // used up by the first call. The two calls are therefore different: the first must warn, and
    // the second must give the same answer in silence.
    for (const u32 input : inputs) {
        SCOPED_TRACE(input);
        Result result{};
        std::string log = LogOf([&] { result = translate(input); });
        EXPECT_EQ(result, fallback);
        // `warning` is a format string known only at run time, so fmt needs fmt::runtime to accept
        // it. With input 11, "Unknown blend factor {}, using One." becomes the text with 11 in it.
        EXPECT_EQ(WarningsWith(log, fmt::format(fmt::runtime(warning), input)), 1) << log;
        log = LogOf([&] { result = translate(input); });
        EXPECT_EQ(result, fallback);
        EXPECT_EQ(log, "") << "a value is reported once";
    }
}

TEST(StencilOpTranslation, EveryRowWithItsWarnings) {
    using Op = vk::StencilOp;
    // A shorter text for the rows that only need to show which warning was chosen. Rows 10, 12 and
    // 15 check the full sentence including the number.
    const char* bitwise = "Unsupported bitwise stencil op";
    // Op 2 keeps its Replace meaning but warns, while the bitwise ops 10 to 15 fall back to Keep
    // with a warning. Values from 16 up give Keep silently, so they belong here and not in
    // CheckFallbacks.
    CheckRows<Op>({{0, Op::eKeep, ""},
                   {1, Op::eZero, ""},
                   {2, Op::eReplace, "Unsupported stencil op 2, using Replace."},
                   {3, Op::eReplace, ""},
                   {4, Op::eReplace, ""},
                   {5, Op::eIncrementAndClamp, ""},
                   {6, Op::eDecrementAndClamp, ""},
                   {7, Op::eInvert, ""},
                   {8, Op::eIncrementAndWrap, ""},
                   {9, Op::eDecrementAndWrap, ""},
                   {10, Op::eKeep, "Unsupported bitwise stencil op 10, using Keep."},
                   {11, Op::eKeep, bitwise},
                   {12, Op::eKeep, "Unsupported bitwise stencil op 12, using Keep."},
                   {13, Op::eKeep, bitwise},
                   {14, Op::eKeep, bitwise},
                   {15, Op::eKeep, "Unsupported bitwise stencil op 15, using Keep."},
                   {16, Op::eKeep, ""},
                   {~0u, Op::eKeep, ""}},
                  StencilOp);
}

TEST(PrimitiveTypeTranslation, EveryRowAndUnknownTypesDropTheDraw) {
    using Topology = std::optional<vk::PrimitiveTopology>;
    using T = vk::PrimitiveTopology;
    // The optional result keeps "draw with this topology" apart from "do not draw". Type 20 is an
    // approximation that still draws and warns on every call, so it is a row here and not one of
    // the dropped types below.
    CheckRows<Topology>({{1, T::ePointList, ""},
                         {2, T::eLineList, ""},
                         {3, T::eLineStrip, ""},
                         {4, T::eTriangleList, ""},
                         {5, T::eTriangleFan, ""},
                         {6, T::eTriangleStrip, ""},
                         {9, T::ePatchList, ""},
                         {10, T::eLineListWithAdjacency, ""},
                         {11, T::eLineStripWithAdjacency, ""},
                         {12, T::eTriangleListWithAdjacency, ""},
                         {13, T::eTriangleStripWithAdjacency, ""},
                         {17, T::ePatchList, ""},
                         {19, T::ePatchList, ""},
                         {20, T::eTriangleStrip, "Unimplemented primitive type, using TriangleStrip."},
                         {21, T::eTriangleFan, ""}},
                        PrimitiveType);
    // The list takes in zero, the gaps between the known types (7, 8, 14 to 16 and 18) and values
    // past the last one. All must give an empty optional, not some default topology.
    CheckFallbacks<Topology>({0, 7, 8, 14, 15, 16, 18, 22, 0x3F, ~0u}, std::nullopt,
                             "Unimplemented primitive type {}, dropping its draws.", PrimitiveType);
}

TEST(BlendTranslation, EveryFactorAndOpAndUnknownOnesFallBack) {
    using F = vk::BlendFactor;
    CheckRows<F>({{0, F::eZero, ""},
                  {1, F::eOne, ""},
                  {2, F::eSrcColor, ""},
                  {3, F::eOneMinusSrcColor, ""},
                  {4, F::eSrcAlpha, ""},
                  {5, F::eOneMinusSrcAlpha, ""},
                  {6, F::eDstAlpha, ""},
                  {7, F::eOneMinusDstAlpha, ""},
                  {8, F::eDstColor, ""},
                  {9, F::eOneMinusDstColor, ""},
                  {10, F::eSrcAlphaSaturate, ""},
                  {13, F::eConstantColor, ""},
                  {14, F::eOneMinusConstantColor, ""},
                  {15, F::eSrc1Color, ""},
                  {16, F::eOneMinusSrc1Color, ""},
                  {17, F::eSrc1Alpha, ""},
                  {18, F::eOneMinusSrc1Alpha, ""},
                  {19, F::eConstantAlpha, ""},
                  {20, F::eOneMinusConstantAlpha, ""}},
                 BlendFactor);
    // Factors 11 and 12 are a gap inside the known range, and the other values lie beyond its end
    // at 20. Both kinds give One, so a lookup must not assume that the numbers are contiguous.
    CheckFallbacks<F>({11, 12, 21, 31, ~0u}, F::eOne, "Unknown blend factor {}, using One.",
                      BlendFactor);

    using Op = vk::BlendOp;
    CheckRows<Op>({{0, Op::eAdd, ""},
                   {1, Op::eSubtract, ""},
                   {2, Op::eMin, ""},
                   {3, Op::eMax, ""},
                   {4, Op::eReverseSubtract, ""}},
                  BlendOp);
    // Blend ops have no gap: 0 to 4 are known, and everything tried above that falls back to Add
    // with one warning per value.
    CheckFallbacks<Op>({5, 7, ~0u}, Op::eAdd, "Unknown blend op {}, using Add.", BlendOp);
}

TEST(ClampModeTranslation, EveryRowWithItsWarnings) {
    using M = vk::SamplerAddressMode;
    // Modes 4, 5 and 7 are replaced by a near match and warn on each call. Mode 6 gives the same
    // border clamp as mode 4 but without a warning. The values tried past 7 give Repeat, also
    // silently.
    CheckRows<M>(
        {{0, M::eRepeat, ""},
         {1, M::eMirroredRepeat, ""},
         {2, M::eClampToEdge, ""},
         {3, M::eMirrorClampToEdge, ""},
         {4, M::eClampToBorder, "Unimplemented clamp mode 4, using closest equivalent."},
         {5, M::eMirrorClampToEdge, "Unimplemented clamp mode 5, using closest equivalent."},
         {6, M::eClampToBorder, ""},
         {7, M::eMirrorClampToEdge, "Unimplemented clamp mode 7, using closest equivalent."},
         {8, M::eRepeat, ""},
         {~0u, M::eRepeat, ""}},
        ClampMode);
}

TEST(ComponentSwizzleTranslation, LowByteCountsAndUnknownSelectsGiveZero) {
    using S = vk::ComponentSwizzle;
    // Only the low byte selects the component: 0x104 is read as 4 and gives R, and 0xFFFFFF07 is
    // read as 7 and gives A.
    CheckRows<S>({{0, S::eZero, ""},
                  {1, S::eOne, ""},
                  {4, S::eR, ""},
                  {5, S::eG, ""},
                  {6, S::eB, ""},
                  {7, S::eA, ""},
                  {0x104, S::eR, ""},
                  {0xFFFFFF07, S::eA, ""}},
                 ComponentSwizzle);
    // This has to run before the last check of the test. It reports the value 2, and 0x302 has
    // that same low byte, so the later call is expected to stay silent.
    CheckFallbacks<S>({2, 3, 8, 0xFF}, S::eZero, "Unknown component swizzle {}, using Zero.",
                      ComponentSwizzle);
    // The same low byte is the same value: already reported.
    EXPECT_EQ(LogOf([] { EXPECT_EQ(ComponentSwizzle(0x302), S::eZero); }), "");
}

TEST(DepthFormatTranslation, AnyStencilFormatCountsAndUnknownZFormatsGiveUndefined) {
    // The stencil number is not compared with a list: every nonzero value tried here picks the
    // combined depth and stencil format, up to 0xFF.
    EXPECT_EQ(DepthFormat(0, 2), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(1, 3), vk::Format::eD16UnormS8Uint);
    EXPECT_EQ(DepthFormat(3, 0xFF), vk::Format::eD32SfloatS8Uint);
    // These pairs must not have been asked for earlier in the process, since only the first call
    // warns. The pair (2, 0) is already used by HoldsTheSixPairs. That (2, 1) and (2, 3) both warn
    // shows that the pair is remembered, not just the depth format.
    for (const auto& [z, stencil] : std::vector<std::pair<u32, u32>>{{2, 1}, {2, 3}, {7, 0}}) {
        SCOPED_TRACE(z);
        std::string log = LogOf([&] { EXPECT_EQ(DepthFormat(z, stencil), vk::Format::eUndefined); });
        EXPECT_EQ(WarningsWith(log, fmt::format("Unknown z_format={} and stencil_format={}, using "
                                                "Undefined.",
                                                z, stencil)),
                  1)
            << log;
        log = LogOf([&] { EXPECT_EQ(DepthFormat(z, stencil), vk::Format::eUndefined); });
        EXPECT_EQ(log, "");
    }
}

TEST(RawNumSamplesTranslation, StepsDownToASupportedCountAndOddRequestsGiveOne) {
    using B = vk::SampleCountFlagBits;
    const vk::SampleCountFlags low = B::e1 | B::e2 | B::e4;
    const vk::SampleCountFlags all = low | B::e8 | B::e16;
    struct Case {
        u32 requested;
        vk::SampleCountFlags supported;
        u32 expected;
    };
    // The count is halved until the mask holds it, and never raised. For 16 with counts 1, 2 and 4
    // the steps are 16, 8, 4. For 4 with only 1 and 8 they are 4, 2, 1, as 8 is more than was
    // asked. A request for 1 gives 1 even with an empty mask.
    const std::vector<Case> cases{
        {16, low, 4},         {8, B::e1, 1},         {1, {}, 1},          {2, all, 2},
        {16, all, 16},        {4, B::e1 | B::e8, 1}, {8, B::e1 | B::e2, 2}, {16, B::e1 | B::e8, 8},
        {2, B::e1 | B::e4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        // Stepping down is ordinary behavior and writes nothing. The count is checked inside the
        // captured call, so answer and silence come from the same call.
        EXPECT_EQ(LogOf([&] { EXPECT_EQ(RawNumSamples(c.requested, c.supported), c.expected); }),
                  "");
    }
    // The mask here holds every count from 1 to 16, so the fallback comes from the request itself:
    // 0, 3 and the values above 16 are not sample counts this function accepts.
    CheckFallbacks<u32>({0, 3, 32, ~0u}, 1u, "Unsupported sample count {}, using 1.",
                        [all](u32 requested) { return RawNumSamples(requested, all); });
}

} // namespace
