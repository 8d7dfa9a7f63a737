#!/usr/bin/env python3
"""Independent model of the command processor's state hash.

Generates random type-3 packet lists from a seed and prints, per list, one line: the stream's
dwords in hex, "=", and the hash (in hex) after folding every packet that sets state into a hash
that starts at 0. Packets that set no state (NOPs, indirect draws, EVENT_WRITE of another event
type) are mixed in and must leave the hash alone.

Usage: state_hash.py [seed] [list count]
       state_hash.py fold START DWORD...   (prints START, hex, with the dwords folded in)
"""

import random
import sys

MASK64 = (1 << 64) - 1
MULTIPLIER = 0x9E3779B97F4A7C15

# Opcodes whose packets set state, and EVENT_WRITE, which does only for event type 0x1F.
STATE_OPCODES = {0x12, 0x13, 0x26, 0x27, 0x2A, 0x2D, 0x2F, 0x35, 0x68, 0x69, 0x76, 0x79}
EVENT_WRITE = 0x46
OTHER_OPCODES = [0x10, 0x24, 0x25, 0x28, 0x42, 0x58]


def fold(h, dwords):
    words = []
    for i in range(0, len(dwords) - 1, 2):
        words.append(dwords[i] | (dwords[i + 1] << 32))
    if len(dwords) % 2:
        words.append(dwords[-1])
    for w in words:
        h = ((h ^ w) * MULTIPLIER) & MASK64
        h ^= h >> 29
    return h


def sets_state(packet):
    opcode = (packet[0] >> 8) & 0xFF
    if opcode in STATE_OPCODES:
        return True
    return opcode == EVENT_WRITE and (packet[1] & 0x3F) == 0x1F


def random_packet(rng):
    choice = rng.random()
    if choice < 0.45:
        opcode = rng.choice([0x68, 0x69, 0x76, 0x79])
        offset = rng.randrange(0, 0x400)
        if opcode == 0x76 and rng.random() < 0.3:
            offset = rng.randrange(0x200, 0x240)  # compute registers: hashed, not stored
        body = [offset] + [rng.getrandbits(32) for _ in range(rng.randrange(1, 9))]
    elif choice < 0.75:
        opcode = rng.choice(sorted(STATE_OPCODES - {0x68, 0x69, 0x76, 0x79}))
        sizes = {0x12: 1, 0x13: 1, 0x26: 2, 0x27: 5, 0x2A: 1, 0x2D: 2, 0x2F: 1, 0x35: 4}
        body = [rng.getrandbits(32) for _ in range(sizes[opcode])]
    elif choice < 0.85:
        opcode = EVENT_WRITE
        body = [rng.choice([0x1F, 0x16, 0x2F, 0x1F | 0x100])]
    else:
        opcode = rng.choice(OTHER_OPCODES)
        body = [rng.getrandbits(32) for _ in range(rng.randrange(1, 6))]
    header = 0xC0000000 | ((len(body) - 1) << 16) | (opcode << 8)
    return [header] + body


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "fold":
        h = int(sys.argv[2], 16)
        print(f"{fold(h, [int(d, 16) for d in sys.argv[3:]]):016x}")
        return
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    lists = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    rng = random.Random(seed)
    for _ in range(lists):
        stream = []
        h = 0
        for _ in range(rng.randrange(1, 40)):
            packet = random_packet(rng)
            stream += packet
            if sets_state(packet):
                h = fold(h, packet)
        print(" ".join(f"{d:08x}" for d in stream), "=", f"{h:016x}")


if __name__ == "__main__":
    main()
