#!/usr/bin/env python3
"""Builds the fetch-shader corpus with llvm-mc.

Usage: gen_fetch_shader_corpus.py LLVM_MC OUTPUT          writes the corpus
       gen_fetch_shader_corpus.py LLVM_MC OUTPUT --check  fails when OUTPUT differs

The instructions the fetch-shader tests put together into fetch shaders in guest memory: scalar
loads of V#s (to both halves of a wide load), formatted and typed buffer loads, index offsets,
the return and the call, for -mcpu=bonaire. Each output line: words<TAB>assembly as llvm-mc
prints it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_vector_alu_corpus import write_corpus  # noqa: E402

LINES = [
    "s_load_dwordx4 s[8:11], s[2:3], 0x4",
    "s_load_dwordx4 s[12:15], s[2:3], 0x0",
    "s_load_dwordx8 s[8:15], s[2:3], 0x0",
    "s_buffer_load_dwordx4 s[16:19], s[4:7], 0x8",
    "buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen",
    "buffer_load_format_xyzw v[4:7], v3, s[12:15], 0 idxen offset:16",
    "buffer_load_format_xyzw v[252:255], v0, s[8:11], 0 idxen",
    "buffer_load_format_xy v[6:7], v0, s[12:15], 0 idxen",
    "buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen",
    "buffer_load_format_x v8, v1, s[8:11], 0 idxen offset:12",
    "buffer_load_format_xyz v[9:11], v2, s[16:19], 0 idxen",
    "tbuffer_load_format_xy v[4:5], v0, s[8:11], dfmt:5, nfmt:4, 0 idxen",
    "v_add_i32 v0, vcc, s5, v0",
    "v_add_i32 v0, vcc, s6, v0",
    "v_add_i32 v3, vcc, s7, v3",
    "v_add_i32 v1, vcc, s5, v1",
    "s_waitcnt vmcnt(0)",
    "s_nop 0",
    "s_setpc_b64 s[0:1]",
    "s_swappc_b64 s[0:1], s[4:5]",
]


def main():
    write_corpus("gen_fetch_shader_corpus.py", LINES)


if __name__ == "__main__":
    main()
