#!/usr/bin/env python3
"""Extracts the written GCN opcode format tables (the reference the generated tables were built from,
independent of the code and of gen_gcn_tables.py) into the fixture that the format-table test reads.

Usage: extract_gcn_formats.py TABLES.md > gcn_format_fixture.txt

TABLES.md is the written description of the format tables: the opcode names per encoding in field
order, the member lists of the instruction classes, and the rules for category, source count and
types with their exceptions and the unsupported opcodes. Everything the fixture holds is read from
that text; the script only applies the rules as worded there ("destination type of the first type
token, source type of the last", "a VOP3 form repeats its VOPC, VOP2 or VOP1 row", ...). Phrases
that name groups of opcodes ("the ten `DS_READ` opcodes") are matched by pattern and their stated
counts are checked, so a change of the text that the script does not understand stops it.

One fixture line per table row: ENCODING FIELD NAME VALUE CLASS CATEGORY SRC DST SRC_TYPE DST_TYPE,
with NAME and VALUE "-" for a field without an opcode. MIMG rows carry one more column, the
sample-modifier mask of the opcode field.
"""

import re
import sys

NUMBERS = {"two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "eight": 8, "ten": 10,
           "fourteen": 14}
ENCODING_ORDER = ["SOP2", "SOPK", "SOP1", "SOPC", "SOPP", "VOPC", "VOP2", "VOP1", "VOP3", "VINTRP",
                  "SMRD", "DS", "MUBUF", "MTBUF", "MIMG", "EXP", "VOP3P"]
ALU = {"SOP2", "SOPK", "SOP1", "SOPC", "VOPC", "VOP2", "VOP1", "VOP3", "VOP3P", "DS"}


def fail(message):
    raise SystemExit(f"extract_gcn_formats: {message}")


def ticks(text):
    return re.findall(r"`([^`]+)`", text)


def section(text, start, end):
    a = text.index(start)
    return text[a:text.index(end, a)]


class Names:
    """The opcode names per encoding: {encoding: {field: name}}, values and VOP3 rows."""

    def __init__(self, text):
        self.fields = {}
        self.base = {}
        for m in re.finditer(r"^- (\w+)(?: opcodes of their own)? \(value = (\d+) \+ (?:field|S)\): "
                             r"(.*)$", text, re.M):
            enc, base, items = m.group(1), int(m.group(2)), m.group(3)
            field = 320 if enc == "VOP3" else 0
            names = {}
            for item in [x.strip() for x in items.split(", ")]:
                gap = re.fullmatch(r"\((?:fields?|S) (\d+)(?:-(\d+))? none\)", item)
                if gap:
                    if int(gap.group(1)) != field:
                        fail(f"{enc}: gap {item} at field {field}")
                    field = int(gap.group(2) or gap.group(1)) + 1
                    continue
                if not re.fullmatch(r"[A-Z0-9_]+", item):
                    fail(f"{enc}: bad name {item}")
                names[field] = item
                field += 1
            self.fields[enc] = names
            self.base[enc] = base
        if len(self.fields) != 17:
            fail(f"{len(self.fields)} name lists")
        self.all = {n for names in self.fields.values() for n in names.values()}

    def value(self, enc, field):
        return self.base[enc] + field

    def ordered(self, enc):
        return [self.fields[enc][f] for f in sorted(self.fields[enc])]

    def range(self, first, last):
        for enc in self.fields:
            order = self.ordered(enc)
            if first in order and last in order:
                return order[order.index(first):order.index(last) + 1]
        fail(f"no range {first} to {last}")


def type_remainder(rest, type_tokens):
    return rest != "" and all(t in type_tokens for t in rest.split("_"))


class Classes:
    """Class of every opcode name, from the member lists; VOP3-only members apart."""

    def __init__(self, text, names, type_tokens):
        self.by_name = {}
        self.vop3_only = {}
        self.numbers = {}
        bullets = re.findall(r"^- (\d+) `(\w+)`(?: and (\d+) `(\w+)`)?: (.*)$", text, re.M)
        matchers = []  # (class or (class32, class64), predicate, rank, source text, count)
        rules_of = {}
        for num, cls, num2, cls2, body in bullets:
            self.numbers[cls] = int(num)
            if cls2:
                self.numbers[cls2] = int(num2)
            target = (cls, cls2) if cls2 else cls
            rules_of[num] = body
            matchers += self.parse(target, body, names, type_tokens, rules_of)
        self.assign(matchers, names)

    def parse(self, target, body, names, type_tokens, rules_of):
        out = []
        text = body
        # "the VOP3 forms (only) of `A`, `B`": members only as VOP3 forms of VOP1 opcodes.
        m = re.search(r"and the VOP3 forms \(only\) of (.*)$", text)
        if m:
            for n in ticks(m.group(1)):
                self.vop3_only[n] = target
            text = text[:m.start()]
        # "as 27 on `F64`": the families of another bullet on another type.
        m = re.fullmatch(r"as (\d+) on `(\w+)`\.", text)
        if m:
            text = re.sub(r"`F32`", f"`{m.group(2)}`", rules_of[m.group(1)])
            text = re.sub(r", with .*$", ".", text)
        # "every `V_CMP`, `V_CMPX` opcode on `I32` and `U32`" / "the eight `V_CMP_` opcodes on
        # `F16`": names of those families whose last token is one of the types.
        m = re.match(r"(?:every|the(?: (\w+))?) (.*?) opcodes? on (.*?)(?:, with (.*))?\.$", text)
        if m and " on `" in text:
            families = [f.rstrip("_") for f in ticks(m.group(2))]
            types = ticks(m.group(3))
            members = {n for n in names.all if n.split("_")[-1] in types and
                       "_".join(n.split("_")[:2]) in families}
            out.append((target, lambda n, s=members: n in s, 1, text, NUMBERS.get(m.group(1))))
            for n in ticks(m.group(4) or ""):
                out.append((target, lambda x, n=n: x == n, 1000, n, None))
            return out
        # Counted groups: "the ten `S_LOAD_DWORD` and `S_BUFFER_LOAD_DWORD` opcodes", "the six
        # `S_CBRANCH_SCC0` to `S_CBRANCH_EXECNZ`", "the eight opcodes ending in `_SAVEEXEC_B64`",
        # "the eight MTBUF opcodes".
        parts = re.split(r", (?:and )?(?=the |all |every )|;\s*| and (?=the )", text)
        while parts:
            part = parts.pop(0).strip().rstrip(".")
            count = None
            cm = re.match(r"(?:the|every) (\w+) ", part)
            if cm and (cm.group(1) in NUMBERS or cm.group(1).isdigit()):
                count = NUMBERS.get(cm.group(1)) or int(cm.group(1))
                # The counted phrase ends with its noun; names after it are listed one by one.
                em = re.search(r" (?:opcodes|branches)\b", part)
                if em and "`" in part[em.end():] and "`" in part[:em.start()]:
                    parts.insert(0, "list " + part[em.end():])
                    part = part[:em.end()]
            em = re.fullmatch(r"the (\w+) (\w+) opcodes", part)
            if em and em.group(2) in names.fields:
                members = set(names.fields[em.group(2)].values())
                if len(members) != NUMBERS[em.group(1)]:
                    fail(f"{part}: {len(members)} members")
                out.append((target, lambda n, s=members: n in s, 1000, part, None))
                continue
            rm = re.search(r"`(\w+)` to `(\w+)`", part)
            if rm:
                members = set(names.range(rm.group(1), rm.group(2)))
                rest = part[:rm.start()] + part[rm.end():]
                # "every VOP1 `V_CVT_` opcode (`A` to `B`)": the family's names within the range.
                prefixes = [t for t in ticks(rest) if t.endswith("_")]
                if prefixes:
                    members = {n for n in members if n.startswith(prefixes[0])}
                    rest = rest.replace(f"`{prefixes[0]}`", "")
                if count is not None and len(members) != count:
                    fail(f"{part}: {len(members)} members")
                out.append((target, lambda n, s=members: n in s, 1000, part, None))
                part = rest
                count = None
            tokens = ticks(part)
            if "ending in" in part:
                suffix = tokens[0]
                out.append((target, lambda n, s=suffix: n.endswith(s), len(suffix), part, count))
                continue
            family = count is not None or re.match(r"(?:all|every|the) ", part) is not None
            for t in tokens:
                if t in names.all and not family:
                    out.append((target, lambda n, t=t: n == t, 1000, t, None))
                    # `IMAGE_LOAD` also stands for its MIP and PCK forms, which no list names: a
                    # weak match that any other list overrides.
                    out.append((target, lambda n, t=t: n.startswith(t + "_"), 0, t, None))
                elif t.endswith("_") or (count is not None and t not in names.all):
                    out.append((target, lambda n, t=t: n.startswith(t), len(t), part, count))
                elif t in names.all and count is not None:
                    # "the ten `S_LOAD_DWORD` ... opcodes": the name and its wider forms.
                    out.append((target, lambda n, t=t: n.startswith(t), len(t), part, count))
                elif t in names.all:
                    out.append((target, lambda n, t=t: n == t or n.startswith(t + "_"), len(t),
                                part, count))
                elif re.fullmatch(r"[A-Z][A-Z0-9_]+", t) and not t.startswith("_"):
                    # `S_AND` "of 32 and 64 bits", `S_FLBIT` "(all forms)", `DS_ADD` "(plain,
                    # `_RTN`, `_SRC2`)": the family whose names go on with type tokens (or, for the
                    # data share, with _RTN/_SRC2 and a type token).
                    def fam(n, t=t):
                        if not n.startswith(t + "_"):
                            return False
                        rest = n[len(t) + 1:]
                        for infix in ("RTN_", "SRC2_"):
                            if rest.startswith(infix):
                                rest = rest[len(infix):]
                        return type_remainder(rest, type_tokens)
                    out.append((target, fam, len(t), part, count))
        return out

    def assign(self, matchers, names):
        groups = {}
        for target, pred, rank, source, count in matchers:
            if count is not None:
                groups.setdefault(source, [count, set()])
        candidates = {}
        for n in names.all:
            best = None
            for target, pred, rank, source, count in matchers:
                if pred(n):
                    if best is None or rank > best[1]:
                        best = (target, rank, source)
                    elif rank == best[1] and target != best[0]:
                        fail(f"{n}: in {best[0]} and {target}")
            if best:
                target = best[0]
                if isinstance(target, tuple):
                    target = target[0] if n.endswith("32") else target[1]
                    if not (n.endswith("32") or n.endswith("64")):
                        fail(f"{n}: neither 32 nor 64 bits")
                candidates[n] = target
                if best[2] in groups:
                    groups[best[2]][1].add(n)
        for source, (count, members) in groups.items():
            if len(members) != count and len(members) != 0:
                # A counted group may lose members to more specific lists (the unsupported 96- and
                # 128-bit data-share opcodes are in class 0): count what the group itself holds.
                fail(f"'{source}': {len(members)} members, text says {count}: {sorted(members)}")
        self.by_name = candidates

    def of(self, name, vop3_form):
        if vop3_form and name in self.vop3_only:
            return self.vop3_only[name]
        return self.by_name.get(name, "Undefined")


def parse_enum(text, declaration):
    """{name: value} of an enumeration written as "0 `Name`, 1 `Name`, ..." after its declaration."""
    m = re.search(re.escape(declaration) + r"[^:]*: (.*?)\.\s*$", text, re.M)
    values = {name: int(v) for v, name in re.findall(r"(\d+) `(\w+)`", m.group(1))}
    if not values:
        fail(f"no values for {declaration}")
    return values


def parse_type_tokens(text):
    m = re.search(r"follow the name's type tokens \((.*?)\): the destination", text)
    tokens = {}
    for group in m.group(1).split(", "):
        g = group.replace(" and ", " ").replace(" give ", " ")
        parts = ticks(g)
        for t in parts[:-1]:
            tokens[t] = parts[-1]
    if len(tokens) != 12:
        fail(f"type tokens {tokens}")
    return tokens


def parse_type_exceptions(text, names):
    block = section(text, "Exceptions (source type, destination type):", "Types of the other")
    exceptions = {}  # name -> (src, dst, only this origin encoding or None)
    for line in block.splitlines()[1:]:
        if not line.startswith("- "):
            continue
        for clause in re.findall(r"(.*?): `(\w+)`, `(\w+)`\.\s*", line[2:]):
            who, src, dst = clause
            origin = None
            om = re.search(r"\((\w+) form\)", who)
            if om:
                origin = om.group(1)
                who = who[:om.start()]
            rm = re.search(r"`(\w+)` to `(\w+)`", who)
            members = names.range(rm.group(1), rm.group(2)) if rm else ticks(who)
            for n in members:
                exceptions[n] = (src, dst, origin)
    return exceptions


def parse_other_types(text):
    block = section(text, "Types of the other encodings", "VOP3 rows of opcodes")
    rules = {}

    def one(pattern):
        m = re.search(pattern, block)
        if not m:
            fail(f"no match for {pattern}")
        return m.groups()

    rules["SOPP"] = one(r"- SOPP: `(\w+)`, `(\w+)` for every supported opcode\.")
    s = one(r"- SMRD: `S_LOAD_DWORD` `(\w+)`, `(\w+)`; `S_BUFFER_LOAD_DWORD` `(\w+)`, `(\w+)`; "
            r"`S_MEMTIME` `(\w+)`, `(\w+)`\.")
    rules["SMRD"] = {"S_LOAD_DWORD": s[0:2], "S_BUFFER_LOAD_DWORD": s[2:4], "S_MEMTIME": s[4:6]}
    b = one(r"- MUBUF: format and untyped loads and stores `(\w+)`, `(\w+)`; 32-bit atomics "
            r"`(\w+)`, `(\w+)`, but `(\w+)`, `(\w+)`, `(\w+)` `(\w+)`, `(\w+)`; the `_X2` atomics "
            r"`(\w+)`, `(\w+)`, but the three float ones `(\w+)`, `(\w+)`\.")
    rules["MUBUF"] = {"access": b[0:2], "atomic": b[2:4], "float": set(b[4:7]),
                      "float_atomic": b[7:9], "atomic_x2": b[9:11], "float_x2": b[11:13]}
    rules["MTBUF"] = one(r"- MTBUF: `(\w+)`, `(\w+)`\.")
    i = one(r"- MIMG: loads and stores `(\w+)`, `(\w+)`; `IMAGE_GET_RESINFO` and the atomics "
            r"`(\w+)`, `(\w+)`, but `(\w+)`, `(\w+)` `(\w+)`, `(\w+)` and `(\w+)`, `(\w+)`, `(\w+)` "
            r"`(\w+)`, `(\w+)`; every `IMAGE_SAMPLE` and `IMAGE_GET_LOD` `(\w+)`, `(\w+)`; every "
            r"`IMAGE_GATHER4` `(\w+)`, `(\w+)`\.")
    rules["MIMG"] = {"access": i[0:2], "atomic": i[2:4], "signed": set(i[4:6]),
                     "signed_types": i[6:8], "float": set(i[8:11]), "float_types": i[11:13],
                     "sample": i[13:15], "gather": i[15:17]}
    v = one(r"- VINTRP: `(\w+)`, `(\w+)`\. EXP: `(\w+)`, `(\w+)`\.")
    rules["VINTRP"] = v[0:2]
    rules["EXP"] = v[2:4]
    return rules


def parse_unsupported(text, names):
    block = section(text, "Unsupported opcodes (a row", "**Interfaces**")
    unsupported = {}
    for line in block.splitlines()[1:]:
        if not line.startswith("- "):
            continue
        m = re.match(r"- VOP3 forms of (.*)\.$", line)
        if m:
            who = m.group(1)
            members = []
            for rm in re.finditer(r"`(\w+)` to `(\w+)`", who):
                members += names.range(rm.group(1), rm.group(2))
            members += ticks(re.sub(r"`(\w+)` to `(\w+)`", "", who))
            unsupported.setdefault("VOP3", set()).update(members)
            continue
        for part in line[2:].rstrip(".").split("; "):
            enc, rest = part.split(" ", 1)
            unsupported.setdefault(enc, set()).update(ticks(rest))
    for enc, members in unsupported.items():
        for n in members:
            if n not in names.all:
                fail(f"unsupported {n} is no opcode")
    return unsupported


def parse_categories(text, names):
    block = section(text, "Category by encoding:", "Source counts:")
    rules = {}  # encoding -> (default, [(category, predicate)])
    statements = []
    for line in block.splitlines()[1:]:
        if line.startswith("- "):
            statements += [s for s in re.split(r"(?<=`)\. (?=[A-Z])|(?<=\))\. (?=[A-Z])|"
                                               r"(?<=opcodes)\. (?=[A-Z])", line[2:].rstrip("."))]
    for st in statements:
        head, rest = st.split(": ", 1)
        encs = [e.strip() for e in re.split(r",| and ", head) if e.strip()]
        default = ticks(rest.split(",")[0])[0]
        exceptions = []
        if ", except " in rest:
            for ex in re.split(r",? and (?=`\w+` for )", rest.split(", except ", 1)[1]):
                cat = ticks(ex)[0]
                who = ex.split(" for ", 1)[1]
                inner = re.search(r"\((.*)\)", who)
                listed = [t for t in ticks(inner.group(1) if inner else who) if t in names.all]
                pred_names = set(listed)
                cm = re.search(r"the (\w+) `(\w+)` branches", who)
                if cm:
                    group = {n for n in names.all if n.startswith(cm.group(2))}
                    if len(group) != NUMBERS[cm.group(1)]:
                        fail(f"{who}: {len(group)}")
                    pred_names |= group
                um = re.search(r"the (\w+) unsupported 96- and 128-bit opcodes", who)
                if um:
                    group = {n for n in names.all if n.startswith("DS_") and
                             (n.endswith("_B96") or n.endswith("_B128"))}
                    if len(group) != NUMBERS[um.group(1)]:
                        fail(f"{who}: {len(group)}")
                    pred_names |= group
                exceptions.append((cat, pred_names))
        for e in encs:
            rules[e] = (default, exceptions)
    if set(rules) != set(ENCODING_ORDER):
        fail(f"categories for {sorted(rules)}")
    return rules


def category(rules, enc, name):
    default, exceptions = rules[enc]
    for cat, members in exceptions:
        if name in members:
            return cat
    return default


def parse_source_counts(text, names):
    m = re.search(r"Source counts: (.*?)\. VOP3: (.*?)\. VOP3P: (\d+) for (.*?), else (\d+)\.", text)
    counts = {}
    for part in m.group(1).split("; "):
        pm = re.match(r"(.*?) (\d+)(?:, except (\d+) for (.*))?$", part)
        for enc in re.split(r", | and ", pm.group(1)):
            counts[enc] = (int(pm.group(2)), int(pm.group(3) or 0), set(ticks(pm.group(4) or "")))
    vop3 = m.group(2)
    vm = re.fullmatch(r"(\d+) for the VOPC and VOP2 forms, except (\d+) for (.*?); (\d+) for the "
                      r"VOP1 forms; (\d+) for the opcodes of VOP3 alone, except (\d+) for (.*)",
                      vop3)
    if not vm:
        fail("VOP3 source counts")
    two_form = set(ticks(re.sub(r"the six carry opcodes `(\w+)` to `(\w+)`", "", vm.group(3))))
    cr = re.search(r"the six carry opcodes `(\w+)` to `(\w+)`", vm.group(3))
    carry = names.range(cr.group(1), cr.group(2))
    if len(carry) != 6:
        fail("carry opcodes")
    two_form |= set(carry)
    counts["VOP3"] = {"VOPC": (int(vm.group(1)), int(vm.group(2)), two_form),
                      "VOP2": (int(vm.group(1)), int(vm.group(2)), two_form),
                      "VOP1": (int(vm.group(4)), 0, set()),
                      "VOP3": (int(vm.group(5)), int(vm.group(6)), set(ticks(vm.group(7))))}
    counts["VOP3P"] = (int(m.group(5)), int(m.group(3)), set(ticks(m.group(4))))
    return counts


def source_count(counts, enc, origin, name):
    rule = counts[enc][origin] if enc == "VOP3" else counts[enc]
    default, other, members = rule
    return other if name in members else default


def token_types(name, tokens):
    found = [tokens[t] for t in name.split("_")[1:] if t in tokens]
    if not found:
        return None
    return (found[-1], found[0])


def other_types(rules, enc, name):
    if enc == "SOPP":
        return rules["SOPP"]
    if enc in ("MTBUF", "VINTRP", "EXP"):
        return rules[enc]
    if enc == "SMRD":
        for prefix in ("S_BUFFER_LOAD_DWORD", "S_LOAD_DWORD", "S_MEMTIME"):
            if name.startswith(prefix):
                return rules["SMRD"][prefix]
        return None
    if enc == "MUBUF":
        r = rules["MUBUF"]
        if name.startswith("BUFFER_ATOMIC_"):
            if name.endswith("_X2"):
                return r["float_x2"] if name[:-3] in r["float"] else r["atomic_x2"]
            return r["float_atomic"] if name in r["float"] else r["atomic"]
        if name.startswith("BUFFER_LOAD_") or name.startswith("BUFFER_STORE_"):
            return r["access"]
        return None
    if enc == "MIMG":
        r = rules["MIMG"]
        if name.startswith("IMAGE_LOAD") or name.startswith("IMAGE_STORE"):
            return r["access"]
        if name in r["signed"]:
            return r["signed_types"]
        if name in r["float"]:
            return r["float_types"]
        if name == "IMAGE_GET_RESINFO" or name.startswith("IMAGE_ATOMIC_"):
            return r["atomic"]
        if name.startswith("IMAGE_SAMPLE") or name == "IMAGE_GET_LOD":
            return r["sample"]
        if name.startswith("IMAGE_GATHER4"):
            return r["gather"]
    return None


def sample_mask(part_text, name):
    """The sample-modifier mask that an image opcode's name spells (flags as the decoder's control
    word lists them)."""
    m = re.search(r"the union of the flags that the opcode's name spells: (.*?) \(so ", part_text)
    suffix = {}
    for flag, value in re.findall(r"`_(\w+)`[a-z ]*? (\d+)", m.group(1)):
        suffix[flag] = int(value)
    if len(suffix) != 8:
        fail(f"sample flags {suffix}")
    for family in ("IMAGE_SAMPLE", "IMAGE_GATHER4"):
        if name.startswith(family) and name != "IMAGE_GET_LOD":
            mask = 0
            for t in name[len(family):].split("_"):
                if t:
                    mask |= suffix[t]
            return mask
    return 0


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    part = section(text, "Every GCN opcode that the translator knows", "**Left to the implementer**")
    decoding = text
    names = Names(part)
    type_tokens = parse_type_tokens(part)
    classes = Classes(section(part, "`Shader::Gcn::InstructionClass` (u32)", "`Shader::Gcn::Opcode`"),
                      names, type_tokens)
    sizes = {e: int(n) for e, n in re.findall(r"\b([A-Z0-9]+) (\d+)(?: records)?(?= \(|,|\.)",
                                              section(part, "The format tables, one per encoding",
                                                      "Rows of opcodes"))}
    special = re.search(r"all zero except (\w+) field (\d+) \(class `(\w+)`, category `(\w+)`, one "
                        r"source, types `(\w+)`\)", part)
    categories = parse_categories(part, names)
    counts = parse_source_counts(part, names)
    exceptions = parse_type_exceptions(part, names)
    others = parse_other_types(part)
    unsupported = parse_unsupported(part, names)
    vop3_names = section(part, "VOP3 rows of opcodes that also exist", "Unsupported opcodes")
    if "repeat that row's class, category and types" not in vop3_names:
        fail("VOP3 form rule")

    category_values = parse_enum(part, "`Shader::Gcn::InstructionCategory` (u32)")
    type_values = parse_enum(part, "`Shader::Gcn::ScalarType` (u32)")
    class_values = dict(classes.numbers)
    class_values["Undefined"] = 0
    if len(category_values) != 10 or len(type_values) != 11 or len(class_values) != 78:
        fail("enumeration sizes")

    def record(cls, cat, src, dst, src_type, dst_type):
        return (f"{class_values[cls]}:{cls} {category_values[cat]}:{cat} {src} {dst} "
                f"{type_values[src_type]}:{src_type} {type_values[dst_type]}:{dst_type}")

    print("# extracted by extract_gcn_formats.py from the written format tables; do not edit.")
    print("# ENCODING FIELD NAME VALUE CLASS CATEGORY SRC DST SRC_TYPE DST_TYPE [MIMG_MASK]")
    print("# Enumerators are written VALUE:NAME; NAME and VALUE of a field without an opcode are -.")
    for enc in ENCODING_ORDER:
        size = sizes[enc]
        for field in range(size):
            origin, origin_field = enc, field
            if enc == "VOP3":
                if field < 248:
                    origin, origin_field = "VOPC", field
                elif 256 <= field < 316:
                    origin, origin_field = "VOP2", field - 256
                elif 384 <= field < 470:
                    origin, origin_field = "VOP1", field - 384
            name = names.fields[origin].get(origin_field)
            extra = ""
            if enc == "MIMG":
                extra = f" {sample_mask(decoding, name) if name else 0}"
            if name is None:
                if special and enc == special.group(1) and field == int(special.group(2)):
                    rec = record(special.group(3), special.group(4), 1, 0, special.group(5),
                                 special.group(5))
                else:
                    rec = record("Undefined", "Undefined", 0, 0, "Undefined", "Undefined")
                print(f"{enc} {field} - - {rec}{extra}")
                continue
            value = names.value(origin, origin_field)
            vop3_form = enc == "VOP3" and origin != "VOP3"
            cls = classes.of(name, vop3_form)
            cat = category(categories, enc, name)
            src = source_count(counts, enc, origin, name)
            if enc in ALU:
                types = None
                if name in exceptions:
                    s, d, only = exceptions[name]
                    if only is None or only == origin and enc == origin:
                        types = (s, d)
                if types is None:
                    types = token_types(name, type_tokens)
            else:
                types = other_types(others, enc, name)
            if name in unsupported.get(enc, set()):
                types = ("Undefined", "Undefined")
            if types is None:
                fail(f"no types for {enc} {name}")
            print(f"{enc} {field} {name} {value} {record(cls, cat, src, 1, *types)}{extra}")


if __name__ == "__main__":
    main()
