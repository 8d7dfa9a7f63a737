#pragma once

// The textures the UI draws besides the game image: the font atlas and the choice screen's
// pictures. The UI side creates a record with its pixels and registers it; the renderer creates
// the GPU texture on its next frame, and destroys it once the record asks for that; only then may
// the UI side unregister and free the record. Dear ImGui names a texture by the record's address.

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/types.h"

namespace Ui {

enum class UiTextureStatus : u8 {
    CreateRequested,  ///< the renderer creates the GPU texture on its next frame
    Ready,            ///< the GPU texture exists and may be drawn
    DestroyRequested, ///< the renderer destroys the GPU texture on its next frame
    Destroyed,        ///< no GPU texture is left; the record may be freed
};

/// One texture: RGBA pixels, 4 bytes each, rows of width * 4 bytes. The status is written by the
/// renderer and read by the UI side; the other fields belong to the UI side and are used under
/// the UI mutex.
struct UiTexture {
    std::atomic<UiTextureStatus> status{UiTextureStatus::CreateRequested};
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;
    /// Set by the UI side when it no longer draws the texture: the renderer's next frame turns it
    /// into a destruction request.
    bool destroy_next_frame = false;
    /// Registrations with the table.
    u32 ref_count = 0;
};

/// The registered textures, in registration order. Under the UI mutex. Each registration holds
/// one reference: Register takes it and Unregister drops it, and the UI side frees a record only
/// when Unregister reports that the last reference went, after the renderer has destroyed its GPU
/// texture.
class UiTextureTable {
public:
    /// Adds the record and takes a reference. A record is registered once.
    void Register(UiTexture* texture) {
        ++texture->ref_count;
        textures.push_back(texture);
    }
    /// Removes one registration of the record and drops its reference. True when that was the
    /// last reference (the caller may free the record); false when others remain or the record
    /// was not registered.
    bool Unregister(UiTexture* texture) {
        const auto it = std::find(textures.begin(), textures.end(), texture);
        if (it == textures.end()) {
            return false;
        }
        textures.erase(it);
        return --texture->ref_count == 0;
    }
    bool Contains(const UiTexture* texture) const {
        return std::find(textures.begin(), textures.end(), texture) != textures.end();
    }
    const std::vector<UiTexture*>& All() const { return textures; }

private:
    std::vector<UiTexture*> textures;
};

} // namespace Ui
