// The network, online-service, trophy and small-library functions that do more than one shared
// body: byte order, address text, connection state, id comparison and the empty trophy records.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/online/net.h"
#include "runtime/libraries/online/np.h"
#include "runtime/libraries/online/offline_stubs.h"
#include "runtime/libraries/online/small_libraries.h"

namespace {

using namespace Libraries;

// Each row serves both directions, since swapping twice gives the value back. The short swaps take
// 32 bits here but exchange only the two low bytes: 0x12345678 keeps 0x1234 and turns 0x5678 into
// 0x7856.
TEST(Net, ByteOrder) {
    const struct {
        u32 value;
        u32 short_swap;
        u32 long_swap;
    } cases[] = {
        {0x12345678, 0x12347856, 0x78563412},
        {0x0000FF00, 0x000000FF, 0x00FF0000},
        {0xFFFF0001, 0xFFFF0100, 0x0100FFFF},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Net::sceNetHtons(c.value), c.short_swap) << std::hex << c.value;
        EXPECT_EQ(Net::sceNetNtohs(c.value), c.short_swap);
        EXPECT_EQ(Net::sceNetHtonl(c.value), c.long_swap);
        EXPECT_EQ(Net::sceNetNtohl(c.value), c.long_swap);
    }
}

TEST(Net, SocketsFailWithTheErrorVariableSet) {
    s32* error = Net::sceNetErrnoLoc();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Net::sceNetErrnoLoc(), error) << "one variable for the process";
    *error = 0;
    EXPECT_EQ(Online::NetOperationUnavailable(), static_cast<s32>(0x80410133));
    // The low byte of the returned code is 0x33, which is 51 in decimal, so the two values have to
    // change together.
    EXPECT_EQ(*error, 51);
}

TEST(Net, AddressTextIsIpv4Only) {
    s32* error = Net::sceNetErrnoLoc();
    u8 address[4] = {};
    EXPECT_EQ(Net::sceNetInetPton(2, "192.168.1.20", address), 1);
    EXPECT_EQ(address[0], 192);
    EXPECT_EQ(address[3], 20);
    EXPECT_EQ(Net::sceNetInetPton(2, "300.1.1.1", address), 0);
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char text[16];
    EXPECT_EQ(Net::sceNetInetNtop(2, address, text, sizeof(text)), text);
    EXPECT_STREQ(text, "192.168.1.20");
    EXPECT_EQ(Net::sceNetInetNtop(2, address, text, 4), nullptr) << "too short";

    *error = 0;
    // A family other than 2 is an error code with the error variable set, unlike the plain 0 for
    // bad text of the right family. The variable is zeroed between the two calls so that the
    // second cannot pass on the first one's 47.
    EXPECT_EQ(Net::sceNetInetPton(28, "::1", address), static_cast<s32>(0x80410116));
    EXPECT_EQ(*error, 47);
    *error = 0;
    EXPECT_EQ(Net::sceNetInetNtop(28, address, text, sizeof(text)), nullptr);
    EXPECT_EQ(*error, 47);
}

TEST(NetCtl, DisconnectedState) {
    // Starts at 7 so that the 0 below proves a write.
    s32 state = 7;
    EXPECT_EQ(Net::sceNetCtlGetState(&state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(Net::sceNetCtlGetState(nullptr), static_cast<s32>(0x80412107));
    EXPECT_EQ(Net::sceNetCtlGetInfo(1, &state), static_cast<s32>(0x80412108));

    u8 nat[16];
    std::memset(nat, 0xEE, sizeof(nat));
    EXPECT_EQ(Net::sceNetCtlGetNatInfo(nat), 0);
    // The call leaves the first four bytes to the caller and writes bytes 4 to 15, which read as
    // the little-endian words 0, 3 and 0.
    const u8 expected[16] = {0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(nat, expected, sizeof(nat)), 0);
    EXPECT_EQ(Net::sceNetCtlGetNatInfo(nullptr), static_cast<s32>(0x80412107));
    EXPECT_EQ(Net::sceNetCtlRegisterCallback(nullptr, nullptr, nullptr),
              static_cast<s32>(0x80412107));
}

TEST(Np, StateAndIdComparison) {
    s32 state = 0;
    EXPECT_EQ(Np::sceNpGetState(1, &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(Np::sceNpGetState(1, nullptr), Np::kErrorNpInvalidArgument);

    u8 a[36] = {'z', 'q'};
    u8 b[36] = {'z', 'q'};
    b[20] = 9; // past the compared online id
    EXPECT_EQ(Np::sceNpCmpNpId(a, b), 0);
    // Byte 15 lies well past the two letters, so the ids are compared as a fixed block and not as
    // text that stops at the first zero.
    b[15] = 1;
    EXPECT_EQ(Np::sceNpCmpOnlineId(a, b), Np::kErrorNpIdsDiffer);
    EXPECT_EQ(Np::sceNpCmpNpId(nullptr, b), Np::kErrorNpInvalidArgument);
    EXPECT_EQ(Np::sceNpCmpNpId(a, nullptr), Np::kErrorNpInvalidArgument);
}

// The caller states a record's size in its first eight bytes. The rest is cleared only for sizes
// above 8 and below 4096: 64 clears 56 bytes, 4096 clears none, and 0 must not wrap round when the
// 8 is taken off.
TEST(NpTrophy, RecordsAreClearedOnlyWithinTheirSize) {
    const struct {
        u64 size;
        std::size_t cleared; // bytes from 8 on that become 0
    } cases[] = {{8, 0}, {9, 1}, {64, 56}, {4095, 4087}, {4096, 0}, {0, 0}};
    for (const auto& c : cases) {
        // Longer than the largest size that clears, so the byte after the cleared part always
        // exists and still holds the filler.
        std::vector<u8> details(4200, 0xCD);
        std::vector<u8> data(4200, 0xCD);
        std::memcpy(details.data(), &c.size, 8);
        std::memcpy(data.data(), &c.size, 8);
        EXPECT_EQ(NpTrophy::sceNpTrophyGetGameInfo(1, 1, details.data(), data.data()), 0);
        for (std::vector<u8>* record : {&details, &data}) {
            std::size_t zeros = 0;
            while (8 + zeros < record->size() && (*record)[8 + zeros] == 0) {
                ++zeros;
            }
            EXPECT_EQ(zeros, c.cleared) << "size " << c.size;
            EXPECT_EQ((*record)[8 + c.cleared], 0xCD) << "size " << c.size;
        }
        // Undoes the clearing by the previous call but keeps the size, so the next check sees only
        // what sceNpTrophyGetTrophyInfo does.
        std::memset(details.data() + 8, 0xCD, details.size() - 8);
        EXPECT_EQ(NpTrophy::sceNpTrophyGetTrophyInfo(1, 1, 3, nullptr, details.data()), 0);
        EXPECT_EQ(details[8], c.cleared > 0 ? 0 : 0xCD);
    }
    EXPECT_EQ(NpTrophy::sceNpTrophyGetGameInfo(1, 1, nullptr, nullptr), 0);
}

TEST(NpTrophy, NothingIsUnlockedAndContextsNeedOutputs) {
    // Sixteen bytes of flags are cleared; the four extra ones catch a write past them.
    u8 flags[20];
    std::memset(flags, 0xAA, sizeof(flags));
    u32 count = 9;
    EXPECT_EQ(NpTrophy::sceNpTrophyGetTrophyUnlockState(1, 1, flags, &count), 0);
    EXPECT_EQ(count, 0u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(flags[i], 0) << i;
    }
    EXPECT_EQ(flags[16], 0xAA);
    const s32 bad = Online::kErrorTrophyInvalidArgument;
    EXPECT_EQ(NpTrophy::sceNpTrophyGetTrophyUnlockState(0, 1, flags, &count), bad);
    EXPECT_EQ(NpTrophy::sceNpTrophyGetTrophyUnlockState(1, -1, flags, &count), bad);
    EXPECT_EQ(NpTrophy::sceNpTrophyGetTrophyUnlockState(1, 1, nullptr, &count), bad);
    EXPECT_EQ(NpTrophy::sceNpTrophyGetTrophyUnlockState(1, 1, flags, nullptr), bad);
    EXPECT_EQ(NpTrophy::sceNpTrophyCreateContext(nullptr, 1, 0, 0), bad);
    EXPECT_EQ(NpTrophy::sceNpTrophyCreateHandle(nullptr), bad);
}

TEST(SmallLibraries, FixedAnswers) {
    u32 port = 0;
    EXPECT_EQ(Voice::sceVoiceCreatePort(nullptr, nullptr), Voice::kErrorVoiceInvalidArgument);
    EXPECT_EQ(Voice::sceVoiceCreatePort(&port, nullptr), 0);
    // Only the sign is checked, because the number comes from a counter shared with other handle
    // creators and depends on what ran before.
    EXPECT_GT(port, 0u);
    u8 info[44];
    std::memset(info, 0x77, sizeof(info));
    EXPECT_EQ(Voice::sceVoiceGetPortInfo(port, info), 0);
    EXPECT_EQ(info[39], 0);
    EXPECT_EQ(info[40], 0x77);
    EXPECT_EQ(Voice::sceVoiceGetPortInfo(port, nullptr), Voice::kErrorVoiceInvalidArgument);
    // The size goes in as the room available and comes back as the bytes read, here 0. A null size
    // is accepted too.
    u32 size = 512;
    EXPECT_EQ(Voice::sceVoiceReadFromOPort(port, info, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Voice::sceVoiceReadFromOPort(port, info, nullptr), 0);

    EXPECT_EQ(DiscMap::sceDiscMapIsRequestOnHDD(), static_cast<s32>(0x81100004));
    EXPECT_EQ(DiscMap::sceDiscMap_8A828CAEE7EDD5E9(), static_cast<s32>(0x81100004));
    // The middle output is passed as null, so its 5 stays while the other two become 0.
    s32 outs[3] = {5, 5, 5};
    EXPECT_EQ(DiscMap::sceDiscMap_7C980FFB0AA27E7A(nullptr, 0, 0, &outs[0], nullptr, &outs[2]), 0);
    EXPECT_EQ(outs[0], 0);
    EXPECT_EQ(outs[1], 5);
    EXPECT_EQ(outs[2], 0);

    s32 id = 7;
    EXPECT_EQ(Ulobjmgr::_sceUlobjmgrRegisterObject(1, 2, &id), 0);
    EXPECT_EQ(id, 0);
    // A zero in either of the first two arguments or a null output gives the plain number 22, not
    // a negative code.
    EXPECT_EQ(Ulobjmgr::_sceUlobjmgrRegisterObject(0, 2, &id), 22);
    EXPECT_EQ(Ulobjmgr::_sceUlobjmgrRegisterObject(1, 0, &id), 22);
    EXPECT_EQ(Ulobjmgr::_sceUlobjmgrRegisterObject(1, 2, nullptr), 22);
    // 0x3FFF is the last id accepted and 0x4000 the first refused.
    EXPECT_EQ(Ulobjmgr::_sceUlobjmgrUnregisterObject(0x3FFF), 0);
    EXPECT_EQ(Ulobjmgr::_sceUlobjmgrUnregisterObject(0x4000), 22);

    EXPECT_EQ(AudioIn::sceAudioInOpen(), static_cast<s32>(0x80260109));
    EXPECT_EQ(AudioIn::sceAudioInInput(), static_cast<s32>(0x80260109));
    // The result is the size cut to its low 32 bits, so 0x100000010 comes back as 0x10. The data
    // pointer may be null.
    EXPECT_EQ(Coredump::sceCoredumpWriteUserData(nullptr, 0x1'0000'0010ull), 0x10);
    EXPECT_EQ(Coredump::sceCoredumpWriteUserData(nullptr, 4096), 4096);
}

} // namespace
