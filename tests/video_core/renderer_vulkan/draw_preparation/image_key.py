#!/usr/bin/env python3
# Model of a prepared draw's image key, written from the key's description; prints the keys the
# image-key test expects for its T# and flag combinations.
M = (1 << 64) - 1


def key(words, t, a, b):
    w = [words[2 * i] | (words[2 * i + 1] << 32) for i in range(4)]
    h = (((a << 2) | b | (t << 1)) * 0x9E3779B97F4A7C15) & M
    h = ((h ^ w[0]) * 0xFF51AFD7ED558CCD) & M
    for x in w[1:]:
        h = ((x ^ h ^ (h >> 32)) * 0xFF51AFD7ED558CCD) & M
    return h ^ (h >> 32)


sharp = [0x12345678, 0x00A09ABC, 0xDEADBEEF, 0x90D00FAC,
         0x0F0F0F0F, 0x11111111, 0x22222222, 0x33333333]
for t, a, b in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 1)]:
    print(t, a, b, hex(key(sharp, t, a, b)))
