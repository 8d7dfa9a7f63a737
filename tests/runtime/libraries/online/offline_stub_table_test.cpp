// Every offline stub, found the way the game finds it (its NID through the import resolver), is
// called once and must give its behaviour's result and side effect. The name lists are the
// behaviour lists of the offline libraries, kept here apart from the binding table they check.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/boot_file.h"
#include "runtime/import_resolver.h"
#include "runtime/libraries/online/net.h"
#include "runtime/nid_table.h"

namespace {

// Host functions are called with six integer arguments whatever they declare: the extra ones sit
// in registers the callee never reads.
using AnyCall = s32 (*)(u64, u64, u64, u64, u64, u64);

// A name belongs here only if the function returns 0 and leaves its arguments alone. The test
// passes a real buffer as the second and third arguments, so a stub that fills an output or hands
// out a handle fails here and needs another list.
const char* const kSucceed[] = {
    "sceSslTerm",
    "sceHttpTerm",
    "sceHttpDeleteTemplate",
    "sceHttpSetNonblock",
    "sceHttpSetConnectTimeOut",
    "sceHttpsEnableOption",
    "sceHttpsDisableOption",
    "sceHttpAddRequestHeader",
    "sceHttpSetRequestContentLength",
    "sceHttpDeleteConnection",
    "sceHttpDeleteRequest",
    "sceHttpAbortWaitRequest",
    "sceHttpDestroyEpoll",
    "sceHttpSetEpoll",
    "sceHttpUnsetEpoll",
    "sceNpUnregisterStateCallback",
    "sceNpUnregisterPlusEventCallback",
    "sceNpCheckCallback",
    "sceNpSetNpTitleId",
    "sceNpNotifyPlusFeature",
    "sceNpSetContentRestriction",
    "sceNpDeleteRequest",
    "sceNpAbortRequest",
    "sceNpAuthDeleteRequest",
    "sceNpLookupDeleteTitleCtx",
    "sceNpLookupDeleteRequest",
    "sceNpLookupAbortRequest",
    "sceNpScoreDeleteNpTitleCtx",
    "sceNpScoreDeleteRequest",
    "sceNpScoreAbortRequest",
    "sceNpWebApiTerminate",
    "sceNpWebApiDeleteRequest",
    "sceNpWebApiAbortRequest",
    "sceNpWebApiDeleteContext",
    "sceNpWebApiDeletePushEventFilter",
    "sceNpWebApiUnregisterPushEventCallback",
    "sceNpMatching2ContextStop",
    "sceNpMatching2DestroyContext",
    "sceNpMatching2RegisterContextCallback",
    "sceNpMatching2RegisterLobbyEventCallback",
    "sceNpMatching2RegisterRoomEventCallback",
    "sceNpMatching2RegisterSignalingCallback",
    "sceNpMatching2SetDefaultRequestOptParam",
    "sceNpSignalingDeleteContext",
    "sceNpSignalingDeactivateConnection",
    "sceNpScoreSetPlayerCharacterId",
    "sceVoiceDeletePort",
    "sceVoiceConnectIPortToOPort",
    "sceVoiceDisconnectIPortFromOPort",
    "sceVoiceStart",
    "sceVoiceStop",
    "sceNpMatching2Initialize",
    "sceNpMatching2Terminate",
    "sceNpSignalingInitialize",
    "sceNpSignalingTerminate",
    "sceVoiceInit",
    "sceVoiceEnd",
    "sceNpTusDeleteNpTitleCtx",
    "sceNpTusDeleteRequest",
    "sceShareUtilityAdvanceInitialize",
    "sceShareUtilityAdvanceTerminate",
    "sceShareUtilityAdvanceSetUploadContentData",
    "sceNpUnregisterStateCallbackA",
    "sceNpWebApi2DeleteUserContext",
    "sceNpWebApi2PushEventDeleteHandle",
    "sceNpWebApi2PushEventDeleteFilter",
    "sceNpWebApi2PushEventUnregisterCallback",
    "sceHttpSetResolveTimeOut",
    "sceHttpSetResolveRetry",
    "sceHttpSetSendTimeOut",
    "sceHttpSetRecvTimeOut",
    "sceHttpSetCookieEnabled",
    "sceHttpSetAuthInfoCallback",
    "sceHttpSetAuthEnabled",
    "sceHttpsSetSslCallback",
    "sceHttpGetMemoryPoolStats",
    "sceNetCtlCheckCallbackForNpToolkit",
    "sceNetCtlUnregisterCallbackForNpToolkit",
    "sceNetGetMemoryPoolStats",
    "sceNpAuthAbortRequest",
    "sceNpBandwidthTestAbort",
    "sceNpBandwidthTestShutdown",
    "sceNpCheckCallbackForLib",
    "sceNpCommerceHidePsStoreIcon",
    "sceNpCommerceShowPsStoreIcon",
    "sceNpInGameMessageDeleteHandle",
    "sceNpInGameMessageInitialize",
    "sceNpInGameMessageTerminate",
    "sceNpMatching2SetSignalingOptParam",
    "sceNpTrophyGetGroupIcon",
    "sceNpTusAbortRequest",
    "sceNpTusDeleteMultiSlotDataVUser",
    "sceNpUnregisterStateCallbackForToolkit",
    "sceNpWebApi2AbortRequest",
    "sceNpWebApi2DeleteRequest",
    "sceNpWebApiDeleteExtdPushEventFilter",
    "sceNpWebApiDeleteHandle",
    "sceNpWebApiGetMemoryPoolStats",
    "sceNpWebApiUnregisterExtdPushEventCallback",
    "sceNpWordFilterAbortRequest",
    "sceNpWordFilterDeleteRequest",
    "sceNpWordFilterDeleteTitleCtx",
    "sceSslGetMemoryPoolStats",
    "sceGameLiveStreamingInitialize",
    "sceGameLiveStreamingTerminate",
    "sceNetInit",
    "sceNetTerm",
    "sceNetPoolDestroy",
    "sceNetEpollDestroy",
    "sceNetResolverDestroy",
    "sceNetCtlCheckCallback",
    "sceNetCtlUnregisterCallback",
    "sceVoiceWriteToIPort",
    "sceNpTrophyRegisterContext",
    "sceMouseInit",
    "sceSystemGestureInitializePrimitiveTouchRecognizer",
    "sceSystemGestureFinalizePrimitiveTouchRecognizer",
    "sceSystemGestureClose",
    "sceSystemGestureCreateTouchRecognizer",
    "sceRazorCpuJobManagerDispatch",
    "sceRazorCpuJobManagerJob",
    "sceRazorCpuJobManagerSequence",
    "sceUserServiceRegisterEventCallback",
    "sceUserServiceUnregisterEventCallback",
    "sceCoredumpRegisterCoredumpHandler",
};

// These are called with 1 and then zeros, so they must return the error before using any pointer
// argument.
const char* const kOnlineUnavailable[] = {
    "sceNpGetOnlineId",
    "sceNpGetNpId",
    "sceNpCheckNpAvailability",
    "sceNpGetParentalControlInfo",
    "sceNpCheckPlus",
    "sceNpGetGamePresenceStatus",
    "sceNpAuthGetAuthorizationCode",
    "sceNpLookupNpId",
    "sceNpWebApiCreateContext",
    "sceNpWebApiCreateRequest",
    "sceNpWebApiSendRequest",
    "sceNpWebApiReadData",
    "sceNpWebApiGetHttpStatusCode",
    "sceNpWebApiGetHttpResponseHeaderValue",
    "sceNpWebApiGetHttpResponseHeaderValueLength",
    "sceNpWebApiCreatePushEventFilter",
    "sceNpWebApiRegisterPushEventCallback",
    "sceNpWebApiUtilityParseNpId",
    "sceNpMatching2ContextStart",
    "sceNpMatching2CreateJoinRoom",
    "sceNpMatching2JoinRoom",
    "sceNpMatching2LeaveRoom",
    "sceNpMatching2SearchRoom",
    "sceNpMatching2GetServerId",
    "sceNpMatching2GetWorldInfoList",
    "sceNpMatching2GetLobbyInfoList",
    "sceNpMatching2JoinLobby",
    "sceNpMatching2LeaveLobby",
    "sceNpMatching2GrantRoomOwner",
    "sceNpMatching2KickoutRoomMember",
    "sceNpMatching2SetRoomDataExternal",
    "sceNpMatching2SetRoomDataInternal",
    "sceNpMatching2SetRoomMemberDataInternal",
    "sceNpMatching2SignalingGetConnectionStatus",
    "sceNpMatching2SignalingGetPingInfo",
    "sceNpSignalingActivateConnection",
    "sceNpSignalingGetConnectionStatus",
    "sceNpScoreCensorComment",
    "sceNpScoreSanitizeComment",
    "sceNpScoreGetBoardInfo",
    "sceNpScoreGetGameData",
    "sceNpScoreGetRankingByNpIdPcId",
    "sceNpScoreGetRankingByRange",
    "sceNpScoreRecordGameData",
    "sceNpScoreRecordScore",
    "sceNpMatching2CreateContext",
    "sceNpSignalingCreateContext",
    "sceNpCheckNpAvailabilityA",
    "sceNpGetAccountIdA",
    "sceNpGetParentalControlInfoA",
    "sceNpWebApi2CreateUserContext",
    "sceNpWebApi2PushEventCreateFilter",
    "sceNpWebApi2PushEventRegisterCallback",
    "sceNpTrophyGetGameIcon",
    "sceNpTrophyGetTrophyIcon",
    "sceNpTusDeleteMultiSlotDataA",
    "sceNpAuthGetAuthorizationCodeA",
    "sceNpAuthGetIdTokenA",
    "sceNpBandwidthTestGetStatus",
    "sceNpBandwidthTestInitStart",
    "sceNpGetUserIdByAccountId",
    "sceNpInGameMessageGetMemoryPoolStatistics",
    "sceNpInGameMessagePrepareA",
    "sceNpInGameMessageSendDataA",
    "sceNpMatching2CreateContextA",
    "sceNpMatching2CreateJoinRoomA",
    "sceNpMatching2GetMemoryInfo",
    "sceNpMatching2GetRoomDataExternalList",
    "sceNpMatching2GetRoomDataInternal",
    "sceNpMatching2GetRoomMemberDataInternal",
    "sceNpMatching2GetRoomMemberIdListLocal",
    "sceNpMatching2GetRoomPasswordLocal",
    "sceNpMatching2GetSignalingOptParamLocal",
    "sceNpMatching2GetSslMemoryInfo",
    "sceNpMatching2GetUserInfoListA",
    "sceNpMatching2JoinRoomA",
    "sceNpMatching2SendRoomChatMessage",
    "sceNpMatching2SendRoomMessage",
    "sceNpMatching2SetUserInfo",
    "sceNpMatching2SignalingGetConnectionInfoA",
    "sceNpScoreGetFriendsRankingA",
    "sceNpScoreGetFriendsRankingForCrossSave",
    "sceNpScoreGetGameDataByAccountId",
    "sceNpScoreGetRankingByAccountId",
    "sceNpScoreGetRankingByAccountIdForCrossSave",
    "sceNpScoreGetRankingByAccountIdPcId",
    "sceNpScoreGetRankingByAccountIdPcIdForCrossSave",
    "sceNpScoreGetRankingByRangeA",
    "sceNpScoreGetRankingByRangeForCrossSave",
    "sceNpTrophyCaptureScreenshot",
    "sceNpTrophyGetGroupInfo",
    "sceNpTrophyShowTrophyList",
    "sceNpTssGetData",
    "sceNpTusAddAndGetVariableA",
    "sceNpTusAddAndGetVariableAVUser",
    "sceNpTusAddAndGetVariableForCrossSave",
    "sceNpTusAddAndGetVariableForCrossSaveVUser",
    "sceNpTusGetDataA",
    "sceNpTusGetDataAVUser",
    "sceNpTusGetDataForCrossSave",
    "sceNpTusGetDataForCrossSaveVUser",
    "sceNpTusGetFriendsDataStatusA",
    "sceNpTusGetFriendsDataStatusForCrossSave",
    "sceNpTusGetFriendsVariableA",
    "sceNpTusGetFriendsVariableForCrossSave",
    "sceNpTusGetMultiSlotVariableA",
    "sceNpTusGetMultiSlotVariableAVUser",
    "sceNpTusGetMultiSlotVariableForCrossSave",
    "sceNpTusGetMultiSlotVariableForCrossSaveVUser",
    "sceNpTusGetMultiUserDataStatusA",
    "sceNpTusGetMultiUserDataStatusAVUser",
    "sceNpTusGetMultiUserDataStatusForCrossSave",
    "sceNpTusGetMultiUserDataStatusForCrossSaveVUser",
    "sceNpTusGetMultiUserVariableA",
    "sceNpTusGetMultiUserVariableAVUser",
    "sceNpTusGetMultiUserVariableForCrossSave",
    "sceNpTusGetMultiUserVariableForCrossSaveVUser",
    "sceNpTusSetDataA",
    "sceNpTusSetDataAVUser",
    "sceNpTusSetMultiSlotVariableA",
    "sceNpTusSetMultiSlotVariableVUser",
    "sceNpTusTryAndSetVariableA",
    "sceNpTusTryAndSetVariableAVUser",
    "sceNpTusTryAndSetVariableForCrossSave",
    "sceNpTusTryAndSetVariableForCrossSaveVUser",
    "sceNpWebApi2AddHttpRequestHeader",
    "sceNpWebApi2GetHttpResponseHeaderValue",
    "sceNpWebApi2GetHttpResponseHeaderValueLength",
    "sceNpWebApi2ReadData",
    "sceNpWebApi2SendRequest",
    "sceNpWebApiAddHttpRequestHeader",
    "sceNpWebApiCreateContextA",
    "sceNpWebApiRegisterExtdPushEventCallbackA",
    "sceNpWebApiSendRequest2",
    "sceNpWordFilterSanitizeComment",
    "sceNpTusGetData",
    "sceNpTusSetData",
};

// The order of the names is free, because each call is checked only against the one before it. The
// first name has a second role: the test calls it once more in advance to learn where the counter
// stands. All arguments are zero, so none of these may insist on a valid pointer.
const char* const kNextHandle[] = {
    "sceSslInit",
    "sceHttpInit",
    "sceNpWebApiInitialize",
    "sceNpWebApi2Initialize",
    "sceNpWebApi2PushEventCreateHandle",
    "sceHttp2Init",
    "sceNetCtlRegisterCallbackForNpToolkit",
    "sceNpAuthCreateRequest",
    "sceNpCreateRequest",
    "sceNpInGameMessageCreateHandle",
    "sceNpMatching2RegisterRoomMessageCallback",
    "sceNpRegisterStateCallbackForToolkit",
    "sceNpScoreCreateNpTitleCtxA",
    "sceNpTssCreateNpTitleCtxA",
    "sceNpTusCreateNpTitleCtxA",
    "sceNpWebApi2CreateRequest",
    "sceNpWebApiCreateExtdPushEventFilter",
    "sceNpWebApiCreateHandle",
    "sceNpWordFilterCreateRequest",
    "sceNpWordFilterCreateTitleCtxA",
    "sceNetPoolCreate",
    "sceNetEpollCreate",
    "sceNetResolverCreate",
    "sceHttpCreateTemplate",
    "sceHttpCreateConnectionWithURL",
    "sceHttpCreateRequestWithURL",
    "sceNpRegisterStateCallback",
    "sceNpRegisterPlusEventCallback",
    "sceNpRegisterStateCallbackA",
    "sceNpRegisterNpReachabilityStateCallback",
    "sceNpCreateAsyncRequest",
    "sceNpAuthCreateAsyncRequest",
    "sceNpLookupCreateTitleCtx",
    "sceNpScoreCreateRequest",
    "sceNpTusCreateRequest",
    "sceNpLookupCreateAsyncRequest",
    "sceNpScoreCreateNpTitleCtx",
    "sceNpTusCreateNpTitleCtx",
    "sceSystemGestureOpen",
};

// These report failure twice, in the returned code and in the error variable that sceNetErrnoLoc
// points to. A stub that only returns the code does not belong here.
const char* const kNetUnavailable[] = {
    "sceNetSocket",
    "sceNetConnect",
    "sceNetBind",
    "sceNetListen",
    "sceNetAccept",
    "sceNetSend",
    "sceNetSendto",
    "sceNetRecv",
    "sceNetRecvfrom",
    "sceNetSetsockopt",
    "sceNetGetsockopt",
    "sceNetGetsockname",
    "sceNetShutdown",
    "sceNetSocketClose",
    "sceNetSocketAbort",
    "sceNetEpollControl",
    "sceNetEpollWait",
    "sceNetEpollAbort",
    "sceNetResolverStartNtoa",
    "sceNetResolverStartAton",
};

// Kept apart from the other unavailable calls because these return a code of their own,
// 0x80431063.
const char* const kHttpUnavailable[] = {
    "sceHttpSendRequest", "sceHttpGetStatusCode",         "sceHttpGetResponseContentLength",
    "sceHttpReadData",    "sceHttpGetAllResponseHeaders",
};

// The poll itself succeeds with 0, and the failure of the request it asks about is written through
// the second argument.
const char* const kPollAsync[] = {
    "sceNpPollAsync",
    "sceNpAuthPollAsync",
    "sceNpLookupPollAsync",
};

// These check their argument: 0 and -1 are refused, while 1 is accepted although this test creates
// nothing under that number.
const char* const kTrophyRelease[] = {
    "sceNpTrophyAbortHandle",
    "sceNpTrophyDestroyHandle",
    "sceNpTrophyDestroyContext",
};

// Switches the host bindings on around each test. The flag sits in the one boot file the whole
// process shares, so a test that looks up stubs has to use this fixture.
class OfflineStubTable : public ::testing::Test {
protected:
    void SetUp() override { Runtime::GetBootFile().host_bindings = true; }
    // Runs even when an ASSERT ends the test early, so the setting does not leak into the tests
    // that follow.
    void TearDown() override { Runtime::GetBootFile().host_bindings = false; }
};

/// The host function bound to a console name, or null (with a test failure) when none is.
AnyCall Bound(const char* name) {
    // The lookup takes two steps, from the function name to its NID row and from that row's import
    // name to the host address. Either can fail, and each failure has its own message, so a
    // missing row can be told from a missing binding.
    const Runtime::NidName* entry = Runtime::FindNidByFunction(name);
    if (entry == nullptr) {
        // Records the failure without ending the test, so one run lists all names that are
        // missing.
        ADD_FAILURE() << name << " has no NID row";
        return nullptr;
    }
    const void* host = Runtime::ResolveImport(entry->import_name, false);
    if (host == nullptr) {
        ADD_FAILURE() << name << " (" << entry->import_name << ") is not bound";
    }
    // A null address stays null through the casts, and callers test for that before they call.
    return reinterpret_cast<AnyCall>(const_cast<void*>(host));
}

// The common call type takes integers only, so pointers to outputs travel as 64-bit values.
u64 Arg(void* p) {
    return reinterpret_cast<u64>(p);
}

// An unlikely value, different from 0 and from the expected codes, so that both an unwanted write
// and a missing one show up.
constexpr s32 kSentinel = 0x5A5A5A5A;

// Walks through the lists one behaviour at a time. A name that cannot be found is skipped, as
// Bound has already recorded the failure.
TEST_F(OfflineStubTable, EveryNameGivesItsBehaviour) {
    s32* net_errno = Libraries::Net::sceNetErrnoLoc();
    for (const char* name : kSucceed) {
        if (AnyCall f = Bound(name)) {
            // The same buffer is passed twice, so a write to the start of either argument changes
            // the first element.
            s32 scratch[16] = {kSentinel, kSentinel};
            EXPECT_EQ(f(1, Arg(scratch), Arg(scratch), 0, 0, 0), 0) << name;
            EXPECT_EQ(scratch[0], kSentinel) << name << " wrote through its arguments";
        }
    }
    for (const char* name : kOnlineUnavailable) {
        if (AnyCall f = Bound(name)) {
            EXPECT_EQ(f(1, 0, 0, 0, 0, 0), static_cast<s32>(0x80550006)) << name;
        }
    }
    for (const char* name : kNetUnavailable) {
        if (AnyCall f = Bound(name)) {
            *net_errno = 0;
            // The error variable is set back to 0 before each call; otherwise the 51 left by the
            // previous name would hide a stub that does not set it.
            EXPECT_EQ(f(1, 0, 0, 0, 0, 0), static_cast<s32>(0x80410133)) << name;
            EXPECT_EQ(*net_errno, 51) << name;
        }
    }
    for (const char* name : kHttpUnavailable) {
        if (AnyCall f = Bound(name)) {
            EXPECT_EQ(f(1, 0, 0, 0, 0, 0), static_cast<s32>(0x80431063)) << name;
        }
    }
    for (const char* name : kPollAsync) {
        if (AnyCall f = Bound(name)) {
            s32 result = kSentinel;
            EXPECT_EQ(f(1, Arg(&result), 0, 0, 0, 0), 0) << name;
            EXPECT_EQ(result, static_cast<s32>(0x80550006)) << name;
            // The result pointer is optional: a null must be skipped, not written through.
            EXPECT_EQ(f(1, 0, 0, 0, 0, 0), 0) << name << " without a result";
        }
    }
    for (const char* name : kTrophyRelease) {
        if (AnyCall f = Bound(name)) {
            EXPECT_EQ(f(0, 0, 0, 0, 0, 0), static_cast<s32>(0x80551604)) << name;
            // Converted to u64, -1 has all bits set, so a function that declares a 32-bit
            // parameter still sees -1 in the low half.
            EXPECT_EQ(f(static_cast<u64>(-1), 0, 0, 0, 0, 0), static_cast<s32>(0x80551604)) << name;
            EXPECT_EQ(f(1, 0, 0, 0, 0, 0), 0) << name;
        }
    }
    // Each handle is one more than the one before, whichever function hands it out.
    AnyCall first = Bound(kNextHandle[0]);
    // Fatal, unlike the other lookups, because without this function there is no starting value
    // for the count.
    ASSERT_NE(first, nullptr);
    // The counter belongs to the process and other tests may have moved it, so the start is
    // measured, not assumed. If this call returns 41, the loop expects 42 from its first name and
    // 43 from the second.
    s32 previous = first(0, 0, 0, 0, 0, 0);
    EXPECT_GT(previous, 0);
    for (const char* name : kNextHandle) {
        if (AnyCall f = Bound(name)) {
            const s32 handle = f(0, 0, 0, 0, 0, 0);
            EXPECT_EQ(handle, previous + 1) << name;
            // Goes on from the handle actually received, so a jump in the count is reported for
            // one name and not for all that follow.
            previous = handle;
        }
    }
}

TEST_F(OfflineStubTable, ObjectCreatorsShareOneCounter) {
    // The functions that write a handle draw from the same counter as those that return one.
    const struct {
        const char* name;
        // The position, counted from 0, of the argument that receives the pointer to the new
        // handle.
        int out_argument;
        // Set for the function that writes a 64-bit handle, which is the counter's value plus 256.
        bool wide;
    } writers[] = {
        {"sceNetCtlRegisterCallback", 2, false}, {"sceNpTrophyCreateContext", 0, false},
        {"sceNpTrophyCreateHandle", 0, false},   {"sceVoiceCreatePort", 0, false},
        {"sceHttpCreateEpoll", 1, true},
    };
    AnyCall open = Bound("sceSystemGestureOpen");
    ASSERT_NE(open, nullptr);
    // Takes one handle from a function that returns its handle directly. The first writer must
    // then give the next number, which ties the two groups to one counter.
    s64 previous = open(0, 0, 0, 0, 0, 0);
    for (const auto& w : writers) {
        AnyCall f = Bound(w.name);
        if (f == nullptr) {
            continue;
        }
        // Wide enough for either kind of writer. A 32-bit one fills only the low half, which the
        // narrowing cast below picks out.
        u64 out = 0;
        // The arguments that are not the output get 1, not 0, because a call such as
        // sceNetCtlRegisterCallback with only null arguments is refused. The stubs must not follow
        // these values as pointers.
        u64 args[3] = {1, 1, 1};
        args[w.out_argument] = Arg(&out);
        EXPECT_EQ(f(args[0], args[1], args[2], 0, 0, 0), 0) << w.name;
        // Takes the offset off the wide handle so that both kinds compare on the same scale: 260
        // stands for counter value 4.
        const s64 handle = w.wide ? static_cast<s64>(out) - 256 : static_cast<s32>(out);
        EXPECT_EQ(handle, previous + 1) << w.name;
        previous = handle;
    }
}

/// Exits 0 when a fresh process hands out pools 1, 2 and 3 and then the HTTP epoll 4 + 256.
[[noreturn]] void CountHandlesFromOne() {
    AnyCall pool = Bound("sceNetPoolCreate");
    AnyCall epoll = Bound("sceHttpCreateEpoll");
    // The conditions are chained with &&, so a missing function is never called and the pool calls
    // run strictly from left to right. The order matters, as each call moves the counter on by
    // one.
    bool ok = pool != nullptr && epoll != nullptr;
    ok = ok && pool(0, 0, 0, 0, 0, 0) == 1 && pool(0, 0, 0, 0, 0, 0) == 2 &&
         pool(0, 0, 0, 0, 0, 0) == 3;
    u64 handle = 0;
    // Three pools have used 1, 2 and 3, so the epoll takes 4 and writes 4 + 256 = 260.
    ok = ok && epoll(1, Arg(&handle), 0, 0, 0, 0) == 0 && handle == 260;
    // The exit status is all that the parent test sees. Leaving through _Exit skips destructors
    // and exit handlers.
    std::_Exit(ok ? 0 : 1);
}

TEST_F(OfflineStubTable, HandlesStartAtOneInAFreshProcess) {
    // A forked child would inherit this process's state: run the check in a new one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs the test program again, only for this test, and comes
    // through SetUp, so the bindings are on there too. No handle may be created in this test body
    // before this line, or the child would no longer start at 1.
    EXPECT_EXIT(CountHandlesFromOne(), ::testing::ExitedWithCode(0), "");
}

} // namespace
