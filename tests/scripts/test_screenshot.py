"""scripts/screenshot renders a recording's HTML timeline in headless
Chromium to a PNG that shows the timeline: not blank, not only the page's
header, and with the tracks drawn."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BASIC = os.path.join(ROOT, "tests", "tools", "fixtures", "basic")
CHROMIUM = next((p for p in ("/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome")
                 if os.access(p, os.X_OK)), shutil.which("chromium"))


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and color in (2, 6), (depth, color)
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (Debian package chromium; scripts/test installs it)")
class Screenshot(unittest.TestCase):
    def test_timeline_picture_is_not_blank(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "timeline.png")
            r = subprocess.run([os.path.join(ROOT, "scripts", "screenshot"), "--recording", BASIC, "--out", out,
                                "--size", "800x500"], capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            width, height, rows = read_png(out)
        self.assertEqual((width, height), (800, 500))
        colours = {}
        for row in rows:
            for px in row:
                colours[px] = colours.get(px, 0) + 1
        background = max(colours.values())
        self.assertGreater(len(colours), 50)  # text, slices, counters: many shades, not one flat fill
        self.assertLess(background, 0.9 * width * height)
        # Below the page's header (about 60 px) and right of the track labels (240 px), the
        # tracks are drawn: strongly coloured pixels of slices and counters.
        saturated = sum(1 for row in rows[70:] for (r_, g, b) in row[250:] if max(r_, g, b) - min(r_, g, b) > 80)
        self.assertGreater(saturated, 2000)


if __name__ == "__main__":
    unittest.main()
