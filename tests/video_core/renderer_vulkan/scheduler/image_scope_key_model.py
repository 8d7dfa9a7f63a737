#!/usr/bin/env python3
# Independent model of the GPU profiler's image-scope label key, for the profiler test:
#   key = (text address << 20) ^ (width << 16) ^ height ^ (format sign-extended << 40) ^ 0x7A5F,
# all in 64-bit unsigned arithmetic. Prints one case per line:
#   text_address width height format key   (decimal, format signed)
# Usage: image_scope_key_model.py SEED COUNT
import random
import sys

MASK = (1 << 64) - 1


def key(address, width, height, fmt):
    fmt64 = fmt & MASK  # two's complement of the sign-extended 32-bit value
    return (((address << 20) & MASK) ^ (width << 16) ^ height ^ ((fmt64 << 40) & MASK)
            ^ 0x7A5F) & MASK


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    edges = [(0, 0, 0, 0), (MASK, 0xFFFFFFFF, 0xFFFFFFFF, -1), (0x7FFF_FFFF_FFFF, 1920, 1080, 37),
             (0x5555_0000_1234, 65536, 1, -(1 << 31)), (1, 1, 1, 0x7FFFFFFF)]
    cases = list(edges)
    while len(cases) < count:
        cases.append((rng.getrandbits(rng.choice([16, 40, 48, 64])), rng.getrandbits(32),
                      rng.getrandbits(32), rng.randrange(-(1 << 31), 1 << 31)))
    for address, width, height, fmt in cases:
        print(address, width, height, fmt, key(address, width, height, fmt))


main()
