#!/usr/bin/env python3
"""The demo title's reference model: draws the display image the demo should produce for a frame,
from the same scene (tests/guests/demo/scene.py), with the standard library only.

The model follows the GPU's rules as the formats give them: coverage by pixel centres (with the
top-left rule for centres on an edge), colours
interpolated with the barycentric weights at the pixel centre in linear space, nearest texture
sampling with clamped coordinates, sRGB-encoded writes to the sRGB display buffer (an unorm
texture's values are taken as linear, an sRGB texture's bytes are decoded first). Pixels whose
centre lies within one pixel of a triangle edge form the edge band, where rasterisation rules may
differ; the comparison allows for it.

    model.py write DIR [--clear N]    writes the references display_000.png ... of the dumped frames
    model.py check DIR [--clear N]    checks the images in DIR against the model (status 0 if they
                                      agree); used by the tests so that no wrong reference is
                                      committed
    model.py compare IMAGE INDEX [--clear N]
                                      checks one image (a PNG, or a raw dump of 4 bytes a pixel)
                                      against the model's dump INDEX (0 first, 1 middle, 2 last)

N is the clear colour's index (Cross moves it on by one; 0 without presses).
Tolerance: at most MAX_DIFFERENCE off in every channel outside the edge band, and at most
BAND_FRACTION of the band's pixels off by more.
"""

import operator
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "guests", "demo"))
import scene  # noqa: E402

MAX_DIFFERENCE = 2
BAND_FRACTION = 0.001
W = scene.WIDTH
H = scene.HEIGHT


def encode(value):
    """A linear value as the sRGB byte the display format stores."""
    return int(scene.linear_to_srgb(value) * 255.0 + 0.5)


def unorm(value):
    return int(min(max(value, 0.0), 1.0) * 255.0 + 0.5)


class Image:
    """RGBA bytes of the display buffer and the edge-band mask."""

    def __init__(self):
        self.pixels = bytearray(W * H * 4)
        self.band = bytearray(W * H)

    def fill(self, rgba):
        self.pixels[:] = bytes(rgba) * (W * H)

    def mark_edge(self, a, b):
        """Marks the pixels whose centre lies within one pixel of the segment a-b."""
        (ax, ay), (bx, by) = a, b
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy
        x0, x1 = max(int(min(ax, bx)) - 2, 0), min(int(max(ax, bx)) + 2, W - 1)
        y0, y1 = max(int(min(ay, by)) - 2, 0), min(int(max(ay, by)) + 2, H - 1)
        for y in range(y0, y1 + 1):
            cy = y + 0.5
            for x in range(x0, x1 + 1):
                cx = x + 0.5
                t = ((cx - ax) * dx + (cy - ay) * dy) / length2 if length2 else 0.0
                t = min(max(t, 0.0), 1.0)
                ex, ey = ax + t * dx - cx, ay + t * dy - cy
                if ex * ex + ey * ey <= 1.0:
                    self.band[y * W + x] = 1

    def triangle(self, corners, shade):
        """Covers the pixels whose centres lie inside the triangle; `shade` gives a pixel's RGBA
        from the three barycentric weights. A centre exactly on an edge is covered when the edge
        is a top or a left edge (the usual rule, which GPUs follow)."""
        (x0, y0), (x1, y1), (x2, y2) = corners
        area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
        if area == 0:
            return
        sign = 1 if area > 0 else -1
        # Edge i runs between the two corners other than corner i; on a centre exactly on it (the
        # edge functions are exact: whole-pixel corners, half-pixel centres) it counts as inside
        # when its inward normal points right, or down for a horizontal edge.
        top_left = []
        for i in range(3):
            (ax, ay), (bx, by), (vx, vy) = corners[(i + 1) % 3], corners[(i + 2) % 3], corners[i]
            nx, ny = by - ay, ax - bx
            if nx * (vx - ax) + ny * (vy - ay) < 0:
                nx, ny = -nx, -ny
            top_left.append(nx > 0 or (nx == 0 and ny > 0))
        left = max(int(min(x0, x1, x2)), 0)
        right = min(int(max(x0, x1, x2)) + 1, W - 1)
        top = max(int(min(y0, y1, y2)), 0)
        bottom = min(int(max(y0, y1, y2)) + 1, H - 1)
        for y in range(top, bottom + 1):
            cy = y + 0.5
            for x in range(left, right + 1):
                cx = x + 0.5
                e0 = sign * ((x1 - cx) * (y2 - cy) - (x2 - cx) * (y1 - cy))
                e1 = sign * ((x2 - cx) * (y0 - cy) - (x0 - cx) * (y2 - cy))
                e2 = sign * ((x0 - cx) * (y1 - cy) - (x1 - cx) * (y0 - cy))
                if (e0 < 0 or e1 < 0 or e2 < 0 or (e0 == 0 and not top_left[0]) or
                        (e1 == 0 and not top_left[1]) or (e2 == 0 and not top_left[2])):
                    continue
                total = e0 + e1 + e2
                at = (y * W + x) * 4
                self.pixels[at:at + 4] = bytes(shade(e0 / total, e1 / total, e2 / total))
        for i in range(3):
            self.mark_edge(corners[i], corners[(i + 1) % 3])


def render(frame, clear=0):
    """The display image of `frame` with clear colour `clear`."""
    image = Image()
    clear_rgba = scene.linear_colour(scene.CLEAR_COLOURS[clear % len(scene.CLEAR_COLOURS)])
    image.fill([encode(c) for c in clear_rgba[:3]] + [unorm(clear_rgba[3])])

    for t in scene.TRIANGLES:
        dx, dy = scene.offset(frame, t["speed"], t["range"])
        corners = [(x + dx, y + dy) for x, y in t["corners"]]
        colours = [scene.linear_colour(c) for c in t["colours"]]

        def shade(w0, w1, w2, colours=colours):
            mixed = [w0 * a + w1 * b + w2 * c for a, b, c in zip(*colours)]
            return [encode(c) for c in mixed[:3]] + [unorm(mixed[3])]

        image.triangle(corners, shade)

    size = scene.TEXTURE_SIZE
    for t in scene.TEXTURED:
        dx, dy = scene.offset(frame, t["speed"], t["range"])
        x, y, s = t["origin"][0] + dx, t["origin"][1] + dy, t["size"]
        texel = scene.linear_texel if t["texture"] == "linear" else scene.tiled_texel
        srgb_texture = t["texture"] != "linear"

        def shade(w0, w1, w2, texel=texel, srgb_texture=srgb_texture):
            # Corners (x, y), (x + s, y), (x, y + s) carry (0, 0), (1, 0), (0, 1).
            u, v = w1, w2
            tx = min(max(int(u * size), 0), size - 1)
            ty = min(max(int(v * size), 0), size - 1)
            r, g, b, a = texel(tx, ty)
            rgb = [scene.srgb_to_linear(c) if srgb_texture else c / 255.0 for c in (r, g, b)]
            return [encode(c) for c in rgb] + [a]

        image.triangle([(x, y), (x + s, y), (x, y + s)], shade)
    return image


# ---- PNG (8-bit RGBA) ------------------------------------------------------------------------------

def write_png(path, width, height, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def read_png(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA or RGB PNG without interlacing."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"{path}: only 8-bit RGB or RGBA PNGs without interlacing are read")
    channels = 4 if colour == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    out = bytearray()
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride if kind != 0 else 0):  # an unfiltered line stays as it is
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        previous = line
        if channels == 4:
            out += line
        else:
            for x in range(width):
                out += line[x * 3:x * 3 + 3] + b"\xff"
    return width, height, out


def read_image(path):
    """RGBA bytes of a W x H image: a PNG, or a raw dump (4 bytes a pixel, rows top to bottom)."""
    if path.endswith(".png"):
        width, height, rgba = read_png(path)
        if (width, height) != (W, H):
            raise ValueError(f"{path}: {width}x{height}, expected {W}x{H}")
        return rgba
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != W * H * 4:
        raise ValueError(f"{path}: {len(data)} bytes, expected {W * H * 4}")
    return data


# ---- Comparison -------------------------------------------------------------------------------------

def compare(got, model):
    """Problems (text lines) of `got` (RGBA bytes) against the model's image."""
    problems = []
    band_total = band_off = 0
    expected = model.pixels
    row = W * 4
    for y in range(H):
        got_row = got[y * row:(y + 1) * row]
        expected_row = expected[y * row:(y + 1) * row]
        band = model.band[y * W:(y + 1) * W]
        band_total += W - band.count(0)
        if got_row == expected_row:
            continue
        # The largest difference of a pixel's four channels, with the loops in the interpreter's
        # built-ins (a generator per pixel took most of a check's time).
        channel = list(map(abs, map(operator.sub, got_row, expected_row)))
        for x, difference in enumerate(map(max, channel[0::4], channel[1::4], channel[2::4],
                                           channel[3::4])):
            if difference <= MAX_DIFFERENCE:
                continue
            if band[x]:
                band_off += 1
                continue
            if len(problems) < 8:
                at = (y * W + x) * 4
                problems.append(f"pixel {x},{y} is {tuple(got[at:at + 4])}, the model "
                                f"has {tuple(expected[at:at + 4])}")
            elif len(problems) == 8:
                problems.append("...")
    if band_off > BAND_FRACTION * band_total:
        problems.append(f"{band_off} of {band_total} edge-band pixels are off by more than "
                        f"{MAX_DIFFERENCE}")
    return problems


def reference_name(index):
    return f"display_{index:03d}.png"


def main(argv):
    args = argv[1:]
    clear = 0
    if "--clear" in args:
        at = args.index("--clear")
        clear = int(args[at + 1])
        del args[at:at + 2]
    if len(args) == 2 and args[0] in ("write", "check"):
        directory = args[1]
        failed = False
        for index, frame in enumerate(scene.DUMPED_FRAMES):
            model = render(frame, clear)
            path = os.path.join(directory, reference_name(index))
            if args[0] == "write":
                write_png(path, W, H, model.pixels)
                print(f"{path}: frame {frame}")
                continue
            problems = compare(read_image(path), model)
            print(f"{path}: frame {frame}: " + ("agrees with the model" if not problems else
                                                "differs from the model"))
            for problem in problems:
                print("  " + problem)
            failed = failed or bool(problems)
        return 1 if failed else 0
    if len(args) == 3 and args[0] == "compare":
        index = int(args[2])
        problems = compare(read_image(args[1]), render(scene.DUMPED_FRAMES[index], clear))
        for problem in problems:
            print(problem)
        print(f"{args[1]}: " + ("agrees with the model" if not problems else "differs"))
        return 1 if problems else 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
