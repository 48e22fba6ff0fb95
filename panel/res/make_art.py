#!/usr/bin/env python3
"""Draws the control panel's pictures: the two skins (PNG resources 130 and 131), the button
bitmaps (132, 133) and the program icon (128), at the sizes Part 10.3 fixes.

    make_art.py OUTPUT_DIR

Everything is drawn here from shapes and a 5 x 7 pixel font of our own, with the Python standard
library only, so that the same script gives the same pixels on every machine. Edges are
anti-aliased by 4 x 4 supersampling; the skins' rounded corners are transparent, so their edge
pixels carry partial alpha (the program premultiplies it before AlphaBlend).
"""

import os
import struct
import sys
import zlib

# ---- colours of the KR-7 front panel ----
NAVY_TOP = (58, 70, 88)        # the about box's brush colour (Part 10.3), the top of the gradient
NAVY_BOTTOM = (22, 27, 36)
HEADER = (16, 20, 27)
ACCENT = (232, 122, 36)        # Brennic orange
LABEL = (208, 216, 228)
DIM = (128, 140, 158)
METAL_TOP = (150, 156, 166)
METAL_BOTTOM = (88, 94, 104)
KNOB = (36, 40, 48)
KNOB_RIM = (190, 196, 204)
LED_GREEN = (90, 220, 120)
LED_OFF = (40, 64, 48)

# ---- 5 x 7 font: one string per row, '#' is ink ----
FONT = {
    'A': [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    'B': ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    'C': [" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "],
    'D': ["#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "],
    'E': ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    'F': ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "],
    'G': [" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"],
    'H': ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    'I': [" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    'K': ["#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"],
    'L': ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    'M': ["#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"],
    'N': ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    'O': [" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    'P': ["#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "],
    'R': ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    'S': [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    'T': ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    'U': ["#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    'V': ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
    'Z': ["#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"],
    '7': ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    '-': ["     ", "     ", "     ", "#####", "     ", "     ", "     "],
    ' ': ["     "] * 7,
}


class Canvas:
    """Straight (not premultiplied) RGBA pixels."""

    def __init__(self, width, height, colour=(0, 0, 0), alpha=0):
        self.width, self.height = width, height
        self.pixels = [[(colour[0], colour[1], colour[2], alpha)] * width for _ in range(height)]

    def blend(self, x, y, colour, coverage):
        """Paints `colour` over pixel (x, y) with `coverage` in 0..1 (source over)."""
        if coverage <= 0 or not (0 <= x < self.width and 0 <= y < self.height):
            return
        r, g, b, a = self.pixels[y][x]
        da = a / 255.0
        oa = coverage + da * (1 - coverage)
        if oa <= 0:
            return
        mix = [(colour[i] * coverage + (r, g, b)[i] * da * (1 - coverage)) / oa for i in range(3)]
        self.pixels[y][x] = (round(mix[0]), round(mix[1]), round(mix[2]), round(oa * 255))

    def fill(self, inside, colour_at, box=None):
        """Fills the shape `inside(fx, fy)` (pixel-space coordinates) with `colour_at(x, y)`,
        anti-aliased by 4 x 4 samples per pixel."""
        x0, y0, x1, y1 = box if box else (0, 0, self.width, self.height)
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                hits = sum(1 for sy in range(4) for sx in range(4)
                           if inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4))
                if hits:
                    self.blend(x, y, colour_at(x, y), hits / 16.0)

    def text(self, x, y, string, colour, scale=1, spacing=1):
        """The 5 x 7 font, each font pixel a `scale` x `scale` block."""
        for ch in string:
            glyph = FONT[ch]
            for row, bits in enumerate(glyph):
                for col, bit in enumerate(bits):
                    if bit == '#':
                        for dy in range(scale):
                            for dx in range(scale):
                                self.blend(x + col * scale + dx, y + row * scale + dy, colour, 1.0)
            x += (5 + spacing) * scale

    @staticmethod
    def text_width(string, scale=1, spacing=1):
        return len(string) * (5 + spacing) * scale - spacing * scale


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(fx, fy):
        if not (x0 <= fx < x1 and y0 <= fy < y1):
            return False
        cx = min(max(fx, x0 + radius), x1 - radius)
        cy = min(max(fy, y0 + radius), y1 - radius)
        return (fx - cx) ** 2 + (fy - cy) ** 2 <= radius ** 2
    return inside


def circle(cx, cy, radius):
    return lambda fx, fy: (fx - cx) ** 2 + (fy - cy) ** 2 <= radius ** 2


def gradient(top, bottom, y0, y1):
    def colour_at(x, y):
        t = min(max((y - y0) / float(max(1, y1 - y0)), 0.0), 1.0)
        return tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
    return colour_at


def solid(colour):
    return lambda x, y: colour


def skin_frame(width, height):
    """The common body of both skins: a rounded navy plate with a dark header and an accent line."""
    canvas = Canvas(width, height)
    canvas.fill(rounded_rect(0, 0, width, height, 16), gradient(NAVY_TOP, NAVY_BOTTOM, 0, height))
    header = rounded_rect(0, 0, width, height, 16)
    canvas.fill(lambda fx, fy: fy < 64 and header(fx, fy), solid(HEADER), (0, 0, width, 64))
    canvas.fill(lambda fx, fy: 64 <= fy < 67, solid(ACCENT), (0, 64, width, 67))
    canvas.text(24, 18, "BRENNIC", LABEL, scale=3, spacing=1)
    canvas.text(24 + Canvas.text_width("BRENNIC", 3) + 18, 30, "KR-7", ACCENT, scale=2)
    return canvas


def draw_front_panel(canvas, x0, y0, x1, y1):
    """The KR-7 as seen from the front: a brushed plate, the volume knob and two LEDs."""
    canvas.fill(rounded_rect(x0 + 3, y0 + 4, x1 + 3, y1 + 4, 10), solid((8, 10, 14)), (x0, y0, x1 + 8, y1 + 8))
    canvas.fill(rounded_rect(x0, y0, x1, y1, 10), gradient(METAL_TOP, METAL_BOTTOM, y0, y1), (x0, y0, x1, y1))
    cx, cy = (x0 + x1) / 2.0, y0 + 62
    canvas.fill(circle(cx, cy, 38), solid(KNOB_RIM), (x0, y0, x1, y1))
    canvas.fill(circle(cx, cy, 34), gradient((70, 76, 86), KNOB, int(cy - 34), int(cy + 34)), (x0, y0, x1, y1))
    canvas.fill(lambda fx, fy: abs(fx - cx) < 2 and cy - 30 <= fy < cy - 14, solid(ACCENT), (x0, y0, x1, y1))
    label = "KR-7"
    canvas.text(round(cx - Canvas.text_width(label, 2) / 2), y0 + 112, label, (30, 34, 40), scale=2)
    for i, colour in enumerate((LED_GREEN, LED_OFF)):
        lx = cx - 14 + 28 * i
        canvas.fill(circle(lx, y1 - 18, 5), solid(colour), (x0, y0, x1, y1))


def panel_skin():
    canvas = skin_frame(600, 290)
    draw_front_panel(canvas, 36, 92, 168, 258)
    # One label per list; the lists are 150 x 25 at x 375 and y 110, 165, 220 (Part 10.2).
    for top, label in ((110, "ASIO BUFFER SIZE"), (165, "SAMPLE RATE"), (220, "SAMPLE FORMAT")):
        width = Canvas.text_width(label, 2)
        canvas.text(360 - width, top + 5, label, LABEL, scale=2)
        canvas.fill(lambda fx, fy, t=top: 370 <= fx < 530 and t - 3 <= fy < t + 28 and
                    not (372 <= fx < 528 and t - 1 <= fy < t + 26), solid(DIM), (370, top - 3, 530, top + 28))
    return canvas


def about_skin():
    canvas = skin_frame(600, 190)
    canvas.text(44, 92, "KR-7", ACCENT, scale=8, spacing=1)
    # A flat plate in the about box's brush colour behind the texts (x 300..570, y 60..146): the
    # static texts erase their background with that brush.
    canvas.fill(rounded_rect(290, 52, 584, 156, 8), solid(NAVY_TOP), (290, 52, 584, 156))
    canvas.fill(lambda fx, fy: 280 <= fx < 282 and 84 <= fy < 170, solid(DIM), (280, 84, 282, 170))
    return canvas


def button(symbol):
    """A 30 x 30 round button on the header colour: a cross (close) or an "i" (about)."""
    canvas = Canvas(30, 30, HEADER, 255)
    canvas.fill(circle(15, 15, 13), solid((70, 80, 96)))
    canvas.fill(circle(15, 15, 11), gradient((96, 108, 128), (58, 70, 88), 4, 26))
    if symbol == "close":
        def cross(fx, fy):
            u, v = fx - 15, fy - 15
            return abs(u) <= 6.5 and abs(v) <= 6.5 and (abs(u - v) <= 1.6 or abs(u + v) <= 1.6)
        canvas.fill(cross, solid((240, 240, 244)))
    else:
        canvas.fill(circle(15, 9.5, 1.9), solid((240, 240, 244)))
        canvas.fill(lambda fx, fy: 13.4 <= fx < 16.6 and 13 <= fy < 22, solid((240, 240, 244)))
    return canvas


def icon(size):
    canvas = Canvas(size, size)
    s = size / 32.0
    canvas.fill(rounded_rect(1 * s, 1 * s, 31 * s, 31 * s, 6 * s), gradient(NAVY_TOP, NAVY_BOTTOM, 0, size))
    canvas.fill(circle(16 * s, 14 * s, 9 * s), solid(KNOB_RIM))
    canvas.fill(circle(16 * s, 14 * s, 7.5 * s), solid(KNOB))
    canvas.fill(lambda fx, fy: abs(fx - 16 * s) < 1.2 * s and 7.5 * s <= fy < 12 * s, solid(ACCENT))
    canvas.fill(lambda fx, fy: 6 * s <= fx < 26 * s and 26 * s <= fy < 28 * s, solid(ACCENT))
    return canvas


# ---- file formats ----

def write_png(path, canvas):
    raw = bytearray()
    for row in canvas.pixels:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", canvas.width, canvas.height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
                chunk(b"IEND", b""))


def dib_rows(canvas, bits):
    """Bottom-up rows of a DIB: BGR (24 bits, padded to 4 bytes) or BGRA (32 bits)."""
    out = bytearray()
    for row in reversed(canvas.pixels):
        line = bytearray()
        for r, g, b, a in row:
            line += bytes((b, g, r, a)) if bits == 32 else bytes((b, g, r))
        while len(line) % 4:
            line.append(0)
        out += line
    return bytes(out)


def write_bmp(path, canvas):
    pixels = dib_rows(canvas, 24)
    info = struct.pack("<IiiHHIIiiII", 40, canvas.width, canvas.height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info)) + info + pixels)


def write_ico(path, canvases):
    images = []
    for canvas in canvases:
        xor = dib_rows(canvas, 32)
        mask_stride = ((canvas.width + 31) // 32) * 4
        mask = bytearray()
        for row in reversed(canvas.pixels):
            bits = bytearray(mask_stride)
            for x, (_, _, _, a) in enumerate(row):
                if a == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        # An icon's DIB header gives the height of colour and mask together.
        info = struct.pack("<IiiHHIIiiII", 40, canvas.width, canvas.height * 2, 1, 32, 0, len(xor) + len(mask),
                           0, 0, 0, 0)
        images.append((canvas.width, info + xor + bytes(mask)))
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    for size, data in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(directory + b"".join(data for _, data in images))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_art.py OUTPUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_png(os.path.join(out, "panel_skin.png"), panel_skin())
    write_png(os.path.join(out, "about_skin.png"), about_skin())
    write_bmp(os.path.join(out, "close_button.bmp"), button("close"))
    write_bmp(os.path.join(out, "about_button.bmp"), button("about"))
    write_ico(os.path.join(out, "brk7asiocpl.ico"), [icon(16), icon(32), icon(48)])


if __name__ == "__main__":
    main()
