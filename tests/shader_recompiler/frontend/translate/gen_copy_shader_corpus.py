#!/usr/bin/env python3
"""Builds the copy-shader corpus with llvm-mc.

Usage: gen_copy_shader_corpus.py LLVM_MC OUTPUT          writes the corpus
       gen_copy_shader_corpus.py LLVM_MC OUTPUT --check  fails when OUTPUT differs

The instructions the copy-shader tests put together into geometry copy shaders: the leading
s_mov_b32 vcc_hi, the scalar constants the parser tracks (and one it must refuse), ring loads of
single dwords with immediate and scalar offsets, exports to positions and parameters, and the end
of the program, for -mcpu=bonaire. Each output line: words<TAB>assembly as llvm-mc prints it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_vector_alu_corpus import write_corpus  # noqa: E402

LINES = [
    "s_mov_b32 vcc_hi, 0x1234",
    "s_movk_i32 s8, 0x100",
    "s_addk_i32 s8, 0x40",
    "s_addk_i32 s14, 0x40",
    "s_mov_b32 s9, 16",
    "s_mov_b32 s10, 0x500",
    "s_mov_b32 s11, s8",
    "s_lshl_b32 s12, 4, 40",
    "s_bfm_b32 s13, 4, 8",
    "s_lshl_b32 s12, s8, 4",
    "s_bfm_b32 s13, 0, 8",
    "buffer_load_dword v1, off, s[0:3], 0 glc slc",
    "buffer_load_dword v2, off, s[0:3], 0 offset:256 glc slc",
    "buffer_load_dword v3, off, s[0:3], 0 offset:512 glc slc",
    "buffer_load_dword v4, off, s[0:3], 0 offset:768 glc slc",
    "buffer_load_dword v5, off, s[0:3], 0 offset:1024 glc slc",
    "buffer_load_dword v6, off, s[0:3], s8 offset:16 glc slc",
    "buffer_load_dword v6, off, s[0:3], s9 glc slc",
    "buffer_load_dword v6, off, s[0:3], s10 glc slc",
    "buffer_load_dword v6, off, s[0:3], s11 glc slc",
    "buffer_load_dword v6, off, s[0:3], s12 glc slc",
    "buffer_load_dword v6, off, s[0:3], s13 glc slc",
    "buffer_load_dword v6, off, s[0:3], s14 glc slc",
    "buffer_load_dword v6, off, s[0:3], s20 glc slc",
    "buffer_load_dword v64, off, s[0:3], 0 glc slc",
    "exp pos0 v1, v2, v3, v4 done",
    "exp param0 v5, off, off, off",
    "exp param1 v5, off, off, off",
    "exp param2 v6, off, off, off",
    "exp param3 v9, off, off, off",
    "exp pos1 v5, off, off, off",
    "s_waitcnt vmcnt(0)",
    "s_endpgm",
]


def main():
    write_corpus("gen_copy_shader_corpus.py", LINES)


if __name__ == "__main__":
    main()
