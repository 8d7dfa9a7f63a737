#!/usr/bin/env python3
"""Builds the decoder's instruction corpus with llvm-mc.

Usage: gen_decode_corpus.py LLVM_MC OPCODE_NAMES OUTPUT        writes the corpus
       gen_decode_corpus.py LLVM_MC OPCODE_NAMES OUTPUT --check  fails when OUTPUT differs

For every opcode name of the decoder's name list, operand templates are tried until llvm-mc
(-mcpu=bonaire) accepts one; VOP forms are assembled as 32-bit and 64-bit encodings, with a literal
and with an inline constant where the instruction takes them. SDWA and DPP words come from the gfx9
encoding of the same mnemonic (-mcpu=gfx900) and are paired with the bonaire first word; packed
16-bit (VOP3P) instructions come from -mcpu=gfx1010. The expected operand codes are read from the
assembler's printed text, not from the encoding.

Each output line: words<TAB>encoding<TAB>opcode<TAB>length<TAB>expected operands<TAB>assembly.
Expected operands are slot=kind:code items (s0..s3 sources, d0..d1 destinations).
"""

import re
import subprocess
import sys

SCALAR_ENC = {"SOP2", "SOPK", "SOP1", "SOPC", "SOPP"}


def parse_names(path):
    """(encoding, name) in opcode order, VOP3 forms of VOPC/VOP2/VOP1 included once."""
    out = []
    for line in open(path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        head, rest = line.split(": ", 1)
        enc = head.split()[0]
        for item in rest.split(", "):
            item = item.strip()
            if not item.startswith("("):
                out.append((enc, item))
    return out


def assemble(llvm_mc, cpu, lines):
    """Assembles each line separately in one run; returns {index: (text, bytes)}."""
    src = "\n".join(lines) + "\n"
    proc = subprocess.run([llvm_mc, "-arch=amdgcn", f"-mcpu={cpu}", "-show-encoding"], input=src,
                          capture_output=True, text=True)
    failed = set()
    for m in re.finditer(r"<stdin>:(\d+):\d+: error", proc.stderr):
        failed.add(int(m.group(1)) - 1)
    encoded = []
    for line in proc.stdout.splitlines():
        m = re.search(r"^\s*(.*?)\s*; encoding: \[(.*)\]", line)
        if m:
            encoded.append((m.group(1), bytes(int(x, 16) for x in m.group(2).split(","))))
    ok = [i for i in range(len(lines)) if i not in failed]
    if len(ok) != len(encoded):
        raise SystemExit(f"llvm-mc output does not line up ({len(ok)} vs {len(encoded)})")
    return dict(zip(ok, encoded))


def words_of(data):
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]


INLINE_FLOATS = {"0.5": 240, "-0.5": 241, "1.0": 242, "-1.0": 243, "2.0": 244, "-2.0": 245,
                 "4.0": 246, "-4.0": 247, "0.15915494": 248}
SPECIAL = {"vcc": (106, 106), "vcc_lo": (106, 106), "vcc_hi": (107, 107), "exec": (126, 126),
           "exec_lo": (126, 126), "exec_hi": (127, 127), "m0": (124, 124), "scc": (253, 253),
           "src_scc": (253, 253)}


def operand(token):
    """(kind, code) of an operand as printed, or None when it is not a plain operand."""
    token = token.strip()
    if token in INLINE_FLOATS:
        return (INLINE_FLOATS[token], INLINE_FLOATS[token])
    if re.fullmatch(r"-?(0x[0-9a-fA-F]+|\d+)", token):
        value = int(token, 0)
        if 0 <= value <= 64:
            return (128 if value == 0 else 129, 128 + value)
        if -16 <= value < 0:
            return (193, 192 - value)
        return (255, value & 0xFFFFFFFF)
    # Input modifiers (-x, |x|, -|x|) do not change the operand code.
    token = token.lstrip("-").strip("|")
    m = re.fullmatch(r"([sv])(\d+)", token) or re.fullmatch(r"([sv])\[(\d+):\d+\]", token)
    if m:
        return (0 if m.group(1) == "s" else 256, int(m.group(2)))
    if token in SPECIAL:
        return SPECIAL[token]
    return None


def operands(text):
    """The comma-separated operands after the mnemonic (modifiers after the last one dropped)."""
    parts = text.split(None, 1)
    if len(parts) < 2:
        return []
    ops = [p.strip() for p in parts[1].split(",")]
    ops[-1] = ops[-1].split()[0] if ops[-1].split() else ops[-1]
    return [p.split()[0] for p in ops if p]


class Ops(list):
    """Operand list that reads as empty past its end."""

    def __getitem__(self, index):
        if isinstance(index, int) and index >= len(self):
            return ""
        return super().__getitem__(index)


CARRY = {"v_add_i32", "v_sub_i32", "v_subrev_i32", "v_addc_u32", "v_subb_u32", "v_subbrev_u32"}


def expectations(enc, name, text, form):
    """Slot expectations read from the printed operands."""
    mnemonic = text.split()[0]
    base = re.sub(r"_(e32|e64|sdwa|dpp)$", "", mnemonic)
    ops = Ops(operands(text))
    exp = {}

    def put(slot, token, scale=1):
        op = operand(token)
        if op is not None:
            kind, code = op
            if kind == 0 and scale != 1:
                code //= scale
            exp[slot] = (kind, code)

    if form == "vop3" or enc == "VOP3":
        if len(ops) == 0:
            return exp
        vopc_form = 165 <= name_value(name) <= 412
        if vopc_form:
            put("d1", ops[0])
            for i, t in enumerate(ops[1:3]):
                put(f"s{i}", t)
            return exp
        if base in CARRY or base in ("v_div_scale_f32", "v_div_scale_f64", "v_mad_u64_u32",
                                     "v_mad_i64_i32"):
            put("d0", ops[0])
            put("d1", ops[1])
            for i, t in enumerate(ops[2:5]):
                put(f"s{i}", t)
            return exp
        put("d0", ops[0])
        for i, t in enumerate(ops[1:4]):
            put(f"s{i}", t)
        return exp
    if enc == "VOP3P":
        put("d0", ops[0])
        for i, t in enumerate(ops[1:4]):
            put(f"s{i}", t)
        return exp
    if enc == "VOPC":
        if form == "sdwa":
            put("d0", ops[0])
        put("s0", ops[1])
        put("s1", ops[2])
        return exp
    if enc == "VOP1":
        if ops:
            put("d0", ops[0])
            if len(ops) > 1:
                put("s0", ops[1])
        return exp
    if enc == "VOP2":
        if base in CARRY:
            put("d0", ops[0])
            put("s0", ops[2])
            put("s1", ops[3])
        elif base == "v_madmk_f32":
            put("d0", ops[0])
            put("s0", ops[1])
            put("s2", ops[2])
            put("s1", ops[3])
        elif base == "v_madak_f32":
            put("d0", ops[0])
            put("s0", ops[1])
            put("s1", ops[2])
            put("s2", ops[3])
        else:
            put("d0", ops[0])
            put("s0", ops[1])
            if len(ops) > 2:
                put("s1", ops[2])
        return exp
    if enc == "SOP2":
        put("d0", ops[0])
        put("s0", ops[1])
        put("s1", ops[2])
    elif enc == "SOP1":
        if len(ops) == 1 and base != "s_getpc_b64":
            put("s0", ops[0])
        elif ops:
            put("d0", ops[0])
            if len(ops) > 1:
                put("s0", ops[1])
    elif enc == "SOPC":
        put("s0", ops[0])
        put("s1", ops[1])
    elif enc == "SMRD":
        if ops:
            put("d0", ops[0])
        if len(ops) > 1:
            put("s0", ops[1], 2)
        if len(ops) > 2 and ops[2].startswith("s"):
            put("s1", ops[2])
    elif enc in ("MUBUF", "MTBUF"):
        put("s1", ops[0])
        if ops[1] != "off":
            put("s0", ops[1])
        put("s2", ops[2], 4)
        put("s3", ops[3])
    elif enc == "MIMG":
        put("d0", ops[0])
        put("s0", ops[1])
        put("s2", ops[2], 4)
        if len(ops) > 3:
            put("s3", ops[3], 4)
    elif enc == "EXP":
        # "exp TARGET v1, v2, v3, v4 [done]": the target is no operand.
        regs = [t.split()[0] for t in text.split(None, 2)[2].split(",")]
        for i, t in enumerate(regs[:4]):
            if t != "off":
                put(f"s{i}", t)
    elif enc == "VINTRP":
        put("d0", ops[0])
        if ops[1].startswith("v"):
            put("s0", ops[1])
    return exp


NAME_VALUES = {}


def name_value(name):
    return NAME_VALUES[name]


def templates(enc, m):
    """Operand templates to try for an opcode, most specific first."""
    s = {
        "SOP2": [f"{m} s5, s1, s2", f"{m} s[4:5], s[2:3], s[6:7]", f"{m} s[4:5], s[2:3], s6",
                 f"{m} s5, s[2:3], s6", f"{m} s[4:5], s1, s2", f"{m} s[2:3], s[4:5]",
                 f"{m} s5, 0x12345678, s2", f"{m} s5, 1.0, s2", f"{m} s5, -3, s2"],
        "SOPK": [f"{m} s5, 0x1234", f"{m} s5, hwreg(HW_REG_MODE)", f"{m} hwreg(HW_REG_MODE), s5",
                 f"{m} hwreg(HW_REG_MODE), 0x12345", f"{m} s[2:3], 4"],
        "SOP1": [f"{m} s5, s1", f"{m} s[4:5], s[2:3]", f"{m} s5, s[2:3]", f"{m} s[4:5]",
                 f"{m} s[2:3]", f"{m} s5", f"{m} s5, 0x12345678", f"{m} s5, 2.0",
                 f"{m} s[4:5], 0x12345678"],
        "SOPC": [f"{m} s1, s2", f"{m} s[2:3], s4", f"{m} s1, 0x12345678", f"{m} s1, 7"],
        "SOPP": [f"{m}", f"{m} 0", f"{m} 5", f"{m} 3", f"{m} sendmsg(MSG_INTERRUPT)"],
        "VOPC": [f"{m}_e32 vcc, v1, v2", f"{m}_e32 vcc, v[2:3], v[4:5]",
                 f"{m}_e32 vcc, 0x40490fdb, v2", f"{m}_e32 vcc, 1.0, v2",
                 f"{m}_e64 s[4:5], v1, v2", f"{m}_e64 s[4:5], v[2:3], v[4:5]",
                 f"{m}_e64 s[4:5], v1, s3"],
        "VOP2": [f"{m}_e32 v1, v2, v3", f"{m}_e32 v1, vcc, v2, v3", f"{m}_e32 v1, vcc, v2, v3, vcc",
                 f"{m}_e32 v1, v2, v3, vcc", f"{m} v1, v2, 0x41200000, v3",
                 f"{m} v1, v2, v3, 0x41200000", f"{m} s5, v1, s2", f"{m} v1, s5, s2",
                 f"{m}_e32 v1, 0x40490fdb, v3", f"{m}_e32 v1, -4.0, v3", f"{m}_e32 v1, s7, v3",
                 f"{m}_e64 v1, v2, v3", f"{m}_e64 v1, s[4:5], v2, v3",
                 f"{m}_e64 v1, s[4:5], v2, v3, s[6:7]", f"{m}_e64 v1, v2, v3, s[6:7]",
                 f"{m}_e64 v1, -v2, |v3| clamp mul:2", f"{m}_e64 v1, v2, s3"],
        "VOP1": [f"{m}_e32 v1, v2", f"{m}_e32 v[2:3], v[4:5]", f"{m}_e32 v1, v[2:3]",
                 f"{m}_e32 v[2:3], v1", f"{m}", f"{m} s5, v1", f"{m}_e32 v1, 0x40490fdb",
                 f"{m}_e32 v1, 0.5", f"{m}_e32 v1, s9", f"{m}_e64 v1, v2",
                 f"{m}_e64 v[2:3], v[4:5]", f"{m}_e64 v1, v[2:3]", f"{m}_e64 v[2:3], v1",
                 f"{m}_e64 v1, -|v2| mul:4", f"{m}_e64", f"{m}_e64 s5, v1"],
        "VOP3": [f"{m} v1, v2, v3, v4", f"{m} v[2:3], v[4:5], v[6:7], v[8:9]", f"{m} v1, v2, v3",
                 f"{m} v[2:3], v[4:5], v6", f"{m} v[2:3], v[4:5], v[6:7]", f"{m} v1, v[2:3], v4",
                 f"{m} v1, vcc, v2, v3, v4", f"{m} v[2:3], vcc, v[4:5], v[6:7], v[8:9]",
                 f"{m} v[1:2], s[4:5], v2, v3, v[4:5]", f"{m} v[2:3], v[4:5], v[6:7], v8",
                 f"{m} v[2:3], v[4:5], v6, v[8:9]", f"{m} v1, v[2:3], v4, v5",
                 f"{m} v[2:3], v4, v5, v[6:7]", f"{m} v[2:3], v[4:5], v6, v[6:7]",
                 f"{m} v[2:5], v[6:7], v8, v[10:13]", f"{m} v1, s2, v3, v4",
                 f"{m} v1, -v2, |v3|, v4 clamp"],
        "VINTRP": [f"{m} v1, v2, attr0.x", f"{m} v1, p10, attr0.x"],
        "SMRD": [f"{m} s5, s[2:3], 0x4", f"{m} s[4:5], s[2:3], 0x4", f"{m} s[4:7], s[2:3], 0x4",
                 f"{m} s[8:15], s[2:3], 0x4", f"{m} s[16:31], s[2:3], 0x4",
                 f"{m} s5, s[4:7], s9", f"{m} s[4:5], s[4:7], s9", f"{m} s[8:11], s[4:7], s9",
                 f"{m} s[8:15], s[4:7], s9", f"{m} s[16:31], s[4:7], s9", f"{m} s[4:5]", f"{m}"],
        "DS": [f"{m} v1, v2", f"{m} v1, v2, v3", f"{m} v1, v2, v3, v4", f"{m} v[1:2], v2",
               f"{m} v1, v[2:3]", f"{m} v1, v[2:3], v[4:5]", f"{m} v[1:2], v2, v[3:4]",
               f"{m} v[1:2], v2, v[3:4], v[5:6]", f"{m} v[1:4], v2", f"{m} v1", f"{m} v1, v2 gds",
               f"{m} v1 gds", f"{m} v[1:3], v2", f"{m} v1, v[2:4]", f"{m} v1, v[2:5]",
               f"{m} v[1:4], v2, v[3:4], v[5:6]", f"{m} v1, v2 offset:16", f"{m}",
               f"{m} v2 gds", f"{m} v2 offset:3 gds"],
        "MUBUF": [f"{m} v1, v2, s[4:7], s1 offen", f"{m} v[1:2], v2, s[4:7], 0 offen",
                  f"{m} v[1:3], v2, s[4:7], 0 offen", f"{m} v[1:4], v2, s[4:7], 0 offen",
                  f"{m} v1, off, s[4:7], 0x40", f"{m}"],
        "MTBUF": [f"{m} v1, off, s[4:7], 0", f"{m} v[1:2], off, s[4:7], 0",
                  f"{m} v[1:3], off, s[4:7], 0", f"{m} v[1:4], off, s[4:7], 0"],
        "MIMG": [f"{m} v[1:4], v[2:5], s[8:15] dmask:0xf unorm",
                 f"{m} v[1:4], v[2:3], s[8:15], s[16:19] dmask:0xf",
                 f"{m} v[1:4], v[2:5], s[8:15], s[16:19] dmask:0xf",
                 f"{m} v1, v[2:5], s[8:15] dmask:0x1 unorm", f"{m} v1, v2, s[8:15] dmask:0x1 unorm",
                 f"{m} v1, v[2:3], s[8:15] dmask:0x1 unorm glc",
                 f"{m} v[1:2], v[2:3], s[8:15] dmask:0x3 unorm glc",
                 f"{m} v[1:4], v[2:9], s[8:15], s[16:19] dmask:0xf",
                 f"{m} v[1:4], v[2:13], s[8:15], s[16:19] dmask:0xf",
                 f"{m} v[1:4], v[2:17], s[8:15], s[16:19] dmask:0xf",
                 f"{m} v[1:4], v2, s[8:15] dmask:0xf"],
        "EXP": ["exp mrt0 v1, v2, v3, v4", "exp pos0 v1, v2, v3, v4 done"],
    }
    return s[enc]


VOP3P_TEMPLATES = ["{m} v1, v2, v3", "{m} v1, v2, v3, v4", "{m} v1, v2, v3 op_sel:[1,0] neg_lo:[1,0]"]
VOP3P_ALIASES = {"v_mad_mix_f32": "v_fma_mix_f32", "v_mad_mixlo_f16": "v_fma_mixlo_f16",
                 "v_mad_mixhi_f16": "v_fma_mixhi_f16"}


def find_accepted(llvm_mc, cpu, candidates):
    """candidates: {key: [line, ...]}; returns {key: (line, text, bytes)} for the first accepted."""
    result = {}
    pending = dict(candidates)
    round_ = 0
    while pending:
        keys = [k for k, lines in pending.items() if round_ < len(lines)]
        if not keys:
            break
        lines = [pending[k][round_] for k in keys]
        done = assemble(llvm_mc, cpu, lines)
        for i, k in enumerate(keys):
            if i in done:
                result[k] = (lines[i],) + done[i]
                del pending[k]
        round_ += 1
    return result


def main():
    llvm_mc, names_path, out_path = sys.argv[1:4]
    check = "--check" in sys.argv[4:]
    names = parse_names(names_path)
    bases = {"SOP2": 0, "SOPK": 45, "SOP1": 67, "SOPC": 121, "SOPP": 138, "VOPC": 165, "VOP2": 413,
             "VOP1": 473, "VINTRP": 1583, "SMRD": 1586, "DS": 1618, "MUBUF": 1874, "MTBUF": 1988,
             "MIMG": 1996, "EXP": 2108, "VOP3P": 2109, "VOP3": 559}
    for line in open(names_path):
        if line.startswith("#") or not line.strip():
            continue
        head, rest = line.split(": ", 1)
        parts = head.split()
        field = int(parts[2][1:]) if len(parts) > 2 else 0
        for item in rest.strip().split(", "):
            m = re.fullmatch(r"\(fields? (\d+)(?:-(\d+))? none\)", item)
            if m:
                field = int(m.group(2) or m.group(1)) + 1
                continue
            NAME_VALUES[item] = int(parts[1]) + field
            field += 1

    rows = []
    # Bonaire: every encoding but VOP3P; VOP forms in 32- and 64-bit encodings.
    plain = {}
    vop3_forms = {}
    for enc, name in names:
        if enc == "VOP3P":
            continue
        m = name.lower()
        if enc in ("VOPC", "VOP2", "VOP1"):
            plain[(enc, name)] = [t for t in templates(enc, m) if "_e64" not in t]
            vop3_forms[("VOP3", name)] = [t for t in templates(enc, m) if "_e64" in t]
        else:
            plain[(enc, name)] = templates(enc, m)
    accepted = find_accepted(llvm_mc, "bonaire", plain)
    accepted_vop3 = find_accepted(llvm_mc, "bonaire", vop3_forms)
    for (enc, name), (_, text, data) in accepted.items():
        rows.append((enc, name, text, data, "plain"))
    for (enc, name), (_, text, data) in accepted_vop3.items():
        rows.append((enc, name, text, data, "vop3"))
    # Literal and inline-constant forms of the 32-bit vector encodings, both as separate rows.
    extra = {}
    for enc, name in names:
        if enc in ("VOPC", "VOP2", "VOP1") and (enc, name) in accepted:
            m = name.lower()
            lits = [t for t in templates(enc, m) if "0x40490fdb" in t]
            inls = [t for t in templates(enc, m) if re.search(r", (1\.0|-4\.0|0\.5),", t + ",")]
            if lits:
                extra[(enc, name, "lit")] = lits
            if inls:
                extra[(enc, name, "inline")] = inls
    for (enc, name, _), (_, text, data) in find_accepted(llvm_mc, "bonaire", extra).items():
        rows.append((enc, name, text, data, "plain"))

    # SDWA and DPP extension words from gfx900, on the bonaire first word of the same opcode.
    ext = {}
    for (enc, name), (_, text, data) in accepted.items():
        if enc not in ("VOPC", "VOP2", "VOP1") or len(data) != 4:
            continue
        m = name.lower()
        ops = operands(text)
        if not all(o.startswith("v") or o == "vcc" for o in ops) or not ops:
            continue
        if enc == "VOPC":
            ext[(enc, name, "sdwa")] = [f"{m}_sdwa s[4:5], v1, v2 src0_sel:WORD_1 src1_sel:BYTE_2"]
        elif enc == "VOP2" and len(ops) == 3:
            ext[(enc, name, "sdwa")] = [
                f"{m}_sdwa v1, v2, v3 dst_sel:WORD_1 dst_unused:UNUSED_PRESERVE "
                f"src0_sel:BYTE_1 src1_sel:DWORD"]
            ext[(enc, name, "dpp")] = [f"{m}_dpp v1, v2, v3 row_shl:1 row_mask:0xa bank_mask:0x1"]
        elif enc == "VOP1" and len(ops) == 2:
            ext[(enc, name, "sdwa")] = [f"{m}_sdwa v1, v2 dst_sel:BYTE_0 dst_unused:UNUSED_SEXT "
                                        f"src0_sel:WORD_0"]
            ext[(enc, name, "dpp")] = [f"{m}_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xf "
                                       f"bank_mask:0xf"]
    for (enc, name, form), (_, text, data) in find_accepted(llvm_mc, "gfx900", ext).items():
        ws = words_of(data)
        first = words_of(accepted[(enc, name)][2])[0]
        first = (first & ~0x1FF) | (0xF9 if form == "sdwa" else 0xFA)
        rows.append((enc, name, text, words_to_bytes([first] + ws[1:]), form))

    # VOP3P from gfx1010.
    packed = {}
    for enc, name in names:
        if enc == "VOP3P":
            m = VOP3P_ALIASES.get(name.lower(), name.lower())
            packed[(enc, name)] = [t.format(m=m) for t in VOP3P_TEMPLATES]
    for (enc, name), (_, text, data) in find_accepted(llvm_mc, "gfx1010", packed).items():
        rows.append((enc, name, text, data, "plain"))

    lines = []
    for enc, name, text, data, form in rows:
        ws = words_of(data)
        encoding = "VOP3" if form == "vop3" else enc
        exp = expectations(enc, name, text, "vop3" if form == "vop3" else form)
        if form in ("sdwa", "dpp"):
            # The first word's fields are bonaire's; only the operands the extension word carries
            # are read from the gfx900 text.
            ops = operands(text)
            exp = {}
            if enc == "VOPC":
                o = operand(ops[1])
                exp["s0"] = o
                exp["d0"] = operand(ops[0])
            else:
                exp["s0"] = operand(ops[1])
        items = " ".join(f"{k}={v[0]}:{v[1]}" for k, v in sorted(exp.items()) if v is not None)
        lines.append("\t".join([" ".join(f"{w:08x}" for w in ws), encoding, name, str(len(data)),
                                items, text]))
    lines.sort()
    content = "# generated by gen_decode_corpus.py with llvm-mc; do not edit.\n" + "\n".join(lines) + "\n"
    if check:
        if open(out_path).read() != content:
            sys.stderr.write(f"{out_path} differs from what llvm-mc gives now\n")
            sys.exit(1)
        return
    with open(out_path, "w") as f:
        f.write(content)
    print(f"{len(lines)} instructions", file=sys.stderr)


def words_to_bytes(ws):
    return b"".join(w.to_bytes(4, "little") for w in ws)


if __name__ == "__main__":
    main()
