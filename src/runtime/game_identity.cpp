/*
 * Looks up the game's names and attributes in param.sfo under the app0 directory. Lookup results
 * are ignored for the identity, but steer a fallback for the save-data title.
 */
#include "runtime/game_identity.h"

#include <cstring>

#include "runtime/param_sfo.h"

namespace Runtime {

std::string ParamSfoPath(const char* app0) {
    return std::string{app0} + "/sce_sys/param.sfo";
}

void ReadGameIdentity(const char* app0, GameIdentity& identity) {
    const std::string path = ParamSfoPath(app0);
    ReadParamSfoValue(path.c_str(), "TITLE", identity.title, sizeof(identity.title), nullptr);
    ReadParamSfoValue(path.c_str(), "TITLE_ID", identity.title_id, sizeof(identity.title_id),
                      nullptr);
    ReadParamSfoValue(path.c_str(), "ATTRIBUTE", nullptr, 0, &identity.attributes);
}

void ReadSaveDataTitle(const char* app0, char (&title)[16]) {
    const std::string path = ParamSfoPath(app0);
    char value[16] = "";
    // A result of 0 makes TITLE_ID the second choice.
    if (ReadParamSfoValue(path.c_str(), "INSTALL_DIR_SAVEDATA", value, sizeof(value), nullptr) ==
        0) {
        ReadParamSfoValue(path.c_str(), "TITLE_ID", value, sizeof(value), nullptr);
    }
    // If value is still empty, the caller's title stays as it was.
    if (value[0] != '\0') {
        std::memcpy(title, value, sizeof(title));
    }
}

} // namespace Runtime
