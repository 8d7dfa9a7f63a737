// Command-buffer submission over a recording command processor and a fake video out: the
// default-state preambles against a copy of their table, the argument checks, the flip placeholder
// rewrite (and a bounded fuzz of it), the flip requests' order, the submission gate and the
// compute queues with their doorbells.

#include <array>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/error_lines.h"
#include "core/libraries/gnmdriver/flip_placeholder.h"
#include "core/libraries/gnmdriver/neo_mode_process.h"
#include "core/libraries/gnmdriver/sdk_version.h"
#include "core/libraries/gnmdriver/submission.h"
#include "support/hang_guard.h"
#include "support/scoped_env.h"

namespace {
namespace submission {

using namespace Libraries::GnmDriver;
using ::testing::ExitedWithCode;
using TestSupport::ErrorLines;
using Op = AmdGpu::Pm4ItOpcode;

// ---- the fakes ----

struct Copy {
    // The tests compare these addresses as plain numbers. Many of them are made up, such as
    // 0x1000, so nothing may read through a recorded address unless the test passed real memory or
    // the entry is the preamble.
    VAddr dcb;
    // Counted in dwords, while the submit calls take bytes: a 64-byte DCB is recorded as 16.
    u32 dcb_dwords;
    VAddr ccb;
    u32 ccb_dwords;
    // Memberwise equality lets a test compare whole vectors of hand-overs, which checks their
    // number and order along with their contents.
    bool operator==(const Copy&) const = default;
};
// One piece of a compute ring handed to the command processor. A doorbell whose words wrap round
// the ring's end produces two of these.
struct Asc {
    u32 vqid;
    VAddr address;
    u32 dwords;
    bool operator==(const Asc&) const = default;
};

// Stands in for the command processor: hand-overs are appended in call order, and the questions
// the gate asks are answered from plain fields that the test sets. There is no lock, so a test
// that submits from another thread must wait for that thread before it reads the vectors.
class RecordingCp final : public CommandProcessorLink {
public:
    void CopyCmdBuffers(VAddr dcb, u32 dcb_dwords, VAddr ccb, u32 ccb_dwords) override {
        copies.push_back({dcb, dcb_dwords, ccb, ccb_dwords});
    }
    void SubmitDone() override { ++submit_dones; }
    // The fake does not count this down when work is handed over or the GPU goes idle; it stays at
    // what the test stored.
    u32 PendingSubmissions() const override { return pending; }
    bool WorkRetired() const override { return retired; }
    void SubmitAsc(u32 vqid, VAddr address, u32 dwords) override {
        ascs.push_back({vqid, address, dwords});
    }
    // A real ring table rather than a fake one, so a test can inspect the slot that a mapping
    // filled in.
    ComputeRings& Rings() override { return rings; }

    std::vector<Copy> copies;
    std::vector<Asc> ascs;
    int submit_dones = 0;
    u32 pending = 0;
    // Together with a pending count of 0 this lets SubmitDone leave the gate open, which is what
    // tests that are not about the gate rely on.
    bool retired = true;
    ComputeRings rings{AmdGpu::Liverpool::NumComputeRings};
};

// Display buffer i's label sits at LabelBase + 8 i in the fake's main port.
constexpr VAddr LabelBase = 0x00007F1234560000;
// The unsigned literal lies above the s32 range, so the cast turns it into a negative result code.
// The submission has to return this value unchanged when video out refuses a flip.
constexpr s32 ErrorVideoOutHandle = static_cast<s32>(0x8029000Bu);

// The arguments of one accepted flip request, in the order in which FakeSubmitEopFlip receives
// them.
struct FlipRecord {
    s32 handle;
    u32 index;
    u32 mode;
    s64 arg;
    bool operator==(const FlipRecord&) const = default;
};
// The fake's state, reset by each test that looks at it. Function pointers carry no state.
std::vector<FlipRecord>& QueuedFlips() {
    // The vector outlives a single test, so a test that checks it must clear it first or it would
    // see the flips of earlier ones.
    static std::vector<FlipRecord> flips;
    return flips;
}
// Set by a test that wants the flips handed on at GfxFlip, as video out's handler does.
bool& FlipsThroughIrq() {
    // Shared by the whole process. A test that turns it on has to turn it off again, or flips
    // queued by later tests would leave one-shot handlers behind in the interrupt controller.
    static bool through_irq = false;
    return through_irq;
}
std::vector<std::pair<u32, s64>>& DeliveredFlips() {
    static std::vector<std::pair<u32, s64>> delivered;
    return delivered;
}

// Knows one port, handle 1. Buffer 3 gets LabelBase + 0x18. The index is not range-checked here,
// so a stop for buffer 16 has to come from the submission's own check. Widening the index before
// the multiplication keeps the arithmetic in 64 bits.
std::optional<VAddr> FakeLabel(s32 handle, u32 index) {
    return handle == 1 ? std::optional<VAddr>{LabelBase + VAddr{index} * 8} : std::nullopt;
}
// An unknown handle is refused before anything is recorded, so an empty QueuedFlips means that no
// request was accepted.
s32 FakeSubmitEopFlip(s32 handle, u32 index, u32 mode, s64 arg) {
    if (handle != 1) {
        return ErrorVideoOutHandle;
    }
    QueuedFlips().push_back({handle, index, mode, arg});
    if (FlipsThroughIrq()) {
        // Each accepted flip registers its own one-shot handler. The handler runs after this call
        // has returned, so it has to hold the index and the argument by value.
        Platform::IrqController::Instance().RegisterOnce(
            Platform::InterruptId::GfxFlip,
            [index, arg](Platform::InterruptId) { DeliveredFlips().emplace_back(index, arg); });
    }
    return 0;
}
constexpr VideoOutLink FakeVideoOut{FakeLabel, FakeSubmitEopFlip};

// Makes a pointer argument out of a made-up address. There is no memory behind it, so it suits
// calls that just pass addresses on; a flip needs a real buffer because its placeholder is read
// and rewritten.
u32* P(u64 address) {
    return reinterpret_cast<u32*>(address);
}
// The way back from a pointer to the number that the fakes record.
VAddr A(const void* pointer) {
    return reinterpret_cast<VAddr>(pointer);
}

// The preamble of the SDK version these tests run with (0: variant A, no Neo-mode read).
Copy PreambleCopy() {
    // The expected entry holds the address of the driver's own table, so comparing with it demands
    // that the submission hands over that very table and not a duplicate with equal words.
    const auto preamble = SubmissionPreamble(SdkVersion());
    return {A(preamble.data()), static_cast<u32>(preamble.size()), 0, 0};
}

// ---- preambles ----

constexpr u32 NoOffset = ~0u;
// One packet of the preamble with its values in all five variants. Rows are listed in the order in
// which their packets are sent.
struct PreambleRow {
    u32 number;
    Op opcode;
    // The marker is all ones, which no row uses as a register offset. Such a row's packet has no
    // offset dword at all.
    u32 offset;                             // NoOffset for CLEAR_STATE and NUM_INSTANCES
    // An empty list and a list holding 0 differ: {0} sends a packet that writes zero, {} sends no
    // packet. A list of several values, as in row 43, goes out as one packet with a single offset.
    std::array<std::vector<u32>, 5> values; // variants A to E; empty: not in the variant
};

// The preamble table as written down for the driver, kept here as a literal copy.
const std::vector<PreambleRow>& PreambleTable() {
    // In these braces {0} is a vector with the single element 0, and {} is an empty vector.
    // Confusing the two adds or drops a whole packet, which the dword totals in the variant test
    // would show.
    static const std::vector<PreambleRow> rows = {
        {1, Op::ClearState, NoOffset, {{{0}, {0}, {0}, {0}, {0}}}},
        {2,
         Op::SetShReg,
         0x216,
         {{{0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}}}},
        {3,
         Op::SetShReg,
         0x217,
         {{{0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}}}},
        {4, Op::SetShReg, 0x219, {{{}, {}, {0xFFFFFFFF}, {}, {0xFFFFFFFF}}}},
        {5, Op::SetShReg, 0x21A, {{{}, {}, {0xFFFFFFFF}, {}, {0xFFFFFFFF}}}},
        {6, Op::SetShReg, 0x215, {{{0}, {0}, {0}, {0}, {0}}}},
        {7, Op::SetContextReg, 0x2F9, {{{0x2D}, {0x2D}, {0x2D}, {0x2D}, {0x2D}}}},
        {8, Op::SetContextReg, 0x282, {{{0x8}, {0x8}, {0x8}, {0x8}, {0x8}}}},
        {9, Op::SetContextReg, 0x280, {{{0x80008}, {0x80008}, {0x80008}, {0x80008}, {0x80008}}}},
        {10,
         Op::SetContextReg,
         0x281,
         {{{0xFFFF0000}, {0xFFFF0000}, {0xFFFF0000}, {0xFFFF0000}, {0xFFFF0000}}}},
        {11, Op::SetContextReg, 0x204, {{{0}, {0}, {0}, {0}, {0}}}},
        {12, Op::SetContextReg, 0x206, {{{0x43F}, {0x43F}, {0x43F}, {0x43F}, {0x43F}}}},
        {13, Op::SetContextReg, 0x83, {{{0xFFFF}, {0xFFFF}, {0xFFFF}, {0xFFFF}, {0xFFFF}}}},
        {14, Op::SetContextReg, 0x317, {{{0x10}, {0x10}, {0x10}, {0x10}, {0x10}}}},
        {15,
         Op::SetContextReg,
         0x2FA,
         {{{0x3F800000}, {0x3F800000}, {0x3F800000}, {0x3F800000}, {0x3F800000}}}},
        {16,
         Op::SetContextReg,
         0x2FC,
         {{{0x3F800000}, {0x3F800000}, {0x3F800000}, {0x3F800000}, {0x3F800000}}}},
        {17,
         Op::SetContextReg,
         0x2FB,
         {{{0x3F800000}, {0x3F800000}, {0x3F800000}, {0x3F800000}, {0x3F800000}}}},
        {18,
         Op::SetContextReg,
         0x2FD,
         {{{0x3F800000}, {0x3F800000}, {0x3F800000}, {0x3F800000}, {0x3F800000}}}},
        {19,
         Op::SetContextReg,
         0x202,
         {{{0xCC0010}, {0xCC0010}, {0xCC0010}, {0xCC0010}, {0xCC0010}}}},
        {20,
         Op::SetContextReg,
         0x30E,
         {{{0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}}}},
        {21,
         Op::SetContextReg,
         0x30F,
         {{{0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}}}},
        {22, Op::NumInstances, NoOffset, {{{1}, {1}, {1}, {1}, {1}}}},
        {23, Op::SetShReg, 0x7, {{{0x1FF}, {0x1701FF}, {0x1701FF}, {0x1701FF}, {0x1701FF}}}},
        {24, Op::SetShReg, 0x46, {{{0x1FF}, {0x1701FD}, {0x1701FD}, {0x1701FD}, {0x1701FD}}}},
        {25, Op::SetShReg, 0x87, {{{0x1FF}, {0x1701FF}, {0x1701FF}, {0x1701FF}, {0x1701FF}}}},
        {26, Op::SetShReg, 0xC7, {{{0x1FF}, {0x1701FD}, {0x1701FD}, {0x1701FD}, {0x1701FD}}}},
        {27, Op::SetShReg, 0x107, {{{0}, {0x17}, {0x17}, {0x17}, {0x17}}}},
        {28, Op::SetShReg, 0x147, {{{0x1FF}, {0x1701FD}, {0x1701FD}, {0x1701FD}, {0x1701FD}}}},
        {29, Op::SetShReg, 0x47, {{{}, {0x1C}, {0x1C}, {0x1C}, {0x1C}}}},
        {30, Op::SetContextReg, 0x1B1, {{{0x2}, {0x2}, {0x2}, {0x2}, {0x2}}}},
        {31, Op::SetContextReg, 0x101, {{{0}, {0}, {0}, {0}, {0}}}},
        {32,
         Op::SetContextReg,
         0x100,
         {{{0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF}}}},
        {33, Op::SetContextReg, 0x103, {{{0}, {0}, {0}, {0}, {0}}}},
        {34, Op::SetContextReg, 0x284, {{{0}, {0}, {0}, {0}, {0}}}},
        {35, Op::SetContextReg, 0x290, {{{0}, {0}, {0}, {0}, {0}}}},
        {36, Op::SetContextReg, 0x2AE, {{{0}, {0}, {0}, {0}, {0}}}},
        {37, Op::SetContextReg, 0x102, {{{}, {}, {}, {0}, {0}}}},
        {38, Op::SetContextReg, 0x292, {{{0}, {0}, {0}, {0}, {0}}}},
        {39,
         Op::SetContextReg,
         0x293,
         {{{0x6000000}, {0x6020000}, {0x6020000}, {0x6020000}, {0x6020000}}}},
        {40, Op::SetContextReg, 0x2F8, {{{0}, {0}, {0}, {0}, {0}}}},
        {41, Op::SetContextReg, 0x2DE, {{{0x1E9}, {0x1E9}, {0x1E9}, {0x1E9}, {0x1E9}}}},
        {42, Op::SetContextReg, 0xEB, {{{}, {}, {0xFF00FF00, 0xFF00}, {}, {0xFF00FF00, 0xFF00}}}},
        {43,
         Op::SetContextReg,
         0x295,
         {{{0x100, 0x100, 0x4},
           {0x100, 0x100, 0x4},
           {0x100, 0x100, 0x4},
           {0x100, 0x100, 0x4},
           {0x100, 0x100, 0x4}}}},
        {44,
         Op::SetUconfigReg,
         0x200,
         {{{0xE0000000}, {0xE0000000}, {0xE0000000}, {0xE0000000}, {0xE0000000}}}},
        {45, Op::SetUconfigReg, 0x40000258, {{{}, {}, {0x6D007F}, {}, {0x6D007F}}}},
        {46, Op::SetContextReg, 0x2AA, {{{}, {}, {}, {0xFF}, {}}}},
    };
    return rows;
}

// Encodes one column of the table as the words the command processor should receive: for each row
// present in the variant a header, the offset if it has one, and the values. The variant is used
// as an array index without a check, so it must be 0 to 4, for A to E.
std::vector<u32> ExpectedPreamble(u32 variant) {
    std::vector<u32> words;
    for (const PreambleRow& row : PreambleTable()) {
        const std::vector<u32>& values = row.values[variant];
        // No values means the variant lacks this packet, header included.
        if (values.empty()) {
            continue;
        }
        // The dwords that follow the header. Row 43 has three values and an offset, so 4; row 1
        // has one value and no offset, so 1.
        const u32 body = static_cast<u32>(values.size()) + (row.offset != NoOffset ? 1 : 0);
        // A PM4 type-3 header: the top two bits set, the body length minus one from bit 16, the
        // opcode from bit 8. For row 2 the body is 2 dwords, so the count field is 1 and the word
        // is 0xC0017600.
        words.push_back(0xC0000000u | (body - 1) << 16 | static_cast<u32>(row.opcode) << 8);
        if (row.offset != NoOffset) {
            words.push_back(row.offset);
        }
        words.insert(words.end(), values.begin(), values.end());
    }
    return words;
}

// Checks the test's own table and encoder against words written out by hand. The variant test
// below compares the driver with their output, so a slip here would otherwise look like a driver
// error.
TEST(SubmissionPreamble, TheTableHasItsRowsAndVariantAItsEnds) {
    ASSERT_EQ(PreambleTable().size(), 46u);
    // Consecutive numbers catch a row that was dropped while another was entered twice, which the
    // count of 46 alone would miss.
    for (u32 i = 0; i < PreambleTable().size(); ++i) {
        EXPECT_EQ(PreambleTable()[i].number, i + 1);
    }
    const std::vector<u32> a = ExpectedPreamble(0);
    // Rows 1 and 2: CLEAR_STATE takes two words because it has no offset, and the first register
    // write takes three.
    EXPECT_EQ(std::vector<u32>(a.begin(), a.begin() + 5),
              (std::vector<u32>{0xC0001200, 0x00000000, 0xC0017600, 0x00000216, 0xFFFFFFFF}));
    // Variant A ends with row 44, since rows 45 and 46 have no values for it.
    EXPECT_EQ(std::vector<u32>(a.end() - 3, a.end()),
              (std::vector<u32>{0xC0017900, 0x00000200, 0xE0000000}));
}

// Each case reports its problems as text and passes when the text is empty. The case is captured
// by value, so the callback does not depend on the loop variable.
TEST(SubmissionPreambleDeathTest, TheFirstSubmissionSendsItsVariantAcrossSdkAndNeoMode) {
    struct Case {
        u32 sdk;
        const char* neo;
        u32 variant;
        u32 dwords;
    };
    // The SDK versions sit on both sides of the steps: 0x1FFFFFF still gets variant A, with or
    // without Neo mode, and 0x2000000 gets B. The lengths follow from the table: A is 117 dwords,
    // B adds row 29 for 120, and C adds rows 4, 5, 42 and 45 to B for 133.
    const Case cases[] = {
        {0x1FFFFFF, nullptr, 0, 117}, {0x1FFFFFF, "1", 0, 117},     {0x2000000, nullptr, 1, 120},
        {0x3FFFFFF, "1", 2, 133},     {0x4000000, nullptr, 3, 126}, {0x7000000, "1", 4, 136},
    };
    for (const Case& c : cases) {
        TestSupport::ExpectNoProblemsWithNeoMode(c.neo, [c] {
            // Has to come before the submission below, whose preamble is chosen by the SDK
            // version.
            PublishSdkVersion(c.sdk);
            RecordingCp cp;
            CommandSubmission submission{cp, FakeVideoOut};
            u32* dcb[1] = {P(0x1000)};
            const u32 sizes[1] = {16};
            std::string problems;
            // Count 0 sends the preamble without any pair, so the one recorded copy must be the
            // preamble. Returning here also protects the access to the first element below.
            if (submission.SubmitCommandBuffers(0, dcb, sizes, nullptr, nullptr) != 0 ||
                cp.copies.size() != 1) {
                return fmt::format("sdk {:#x}: count 0 did not send the preamble alone\n", c.sdk);
            }
            const Copy& sent = cp.copies[0];
            // Reading through the recorded address works because it points at the driver's table,
            // not at one of the made-up buffers.
            const std::vector<u32> words(reinterpret_cast<const u32*>(sent.dcb),
                                         reinterpret_cast<const u32*>(sent.dcb) + sent.dcb_dwords);
            // The length is checked apart from the words, so a wrong variant shows up as a
            // readable size before the full dump.
            if (sent.dcb_dwords != c.dwords || sent.ccb != 0 || sent.ccb_dwords != 0) {
                problems += fmt::format("sdk {:#x}: {} dwords, CCB {:#x}/{}\n", c.sdk,
                                        sent.dcb_dwords, sent.ccb, sent.ccb_dwords);
            }
            if (words != ExpectedPreamble(c.variant)) {
                problems += fmt::format("sdk {:#x}: words differ from variant {}: {:#x}\n", c.sdk,
                                        "ABCDE"[c.variant], fmt::join(words, " "));
            }
            return problems;
        });
    }
}

// Two submissions in one frame share a preamble, and the first one after SubmitDone gets a new
// one. Sending it per submission or once per process would both change the expected list.
TEST(SubmissionPreamble, OnePerFrame) {
    RecordingCp cp;
    CommandSubmission submission{cp, FakeVideoOut};
    u32* dcb[1] = {P(0x1000)};
    const u32 sizes[1] = {64};
    ASSERT_EQ(submission.SubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
    ASSERT_EQ(submission.SubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
    ASSERT_EQ(submission.SubmitDone(), 0); // nothing pending: the gate stays open
    ASSERT_EQ(submission.SubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
    // 64 bytes are 16 dwords.
    const Copy pair{0x1000, 16, 0, 0};
    EXPECT_EQ(cp.copies, (std::vector<Copy>{PreambleCopy(), pair, pair, PreambleCopy(), pair}));
    EXPECT_EQ(cp.submit_dones, 1);
}

// ---- argument checks ----

constexpr s32 Bad = ErrorBadSubmission;
constexpr u32 Kind = static_cast<u32>(FlipPayload::Plain);

// A call on a submission whose last DCB holds a placeholder of `marker` in `memory` (64 dwords).
using SubmitCall = std::function<s32(CommandSubmission&, std::vector<u32>& memory)>;
// One row of the table below: a call, and everything it may leave behind. The fields are filled by
// position, so their order matters to every row.
struct SubmitCase {
    const char* name;
    SubmitCall call;
    s32 result;
    // The complete list of expected error lines, so an accepted call must log no error and a
    // refused one no additional error.
    std::vector<std::string> errors;
    bool preamble;          // the preamble goes ahead of `sent`
    std::vector<Copy> sent; // the pairs handed over
    // Goes into the placeholder's second dword. The default is an accepted kind, so a row names a
    // marker just when the marker is what it tests.
    u32 marker = Kind;
};

// A flip of display buffer 3 with the given arrays.
s32 Flip(CommandSubmission& s, u32 count, u32* const* dcb, const u32* dcb_sizes, u32* const* ccb,
         const u32* ccb_sizes, u32 handle = 1) {
    // Fixed values for buffer index, mode and argument, because these rows are about the arrays.
    // Handle 1 is the one the fake video out accepts.
    return s.SubmitAndFlipCommandBuffers(count, dcb, dcb_sizes, ccb, ccb_sizes, handle, 3, 0, 9);
}

// Runs each row against a fresh submission and compares the result, the error lines and the
// hand-overs. A refused call must also leave the buffer and the flip queue as they were.
TEST(SubmissionChecks, RefusedCallsSendNothingAndAcceptedOnesSendTheirPairs) {
    // These arrays are static so that the lambdas in the table can name them without a capture.
    static u32* two[2] = {P(0x1000), P(0x2000)};
    static u32* five[5] = {P(0x1000), P(0x2000), P(0x3000), P(0x4000), P(0x5000)};
    static u32* ccb[2] = {P(0x9000), P(0xA000)};
    const std::string over_dcb = "dcbSizesInBytes[1] (4194301) is limited to (2*20)-1 DWORDS";
    const std::string no_ccb = "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL";
    const std::vector<SubmitCase> cases = {
        {"null DCB addresses",
         [](auto& s, auto&) {
             const u32 sizes[1] = {16};
             return s.SubmitCommandBuffers(1, nullptr, sizes, nullptr, nullptr);
         },
         Bad,
         {"dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
         false,
         {}},
        {"null DCB sizes",
         [](auto& s, auto&) { return s.SubmitCommandBuffers(1, two, nullptr, nullptr, nullptr); },
         Bad,
         {"dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
         false,
         {}},
        {"a null DCB in pair 1",
         [](auto& s, auto&) {
             // Pair 1 has the address 0x2000, yet its size of 0 alone makes it a null DCB.
             const u32 sizes[2] = {16, 0};
             return s.SubmitCommandBuffers(2, two, sizes, nullptr, nullptr);
         },
         Bad,
         {"Submitting a null DCB 1"},
         false,
         {}},
        {"the largest DCB",
         [](auto& s, auto&) {
             // The limit is 1048575 dwords, which is 4194300 bytes.
             const u32 sizes[1] = {4194300};
             return s.SubmitCommandBuffers(1, two, sizes, nullptr, nullptr);
         },
         0,
         {},
         true,
         {{0x1000, 1048575, 0, 0}}},
        {"one byte more, after a good pair",
         [](auto& s, auto&) {
             // Shifted down to dwords, 4194301 would give 1048575 and pass, so the check has to
             // look at the bytes. The first pair is good but must not be sent: all pairs are
             // checked before anything is handed over.
             const u32 sizes[2] = {16, 4194301};
             return s.SubmitCommandBuffers(2, two, sizes, nullptr, nullptr);
         },
         Bad,
         {over_dcb},
         false,
         {}},
        {"a CCB over the limit in pair 3, before pair 4's null DCB",
         [](auto& s, auto&) {
             // Pair 4 with its size of 0 would be refused too, but pair 3 is reported. The pairs
             // are therefore checked in order, and the first bad one ends the call.
             const u32 sizes[5] = {16, 16, 16, 16, 0};
             // Pair 2 is exactly at the limit and passes; pair 3 is one dword over it.
             const u32 ccb_sizes[5] = {0, 4, 4194300, 4194304, 0};
             return s.SubmitCommandBuffers(5, five, sizes, five, ccb_sizes);
         },
         Bad,
         {"ccbSizesInBytes[3] (4194304) is limited to (2*20)-1 DWORDS"},
         false,
         {}},
        {"no CCB size array: CCB size 0 whatever the addresses",
         [](auto& s, auto&) {
             const u32 sizes[2] = {16, 32};
             return s.SubmitCommandBuffers(2, two, sizes, ccb, nullptr);
         },
         0,
         {},
         true,
         {{0x1000, 4, 0x9000, 0}, {0x2000, 8, 0xA000, 0}}},
        {"a CCB of 0 bytes and one of 32",
         [](auto& s, auto&) {
             const u32 sizes[2] = {16, 32};
             // A CCB of 0 bytes is fine and keeps its address, whereas a DCB of 0 bytes is
             // refused.
             const u32 ccb_sizes[2] = {0, 32};
             return s.SubmitCommandBuffers(2, two, sizes, ccb, ccb_sizes);
         },
         0,
         {},
         true,
         {{0x1000, 4, 0x9000, 0}, {0x2000, 8, 0xA000, 8}}},
        {"no CCB addresses but a CCB size",
         [](auto& s, auto&) {
             const u32 sizes[2] = {16, 16};
             // Pair 0 needs no address because its size is 0; the 8 bytes of pair 1 are what make
             // the missing address array an error.
             const u32 ccb_sizes[2] = {0, 8};
             return s.SubmitCommandBuffers(2, two, sizes, nullptr, ccb_sizes);
         },
         Bad,
         {no_ccb},
         false,
         {}},
        {"no CCB addresses and only CCB sizes of 0",
         [](auto& s, auto&) {
             const u32 sizes[1] = {16};
             // Accepted here, but the same arguments are refused for a flip, as a later row
             // checks. Merging the two sets of argument checks would break one of the rows.
             const u32 ccb_sizes[1] = {0};
             return s.SubmitCommandBuffers(1, two, sizes, nullptr, ccb_sizes);
         },
         0,
         {},
         true,
         {{0x1000, 4, 0, 0}}},
        {"count 0",
         [](auto& s, auto&) {
             const u32 sizes[1] = {16};
             return s.SubmitCommandBuffers(0, two, sizes, nullptr, nullptr);
         },
         0,
         {},
         true,
         {}},
        {"flip: count 0",
         [](auto& s, auto& m) {
             // Valid arrays, so the count alone causes the refusal: without a last DCB there is no
             // placeholder to rewrite.
             u32* dcb[1] = {m.data()};
             const u32 sizes[1] = {256};
             return Flip(s, 0, dcb, sizes, nullptr, nullptr);
         },
         Bad,
         {"A flip needs at least one command buffer (count is 0)"},
         false,
         {}},
        {"flip: null DCB addresses",
         [](auto& s, auto&) {
             const u32 sizes[1] = {256};
             return Flip(s, 1, nullptr, sizes, nullptr, nullptr);
         },
         Bad,
         {"dcbGpuAddrs must not be NULL"},
         false,
         {}},
        {"flip: null DCB sizes",
         [](auto& s, auto& m) {
             u32* dcb[1] = {m.data()};
             return Flip(s, 1, dcb, nullptr, nullptr, nullptr);
         },
         Bad,
         {"dcbSizesInBytes must not be NULL"},
         false,
         {}},
        {"flip: CCB sizes without CCB addresses, even of 0",
         [](auto& s, auto& m) {
             u32* dcb[1] = {m.data()};
             const u32 sizes[1] = {256};
             const u32 ccb_sizes[1] = {0};
             return Flip(s, 1, dcb, sizes, nullptr, ccb_sizes);
         },
         Bad,
         {no_ccb},
         false,
         {}},
        {"flip: a DCB over the limit",
         [](auto& s, auto& m) {
             // Both pairs use the same 256 bytes of real memory. The size check must come before
             // the search for the placeholder, which would otherwise look about 4 MB past the
             // buffer.
             u32* dcb[2] = {m.data(), m.data()};
             const u32 sizes[2] = {256, 4194301};
             return Flip(s, 2, dcb, sizes, nullptr, nullptr);
         },
         Bad,
         {over_dcb},
         false,
         {}},
        {"flip: a last DCB too short for the placeholder",
         [](auto& s, auto& m) {
             u32* dcb[1] = {m.data()};
             // One byte short of the placeholder's 64 dwords.
             const u32 sizes[1] = {255};
             return Flip(s, 1, dcb, sizes, nullptr, nullptr);
         },
         Bad,
         {"dcbSizesInBytes[0] (255) cannot hold the 256-byte flip packet"},
         false,
         {}},
        {"flip: an unknown placeholder kind",
         [](auto& s, auto& m) {
             u32* dcb[1] = {m.data()};
             const u32 sizes[1] = {256};
             return Flip(s, 1, dcb, sizes, nullptr, nullptr);
         },
         Bad,
         {"Unknown flip packet kind 0x68750779"},
         false,
         {},
         0x68750779},
        {"flip: a placeholder already rewritten",
         [](auto& s, auto& m) {
             u32* dcb[1] = {m.data()};
             const u32 sizes[1] = {256};
             return Flip(s, 1, dcb, sizes, nullptr, nullptr);
         },
         Bad,
         {"Unknown flip packet kind 0x68750776"},
         false,
         {},
         static_cast<u32>(FlipPayload::Patched)},
        {"flip: VideoOut handle 2",
         [](auto& s, auto& m) {
             // The arguments pass their checks, but the fake knows only handle 1. The call has to
             // return video out's own error code, and the placeholder must still be untouched.
             u32* dcb[1] = {m.data()};
             const u32 sizes[1] = {256};
             return Flip(s, 1, dcb, sizes, nullptr, nullptr, 2);
         },
         ErrorVideoOutHandle,
         {"Flip request failed"},
         false,
         {}},
    };
    for (const SubmitCase& c : cases) {
        // A new submission for every row, so that each starts with its preamble still due.
        RecordingCp cp;
        CommandSubmission submission{cp, FakeVideoOut};
        QueuedFlips().clear();
        // The fill pattern makes a stray write into the rest of the placeholder visible in the
        // comparison with the saved copy.
        std::vector<u32> memory(FlipPlaceholderDwords, 0x5A5A5A5A);
        memory[0] = FlipPlaceholderHeader;
        memory[1] = c.marker;
        const std::vector<u32> before = memory;

        testing::internal::CaptureStderr();
        const s32 result = c.call(submission, memory);
        EXPECT_EQ(ErrorLines(testing::internal::GetCapturedStderr()), c.errors) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        std::vector<Copy> expected;
        if (c.preamble) {
            expected.push_back(PreambleCopy());
        }
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(cp.copies, expected) << c.name;
        if (result != 0) {
            EXPECT_EQ(memory, before) << c.name;
            EXPECT_TRUE(QueuedFlips().empty()) << c.name;
        }
    }
}

// The preamble counts as sent once it is really handed over. If the refused flip used it up, the
// rest of the frame would run without its default state.
TEST(SubmissionChecks, AfterARefusedFlipTheNextSubmissionStillSendsThePreamble) {
    RecordingCp cp;
    CommandSubmission submission{cp, FakeVideoOut};
    std::vector<u32> memory(FlipPlaceholderDwords, 0);
    memory[0] = FlipPlaceholderHeader;
    memory[1] = Kind;
    u32* dcb[1] = {memory.data()};
    const u32 sizes[1] = {256};
    testing::internal::CaptureStderr();
    // Handle 2 fails later than a bad argument would, when the flip itself is requested.
    EXPECT_EQ(Flip(submission, 1, dcb, sizes, nullptr, nullptr, 2), ErrorVideoOutHandle);
    testing::internal::GetCapturedStderr();
    // The same buffer is accepted now, which also shows that the refused call did not rewrite its
    // placeholder.
    EXPECT_EQ(Flip(submission, 1, dcb, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(cp.copies, (std::vector<Copy>{PreambleCopy(), {A(memory.data()), 64, 0, 0}}));
}

// ---- the flip placeholder ----

constexpr u32 Untouched = 0x5A5A0000;

TEST(FlipPlaceholder, EachKindIsRewrittenAsTheTableSays) {
    // The label of display buffer 3, 0x7F1234560018. The rewritten packet holds it as two dwords,
    // 0x34560018 and 0x7F12.
    constexpr VAddr label = LabelBase + 3 * 8;
    constexpr u32 lo = static_cast<u32>(label);
    constexpr u32 hi = static_cast<u32>(label >> 32);
    // d3 keeps high bits and d5, d6 bits above the low 6 that the rewrite must drop.
    constexpr u32 d3 = 0xFFFF8765, d4 = 0xCAFEF00D, d5 = 0xFFFFFFC4, d6 = 0xFFFFFF55;
    // The low six bits of d5 (0xC4 gives 0x04) and of d6 (0x55 gives 0x15) end up in this dword,
    // which comes to 0x15504. Bits leaking in from above would change it.
    constexpr u32 control = 0x500 | 0x04 | 0x15 << 12;
    // Usable as a marker because no kind writes all ones into the last six dwords.
    constexpr u32 U = ~0u; // "as left"
    struct Case {
        FlipPayload kind;
        // The low two bits are set except for WithLabel, which stops on a misaligned label.
        // WithLabelInterrupt drops them: 0x1234567B becomes 0x12345678.
        u32 d2;
        // A five-dword packet that carries the label, then a NOP header whose length hides what is
        // left. For Plain, 0x39 + 1 = 58 dwords cover 6 to 63. For WithLabel, 0x34 + 1 = 53 end at
        // dword 58, so a second five-dword packet fits in 59 to 63. With an interrupt, 0x33 + 1 =
        // 52 end at 57 and leave six dwords.
        std::array<u32, 7> head; // dwords 0-6
        std::array<u32, 6> tail; // dwords 58-63
    };
    const Case cases[] = {
        {FlipPayload::Plain,
         0x1234567B,
         {0xC0033700, 0x500, lo, hi, 1, 0xC0391000, 0x68750776},
         {U, U, U, U, U, U}},
        {FlipPayload::WithLabel,
         0x12345678,
         {0xC0033700, 0x500, lo, hi, 1, 0xC0341000, 0x68750776},
         {U, 0xC0033700, 0x500, 0x12345678, d3, d4}},
        {FlipPayload::WithInterrupt,
         0x1234567B,
         {0xC0033700, 0x500, lo, hi, 1, 0xC0331000, 0x68750776},
         {0xC0044700, control, 0, 0x01000000, 0, 0}},
        {FlipPayload::WithLabelInterrupt,
         0x1234567B,
         {0xC0033700, 0x500, lo, hi, 1, 0xC0331000, 0x68750776},
         {0xC0044700, control, 0x12345678, 0x22008765, d4, 0}},
    };
    for (const Case& c : cases) {
        const u32 kind = static_cast<u32>(c.kind);
        // 16 dwords of other commands, then the placeholder.
        std::vector<u32> dcb(80);
        for (u32 i = 0; i < dcb.size(); ++i) {
            // A different value in every dword, so that a word written to or copied from the wrong
            // place shows.
            dcb[i] = Untouched + i;
        }
        // 80 - 64 = 16: the placeholder is the last 64 dwords of the buffer, and the submission
        // has to find it from the size alone.
        u32* const p = dcb.data() + 16;
        p[0] = FlipPlaceholderHeader;
        p[1] = kind;
        p[2] = c.d2;
        p[3] = d3;
        p[4] = d4;
        p[5] = d5;
        p[6] = d6;
        // Taken after the placeholder is filled in. Whatever the loops below do not replace,
        // dwords 7 to 57 included, must therefore come back unchanged.
        std::vector<u32> expected = dcb;
        for (u32 i = 0; i < 7; ++i) {
            expected[16 + i] = c.head[i];
        }
        for (u32 i = 0; i < 6; ++i) {
            if (c.tail[i] != U) {
                expected[16 + 58 + i] = c.tail[i];
            }
        }

        RecordingCp cp;
        CommandSubmission submission{cp, FakeVideoOut};
        QueuedFlips().clear();
        u32* dcbs[1] = {dcb.data()};
        const u32 sizes[1] = {80 * 4};
        ASSERT_EQ(
            submission.SubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr, 1, 3, 7, -5),
            0)
            << fmt::format("{:#x}", kind);
        EXPECT_EQ(dcb, expected) << fmt::format("kind {:#x}: got {:#x}", kind, fmt::join(dcb, " "));
        // One request, with index, mode and the negative argument passed through as given.
        EXPECT_EQ(QueuedFlips(), (std::vector<FlipRecord>{{1, 3, 7, -5}}));
        // The whole DCB is handed over, the 16 leading dwords and the rewritten placeholder
        // together.
        EXPECT_EQ(cp.copies, (std::vector<Copy>{PreambleCopy(), {A(dcb.data()), 80, 0, 0}}));
    }
}

TEST(FlipPlaceholderDeathTest, BrokenPlaceholdersAndBufferIndicesStop) {
    // This style starts the test program again for the child process instead of continuing from a
    // fork, which keeps other threads of the parent from disturbing it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        u32 header;
        u32 marker;
        u32 label_low;
        u32 index;
        const char* message;
    };
    // These inputs end the process with code 23, unlike an unknown kind, which is refused with a
    // result. The label 0x1002 is not a multiple of 4, and 16 is the first index past the accepted
    // 0 to 15.
    const Case cases[] = {
        {"no placeholder", 0xC03D1000, Kind, 0, 0, "Can't find `prepareFlip` packet"},
        {"a label at 0x1002", FlipPlaceholderHeader, 0x68750778, 0x1002, 0, "Invalid flip packet"},
        {"no display buffer", FlipPlaceholderHeader, Kind, 0, 0xFFFFFFFF,
         "Invalid VO buffer index"},
        {"buffer 16, past the labels", FlipPlaceholderHeader, Kind, 0, 16,
         "Invalid VO buffer index"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                RecordingCp cp;
                CommandSubmission submission(cp, FakeVideoOut);
                std::vector<u32> memory(FlipPlaceholderDwords, 0);
                memory[0] = c.header;
                memory[1] = c.marker;
                memory[2] = c.label_low;
                u32* dcb[1] = {memory.data()};
                const u32 sizes[1] = {256};
                submission.SubmitAndFlipCommandBuffers(1, dcb, sizes, nullptr, nullptr, 1, c.index,
                                                       0, 0);
            },
            ExitedWithCode(23), c.message)
            << c.name;
    }
}

TEST(FlipPlaceholder, FuzzedPlaceholdersAndSizesNeverWriteOutsideTheLast64Dwords) {
    // Spare dwords on both sides of the buffer, so that a write just outside it lands in memory
    // the test can compare.
    constexpr u32 Guard = 64;
    constexpr u32 MaxDwords = 1024;
    const u32 markers[] = {0x68750777, 0x68750778, 0x68750780, 0x68750781, 0x68750776, 0x68750779};
    // A fixed seed, so a failing iteration can be repeated.
    std::mt19937 rng{0x61F11B};
    // One command processor for every case: its compute rings are megabytes, and making them 2,000
    // times took minutes under the address sanitizer.
    RecordingCp cp;
    for (u32 iteration = 0; iteration < 2000; ++iteration) {
        // Sizes in bytes, also unaligned and too short.
        const u32 bytes = std::uniform_int_distribution<u32>{0, MaxDwords * 4 + 3}(rng) & ~0u;
        // The draw can go up to three bytes past the buffer, and those values are cut back to its
        // full 4096 bytes.
        const u32 size = std::min(bytes, MaxDwords * 4);
        std::vector<u32> memory(Guard + MaxDwords + Guard);
        for (u32& word : memory) {
            word = rng();
        }
        u32* const dcb = memory.data() + Guard;
        // Rounds down, so 259 bytes still hold a placeholder that ends at dword 64, while 255
        // bytes give 63 and are too short.
        const u32 end = size >> 2; // the placeholder ends here
        // Six draws in seven take a listed marker, accepted or refused. The rest use a random
        // word.
        const u32 marker = std::uniform_int_distribution<u32>{0, 6}(rng) < 6
                               ? markers[std::uniform_int_distribution<u32>{0, 5}(rng)]
                               : static_cast<u32>(rng());
        // A shorter buffer has no room for a placeholder, and writing one would reach in front of
        // it.
        if (end >= FlipPlaceholderDwords) {
            dcb[end - 64] = FlipPlaceholderHeader; // without it the call is the assertion stop
            dcb[end - 63] = marker;
            if (marker == static_cast<u32>(FlipPayload::WithLabel)) {
                // A misaligned label of this kind ends the process, which would end the whole fuzz
                // run.
                dcb[end - 62] &= ~3u;
            }
        }
        const std::vector<u32> before = memory;

        cp.copies.clear();
        // The submission is new in each round even though the command processor is shared, so no
        // gate or frame state carries over.
        CommandSubmission submission{cp, FakeVideoOut};
        QueuedFlips().clear();
        u32* dcbs[1] = {dcb};
        const u32 sizes[1] = {size};
        testing::internal::CaptureStderr();
        const s32 result = submission.SubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr,
                                                                  1, iteration % 16, 0, 0);
        testing::internal::GetCapturedStderr();

        // Worked out from the marker's value and not from how it was drawn, since a random word
        // could happen to be an accepted kind.
        const bool sound = size != 0 && end >= FlipPlaceholderDwords &&
                           (marker == 0x68750777 || marker == 0x68750778 || marker == 0x68750780 ||
                            marker == 0x68750781);
        ASSERT_EQ(result, sound ? 0 : Bad) << "size " << size << fmt::format(" {:#x}", marker);
        ASSERT_EQ(QueuedFlips().size(), sound ? 1u : 0u);
        for (u32 i = 0; i < memory.size(); ++i) {
            // Guard equals the placeholder's length, so the placeholder starts at index end of the
            // whole vector. For 1024 bytes end is 256, and just 256 to 262 and 314 to 319 may
            // change: dwords 0 to 6 and 58 to 63, as in the table test above.
            const bool rewritable = sound && i >= Guard + end - 64 && i < Guard + end &&
                                    (i - (Guard + end - 64) <= 6 || i - (Guard + end - 64) >= 58);
            if (!rewritable) {
                ASSERT_EQ(memory[i], before[i])
                    << "dword " << i << " of size " << size << fmt::format(" {:#x}", marker);
            }
        }
    }
}

// Queues two flips before any interrupt arrives, then signals twice. Each signal must deliver one
// flip, the older first.
TEST(FlipRequests, TwoFlipsReachVideoOutInSubmissionOrder) {
    RecordingCp cp;
    CommandSubmission submission{cp, FakeVideoOut};
    // From here on an accepted flip also registers a handler for GfxFlip.
    FlipsThroughIrq() = true;
    DeliveredFlips().clear();
    std::vector<u32> first(FlipPlaceholderDwords, 0), second(FlipPlaceholderDwords, 0);
    for (auto* memory : {&first, &second}) {
        (*memory)[0] = FlipPlaceholderHeader;
        (*memory)[1] = Kind;
    }
    u32* dcb1[1] = {first.data()};
    u32* dcb2[1] = {second.data()};
    const u32 sizes[1] = {256};
    ASSERT_EQ(
        submission.SubmitAndFlipCommandBuffers(1, dcb1, sizes, nullptr, nullptr, 1, 2, 0, 100), 0);
    ASSERT_EQ(submission.SubmitAndFlipCommandBuffers(1, dcb2, sizes, nullptr, nullptr, 1, 5, 0, -7),
              0);
    // Submitting alone must not deliver a flip; that is left to the interrupt.
    EXPECT_TRUE(DeliveredFlips().empty());
    Platform::IrqController::Instance().Signal(Platform::InterruptId::GfxFlip);
    // The second handler has to stay registered: one interrupt stands for one finished flip.
    EXPECT_EQ(DeliveredFlips(), (std::vector<std::pair<u32, s64>>{{2, 100}}));
    Platform::IrqController::Instance().Signal(Platform::InterruptId::GfxFlip);
    EXPECT_EQ(DeliveredFlips(), (std::vector<std::pair<u32, s64>>{{2, 100}, {5, -7}}));
    FlipsThroughIrq() = false;
}

// ---- the gate ----

TEST(SubmissionGate, SubmitDoneClosesItWhileTheCommandProcessorHasWork) {
    struct Case {
        u32 pending;
        bool retired;
        const char* work_retired; // ZQ_WORK_RETIRED, null: unset
        bool closes;
    };
    // Pending submissions close the gate whatever the variable says. With none pending, work that
    // has not retired closes it too, unless ZQ_WORK_RETIRED is "0" or "01", which takes retirement
    // out of the decision.
    const Case cases[] = {
        {1, false, nullptr, true}, {0, false, nullptr, true}, {0, true, nullptr, false},
        {0, false, "", true},      {0, false, "0", false},    {0, false, "01", false},
        {1, false, "0", true},     {0, false, "1", true},
    };
    for (const Case& c : cases) {
        const std::string name = fmt::format("pending {} retired {} ZQ_WORK_RETIRED {}", c.pending,
                                             c.retired, c.work_retired ? c.work_retired : "unset");
        // Set before the submission exists and kept to the end of the round, so the setting holds
        // whenever it is read.
        TestSupport::ScopedEnv env{"ZQ_WORK_RETIRED", c.work_retired};
        RecordingCp cp;
        cp.pending = c.pending;
        cp.retired = c.retired;
        CommandSubmission submission{cp, FakeVideoOut};
        EXPECT_EQ(submission.AreSubmitsAllowed(), 1) << name;
        EXPECT_EQ(submission.SubmitDone(), 0) << name;
        // The end of frame reaches the command processor once, whether or not the gate closes.
        EXPECT_EQ(cp.submit_dones, 1) << name;
        EXPECT_EQ(submission.AreSubmitsAllowed(), c.closes ? 0 : 1) << name;
        // The fake's pending count is still unchanged here, so it is this call that opens the gate
        // and not a fresh look at the counters.
        submission.OnGpuIdle();
        EXPECT_EQ(submission.AreSubmitsAllowed(), 1) << name;
    }
}

// ---- compute queues ----

alignas(256) u32 ring_memory[1024];

// Refused mappings come first, and the first accepted one must still get vqid 1: a refusal may not
// use up a slot.
TEST(ComputeQueues, MappingChecksInOrderThenHandsOutVqidsFromOne) {
    RecordingCp cp;
    CommandSubmission submission{cp, FakeVideoOut};
    // Recognisable values, so the test can tell an untouched read pointer from the 0 that a
    // successful mapping stores.
    alignas(4) u32 read_pointers[2] = {0xDEAD, 0xBEEF};
    const void* const ring = ring_memory;
    const void* const misaligned = reinterpret_cast<const u8*>(ring_memory) + 0x80;
    struct Case {
        const char* name;
        u32 pipe, queue;
        const void* base;
        u32 size;
        u32* read_pointer;
        s32 result;
    };
    // Two rows hold two faults at once and so fix the order of the checks: the pipe and the base
    // are both judged before the size.
    const Case refused[] = {
        {"pipe 7 before a bad size", 7, 0, ring, 768, read_pointers, ErrorBadPipe},
        {"queue 8", 0, 8, ring, 1024, read_pointers, ErrorBadQueue},
        {"base 0x80 past 256 before a bad size", 0, 0, misaligned, 0, read_pointers,
         ErrorBadRingBase},
        {"size 0", 0, 0, ring, 0, read_pointers, ErrorBadRingSize},
        {"size 768", 0, 0, ring, 768, read_pointers, ErrorBadRingSize},
        {"read pointer not a multiple of 4", 0, 0, ring, 1024,
         reinterpret_cast<u32*>(reinterpret_cast<u8*>(read_pointers) + 2), ErrorBadReadPointer},
        {"null read pointer", 0, 0, ring, 1024, nullptr, ErrorBadReadPointer},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(submission.MapComputeQueue(c.pipe, c.queue, c.base, c.size, c.read_pointer),
                  c.result)
            << c.name;
    }
    EXPECT_EQ(read_pointers[0], 0xDEADu);
    EXPECT_FALSE(cp.rings.IsUsed(0));

    // The highest accepted pipe and queue; 7 and 8 were refused above. Vqids count from 1 while
    // the slots count from 0, so vqid 1 is in rings[0].
    EXPECT_EQ(submission.MapComputeQueue(6, 7, ring, 1024, &read_pointers[0]), 1);
    EXPECT_EQ(read_pointers[0], 0u);
    const auto& record = cp.rings[0];
    EXPECT_EQ(record.base_address, A(ring_memory));
    EXPECT_EQ(record.read_pointer_address, A(&read_pointers[0]));
    EXPECT_EQ(record.size_dwords, 1024u);
    EXPECT_EQ(record.pipe, 6u);
    // The same ring memory may be mapped a second time, here with a smaller size, and takes the
    // next slot.
    EXPECT_EQ(submission.MapComputeQueue(0, 0, ring, 256, &read_pointers[1]), 2);
    EXPECT_EQ(read_pointers[1], 0u);
}

TEST(ComputeQueuesDeathTest, AMappingWritesItsInfoLine) {
    // The log level is passed as an environment variable of the process that runs the callback.
    // The returned text describes the problem and is empty on success.
    TestSupport::ExpectNoProblemsInFreshProcess({{"ZQ_GPU_LOG", "info"}}, [] {
        RecordingCp cp;
        CommandSubmission submission{cp, FakeVideoOut};
        alignas(4) u32 read_pointer = 0;
        testing::internal::CaptureStderr();
        const s32 vqid = submission.MapComputeQueue(6, 7, ring_memory, 1024, &read_pointer);
        const std::string log = testing::internal::GetCapturedStderr();
        if (vqid != 1 || log.find("<Info>") == std::string::npos ||
            log.find("sceGnmMapComputeQueue: ASC pipe 6 queue 7 mapped to vqueue 1") ==
                std::string::npos) {
            return fmt::format("vqid {}, log: {}\n", vqid, log);
        }
        return std::string{};
    });
}

TEST(ComputeQueues, UnmappingFreesASlotOnceAndIgnoresOthers) {
    RecordingCp cp;
    CommandSubmission submission{cp, FakeVideoOut};
    alignas(4) u32 read_pointer = 0;
    ASSERT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 1);
    ASSERT_EQ(submission.MapComputeQueue(0, 1, ring_memory, 1024, &read_pointer), 2);
    EXPECT_EQ(submission.UnmapComputeQueue(1), 0);
    // The lowest free slot is used again, although vqid 2 is still mapped.
    EXPECT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 1);
    // A second unmap of vqid 2, vqid 0 and vqids never mapped change nothing.
    for (const u32 vqid : {2u, 2u, 0u, 3u, 57u, 5000u}) {
        EXPECT_EQ(submission.UnmapComputeQueue(vqid), 0) << vqid;
    }
    // Had the repeated unmap freed slot 2 twice, or an unknown vqid disturbed the table, these
    // three mappings would not get 2, 3 and 4 in turn.
    EXPECT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 2);
    EXPECT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 3);
    EXPECT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 4);
}

TEST(ComputeQueuesDeathTest, AMappingPastVqid56Stops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RecordingCp cp;
            CommandSubmission submission(cp, FakeVideoOut);
            alignas(4) u32 read_pointer = 0;
            for (u32 i = 0; i < 57; ++i) {
                // Seven pipes times eight queues make 56 pairs, and the first 56 rounds use each
                // pair once. Round 57 repeats pipe 0 and queue 0 and fails for lack of a vqid, not
                // because of its arguments.
                submission.MapComputeQueue(i % 7, i % 8, ring_memory, 1024, &read_pointer);
            }
        },
        ExitedWithCode(23), "Mapping a compute queue as vqid 57: at most 56 can be mapped");
}

TEST(Doorbells, HandOverTheNewWordsInOneOrTwoPieces) {
    const VAddr base = A(ring_memory);
    auto at = [base](u32 dword) { return base + VAddr{dword} * 4; };
    struct Step {
        // The position in the ring up to which words are ready, in dwords from its start. It is
        // not a count: 16 after 16 means nothing new.
        u32 offset;
        std::vector<Asc> sent;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The submission remembers the last offset. Going from 1000 to 8 wraps, so the 24 dwords up to
    // 1024 go first and then 8 from the start. Going from 1000 to 0 sends the 24 alone, as an
    // empty second piece must not be handed over, and the next doorbell starts at 0.
    const Case cases[] = {
        {"16, then 16 again", {{16, {{1, at(0), 16}}}, {16, {}}}},
        {"1000, then 8: the rest of the ring, then its start",
         {{1000, {{1, at(0), 1000}}}, {8, {{1, at(1000), 24}, {1, at(0), 8}}}}},
        {"1000, then 0: the rest of the ring only",
         {{1000, {{1, at(0), 1000}}}, {0, {{1, at(1000), 24}}}, {5, {{1, at(0), 5}}}}},
        {"up to the ring's end", {{1024, {{1, at(0), 1024}}}}},
    };
    for (const Case& c : cases) {
        RecordingCp cp;
        CommandSubmission submission{cp, FakeVideoOut};
        alignas(4) u32 read_pointer = 0;
        ASSERT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 1);
        for (const Step& step : c.steps) {
            // Cleared at each step while the submission is kept, so a step sees its own pieces but
            // depends on the offset left by the one before.
            cp.ascs.clear();
            submission.DingDong(1, step.offset);
            EXPECT_EQ(cp.ascs, step.sent) << c.name << ", offset " << step.offset;
        }
    }
}

TEST(Doorbells, UnknownQueuesAndOffsetsPastTheRingAreRefused) {
    RecordingCp cp;
    CommandSubmission submission{cp, FakeVideoOut};
    alignas(4) u32 read_pointer = 0;
    ASSERT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 1);
    ASSERT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 2);
    ASSERT_EQ(submission.UnmapComputeQueue(2), 0);
    testing::internal::CaptureStderr();
    // Vqid 2 was valid until it was unmapped, and 57 lies past the highest vqid. Both get the same
    // refusal.
    submission.DingDong(2, 16);
    submission.DingDong(57, 16);
    // One dword past the ring; 1024 itself is a valid offset.
    submission.DingDong(1, 1025);
    EXPECT_EQ(ErrorLines(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"vqid 2 is not a mapped compute queue",
                                        "vqid 57 is not a mapped compute queue",
                                        "offset_dw 1025 is beyond the 1024-dword ring of vqid 1"}));
    EXPECT_TRUE(cp.ascs.empty());
    // The refused offset did not move the queue's offset.
    submission.DingDong(1, 4);
    // Four dwords from the ring's start show that the remembered offset is still 0.
    EXPECT_EQ(cp.ascs, (std::vector<Asc>{{1, A(ring_memory), 4}}));
}

TEST(Doorbells, ARemappedQueueStartsAtTheRingsStart) {
    RecordingCp cp;
    CommandSubmission submission{cp, FakeVideoOut};
    alignas(4) u32 read_pointer = 0;
    ASSERT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 1);
    submission.DingDong(1, 1000);
    ASSERT_EQ(submission.UnmapComputeQueue(1), 0);
    ASSERT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 256, &read_pointer), 1);
    // Drops the piece sent by the first mapping. If its offset of 1000 survived the unmap, the
    // next doorbell would start far outside the new 256-dword ring.
    cp.ascs.clear();
    submission.DingDong(1, 16);
    EXPECT_EQ(cp.ascs, (std::vector<Asc>{{1, A(ring_memory), 16}}));
}

TEST(Doorbells, VqidZeroDoesNotWaitAtAClosedGate) {
    RecordingCp cp;
    // Pending work makes SubmitDone close the gate, and it stays closed until OnGpuIdle is called.
    cp.pending = 1;
    CommandSubmission submission{cp, FakeVideoOut};
    ASSERT_EQ(submission.SubmitDone(), 0);
    ASSERT_EQ(submission.AreSubmitsAllowed(), 0);
    // Called on another thread so that a doorbell stuck at the gate shows up as a missed deadline.
    auto doorbell = std::async(std::launch::async, [&] { submission.DingDong(0, 16); });
    EXPECT_EQ(doorbell.wait_for(TestSupport::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(cp.ascs.empty());
    // A mapped queue's doorbell waits for the gate.
    alignas(4) u32 read_pointer = 0;
    // Mapping a queue does not wait at the gate; this call returns while it is closed.
    ASSERT_EQ(submission.MapComputeQueue(0, 0, ring_memory, 1024, &read_pointer), 1);
    auto waiting = std::async(std::launch::async, [&] { submission.DingDong(1, 16); });
    // Still blocked after 50 ms, which is the expected outcome here.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    submission.OnGpuIdle();
    EXPECT_EQ(waiting.wait_for(TestSupport::kHangGuard), std::future_status::ready);
    // The doorbell was held back, not dropped: its words arrive once the gate is open. Reading the
    // vector is sound because the other thread has finished by now.
    EXPECT_EQ(cp.ascs, (std::vector<Asc>{{1, A(ring_memory), 16}}));
}

} // namespace submission
} // namespace
