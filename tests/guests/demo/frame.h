// The demo's frames apart from the console calls: the layout of its GPU memory, the shaders and
// textures placed there once, and each frame's vertex data and command buffer. The guest (demo.c)
// runs them on its mapping of direct memory; a host test runs them on its guest window and draws
// the frame with the real command processor and rasterizer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DemoMemorySize = 16 << 20,  ///< GPU-visible memory the demo needs, at a 2 MiB boundary
    DemoDisplayBytes = 4 << 20, ///< one 1280x720 display buffer, with room for the tiling's padding
    DemoMaxRepeatedDraws = 1000,
    DemoMaxNewPipelines = 16,
    DemoFirstNewPipelineFrame = 20, ///< the frame that meets the first new pipeline
    DemoNewPipelineEvery = 6,       ///< frames between two new pipelines
};

/// Every frame from now on draws its coloured triangles `count` more times (0 to
/// DemoMaxRepeatedDraws; 0 at start): the same picture, with more buffer requests.
void DemoSetRepeatedDraws(int count);

/// The run meets `count` new pipelines (0 to DemoMaxNewPipelines; 0 at start): from frame
/// DemoFirstNewPipelineFrame on, every DemoNewPipelineEvery frames one more copy of the colour
/// pixel shader (a shader of its own, under a hash of its own) draws the coloured triangles again
/// over themselves, and goes on doing so every frame: the same picture, one new pipeline at a time.
/// Call before DemoPlaceResources, which places the copies.
void DemoSetNewPipelines(int count);

/// Places the shaders and both textures in `memory` (DemoMemorySize bytes; the Thin1DThin texture
/// is tiled here on the CPU).
void DemoPlaceResources(unsigned char* memory);

/// Display buffer `buffer` (0 or 1) in `memory`.
unsigned char* DemoDisplayBuffer(unsigned char* memory, int buffer);

/// Writes frame `frame` into the slot of display buffer `buffer`: its vertex data, and a command
/// buffer that draws the frame into that display buffer with clear colour `clear_colour` and ends
/// with the flip placeholder. Returns the command buffer and stores its size in bytes in `size`.
unsigned int* DemoWriteFrame(unsigned char* memory, int frame, int buffer,
                             unsigned int clear_colour, unsigned int* size);

#ifdef __cplusplus
}
#endif
