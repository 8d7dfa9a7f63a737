// The video-out port: opening and closing, registering display buffers (the order of the checks),
// labels, the resolution and output-mode records, and the library's records in the symbol table.

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/hle_symbol.h"
#include "common/nid.h"
#include "core/libraries/videoout/video_out_fixture.h"
#include "support/command_output.h"
#include "video_core/amdgpu/display_buffers.h"

namespace {

using namespace VideoOutTest;
using ::testing::ExitedWithCode;

using PortTest = VideoOutFixture;

// The records in the import resolver's order: the NID and, for named functions, the name.
struct ExportRow {
    const char* nid;
    // Null marks a row known only by its NID. Such a row is still compared with its record and
    // looked up, but takes no part in the name hash or in the script's comparison.
    const char* name;
};
// Row i is compared with the i-th record that registration appends, so adding, dropping or moving
// a record there needs the same change at the same place here.
constexpr ExportRow kExports[] = {
    {"SbU3dwp80lQ", "sceVideoOutGetFlipStatus"},
    {"U46NwOiJpys", "sceVideoOutSubmitFlip"},
    {"w3BY+tAEiQY", "sceVideoOutRegisterBuffers"},
    {"HXzjK9yI30k", "sceVideoOutAddFlipEvent"},
    {"Xru92wHJRmg", "sceVideoOutAddVblankEvent"},
    {"CBiu4mCE1DA", "sceVideoOutSetFlipRate"},
    {"i6-sR91Wt-4", "sceVideoOutSetBufferAttribute"},
    {"6kPnj51T62Y", "sceVideoOutGetResolutionStatus"},
    {"8XGijEoThE0", nullptr},
    {"Ek+VR4lcJQI", nullptr},
    {"Up36PTk687E", "sceVideoOutOpen"},
    {"zgXifHT9ErY", "sceVideoOutIsFlipPending"},
    {"N5KDtkIjjJ4", nullptr},
    {"OcQybQejHEY", nullptr},
    {"uquVH4-Du78", "sceVideoOutClose"},
    {"1FZBKy8HeNU", "sceVideoOutGetVblankStatus"},
    {"d1AjT2uZJn0", nullptr},
    {"kGVLc3htQE8", nullptr},
    {"j6RaAUlaLv0", nullptr},
    {"U2JJtSqNKZI", nullptr},
    {"rWUTcKdkUzQ", nullptr},
    {"Mt4QHHkxkOc", nullptr},
    {"DYhhWbJSeRg", nullptr},
    {"pv9CI5VC+R0", nullptr},
    {"-Ozn0F1AFRg", nullptr},
    {"oNOQn3knW6s", nullptr},
    {"pjkDsgxli6c", nullptr},
    {"N1bEoJ4SRw4", nullptr},
    {"MTxxrOCeSig", "sceVideoOutSetWindowModeMargins"},
    {"IOdgHlCGU-k", nullptr},
};

TEST(VideoOutExports, ThirtyRecordsInOrderEachNamedNidIsItsNamesNid) {
    // The table may already hold records, so the rows are matched from this offset and not from
    // index 0.
    const std::size_t before = HleSymbols().size();
    RegisterVideoOutFunctions();
    const auto& table = HleSymbols();
    // A fatal check, because the loop indexes the table by row and would run past its end if fewer
    // records had been added.
    ASSERT_EQ(table.size() - before, std::size(kExports));
    std::string names;
    std::vector<std::string> named_nids;
    for (std::size_t i = 0; i < std::size(kExports); ++i) {
        const HleSymbol& record = table[before + i];
        EXPECT_EQ(record.nid, kExports[i].nid);
        EXPECT_EQ(record.library, "libSceVideoOut");
        EXPECT_EQ(record.module, "libSceVideoOut");
        EXPECT_NE(FindHleSymbol(kExports[i].nid), nullptr) << kExports[i].nid;
        // A named NID is checked twice by separate means: here against the hash in
        // Common::NidFromName, and after the loop against the script's output.
        if (kExports[i].name != nullptr) {
            EXPECT_EQ(Common::NidFromName(kExports[i].name), kExports[i].nid) << kExports[i].name;
            // The leading space separates the names, so the joined string can be appended to the
            // command as its argument list.
            names += std::string{" "} + kExports[i].name;
            // Collected in the same order as the names, so the script's n-th output line belongs
            // to the n-th entry.
            named_nids.emplace_back(kExports[i].nid);
        }
    }
    // Second NIDs bind the same function as the first.
    EXPECT_EQ(FindHleSymbol("8XGijEoThE0"), FindHleSymbol("6kPnj51T62Y"));
    EXPECT_EQ(FindHleSymbol("Ek+VR4lcJQI"), FindHleSymbol("Xru92wHJRmg"));
    EXPECT_EQ(FindHleSymbol("d1AjT2uZJn0"), FindHleSymbol("1FZBKy8HeNU"));

    // The script is located through the source tree, so the test fails when this variable is unset
    // instead of skipping the second check.
    const char* source_dir = std::getenv("ZQ_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    // One run handles all the names. The loop below expects one NID per line, in argument order.
    const auto output = TestSupport::CommandOutput(
        std::string{"python3 "} + source_dir + "/tests/core/libraries/videoout/nid_of.py" + names);
    ASSERT_TRUE(output.has_value());
    std::istringstream lines{*output};
    for (const auto& nid : named_nids) {
        std::string line;
        // Fatal, so that output that ends early is reported as a missing line and not as a series
        // of wrong NIDs.
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, nid);
    }
}

// A successful open returns 1, which is the handle that the other tests pass on.
TEST_F(PortTest, OpenTwiceRefusedCloseReopens) {
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), kErrorResourceBusy);
    // Opening publishes the address of the port's own label view to the GPU side, not that of a
    // copy.
    EXPECT_EQ(gpu->video_out_port, &Port().label_view);
    EXPECT_EQ(sceVideoOutClose(1), 0);
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    // The port is open again here, yet the answer is not kErrorResourceBusy: the third argument is
    // checked before the open state.
    EXPECT_EQ(sceVideoOutOpen(0, 0, 1, nullptr), kErrorInvalidValue);
    // A nonzero second argument ends the process instead of returning an error. EXPECT_EXIT runs
    // the call in a child process, so this process and its port carry on unchanged.
    EXPECT_EXIT(sceVideoOutOpen(0, 1, 0, nullptr), ExitedWithCode(23), "Assertion Failed!");
}

TEST_F(PortTest, ClosedPortRefusesHandleFunctions) {
    const BufferAttribute attribute = Attribute();
    // An arbitrary value is enough, since the closed port refuses the registration.
    void* address = reinterpret_cast<void*>(0x1000);
    ResolutionStatus resolution{};
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, &address, 1, &attribute), kErrorInvalidHandle);
    EXPECT_EQ(UnregisterBuffers(1, 0), kErrorInvalidHandle);
    EXPECT_EQ(ModifyBufferAttribute(1, 0, &attribute), kErrorInvalidHandle);
    EXPECT_EQ(sceVideoOutGetResolutionStatus(1, &resolution), kErrorInvalidHandle);
    // From here on the port is open, so handle 2 is refused for its number and no longer for the
    // port's state.
    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    EXPECT_EQ(sceVideoOutGetResolutionStatus(2, &resolution), kErrorInvalidHandle);
    EXPECT_EQ(sceVideoOutGetResolutionStatus(1, nullptr), kErrorInvalidAddress);
    ASSERT_EQ(sceVideoOutGetResolutionStatus(1, &resolution), 0);
    EXPECT_EQ(resolution.width, 1920);
    EXPECT_EQ(resolution.height, 1080);
    EXPECT_EQ(resolution.view_width, 1920);
    EXPECT_EQ(resolution.view_height, 1080);
    EXPECT_EQ(resolution.rate_code, 3u);
    EXPECT_EQ(resolution.screen_size, 50.0f);
}

// Each case starts from an open port whose slots 0..3 are registered in group 0 and, where
// `fill_groups`, groups 1..3 taken by empty registrations; the first failing check decides.
struct RegisterCase {
    // Printed when the case fails, to tell which row of the table it was.
    const char* what;
    bool fill_groups;
    s32 start;
    s32 count;
    BufferAttribute attribute;
    // Either an error code or the index of the group taken. A registration that passes gives 1,
    // because the first four buffers already hold group 0.
    s32 expected;
};

// Starts from an attribute that passes registration and lets `change` spoil it, so a case states
// only what differs. The parameter is a plain function pointer, so the lambdas handed in cannot
// capture anything.
BufferAttribute With(void (*change)(BufferAttribute&)) {
    // The values are matched to fields by position, so reordering the fields of BufferAttribute
    // would silently change the cases. Width and pitch are both 1920, the smallest pitch that
    // passes for that width.
    BufferAttribute attribute{static_cast<u32>(PixelFormat::A8R8G8B8Srgb), 0, 0, 1920, 1080, 1920,
                              0, 0, 0};
    change(attribute);
    return attribute;
}

// Joins the port fixture with gtest's parameter interface, so that each RegisterCase runs as a
// test of its own with a new fixture object.
class RegisterOrderTest : public VideoOutFixture,
                          public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterOrderTest, FirstFailingCheckDecides) {
    const RegisterCase& c = GetParam();
    // The result 0 is the group index, which is why the groups filled below start at 1.
    ASSERT_EQ(OpenWithBuffers(4), 0);
    if (c.fill_groups) {
        const BufferAttribute plain = Attribute();
        void* none = nullptr;
        for (s32 g = 1; g < 4; ++g) {
            // A count of 0 takes a group but no slot. After three of these all four groups are in
            // use while slots 4 to 15 are still free, so a later refusal can only come from the
            // groups.
            ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, &none, 0, &plain), g);
        }
    }
    // Sixteen entries cover the largest count in the table, 12. They all hold the same address,
    // and the case with twelve buffers passes, so repeated addresses in one call are accepted.
    std::vector<void*> addresses(16, reinterpret_cast<void*>(0x9000));
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, c.start, addresses.data(), c.count, &c.attribute),
              c.expected)
        << c.what;
}

// Cases with two faults pin the order of the checks: full groups win over a bad range and over a
// taken slot, a taken slot over the aspect ratio, reserved1 over the aspect ratio, the aspect
// ratio over the pitch, and the pitch over the tiling mode. The range cases sit at the limit of 16
// slots: start 15 with 2 buffers would need slot 16 and fails, while start 4 with 12 buffers ends
// exactly at slot 15 and passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterOrderTest,
    ::testing::Values(
        RegisterCase{"groups full before the index check", true, 15, 2,
                     With([](BufferAttribute&) {}), kErrorNoEmptySlot},
        RegisterCase{"groups full before the slot check", true, 0, 1,
                     With([](BufferAttribute&) {}), kErrorNoEmptySlot},
        RegisterCase{"start 15 with 2 buffers", false, 15, 2, With([](BufferAttribute&) {}),
                     kErrorInvalidValue},
        RegisterCase{"negative start", false, -1, 1, With([](BufferAttribute&) {}),
                     kErrorInvalidValue},
        RegisterCase{"negative count", false, 4, -1, With([](BufferAttribute&) {}),
                     kErrorInvalidValue},
        RegisterCase{"slot taken before a bad attribute", false, 3, 2,
                     With([](BufferAttribute& a) { a.aspect_ratio = 1; }), kErrorSlotOccupied},
        RegisterCase{"reserved0", false, 4, 1, With([](BufferAttribute& a) { a.reserved0 = 1; }),
                     kErrorInvalidValue},
        RegisterCase{"reserved1 before the aspect ratio", false, 4, 1,
                     With([](BufferAttribute& a) {
                         // Both fields are bad, and only the general error code shows that
                         // reserved1 was looked at first, since a bad aspect ratio has a code of
                         // its own.
                         a.reserved1 = 1;
                         a.aspect_ratio = 1;
                     }),
                     kErrorInvalidValue},
        RegisterCase{"aspect ratio before the pitch", false, 4, 1,
                     With([](BufferAttribute& a) {
                         a.aspect_ratio = 1;
                         a.pitch_in_pixel = 1;
                     }),
                     kErrorInvalidAspectRatio},
        RegisterCase{"pitch one less than the width", false, 4, 1,
                     With([](BufferAttribute& a) { a.pitch_in_pixel = 1919; }),
                     kErrorInvalidPitch},
        RegisterCase{"pitch before the tiling mode", false, 4, 1,
                     With([](BufferAttribute& a) {
                         a.pitch_in_pixel = 1;
                         a.tiling_mode = 2;
                     }),
                     kErrorInvalidPitch},
        RegisterCase{"tiling mode 2", false, 4, 1,
                     With([](BufferAttribute& a) { a.tiling_mode = 2; }),
                     kErrorInvalidTilingMode},
        RegisterCase{"tiling mode 1 passes", false, 4, 1,
                     With([](BufferAttribute& a) { a.tiling_mode = 1; }), 1},
        RegisterCase{"twelve more buffers", false, 4, 12, With([](BufferAttribute&) {}), 1},
        RegisterCase{"no buffers still takes a group", false, 0, 0,
                     With([](BufferAttribute&) {}), 1}));

// The calls are wrong twice over: 7 is not a valid handle, and the port has not been opened
// either. The address error therefore shows which check runs first.
TEST_F(PortTest, NullPointersComeBeforeTheHandle) {
    const BufferAttribute attribute = Attribute();
    void* address = reinterpret_cast<void*>(0x1000);
    EXPECT_EQ(sceVideoOutRegisterBuffers(7, 0, nullptr, 1, &attribute), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutRegisterBuffers(7, 0, &address, 1, nullptr), kErrorInvalidAddress);
}

TEST_F(PortTest, RegistrationFillsSlotsLabelsImagesAndTheDisplayList) {
    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    // A leftover label in a slot about to be filled. Registration has to clear it, as the check
    // for 0 below shows.
    Port().buffer_labels[1] = 1;
    void* addresses[] = {reinterpret_cast<void*>(0x7770000), reinterpret_cast<void*>(0x7780000)};
    const BufferAttribute attribute = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses, 2, &attribute), 0);
    EXPECT_EQ(Port().buffer_slots[0].group_index, 0);
    EXPECT_EQ(Port().buffer_slots[1].address, 0x7780000u);
    // Only two buffers were given, so slot 2 keeps -1, the mark of a free slot.
    EXPECT_EQ(Port().buffer_slots[2].group_index, -1);
    EXPECT_EQ(Port().buffer_labels[1], 0u);
    // The registrar is told of the buffers in the order of the address array.
    EXPECT_EQ(registrar.registered, (std::vector<VAddr>{0x7770000, 0x7780000}));
    EXPECT_TRUE(VideoCore::IsDisplayBufferAddress(0x7780000));

    // Unregistering frees the group and its slots, which can then be registered again.
    EXPECT_EQ(UnregisterBuffers(1, 4), kErrorInvalidValue);
    // Group 1 lies within the range 0 to 3 but was never registered. It gets the same error as
    // group 4, which is out of range.
    EXPECT_EQ(UnregisterBuffers(1, 1), kErrorInvalidValue);
    EXPECT_EQ(UnregisterBuffers(1, 0), 0);
    EXPECT_EQ(Port().buffer_slots[1].group_index, -1);
    // The old address stays behind in a freed slot, so whether a slot is in use must be read from
    // group_index and not from the address.
    EXPECT_EQ(Port().buffer_slots[1].address, 0x7780000u);
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses, 2, &attribute), 0);
    const auto list = VideoCore::DisplayBufferAddresses();
    // The same address has now been registered twice, with an unregistration in between, and must
    // still appear once in the display list.
    EXPECT_EQ(std::count(list.begin(), list.end(), VAddr{0x7770000}), 1);

    // A changed attribute replaces the group's, checked as registration checks it.
    BufferAttribute wider = Attribute(2560, 1440, 2560);
    EXPECT_EQ(ModifyBufferAttribute(1, 0, &wider), 0);
    EXPECT_EQ(Port().groups[0].attribute.width, 2560u);
    // Group 3 was never registered, so there is no attribute to replace.
    EXPECT_EQ(ModifyBufferAttribute(1, 3, &wider), kErrorInvalidValue);
    wider.pitch_in_pixel = 100;
    EXPECT_EQ(ModifyBufferAttribute(1, 0, &wider), kErrorInvalidPitch);
    // The refused change, with a pitch of 100 for a width of 2560, leaves the stored attribute as
    // it was: the checks come before the store.
    EXPECT_EQ(Port().groups[0].attribute.pitch_in_pixel, 2560u);

    // Closing frees everything; the resolution stays.
    Port().buffer_labels[0] = 1;
    EXPECT_EQ(sceVideoOutClose(1), 0);
    EXPECT_EQ(Port().buffer_slots[0].group_index, -1);
    // Closing also zeroes the address, which unregistering leaves in place.
    EXPECT_EQ(Port().buffer_slots[0].address, 0u);
    EXPECT_EQ(Port().buffer_labels[0], 0u);
    EXPECT_FALSE(Port().groups[0].is_occupied);
    EXPECT_EQ(Port().resolution.width, 1920);
}

// Filling in the attribute accepts this format and returns 0. Only registration stops the process,
// with exit code 23.
TEST_F(PortTest, TheSixthPixelFormatStopsAtRegistration) {
    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    BufferAttribute attribute{};
    EXPECT_EQ(sceVideoOutSetBufferAttribute(&attribute,
                                            static_cast<u32>(PixelFormat::A16R16G16B16Float), 0, 0,
                                            1920, 1080, 1920),
              0);
    void* address = reinterpret_cast<void*>(0x1000);
    // The message gives the format in decimal: 3238395904 is 0xC1060000. The call runs in a child
    // process, so the exit does not end the test program.
    EXPECT_EXIT(sceVideoOutRegisterBuffers(1, 0, &address, 1, &attribute), ExitedWithCode(23),
                "Unknown pixel format 3238395904");
}

TEST_F(PortTest, SetBufferAttributeNamesUnknownFormatsByNumber) {
    BufferAttribute attribute{};
    // A leftover value in a field that the setter takes no argument for. It must come back as 0.
    attribute.reserved1 = 5;
    // The log line goes to stderr, so capturing has to begin before the call and end before the
    // text is examined.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceVideoOutSetBufferAttribute(&attribute, 12345, 1, 0, 64, 32, 128), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(attribute.pixel_format, 12345u);
    EXPECT_EQ(attribute.tiling_mode, 1u);
    EXPECT_EQ(attribute.pitch_in_pixel, 128u);
    EXPECT_EQ(attribute.reserved1, 0u);
    // The line is written only if the GPU log level lets Info messages through, so its text is
    // checked only then. The returned value and the fields do not depend on the level.
    if (Common::Log::GetGpuLogLevel() <= Common::Log::Info) {
        // The comma is part of the search so that a longer number such as 123456 does not match.
        EXPECT_NE(log.find("pixelFormat = 12345,"), std::string::npos) << log;
    }
    EXPECT_EQ(PixelFormatName(0x80000000), "A8R8G8B8Srgb");
    EXPECT_EQ(PixelFormatName(0x88740000), "A2R10G10B10Bt2020Pq");
}

TEST_F(PortTest, LabelAddressGivesSixteenLabelsEightBytesApart) {
    uintptr_t address = 0;
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(2, &address), kErrorInvalidHandle);
    // Success returns the number of labels, 16, and not 0. The port was never opened in this test,
    // so this function accepts handle 1 on a closed port.
    ASSERT_EQ(sceVideoOutGetBufferLabelAddress(1, &address), 16);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&Port().buffer_labels[i]), address + 8 * i);
    }
    EXPECT_EQ(Port().label_view.first_label, address);
    // last_label is the address of the sixteenth label itself, 120 bytes after the first, and not
    // one past the end.
    EXPECT_EQ(Port().label_view.last_label, address + 8 * 15);
}

TEST_F(PortTest, OutputModeRecordAndHdrRequests) {
    // Eight bytes longer than the size passed below, so that a write past the end of the record
    // would show in byte 40.
    std::array<u8, 48> record{};
    InitOutputModeRecord(record.data(), 40);
    // The size word leads the record: 40 in byte 0 and 0 in byte 3. The last byte within the size,
    // 39, holds 0xFF.
    EXPECT_EQ(record[0], 40);
    EXPECT_EQ(record[3], 0);
    EXPECT_EQ(record[39], 0xFF);
    EXPECT_EQ(record[40], 0);
    // A record shorter than its size word gets only its own bytes.
    std::array<u8, 4> tiny{};
    InitOutputModeRecord(tiny.data(), 2);
    EXPECT_EQ(tiny, (std::array<u8, 4>{2, 0, 0, 0}));

    auto& info = Common::ElfInfo::Instance();
    // The outcome of an HDR request depends on this process-wide record, so the test sets it by
    // hand.
    info.initialized = true;
    info.psf_attributes = 0;
    // Byte 6 carries the request: 12 asks for HDR, 255 takes the request back, and 3 is refused.
    record[6] = 12;
    EXPECT_EQ(ConfigureOutputMode(2, 0, record.data()), kErrorInvalidHandle);
    EXPECT_EQ(ConfigureOutputMode(1, 1, record.data()), kErrorInvalidValue);
    // Without the attribute bit the call still returns 0 but records no request, so the return
    // value alone does not tell the caller whether HDR was taken up.
    EXPECT_EQ(ConfigureOutputMode(1, 0, record.data()), 0);
    EXPECT_FALSE(Port().hdr_requested);
    // With this bit set, the same record that was ignored before now turns the request on.
    info.psf_attributes = 0x20000000;
    EXPECT_EQ(ConfigureOutputMode(1, 0, record.data()), 0);
    EXPECT_TRUE(Port().hdr_requested);
    record[6] = 255;
    EXPECT_EQ(ConfigureOutputMode(1, 0, record.data()), 0);
    EXPECT_FALSE(Port().hdr_requested);
    record[6] = 3;
    EXPECT_EQ(ConfigureOutputMode(1, 0, record.data()), kErrorInvalidValue);

    // Starts nonzero to show that the query writes 0 and does not merely leave the variable alone.
    u64 capability = 0xFFFF;
    EXPECT_EQ(QueryHdrCapability(0, &capability), 0);
    EXPECT_EQ(capability, 0u);
    // The capability needs both the presenter's support and the attribute bit. The three queries
    // have the bit alone, then both, then the support alone, and only the middle one reports 0x80.
    presenter.supports_hdr = true;
    EXPECT_EQ(QueryHdrCapability(0, &capability), 0);
    EXPECT_EQ(capability, 0x80u);
    info.psf_attributes = 0;
    EXPECT_EQ(QueryHdrCapability(0, &capability), 0);
    EXPECT_EQ(capability, 0u);
}

TEST_F(PortTest, GammaBoundsAndColourSettings) {
    struct GammaCase {
        f32 gamma;
        s32 expected;
    };
    // Both bounds are inclusive: 0.1 and 2.0 are stored, while 0.09 and 2.01 are refused.
    for (const GammaCase c : {GammaCase{0.1f, 0}, GammaCase{2.0f, 0},
                              GammaCase{0.09f, kErrorInvalidValue},
                              GammaCase{2.01f, kErrorInvalidValue}}) {
        // The -1 lies outside the accepted range, so it shows whether a refused gamma left the
        // settings untouched.
        f32 settings[4] = {-1.0f};
        EXPECT_EQ(StoreOutputGamma(settings, c.gamma), c.expected) << c.gamma;
        EXPECT_EQ(settings[0], c.expected == 0 ? c.gamma : -1.0f);
    }
    const f32 settings[4] = {1.5f};
    EXPECT_EQ(ApplyOutputColorSettings(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(ApplyOutputColorSettings(2, settings), kErrorInvalidHandle);
    // The first element of the settings reaches the presenter as the gamma. As with the label
    // address, handle 1 is accepted without the port having been opened.
    EXPECT_EQ(ApplyOutputColorSettings(1, settings), 0);
    EXPECT_EQ(presenter.gamma, 1.5f);
    EXPECT_EQ(sceVideoOutSetWindowModeMargins(1, 4, 5), 0);
}

} // namespace
