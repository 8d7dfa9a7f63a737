/*
 * Gives small console libraries fixed answers, keeping no state of its own; only voice ports draw
 * a number from the shared service handles.
 */
#include "runtime/libraries/online/small_libraries.h"

#include <cstring>
#include <initializer_list>

#include "runtime/libraries/services/service_state.h"

namespace Libraries::Voice {

s32 sceVoiceCreatePort(u32* port_id, const void*) {
    if (port_id == nullptr) {
        return kErrorVoiceInvalidArgument;
    }
    *port_id = Services::NextServiceHandle();
    return 0;
}

s32 sceVoiceGetPortInfo(u32, void* info) {
    if (info == nullptr) {
        return kErrorVoiceInvalidArgument;
    }
    std::memset(info, 0, 40);
    return 0;
}

s32 sceVoiceReadFromOPort(u32, void*, u32* size) {
    if (size != nullptr) {
        *size = 0;
    }
    return 0;
}

} // namespace Libraries::Voice

namespace Libraries::DiscMap {

s32 sceDiscMapIsRequestOnHDD() {
    return kErrorDiscMapNoFile;
}

s32 sceDiscMap_7C980FFB0AA27E7A(const void*, u64, u64, s32* out_first, s32* out_second,
                                s32* out_third) {
    // Each output is optional, so a null one is skipped and the others are still written.
    for (s32* out : {out_first, out_second, out_third}) {
        if (out != nullptr) {
            *out = 0;
        }
    }
    return 0;
}

} // namespace Libraries::DiscMap

namespace Libraries::Ulobjmgr {

s32 _sceUlobjmgrRegisterObject(u64 first, u64 second, s32* id) {
    if (first == 0 || second == 0 || id == nullptr) {
        return kUlobjmgrInvalidArgument;
    }
    *id = 0;
    return 0;
}

s32 _sceUlobjmgrUnregisterObject(u32 id) {
    // The id 0 that registration gives out lies below 0x4000 and is therefore accepted; 0x4000 and
    // above return 22.
    return id < 0x4000 ? 0 : kUlobjmgrInvalidArgument;
}

} // namespace Libraries::Ulobjmgr

namespace Libraries::AudioIn {

s32 sceAudioInOpen() {
    return kErrorAudioInNotSupported;
}

} // namespace Libraries::AudioIn

namespace Libraries::Coredump {

s32 sceCoredumpWriteUserData(const void*, u64 size) {
    // Only the low 32 bits of the size survive: 0x100000010 is reported as 16, and 0x80000000
    // comes back negative.
    return static_cast<s32>(static_cast<u32>(size));
}

} // namespace Libraries::Coredump
