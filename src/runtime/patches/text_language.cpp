/*
 * Turns a language keyword into an index and hard-codes that index into the game's code. The
 * keyword becomes a row number of the language table, which is also the value written. The archive
 * check and then the code check come before the first write, so a failure in either leaves both
 * the image and the text-fit switch untouched.
 */
#include "runtime/patches/text_language.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "runtime/patches/game_patching.h"
#include "runtime/patches/text_fit.h"
#include "runtime/runtime_settings.h"

namespace Runtime::Patches {

namespace {

constexpr u32 LanguageChoice = 0x233E34;

struct TextLanguage {
    const char* keyword;
    const char* name;
    const char* archive_code; ///< null: the game's own files hold it
};

// Indexed as the game numbers its languages.
constexpr TextLanguage TextLanguages[] = {
    {"japanese", "Japanese", nullptr},
    {"english", "English", "US"},
    {"french", "French", "FR"},
    {"spanish", "Spanish", "ES"},
    {"german", "German", "DE"},
    {"italian", "Italian", "IT"},
    {"korean", "Korean", "KO"},
    {"traditional_chinese", "Traditional Chinese", nullptr},
    {"simplified_chinese", "Simplified Chinese", nullptr},
};
// Must stay the position of the Korean row; it only selects the hint printed when the archive is
// missing.
constexpr s32 KoreanIndex = 6;

// The language asked for: ZQ_TEXT_LANGUAGE, else the last "text_language=" line of the settings
// file (read as the other runtime settings are); -1 for none.
s32 ChosenTextLanguage() {
    char value[64];
    ReadRuntimeSetting("ZQ_TEXT_LANGUAGE", "text_language", value);
    return value[0] != '\0' ? ParseTextLanguage(value) : -1;
}

bool ArchiveInstalled(const char* app0, const char* code) {
    for (const char* extension : {"CPK", "cpk"}) {
        // A null app0 means the current directory, so French is tried as ./Halcyon_FR.CPK, then
        // ./Halcyon_FR.cpk.
        const std::string path =
            std::string(app0 != nullptr ? app0 : ".") + "/Halcyon_" + code + "." + extension;
        if (std::FILE* const file = std::fopen(path.c_str(), "rb")) {
            std::fclose(file);
            return true;
        }
    }
    return false;
}

} // namespace

s32 ParseTextLanguage(const char* value) {
    while (*value == ' ' || *value == '\t') {
        ++value;
    }
    // The cap of 31 exceeds the longest keyword (19 characters), so a cut-off word still matches
    // nothing.
    const std::size_t length = std::min<std::size_t>(std::strcspn(value, " \t\r\n"), 31);
    for (std::size_t i = 0; i < std::size(TextLanguages); ++i) {
        const char* const keyword = TextLanguages[i].keyword;
        // Equal lengths rule out prefixes: "eng" and "english2" both give -1. Case matters too.
        if (std::strlen(keyword) == length && std::strncmp(value, keyword, length) == 0) {
            return static_cast<s32>(i);
        }
    }
    return -1;
}

void ApplyTextLanguagePatch(const char* app0, const GuestImage& image) {
    const s32 index = ChosenTextLanguage();
    if (index < 0) {
        return;
    }
    const TextLanguage& language = TextLanguages[index];
    if (language.archive_code != nullptr && !ArchiveInstalled(app0, language.archive_code)) {
        std::printf("Text language: %s needs Halcyon_%s.CPK (%s), which is missing; the game's "
                    "default\n",
                    language.name, language.archive_code,
                    index == KoreanIndex ? "from a Korean dump"
                                         : "from the Switch version, in data/languages");
        return;
    }
    // These 17 bytes are the whole computation that leaves the language in edx, and exactly the
    // span overwritten below.
    if (!MatchGameBytes(image, LanguageChoice, "8D48F783C0FDBA0700000083F9030F42D0")) {
        std::printf("Text language: the game differs from v01.04 here; the game's default\n");
        return;
    }
    u8* const choice = image.base + GameOffset(LanguageChoice);
    choice[0] = 0xBA; // mov edx, index
    const u32 value = static_cast<u32>(index);
    std::memcpy(choice + 1, &value, sizeof(value));
    // The mov takes 5 bytes; the other 12 become nops, so no remnant of the old computation can
    // change edx.
    std::memset(choice + 5, 0x90, 12);
    std::printf("Text language: %s\n", language.name);
    // English to Italian; the other languages leave the switch as it was.
    if (index >= 1 && index <= 5) {
        SetTextFitState(TextFitOff);
    }
}

} // namespace Runtime::Patches
