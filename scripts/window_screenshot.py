#!/usr/bin/env python3
"""Takes docs/greeting.png: examples/greeting.drune on karovel_win in an X server of its own (Xvfb), a name typed
and Greet pressed, then the window's picture (xwd, from Debian's x11-apps) turned into a PNG.

Usage: scripts/window_screenshot.py [build/release/karovel_win] [docs/greeting.png]
"""
import os
import struct
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
import window_test  # noqa: E402  (the X server and the program runs of the window tests)


def xwd_to_rgb(data):
    """Width, height and RGB rows of a true-colour XWD picture."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    colours = fields[19]
    if bits_per_pixel != 32:
        raise ValueError(f"{bits_per_pixel} bits per pixel; only 32 are read")
    pixels = data[header_size + 12 * colours:]
    order = "<" if byte_order == 0 else ">"
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + 4 * width]
        row = bytearray()
        for (value,) in struct.iter_unpack(order + "I", line):
            row += bytes((value & mask) >> shift for mask, shift in zip(masks, shifts))
        rows.append(bytes(row))
    return width, height, rows


def png(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/karovel_win"))
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", "greeting.png")
    with window_test.Display() as x:
        run = window_test.Run(exe, x.env, os.path.join(ROOT, "examples", "greeting.drune"))
        try:
            form = x.find("Greeting")
            x.type_into(form, 100, 33, "Ada")
            x.click(form, 260, 33)
            run.expect_line("Hello, Ada!")
            x.xdotool("mousemove", "0", "0")  # the pointer out of the picture
            picture = subprocess.run(["xwd", "-silent", "-id", form], env=x.env, capture_output=True,
                                     check=True).stdout
        finally:
            run.stop()
    with open(target, "wb") as f:
        f.write(png(*xwd_to_rgb(picture)))
    print(f"wrote {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
