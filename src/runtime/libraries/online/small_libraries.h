#pragma once

// Small console libraries with nothing to do on the PC: voice chat, the disc map, the object
// manager, audio input and the core dump. Any thread.

#include "common/types.h"

namespace Libraries::Voice {

constexpr s32 kErrorVoiceInvalidArgument = static_cast<s32>(0x8029000B);

/// Writes the next service handle.
s32 sceVoiceCreatePort(u32* port_id, const void* params);
/// Zeroes the 40-byte information record.
s32 sceVoiceGetPortInfo(u32 port_id, void* info);
/// Never any voice data: the size becomes 0.
s32 sceVoiceReadFromOPort(u32 port_id, void* data, u32* size);

} // namespace Libraries::Voice

namespace Libraries::DiscMap {

constexpr s32 kErrorDiscMapNoFile = static_cast<s32>(0x81100004);

s32 sceDiscMapIsRequestOnHDD();
inline constexpr auto& sceDiscMap_8A828CAEE7EDD5E9 = sceDiscMapIsRequestOnHDD;
/// Writes i32 0 into each of the three outputs that is given.
s32 sceDiscMap_7C980FFB0AA27E7A(const void* first, u64 second, u64 third, s32* out_first,
                                s32* out_second, s32* out_third);

} // namespace Libraries::DiscMap

namespace Libraries::Ulobjmgr {

constexpr s32 kUlobjmgrInvalidArgument = 22;

/// Every object gets id 0; 22 unless all three arguments are non-zero.
s32 _sceUlobjmgrRegisterObject(u64 first, u64 second, s32* id);
s32 _sceUlobjmgrUnregisterObject(u32 id);

} // namespace Libraries::Ulobjmgr

namespace Libraries::AudioIn {

constexpr s32 kErrorAudioInNotSupported = static_cast<s32>(0x80260109);

/// There is no microphone: every call returns 0x80260109.
s32 sceAudioInOpen();
inline constexpr auto& sceAudioInInput = sceAudioInOpen;
inline constexpr auto& sceAudioInClose = sceAudioInOpen;

} // namespace Libraries::AudioIn

namespace Libraries::Coredump {

/// Writes nothing and reports the whole size written.
s32 sceCoredumpWriteUserData(const void* data, u64 size);

} // namespace Libraries::Coredump
