#!/usr/bin/env python3
"""Independent model of the guest image description: the four constructors (colour target, depth
target, texture descriptor, display buffer) and the per-level layout, written from the hardware's
rules with exact integers. Macro-tile extents come from the transcribed tiling tables.

Usage: image_info_model.py seed count tiling_tables.txt
Prints `count` lines "KIND inputs... | fields..." (all decimal); see Case.emit for the fields.
Cases whose layout would not fit 32-bit fields, or that the hardware rules reject, are not drawn.
"""
import random
import sys

U32 = 2**32 - 1

# Tile-mode table: index -> (array mode, micro-tile mode, sample split, hardware tile split).
TILE_MODES = {}
ARRAY_THICKNESS = {}
ARRAY_MACRO = {}
ARRAY_PRT = {}
ALT_BANKS = []
EXTENTS = {}  # (alt, tile mode, samples) -> [(w, h)] * 5


def load_tables(path):
    for line in open(path):
        if not line.strip() or line.startswith("#"):
            continue
        words = line.split()
        kv = {w.split("=")[0]: int(w.split("=")[1]) for w in words if "=" in w}
        if words[0] == "array_mode":
            mode = int(words[1])
            ARRAY_THICKNESS[mode] = kv["thickness"]
            ARRAY_MACRO[mode] = kv["macro"] == 1
            ARRAY_PRT[mode] = kv["prt"] == 1
        elif words[0] == "tile_mode":
            TILE_MODES[int(words[1])] = (kv["array"], kv["micro"], kv["sample_split"],
                                         kv["tile_split_hw"])
        elif words[0] == "alt_num_banks":
            ALT_BANKS.extend(int(w) for w in words[1:])
        elif words[0] == "extent":
            cols = [tuple(int(v) for v in w.split("x")) for w in words[4:9]]
            EXTENTS[(words[1] == "alternate", kv["tile"], kv["samples"])] = cols


def bits_per_block(d):
    table = {0: 0, 1: 8, 2: 16, 3: 16, 11: 64, 12: 64, 13: 96, 14: 128, 22: 64, 32: 16, 33: 16,
             34: 32, 35: 64, 36: 128, 37: 128, 38: 64, 39: 128, 40: 128, 41: 128}
    for f in range(4, 11):
        table[f] = 32
    for f in range(16, 20):
        table[f] = 16
    table[20] = table[21] = 32
    return table.get(d, U32)


def bits_per_element(d):
    return {35: 4, 36: 8, 37: 8, 38: 4, 39: 8, 40: 8, 41: 8}.get(d, bits_per_block(d))


def align(x, a):
    return (x + a - 1) // a * a


def pow2_ceil(x):
    p = 1
    while p < x:
        p *= 2
    return p


def macro_tile_extent(alt, samples, tile_mode, bits):
    if tile_mode > 26 or bits < 8:
        return (0, 0)
    column = bits.bit_length() - 1 - 3
    if column > 4:
        return (0, 0)
    return EXTENTS[(alt, tile_mode, samples)][column]


def tile_split(tile_mode, bits):
    array, micro, sample_split, split_hw = TILE_MODES[tile_mode]
    if micro == 2:  # depth
        return split_hw
    return min(max(ARRAY_THICKNESS[array] * bits * 8 * sample_split, 256), 1024)


def macrotile_mode(tile_mode, bits, samples):
    array = TILE_MODES[tile_mode][0]
    size = min(ARRAY_THICKNESS[array] * bits * 8 * samples, tile_split(tile_mode, bits))
    log2 = (size // 64).bit_length() - 1 if size >= 64 else -1
    return log2 + 8 if ARRAY_PRT[array] else log2


class TooBig(Exception):
    pass


def fit(x):
    if x > U32:
        raise TooBig()
    return x


class Info:
    def __init__(self):
        self.cmask = self.fmask = self.htile = 0
        self.volume = self.tiled = self.pow2 = self.block = self.depth_image = self.stencil = 0
        self.type = 9
        self.levels = self.layers = self.width = self.height = self.depth = 1
        self.num_bits = 0
        self.samples = 1
        self.pitch = 0
        self.tile_mode = 0
        self.array_mode = 1
        self.mips = []
        self.micro_tiled_mips = 0
        self.address = 0
        self.size = 0
        self.alt_bank = 0
        self.alt_tile = 0
        self.stencil_address = 0
        self.stencil_size = 0

    def update_size(self):
        self.mips = []
        self.micro_tiled_mips = 0
        total = 0
        for m in range(self.levels):
            w, h = self.pitch >> m, self.height >> m
            if self.block:
                w, h = (w + 3) // 4, (h + 3) // 4
            w, h = max(w, 1), max(h, 1)
            d = max(1, self.depth >> m)
            if self.pow2:
                w, h, d = pow2_ceil(w), pow2_ceil(h), pow2_ceil(d)
            thickness = 1
            micro = False
            if self.array_mode == 0:
                raise ValueError("linear general")
            elif self.array_mode == 1:
                b = (self.num_bits + 7) // 8
                p = max(8, 64 // b)
                s = max(64, 256 // b)
                pp = align(w, p)
                while (h * self.samples * pp) % s:
                    pp += p
                slice_bytes = (self.num_bits * h * self.samples * pp + 7) // 8
                mp, mh = pp, h
            elif ARRAY_MACRO[self.array_mode]:
                tw, th = macro_tile_extent(bool(self.alt_tile), self.samples, self.tile_mode,
                                           self.num_bits)
                if m > 0 and (w < tw or h < th):
                    micro = True
                    self.micro_tiled_mips |= 1 << m
                else:
                    assert tw and th
                    mp, mh = align(w, tw), align(h, th)
                    slice_bytes = (self.samples * self.num_bits * mp * mh + 7) // 8
                    thickness = ARRAY_THICKNESS[self.array_mode]
            else:
                micro = True
            if micro:
                thickness = min(ARRAY_THICKNESS[self.array_mode], 4)
                mp, mh = align(w, 8), align(h, 8)
                slice_bytes = mp * mh * self.samples * self.num_bits // 8
                while (slice_bytes * thickness) % 256:
                    mp += 8
                    slice_bytes = mp * mh * self.samples * self.num_bits // 8
            if self.block:
                mp, mh = max(mp * 4, 32), max(mh * 4, 32)
            level_size = slice_bytes * align(d * self.layers, thickness)
            self.mips.append((fit(level_size), fit(mp), fit(mh), fit(total)))
            total += level_size
        self.size = fit(total)

    def emit(self):
        props = (self.volume | self.tiled << 1 | self.pow2 << 2 | self.block << 3 |
                 self.depth_image << 4 | self.stencil << 5)
        fields = [props, self.type, self.levels, self.layers, self.width, self.height, self.depth,
                  self.num_bits, self.samples, self.pitch, self.tile_mode, self.array_mode,
                  self.micro_tiled_mips, self.address, self.size, self.alt_bank, self.cmask,
                  self.fmask, self.htile, self.stencil_address, self.stencil_size,
                  len(self.mips)]
        for mip in self.mips:
            fields.extend(mip)
        return " ".join(str(f) for f in fields)


def texture(words, alt_layout):
    i = Info()
    d0, d1, d2, d3, d4, d5, d6, d7 = words
    i.tile_mode = (d3 >> 20) & 31
    i.array_mode = TILE_MODES[i.tile_mode][0]
    dfmt = (d1 >> 20) & 63
    typ = (d3 >> 28) & 15
    i.type = {11: 9, 13: 9, 14: 9, 15: 9, 12: 8}.get(typ, typ)
    i.volume = int(typ == 10)
    i.tiled = int(i.tile_mode not in (8, 31))
    i.pow2 = (d3 >> 25) & 1
    i.block = int(35 <= dfmt <= 41)
    i.width = (d2 & 0x3FFF) + 1
    i.height = ((d2 >> 14) & 0x3FFF) + 1
    i.pitch = ((d4 >> 13) & 0x3FFF) + 1
    dd = (d4 & 0x1FFF) + 1
    i.depth = dd if typ == 10 else 1
    last = (d3 >> 16) & 15
    if typ == 11:
        i.levels, i.layers, i.samples = last + 1, 6 * dd, 1
        if i.pow2:
            i.layers = pow2_ceil(i.layers)
    elif typ in (14, 15):
        i.levels, i.layers, i.samples = 1, dd, 1 << last
        if i.pow2 and dd > 1:
            i.layers = pow2_ceil(dd)
    else:
        i.levels, i.samples = last + 1, 1
        i.layers = 1 if typ == 10 else (pow2_ceil(dd) if i.pow2 and dd > 1 else dd)
    i.num_bits = bits_per_block(dfmt)
    base = d0 | (d1 & 63) << 32
    i.address = base * 256
    alt_bit = (d6 >> 24) & 1
    if dfmt != 0 and alt_bit and ARRAY_MACRO[i.array_mode]:
        e = 32 if dfmt in (7, 8) else 16 if dfmt == 18 else bits_per_element(dfmt)
        m = 1 if typ == 11 or typ < 14 else 1 << last
        t = macrotile_mode(i.tile_mode, e, m)
        if not 0 <= t <= 15:
            raise ValueError("macro tile mode")
        i.alt_bank = (base >> 4) & (ALT_BANKS[t] - 1)
    i.alt_tile = alt_layout  # the C++ side sets it and lays out again
    i.update_size()
    return i


def color_target(regs, hint):
    base, pitch_r, slice_r, view, info, attrib, cmask, fmask = regs
    i = Info()
    linear_general = (info >> 7) & 1
    i.tile_mode = 31 if linear_general else attrib & 31
    i.tiled = int(i.tile_mode not in (8, 31))
    i.array_mode = TILE_MODES[i.tile_mode][0]
    dfmt = (info >> 2) & 31
    i.samples = 1 << ((attrib >> 15) & 3)
    i.num_bits = bits_per_block(dfmt)
    i.type = 9
    i.pitch = ((pitch_r & 0x7FF) + 1) * 8
    slice_max = slice_r & 0x3FFFFF
    if hint:
        i.width, i.height = hint & 0xFFFF, hint >> 16
    else:
        i.width, i.height = i.pitch, (slice_max + 1) * 64 // i.pitch
    i.layers = ((view >> 13) & 0x7FF) + 1
    i.cmask = cmask * 256 if (info >> 13) & 1 else 0
    i.fmask = fmask * 256 if (info >> 14) & 1 else 0
    i.address = base * 256 | ((view & 0xFF) if linear_general else 0)
    if not i.tiled:
        b = (i.num_bits + 7) // 8
        p, s = max(8, 64 // b), max(64, 256 // b)
        pp = align(i.pitch, p)
        while (i.height * pp * i.samples) % s:
            pp += p
        i.size = fit(i.layers * ((i.num_bits * i.height * pp * i.samples + 7) // 8))
    else:
        i.height = (slice_max + 1) * 64 // i.pitch
        i.size = fit(i.num_bits // 8 * (slice_max + 1) * i.samples * i.layers * 64)
    i.mips = [(i.size, i.pitch, i.height, 0)]
    return i


def depth_target(regs, hint, write):
    view, htile, z_info, s_info, zr, sr, zw, sw, size_r, slice_r, _control = regs
    i = Info()
    i.tile_mode = (z_info >> 20) & 7
    i.array_mode = TILE_MODES[i.tile_mode][0]
    zfmt = z_info & 3
    i.type = 9
    i.tiled = i.depth_image = 1
    i.stencil = s_info & 1
    i.samples = 1 << ((z_info >> 2) & 3)
    i.num_bits = 32 if zfmt == 3 else 16
    i.pitch = ((size_r & 0x7FF) + 1) * 8
    reg_height = (((size_r >> 11) & 0x7FF) + 1) * 8
    if hint:
        i.width, i.height = hint & 0xFFFF, hint >> 16
    else:
        i.width, i.height = i.pitch, reg_height
    i.layers = ((view >> 13) & 0x7FF) + 1
    i.htile = htile * 256 if (z_info >> 29) & 1 else 0
    i.address = (zw if write else zr) * 256
    i.stencil_address = (sw if write else sr) * 256
    i.stencil_size = fit(i.pitch * i.height)
    i.size = fit(((slice_r & 0x3FFFFF) + 1) * (4 if zfmt == 3 else 2) * i.samples * i.layers * 64)
    i.mips = [(i.size, i.pitch, reg_height, 0)]
    return i


def display_buffer(pixel_format, tiling, width, height, address):
    i = Info()
    i.tiled = int(tiling == 0)
    i.tile_mode = 10 if i.tiled else 8
    i.array_mode = TILE_MODES[i.tile_mode][0]
    i.type = 9
    i.width, i.height = width, height
    i.pitch = width if tiling == 1 else align(width, 128)
    i.num_bits = 32
    i.address = address
    i.update_size()
    return i


TEXTURE_FORMATS = [1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 16, 17, 19, 35, 36, 37, 38, 39, 40, 41]
COLOR_FORMATS = [1, 2, 3, 4, 5, 10, 11, 12, 14]
VALID_TILES = [t for t in range(27)]


def dim(rng):
    return rng.choice([rng.randint(1, 16), rng.randint(1, 300), rng.randint(1, 2048),
                       rng.randint(1, 4096)])


def random_texture(rng):
    typ = rng.choice([8, 9, 10, 11, 12, 13, 14, 15])
    tile = rng.choice(VALID_TILES)
    dfmt = rng.choice(TEXTURE_FORMATS)
    width, height = dim(rng), dim(rng)
    if typ in (8, 12):
        height = 1
    pitch = width + rng.choice([0, 0, rng.randint(0, 64)])
    depth = rng.randint(1, 8) if rng.random() < 0.8 else rng.randint(1, 40)
    last = rng.randint(0, 3) if typ in (14, 15) else rng.randint(0, 12)
    base = rng.getrandbits(30)
    d0 = base & U32
    d1 = (base >> 32) | (rng.getrandbits(12) << 8) | (dfmt << 20)
    d2 = (width - 1) | (height - 1) << 14
    d3 = rng.getrandbits(12) | rng.randint(0, 3) << 12 | last << 16 | tile << 20 | \
        rng.getrandbits(1) << 25 | typ << 28
    d4 = (depth - 1) | (pitch - 1) << 13
    d5 = rng.getrandbits(26)
    d6 = rng.getrandbits(1) << 24
    return [d0, d1, d2, d3, d4, d5, d6, 0]


def random_color(rng):
    linear = rng.random() < 0.25
    tile = rng.choice(VALID_TILES + [31])
    pitch = rng.randint(1, 512) * 8
    height = rng.randint(1, 512) * 8
    slice_max = pitch * height // 64 - 1
    info = rng.choice(COLOR_FORMATS) << 2 | int(linear) << 7 | rng.getrandbits(1) << 13 | \
        rng.getrandbits(1) << 14 | rng.getrandbits(1) << 31
    attrib = tile | rng.randint(0, 3) << 15
    view = rng.getrandbits(8) | rng.randint(0, 7) << 13
    regs = [rng.getrandbits(32), pitch // 8 - 1, slice_max, view, info, attrib,
            rng.getrandbits(32), rng.getrandbits(32)]
    hint = 0 if rng.random() < 0.5 else rng.randint(1, 4096) | rng.randint(1, 4096) << 16
    return regs, hint


def random_depth(rng):
    pitch = rng.randint(1, 512) * 8
    height = rng.randint(1, 512) * 8
    z_info = rng.choice([1, 3]) | rng.randint(0, 3) << 2 | rng.randint(0, 7) << 20 | \
        rng.getrandbits(1) << 29
    regs = [rng.randint(0, 7) << 13, rng.getrandbits(32), z_info, rng.getrandbits(1)] + \
        [rng.getrandbits(32) for _ in range(4)] + \
        [(pitch // 8 - 1) | (height // 8 - 1) << 11, pitch * height // 64 - 1,
         rng.getrandbits(3)]
    hint = 0 if rng.random() < 0.5 else rng.randint(1, 4096) | rng.randint(1, 4096) << 16
    return regs, hint, rng.getrandbits(1)


def main():
    seed, count, tables = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    load_tables(tables)
    rng = random.Random(seed)
    out = []
    kinds = ["T"] * 6 + ["C", "D", "V"]
    while len(out) < count:
        kind = rng.choice(kinds)
        try:
            if kind == "T":
                words = random_texture(rng)
                alt = rng.getrandbits(1)
                info = texture(words, alt)
                inputs = words + [alt]
            elif kind == "C":
                regs, hint = random_color(rng)
                info = color_target(regs, hint)
                inputs = regs + [hint]
            elif kind == "D":
                regs, hint, write = random_depth(rng)
                info = depth_target(regs, hint, write)
                inputs = regs + [hint, write]
            else:
                fmt = rng.choice([0x80000000, 0x80002200, 0x88000000, 0x88060000, 0x88740000])
                tiling = rng.getrandbits(1)
                width, height = rng.randint(1, 4096), rng.randint(1, 2304)
                address = rng.getrandbits(40)
                info = display_buffer(fmt, tiling, width, height, address)
                inputs = [fmt, tiling, width, height, address]
        except (TooBig, ValueError):
            continue
        out.append(kind + " " + " ".join(str(x) for x in inputs) + " | " + info.emit())
    sys.stdout.write("\n".join(out) + "\n")


main()
