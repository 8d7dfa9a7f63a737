#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/info.h"

namespace Shader {

std::string_view StageShortName(HwStage stage) {
    switch (stage) {
    case HwStage::Fragment:
        return "fs";
    case HwStage::Vertex:
        return "vs";
    case HwStage::Geometry:
        return "gs";
    case HwStage::Export:
        return "es";
    case HwStage::Hull:
        return "hs";
    case HwStage::Local:
        return "ls";
    case HwStage::Compute:
        return "cs";
    }
    UNREACHABLE_MSG("Unknown stage {}", static_cast<u32>(stage));
}

void Info::RefreshFlatBuf() {
    flatbuf.resize(flatbuf_size_dw);
    ASSERT(user_data.size() <= NUM_USER_DATA);
    // A flat buffer smaller than the user data keeps what fits.
    const std::size_t count = std::min<std::size_t>(user_data.size(), flatbuf.size());
    std::copy_n(user_data.begin(), count, flatbuf.begin());
    if (srt_walker != nullptr) {
        srt_walker(user_data.data(), flatbuf.data());
    }
}

} // namespace Shader
