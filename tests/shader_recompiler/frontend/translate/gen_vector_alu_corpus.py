#!/usr/bin/env python3
"""Builds the vector ALU translator corpus with llvm-mc.

Usage: gen_vector_alu_corpus.py LLVM_MC OUTPUT          writes the corpus
       gen_vector_alu_corpus.py LLVM_MC OUTPUT --check  fails when OUTPUT differs

Every vector integer and bit opcode that llvm-mc knows for -mcpu=bonaire is assembled in its
32-bit and 64-bit forms with register, scalar, inline-constant and literal operands, and so is every
float, conversion, comparison and lane-selection opcode; templates that llvm-mc refuses are left
out. A few float instructions with input and output modifiers are added
so that the tests' own encoder can be checked against the assembler for the modifier bits too.

Each output line: words<TAB>assembly as llvm-mc prints it. The tests read the assembly with
their own reader (operands and modifiers) and check that their encoder gives the same words.
"""

import re
import subprocess
import sys

VOP2 = ["v_and_b32", "v_or_b32", "v_xor_b32", "v_min_i32", "v_min_u32", "v_max_i32",
        "v_max_u32", "v_mul_i32_i24", "v_mul_u32_u24", "v_lshr_b32", "v_lshrrev_b32",
        "v_ashr_i32", "v_ashrrev_i32", "v_lshl_b32", "v_lshlrev_b32", "v_bfm_b32",
        "v_bcnt_u32_b32"]
CARRY_OUT = ["v_add_i32", "v_sub_i32", "v_subrev_i32"]
CARRY_IN_OUT = ["v_addc_u32", "v_subb_u32", "v_subbrev_u32"]
VOP1 = ["v_not_b32", "v_bfrev_b32", "v_ffbh_u32", "v_ffbl_b32", "v_ffbh_i32"]
VOP3_TWO = ["v_mul_lo_u32", "v_mul_hi_u32", "v_mul_lo_i32", "v_mul_hi_i32"]
VOP3_SHIFT64 = ["v_lshl_b64", "v_lshr_b64", "v_ashr_i64"]
VOP3_THREE = ["v_mad_i32_i24", "v_mad_u32_u24", "v_bfe_u32", "v_bfe_i32", "v_bfi_b32",
              "v_alignbit_b32", "v_alignbyte_b32", "v_min3_i32", "v_min3_u32", "v_max3_i32",
              "v_max3_u32", "v_med3_i32", "v_med3_u32", "v_sad_u32"]

SRC0 = ["v2", "s5", "vcc_lo", "vcc_hi", "m0", "exec_lo", "exec_hi", "0", "7", "64", "-1", "-16",
        "0.5", "-4.0", "0.15915494", "0x12345678", "0xffff8000"]


def templates():
    lines = []
    for n in VOP2:
        lines += [f"{n}_e32 v1, {s}, v3" for s in SRC0]
        lines += [f"{n}_e64 v1, v2, s7", f"{n}_e64 v1, s5, 33", f"{n}_e64 v1, -1, v3",
                  f"{n}_e64 v1, v2, 1.0", f"{n}_e64 v255, v254, v0"]
    for n in CARRY_OUT:
        lines += [f"{n}_e32 v1, vcc, {s}, v3" for s in ("v2", "s5", "-1", "0x80000000")]
        lines += [f"{n}_e64 v1, s[4:5], v2, v3", f"{n}_e64 v1, vcc, s5, 3",
                  f"{n}_e64 v1, s[10:11], -1, v3", f"{n}_e64 v1, exec, v2, v3"]
    for n in CARRY_IN_OUT:
        lines += [f"{n}_e32 v1, vcc, {s}, v3, vcc" for s in ("v2", "s5", "1", "0xfffffffe")]
        lines += [f"{n}_e64 v1, s[4:5], v2, v3, s[6:7]", f"{n}_e64 v1, vcc, v2, 5, vcc",
                  f"{n}_e64 v1, s[12:13], v2, v3, s[12:13]", f"{n}_e64 v1, vcc, -1, 0, exec"]
    for n in VOP1:
        lines += [f"{n}_e32 v1, {s}" for s in SRC0]
        lines += [f"{n}_e64 v1, v2", f"{n}_e64 v1, s5"]
    for n in VOP3_TWO:
        lines += [f"{n} v1, v2, v3", f"{n} v1, s5, 7", f"{n} v1, -1, v3", f"{n} v1, v2, 0.5"]
    for n in VOP3_SHIFT64:
        lines += [f"{n} v[1:2], v[3:4], v5", f"{n} v[1:2], s[6:7], 33", f"{n} v[1:2], v[3:4], s5",
                  f"{n} v[1:2], -1, v5", f"{n} v[1:2], 2.0, v5", f"{n} v[1:2], vcc, v5",
                  f"{n} v[1:2], exec, 4"]
    for n in VOP3_THREE:
        lines += [f"{n} v1, v2, v3, v4", f"{n} v1, s5, v3, 35", f"{n} v1, v2, -1, s7",
                  f"{n} v1, 0.5, v3, v4", f"{n} v1, v2, 0, v4", f"{n} v1, 0, v3, v4",
                  f"{n} v1, v2, 40, 8", f"{n} v1, v2, 28, 8", f"{n} v1, v2, v3, 0"]
    lines += ["v_mad_u64_u32 v[1:2], s[20:21], v3, v4, v[5:6]",
              "v_mad_u64_u32 v[1:2], vcc, v3, s5, v[5:6]",
              "v_mad_u64_u32 v[4:5], s[20:21], v4, v5, v[4:5]",
              "v_mad_u64_u32 v[1:2], s[20:21], v3, 7, 0",
              "v_mad_u64_u32 v[1:2], s[20:21], -1, v4, -1"]
    # Modifier bits, checked on float opcodes that accept them.
    lines += ["v_add_f32_e64 v1, -v2, |v3|", "v_add_f32_e64 v1, -|s5|, v3 clamp",
              "v_mul_f32_e64 v1, v2, -v3 mul:2", "v_mul_f32_e64 v1, |v2|, v3 mul:4",
              "v_mad_f32 v1, v2, v3, -v4 div:2", "v_mad_f32 v1, -v2, -v3, |v4| clamp mul:2"]
    return lines


FLOAT_VOP2 = ["v_add_f32", "v_sub_f32", "v_subrev_f32", "v_mul_f32", "v_min_f32", "v_max_f32",
              "v_min_legacy_f32", "v_max_legacy_f32", "v_mul_legacy_f32", "v_mac_f32",
              "v_mac_legacy_f32", "v_ldexp_f32", "v_cvt_pkrtz_f16_f32", "v_cvt_pknorm_i16_f32",
              "v_cvt_pknorm_u16_f32", "v_cvt_pk_u16_u32", "v_cvt_pk_i16_i32",
              "v_mbcnt_lo_u32_b32", "v_mbcnt_hi_u32_b32"]
FLOAT_VOP1 = ["v_mov_b32", "v_cvt_f32_i32", "v_cvt_f32_u32", "v_cvt_i32_f32", "v_cvt_u32_f32",
              "v_cvt_rpi_i32_f32", "v_cvt_flr_i32_f32", "v_cvt_f16_f32", "v_cvt_f32_f16",
              "v_cvt_off_f32_i4", "v_cvt_f32_ubyte0", "v_cvt_f32_ubyte1", "v_cvt_f32_ubyte2",
              "v_cvt_f32_ubyte3", "v_fract_f32", "v_trunc_f32", "v_ceil_f32", "v_rndne_f32",
              "v_floor_f32", "v_exp_f32", "v_log_f32", "v_log_clamp_f32", "v_rcp_f32",
              "v_rcp_clamp_f32", "v_rcp_iflag_f32", "v_rcp_legacy_f32", "v_rsq_f32",
              "v_rsq_clamp_f32", "v_rsq_legacy_f32", "v_sqrt_f32", "v_sin_f32", "v_cos_f32",
              "v_frexp_mant_f32", "v_frexp_exp_i32_f32"]
DOUBLE_VOP1 = ["v_floor_f64", "v_trunc_f64", "v_ceil_f64", "v_rndne_f64", "v_fract_f64",
               "v_rcp_f64", "v_frexp_mant_f64"]
FLOAT_VOP3 = ["v_mad_f32", "v_mad_legacy_f32", "v_fma_f32", "v_min3_f32", "v_max3_f32",
              "v_med3_f32", "v_cubeid_f32", "v_cubesc_f32", "v_cubetc_f32", "v_cubema_f32"]
FLOAT_SRC0 = ["v2", "s5", "0.5", "-4.0", "1.0", "0", "-1", "0x41200000", "0xc0200000"]
COMPARE_ROWS = {
    "f32": ["f", "lt", "eq", "le", "gt", "lg", "ge", "o", "u", "nge", "nlg", "ngt", "nle", "neq",
            "nlt", "tru"],
    "f64": ["f", "lt", "eq", "le", "gt", "lg", "ge", "o", "u", "nge", "nlg", "ngt", "nle", "neq",
            "nlt", "tru"],
    "i32": ["f", "lt", "eq", "le", "gt", "ne", "ge", "t"],
    "u32": ["f", "lt", "eq", "le", "gt", "ne", "ge", "t"],
    "i64": ["f", "lt", "eq", "le", "gt", "ne", "ge", "t"],
    "u64": ["f", "lt", "eq", "le", "gt", "ne", "ge", "t"],
}


def float_templates():
    """The float, conversion, comparison and lane-selection opcodes."""
    lines = []
    for n in FLOAT_VOP2:
        lines += [f"{n}_e32 v1, {s}, v3" for s in FLOAT_SRC0]
        lines += [f"{n}_e64 v1, -v2, |v3|", f"{n}_e64 v1, s5, 2.0", f"{n}_e64 v1, v2, -v3 mul:2"]
    for n in FLOAT_VOP1:
        lines += [f"{n}_e32 v1, {s}" for s in FLOAT_SRC0]
        lines += [f"{n}_e64 v1, -|v2|", f"{n}_e64 v1, v2 div:2"]
    for n in DOUBLE_VOP1:
        lines += [f"{n}_e32 v[1:2], v[3:4]", f"{n}_e32 v[1:2], s[6:7]", f"{n}_e32 v[1:2], -4.0",
                  f"{n}_e64 v[1:2], -v[3:4]"]
    # Constants beyond the integer range, at its limits and NaN: a driver may fold the conversion
    # of a constant differently from that of a register.
    for n in ["v_cvt_i32_f32", "v_cvt_u32_f32", "v_cvt_rpi_i32_f32", "v_cvt_flr_i32_f32"]:
        lines += [f"{n}_e32 v1, {c}" for c in ("0x4f000000", "0xcf000000", "0x4f800000",
                                                "0xcf800000", "0x7f800000", "0xff800000",
                                                "0x7fc00000", "0xbf000000")]
    lines += ["v_frexp_exp_i32_f64_e32 v1, v[2:3]", "v_frexp_exp_i32_f64_e64 v1, -|v[2:3]|",
              "v_cvt_i32_f64_e32 v1, v[2:3]", "v_cvt_f32_f64_e32 v1, v[2:3]",
              "v_cvt_f32_f64_e64 v1, -v[2:3]", "v_cvt_f64_f32_e32 v[1:2], v3",
              "v_cvt_f64_i32_e32 v[1:2], v3", "v_cvt_f64_u32_e32 v[1:2], v3",
              "v_cvt_f64_i32_e32 v[1:2], -1"]
    for n in ["v_add_f64", "v_mul_f64", "v_max_f64"]:
        lines += [f"{n} v[1:2], v[3:4], v[5:6]", f"{n} v[1:2], s[6:7], -v[5:6]",
                  f"{n} v[1:2], 0.5, |v[5:6]|"]
    lines += ["v_fma_f64 v[1:2], v[3:4], v[5:6], v[7:8]", "v_fma_f64 v[1:2], -v[3:4], 2.0, s[6:7]"]
    for n in FLOAT_VOP3:
        lines += [f"{n} v1, v2, v3, v4", f"{n} v1, -v2, |v3|, s5", f"{n} v1, 0.5, v3, -1.0",
                  f"{n} v1, v2, v3, v4 mul:4"]
    lines += ["v_madmk_f32 v1, v2, 0x41200000, v3", "v_madmk_f32 v1, s5, 0xbf800001, v3",
              "v_madak_f32 v1, v2, v3, 0x41200000", "v_madak_f32 v1, 0.5, v3, 0x3f800001",
              "v_cvt_pk_u8_f32 v1, v2, v3, v4", "v_cvt_pk_u8_f32 v1, v2, 1, v4",
              "v_cvt_pk_u8_f32 v1, -v2, s5, 0"]
    lines += ["v_cndmask_b32_e32 v1, v2, v3, vcc", "v_cndmask_b32_e32 v1, s5, v3, vcc",
              "v_cndmask_b32_e32 v1, 0.5, v3, vcc", "v_cndmask_b32_e64 v1, -v2, v3, s[6:7]",
              "v_cndmask_b32_e64 v1, v2, |v3|, vcc", "v_cndmask_b32_e64 v1, 1.0, v3, exec"]
    for ty, rows in COMPARE_ROWS.items():
        pair = ty.endswith("64")
        a, b, s = ("v[2:3]", "v[4:5]", "s[6:7]") if pair else ("v2", "v3", "s5")
        for row in rows:
            for x in ("", "x"):
                n = f"v_cmp{x}_{row}_{ty}"
                lines += [f"{n}_e32 vcc, {a}, {b}", f"{n}_e32 vcc, {s}, {b}",
                          f"{n}_e32 vcc, -1, {b}", f"{n}_e64 s[10:11], {a}, {b}",
                          f"{n}_e64 vcc, {b}, {s}"]
                if not pair and ty == "f32":
                    lines += [f"{n}_e64 s[10:11], -{a}, |{b}|"]
    lines += ["v_cmp_class_f32_e32 vcc, v2, v3", "v_cmp_class_f32_e64 s[10:11], v2, v3",
              "v_cmp_class_f32_e64 s[10:11], -v2, 3", "v_cmp_class_f32_e64 vcc, v2, 60",
              "v_cmp_class_f32_e64 vcc, |v2|, 0x204", "v_cmpx_class_f32_e32 vcc, v2, v3",
              "v_cmpx_class_f32_e64 s[10:11], -v2, 3", "v_cmp_class_f64_e32 vcc, v[2:3], v4",
              "v_cmp_class_f64_e64 s[10:11], -v[2:3], 60", "v_cmp_class_f64_e64 vcc, v[2:3], 3",
              "v_cmpx_class_f64_e32 vcc, v[2:3], v4", "v_cmpx_class_f64_e64 vcc, |v[2:3]|, s5"]
    return lines


def assemble(llvm_mc, lines):
    src = "\n".join(lines) + "\n"
    proc = subprocess.run([llvm_mc, "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding"],
                          input=src, capture_output=True, text=True)
    failed = {int(m.group(1)) - 1 for m in re.finditer(r"<stdin>:(\d+):\d+: error", proc.stderr)}
    encoded = []
    for line in proc.stdout.splitlines():
        m = re.search(r"^\s*(.*?)\s*; encoding: \[(.*)\]", line)
        if m:
            data = bytes(int(x, 16) for x in m.group(2).split(","))
            words = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
            encoded.append((" ".join(f"{w:08x}" for w in words), m.group(1)))
    ok = [i for i in range(len(lines)) if i not in failed]
    if len(ok) != len(encoded):
        raise SystemExit(f"llvm-mc output does not line up ({len(ok)} vs {len(encoded)})")
    return encoded


def write_corpus(script, lines):
    """The command line of a corpus script: writes OUTPUT, or with --check compares it."""
    if len(sys.argv) < 3:
        raise SystemExit(sys.modules["__main__"].__doc__)
    llvm_mc, output = sys.argv[1], sys.argv[2]
    check = len(sys.argv) > 3 and sys.argv[3] == "--check"
    text = f"# generated by {script} with llvm-mc; do not edit.\n"
    text += "".join(f"{words}\t{asm}\n" for words, asm in assemble(llvm_mc, lines))
    if check:
        with open(output) as f:
            if f.read() != text:
                raise SystemExit(f"{output} differs from what llvm-mc gives; regenerate it")
        return
    with open(output, "w") as f:
        f.write(text)


def main():
    write_corpus("gen_vector_alu_corpus.py", templates() + float_templates())


if __name__ == "__main__":
    main()
