#!/usr/bin/env python3
"""Random byte strings (no zero byte) and their URI escapes by Python's urllib.

Usage: uri_escape_oracle.py SEED COUNT. Prints one line per case: the input in hexadecimal, a tab,
and urllib.parse.quote_from_bytes(input, safe='-._~').
"""
import random
import sys
import urllib.parse


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for i in range(count):
        length = rng.randrange(0, 48)
        # Every third case leans on the unreserved set so that runs of plain bytes are common.
        if i % 3 == 0:
            alphabet = b"abcXYZ019-._~ /%+?&=\x7f\x80\xff"
            data = bytes(rng.choice(alphabet) for _ in range(length))
        else:
            data = bytes(rng.randrange(1, 256) for _ in range(length))
        print(f"{data.hex()}\t{urllib.parse.quote_from_bytes(data, safe='-._~')}")


if __name__ == "__main__":
    main()
