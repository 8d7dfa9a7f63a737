"""The demo title's scene: the one source of its screen, frames, colours, triangles, motion and
textures. The guest's scene header is generated from it (gen_scene_header.py) and the reference
model (tests/demo/model.py) draws from it, so the two cannot drift apart.

Positions are whole pixels with (0, 0) the top-left corner. Colours are the sRGB bytes the display
shows; the guest hands the GPU their linear values (float32), which the sRGB display format encodes
back when the pixels are written.
"""

import struct

WIDTH = 1280
HEIGHT = 720

# Frames the demo draws, and the frames it asks to have dumped (first, middle, last).
FRAMES = 120
DUMPED_FRAMES = (0, FRAMES // 2, FRAMES - 1)

# Clear colours; Cross moves to the next one.
CLEAR_COLOURS = (
    (24, 32, 56),
    (96, 24, 48),
    (24, 80, 40),
    (72, 72, 72),
)

# Coloured triangles, drawn in this order after the clear: three corners (x, y) with their colours,
# and the motion (see offset()).
TRIANGLES = (
    {"corners": ((100, 100), (300, 120), (160, 300)),
     "colours": ((220, 40, 40),) * 3, "speed": (3, 1), "range": (400, 200)},
    {"corners": ((700, 80), (900, 260), (620, 240)),
     "colours": ((40, 200, 80),) * 3, "speed": (2, 3), "range": (300, 250)},
    {"corners": ((1000, 400), (1200, 420), (1080, 620)),
     "colours": ((240, 200, 40),) * 3, "speed": (1, 2), "range": (60, 80)},
    {"corners": ((400, 420), (700, 460), (520, 700)),
     "colours": ((255, 0, 0), (0, 255, 0), (0, 0, 255)), "speed": (4, 0), "range": (300, 1)},
)

# Textured triangles, drawn last: corners (x, y), (x + size, y), (x, y + size) with texture
# coordinates (0, 0), (1, 0), (0, 1). Four pixels a texel, whole-pixel corners: every pixel centre
# lies at least an eighth of a texel from a texel edge, so nearest sampling has one answer.
TEXTURE_SIZE = 64
TEXTURED = (
    {"origin": (80, 380), "size": 256, "texture": "linear", "speed": (2, 1), "range": (200, 60)},
    {"origin": (860, 60), "size": 256, "texture": "tiled", "speed": (1, 2), "range": (150, 100)},
)


def offset(frame, speed, extent):
    """The motion of a triangle at `frame`: along each axis it travels `speed` pixels a frame and
    turns back at 0 and at `extent` (a triangle wave)."""
    result = []
    for v, r in zip(speed, extent):
        t = (frame * v) % (2 * r)
        result.append(t if t < r else 2 * r - t)
    return tuple(result)


def linear_texel(x, y):
    """The linear texture (R8G8B8A8 unorm) at texel (x, y): RGBA bytes."""
    return (x * 4, y * 4, 255 if ((x >> 3) ^ (y >> 3)) & 1 else 64, 255)


def tiled_texel(x, y):
    """The Thin1DThin texture (R8G8B8A8 sRGB) at texel (x, y): RGBA bytes."""
    return (230 if ((x >> 2) ^ (y >> 2)) & 1 else 30, (x + y) * 2, 255 - y * 4, 255)


def srgb_to_linear(value):
    """sRGB byte to linear float."""
    c = value / 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def linear_to_srgb(c):
    """Linear value to the sRGB-encoded value in [0, 1]."""
    c = min(max(c, 0.0), 1.0)
    return c * 12.92 if c <= 0.0031308 else 1.055 * c ** (1.0 / 2.4) - 0.055


def float32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def float32(value):
    """`value` rounded to float32, as the guest stores it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def linear_colour(srgb):
    """The float32 linear RGBA the guest writes for an sRGB colour (alpha 1)."""
    return tuple(float32(srgb_to_linear(c)) for c in srgb) + (1.0,)
