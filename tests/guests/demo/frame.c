// The demo's frames: memory layout, resources, vertex data and PM4 command buffers (see frame.h).
// Freestanding C: the guest has no C library.
#include "frame.h"

#include "demo_scene.h"
#include "demo_shaders.h"

// The demo's GPU memory, laid out as below.
enum {
    ShaderArea = 8 << 20,
    ShaderSlot = 0x400, // shaders start on 256-byte boundaries
    LinearTextureArea = ShaderArea + 0x10000,
    TiledTextureArea = ShaderArea + 0x20000,
    FrameArea = 9 << 20, // one slot of FrameSlotBytes per display buffer
    FrameSlotBytes = 1 << 20,
    DcbOffset = 0,
    ColouredVertexOffset = 0x40000,
    TexturedVertexOffset = 0x41000,
    FetchTableOffset = 0x42000,
    DemoTiledRows = 768, // the display buffer's rows in Display2DThin: 720 padded to macro tiles
};

enum ShaderIndex { VsBuffer, VsFetch, FetchShader, PsColour, PsTexture, ShaderCount };

static const struct {
    const unsigned int* words;
    unsigned int count;
} shaders[ShaderCount] = {
    [VsBuffer] = {DemoShader_vs_buffer, sizeof(DemoShader_vs_buffer) / 4},
    [VsFetch] = {DemoShader_vs_fetch, sizeof(DemoShader_vs_fetch) / 4},
    [FetchShader] = {DemoShader_fetch, sizeof(DemoShader_fetch) / 4},
    [PsColour] = {DemoShader_ps_colour, sizeof(DemoShader_ps_colour) / 4},
    [PsTexture] = {DemoShader_ps_texture, sizeof(DemoShader_ps_texture) / 4},
};

static unsigned long ShaderAddress(unsigned char* memory, enum ShaderIndex shader) {
    return (unsigned long)(memory + ShaderArea + (unsigned long)shader * ShaderSlot);
}

static int repeated_draws = 0;
static int new_pipelines = 0;

void DemoSetRepeatedDraws(int count) {
    repeated_draws = count < 0 ? 0 : count > DemoMaxRepeatedDraws ? DemoMaxRepeatedDraws : count;
}

void DemoSetNewPipelines(int count) {
    new_pipelines = count < 0 ? 0 : count > DemoMaxNewPipelines ? DemoMaxNewPipelines : count;
}

/// Copy `copy` of the colour pixel shader, in the shader slots after the demo's own.
static unsigned long PixelShaderCopyAddress(unsigned char* memory, int copy) {
    return (unsigned long)(memory + ShaderArea + (unsigned long)(ShaderCount + copy) * ShaderSlot);
}

/// The copies of the colour pixel shader that frame `frame` draws with.
static int NewPipelinesMet(int frame) {
    if (frame < DemoFirstNewPipelineFrame) {
        return 0;
    }
    const int met = 1 + (frame - DemoFirstNewPipelineFrame) / DemoNewPipelineEvery;
    return met < new_pipelines ? met : new_pipelines;
}

// ---- PM4
// ------------------------------------------------------------------------------------------

enum {
    OpNop = 0x10,
    MarkerPush = 0x68750001,
    MarkerPop = 0x68750002,
    MarkerColour = 0x6875000E,
    OpDrawIndexAuto = 0x2D,
    OpSetContextReg = 0x69,
    OpSetShReg = 0x76,
    OpSetUconfigReg = 0x79,
    ContextBase = 0xA000,
    ShBase = 0x2C00,
    UconfigBase = 0xC000,
};

struct Pm4Writer {
    unsigned int* start;
    unsigned int* at;
};

/// A type-3 packet: the header, then `count` body dwords.
static void Pm4Packet(struct Pm4Writer* w, unsigned int opcode, const unsigned int* body,
                      unsigned int count) {
    *w->at++ = 0xC0000000u | (count - 1) << 16 | opcode << 8;
    for (unsigned int i = 0; i < count; ++i) {
        *w->at++ = body[i];
    }
}

/// Consecutive registers from `reg` (a register's dword offset) on: context, SH or uconfig by the
/// register's block.
static void Pm4SetRegs(struct Pm4Writer* w, unsigned int reg, const unsigned int* values,
                       unsigned int count) {
    unsigned int opcode = OpSetContextReg;
    unsigned int base = ContextBase;
    if (reg >= UconfigBase) {
        opcode = OpSetUconfigReg;
        base = UconfigBase;
    } else if (reg < ContextBase) {
        opcode = OpSetShReg;
        base = ShBase;
    }
    *w->at++ = 0xC0000000u | count << 16 | opcode << 8;
    *w->at++ = reg - base;
    for (unsigned int i = 0; i < count; ++i) {
        *w->at++ = values[i];
    }
}

#define SET_REGS(writer, reg, ...)                                                                 \
    do {                                                                                           \
        const unsigned int values_[] = {__VA_ARGS__};                                              \
        Pm4SetRegs((writer), (reg), values_, sizeof(values_) / sizeof(values_[0]));                \
    } while (0)

static void Pm4DrawAuto(struct Pm4Writer* w, unsigned int vertices) {
    const unsigned int body[2] = {vertices, 2 /* auto-generated indices */};
    Pm4Packet(w, OpDrawIndexAuto, body, 2);
}

/// A debug marker as the console's driver writes one: the tag, then the text (at most 15
/// characters) from the third dword on, zero-filled to whole dwords. A colour marker's colour
/// (0xAARRGGBB) follows 8 bytes after the text's terminating zero.
static void Pm4Marker(struct Pm4Writer* w, unsigned int tag, const char* text, int coloured,
                      unsigned int colour) {
    unsigned int body[12] = {tag};
    unsigned char* bytes = (unsigned char*)(body + 1);
    unsigned int length = 0;
    while (text[length] != 0 && length < 15) {
        bytes[length] = (unsigned char)text[length];
        ++length;
    }
    unsigned int count = 1 + (length + 4) / 4;
    if (coloured) {
        // The text starts at packet byte 8: the colour sits at packet byte 17 + length.
        const unsigned int at = 17 + length - 8;
        for (unsigned int i = 0; i < 4; ++i) {
            bytes[at + i] = (unsigned char)(colour >> (8 * i));
        }
        count = (4 + at + 4 + 3) / 4;
    }
    Pm4Packet(w, OpNop, body, count < 5 ? 5 : count);
}

/// The flip placeholder that must end the last command buffer of a submit-and-flip: one NOP over
/// 64 dwords whose first payload dword asks for a plain flip.
static void Pm4FlipPlaceholder(struct Pm4Writer* w) {
    *w->at++ = 0xC03E1000u;
    *w->at++ = 0x68750777u;
    for (int i = 2; i < 64; ++i) {
        *w->at++ = 0;
    }
}

// ---- Scene --------------------------------------------------------------------------------------

static unsigned int FloatBits(float value) {
    union {
        float f;
        unsigned int u;
    } bits = {value};
    return bits.u;
}

/// Clip-space x and y of a pixel position (the viewport maps [-1, 1] onto the screen).
static unsigned int ClipX(int x) {
    return FloatBits((float)x / (DemoWidth / 2) - 1.0f);
}
static unsigned int ClipY(int y) {
    return FloatBits((float)y / (DemoHeight / 2) - 1.0f);
}

/// The motion of scene.py: `speed` pixels a frame, turning back at 0 and at `range`.
static int Offset(int frame, int speed, int range) {
    const int t = (frame * speed) % (2 * range);
    return t < range ? t : 2 * range - t;
}

/// Thin1DThin at 32 bits a texel: 8x8 micro tiles of 256 bytes, row of tiles after row of tiles;
/// inside a tile the texel index interleaves the coordinate bits as x0 y0 x1 y1 x2 y2.
static void TileThin1DThin(unsigned int* tiled, const unsigned int* texels, unsigned int size) {
    for (unsigned int y = 0; y < size; ++y) {
        for (unsigned int x = 0; x < size; ++x) {
            const unsigned int within =
                (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2 | (y & 4) << 3;
            tiled[((y / 8) * (size / 8) + x / 8) * 64 + within] = texels[y * size + x];
        }
    }
}

static void CopyWords(unsigned char* to, const unsigned int* from, unsigned int count) {
    unsigned int* words = (unsigned int*)to;
    for (unsigned int i = 0; i < count; ++i) {
        words[i] = from[i];
    }
}

void DemoPlaceResources(unsigned char* memory) {
    for (int i = 0; i < ShaderCount; ++i) {
        CopyWords((unsigned char*)ShaderAddress(memory, (enum ShaderIndex)i), shaders[i].words,
                  shaders[i].count);
    }
    // The copies differ from the original only in their binary-info block's hash (its dwords 4
    // and 5; the block's dword index is twice the header's literal plus 2), so that each is a
    // shader of its own.
    const unsigned int block = 2 * shaders[PsColour].words[1] + 2;
    for (int copy = 0; copy < new_pipelines; ++copy) {
        unsigned char* at = (unsigned char*)PixelShaderCopyAddress(memory, copy);
        CopyWords(at, shaders[PsColour].words, shaders[PsColour].count);
        ((unsigned int*)at)[block + 4] ^= 0x5A5A0000u + (unsigned int)copy + 1;
    }
    CopyWords(memory + LinearTextureArea, DemoLinearTexels, DemoTextureSize * DemoTextureSize);
    TileThin1DThin((unsigned int*)(memory + TiledTextureArea), DemoTiledTexels, DemoTextureSize);
}

unsigned char* DemoDisplayBuffer(unsigned char* memory, int buffer) {
    return memory + (unsigned long)buffer * DemoDisplayBytes;
}

/// Writes the frame's vertex data into its slot.
static void WriteVertices(unsigned char* slot, int frame, unsigned int clear_colour) {
    // Coloured: the full-screen clear triangle, then the scene's triangles. Six words a vertex:
    // clip-space x and y, linear RGBA.
    unsigned int* v = (unsigned int*)(slot + ColouredVertexOffset);
    static const int clear_corners[3][2] = {{0, 0}, {2 * DemoWidth, 0}, {0, 2 * DemoHeight}};
    for (int i = 0; i < 3; ++i) {
        *v++ = ClipX(clear_corners[i][0]);
        *v++ = ClipY(clear_corners[i][1]);
        for (int c = 0; c < 4; ++c) {
            *v++ = DemoClearColours[clear_colour % DemoClearColourCount][c];
        }
    }
    for (int t = 0; t < DemoTriangleCount; ++t) {
        const struct DemoTriangle* triangle = &DemoTriangles[t];
        const int dx = Offset(frame, triangle->speed[0], triangle->range[0]);
        const int dy = Offset(frame, triangle->speed[1], triangle->range[1]);
        for (int i = 0; i < 3; ++i) {
            *v++ = ClipX(triangle->corners[i][0] + dx);
            *v++ = ClipY(triangle->corners[i][1] + dy);
            for (int c = 0; c < 4; ++c) {
                *v++ = triangle->colours[i][c];
            }
        }
    }
    // Textured: four words a vertex (clip-space x and y, then u and v), three vertices a triangle.
    unsigned int* tv = (unsigned int*)(slot + TexturedVertexOffset);
    for (int t = 0; t < DemoTexturedCount; ++t) {
        const struct DemoTextured* textured = &DemoTexturedTriangles[t];
        const int x = textured->origin[0] + Offset(frame, textured->speed[0], textured->range[0]);
        const int y = textured->origin[1] + Offset(frame, textured->speed[1], textured->range[1]);
        const int corners[3][4] = {
            {x, y, 0, 0}, {x + textured->size, y, 1, 0}, {x, y + textured->size, 0, 1}};
        for (int i = 0; i < 3; ++i) {
            *tv++ = ClipX(corners[i][0]);
            *tv++ = ClipY(corners[i][1]);
            *tv++ = FloatBits((float)corners[i][2]);
            *tv++ = FloatBits((float)corners[i][3]);
        }
    }
}

/// A V# of `records` records of `stride` bytes at `address`; 32-bit float elements of
/// `data_format` (4: one, 11: two components).
static void BufferSharp(unsigned int* sharp, unsigned long address, unsigned int stride,
                        unsigned int records, unsigned int data_format) {
    sharp[0] = (unsigned int)address;
    sharp[1] = (unsigned int)(address >> 32) | stride << 16;
    sharp[2] = records;
    sharp[3] = 0xFAC /* x y z w */ | 7u << 12 /* float */ | data_format << 15;
}

/// Writes the frame's command buffer; returns its size in bytes.
static unsigned int WriteCommands(unsigned char* memory, unsigned char* slot, int frame,
                                  int buffer) {
    struct Pm4Writer writer = {(unsigned int*)(slot + DcbOffset),
                               (unsigned int*)(slot + DcbOffset)};
    struct Pm4Writer* w = &writer;
    const unsigned long target = (unsigned long)DemoDisplayBuffer(memory, buffer);

    // Colour target 0: the display buffer, 8_8_8_8 sRGB, tile mode 10 (Display2DThin); no CMASK
    // or FMASK. Its slice is the tiled surface's, whose rows the tiling pads to whole macro tiles
    // (as the console's address library computes it, and as video out registers the buffer).
    SET_REGS(w, 0xA318, (unsigned int)(target >> 8), DemoWidth / 8 - 1,
             DemoWidth * DemoTiledRows / 64 - 1, 0, 10u << 2 | 6u << 8, 10, 0, 0, 0, 0, 0, 0);
    SET_REGS(w, 0xA08E, 0xF, 0xF);              // CB_TARGET_MASK, CB_SHADER_MASK
    SET_REGS(w, 0xA202, 1u << 4 | 0xCCu << 16); // CB_COLOR_CONTROL: normal, copy
    SET_REGS(w, 0xA1E0, 0);                     // CB_BLEND0_CONTROL: no blending
    SET_REGS(w, 0xA010, 0, 0);                  // DB_Z_INFO, DB_STENCIL_INFO: no depth
    SET_REGS(w, 0xA200, 0);                     // DB_DEPTH_CONTROL
    // Viewport 0 over the screen, z from 0 to 1; the scissors.
    SET_REGS(w, 0xA10F, FloatBits(DemoWidth / 2), FloatBits(DemoWidth / 2),
             FloatBits(DemoHeight / 2), FloatBits(DemoHeight / 2), FloatBits(0.5f),
             FloatBits(0.5f));
    SET_REGS(w, 0xA0B4, FloatBits(0.0f), FloatBits(1.0f)); // PA_SC_VPORT_ZMIN_0, ZMAX_0
    SET_REGS(w, 0xA206, 0x43F);                            // PA_CL_VTE_CNTL
    SET_REGS(w, 0xA204, 1u << 19);                         // PA_CL_CLIP_CNTL: z from 0 to 1
    SET_REGS(w, 0xA205, 0);                                // PA_SU_SC_MODE_CNTL: no culling
    const unsigned int screen = DemoWidth | DemoHeight << 16;
    SET_REGS(w, 0xA00C, 0, screen);        // screen scissor
    SET_REGS(w, 0xA081, 1u << 31, screen); // window scissor, window offset off
    SET_REGS(w, 0xA090, 0, screen);        // generic scissor
    SET_REGS(w, 0xA094, 0, screen);        // viewport 0 scissor
    // One parameter from the vertex shader to the pixel shader, interpolated at the centre.
    SET_REGS(w, 0xA1B1, 0);    // SPI_VS_OUT_CONFIG: one parameter
    SET_REGS(w, 0xA1C3, 4);    // SPI_SHADER_POS_FORMAT: four components
    SET_REGS(w, 0xA191, 0);    // SPI_PS_INPUT_CNTL_0
    SET_REGS(w, 0xA1B3, 2, 2); // SPI_PS_INPUT_ENA, ADDR: PERSP_CENTER
    SET_REGS(w, 0xA1B6, 1);    // SPI_PS_IN_CONTROL: one parameter
    SET_REGS(w, 0xA1C4, 0, 9); // SPI_SHADER_Z_FORMAT, COL_FORMAT: 32_ABGR
    SET_REGS(w, 0xC242, 4);    // VGT_PRIMITIVE_TYPE: triangle list

    // The clear, then the coloured triangles: the buffer-reading vertex shader with its V# as
    // user data, the colour pixel shader.
    const unsigned long ps_colour = ShaderAddress(memory, PsColour);
    SET_REGS(w, 0x2C08, (unsigned int)(ps_colour >> 8), (unsigned int)(ps_colour >> 40),
             1 | 1u << 6, 0);
    const unsigned long vs_buffer = ShaderAddress(memory, VsBuffer);
    SET_REGS(w, 0x2C48, (unsigned int)(vs_buffer >> 8), (unsigned int)(vs_buffer >> 40),
             2 | 1u << 6, 4u << 1);
    unsigned int sharp[4];
    const unsigned long coloured = (unsigned long)(slot + ColouredVertexOffset);
    BufferSharp(sharp, coloured, 24, 3, 4);
    SET_REGS(w, 0x2C4C, sharp[0], sharp[1], sharp[2], sharp[3]);
    Pm4DrawAuto(w, 3);
    BufferSharp(sharp, coloured + 3 * 24, 24, 3 * DemoTriangleCount, 4);
    SET_REGS(w, 0x2C4C, sharp[0], sharp[1], sharp[2], sharp[3]);
    Pm4DrawAuto(w, 3 * DemoTriangleCount);
    // The repeats draw the same triangles again over themselves, each with a V# of its own over
    // the same vertices (one buffer request each): the same pixels.
    for (int r = 0; r < repeated_draws; ++r) {
        SET_REGS(w, 0x2C4C, sharp[0], sharp[1], sharp[2], sharp[3]);
        Pm4DrawAuto(w, 3 * DemoTriangleCount);
    }
    // The new pipelines met so far: the coloured triangles once more with each copy of the pixel
    // shader, the same pixels again.
    for (int copy = 0; copy < NewPipelinesMet(frame); ++copy) {
        const unsigned long ps_copy = PixelShaderCopyAddress(memory, copy);
        SET_REGS(w, 0x2C08, (unsigned int)(ps_copy >> 8), (unsigned int)(ps_copy >> 40),
                 1 | 1u << 6, 0);
        Pm4DrawAuto(w, 3 * DemoTriangleCount);
    }

    // The textured triangles: the fetch-shader vertex shader (fetch shader address and V# table
    // as user data) and the texture pixel shader (T# and S# as user data).
    const unsigned long ps_texture = ShaderAddress(memory, PsTexture);
    SET_REGS(w, 0x2C08, (unsigned int)(ps_texture >> 8), (unsigned int)(ps_texture >> 40),
             1 | 1u << 6, 12u << 1);
    const unsigned long vs_fetch = ShaderAddress(memory, VsFetch);
    SET_REGS(w, 0x2C48, (unsigned int)(vs_fetch >> 8), (unsigned int)(vs_fetch >> 40), 2 | 2u << 6,
             4u << 1);
    // The textured triangles in a labelled region with a coloured label inside (debug labels
    // when the GPU's markers are on; ignored otherwise).
    Pm4Marker(w, MarkerPush, "demo textured", 0, 0);
    Pm4Marker(w, MarkerColour, "demo colour", 1, 0xFF20A040u);
    for (int t = 0; t < DemoTexturedCount; ++t) {
        const unsigned long vertices = (unsigned long)(slot + TexturedVertexOffset) + t * 48ul;
        unsigned int* table = (unsigned int*)(slot + FetchTableOffset + t * 32);
        BufferSharp(table, vertices, 16, 3, 11);         // position
        BufferSharp(table + 4, vertices + 8, 16, 3, 11); // texture coordinate
        const unsigned long fetch = ShaderAddress(memory, FetchShader);
        SET_REGS(w, 0x2C4C, (unsigned int)fetch, (unsigned int)(fetch >> 32),
                 (unsigned int)(unsigned long)table, (unsigned int)((unsigned long)table >> 32));

        const int tiled = DemoTexturedTriangles[t].texture == DemoTiledTexture;
        const unsigned long texture =
            (unsigned long)(memory + (tiled ? TiledTextureArea : LinearTextureArea)) >> 8;
        const unsigned int size = DemoTextureSize - 1;
        // T#: 2D, 8_8_8_8 (unorm, or sRGB for the tiled one), tile mode 8 (linear) or 13
        // (Thin1DThin). S#: clamped, nearest.
        SET_REGS(w, 0x2C0C, (unsigned int)texture,
                 (unsigned int)(texture >> 32) | 10u << 20 | (tiled ? 9u : 0u) << 26,
                 size | size << 14, 0xFAC | (tiled ? 13u : 8u) << 20 | 9u << 28, size << 13, 0, 0,
                 0, 2 | 2 << 3 | 2 << 6, 0, 0, 0);
        Pm4DrawAuto(w, 3);
    }
    Pm4Marker(w, MarkerPop, "", 0, 0);
    Pm4FlipPlaceholder(w);
    return (unsigned int)((unsigned long)(w->at - w->start) * 4);
}

unsigned int* DemoWriteFrame(unsigned char* memory, int frame, int buffer,
                             unsigned int clear_colour, unsigned int* size) {
    unsigned char* slot = memory + FrameArea + (unsigned long)buffer * FrameSlotBytes;
    WriteVertices(slot, frame, clear_colour);
    *size = WriteCommands(memory, slot, frame, buffer);
    return (unsigned int*)(slot + DcbOffset);
}
