#!/usr/bin/env python3
"""Builds the vector-memory and interpolation translator corpus with llvm-mc.

Usage: gen_vector_memory_corpus.py LLVM_MC OUTPUT          writes the corpus
       gen_vector_memory_corpus.py LLVM_MC OUTPUT --check  fails when OUTPUT differs

Buffer loads, stores and atomics (MUBUF; IDXEN/OFFEN combinations, byte, short, dword and format
forms, atomics with and without GLC), typed accesses (MTBUF, written with the dfmt:, nfmt: syntax),
image samples, gathers, loads, stores, atomics and queries (MIMG), the interpolation steps
(VINTRP), the 64-bit float compares (VOPC and their VOP3 forms) and the relative moves, for
-mcpu=bonaire, plus opcodes the translator reports as missing. Each output line:
words<TAB>assembly as llvm-mc prints it.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_vector_alu_corpus import write_corpus  # noqa: E402

ATOMIC32 = ["swap", "add", "smin", "umin", "smax", "umax", "and", "or", "xor", "inc", "dec",
            "fmin", "fmax"]
ATOMIC64 = ["smin_x2", "umin_x2", "smax_x2", "umax_x2"]
MISSING_BUFFER = ["sub", "swap_x2", "add_x2", "sub_x2", "and_x2", "or_x2", "xor_x2", "inc_x2",
                  "dec_x2", "fmin_x2", "fmax_x2"]
IMAGE_ATOMIC = ["swap", "add", "smin", "umin", "smax", "umax", "and", "or", "xor", "inc", "dec",
                "fmin", "fmax"]
# Samples the translator handles, with their address register count K.
SAMPLES = [("", 4), ("_l", 4), ("_lz", 4), ("_b", 5), ("_c", 5), ("_c_lz", 5), ("_o", 5),
           ("_l_o", 5), ("_lz_o", 5), ("_b_o", 6), ("_c_o", 6), ("_c_lz_o", 6), ("_d", 10),
           ("_cd", 10), ("_d_o", 11)]
GATHERS = [("", 4), ("_l", 4), ("_lz", 4), ("_c", 5), ("_c_lz", 5), ("_o", 5), ("_lz_o", 5),
           ("_c_o", 6), ("_c_lz_o", 6)]
CMP_F64 = ["f", "lt", "eq", "le", "gt", "lg", "ge", "o", "u", "nge", "nlg", "ngt", "nle", "neq",
           "nlt", "tru"]


def accepts(llvm_mc, line):
    proc = subprocess.run([llvm_mc, "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding"],
                          input=line + "\n", capture_output=True, text=True)
    return "error" not in proc.stderr


def with_vaddr(llvm_mc, template, count):
    """The template with the first address range from v2 that llvm-mc accepts: `count` registers
    or a size its register classes know (the encoding holds only the first register)."""
    for size in (count, 4, 3, 8, 16, 2):
        line = template.format(vaddr=f"v[2:{1 + size}]")
        if accepts(llvm_mc, line):
            return line
    raise SystemExit(f"llvm-mc takes no address range for {template}")


def templates(llvm_mc):
    lines = [
        # Addressing: neither, offset, index, both; SOFFSET as register, inline constant, M0
        "buffer_load_dword v1, off, s[4:7], s3",
        "buffer_load_dword v1, v2, s[4:7], s3 offen offset:4",
        "buffer_load_dword v1, v2, s[4:7], s3 idxen",
        "buffer_load_dword v1, v[2:3], s[4:7], s3 idxen offen offset:4095 glc slc",
        "buffer_load_dword v1, v2, s[8:11], 4 offen",
        "buffer_load_dword v1, v2, s[100:103], m0 offen",
        "buffer_load_dwordx2 v[1:2], v2, s[4:7], s3 offen",
        "buffer_load_dwordx3 v[1:3], v2, s[4:7], s3 offen",
        "buffer_load_dwordx4 v[1:4], v2, s[4:7], s3 offen",
        "buffer_load_dwordx4 v[252:255], v2, s[4:7], s3 offen",
        "buffer_load_ubyte v1, v2, s[4:7], s3 offen",
        "buffer_load_sbyte v1, v2, s[4:7], s3 offen",
        "buffer_load_ushort v1, v2, s[4:7], s3 offen",
        "buffer_load_sshort v1, v2, s[4:7], s3 offen",
        "buffer_load_format_x v1, v2, s[4:7], s3 idxen",
        "buffer_load_format_xy v[1:2], v2, s[4:7], s3 idxen",
        "buffer_load_format_xyz v[1:3], v2, s[4:7], s3 idxen",
        "buffer_load_format_xyzw v[1:4], v2, s[4:7], s3 idxen",
        "buffer_store_format_x v1, v2, s[4:7], s3 idxen",
        "buffer_store_format_xy v[1:2], v2, s[4:7], s3 idxen",
        "buffer_store_format_xyzw v[1:4], v2, s[4:7], s3 idxen",
        "buffer_store_byte v1, v2, s[4:7], s3 offen",
        "buffer_store_short v1, v2, s[4:7], s3 offen",
        "buffer_store_dword v1, v2, s[4:7], s3 offen offset:8 glc",
        "buffer_store_dwordx2 v[1:2], v2, s[4:7], s3 offen",
        "buffer_store_dwordx3 v[1:3], v2, s[4:7], s3 offen",
        "buffer_store_dwordx4 v[1:4], v2, s[4:7], s3 offen",
        # Typed accesses
        "tbuffer_load_format_xy v[1:2], v0, s[4:7], dfmt:10, nfmt:0, s3 idxen offset:16",
        "tbuffer_load_format_x v1, v0, s[4:7], dfmt:4, nfmt:7, s3 offen",
        "tbuffer_load_format_xyzw v[1:4], v[0:1], s[4:7], dfmt:14, nfmt:5, s3 idxen offen",
        "tbuffer_store_format_xyz v[1:3], v0, s[4:7], dfmt:13, nfmt:4, s3 idxen",
    ]
    for op in ATOMIC32:
        lines += [f"buffer_atomic_{op} v1, v2, s[4:7], s3 offen",
                  f"buffer_atomic_{op} v1, v2, s[4:7], s3 offen glc"]
    for op in ("cmpswap", "fcmpswap"):
        lines += [f"buffer_atomic_{op} v[1:2], v2, s[4:7], s3 offen",
                  f"buffer_atomic_{op} v[1:2], v2, s[4:7], s3 offen glc"]
    for op in ATOMIC64:
        lines += [f"buffer_atomic_{op} v[1:2], v2, s[4:7], s3 offen",
                  f"buffer_atomic_{op} v[1:2], v2, s[4:7], s3 idxen glc"]
    lines += [f"buffer_atomic_{op} v1, v2, s[4:7], s3 offen" for op in MISSING_BUFFER[:1]]
    lines += [f"buffer_atomic_{op} v[1:2], v2, s[4:7], s3 offen" for op in MISSING_BUFFER[1:]]
    lines += ["buffer_atomic_cmpswap_x2 v[1:4], v2, s[4:7], s3 offen", "buffer_wbinvl1"]

    # Images
    for suffix, k in SAMPLES:
        lines.append(with_vaddr(llvm_mc, f"image_sample{suffix} v[1:4], {{vaddr}}, s[8:15], "
                                "s[4:7] dmask:0xf", k))
    for suffix, k in GATHERS:
        lines.append(with_vaddr(llvm_mc, f"image_gather4{suffix} v[1:4], {{vaddr}}, s[8:15], "
                                "s[4:7] dmask:0x1", k))
    lines += [
        "image_sample v[1:3], v[2:5], s[8:15], s[4:7] dmask:0xb",
        with_vaddr(llvm_mc, "image_sample_c v1, {vaddr}, s[8:15], s[4:7] dmask:0x1", 5),
        "image_sample v[1:4], v[2:5], s[8:15], s[4:7] dmask:0xf r128",
        "image_sample v[1:4], v[2:5], s[16:23], s[12:15] dmask:0xf unorm da",
        "image_gather4 v[1:4], v[2:5], s[8:15], s[4:7] dmask:0x4",
        with_vaddr(llvm_mc, "image_gather4_c v[1:4], {vaddr}, s[8:15], s[4:7] dmask:0x2", 5),
        "image_load v[1:4], v[2:5], s[8:15] dmask:0xf unorm",
        "image_load v[1:2], v[2:5], s[8:15] dmask:0x9 unorm da",
        "image_load_mip v[1:4], v[2:5], s[8:15] dmask:0xf unorm",
        "image_load v[1:4], v[2:5], s[8:15] dmask:0xf unorm r128",
        "image_store v[1:2], v[2:5], s[8:15] dmask:0x5 unorm",
        "image_store_mip v[1:4], v[2:5], s[8:15] dmask:0xf unorm glc",
        "image_get_resinfo v1, v2, s[8:15] dmask:0x8",
        "image_get_resinfo v[1:4], v2, s[8:15] dmask:0xf",
        "image_get_lod v[1:4], v[2:5], s[8:15], s[4:7] dmask:0xf",
        "image_atomic_cmpswap v[1:2], v[2:5], s[8:15] dmask:0x3 unorm glc",
    ]
    for op in IMAGE_ATOMIC:
        lines += [f"image_atomic_{op} v1, v[2:5], s[8:15] dmask:0x1 unorm",
                  f"image_atomic_{op} v1, v[2:5], s[8:15] dmask:0x1 unorm glc"]
    lines += ["image_atomic_sub v1, v[2:5], s[8:15] dmask:0x1 unorm",
              "image_atomic_fcmpswap v[1:2], v[2:5], s[8:15] dmask:0x3 unorm",
              with_vaddr(llvm_mc, "image_sample_c_l v1, {vaddr}, s[8:15], s[4:7] dmask:0x1", 6),
              with_vaddr(llvm_mc, "image_gather4_b v[1:4], {vaddr}, s[8:15], s[4:7] dmask:0x1",
                         5),
              "image_load_pck v1, v[2:5], s[8:15] dmask:0x1 unorm"]

    # Interpolation, 64-bit compares and relative moves
    lines += ["v_interp_p1_f32 v1, v2, attr3.y", "v_interp_p2_f32 v1, v3, attr3.y",
              "v_interp_p2_f32 v1, v16, attr0.x", "v_interp_p2_f32 v1, v2, attr32.x",
              "v_interp_p2_f32 v5, v4, attr31.w", "v_interp_mov_f32 v1, p10, attr3.y"]
    for c in CMP_F64:
        lines += [f"v_cmp_{c}_f64 vcc, v[1:2], v[3:4]",
                  f"v_cmp_{c}_f64_e64 s[10:11], -v[1:2], |v[3:4]|"]
    lines += ["v_movrels_b32 v1, v2", "v_movreld_b32 v1, v2", "v_movrelsd_b32 v1, v2",
              "v_movreld_b32 v10, 7", "v_movrels_b32 v1, v10"]
    return lines


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    write_corpus("gen_vector_memory_corpus.py", templates(sys.argv[1]))


if __name__ == "__main__":
    main()
