#!/usr/bin/env python3
"""Cases for the JSON tests, judged by Python's json module.

Usage: json_oracle.py SEED COUNT. Prints one case per line: "<verdict> <text hex> <compact hex>",
where the verdict is 1 when the text must be accepted and 0 when refused, and the compact text is
"-" when it is not compared. Texts are random documents (accepted, and serialized compactly by
Python) and mutations of them (judged by json.loads).

The library's own number rules are wider than JSON's (leading zeros, '+', '.5'); the documents
never hold the integer 0, digits in strings or numbers next to each other, so that no mutation
reaches those differences. Lone high surrogates, which json.loads keeps and the library refuses,
are recognised in the decoded value.
"""
import json
import random
import sys

LETTERS = "abcdefxyz ABC_\u00e9\u20ac\U0001F600\"\\/\n\r\t\x01\x1f\x7f"
STRUCTURAL = '{}[]":, \t\n\\ul'


def random_string(rng):
    return "".join(rng.choice(LETTERS) for _ in range(rng.randint(0, 8)))


def random_number(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return rng.choice([1, -1]) * rng.randint(1, 2**63 - 1)
    if kind == 1:
        return rng.randint(2**63, 2**64 - 1)
    if kind == 2:
        return rng.randint(1, 1000)
    if kind == 3:
        return rng.choice([0.5, -2.25, 1e300, 1e-300, 0.1, 123456.789])
    return rng.uniform(-1e6, 1e6)


def random_tree(rng, depth):
    kind = rng.randrange(8 if depth < 6 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return random_number(rng)
    if kind in (3, 4):
        return random_string(rng)
    if kind in (5, 6):
        return [random_tree(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_string(rng): random_tree(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def compact(value):
    """Python's compact text, with the library's number rules (saturation, %.17g, null for
    non-finite reals). Returns None when the library's bytes are not Python's (\\b, \\f)."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(min(max(value, -2**63), 2**64 - 1))
    if isinstance(value, float):
        return "%.17g" % value if value == value and abs(value) != float("inf") else "null"
    if isinstance(value, str):
        if "\b" in value or "\f" in value:
            return None
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        parts = [compact(v) for v in value]
        return None if None in parts else "[" + ",".join(parts) + "]"
    parts = []
    for k, v in value.items():
        key, text = compact(k), compact(v)
        if key is None or text is None:
            return None
        parts.append(key + ":" + text)
    return "{" + ",".join(parts) + "}"


def has_lone_high_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDBFF for c in value)
    if isinstance(value, list):
        return any(has_lone_high_surrogate(v) for v in value)
    if isinstance(value, dict):
        return any(has_lone_high_surrogate(k) or has_lone_high_surrogate(v)
                   for k, v in value.items())
    return False


def mutate(rng, text):
    for _ in range(rng.randint(1, 3)):
        at = rng.randint(0, len(text))
        op = rng.randrange(4)
        if op == 0 and text:
            at = min(at, len(text) - 1)
            if not text[at].isdigit() and text[at] not in ".-+eE":
                text = text[:at] + text[at + 1:]
        elif op == 1:
            text = text[:at] + rng.choice(STRUCTURAL) + text[at:]
        elif op == 2:
            if not text[:at].endswith("."):  # "2." is a number to the library, not to JSON
                text = text[:at]
        else:
            text = text[:at] + "\\" + rng.choice('bfnrtu"/\\x') + text[at:]
    return text


def main():
    rng = random.Random(int(sys.argv[1]))
    count = int(sys.argv[2])
    out = []
    for i in range(count):
        tree = random_tree(rng, 0)
        text = json.dumps(tree, ensure_ascii=rng.random() < 0.5,
                          indent=rng.choice([None, 0, 2]),
                          separators=rng.choice([None, (",", ":"), (" ,", " : ")]))
        if i % 2:
            text = mutate(rng, text)
        try:
            value = json.loads(text)
            accepted = not has_lone_high_surrogate(value)
        except ValueError:
            accepted = False
        expected = compact(value) if accepted else None
        raw = text.encode("utf-8", "surrogatepass")
        shown = expected.encode("utf-8", "surrogatepass").hex() if expected is not None else "-"
        out.append("%d %s %s" % (accepted, raw.hex() or "-", shown))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
