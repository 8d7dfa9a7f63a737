#include "common/elf_info.h"

#include "common/assert.h"

namespace Common {

ElfInfo& ElfInfo::Instance() {
    static ElfInfo info;
    return info;
}

std::string_view GameSerial(bool initialized) {
    if (!initialized) [[unlikely]] {
        // The record's readers all stop with this one site, so the log names it rather than the
        // caller.
        if (Log::GetGpuLogLevel() <= Log::Critical) {
            Log::WriteGpuLogLine(5, "Debug", Log::Critical, "common/elf_info", 107, "GameSerial",
                                 "Assertion Failed!");
        }
        GpuAssertFail();
    }
    return ElfInfo::Instance().game_serial;
}

} // namespace Common
