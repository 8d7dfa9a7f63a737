#pragma once

// What the lookup tests on the device share: a record writer that keeps what the lookups wrote,
// and guest shaders placed with their binary-info block. Test tree only.

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "core/memory/memory_test_util.h"

#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace LookupTest {

class RecordedCompiles : public Vulkan::CacheRecordWriter {
public:
    void WriteShaderMeta(const Shader::StageSpecialization&, u64, u64) override {}
    void WriteSpirv(Shader::HwStage, u64, u64, std::span<const u32> words) override {
        spirv.emplace_back(words.begin(), words.end());
    }
    void WriteComputeKey(u64 key) override { compute_keys.push_back(key); }
    void WriteGraphicsKey(const Vulkan::GraphicsPipelineKey& key, u64 key_hash,
                          const Vulkan::GraphicsPipelineSavedState&) override {
        graphics_keys.push_back({key, key_hash});
    }

    struct GraphicsKeyRecord {
        Vulkan::GraphicsPipelineKey key;
        u64 hash;
    };
    std::vector<std::vector<u32>> spirv;
    std::vector<u64> compute_keys;
    std::vector<GraphicsKeyRecord> graphics_keys;
};

/// Guest memory for a suite: its placement window of `window_size` bytes, and a fresh user
/// directory under TMPDIR for the process (compilation looks up patch modules there).
inline void SetUpGuestSuite(u64 window_size, u64& window) {
    static const TestSupport::TempDir user_dir;
    ASSERT_FALSE(user_dir.Path().empty());
    setenv("ZQ_GPU_USER_DIR", user_dir.Path().c_str(), 1);
    ASSERT_TRUE(Common::InitUserPaths());
    window = MemoryTest::FreeRange(window_size);
    Core::MemoryManager::Instance().SetPlacementWindowForTests(window, window + window_size);
}

/// Guest memory for a test: `mapped` bytes of flexible memory at the window's start.
inline void MapGuest(u64 window, u64 mapped) {
    Core::MemoryManager::Instance().ResetForTests();
    u64 address = window;
    ASSERT_EQ(
        Core::MemoryManager::Instance().MapFlexible(&address, mapped, 0x3, GuestMemory::MapFixed),
        0);
}

/// Copies `code` to `guest` and puts the binary-info block ("OrbShdr", the code's length and
/// `hash`) right after it.
inline void PlaceShader(u32* guest, const std::vector<u32>& code, u64 hash) {
    std::memcpy(guest, code.data(), code.size() * 4);
    u32* block = guest + code.size();
    block[0] = 0x5362724F; // "OrbShdr"
    block[1] = 0x00726468;
    block[2] = static_cast<u32>(code.size() * 4) << 8;
    block[3] = 0;
    std::memcpy(block + 4, &hash, sizeof(hash));
}

} // namespace LookupTest
