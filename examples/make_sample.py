#!/usr/bin/env python3
"""Writes examples/sample.hex: a small made-up firmware for trying the tool.

4 KiB of data from 0x0200 (where the upload starts) in records of 16 bytes,
led by an extended linear address record 0000 as most toolchains write it, and
closed by the end-of-file record. The bytes come from a fixed seed, so running
this again gives the same file.

    python3 examples/make_sample.py [OUT]     (default: sample.hex beside this script)
"""
import pathlib
import random
import sys

START = 0x0200
SIZE = 4096
SEED = 20261215


def record(rtype, address, data=b""):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("sample.hex")
    rng = random.Random(SEED)
    banner = b"vessaro sample firmware 1.0\0"
    image = banner + bytes(rng.randrange(256) for _ in range(SIZE - len(banner)))
    lines = [record(0x04, 0, b"\x00\x00")]
    for offset in range(0, SIZE, 16):
        lines.append(record(0x00, START + offset, image[offset:offset + 16]))
    lines.append(record(0x01, 0))
    out.write_text("\n".join(lines) + "\n", newline="\r\n")


if __name__ == "__main__":
    main()
