#!/usr/bin/env python3
"""Builds the data-share translator corpus with llvm-mc.

Usage: gen_data_share_corpus.py LLVM_MC OUTPUT          writes the corpus
       gen_data_share_corpus.py LLVM_MC OUTPUT --check  fails when OUTPUT differs

DS reads, writes (single, two-address and stride-64 forms), atomics with and without return,
compare-and-store, 64-bit add, append and consume, a set of opcodes the translator reports as
missing, DS_SWIZZLE_B32 with fixed and seeded random offsets (llvm-mc prints each offset back as
its pattern), and V_READLANE_B32 / V_WRITELANE_B32, for -mcpu=bonaire. Each output line:
words<TAB>assembly as llvm-mc prints it.
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_vector_alu_corpus import write_corpus  # noqa: E402

ATOMICS = ["add", "sub", "inc", "dec", "min_i32", "max_i32", "min_u32", "max_u32", "and_b32",
           "or_b32", "xor_b32"]
RTN = ["add", "sub", "min_u32", "max_u32", "and_b32", "or_b32", "xor_b32"]


def atomic_name(op, rtn):
    if op in ("add", "sub", "inc", "dec"):
        return f"ds_{op}_rtn_u32" if rtn else f"ds_{op}_u32"
    stem, kind = op.rsplit("_", 1)
    return f"ds_{stem}_rtn_{kind}" if rtn else f"ds_{op}"


def templates():
    lines = [
        "ds_write_b32 v1, v2 offset:4", "ds_write_b16 v1, v2 offset:2",
        "ds_write_b64 v1, v[2:3] offset:8", "ds_write2_b32 v1, v2, v3 offset0:1 offset1:2",
        "ds_write2st64_b32 v1, v2, v3 offset0:1 offset1:2",
        "ds_write2_b64 v1, v[2:3], v[4:5] offset0:1 offset1:2",
        "ds_write2st64_b64 v1, v[2:3], v[4:5] offset0:1 offset1:2",
        "ds_read_b32 v6, v1 offset:4", "ds_read_u16 v6, v1 offset:2",
        "ds_read_b64 v[6:7], v1 offset:8", "ds_read2_b32 v[6:7], v1 offset0:1 offset1:2",
        "ds_read2st64_b32 v[6:7], v1 offset0:1 offset1:3",
        "ds_read2_b64 v[6:9], v1 offset0:1 offset1:2",
        "ds_read2st64_b64 v[6:9], v1 offset0:1 offset1:2",
        "ds_cmpst_b32 v1, v2, v3 offset:4", "ds_cmpst_rtn_b32 v6, v1, v2, v3 offset:4",
        "ds_cmpst_b64 v1, v[2:3], v[4:5] offset:8",
        "ds_cmpst_rtn_b64 v[6:7], v1, v[2:3], v[4:5] offset:8",
        "ds_add_u64 v1, v[2:3] offset:8",
        "ds_append v6 offset:4", "ds_consume v6 offset:8", "ds_append v6 offset:4 gds",
        "ds_write_b32 v1, v2 offset:512", "ds_read_b32 v6, v1 offset:512",
        "ds_read_b32 v6, v1 offset:516", "ds_read_b32 v6, v1 offset:1024",
        "ds_write_b32 v1, v2 offset:1024",
    ]
    lines += [f"{atomic_name(op, False)} v1, v2 offset:4" for op in ATOMICS]
    lines += [f"{atomic_name(op, True)} v6, v1, v2 offset:4" for op in RTN]
    lines += ["ds_rsub_u32 v1, v2", "ds_write_b8 v1, v2", "ds_read_u8 v6, v1",
              "ds_wrxchg_rtn_b32 v6, v1, v2", "ds_inc_rtn_u32 v6, v1, v2",
              "ds_min_rtn_i32 v6, v1, v2", "ds_sub_u64 v1, v[2:3]",
              "ds_add_src2_u32 v1"]
    rng = random.Random(206)
    offsets = [0x801F, 0x041F, 0x8000, 0x8055, 0x80AA, 0x80FF, 0x00FF, 0x03E0, 0x4000]
    # Quad mode reads only bits 7-0; llvm-mc prints a pattern for it when bits 14-8 are clear.
    offsets += [o & 0x80FF if o & 0x8000 else o
                for o in (rng.randrange(0, 0x10000) for _ in range(24))]
    lines += [f"ds_swizzle_b32 v6, v2 offset:{o:#x}" for o in offsets]
    lines += ["v_readlane_b32 s1, v2, s3", "v_readlane_b32 s1, v6, s3", "v_readlane_b32 s1, v2, 37",
              "v_writelane_b32 v6, s2, s3", "v_writelane_b32 v6, s2, 63"]
    return lines


def main():
    write_corpus("gen_data_share_corpus.py", templates())


if __name__ == "__main__":
    main()
