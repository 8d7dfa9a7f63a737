/*
 * Turns a fixed table of driver records into entries of the HLE symbol table, each joining a NID,
 * a library, a module and a host function. Registration walks the table in order and settles two
 * things for a record: its NID, taken from the record or derived from its name, and its function,
 * looked up by name. The lookup goes through one shared map, built on first use from the
 * implemented functions and then the rows of the unimplemented table. The exact spelling of a name
 * is therefore what ties a record to its function, and a record whose name is in neither source
 * fails an assertion.
 */
#include "core/libraries/gnmdriver/registration.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/assert.h"
#include "common/hle_symbol.h"
#include "common/nid.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/draw_commands.h"
#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "core/libraries/gnmdriver/markers_and_waits.h"
#include "core/libraries/gnmdriver/shader_commands.h"
#include "core/libraries/gnmdriver/small_queries.h"
#include "core/libraries/gnmdriver/submission.h"
#include "core/libraries/gnmdriver/unimplemented_functions.h"
#include "core/libraries/kernel/gpu_eq_events.h"

namespace Libraries::GnmDriver {

namespace {

// Passed as the module of each symbol, whatever library the record names. The record for
// "libSceGnmWaitFreeSubmit", for example, goes in with that library and still with this module.
// The same text also appears in the table as a library name, but the two are separate arguments,
// so changing this constant leaves the libraries in the table as they are.
constexpr const char* DriverModule = "libSceGnmDriver";

// The records in the order the import resolver sees them: first the driver library's own, then
// the six further libraries. A null NID is the one the name gives (the hash of a console name, or
// the value a "Func_" name carries).
// clang-format off
constexpr DriverRecord Records[] = {
    {"b0xyllnVY-I", "sceGnmAddEqEvent", "libSceGnmDriver"},
    {"b08AgtPlHPg", "sceGnmAreSubmitsAllowed", "libSceGnmDriver"},
    {"ffrNQOshows", "sceGnmComputeWaitOnAddress", "libSceGnmDriver"},
    {"EJapNl2+pgU", "sceGnmComputeWaitSemaphore", "libSceGnmDriver"},
    {"jwCEzr7uEP4", "sceGnmDebuggerGetAddressWatch", "libSceGnmDriver"},
    {"PNf0G7gvFHQ", "sceGnmDebuggerHaltWavefront", "libSceGnmDriver"},
    {"nO-tMnaxJiE", "sceGnmDebuggerReadGds", "libSceGnmDriver"},
    {"t0HIQWnvK9E", "sceGnmDebuggerReadSqIndirectRegister", "libSceGnmDriver"},
    {"HsLtF4jKe48", "sceGnmDebuggerResumeWavefront", "libSceGnmDriver"},
    {"JRKSSV0YzwA", "sceGnmDebuggerResumeWavefrontCreation", "libSceGnmDriver"},
    {"jpTMyYB8UBI", "sceGnmDebuggerSetAddressWatch", "libSceGnmDriver"},
    {"MJG69Q7ti+s", "sceGnmDebuggerWriteGds", "libSceGnmDriver"},
    {"PaFw9w6f808", "sceGnmDebuggerWriteSqIndirectRegister", "libSceGnmDriver"},
    {"qpGITzPE+Zc", "sceGnmDebugHardwareStatus", "libSceGnmDriver"},
    {"PVT+fuoS9gU", "sceGnmDeleteEqEvent", "libSceGnmDriver"},
    {"UtObDRQiGbs", "sceGnmDestroyWorkloadStream", "libSceGnmDriver"},
    {"bX5IbRvECXk", "sceGnmDingDong", "libSceGnmDriver"},
    {"byXlqupd8cE", "sceGnmDingDongForWorkload", "libSceGnmDriver"},
    {"HHo1BAljZO8", "sceGnmDisableMipStatsReport", "libSceGnmDriver"},
    {"0BzLGljcwBo", "sceGnmDispatchDirect", "libSceGnmDriver"},
    {"Z43vKp5k7r0", "sceGnmDispatchIndirect", "libSceGnmDriver"},
    {"nF6bFRUBRAU", "sceGnmDispatchInitDefaultHardwareState", "libSceGnmDriver"},
    {"HlTPoZ-oY7Y", "sceGnmDrawIndex", "libSceGnmDriver"},
    {"GGsn7jMTxw4", "sceGnmDrawIndexAuto", "libSceGnmDriver"},
    {"ED9-Fjr8Ta4", "sceGnmDrawIndexIndirect", "libSceGnmDriver"},
    {"thbPcG7E7qk", "sceGnmDrawIndexIndirectCountMulti", "libSceGnmDriver"},
    {"5q95ravnueg", "sceGnmDrawIndexIndirectMulti", "libSceGnmDriver"},
    {"jHdPvIzlpKc", "sceGnmDrawIndexMultiInstanced", "libSceGnmDriver"},
    {"oYM+YzfCm2Y", "sceGnmDrawIndexOffset", "libSceGnmDriver"},
    {"4v+otIIdjqg", "sceGnmDrawIndirect", "libSceGnmDriver"},
    {"cUCo8OvArrw", "sceGnmDrawIndirectCountMulti", "libSceGnmDriver"},
    {"f5QQLp9rzGk", "sceGnmDrawIndirectMulti", "libSceGnmDriver"},
    {"Idffwf3yh8s", "sceGnmDrawInitDefaultHardwareState", "libSceGnmDriver"},
    {"QhnyReteJ1M", "sceGnmDrawInitDefaultHardwareState175", "libSceGnmDriver"},
    {"0H2vBYbTLHI", "sceGnmDrawInitDefaultHardwareState200", "libSceGnmDriver"},
    {"yb2cRhagD1I", "sceGnmDrawInitDefaultHardwareState350", "libSceGnmDriver"},
    {"8lH54sfjfmU", "sceGnmDrawInitToDefaultContextState", "libSceGnmDriver"},
    {"im2ZuItabu4", "sceGnmDrawInitToDefaultContextState400", "libSceGnmDriver"},
    {"stDSYW2SBVM", "sceGnmDrawOpaqueAuto", "libSceGnmDriver"},
    {"TLV4mswiZ4A", "sceGnmDriverCaptureInProgress", "libSceGnmDriver"},
    {"ODEeJ1GfDtE", "sceGnmDriverInternalRetrieveGnmInterface", "libSceGnmDriver"},
    {"4LSXsEKPTsE", "sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger", "libSceGnmDriver"},
    {"MpncRjHNYRE", "sceGnmDriverInternalRetrieveGnmInterfaceForGpuException", "libSceGnmDriver"},
    {"EwjWGcIOgeM", "sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes", "libSceGnmDriver"},
    {"3EXdrVC7WFk", "sceGnmDriverInternalRetrieveGnmInterfaceForReplay", "libSceGnmDriver"},
    {"P9iKqxAGeck", "sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration", "libSceGnmDriver"},
    {"t-vIc5cTEzg", "sceGnmDriverInternalRetrieveGnmInterfaceForValidation", "libSceGnmDriver"},
    {"BvvO8Up88Zc", "sceGnmDriverInternalVirtualQuery", "libSceGnmDriver"},
    {"R6z1xM3pW-w", "sceGnmDriverTraceInProgress", "libSceGnmDriver"},
    {"d88anrgNoKY", "sceGnmDriverTriggerCapture", "libSceGnmDriver"},
    {"4Mv9OXypBG8", "sceGnmFindResourcesPublic", "libSceGnmDriver"},
    {"iBt3Oe00Kvc", "sceGnmFlushGarlic", "libSceGnmDriver"},
    {"GviyYfFQIkc", "sceGnmGetCoredumpAddress", "libSceGnmDriver"},
    {"meiO-5ZCVIE", "sceGnmGetCoredumpMode", "libSceGnmDriver"},
    {"O-7nHKgcNSQ", "sceGnmGetCoredumpProtectionFaultTimestamp", "libSceGnmDriver"},
    {"bSJFzejYrJI", "sceGnmGetDbgGcHandle", "libSceGnmDriver"},
    {"pd4C7da6sEg", "sceGnmGetDebugTimestamp", "libSceGnmDriver"},
    {"UoYY0DWMC0U", "sceGnmGetEqEventType", "libSceGnmDriver"},
    {"H7-fgvEutM0", "sceGnmGetEqTimeStamp", "libSceGnmDriver"},
    {"oL4hGI1PMpw", "sceGnmGetGpuBlockStatus", "libSceGnmDriver"},
    {"Fwvh++m9IQI", "sceGnmGetGpuCoreClockFrequency", "libSceGnmDriver"},
    {"tZCSL5ulnB4", "sceGnmGetGpuInfoStatus", "libSceGnmDriver"},
    {nullptr, "sceGnmGetLastWaitedAddress", "libSceGnmDriver"},
    {"KnldROUkWJY", "sceGnmGetNumTcaUnits", "libSceGnmDriver"},
    {"FFVZcCu3zWU", "sceGnmGetOffChipTessellationBufferSize", "libSceGnmDriver"},
    {"QJjPjlmPAL0", "sceGnmGetOwnerName", "libSceGnmDriver"},
    {"dewXw5roLs0", "sceGnmGetPhysicalCounterFromVirtualized", "libSceGnmDriver"},
    {"fzJdEihTFV4", "sceGnmGetProtectionFaultTimeStamp", "libSceGnmDriver"},
    {"4PKnYXOhcx4", "sceGnmGetResourceBaseAddressAndSizeInBytes", "libSceGnmDriver"},
    {"O0S96YnD04U", "sceGnmGetResourceName", "libSceGnmDriver"},
    {"UBv7FkVfzcQ", "sceGnmGetResourceShaderGuid", "libSceGnmDriver"},
    {"bdqdvIkLPIU", "sceGnmGetResourceType", "libSceGnmDriver"},
    {"UoBuWAhKk7U", "sceGnmGetResourceUserData", "libSceGnmDriver"},
    {"nEyFbYUloIM", "sceGnmGetShaderProgramBaseAddress", "libSceGnmDriver"},
    {"k7iGTvDQPLQ", "sceGnmGetShaderStatus", "libSceGnmDriver"},
    {"ln33zjBrfjk", "sceGnmGetTheTessellationFactorRingBufferBaseAddress", "libSceGnmDriver"},
    {"QLdG7G-PBZo", "sceGnmGpuPaDebugEnter", "libSceGnmDriver"},
    {"tVEdZe3wlbY", "sceGnmGpuPaDebugLeave", "libSceGnmDriver"},
    {"NfvOrNzy6sk", "sceGnmInsertDingDongMarker", "libSceGnmDriver"},
    {"7qZVNgEu+SY", "sceGnmInsertPopMarker", "libSceGnmDriver"},
    {"aPIZJTXC+cU", "sceGnmInsertPushColorMarker", "libSceGnmDriver"},
    {"W1Etj-jlW7Y", "sceGnmInsertPushMarker", "libSceGnmDriver"},
    {"aj3L-iaFmyk", "sceGnmInsertSetColorMarker", "libSceGnmDriver"},
    {"jiItzS6+22g", "sceGnmInsertSetMarker", "libSceGnmDriver"},
    {"URDgJcXhQOs", "sceGnmInsertThreadTraceMarker", "libSceGnmDriver"},
    {"1qXLHIpROPE", "sceGnmInsertWaitFlipDone", "libSceGnmDriver"},
    {"HRyNHoAjb6E", "sceGnmIsCoredumpValid", "libSceGnmDriver"},
    {"jg33rEKLfVs", "sceGnmIsUserPaEnabled", "libSceGnmDriver"},
    {"26PM5Mzl8zc", "sceGnmLogicalCuIndexToPhysicalCuIndex", "libSceGnmDriver"},
    {"RU74kek-N0c", "sceGnmLogicalCuMaskToPhysicalCuMask", "libSceGnmDriver"},
    {"Kl0Z3LH07QI", "sceGnmLogicalTcaUnitToPhysical", "libSceGnmDriver"},
    {"29oKvKXzEZo", "sceGnmMapComputeQueue", "libSceGnmDriver"},
    {"A+uGq+3KFtQ", "sceGnmMapComputeQueueWithPriority", "libSceGnmDriver"},
    {"+N+wrSYBLIw", "sceGnmPaDisableFlipCallbacks", "libSceGnmDriver"},
    {"8WDA9RiXLaw", "sceGnmPaEnableFlipCallbacks", "libSceGnmDriver"},
    {"tNuT48mApTc", "sceGnmPaHeartbeat", "libSceGnmDriver"},
    {"6IMbpR7nTzA", "sceGnmQueryResourceRegistrationUserMemoryRequirements", "libSceGnmDriver"},
    {"+rJnw2e9O+0", "sceGnmRaiseUserExceptionEvent", "libSceGnmDriver"},
    {"9Mv61HaMhfA", "sceGnmRegisterGdsResource", "libSceGnmDriver"},
    {"t7-VbMosbR4", "sceGnmRegisterGnmLiveCallbackConfig", "libSceGnmDriver"},
    {"ZFqKFl23aMc", "sceGnmRegisterOwner", "libSceGnmDriver"},
    {"nvEwfYAImTs", "sceGnmRegisterResource", "libSceGnmDriver"},
    {"gObODli-OH8", "sceGnmRequestFlipAndSubmitDone", "libSceGnmDriver"},
    {"6YRHhh5mHCs", "sceGnmRequestFlipAndSubmitDoneForWorkload", "libSceGnmDriver"},
    {"f85orjx7qts", "sceGnmRequestMipStatsReportAndReset", "libSceGnmDriver"},
    {"MYRtYhojKdA", "sceGnmResetVgtControl", "libSceGnmDriver"},
    {"hS0MKPRdNr0", "sceGnmSdmaClose", "libSceGnmDriver"},
    {"31G6PB2oRYQ", "sceGnmSdmaConstFill", "libSceGnmDriver"},
    {"Lg2isla2XeQ", "sceGnmSdmaCopyLinear", "libSceGnmDriver"},
    {"-Se2FY+UTsI", "sceGnmSdmaCopyTiled", "libSceGnmDriver"},
    {"OlFgKnBsALE", "sceGnmSdmaCopyWindow", "libSceGnmDriver"},
    {"LQQN0SwQv8c", "sceGnmSdmaFlush", "libSceGnmDriver"},
    {"suUlSjWr7CE", "sceGnmSdmaGetMinCmdSize", "libSceGnmDriver"},
    {"5AtqyMgO7fM", "sceGnmSdmaOpen", "libSceGnmDriver"},
    {"KXltnCwEJHQ", "sceGnmSetCsShader", "libSceGnmDriver"},
    {"Kx-h-nWQJ8A", "sceGnmSetCsShaderWithModifier", "libSceGnmDriver"},
    {"X9Omw9dwv5M", "sceGnmSetEmbeddedPsShader", "libSceGnmDriver"},
    {"+AFvOEXrKJk", "sceGnmSetEmbeddedVsShader", "libSceGnmDriver"},
    {"FUHG8sQ3R58", "sceGnmSetEsShader", "libSceGnmDriver"},
    {"jtkqXpAOY6w", "sceGnmSetGsRingSizes", "libSceGnmDriver"},
    {"UJwNuMBcUAk", "sceGnmSetGsShader", "libSceGnmDriver"},
    {"VJNjFtqiF5w", "sceGnmSetHsShader", "libSceGnmDriver"},
    {"vckdzbQ46SI", "sceGnmSetLsShader", "libSceGnmDriver"},
    {"bQVd5YzCal0", "sceGnmSetPsShader", "libSceGnmDriver"},
    {"5uFKckiJYRM", "sceGnmSetPsShader350", "libSceGnmDriver"},
    {"q-qhDxP67Hg", "sceGnmSetResourceRegistrationUserMemory", "libSceGnmDriver"},
    {"K3BKBBYKUSE", "sceGnmSetResourceUserData", "libSceGnmDriver"},
    {"0O3xxFaiObw", "sceGnmSetSpiEnableSqCounters", "libSceGnmDriver"},
    {"lN7Gk-p9u78", "sceGnmSetSpiEnableSqCountersForUnitInstance", "libSceGnmDriver"},
    {"+xuDhxlWRPg", "sceGnmSetupMipStatsReport", "libSceGnmDriver"},
    {"cFCp0NX8wf0", "sceGnmSetVgtControl", "libSceGnmDriver"},
    {"gAhCn6UiU4Y", "sceGnmSetVsShader", "libSceGnmDriver"},
    {"y+iI2lkX+qI", "sceGnmSetWaveLimitMultiplier", "libSceGnmDriver"},
    {"XiyzNZ9J4nQ", "sceGnmSetWaveLimitMultipliers", "libSceGnmDriver"},
    {"kkn+iy-mhyg", "sceGnmSpmEndSpm", "libSceGnmDriver"},
    {"aqhuK2Mj4X4", "sceGnmSpmInit", "libSceGnmDriver"},
    {"KHpZ9hJo1c0", "sceGnmSpmInit2", "libSceGnmDriver"},
    {"QEsMC+M3yjE", "sceGnmSpmSetDelay", "libSceGnmDriver"},
    {"hljMAxTLNF0", "sceGnmSpmSetMuxRam", "libSceGnmDriver"},
    {"bioGsp74SLM", "sceGnmSpmSetMuxRam2", "libSceGnmDriver"},
    {"cMWWYeqQQlM", "sceGnmSpmSetSelectCounter", "libSceGnmDriver"},
    {"-zJi8Vb4Du4", "sceGnmSpmSetSpmSelects", "libSceGnmDriver"},
    {"xTsOqp-1bE4", "sceGnmSpmSetSpmSelects2", "libSceGnmDriver"},
    {"AmmYLcJGTl0", "sceGnmSpmStartSpm", "libSceGnmDriver"},
    {"UHDiSFDxNao", "sceGnmSqttFini", "libSceGnmDriver"},
    {nullptr, "sceGnmSqttFinishTrace", "libSceGnmDriver"},
    {"L-owl1dSKKg", "sceGnmSqttGetBcInfo", "libSceGnmDriver"},
    {"LQtzqghKQm4", "sceGnmSqttGetGpuClocks", "libSceGnmDriver"},
    {"wYN5mmv6Ya8", "sceGnmSqttGetHiWater", "libSceGnmDriver"},
    {"9X4SkENMS0M", "sceGnmSqttGetStatus", "libSceGnmDriver"},
    {"lbMccQM2iqc", "sceGnmSqttGetTraceCounter", "libSceGnmDriver"},
    {"DYAC6JUeZvM", "sceGnmSqttGetTraceWptr", "libSceGnmDriver"},
    {"pS2tjBxzJr4", "sceGnmSqttGetWrapCounts", "libSceGnmDriver"},
    {"rXV8az6X+fM", "sceGnmSqttGetWrapCounts2", "libSceGnmDriver"},
    {"ARS+TNLopyk", "sceGnmSqttGetWritebackLabels", "libSceGnmDriver"},
    {"X6yCBYPP7HA", "sceGnmSqttInit", "libSceGnmDriver"},
    {"2IJhUyK8moE", "sceGnmSqttSelectMode", "libSceGnmDriver"},
    {"QA5h6Gh3r60", "sceGnmSqttSelectTarget", "libSceGnmDriver"},
    {"F5XJY1XHa3Y", "sceGnmSqttSelectTokens", "libSceGnmDriver"},
    {"wJtaTpNZfH4", "sceGnmSqttSetCuPerfMask", "libSceGnmDriver"},
    {"kY4dsQh+SH4", "sceGnmSqttSetDceEventWrite", "libSceGnmDriver"},
    {"7XRH1CIfNpI", "sceGnmSqttSetHiWater", "libSceGnmDriver"},
    {"05YzC2r3hHo", "sceGnmSqttSetTraceBuffer2", "libSceGnmDriver"},
    {"ASUric-2EnI", "sceGnmSqttSetTraceBuffers", "libSceGnmDriver"},
    {"gPxYzPp2wlo", "sceGnmSqttSetUserData", "libSceGnmDriver"},
    {"d-YcZX7SIQA", "sceGnmSqttSetUserdataTimer", "libSceGnmDriver"},
    {"ru8cb4he6O8", "sceGnmSqttStartTrace", "libSceGnmDriver"},
    {"gVuGo1nBnG8", "sceGnmSqttStopTrace", "libSceGnmDriver"},
    {"OpyolX6RwS0", "sceGnmSqttSwitchTraceBuffer", "libSceGnmDriver"},
    {"dl5u5eGBgNk", "sceGnmSqttSwitchTraceBuffer2", "libSceGnmDriver"},
    {"QLzOwOF0t+A", "sceGnmSqttWaitForEvent", "libSceGnmDriver"},
    {"xbxNatawohc", "sceGnmSubmitAndFlipCommandBuffers", "libSceGnmDriver"},
    {"Ga6r7H6Y0RI", "sceGnmSubmitAndFlipCommandBuffersForWorkload", "libSceGnmDriver"},
    {"zwY0YV91TTI", "sceGnmSubmitCommandBuffers", "libSceGnmDriver"},
    {"jRcI8VcgTz4", "sceGnmSubmitCommandBuffersForWorkload", "libSceGnmDriver"},
    {"yvZ73uQUqrk", "sceGnmSubmitDone", "libSceGnmDriver"},
    {"ArSg-TGinhk", "sceGnmUnmapComputeQueue", "libSceGnmDriver"},
    {"yhFCnaz5daw", "sceGnmUnregisterAllResourcesForOwner", "libSceGnmDriver"},
    {"fhKwCVVj9nk", "sceGnmUnregisterOwnerAndResources", "libSceGnmDriver"},
    {"k8EXkhIP+lM", "sceGnmUnregisterResource", "libSceGnmDriver"},
    {"nLM2i2+65hA", "sceGnmUpdateGsShader", "libSceGnmDriver"},
    {"GNlx+y7xPdE", "sceGnmUpdateHsShader", "libSceGnmDriver"},
    {"4MgRw-bVNQU", "sceGnmUpdatePsShader", "libSceGnmDriver"},
    {"mLVL7N7BVBg", "sceGnmUpdatePsShader350", "libSceGnmDriver"},
    {"V31V01UiScY", "sceGnmUpdateVsShader", "libSceGnmDriver"},
    {"iCO804ZgzdA", "sceGnmValidateCommandBuffers", "libSceGnmDriver"},
    {"SXw4dZEkgpA", "sceGnmValidateDisableDiagnostics", "libSceGnmDriver"},
    {"BgM3t3LvcNk", "sceGnmValidateDisableDiagnostics2", "libSceGnmDriver"},
    {"qGP74T5OWJc", "sceGnmValidateDispatchCommandBuffers", "libSceGnmDriver"},
    {"hsZPf1lON7E", "sceGnmValidateDrawCommandBuffers", "libSceGnmDriver"},
    {"RX7XCNSaL6I", "sceGnmValidateGetDiagnosticInfo", "libSceGnmDriver"},
    {"5SHGNwLXBV4", "sceGnmValidateGetDiagnostics", "libSceGnmDriver"},
    {"HzMN7ANqYEc", "sceGnmValidateGetVersion", "libSceGnmDriver"},
    {"rTIV11nMQuM", "sceGnmValidateOnSubmitEnabled", "libSceGnmDriver"},
    {"MBMa6EFu4Ko", "sceGnmValidateResetState", "libSceGnmDriver"},
    {"Q7t4VEYLafI", "sceGnmValidationRegisterMemoryCheckCallback", "libSceGnmDriver"},
    {"xeTLfxVIQO4", "sceRazorCaptureCommandBuffersOnlyImmediate", "libSceGnmDriver"},
    {"9thMn+uB1is", "sceRazorCaptureCommandBuffersOnlySinceLastFlip", "libSceGnmDriver"},
    {"u9YKpRRHe-M", "sceRazorCaptureImmediate", "libSceGnmDriver"},
    {"4UFagYlfuAM", "sceRazorCaptureSinceLastFlip", "libSceGnmDriver"},
    {"f33OrruQYbM", "sceRazorIsLoaded", "libSceGnmDriver"},
    {nullptr, "Func_8A1C6B6ECA122967", "libSceGnmDriver"},
    {nullptr, "Func_E6E7409BEE9BA158", "libSceGnmDriver"},
    {nullptr, "Func_C040F8657085253D", "libSceGnmDriver"},
    {nullptr, "Func_15ADF1EF938E2D10", "libSceGnmDriver"},
    {nullptr, "Func_063D065A2D6359C3", "libSceGnmDriver"},
    {nullptr, "Func_0CABACAFB258429D", "libSceGnmDriver"},
    {nullptr, "Func_150CF336FC2E99A3", "libSceGnmDriver"},
    {nullptr, "Func_17CA687F9EE52D49", "libSceGnmDriver"},
    {nullptr, "Func_1870B89F759C6B45", "libSceGnmDriver"},
    {nullptr, "Func_26F9029EF68A955E", "libSceGnmDriver"},
    {nullptr, "Func_301E3DBBAB092DB0", "libSceGnmDriver"},
    {nullptr, "Func_30BAFE172AF17FEF", "libSceGnmDriver"},
    {nullptr, "Func_3E6A3E8203D95317", "libSceGnmDriver"},
    {nullptr, "Func_40FEEF0C6534C434", "libSceGnmDriver"},
    {nullptr, "Func_416B9079DE4CBACE", "libSceGnmDriver"},
    {nullptr, "Func_4774D83BB4DDBF9A", "libSceGnmDriver"},
    {nullptr, "Func_50678F1CCEEB9A00", "libSceGnmDriver"},
    {nullptr, "Func_54A2EC5FA4C62413", "libSceGnmDriver"},
    {nullptr, "Func_5A9C52C83138AE6B", "libSceGnmDriver"},
    {nullptr, "Func_5D22193A31EA1142", "libSceGnmDriver"},
    {nullptr, "Func_725A36DEBB60948D", "libSceGnmDriver"},
    {nullptr, "Func_8021A502FA61B9BB", "libSceGnmDriver"},
    {nullptr, "Func_9D002FE0FA40F0E6", "libSceGnmDriver"},
    {nullptr, "Func_9D297F36A7028B71", "libSceGnmDriver"},
    {nullptr, "Func_A2D7EC7A7BCF79B3", "libSceGnmDriver"},
    {nullptr, "Func_AA12A3CB8990854A", "libSceGnmDriver"},
    {nullptr, "Func_ADC8DDC005020BC6", "libSceGnmDriver"},
    {nullptr, "Func_B0A8688B679CB42D", "libSceGnmDriver"},
    {nullptr, "Func_B489020B5157A5FF", "libSceGnmDriver"},
    {nullptr, "Func_BADE7B4C199140DD", "libSceGnmDriver"},
    {nullptr, "Func_D1511B9DCFFB3DD9", "libSceGnmDriver"},
    {nullptr, "Func_D53446649B02E58E", "libSceGnmDriver"},
    {nullptr, "Func_D8B6E8E28E1EF0A3", "libSceGnmDriver"},
    {nullptr, "Func_D93D733A19DD7454", "libSceGnmDriver"},
    {nullptr, "Func_DE995443BC2A8317", "libSceGnmDriver"},
    {nullptr, "Func_DF6E9528150C23FF", "libSceGnmDriver"},
    {nullptr, "Func_ECB4C6BA41FE3350", "libSceGnmDriver"},
    {"dqPBvjFVpTA", "sceGnmDebugModuleReset", "libSceGnmDebugModuleReset"},
    {"RNPAItiMLIg", "sceGnmDebugReset", "libSceGnmDebugReset"},
    {"xMMot887QXE", "Func_C4C328B7CF3B4171", "libSceGnmDebugReset"},
    {"pF1HQjbmQJ0", "sceGnmDrawInitToDefaultContextStateInternalCommand", "libSceGnmDriverCompat"},
    {"jajhf-Gi3AI", "sceGnmDrawInitToDefaultContextStateInternalSize", "libSceGnmDriverCompat"},
    {"vbcR4Ken6AA", "sceGnmFindResources", "libSceGnmDriverResourceRegistration"},
    {"eLQbNsKeTkU", "sceGnmGetResourceRegistrationBuffers", "libSceGnmDriverResourceRegistration"},
    {"j6mSQs3UgaY", "sceGnmRegisterOwnerForSystem", "libSceGnmDriverResourceRegistration"},
    {"HEOIaxbuVTA", "Func_1C43886B16EE5530", "libSceGnmDriverResourceRegistration"},
    {"gQNwGezNDgE", "Func_81037019ECCD0E01", "libSceGnmDriverResourceRegistration"},
    {"v7QcBXR48L8", "Func_BFB41C057478F0BF", "libSceGnmDriverResourceRegistration"},
    {"5R1E24FRI4w", "Func_E51D44DB8151238C", "libSceGnmDriverResourceRegistration"},
    {"+RaJBCVJZVM", "Func_F916890425496553", "libSceGnmDriverResourceRegistration"},
    {"Fwvh++m9IQI", "sceGnmGetGpuCoreClockFrequency", "libSceGnmGetGpuCoreClockFrequency"},
    {"R3TYO7Tdv5o", "Func_4774D83BB4DDBF9A", "libSceGnmWaitFreeSubmit"},
    {"ut57TBmRQN0", "Func_BADE7B4C199140DD", "libSceGnmWaitFreeSubmit"},
};
// clang-format on
static_assert(std::size(Records) == DriverRecordCount);

// One pair for building the name map. The pairs are listed separately from the records because a
// record may share its function with another: sceGnmGetGpuCoreClockFrequency has two records,
// under two libraries, but needs a single entry here.
struct NamedFunction {
    // The key that a record's name must match character for character, case included. It is a view
    // and owns no text, so what it points to must outlive the map that copies it; the macro below
    // meets this by giving it a string literal.
    std::string_view name;
    // The host function's address with its type erased, so that functions of different signatures
    // fit in one table. Nothing from here on can check parameters or the return type: a changed
    // signature still compiles here, and it must keep agreeing with what the game passes.
    void* function;
};

// Makes the key and the address from one token, so the two cannot drift apart: renaming a function
// in its header forces the entry here to change, and the key changes with it. The record's name in
// the table above is a separate string and must then be changed by hand. The key is the bare token
// without its namespace, as the records spell it. An overloaded function cannot be listed, since
// taking its address this way would be ambiguous.
#define ZQ_DRIVER_FUNCTION(name) NamedFunction{#name, reinterpret_cast<void*>(&name)}

// The functions with bodies of their own; every other record binds a row of the unimplemented
// table.
const NamedFunction ImplementedFunctions[] = {
    ZQ_DRIVER_FUNCTION(Func_15ADF1EF938E2D10),
    ZQ_DRIVER_FUNCTION(Func_8A1C6B6ECA122967),
    ZQ_DRIVER_FUNCTION(Func_C040F8657085253D),
    ZQ_DRIVER_FUNCTION(Func_E6E7409BEE9BA158),
    ZQ_DRIVER_FUNCTION(sceGnmAddEqEvent),
    ZQ_DRIVER_FUNCTION(sceGnmAreSubmitsAllowed),
    ZQ_DRIVER_FUNCTION(sceGnmComputeWaitOnAddress),
    ZQ_DRIVER_FUNCTION(sceGnmDeleteEqEvent),
    ZQ_DRIVER_FUNCTION(sceGnmDingDong),
    ZQ_DRIVER_FUNCTION(sceGnmDingDongForWorkload),
    ZQ_DRIVER_FUNCTION(sceGnmDispatchDirect),
    ZQ_DRIVER_FUNCTION(sceGnmDispatchIndirect),
    ZQ_DRIVER_FUNCTION(sceGnmDispatchInitDefaultHardwareState),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndex),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndexAuto),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndexIndirect),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndexIndirectCountMulti),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndexIndirectMulti),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndexMultiInstanced),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndexOffset),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndirect),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndirectCountMulti),
    ZQ_DRIVER_FUNCTION(sceGnmDrawIndirectMulti),
    ZQ_DRIVER_FUNCTION(sceGnmDrawInitDefaultHardwareState),
    ZQ_DRIVER_FUNCTION(sceGnmDrawInitDefaultHardwareState175),
    ZQ_DRIVER_FUNCTION(sceGnmDrawInitDefaultHardwareState200),
    ZQ_DRIVER_FUNCTION(sceGnmDrawInitDefaultHardwareState350),
    ZQ_DRIVER_FUNCTION(sceGnmDrawInitToDefaultContextState),
    ZQ_DRIVER_FUNCTION(sceGnmDrawInitToDefaultContextState400),
    ZQ_DRIVER_FUNCTION(sceGnmDrawInitToDefaultContextStateInternalCommand),
    ZQ_DRIVER_FUNCTION(sceGnmDrawInitToDefaultContextStateInternalSize),
    ZQ_DRIVER_FUNCTION(sceGnmGetEqEventType),
    ZQ_DRIVER_FUNCTION(sceGnmGetGpuCoreClockFrequency),
    ZQ_DRIVER_FUNCTION(sceGnmGetTheTessellationFactorRingBufferBaseAddress),
    ZQ_DRIVER_FUNCTION(sceGnmInsertDingDongMarker),
    ZQ_DRIVER_FUNCTION(sceGnmInsertPopMarker),
    ZQ_DRIVER_FUNCTION(sceGnmInsertPushColorMarker),
    ZQ_DRIVER_FUNCTION(sceGnmInsertPushMarker),
    ZQ_DRIVER_FUNCTION(sceGnmInsertSetMarker),
    ZQ_DRIVER_FUNCTION(sceGnmInsertWaitFlipDone),
    ZQ_DRIVER_FUNCTION(sceGnmMapComputeQueue),
    ZQ_DRIVER_FUNCTION(sceGnmMapComputeQueueWithPriority),
    ZQ_DRIVER_FUNCTION(sceGnmResetVgtControl),
    ZQ_DRIVER_FUNCTION(sceGnmSetCsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSetCsShaderWithModifier),
    ZQ_DRIVER_FUNCTION(sceGnmSetEmbeddedPsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSetEmbeddedVsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSetEsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSetGsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSetHsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSetLsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSetPsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSetPsShader350),
    ZQ_DRIVER_FUNCTION(sceGnmSetVgtControl),
    ZQ_DRIVER_FUNCTION(sceGnmSetVsShader),
    ZQ_DRIVER_FUNCTION(sceGnmSubmitAndFlipCommandBuffers),
    ZQ_DRIVER_FUNCTION(sceGnmSubmitAndFlipCommandBuffersForWorkload),
    ZQ_DRIVER_FUNCTION(sceGnmSubmitCommandBuffers),
    ZQ_DRIVER_FUNCTION(sceGnmSubmitCommandBuffersForWorkload),
    ZQ_DRIVER_FUNCTION(sceGnmSubmitDone),
    ZQ_DRIVER_FUNCTION(sceGnmUnmapComputeQueue),
    ZQ_DRIVER_FUNCTION(sceGnmUpdateGsShader),
    ZQ_DRIVER_FUNCTION(sceGnmUpdateHsShader),
    ZQ_DRIVER_FUNCTION(sceGnmUpdatePsShader),
    ZQ_DRIVER_FUNCTION(sceGnmUpdatePsShader350),
    ZQ_DRIVER_FUNCTION(sceGnmUpdateVsShader),
};

#undef ZQ_DRIVER_FUNCTION

// Gives the lookup table shared by all callers of DriverRecordFunction. The reference stays valid
// for the rest of the program's run, and the map is const, so calls after the first only read it.
// The keys carry no library or NID, which is why records of different libraries with one name end
// up at the same function.
const std::unordered_map<std::string_view, void*>& FunctionsByName() {
    // A local static is built when control first reaches it, and the language makes other threads
    // wait until that is done. Building it here and not at namespace scope also means that
    // UnimplementedFunctions() is called at the first lookup, without relying on the order in
    // which source files initialise their globals. Filling the map in a lambda lets the finished
    // object be const.
    static const std::unordered_map<std::string_view, void*> functions = [] {
        std::unordered_map<std::string_view, void*> map;
        for (const NamedFunction& f : ImplementedFunctions) {
            // These go in first because emplace keeps an existing key. A name that is also in the
            // unimplemented table therefore stays bound to the body listed here. Swapping the two
            // loops would reverse that and bind the unimplemented row instead, with no error to
            // show it.
            map.emplace(f.name, f.function);
        }
        // Supplies the names that have no entry above. sceGnmDrawOpaqueAuto, for example, has a
        // record but is absent from ImplementedFunctions, so its function has to come from here.
        // When a function gets a real body, adding it to ImplementedFunctions is enough to switch
        // the binding, whether or not its row here is removed.
        for (const UnimplementedFunction& f : UnimplementedFunctions()) {
            // Does nothing when the name is already in the map. As above, the key only views the
            // row's name, so the text behind it has to stay alive and unchanged for as long as the
            // map is used.
            map.emplace(f.name, f.function);
        }
        return map;
    }();
    return functions;
}

// Marks names that hold their NID's value as hexadecimal digits right after these five characters.
// DriverRecordNid uses both the text and its length, so the digits must follow with nothing
// between.
constexpr std::string_view NidOnlyPrefix = "Func_";

} // namespace

// Hands out a view of the constant table itself, with no copy. It stays valid for the whole run,
// its elements cannot be changed through it, and its order is the one registration uses. The
// records come as written, so a null nid is still null here; callers that need the real NID must
// go through DriverRecordNid.
std::span<const DriverRecord> DriverRecords() {
    return Records;
}

// Tries three sources in a fixed order: the record's own NID, the digits of a "Func_" name, then
// the hash of the name. The result is a new string owned by the caller, since two of the three
// sources compute it and have no lasting text to point to. The record's name must not be null
// unless the record holds a NID.
std::string DriverRecordNid(const DriverRecord& record) {
    // The held NID wins and is returned as written, without being compared with the name. A row
    // made by copying another must therefore get its own NID or nullptr, or it would register
    // under the NID of the row it was copied from. Records with a "Func_" name in the six further
    // libraries hold theirs and so leave here, before the prefix is looked at.
    if (record.nid != nullptr) {
        return record.nid;
    }
    const std::string_view name = record.name;
    // Has to come before the hash. These names carry the value itself, so hashing the text
    // "Func_..." would produce a NID that has nothing to do with that value, and a game's import
    // of it would not be matched.
    if (name.starts_with(NidOnlyPrefix)) {
        // For "Func_8A1C6B6ECA122967", dropping five characters leaves "8A1C6B6ECA122967", which
        // base 16 reads as 0x8A1C6B6ECA122967. Sixteen digits fill 64 bits exactly and this value
        // has its top bit set, so the parse must be unsigned and 64 bits wide. A value that needs
        // more bits makes stoull throw std::out_of_range, and a name without a leading hex digit
        // after the prefix makes it throw std::invalid_argument. The std::string is needed because
        // stoull does not accept a view.
        return Common::NidFromValue(std::stoull(std::string{name.substr(NidOnlyPrefix.size())},
                                                nullptr, 16));
    }
    // Reached by ordinary names whose record has a null NID, such as sceGnmGetLastWaitedAddress
    // and sceGnmSqttFinishTrace. The hash depends on the exact spelling, so a typo in such a name
    // changes the NID as well as the function lookup.
    return Common::NidFromName(name);
}

// Looks only at the record's name; its NID and library play no part. The two records of
// Func_4774D83BB4DDBF9A, one in the driver library and one in libSceGnmWaitFreeSubmit, thus give
// the same pointer. The first call also builds the map.
void* DriverRecordFunction(const DriverRecord& record) {
    const auto& functions = FunctionsByName();
    // The name is converted to a view for the search, so the text is compared and not the pointer;
    // it must not be null. Case counts here although it does not when the digits of a "Func_" name
    // are parsed: lower-case digits would give the same NID but find no function.
    const auto it = functions.find(record.name);
    // Must hold before the iterator is used below, since end() has no element to read. It fails
    // when a record is added without an entry in ImplementedFunctions or a row in the
    // unimplemented table under the same name. Registration looks up every record, so such an
    // omission shows at startup and not when a game first calls the function.
    ASSERT_MSG(it != functions.end(), "graphics-driver record without a function: {}",
               record.name);
    return it->second;
}

// Makes one AddHleSymbol call per table row, in table order, including rows that repeat a name or
// a NID: "Fwvh++m9IQI" is added twice, under two different libraries. Nothing here remembers an
// earlier run, so a second call would pass all the rows again.
void RegisterGnmDriverFunctions() {
    for (const DriverRecord& record : Records) {
        // The NID string is a temporary that lives until the end of this statement, so the pointer
        // from c_str() is good only during the call, while the library and module names are
        // literals that last. Both the NID and the function are worked out before AddHleSymbol is
        // entered, so a record that fails its lookup is not added, though the ones before it
        // already are.
        AddHleSymbol(DriverRecordNid(record).c_str(), record.library, DriverModule,
                     DriverRecordFunction(record));
    }
}

} // namespace Libraries::GnmDriver
