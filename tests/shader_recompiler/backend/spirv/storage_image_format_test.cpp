// Storage-image formats from descriptors and the format names of messages.

#include <array>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/storage_image_format.h"
#include "shader_recompiler/number_format.h"

namespace {

using Shader::Backend::SPIRV::GetFormat;

// Builds a descriptor in which only dword 1 is non-zero: the data format starts at bit 20 and the
// number format at bit 26. Descriptor(4, 7) puts 0x1C400000 there. A data format of 64 or more
// would run into the number format's bits, so the rows have to stay below that.
std::array<u32, 8> Descriptor(u32 data_format, u32 number_format) {
    return {0, (data_format << 20) | (number_format << 26), 0, 0, 0, 0, 0, 0};
}

struct FormatRow {
    u32 data_format;
    u32 number_format;
    spv::ImageFormat format;
};

TEST(StorageImageFormat, Table) {
    // Several pairs share one result: data format 4 gives R32ui for number formats 0, 2 and 4, and
    // data formats 6 and 7 both give R11fG11fB10f. A change to one row's mapping therefore says
    // nothing about its neighbours, and each pair is listed on its own.
    const FormatRow rows[] = {
        {1, 0, spv::ImageFormat::R8},           {2, 7, spv::ImageFormat::R16f},
        {2, 4, spv::ImageFormat::R16ui},        {3, 0, spv::ImageFormat::Rg8},
        {4, 0, spv::ImageFormat::R32ui},        {4, 2, spv::ImageFormat::R32ui},
        {4, 4, spv::ImageFormat::R32ui},        {4, 3, spv::ImageFormat::R32i},
        {4, 5, spv::ImageFormat::R32i},         {4, 7, spv::ImageFormat::R32f},
        {5, 7, spv::ImageFormat::Rg16f},        {5, 1, spv::ImageFormat::Rg16Snorm},
        {6, 7, spv::ImageFormat::R11fG11fB10f}, {7, 7, spv::ImageFormat::R11fG11fB10f},
        {10, 0, spv::ImageFormat::Rgba8},       {10, 4, spv::ImageFormat::Rgba8ui},
        {11, 7, spv::ImageFormat::Rg32f},       {11, 4, spv::ImageFormat::Rg32ui},
        {12, 7, spv::ImageFormat::Rgba16f},     {12, 0, spv::ImageFormat::Rgba16},
        {14, 4, spv::ImageFormat::Rgba32ui},    {14, 7, spv::ImageFormat::Rgba32f},
    };
    for (const FormatRow& row : rows) {
        EXPECT_EQ(GetFormat(Descriptor(row.data_format, row.number_format)), row.format)
            << row.data_format << " " << row.number_format;
    }
}

// EXPECT_EXIT runs its statement in a child process, so the stop inside GetFormat ends the child
// only and the next pair is still tried. Exit code and message must both match.
TEST(StorageImageFormatDeathTest, PairsWithoutAFormatStopNamingBoth) {
    EXPECT_EXIT(GetFormat(Descriptor(4, 1)), testing::ExitedWithCode(23),
                "Unknown storage format data_format=Format32, num_format=Snorm");
    EXPECT_EXIT(GetFormat(Descriptor(10, 9)), testing::ExitedWithCode(23),
                "Unknown storage format data_format=Format8_8_8_8, num_format=Srgb");
    // Reported in the descriptor's component order.
    EXPECT_EXIT(GetFormat(Descriptor(7, 0)), testing::ExitedWithCode(23),
                "data_format=Format10_11_11, num_format=Unorm");
    EXPECT_EXIT(GetFormat(Descriptor(8, 0)), testing::ExitedWithCode(23),
                "data_format=Format2_10_10_10, num_format=Unorm");
}

TEST(FormatNames, DataFormatsAndImageTypes) {
    using AmdGpu::DataFormat;
    const std::pair<u32, std::string_view> names[] = {
        {0, "FormatInvalid"},   {9, "Format2_10_10_10"}, {14, "Format32_32_32_32"},
        {16, "Format5_6_5"},    {22, "FormatX24_8_32"},  {32, "FormatGB_GR"},
        {34, "Format5_9_9_9"},  {35, "FormatBc1"},       {41, "FormatBc7"},
    };
    // A structured binding gives the raw number, which is cast because NameOf takes the enum.
    for (const auto& [value, name] : names) {
        EXPECT_EQ(AmdGpu::NameOf(static_cast<DataFormat>(value)), name);
    }
    EXPECT_EQ(AmdGpu::ImageTypeName(0), "Invalid");
    EXPECT_EQ(AmdGpu::ImageTypeName(9), "Color2D");
    EXPECT_EQ(AmdGpu::ImageTypeName(15), "Color2DMsaaArray");
    // Unlike NameOf, ImageTypeName answers a value without a name with a string and does not stop
    // the process: 7 lies inside the range of named values and 16 just past 15.
    EXPECT_EQ(AmdGpu::ImageTypeName(7), "Unknown");
    EXPECT_EQ(AmdGpu::ImageTypeName(16), "Unknown");
}

TEST(FormatNamesDeathTest, ValuesWithoutANameStop) {
    // Three gaps in the numbering and the first value after FormatBc7, which is 41.
    for (const u32 value : {15u, 23u, 31u, 42u}) {
        EXPECT_EXIT(AmdGpu::NameOf(static_cast<AmdGpu::DataFormat>(value)),
                    testing::ExitedWithCode(23), "Unreachable code!")
            << value;
    }
    EXPECT_EXIT(AmdGpu::NameOf(static_cast<AmdGpu::NumberFormat>(8)), testing::ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace
