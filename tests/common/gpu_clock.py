#!/usr/bin/env python3
"""Independent model of the GPU clock counter: floor(t * g / f) mod 2**64 with exact integers.

Usage: gpu_clock.py seed count
Prints count lines per clock rate: "t f g counter", all decimal.
"""
import random
import sys

seed, count = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(seed)
out = []
for g in (800_000_000, 911_000_000):
    for _ in range(count):
        t = rng.getrandbits(64)
        f = rng.randrange(1, 2**32)
        out.append(f"{t} {f} {g} {(t * g // f) % 2**64}")
sys.stdout.write("\n".join(out) + "\n")
