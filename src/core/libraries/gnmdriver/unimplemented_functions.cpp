#include "core/libraries/gnmdriver/unimplemented_functions.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/logging/log.h"
#include "common/nid.h"

namespace Libraries::GnmDriver {

namespace {

using Kind = UnimplementedKind;

// The compile-time half of a table entry: everything except the function address, which MakeTable
// adds. Keeping the address out lets Rows be constexpr, and Stub needs that to choose its branches
// during compilation. Rows are filled by position and the first four fields share one type, so
// swapping two of them in a row or in this struct still compiles and silently mislabels the
// function. A row count above UnimplementedFunctionCount fails to compile, but a count below it
// leaves zeroed rows with a null name at the end.
struct Row {
    // Used in two ways: as the function name in the log call, and as the input to the NID
    // computation when the nid field is null. For a row without a NID, a spelling mistake here
    // therefore also changes the identifier, while for a row with one it only affects the name
    // that is logged and listed.
    const char* name;
    // Null in two rows, sceGnmGetLastWaitedAddress and sceGnmSqttFinishTrace. The null is copied
    // unchanged into the public table, so code that reads the field directly has to expect it;
    // UnimplementedFunctionNid resolves it.
    const char* nid; // null: the console's NID of the name
    // Set in every row. Most rows name libSceGnmDriver, while a few belong to the resource
    // registration or debug reset libraries, so the library can't be assumed from the namespace.
    const char* library;
    // Null unless the same function is listed under another library too. Two rows use it,
    // Func_4774D83BB4DDBF9A and Func_BADE7B4C199140DD, both with libSceGnmWaitFreeSubmit. Such a
    // function still has one row, one stub and one address.
    const char* second_library;
    // Chooses the log level and message, and for PassMask also the return value. Stubbed and Quiet
    // differ only in logging: both then return what has_result and result say.
    Kind kind;
    // False makes the stub a function returning void, as in four rows: sceGnmGpuPaDebugEnter,
    // sceGnmGpuPaDebugLeave, sceGnmRegisterGnmLiveCallbackConfig and sceGnmFlushGarlic. This
    // changes the type of the host function, not just its value.
    bool has_result;
    // Unsigned so that codes with the top bit set fit: a literal such as 0x80D13FFF in a braced
    // row would be a narrowing error for a signed 32-bit field. A caller that reads the result as
    // signed sees 0xFFFFFFFF as -1 and 0x80000000 as -2147483648. The value is never returned when
    // has_result is false or the kind is PassMask, though it is still copied into the table.
    u32 result;
};

// clang-format off
constexpr std::array<Row, UnimplementedFunctionCount> Rows{{
    {"Func_063D065A2D6359C3", "Bj0GWi1jWcM", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_0CABACAFB258429D", "DKusr7JYQp0", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_150CF336FC2E99A3", "FQzzNvwumaM", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_17CA687F9EE52D49", "F8pof57lLUk", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_1870B89F759C6B45", "GHC4n3Wca0U", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_1C43886B16EE5530", "HEOIaxbuVTA", "libSceGnmDriverResourceRegistration", nullptr, Kind::Stubbed, true, 0},
    {"Func_26F9029EF68A955E", "JvkCnvaKlV4", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_301E3DBBAB092DB0", "MB49u6sJLbA", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_30BAFE172AF17FEF", "MLr+Fyrxf+8", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_3E6A3E8203D95317", "Pmo+ggPZUxc", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_40FEEF0C6534C434", "QP7vDGU0xDQ", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_416B9079DE4CBACE", "QWuQed5Mus4", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_4774D83BB4DDBF9A", "R3TYO7Tdv5o", "libSceGnmDriver", "libSceGnmWaitFreeSubmit", Kind::Stubbed, true, 0},
    {"Func_50678F1CCEEB9A00", "UGePHM7rmgA", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_54A2EC5FA4C62413", "VKLsX6TGJBM", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_5A9C52C83138AE6B", "WpxSyDE4rms", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_5D22193A31EA1142", "XSIZOjHqEUI", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_725A36DEBB60948D", "clo23rtglI0", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_8021A502FA61B9BB", "gCGlAvphubs", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_81037019ECCD0E01", "gQNwGezNDgE", "libSceGnmDriverResourceRegistration", nullptr, Kind::Stubbed, true, 0},
    {"Func_9D002FE0FA40F0E6", "nQAv4PpA8OY", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_9D297F36A7028B71", "nSl-NqcCi3E", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_A2D7EC7A7BCF79B3", "otfsenvPebM", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_AA12A3CB8990854A", "qhKjy4mQhUo", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_ADC8DDC005020BC6", "rcjdwAUCC8Y", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_B0A8688B679CB42D", "sKhoi2ectC0", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_B489020B5157A5FF", "tIkCC1FXpf8", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_BADE7B4C199140DD", "ut57TBmRQN0", "libSceGnmDriver", "libSceGnmWaitFreeSubmit", Kind::Stubbed, true, 0},
    {"Func_BFB41C057478F0BF", "v7QcBXR48L8", "libSceGnmDriverResourceRegistration", nullptr, Kind::Stubbed, true, 0},
    {"Func_C4C328B7CF3B4171", "xMMot887QXE", "libSceGnmDebugReset", nullptr, Kind::Stubbed, true, 0},
    {"Func_D1511B9DCFFB3DD9", "0VEbnc-7Pdk", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_D53446649B02E58E", "1TRGZJsC5Y4", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_D8B6E8E28E1EF0A3", "2Lbo4o4e8KM", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_D93D733A19DD7454", "2T1zOhnddFQ", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_DE995443BC2A8317", "3plUQ7wqgxc", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_DF6E9528150C23FF", "326VKBUMI-8", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_E51D44DB8151238C", "5R1E24FRI4w", "libSceGnmDriverResourceRegistration", nullptr, Kind::Stubbed, true, 0},
    {"Func_ECB4C6BA41FE3350", "7LTGukH+M1A", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"Func_F916890425496553", "+RaJBCVJZVM", "libSceGnmDriverResourceRegistration", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmComputeWaitSemaphore", "EJapNl2+pgU", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmDebugHardwareStatus", "qpGITzPE+Zc", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmDestroyWorkloadStream", "UtObDRQiGbs", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmDisableMipStatsReport", "HHo1BAljZO8", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmDrawOpaqueAuto", "stDSYW2SBVM", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmGetCoredumpAddress", "GviyYfFQIkc", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmGetCoredumpMode", "meiO-5ZCVIE", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmGetCoredumpProtectionFaultTimestamp", "O-7nHKgcNSQ", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmGetDebugTimestamp", "pd4C7da6sEg", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmGetEqTimeStamp", "H7-fgvEutM0", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmGetNumTcaUnits", "KnldROUkWJY", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmInsertSetColorMarker", "aj3L-iaFmyk", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmIsCoredumpValid", "HRyNHoAjb6E", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmLogicalTcaUnitToPhysical", "Kl0Z3LH07QI", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmRequestFlipAndSubmitDone", "gObODli-OH8", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmRequestFlipAndSubmitDoneForWorkload", "6YRHhh5mHCs", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmRequestMipStatsReportAndReset", "f85orjx7qts", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmSetGsRingSizes", "jtkqXpAOY6w", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmSetWaveLimitMultiplier", "y+iI2lkX+qI", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmSetWaveLimitMultipliers", "XiyzNZ9J4nQ", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmSetupMipStatsReport", "+xuDhxlWRPg", "libSceGnmDriver", nullptr, Kind::Stubbed, true, 0},
    {"sceGnmDriverCaptureInProgress", "TLV4mswiZ4A", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmDriverInternalVirtualQuery", "BvvO8Up88Zc", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmDriverTraceInProgress", "R6z1xM3pW-w", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmGetGpuBlockStatus", "oL4hGI1PMpw", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmGetGpuInfoStatus", "tZCSL5ulnB4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmGetLastWaitedAddress", nullptr, "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmGetProtectionFaultTimeStamp", "fzJdEihTFV4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmGetShaderProgramBaseAddress", "nEyFbYUloIM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmGetShaderStatus", "k7iGTvDQPLQ", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmGpuPaDebugEnter", "QLdG7G-PBZo", "libSceGnmDriver", nullptr, Kind::Quiet, false, 0},
    {"sceGnmGpuPaDebugLeave", "tVEdZe3wlbY", "libSceGnmDriver", nullptr, Kind::Quiet, false, 0},
    {"sceGnmInsertThreadTraceMarker", "URDgJcXhQOs", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmIsUserPaEnabled", "jg33rEKLfVs", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmLogicalCuIndexToPhysicalCuIndex", "26PM5Mzl8zc", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmPaDisableFlipCallbacks", "+N+wrSYBLIw", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmPaEnableFlipCallbacks", "8WDA9RiXLaw", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmPaHeartbeat", "tNuT48mApTc", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmRaiseUserExceptionEvent", "+rJnw2e9O+0", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmRegisterGnmLiveCallbackConfig", "t7-VbMosbR4", "libSceGnmDriver", nullptr, Kind::Quiet, false, 0},
    {"sceGnmValidateGetVersion", "HzMN7ANqYEc", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmValidateOnSubmitEnabled", "rTIV11nMQuM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceRazorIsLoaded", "f33OrruQYbM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0},
    {"sceGnmGetOffChipTessellationBufferSize", "FFVZcCu3zWU", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x800000},
    {"sceGnmDriverInternalRetrieveGnmInterface", "ODEeJ1GfDtE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80000000},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger", "4LSXsEKPTsE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80000000},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForGpuException", "MpncRjHNYRE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80000000},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes", "EwjWGcIOgeM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80000000},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForReplay", "3EXdrVC7WFk", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80000000},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration", "P9iKqxAGeck", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80000000},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForValidation", "t-vIc5cTEzg", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80000000},
    {"sceGnmValidateCommandBuffers", "iCO804ZgzdA", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmValidateDisableDiagnostics", "SXw4dZEkgpA", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmValidateDisableDiagnostics2", "BgM3t3LvcNk", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmValidateDispatchCommandBuffers", "qGP74T5OWJc", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmValidateDrawCommandBuffers", "hsZPf1lON7E", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmValidateGetDiagnosticInfo", "RX7XCNSaL6I", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmValidateGetDiagnostics", "5SHGNwLXBV4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmValidateResetState", "MBMa6EFu4Ko", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmValidationRegisterMemoryCheckCallback", "Q7t4VEYLafI", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D13FFF},
    {"sceGnmDriverTriggerCapture", "d88anrgNoKY", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D15001},
    {"sceRazorCaptureCommandBuffersOnlyImmediate", "xeTLfxVIQO4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D1500F},
    {"sceRazorCaptureCommandBuffersOnlySinceLastFlip", "9thMn+uB1is", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D1500F},
    {"sceRazorCaptureImmediate", "u9YKpRRHe-M", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D1500F},
    {"sceRazorCaptureSinceLastFlip", "4UFagYlfuAM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x80D1500F},
    {"sceGnmDebugModuleReset", "dqPBvjFVpTA", "libSceGnmDebugModuleReset", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebugReset", "RNPAItiMLIg", "libSceGnmDebugReset", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerGetAddressWatch", "jwCEzr7uEP4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerHaltWavefront", "PNf0G7gvFHQ", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerReadGds", "nO-tMnaxJiE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerReadSqIndirectRegister", "t0HIQWnvK9E", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerResumeWavefront", "HsLtF4jKe48", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerResumeWavefrontCreation", "JRKSSV0YzwA", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerSetAddressWatch", "jpTMyYB8UBI", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerWriteGds", "MJG69Q7ti+s", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmDebuggerWriteSqIndirectRegister", "PaFw9w6f808", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmFindResources", "vbcR4Ken6AA", "libSceGnmDriverResourceRegistration", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmFindResourcesPublic", "4Mv9OXypBG8", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetOwnerName", "QJjPjlmPAL0", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetPhysicalCounterFromVirtualized", "dewXw5roLs0", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetResourceBaseAddressAndSizeInBytes", "4PKnYXOhcx4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetResourceName", "O0S96YnD04U", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetResourceRegistrationBuffers", "eLQbNsKeTkU", "libSceGnmDriverResourceRegistration", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetResourceShaderGuid", "UBv7FkVfzcQ", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetResourceType", "bdqdvIkLPIU", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetResourceUserData", "UoBuWAhKk7U", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmQueryResourceRegistrationUserMemoryRequirements", "6IMbpR7nTzA", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmRegisterGdsResource", "9Mv61HaMhfA", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmRegisterOwner", "ZFqKFl23aMc", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmRegisterOwnerForSystem", "j6mSQs3UgaY", "libSceGnmDriverResourceRegistration", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmRegisterResource", "nvEwfYAImTs", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSdmaClose", "hS0MKPRdNr0", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSdmaConstFill", "31G6PB2oRYQ", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSdmaCopyLinear", "Lg2isla2XeQ", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSdmaCopyTiled", "-Se2FY+UTsI", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSdmaCopyWindow", "OlFgKnBsALE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSdmaFlush", "LQQN0SwQv8c", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSdmaGetMinCmdSize", "suUlSjWr7CE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSdmaOpen", "5AtqyMgO7fM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSetResourceRegistrationUserMemory", "q-qhDxP67Hg", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSetResourceUserData", "K3BKBBYKUSE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSetSpiEnableSqCounters", "0O3xxFaiObw", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSetSpiEnableSqCountersForUnitInstance", "lN7Gk-p9u78", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmEndSpm", "kkn+iy-mhyg", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmInit", "aqhuK2Mj4X4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmInit2", "KHpZ9hJo1c0", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmSetDelay", "QEsMC+M3yjE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmSetMuxRam", "hljMAxTLNF0", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmSetMuxRam2", "bioGsp74SLM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmSetSelectCounter", "cMWWYeqQQlM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmSetSpmSelects", "-zJi8Vb4Du4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmSetSpmSelects2", "xTsOqp-1bE4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSpmStartSpm", "AmmYLcJGTl0", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttFini", "UHDiSFDxNao", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttFinishTrace", nullptr, "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetBcInfo", "L-owl1dSKKg", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetGpuClocks", "LQtzqghKQm4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetHiWater", "wYN5mmv6Ya8", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetStatus", "9X4SkENMS0M", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetTraceCounter", "lbMccQM2iqc", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetTraceWptr", "DYAC6JUeZvM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetWrapCounts", "pS2tjBxzJr4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetWrapCounts2", "rXV8az6X+fM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttGetWritebackLabels", "ARS+TNLopyk", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttInit", "X6yCBYPP7HA", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSelectMode", "2IJhUyK8moE", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSelectTarget", "QA5h6Gh3r60", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSelectTokens", "F5XJY1XHa3Y", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSetCuPerfMask", "wJtaTpNZfH4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSetDceEventWrite", "kY4dsQh+SH4", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSetHiWater", "7XRH1CIfNpI", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSetTraceBuffer2", "05YzC2r3hHo", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSetTraceBuffers", "ASUric-2EnI", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSetUserData", "gPxYzPp2wlo", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSetUserdataTimer", "d-YcZX7SIQA", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttStartTrace", "ru8cb4he6O8", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttStopTrace", "gVuGo1nBnG8", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSwitchTraceBuffer", "OpyolX6RwS0", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttSwitchTraceBuffer2", "dl5u5eGBgNk", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmSqttWaitForEvent", "QLzOwOF0t+A", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmUnregisterAllResourcesForOwner", "yhFCnaz5daw", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmUnregisterOwnerAndResources", "fhKwCVVj9nk", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmUnregisterResource", "k8EXkhIP+lM", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0x8EEE00FF},
    {"sceGnmGetDbgGcHandle", "bSJFzejYrJI", "libSceGnmDriver", nullptr, Kind::Quiet, true, 0xFFFFFFFF},
    {"sceGnmFlushGarlic", "iBt3Oe00Kvc", "libSceGnmDriver", nullptr, Kind::FlushGarlic, false, 0},
    {"sceGnmLogicalCuMaskToPhysicalCuMask", "RU74kek-N0c", "libSceGnmDriver", nullptr, Kind::PassMask, true, 0},
}};
// clang-format on

constexpr std::string_view LogClass = "Lib.GnmDriver";

// One host function per row, so that each logs under its own name and has its own address.
template <std::size_t I>
auto Stub([[maybe_unused]] u64 first, [[maybe_unused]] u32 second) {
    // Has to be constexpr because its fields are the conditions of the if constexpr branches
    // below. It also makes an index past the end of Rows a compile error rather than a bad read at
    // run time.
    constexpr Row row = Rows[I];
    // The kind is a constant for each instantiation, so only the matching branch is kept and a
    // stub holds exactly one log call, with no test of the kind at run time.
    if constexpr (row.kind == Kind::Stubbed) {
        // A call to one of these is reported as an error even though the stub goes on to return
        // normally; in the table every Stubbed row returns 0. All Stubbed instantiations share
        // this file and line, so it is row.name that tells their messages apart.
        Common::Log::LogSite(LogClass, Common::Log::Error, __FILE__, __LINE__, row.name,
                             "(STUBBED) called");
    } else if constexpr (row.kind == Kind::Quiet) {
        // Trace level here, whatever the row returns: sceRazorIsLoaded with its 0 and
        // sceGnmDebugReset with its 0x8EEE00FF produce the same kind of message. A failure code
        // given to the game therefore doesn't show up as an error in the log.
        Common::Log::LogSite(LogClass, Common::Log::Trace, __FILE__, __LINE__, row.name, "called");
    } else if constexpr (row.kind == Kind::FlushGarlic) {
        // Has the text of a Stubbed call but the level of a Quiet one, so a search of the log for
        // "(STUBBED)" finds these entries only when Trace messages are recorded.
        Common::Log::LogSite(LogClass, Common::Log::Trace, __FILE__, __LINE__, row.name,
                             "(STUBBED) called");
    } else {
        // Among the kinds used in Rows, only PassMask arrives here. Because this is a plain else,
        // a kind newly added to the enumeration without a branch of its own would also land here
        // and log its second argument as a mask, so add its branch before this one.
        Common::Log::LogSite(LogClass, Common::Log::Info, __FILE__, __LINE__, row.name,
                             "called, logical_cu_mask: {}", second);
    }
    // These have to stay if constexpr. The return type is deduced, and only the return statement
    // that is kept takes part in the deduction, which lets one template yield both u32 and void
    // functions. With an ordinary if, the plain return and the returns with a value would conflict
    // and the template would not compile.
    if constexpr (row.kind == Kind::PassMask) {
        // Logical and physical masks are treated as identical: a call with 0xFF as its second
        // argument gets 0xFF back. The unused first parameter has to remain in the signature,
        // since it keeps the mask in the second argument position. The row's own result of 0 plays
        // no part.
        return second;
    } else if constexpr (!row.has_result) {
        // The row's result is ignored here, so a nonzero value in a row without a result would
        // have no effect on the caller.
        return;
    } else {
        // The same constant on every call, whatever the arguments. For example,
        // sceGnmGetOffChipTessellationBufferSize gives 0x800000, which is 8388608, and
        // sceGnmValidateResetState gives 0x80D13FFF.
        return row.result;
    }
}

// The index sequence is passed only so that its numbers 0 to UnimplementedFunctionCount - 1 can be
// deduced as the pack I; the argument itself carries no data. A loop couldn't do this job, because
// Stub needs its index as a compile-time constant.
template <std::size_t... I>
constexpr std::array<UnimplementedFunction, UnimplementedFunctionCount>
MakeTable(std::index_sequence<I...>) {
    // The pack expands in order, so entry n of the result describes Rows[n] and points to Stub<n>:
    // entry 0 is Func_063D065A2D6359C3 with Stub<0>, which logs an error and returns 0. Taking the
    // address is also what causes each stub to be instantiated. The cast to void* is needed
    // because stubs returning void and u32 have different types; it drops the signature, so a
    // caller must restore the right one, with has_result telling which return type applies. The
    // fields are matched by position and must follow the order declared in UnimplementedFunction.
    return {{UnimplementedFunction{Rows[I].name, Rows[I].nid, Rows[I].library,
                                   Rows[I].second_library, Rows[I].kind, Rows[I].has_result,
                                   Rows[I].result, reinterpret_cast<void*>(&Stub<I>)}...}};
}

} // namespace

// Every call returns a view of the same read-only table, in the order of Rows. The span owns
// nothing, but the table has static storage, so callers may keep the span or pointers to its
// entries after the call.
std::span<const UnimplementedFunction> UnimplementedFunctions() {
    // Built once, on the first call, and the language guarantees that concurrent first calls wait
    // for that one initialisation. It can't be made constexpr: the function addresses go through
    // reinterpret_cast, which isn't allowed in a constant expression.
    static const std::array<UnimplementedFunction, UnimplementedFunctionCount> table =
        MakeTable(std::make_index_sequence<UnimplementedFunctionCount>{});
    // Converts the array to a span over its storage without copying entries. This depends on the
    // table being static; with an ordinary local array the span would dangle as soon as the
    // function returned.
    return table;
}

// Works from the entry alone and doesn't consult the table, so it accepts any
// UnimplementedFunction whose name is set when its nid is null. The library fields have no
// influence, which means that a function listed under two libraries has the same NID in both.
std::string UnimplementedFunctionNid(const UnimplementedFunction& function) {
    // A recorded NID wins and is copied as it stands, without being checked against the name:
    // Func_063D065A2D6359C3 gives "Bj0GWi1jWcM". Only a null leads to the computation, as for
    // sceGnmSqttFinishTrace. The test is for null, so an empty string in a row would count as a
    // recorded NID and be returned empty. The computed value isn't stored, so each call for such
    // an entry works it out again.
    return function.nid != nullptr ? std::string{function.nid} : Common::NidFromName(function.name);
}

} // namespace Libraries::GnmDriver
