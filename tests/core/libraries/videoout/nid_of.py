#!/usr/bin/env python3
"""Prints the console NID of each symbol name given on the command line, one a line, computed with
hashlib alone: SHA-1 over the name and a fixed 16-byte suffix, the first eight digest bytes read
little-endian, written most significant byte first in base64 with '-' for '/', 11 characters."""
import base64
import hashlib
import struct
import sys

SUFFIX = bytes.fromhex("518d64a635ded8c1e6b039b1c3e55230")

for name in sys.argv[1:]:
    value = struct.unpack("<Q", hashlib.sha1(name.encode() + SUFFIX).digest()[:8])[0]
    text = base64.b64encode(struct.pack(">Q", value)).decode()[:11].replace("/", "-")
    print(text)
