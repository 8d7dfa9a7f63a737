#!/usr/bin/env python3
"""Independent model of the graphics pipeline key: the 344-byte record computed from the GPU
registers, written from the hardware rules with plain integers. The shader stages are given: a
pixel shader (present or not, with its colour-output mask and name key) and a vertex shader
(present or not, with its name key), both with stage value 0 (VGT_SHADER_STAGES_EN = 0).

Usage: graphics_key_model.py seed count
Prints `count` lines "reg=value ... ; ps mrt psname vs vsname nv amd | key-hex" (decimal values,
the key as 688 lower-case hexadecimal digits).
"""
import random
import struct
import sys

# Registers drawn for each case.
DB_RENDER_CONTROL = 0xA000
DB_RENDER_OVERRIDE = 0xA003
DB_Z_INFO = 0xA010
DB_STENCIL_INFO = 0xA011
DB_Z_READ_BASE = 0xA012
DB_STENCIL_READ_BASE = 0xA013
CB_TARGET_MASK = 0xA08E
CB_SHADER_MASK = 0xA08F
DB_STENCIL_CONTROL = 0xA10B
DB_STENCILREFMASK = 0xA10C
DB_STENCILREFMASK_BF = 0xA10D
SPI_SHADER_COL_FORMAT = 0xA1C5
CB_BLEND0_CONTROL = 0xA1E0
DB_DEPTH_CONTROL = 0xA200
CB_COLOR_CONTROL = 0xA202
PA_CL_CLIP_CNTL = 0xA204
PA_SU_SC_MODE_CNTL = 0xA205
VGT_LS_HS_CONFIG = 0xA2D6
VGT_PRIMITIVE_TYPE = 0xC242


def color_base(i):
    return 0xA318 + 15 * i


def color_info(i):
    return 0xA31C + 15 * i


def color_attrib(i):
    return 0xA31D + 15 * i


def bits(v, first, count):
    return (v >> first) & ((1 << count) - 1)


def bit(v, b):
    return (v >> b) & 1


X, Y, Z, W = 4, 5, 6, 7
SWIZZLES = [
    [(X, 0, 0, 0), (X, Y, 0, 0), (X, Y, Z, 0), (X, Y, Z, W)],
    [(Y, 0, 0, 0), (X, W, 0, 0), (X, Y, W, 0), (Z, Y, X, W)],
    [(Z, 0, 0, 0), (Y, X, 0, 0), (Z, Y, X, 0), (W, Z, Y, X)],
    [(W, 0, 0, 0), (W, X, 0, 0), (W, Y, X, 0), (W, X, Y, Z)],
]


def components(f):
    if f in (1, 2, 4):
        return 1
    if f in (3, 5, 11, 20, 21, 22):
        return 2
    if f in (6, 7, 13, 16):
        return 3
    if f in (8, 9, 10, 12, 14, 17, 18, 19):
        return 4
    return 0


def remap_swizzle(f, s):
    b0, b1, b2, b3 = s
    if f in (1, 2, 4):
        return tuple(4 if b == 7 else b for b in s)
    if f in (7, 16, 17):
        return (b2, b1, b0, b3)
    if f == 8:
        return (b3, b2, b1, b0)
    if f == 19:
        return (b1, b2, b3, b0)
    return s


def number_format_and_conversion(t, f):
    wide = f in (4, 11, 13, 14)
    if t == 0:
        return (4, 6) if wide else (0, 0)
    return {1: (1, 0), 2: (4, 1), 3: (5, 2), 4: (4, 0), 5: (5, 0), 6: (9, 0),
            7: ((4 if f == 1 else 7), 0)}[t]


def color_record(r, i):
    info = r.get(color_info(i), 0)
    f = bits(info, 2, 5)
    t = bits(info, 8, 3)
    swap = bits(info, 11, 2)
    n = components(f)
    sw = SWIZZLES[swap][n - 1] if n else (0, 0, 0, 0)
    sw = remap_swizzle(f, sw)
    nf, conv = number_format_and_conversion(t, f)
    stored = {8: 9, 18: 17, 7: 6}.get(f, f)
    exp = bits(r.get(SPI_SHADER_COL_FORMAT, 0), 4 * i, 4)
    raw = stored | nf << 6 | conv << 10 | exp << 13
    for k in range(4):
        raw |= sw[k] << (24 + 8 * k)
    return raw


def valid_target(r, i):
    return (r.get(color_base(i), 0) != 0 and bits(r.get(color_info(i), 0), 2, 5) != 0
            and bits(r.get(CB_TARGET_MASK, 0), 4 * i, 4) != 0)


def depth_decision(r):
    g = lambda reg: r.get(reg, 0)
    zinfo, sinfo, depth = g(DB_Z_INFO), g(DB_STENCIL_INFO), g(DB_DEPTH_CONTROL)
    ovr, rnd, sctl = g(DB_RENDER_OVERRIDE), g(DB_RENDER_CONTROL), g(DB_STENCIL_CONTROL)
    dv = g(DB_Z_READ_BASE) != 0 and bits(zinfo, 0, 2) != 0
    sv = g(DB_STENCIL_READ_BASE) != 0 and bit(sinfo, 0)
    func = bits(depth, 4, 3)
    if func == 7:
        cmp_matters = bit(depth, 31)
    elif not bit(depth, 30):
        cmp_matters = True
    else:
        cmp_matters = func != 0 and bit(depth, 31)
    front_ops = bits(sctl, 0, 4) or bits(sctl, 4, 4) or bits(sctl, 8, 4)
    back_ops = bits(sctl, 12, 4) or bits(sctl, 16, 4) or bits(sctl, 20, 4)
    if bits(depth, 8, 3) != 7:
        st_matters = True
    else:
        st_matters = ((bits(g(DB_STENCILREFMASK), 16, 8) and front_ops) or
                      (bit(depth, 7) and (bits(depth, 20, 3) != 7 or
                                          (bits(g(DB_STENCILREFMASK_BF), 16, 8) and back_ops))))
    used = any([
        dv and bit(ovr, 29) and bit(rnd, 4),
        dv and bit(depth, 1) and bit(depth, 2),
        dv and bit(depth, 1) and cmp_matters,
        dv and bit(depth, 3),
        dv and bit(ovr, 29) and not bit(rnd, 4) and (bit(ovr, 19) or bit(ovr, 20) or bit(ovr, 27)),
        sv and bit(ovr, 28) and bit(ovr, 30),
        sv and bit(depth, 0) and st_matters,
    ])
    byte = 0
    samples = 1
    if used:
        z = bits(zinfo, 0, 2) if g(DB_Z_READ_BASE) else 0
        s = bits(sinfo, 0, 1) if g(DB_STENCIL_READ_BASE) else 0
        byte = z | s << 2
        samples = 1 << bits(zinfo, 2, 2)
    if not bit(ovr, 16):
        byte |= 8
    return used, byte, samples


def primitive_word(r):
    mode, clip = r.get(PA_SU_SC_MODE_CNTL, 0), r.get(PA_CL_CLIP_CNTL, 0)
    poly = bits(mode, 5, 2) if bits(mode, 3, 2) else 2
    dclip = 1 if not bit(clip, 26) and not bit(clip, 27) else 0
    return (bits(r.get(VGT_PRIMITIVE_TYPE, 0), 0, 5) | poly << 5 | bit(clip, 19) << 7 |
            bit(mode, 19) << 8 | dclip << 9)


def key_of(r, ps, mrt, psname, vs, vsname, nv, amd):
    stage_hashes = [0] * 6
    vertex_formats = [0] * 32
    records = [0] * 8
    blends = [0] * 8
    masks = [0] * 8
    csamples = [0] * 8
    used, dbyte, dsamples = depth_decision(r)
    prim = primitive_word(r)
    pcp = 0  # stage value 0: no hull stage
    logic = bits(r.get(CB_COLOR_CONTROL, 0), 16, 8)
    raster = dsamples
    shader_mask = r.get(CB_SHADER_MASK, 0)
    mrt_mask = mrt if ps else 0
    num_attachments = mrt_mask.bit_length()
    if ps:
        stage_hashes[0] = psname
    if vs:
        stage_hashes[3] = vsname
    if bits(r.get(CB_COLOR_CONTROL, 0), 4, 3) != 0:
        for i in range(8):
            if valid_target(r, i):
                records[i] = color_record(r, i)
        processed, agree, last = 0, True, 0
        for i in range(num_attachments):
            if not valid_target(r, i):
                continue
            if not bit(mrt_mask, i):
                records[i] = 0
                continue
            ctl = r.get(CB_BLEND0_CONTROL + i, 0)
            if bit(ctl, 30) and not bit(r.get(color_info(i), 0), 16):
                blends[i] = ctl
            m = bits(r.get(CB_TARGET_MASK, 0), 4 * i, 4)
            for k in range(4):
                if bit(m, k):
                    sel = (records[i] >> (24 + 8 * k)) & 0xFF
                    masks[i] |= 1 << (sel - 4 if sel >= 4 else k)
            s = 1 << bits(r.get(color_attrib(i), 0), 15, 2)
            csamples[i] = s
            raster = max(raster, s)
            if processed and s != last:
                agree = False
            last = s
            processed += 1
        if processed:
            ok = ((used and dsamples != last and agree and nv) or
                  ((not used or dsamples == last) and agree))
            if not ok and not amd:
                raster = dsamples
                csamples = [dsamples] * 8
    out = struct.pack("<6Q", *stage_hashes)
    out += struct.pack("<32I", *vertex_formats)
    out += struct.pack("<II", pcp, num_attachments)
    out += struct.pack("<8Q", *records)
    out += struct.pack("<8I", *blends)
    out += struct.pack("<8I", *masks)
    out += struct.pack("<II", shader_mask, logic)
    out += struct.pack("<BB8B2x", raster, dsamples, *csamples)
    out += struct.pack("<IB3xH2x", mrt_mask, dbyte, prim)
    assert len(out) == 344
    return out.hex()


def draw_case(rng):
    r = {}
    word = lambda: rng.getrandbits(32)
    maybe = lambda p, v: v if rng.random() < p else 0
    r[DB_RENDER_CONTROL] = word()
    r[DB_RENDER_OVERRIDE] = word()
    r[DB_Z_INFO] = word()
    r[DB_STENCIL_INFO] = word()
    r[DB_Z_READ_BASE] = maybe(0.7, word())
    r[DB_STENCIL_READ_BASE] = maybe(0.7, word())
    r[CB_TARGET_MASK] = word() & rng.choice([0xFFFFFFFF, 0x0F0F0F0F, 0xF])
    r[CB_SHADER_MASK] = word()
    r[DB_STENCIL_CONTROL] = maybe(0.7, word())
    r[DB_STENCILREFMASK] = word()
    r[DB_STENCILREFMASK_BF] = word()
    r[SPI_SHADER_COL_FORMAT] = word()
    for i in range(8):
        r[CB_BLEND0_CONTROL + i] = word()
    depth = word()
    if rng.random() < 0.5:  # stencil functions "always" make the later rules matter
        depth |= 7 << 8
    if rng.random() < 0.5:
        depth |= 7 << 20
    if rng.random() < 0.3:
        depth |= 7 << 4
    r[DB_DEPTH_CONTROL] = depth
    r[CB_COLOR_CONTROL] = word() & rng.choice([0xFFFFFFFF, 0xFFFFFF8F])
    r[PA_CL_CLIP_CNTL] = word()
    r[PA_SU_SC_MODE_CNTL] = word()
    r[VGT_LS_HS_CONFIG] = word()
    r[VGT_PRIMITIVE_TYPE] = word()
    for i in range(8):
        r[color_base(i)] = maybe(0.8, word())
        r[color_info(i)] = word() & rng.choice([0xFFFFFFFF, 0xFFFFE7FF, 0xFFFFFF83])
        r[color_attrib(i)] = word()
    ps = rng.random() < 0.85
    vs = rng.random() < 0.85
    mrt = rng.choice([rng.getrandbits(8), 0xFF, 1, 3])
    return (r, ps, mrt, rng.getrandbits(64), vs, rng.getrandbits(64), rng.random() < 0.5,
            rng.random() < 0.3)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        r, ps, mrt, psname, vs, vsname, nv, amd = draw_case(rng)
        regs = " ".join(f"{reg}={value}" for reg, value in sorted(r.items()))
        key = key_of(r, ps, mrt, psname, vs, vsname, nv, amd)
        print(f"{regs} ; {int(ps)} {mrt} {psname} {int(vs)} {vsname} {int(nv)} {int(amd)} | {key}")


if __name__ == "__main__":
    main()
