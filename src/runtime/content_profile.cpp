/*
 * Reads the fixed-size content profile and installs its five values in the process-wide object.
 * ReadContentProfile only parses and throws; LoadContentProfile turns failures into an exit and
 * guards against installing too late.
 */
#include "runtime/content_profile.h"

#include <cstdlib>
#include <cstring>

#include "runtime/fatal_stop.h"

namespace Runtime {

namespace {

constexpr char ProfileMagic[8] = {'G', '3', 'C', 'O', 'N', 'T', '0', '1'};

} // namespace

ContentProfile& GetContentProfile() {
    static ContentProfile profile;
    return profile;
}

std::array<s32, 5> ReadContentProfile(std::FILE* file) {
    u8 bytes[ContentProfileSize];
    // The order matters: after a short read the buffer is not compared, and the extra fgetc
    // catches a 29th byte.
    if (std::fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes) || std::fgetc(file) != EOF ||
        std::memcmp(bytes, ProfileMagic, sizeof(ProfileMagic)) != 0) {
        throw ContentProfileError("invalid content profile");
    }
    std::array<s32, 5> values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The values start at offsets 8, 12, 16, 20 and 24. Bytes FE FF FF FF join to 0xFFFFFFFE,
        // which is -2.
        const u8* const at = bytes + 8 + 4 * i;
        values[i] = static_cast<s32>(static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 |
                                     static_cast<u32>(at[2]) << 16 | static_cast<u32>(at[3]) << 24);
    }
    return values;
}

void LoadContentProfile(const char* path) {
    std::FILE* const file = std::fopen(path, "rb");
    if (file == nullptr) {
        FatalStop("cannot open content profile");
    }
    std::array<s32, 5> values;
    try {
        values = ReadContentProfile(file);
    } catch (const ContentProfileError& error) {
        FatalStop(error.what());
    }
    std::fclose(file);
    ContentProfile& profile = GetContentProfile();
    // Tested after parsing, so a malformed file is reported as such even when it is also late.
    if (profile.service_initializations.load() != 0 || profile.service_references.load() != 0) {
        std::fputs("ERROR: invalid or late content profile\n", stderr);
        std::exit(1);
    }
    profile.app_params = values;
    profile.loaded = true;
}

} // namespace Runtime
