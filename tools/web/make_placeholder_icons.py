#!/usr/bin/python3
"""Writes the placeholder interface's two PNG icons (solid colour squares)."""
import struct
import sys
import zlib
from pathlib import Path


def png(size: int, rgb: tuple[int, int, int]) -> bytes:
    row = b"\x00" + bytes(rgb) * size
    raw = row * size
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


out = Path(sys.argv[1])
(out / "apple-touch-icon.png").write_bytes(png(180, (0x2f, 0x6b, 0x5e)))
(out / "icon-512.png").write_bytes(png(512, (0x2f, 0x6b, 0x5e)))
