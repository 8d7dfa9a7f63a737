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
    ASSERT(user_data_count <= NUM_USER_DATA);
    const u32 count = std::min<u32>(user_data_count, flatbuf_size_dw);
    if (user_data != nullptr) {
        std::copy_n(user_data, count, flatbuf.begin());
    }
    if (srt_walker != nullptr) {
        srt_walker(user_data, flatbuf.data());
    }
}

} // namespace Shader
