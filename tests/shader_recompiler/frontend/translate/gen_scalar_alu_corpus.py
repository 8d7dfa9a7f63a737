#!/usr/bin/env python3
"""Builds the scalar ALU translator corpus with llvm-mc.

Usage: gen_scalar_alu_corpus.py LLVM_MC OUTPUT          writes the corpus
       gen_scalar_alu_corpus.py LLVM_MC OUTPUT --check  fails when OUTPUT differs

SOP1, SOP2, SOPK and SOPC instructions for -mcpu=bonaire with register, special-register,
inline-constant and literal operands, the translated opcodes and a few that stay untranslated;
templates that llvm-mc refuses are left out. Each output line: words<TAB>assembly as llvm-mc
prints it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_vector_alu_corpus import write_corpus  # noqa: E402

SOP2_32 = ["s_add_u32", "s_sub_u32", "s_add_i32", "s_sub_i32", "s_addc_u32", "s_subb_u32",
           "s_min_i32", "s_min_u32", "s_max_i32", "s_max_u32", "s_cselect_b32", "s_and_b32",
           "s_andn2_b32", "s_nand_b32", "s_or_b32", "s_xor_b32", "s_lshl_b32", "s_lshr_b32",
           "s_ashr_i32", "s_bfm_b32", "s_mul_i32", "s_bfe_u32", "s_bfe_i32", "s_absdiff_i32"]
SOP2_32_SRCS = ["s1, s2", "s1, 1", "-1, s2", "s1, 0x80000000", "vcc_lo, m0", "exec_lo, s2",
                "s1, exec_hi", "s2, 0x80004", "s1, 0.5", "0x7fffffff, s3", "s3, 0"]
SOP2_64 = ["s_cselect_b64", "s_and_b64", "s_andn2_b64", "s_nand_b64", "s_or_b64", "s_orn2_b64",
           "s_nor_b64", "s_xor_b64", "s_xnor_b64"]
SOP2_64_OPS = ["s[0:1], s[2:3], s[4:5]", "s[0:1], exec, s[4:5]", "exec, exec, s[4:5]",
               "vcc, s[2:3], exec", "s[0:1], -1, s[4:5]", "s[0:1], s[2:3], 7",
               "s[2:3], s[2:3], vcc", "s[0:1], 0, exec"]
SHIFT64 = ["s_lshl_b64", "s_ashr_i64"]
SHIFT64_OPS = ["s[0:1], s[2:3], s4", "s[0:1], s[2:3], 63", "s[0:1], exec, 0x41",
               "s[0:1], -1, s4", "vcc, s[2:3], 0xffffffe1"]
SOP1_32 = ["s_mov_b32", "s_not_b32", "s_brev_b32", "s_bcnt1_i32_b32", "s_ff1_i32_b32",
           "s_flbit_i32_b32", "s_abs_i32", "s_bitset0_b32", "s_bitset1_b32"]
SOP1_32_OPS = ["s0, s1", "s0, 0", "s0, -1", "s0, 0x80000000", "s0, exec_lo", "s0, vcc_hi",
               "m0, s1", "vcc_lo, 0x12345678", "s0, 1"]
SOP1_64 = ["s_mov_b64", "s_not_b64", "s_wqm_b64", "s_and_saveexec_b64", "s_orn2_saveexec_b64"]
SOP1_64_TO_32 = ["s_bcnt1_i32_b64", "s_ff1_i32_b64", "s_flbit_i32_b64"]
SRC64 = ["s[2:3]", "exec", "vcc", "0", "1", "-1", "0x80000000"]
BITSET64 = ["s_bitset0_b64", "s_bitset1_b64"]
SOPK = ["s_movk_i32", "s_cmovk_i32", "s_addk_i32", "s_mulk_i32"]
CMPK = [f"s_cmpk_{c}_{t}" for t in ("i32", "u32") for c in ("eq", "lg", "gt", "ge", "lt", "le")]
SOPK_IMMS = ["0", "1", "0x7fff", "0x8000", "0xffff", "-1", "-32768"]
CMP = [f"s_cmp_{c}_{t}" for t in ("i32", "u32") for c in ("eq", "lg", "gt", "ge", "lt", "le")]
CMP_OPS = ["s1, s2", "s1, -1", "0x80000000, s2", "s1, s1", "m0, 64"]
BITCMP32 = ["s_bitcmp0_b32", "s_bitcmp1_b32"]
BITCMP64 = ["s_bitcmp0_b64", "s_bitcmp1_b64"]
# Opcodes that the translator reports as missing.
MISSING = ["s_orn2_b32 s0, s1, s2", "s_nor_b32 s0, s1, s2", "s_xnor_b32 s0, s1, s2",
           "s_lshr_b64 s[0:1], s[2:3], s4", "s_bfm_b64 s[0:1], s2, s3",
           "s_bfe_u64 s[0:1], s[2:3], s4", "s_cmov_b32 s0, s1", "s_wqm_b32 s0, s1",
           "s_brev_b64 s[0:1], s[2:3]", "s_bcnt0_i32_b32 s0, s1", "s_ff0_i32_b32 s0, s1",
           "s_flbit_i32 s0, s1", "s_sext_i32_i8 s0, s1", "s_or_saveexec_b64 s[0:1], s[2:3]",
           "s_quadmask_b64 s[0:1], s[2:3]", "s_movrels_b32 s0, s1"]


def templates():
    lines = []
    for n in SOP2_32:
        lines += [f"{n} s0, {s}" for s in SOP2_32_SRCS]
        lines += [f"{n} vcc_lo, s1, s2", f"{n} m0, s103, s1"]
    for n in SOP2_64:
        lines += [f"{n} {s}" for s in SOP2_64_OPS]
    for n in SHIFT64:
        lines += [f"{n} {s}" for s in SHIFT64_OPS]
    for n in SOP1_32:
        lines += [f"{n} {s}" for s in SOP1_32_OPS]
    for n in SOP1_64:
        lines += [f"{n} s[0:1], {s}" for s in SRC64]
        lines += [f"{n} vcc, s[2:3]", f"{n} s[2:3], s[2:3]"]
    lines += ["s_mov_b64 exec, s[2:3]", "s_not_b64 exec, exec", "s_wqm_b64 exec, exec"]
    for n in SOP1_64_TO_32:
        lines += [f"{n} s0, {s}" for s in SRC64]
    for n in BITSET64:
        lines += [f"{n} s[0:1], {s}" for s in ("s2", "0", "31", "32", "63", "64")]
    for n in SOPK:
        lines += [f"{n} s1, {i}" for i in SOPK_IMMS]
    for n in CMPK:
        lines += [f"{n} s1, {i}" for i in SOPK_IMMS]
    for n in CMP:
        lines += [f"{n} {s}" for s in CMP_OPS]
    for n in BITCMP32:
        lines += [f"{n} {s}" for s in ("s1, s2", "s1, 31", "s1, 32", "-1, s2")]
    for n in BITCMP64:
        lines += [f"{n} {s}" for s in ("s[2:3], s4", "s[2:3], 63", "s[2:3], 64", "exec, s4")]
    return lines + MISSING


def main():
    write_corpus("gen_scalar_alu_corpus.py", templates())


if __name__ == "__main__":
    main()
