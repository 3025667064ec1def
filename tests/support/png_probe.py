#!/usr/bin/env python3
"""Reads a PNG (8-bit RGB or RGBA, not interlaced) with the standard library alone.

usage: png_probe.py FILE.png [X Y]...
Prints "WIDTH HEIGHT INKED" (INKED: the share of pixels that are not white),
then "R G B" of the pixel at each X Y (RGBA pixels are laid over white).
"""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, width, height, kind = 8, [], 0, 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        tag = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if tag == b"IHDR":
            width, height, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or kind not in (2, 6) or interlace != 0:
                raise SystemExit(f"{path}: only 8-bit RGB or RGBA, not interlaced")
        elif tag == b"IDAT":
            idat.append(body)
        elif tag == b"IEND":
            break
    channels = 3 if kind == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind_of_filter, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind_of_filter == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind_of_filter == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind_of_filter == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind_of_filter == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        previous = line
    return width, height, channels, rows


def pixel(rows, channels, x, y):
    line = rows[y]
    r, g, b = line[x * channels:x * channels + 3]
    if channels == 4:
        alpha = line[x * channels + 3] / 255
        r, g, b = (round(v * alpha + 255 * (1 - alpha)) for v in (r, g, b))
    return r, g, b


def main():
    width, height, channels, rows = read_png(sys.argv[1])
    inked = sum(1 for y in range(height) for x in range(width)
                if pixel(rows, channels, x, y) != (255, 255, 255))
    print(width, height, f"{inked / (width * height):.4f}")
    args = sys.argv[2:]
    for i in range(0, len(args) - 1, 2):
        print(*pixel(rows, channels, int(args[i]), int(args[i + 1])))


if __name__ == "__main__":
    main()
