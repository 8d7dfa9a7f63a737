#pragma once

// The GPU layer's record of the game it serves, filled once from the game's param.sfo values when
// the GPU layer starts and only read afterwards.

#include <string>
#include <string_view>

#include "common/types.h"

namespace Common {

class ElfInfo {
public:
    /// The process's record, created empty (not initialised) on the first call; never fails. The
    /// first call and the filling happen on the main thread before other threads read it.
    static ElfInfo& Instance();

    /// The accessors. Each reads the record only once it is filled: an unfilled record is a broken
    /// invariant of the GPU layer and ends the process through the GPU assertion stop (status
    /// 23), naming the accessor.
    std::string_view GameSerial() const;
    std::string_view Title() const;
    /// Empty: the GPU layer's start-up parameters carry no application version.
    std::string_view AppVer() const;
    u32 GetPSFAttributes() const;

    bool initialized = false;
    /// The title identifier; "UNKNOWN" when the runtime passed none.
    std::string game_serial;
    std::string title;
    std::string app_version;
    u32 sdk_version = 0;
    u32 psf_attributes = 0;
};

} // namespace Common
