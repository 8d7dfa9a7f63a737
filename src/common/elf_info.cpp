#include "common/elf_info.h"

#include "common/assert.h"

namespace Common {

ElfInfo& ElfInfo::Instance() {
    static ElfInfo info;
    return info;
}

namespace {

void RequireFilled(bool initialized, const char* accessor) {
    if (!initialized) [[unlikely]] {
        // The record's readers all stop at this one site, so the log names the accessor rather
        // than its caller.
        if (Log::GetGpuLogLevel() <= Log::Critical) {
            Log::WriteGpuLogLine(5, "Debug", Log::Critical, "common/elf_info", 107, accessor,
                                 "Assertion Failed!");
        }
        GpuAssertFail();
    }
}

} // namespace

std::string_view ElfInfo::GameSerial() const {
    RequireFilled(initialized, "GameSerial");
    return game_serial;
}

std::string_view ElfInfo::Title() const {
    RequireFilled(initialized, "Title");
    return title;
}

std::string_view ElfInfo::AppVer() const {
    RequireFilled(initialized, "AppVer");
    return app_version;
}

u32 ElfInfo::GetPSFAttributes() const {
    RequireFilled(initialized, "GetPSFAttributes");
    return psf_attributes;
}

} // namespace Common
