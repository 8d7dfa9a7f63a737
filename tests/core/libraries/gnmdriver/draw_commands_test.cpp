/*
 * Checks the draw and dispatch command writers against literal dwords, against bad arguments and
 * against random input. A call gets a sentinel-filled buffer with slack behind it; it must return
 * 0 and fill its exact length with packets and fillers, or return -1 and leave the buffer as it
 * was. The golden cases run once per console model, with the Pro differences patched over the base
 * dwords. Later tests vary length, stage and other arguments, then mix them at random. The last
 * test expects the two unimplemented draws to end the process.
 */
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "core/libraries/gnmdriver/draw_commands.h"
#include "core/libraries/gnmdriver/neo_mode_process.h"
#include "core/libraries/gnmdriver/pm4_walk.h"

namespace {

using namespace Libraries::GnmDriver;
using ::testing::ExitedWithCode;

using TestSupport::kSlack;
using TestSupport::kUnwritten;
// Short, for the golden tables below.
constexpr u32 S = kUnwritten;

using Call = std::function<s32(u32* cmd, u32 len)>;

// One call together with the dwords it must leave behind. Dwords shown as S in the tables are
// filler body that the command must not write.
struct Golden {
    const char* name;
    // Length in dwords, fillers included. It is both the argument passed to the call and the
    // number of entries in base.
    u32 len;
    Call call;
    std::vector<u32> base;                // every dword of the command on the base model
    // Empty when both models write the same dwords. Each index must lie within base, since
    // CheckGoldenTable writes through it unchecked.
    std::vector<std::pair<u32, u32>> neo; // {dword, value} that differ on the Pro model
};

// The commands with arguments chosen to exercise each field; expectations written out dword by
// dword from the packet layouts.
std::vector<Golden> GoldenTable() {
    // In the first row the header 0xC0042700 has a body of five dwords, so the filler starts at
    // dword 6 and its four dwords end the command at 10. Flag bit 0 does not reach that header,
    // while in the predicated rows it does, as in 0xC0033501. The top three flag bits show up only
    // on the Pro model. SGPRs are added to a stage base: stage 2 with SGPR 3 gives 0x4F, but SGPR
    // 0 stays 0.
    return {
        {"DrawIndex: flags 0x80000001, no predicate",
         10,
         [](u32* c, u32 l) { return sceGnmDrawIndex(c, l, 0x123, 0x123456789Aull, 0x80000001); },
         {0xC0042700, 0x123, 0x3456789A, 0x12, 0x123, 0, 0xC0021000, 0, S, S},
         {{5, 0x80000000}}},
        {"DrawIndexAuto",
         7,
         [](u32* c, u32 l) { return sceGnmDrawIndexAuto(c, l, 36, 0x40000001); },
         {0xC0012D00, 36, 2, 0xC0021000, 0, S, S},
         {{2, 0x40000002}}},
        {"DrawIndexOffset: predicated",
         9,
         [](u32* c, u32 l) { return sceGnmDrawIndexOffset(c, l, 0x40, 0x99, 0xE0000001); },
         {0xC0033501, 0x99, 0x40, 0x99, 0, 0xC0021000, 0, S, S},
         {{4, 0xE0000000}}},
        {"DrawIndirect: stage 2, vertex SGPR 3, instance SGPR 0",
         9,
         [](u32* c, u32 l) { return sceGnmDrawIndirect(c, l, 0x20, 2, 3, 0, 0x20000001); },
         {0xC0032401, 0x20, 0x4F, 0, 2, 0xC0021000, 0, S, S},
         {{4, 0x20000002}}},
        {"DrawIndexIndirect: stage 1 has no base",
         9,
         [](u32* c, u32 l) { return sceGnmDrawIndexIndirect(c, l, 0x30, 1, 3, 15, 0); },
         {0xC0032500, 0x30, 3, 15, 0, 0xC0021000, 0, S, S},
         {}},
        {"DrawIndexIndirect: stage 6",
         9,
         [](u32* c, u32 l) { return sceGnmDrawIndexIndirect(c, l, 0x30, 6, 0, 15, 0x80000000); },
         {0xC0032500, 0x30, 0, 0x15B, 0, 0xC0021000, 0, S, S},
         {{4, 0x80000000}}},
        {"DrawIndirectMulti: stage 4",
         11,
         [](u32* c, u32 l) { return sceGnmDrawIndirectMulti(c, l, 0x40, 7, 4, 1, 2, 1); },
         {0xC0052C01, 0x40, 0xCD, 0xCE, 7, 16, 2, 0xC0021000, 0, S, S},
         {}},
        {"DrawIndirectMulti: stage 3 has no base",
         11,
         [](u32* c, u32 l) { return sceGnmDrawIndirectMulti(c, l, 0x40, 7, 3, 5, 0, 0xC0000000); },
         {0xC0052C00, 0x40, 5, 0, 7, 16, 2, 0xC0021000, 0, S, S},
         {{6, 0xC0000002}}},
        {"DrawIndexIndirectMulti: stage 6",
         11,
         [](u32* c, u32 l) {
             // Stage 6 turns SGPRs 2 and 3 into 0x14E and 0x14F. The flags change only dword 6,
             // and only on the Pro model.
             return sceGnmDrawIndexIndirectMulti(c, l, 0x50, 9, 6, 2, 3, 0x60000000);
         },
         {0xC0053800, 0x50, 0x14E, 0x14F, 9, 20, 0, 0xC0021000, 0, S, S},
         {{6, 0x60000000}}},
        {"DrawIndexIndirectCountMulti: count_addr 0",
         16,
         [](u32* c, u32 l) {
             // A count address of 0 leaves dword 7 and the address dwords 9 and 10 at 0, so the 4
             // in dword 8 is the only count given. This command also starts with a filler of three
             // dwords, which puts the draw packet at dword 3.
             return sceGnmDrawIndexIndirectCountMulti(c, l, 0x60, 4, 0, 2, 1, 2, 1);
         },
         {0xC0011000, 0, S, 0xC0089D01, 0x60, 0x4D, 0x4E, 0, 4, 0, 0, 20, 0, 0xC0011000, 0, S},
         {}},
        {"DrawIndexIndirectCountMulti: count from memory",
         16,
         [](u32* c, u32 l) {
             // The address is split into 0x1000 in dword 9 and 7 in dword 10, and dword 7 becomes
             // 0x40000000. Vertex SGPR 0 stays 0, while instance SGPR 15 on stage 4 becomes 0xDB.
             return sceGnmDrawIndexIndirectCountMulti(c, l, 0x60, 4, 0x700001000ull, 4, 0, 15,
                                                      0xA0000000);
         },
         {0xC0011000, 0, S, 0xC0089D00, 0x60, 0, 0xDB, 0x40000000, 4, 0x1000, 7, 20, 0, 0xC0011000,
          0, S},
         {{12, 0xA0000000}}},
        {"DispatchDirect: flags 0xFFFFFFFF",
         9,
         [](u32* c, u32 l) { return sceGnmDispatchDirect(c, l, 0x7FFFFFFF, 1, 0, 0xFFFFFFFF); },
         {0xC0031503, 0x7FFFFFFF, 1, 0, 0x19, 0xC0021000, 0, S, S},
         {}},
        {"DispatchIndirect",
         7,
         [](u32* c, u32 l) { return sceGnmDispatchIndirect(c, l, 0x70, 0x8); },
         {0xC0011602, 0x70, 9, 0xC0021000, 0, S, S},
         {}},
    };
}

// Runs every golden case; returns a description of each mismatch (empty when all match).
std::string CheckGoldenTable(bool neo) {
    std::string problems;
    for (const Golden& g : GoldenTable()) {
        // A copy, because the Pro values are written over it.
        std::vector<u32> expected = g.base;
        if (neo) {
            for (const auto& [dword, value] : g.neo) {
                expected[dword] = value;
            }
        }
        // Adds the slack: base lists exactly len dwords, so the new ones are all sentinels and the
        // comparison below also covers writes past the command.
        expected.resize(g.len + kSlack, S);
        std::vector<u32> span(g.len + kSlack, S);
        const s32 result = g.call(span.data(), g.len);
        // Goes on after a mismatch, so one run reports all the cases that fail.
        if (result != 0 || span != expected) {
            problems += fmt::format("{}: result {}\n  got      {:#010x}\n  expected {:#010x}\n",
                                    g.name, result, fmt::join(span, " "), fmt::join(expected, " "));
        }
    }
    return problems;
}

// The flag given to CheckGoldenTable must agree with the mode given to the helper, here null for
// the base model, as it decides whether the Pro values are patched in.
TEST(DrawCommandsGolden, EveryDwordOnTheBaseModel) {
    TestSupport::ExpectNoProblemsWithNeoMode(nullptr, [] { return CheckGoldenTable(false); });
}

TEST(DrawCommandsGolden, EveryDwordOnTheProModel) {
    TestSupport::ExpectNoProblemsWithNeoMode("1", [] { return CheckGoldenTable(true); });
}

// ---- rejected calls ----

struct Writer {
    // Used only in failure messages.
    const char* name;
    u32 len;
    Call valid; // a call with arguments that pass every check
};

// The arguments stay clear of the limits tested further down: an even index address that is not 0,
// stage 2, which all the indirect draws accept, SGPRs below 16 and flags 0. A refusal in the
// length test can then only come from the length or the null buffer.
std::vector<Writer> Writers() {
    return {
        {"DrawIndex", 10, [](u32* c, u32 l) { return sceGnmDrawIndex(c, l, 3, 0x1000, 0); }},
        {"DrawIndexAuto", 7, [](u32* c, u32 l) { return sceGnmDrawIndexAuto(c, l, 3, 0); }},
        {"DrawIndexOffset", 9, [](u32* c, u32 l) { return sceGnmDrawIndexOffset(c, l, 0, 3, 0); }},
        {"DrawIndirect", 9, [](u32* c, u32 l) { return sceGnmDrawIndirect(c, l, 0, 2, 1, 2, 0); }},
        {"DrawIndexIndirect", 9,
         [](u32* c, u32 l) { return sceGnmDrawIndexIndirect(c, l, 0, 2, 1, 2, 0); }},
        {"DrawIndirectMulti", 11,
         [](u32* c, u32 l) { return sceGnmDrawIndirectMulti(c, l, 0, 1, 2, 1, 2, 0); }},
        {"DrawIndexIndirectMulti", 11,
         [](u32* c, u32 l) { return sceGnmDrawIndexIndirectMulti(c, l, 0, 1, 2, 1, 2, 0); }},
        {"DrawIndexIndirectCountMulti", 16,
         [](u32* c, u32 l) {
             // Takes the path with a count address that is not 0; the stage test below uses 0 for
             // the same command.
             return sceGnmDrawIndexIndirectCountMulti(c, l, 0, 1, 0x2000, 2, 1, 2, 0);
         }},
        {"DispatchDirect", 9, [](u32* c, u32 l) { return sceGnmDispatchDirect(c, l, 1, 1, 1, 0); }},
        {"DispatchIndirect", 7, [](u32* c, u32 l) { return sceGnmDispatchIndirect(c, l, 0, 0); }},
    };
}

// The call returns -1 and the span of len + kSlack sentinel dwords is untouched.
void ExpectRejected(const std::string& what, u32 len, const Call& call) {
    // The slack also gives a call with length 0 some dwords to damage, so that case still checks
    // for stray writes.
    std::vector<u32> span(len + kSlack, S);
    EXPECT_EQ(call(span.data(), len), -1) << what;
    EXPECT_EQ(span, std::vector<u32>(len + kSlack, S)) << what;
}

TEST(DrawCommands, WrongLengthOrNullBufferIsRejected) {
    for (const Writer& w : Writers()) {
        // One dword too many is refused just like one too few: the length must match the command
        // exactly, it is not a minimum.
        ExpectRejected(fmt::format("{} len - 1", w.name), w.len - 1, w.valid);
        ExpectRejected(fmt::format("{} len + 1", w.name), w.len + 1, w.valid);
        ExpectRejected(fmt::format("{} len 0", w.name), 0, w.valid);
        // The length is the right one here, which leaves the null buffer as the only reason for
        // -1.
        EXPECT_EQ(w.valid(nullptr, w.len), -1) << w.name << " null";
        // The same call with the right length succeeds, so each rejection above is the length's.
        std::vector<u32> span(w.len, S);
        EXPECT_EQ(w.valid(span.data(), w.len), 0) << w.name;
    }
}

TEST(DrawCommands, OutOfRangeArgumentsAreRejected) {
    struct Case {
        const char* what;
        u32 len;
        Call call;
    };
    // Each case spoils a single argument of an otherwise accepted call. Several sit just past a
    // limit whose last accepted value is in the golden table: SGPR 16 after 15, thread count
    // 0x80000000 after 0x7FFFFFFF, and flag bit 28 below bit 29, which is accepted. Flags 0x18 are
    // refused for a draw although a dispatch takes both bits.
    const std::vector<Case> cases = {
        {"DrawIndex address 0", 10, [](u32* c, u32 l) { return sceGnmDrawIndex(c, l, 3, 0, 0); }},
        {"DrawIndex odd address", 10,
         [](u32* c, u32 l) { return sceGnmDrawIndex(c, l, 3, 0x1001, 0); }},
        {"DrawIndex flags bit 1", 10,
         [](u32* c, u32 l) { return sceGnmDrawIndex(c, l, 3, 0x1000, 2); }},
        {"DrawIndex flags bit 28", 10,
         [](u32* c, u32 l) { return sceGnmDrawIndex(c, l, 3, 0x1000, 0x10000000); }},
        {"DrawIndexAuto flags bit 1", 7,
         [](u32* c, u32 l) { return sceGnmDrawIndexAuto(c, l, 3, 2); }},
        {"DrawIndexAuto flags 0x18", 7,
         [](u32* c, u32 l) { return sceGnmDrawIndexAuto(c, l, 3, 0x18); }},
        {"DrawIndirect stage 7", 9,
         [](u32* c, u32 l) { return sceGnmDrawIndirect(c, l, 0, 7, 1, 2, 0); }},
        {"DrawIndirect vertex SGPR 16", 9,
         [](u32* c, u32 l) { return sceGnmDrawIndirect(c, l, 0, 2, 16, 2, 0); }},
        {"DrawIndexIndirect instance SGPR 16", 9,
         [](u32* c, u32 l) { return sceGnmDrawIndexIndirect(c, l, 0, 2, 1, 16, 0); }},
        {"DrawIndexIndirect stage 0xFFFFFFFF", 9,
         [](u32* c, u32 l) { return sceGnmDrawIndexIndirect(c, l, 0, 0xFFFFFFFF, 1, 2, 0); }},
        {"DrawIndirectMulti stage 7", 11,
         [](u32* c, u32 l) { return sceGnmDrawIndirectMulti(c, l, 0, 1, 7, 1, 2, 0); }},
        {"DrawIndirectMulti instance SGPR 16", 11,
         [](u32* c, u32 l) { return sceGnmDrawIndirectMulti(c, l, 0, 1, 2, 1, 16, 0); }},
        {"DrawIndexIndirectMulti vertex SGPR 16", 11,
         [](u32* c, u32 l) { return sceGnmDrawIndexIndirectMulti(c, l, 0, 1, 2, 16, 2, 0); }},
        {"DrawIndexIndirectCountMulti instance SGPR 16", 16,
         [](u32* c, u32 l) {
             // The count address is 0, which this command accepts, so the instance SGPR alone
             // causes the refusal.
             return sceGnmDrawIndexIndirectCountMulti(c, l, 0, 1, 0, 2, 1, 16, 0);
         }},
        {"DispatchDirect threads_x 0x80000000", 9,
         [](u32* c, u32 l) { return sceGnmDispatchDirect(c, l, 0x80000000, 1, 1, 0); }},
        {"DispatchDirect threads_y 0x80000000", 9,
         [](u32* c, u32 l) { return sceGnmDispatchDirect(c, l, 1, 0x80000000, 1, 0); }},
        {"DispatchDirect threads_z 0xFFFFFFFF", 9,
         [](u32* c, u32 l) { return sceGnmDispatchDirect(c, l, 1, 1, 0xFFFFFFFF, 0); }},
    };
    for (const Case& c : cases) {
        ExpectRejected(c.what, c.len, c.call);
    }
}

// The multi draws with an indexed source accept only the stages that have a user-data base; the
// non-indexed one and the single indirect draws accept every stage 0 to 6.
TEST(DrawCommands, StageSetsOfTheIndirectDraws) {
    struct StageWriter {
        const char* name;
        u32 len;
        // The third parameter is the stage; the other arguments are fixed at accepted values.
        std::function<s32(u32*, u32, u32)> call;
        // Must be in ascending order, because it is compared as a list with the stages collected
        // in the loop.
        std::vector<u32> accepted;
    };
    const std::vector<u32> all{0, 1, 2, 3, 4, 5, 6};
    const std::vector<StageWriter> writers = {
        {"DrawIndirect", 9,
         [](u32* c, u32 l, u32 s) { return sceGnmDrawIndirect(c, l, 0, s, 1, 2, 0); }, all},
        {"DrawIndexIndirect", 9,
         [](u32* c, u32 l, u32 s) { return sceGnmDrawIndexIndirect(c, l, 0, s, 1, 2, 0); }, all},
        {"DrawIndirectMulti", 11,
         [](u32* c, u32 l, u32 s) { return sceGnmDrawIndirectMulti(c, l, 0, 1, s, 1, 2, 0); }, all},
        {"DrawIndexIndirectMulti",
         11,
         [](u32* c, u32 l, u32 s) { return sceGnmDrawIndexIndirectMulti(c, l, 0, 1, s, 1, 2, 0); },
         {2, 4, 6}},
        {"DrawIndexIndirectCountMulti",
         16,
         [](u32* c, u32 l, u32 s) {
             return sceGnmDrawIndexIndirectCountMulti(c, l, 0, 1, 0, s, 1, 2, 0);
         },
         {2, 4, 6}},
    };
    for (const StageWriter& w : writers) {
        std::vector<u32> accepted;
        // Runs two past the highest stage any of the commands accepts, so the upper limit is
        // tested as well.
        for (u32 stage = 0; stage <= 8; ++stage) {
            std::vector<u32> span(w.len + kSlack, S);
            const s32 result = w.call(span.data(), w.len, stage);
            if (result == 0) {
                accepted.push_back(stage);
            } else {
                // A refused stage must leave no partial packet behind.
                EXPECT_EQ(span, std::vector<u32>(w.len + kSlack, S)) << w.name << " " << stage;
            }
        }
        // Comparing the whole list catches a stage wrongly refused as well as one wrongly
        // accepted.
        EXPECT_EQ(accepted, w.accepted) << w.name;
    }
}

// Random arguments and lengths around each command's own: every call is either rejected without a
// write, or lays a chain of whole packets over exactly its reserved length, writes nothing past it
// and leaves every filler's body past its first dword alone.
TEST(DrawCommands, RandomArgumentsWriteExactlyTheCommandOrNothing) {
    // The fixed seed repeats the same calls on each run with the same standard library, so the
    // call number in a failure message is enough to find the case again.
    std::mt19937_64 rng{23};
    const auto pick = [&rng](std::initializer_list<u64> values) {
        // The distribution includes both ends, hence size - 1.
        std::uniform_int_distribution<std::size_t> index{0, values.size() - 1};
        return *(values.begin() + index(rng));
    };
    const auto word = [&]() -> u32 {
        // Mostly values at the edges of the checks, such as 15 and 16 or 0x7FFFFFFF and
        // 0x80000000, plus one random word. Plain random words would nearly always have refused
        // flag bits set, and few calls would get through.
        return static_cast<u32>(pick({0, 1, 2, 3, 6, 15, 16, 0x18, 0x7FFFFFFF, 0x80000000,
                                      0x80000001, 0xE0000001, 0xFFFFFFFF, rng() & 0xFFFFFFFF}));
    };
    const auto address = [&]() -> u64 {
        // Offers 0 and odd addresses, which DrawIndex refuses, next to even ones; the last entry
        // clears bit 0 of a random value.
        return pick({0, 1, 2, 0x1000, 0x1001, rng(), rng() & ~1ull});
    };
    // Gives 0 to 17, which reaches past both limits: stage 6 and SGPR 15.
    const auto small = [&]() -> u32 { return static_cast<u32>(rng() % 18); };

    // One set of arguments serves all commands; a command ignores the fields it has no use for.
    struct Args {
        u32 a, b, c; // counts, offsets, thread groups
        u64 address; // index or count address
        u32 stage, vertex_sgpr, instance_sgpr;
        u32 flags;
    };
    using Random = std::function<s32(u32*, u32, const Args&)>;
    // Pairs a command's exact length with a call that picks its arguments out of Args.
    const std::vector<std::pair<u32, Random>> writers = {
        {10, [](u32* p, u32 l,
                const Args& x) { return sceGnmDrawIndex(p, l, x.a, x.address, x.flags); }},
        {7, [](u32* p, u32 l, const Args& x) { return sceGnmDrawIndexAuto(p, l, x.a, x.flags); }},
        {9, [](u32* p, u32 l,
               const Args& x) { return sceGnmDrawIndexOffset(p, l, x.a, x.b, x.flags); }},
        {9,
         [](u32* p, u32 l, const Args& x) {
             return sceGnmDrawIndirect(p, l, x.a, x.stage, x.vertex_sgpr, x.instance_sgpr, x.flags);
         }},
        {9,
         [](u32* p, u32 l, const Args& x) {
             return sceGnmDrawIndexIndirect(p, l, x.a, x.stage, x.vertex_sgpr, x.instance_sgpr,
                                            x.flags);
         }},
        {11,
         [](u32* p, u32 l, const Args& x) {
             return sceGnmDrawIndirectMulti(p, l, x.a, x.b, x.stage, x.vertex_sgpr, x.instance_sgpr,
                                            x.flags);
         }},
        {11,
         [](u32* p, u32 l, const Args& x) {
             return sceGnmDrawIndexIndirectMulti(p, l, x.a, x.b, x.stage, x.vertex_sgpr,
                                                 x.instance_sgpr, x.flags);
         }},
        {16,
         [](u32* p, u32 l, const Args& x) {
             // The address serves as the count address here, whereas for DrawIndex it is the index
             // address.
             return sceGnmDrawIndexIndirectCountMulti(p, l, x.a, x.b, x.address, x.stage,
                                                      x.vertex_sgpr, x.instance_sgpr, x.flags);
         }},
        {9, [](u32* p, u32 l,
               const Args& x) { return sceGnmDispatchDirect(p, l, x.a, x.b, x.c, x.flags); }},
        {7,
         [](u32* p, u32 l, const Args& x) { return sceGnmDispatchIndirect(p, l, x.a, x.flags); }},
    };

    constexpr int Calls = 20000;
    int accepted = 0;
    for (int n = 0; n < Calls; ++n) {
        // Binds by reference to the table entry, which stays in place for the whole run.
        const auto& [command_len, call] = writers[rng() % writers.size()];
        Args args{};
        args.a = word();
        args.b = word();
        args.c = word();
        args.address = address();
        args.stage = small();
        args.vertex_sgpr = small();
        args.instance_sgpr = small();
        args.flags = word();
        // The right length is listed twice among five choices, so about two calls in five get it.
        // The last choice is any length from 0 to 19 and can also hit it by chance.
        const u32 len = static_cast<u32>(
            pick({command_len - 1, command_len, command_len, command_len + 1, rng() % 20}));
        std::vector<u32> span(len + kSlack, S);
        const s32 result = call(span.data(), len, args);
        // The buffer is compared whole, slack included, and there is nothing to walk after a
        // refusal.
        if (result == -1) {
            ASSERT_EQ(span, std::vector<u32>(len + kSlack, S)) << "call " << n;
            continue;
        }
        ASSERT_EQ(result, 0) << "call " << n;
        // Success with another length would mean that the exact-length rule was not applied.
        ASSERT_EQ(len, command_len) << "call " << n;
        ++accepted;
        for (u32 i = len; i < len + kSlack; ++i) {
            ASSERT_EQ(span[i], S) << "call " << n << " wrote dword " << i;
        }
        // The walk is limited to len, so the packets must account for exactly that many dwords.
        const TestSupport::Pm4Walk walk = TestSupport::WalkType3Chain(span, len);
        ASSERT_EQ(walk.problem, "") << "call " << n;
        ASSERT_EQ(walk.packets.back().opcode, TestSupport::NopOpcode) << "call " << n;
        // All packets are looked at, not just the last, because DrawIndexIndirectCountMulti has a
        // filler at its start as well.
        for (const TestSupport::WalkedPacket& packet : walk.packets) {
            if (packet.opcode != TestSupport::NopOpcode) {
                continue;
            }
            ASSERT_EQ(packet.packet[1], 0u) << "call " << n;
            // Index 0 is the header and index 1 the zeroed first body dword, so the untouched part
            // starts at 2.
            for (std::size_t i = 2; i < packet.packet.size(); ++i) {
                ASSERT_EQ(packet.packet[i], S) << "call " << n << " filler body " << i;
            }
        }
    }
    // Both outcomes were reached often enough for the run to mean something.
    EXPECT_GT(accepted, Calls / 10);
    // With 20000 calls the accepted ones must lie between 2000 and 18000, both excluded. If almost
    // all went one way, the checks for the other outcome would hardly have run.
    EXPECT_LT(accepted, Calls * 9 / 10);
}

// ---- the two draws that are not implemented ----

TEST(DrawCommandsDeathTest, UnimplementedDrawsStopAfterTheirLines) {
    // Lives until the end of the test, so it spans both exit checks.
    TestSupport::FreshProcess fresh;
    // Builds the pattern for the child's whole error output: the anchors rule out extra text
    // before or after, and [0-9]+ lets the source line numbers change. The function name is filled
    // in twice, once per log line.
    const auto expected = [](const char* function) {
        return fmt::format(
            "^GPU \\[Lib\\.GnmDriver\\] <Error> draw_commands\\.cpp:[0-9]+ {}: \\(STUBBED\\) "
            "called\nGPU \\[Debug\\] <Critical> draw_commands\\.cpp:[0-9]+ {}: Unreachable "
            "code!\nSTOP: GPU library assertion failed \\(see GPU log above\\)\n$",
            function, function);
    };
    // Only a valid buffer to pass in. The calls run in a child process, so anything they wrote
    // would not be seen here.
    u32 span[4] = {S, S, S, S};
    // The Error line needs a threshold at or below Error, whatever the caller's environment says.
    EXPECT_EXIT(
        {
            TestSupport::SetEnv("ZQ_GPU_LOG", nullptr);
            sceGnmDrawIndexMultiInstanced(span, 4);
        },
        ExitedWithCode(23), expected("sceGnmDrawIndexMultiInstanced"));
    // The variable is cleared again because the first check changed it only inside its own child
    // process.
    EXPECT_EXIT(
        {
            TestSupport::SetEnv("ZQ_GPU_LOG", nullptr);
            sceGnmDrawIndirectCountMulti(span, 4);
        },
        ExitedWithCode(23), expected("sceGnmDrawIndirectCountMulti"));
}

} // namespace
