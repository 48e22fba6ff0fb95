#!/usr/bin/env python3
"""Draws the control panel's pictures: the two skins (PNG resources 130 and 131), the button
bitmaps (132, 133) and the program icon (128), at the sizes the program lays them out at.

    make_art.py OUTPUT_DIR

Everything is drawn from shapes and a 5 x 7 pixel font of our own with Pillow (Debian's
python3-pil), so the same script gives the same pixels on every machine with that package. Shapes
are drawn four times larger and scaled down by averaging (a box filter), which anti-aliases their
edges; the skins' rounded corners are transparent, so their edge pixels carry partial alpha (the
program premultiplies it before it blends the picture).
"""

import os
import sys

from PIL import Image, ImageDraw

SUPERSAMPLE = 4

# ---- colours of the KR-7 front panel ----
NAVY_TOP = (58, 70, 88)        # the about box's brush colour, the top of the gradient
NAVY_BOTTOM = (22, 27, 36)
HEADER = (16, 20, 27)
ACCENT = (232, 122, 36)        # Brennic orange
LABEL = (208, 216, 228)
DIM = (128, 140, 158)
METAL_TOP = (150, 156, 166)
METAL_BOTTOM = (88, 94, 104)
KNOB = (36, 40, 48)
KNOB_TOP = (70, 76, 86)
KNOB_RIM = (190, 196, 204)
SHADOW = (8, 10, 14)
LED_GREEN = (90, 220, 120)
LED_OFF = (40, 64, 48)
SYMBOL = (240, 240, 244)

# ---- 5 x 7 font: one string per row, '#' is ink ----
FONT = {
    'A': [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    'B': ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    'C': [" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "],
    'E': ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    'F': ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "],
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
    'Z': ["#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"],
    '7': ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    '-': ["     ", "     ", "     ", "#####", "     ", "     ", "     "],
    ' ': ["     "] * 7,
}


class Canvas:
    """A picture drawn at SUPERSAMPLE times its size, in the final picture's coordinates."""

    def __init__(self, width, height, background=(0, 0, 0, 0)):
        self.width, self.height = width, height
        self.image = Image.new("RGBA", (width * SUPERSAMPLE, height * SUPERSAMPLE), background)

    @staticmethod
    def _box(x0, y0, x1, y1):
        s = SUPERSAMPLE
        return [round(x0 * s), round(y0 * s), round(x1 * s) - 1, round(y1 * s) - 1]

    def _paint(self, mask_drawing, fill):
        """Paints `fill` (a colour, or an RGBA image of the canvas's size) through the shape that
        `mask_drawing(draw)` draws in white on a mask."""
        mask = Image.new("L", self.image.size, 0)
        mask_drawing(ImageDraw.Draw(mask))
        layer = fill if isinstance(fill, Image.Image) else Image.new("RGBA", self.image.size, fill + (255,))
        shape = Image.new("RGBA", self.image.size, (0, 0, 0, 0))
        shape.paste(layer, (0, 0), mask)
        self.image = Image.alpha_composite(self.image, shape)

    def gradient(self, top, bottom, y0, y1):
        """A vertical gradient over the whole canvas, from `top` at y0 to `bottom` at y1."""
        column = Image.new("RGBA", (1, self.image.size[1]))
        for y in range(self.image.size[1]):
            t = min(max((y / SUPERSAMPLE - y0) / float(max(1, y1 - y0)), 0.0), 1.0)
            column.putpixel((0, y), tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(3)) + (255,))
        return column.resize(self.image.size)

    def rounded_rect(self, x0, y0, x1, y1, radius, fill):
        self._paint(lambda d: d.rounded_rectangle(self._box(x0, y0, x1, y1), radius * SUPERSAMPLE, fill=255), fill)

    def rect(self, x0, y0, x1, y1, fill):
        self._paint(lambda d: d.rectangle(self._box(x0, y0, x1, y1), fill=255), fill)

    def circle(self, cx, cy, radius, fill):
        self._paint(lambda d: d.ellipse(self._box(cx - radius, cy - radius, cx + radius, cy + radius), fill=255), fill)

    def polygon(self, points, fill):
        self._paint(lambda d: d.polygon([(x * SUPERSAMPLE, y * SUPERSAMPLE) for x, y in points], fill=255), fill)

    def text(self, x, y, string, colour, scale=1, spacing=1):
        """The 5 x 7 font, each font pixel a `scale` x `scale` block."""
        def draw(d):
            cx = x
            for ch in string:
                for row, bits in enumerate(FONT[ch]):
                    for col, bit in enumerate(bits):
                        if bit == '#':
                            px, py = cx + col * scale, y + row * scale
                            d.rectangle(self._box(px, py, px + scale, py + scale), fill=255)
                cx += (5 + spacing) * scale
        self._paint(draw, colour)

    @staticmethod
    def text_width(string, scale=1, spacing=1):
        return len(string) * (5 + spacing) * scale - spacing * scale

    def result(self):
        return self.image.resize((self.width, self.height), Image.Resampling.BOX)


def skin_frame(width, height, header, brand_scale):
    """The common body of both skins: a rounded navy plate with a dark header `header` pixels high
    and an accent line below it, the brand in the header."""
    canvas = Canvas(width, height)
    canvas.rounded_rect(0, 0, width, height, 16, canvas.gradient(NAVY_TOP, NAVY_BOTTOM, 0, height))
    # The header: the plate's top, square below.
    canvas.rounded_rect(0, 0, width, header, 16, HEADER)
    canvas.rect(0, header / 2, width, header, HEADER)
    canvas.rect(0, header, width, header + 3, ACCENT)
    brand_top = (header - 7 * brand_scale) // 2
    canvas.text(24, brand_top, "BRENNIC", LABEL, scale=brand_scale)
    canvas.text(24 + Canvas.text_width("BRENNIC", brand_scale) + 6 * brand_scale,
                brand_top + 7 * brand_scale - 14, "KR-7", ACCENT, scale=2)
    return canvas


def draw_front_panel(canvas, x0, y0, x1, y1):
    """The KR-7 as seen from the front: a brushed plate, the volume knob and two LEDs."""
    canvas.rounded_rect(x0 + 3, y0 + 4, x1 + 3, y1 + 4, 10, SHADOW)
    canvas.rounded_rect(x0, y0, x1, y1, 10, canvas.gradient(METAL_TOP, METAL_BOTTOM, y0, y1))
    cx, cy = (x0 + x1) / 2.0, y0 + 62
    canvas.circle(cx, cy, 38, KNOB_RIM)
    canvas.circle(cx, cy, 34, canvas.gradient(KNOB_TOP, KNOB, cy - 34, cy + 34))
    canvas.rect(cx - 2, cy - 30, cx + 2, cy - 14, ACCENT)
    label = "KR-7"
    canvas.text(round(cx - Canvas.text_width(label, 2) / 2), y0 + 112, label, (30, 34, 40), scale=2)
    for i, colour in enumerate((LED_GREEN, LED_OFF)):
        canvas.circle(cx - 14 + 28 * i, y1 - 18, 5, colour)


def panel_skin():
    canvas = skin_frame(600, 290, 64, 3)
    draw_front_panel(canvas, 36, 92, 168, 258)
    # One label and one frame per list; the lists are 150 x 25 at x 375 and y 110, 165, 220.
    for top, label in ((110, "ASIO BUFFER SIZE"), (165, "SAMPLE RATE"), (220, "SAMPLE FORMAT")):
        canvas.text(360 - Canvas.text_width(label, 2), top + 5, label, LABEL, scale=2)
        for x0, y0, x1, y1 in ((370, top - 3, 530, top - 1), (370, top + 26, 530, top + 28),
                               (370, top - 1, 372, top + 26), (528, top - 1, 530, top + 26)):
            canvas.rect(x0, y0, x1, y1, DIM)
    return canvas.result()


def about_skin():
    # The header holds the close button (y 19 to 49) and ends above the first text line (y 60).
    canvas = skin_frame(600, 190, 52, 2)
    canvas.text(44, 84, "KR-7", ACCENT, scale=8)
    canvas.rect(280, 62, 282, 170, DIM)
    # A flat plate in the about box's brush colour behind the texts (x 300..570, y 60..146): the
    # static texts erase their background with that brush.
    canvas.rounded_rect(292, 57, 584, 164, 8, NAVY_TOP)
    return canvas.result()


def button(symbol):
    """A 30 x 30 round button on the header colour: a cross (close) or an "i" (about)."""
    canvas = Canvas(30, 30, HEADER + (255,))
    canvas.circle(15, 15, 13, (70, 80, 96))
    canvas.circle(15, 15, 11, canvas.gradient((96, 108, 128), NAVY_TOP, 4, 26))
    if symbol == "close":
        d = 1.15  # half the stroke width along each axis
        for (ax, ay), (bx, by) in (((8.5, 8.5), (21.5, 21.5)), ((21.5, 8.5), (8.5, 21.5))):
            sx = d if bx > ax else -d
            canvas.polygon([(ax + sx, ay - d), (bx + sx, by - d), (bx - sx, by + d), (ax - sx, ay + d)], SYMBOL)
    else:
        canvas.circle(15, 9.5, 1.9, SYMBOL)
        canvas.rect(13.4, 13, 16.6, 22, SYMBOL)
    return canvas.result().convert("RGB")


def icon(size):
    s = size / 32.0
    canvas = Canvas(size, size)
    canvas.rounded_rect(1 * s, 1 * s, 31 * s, 31 * s, 6 * s, canvas.gradient(NAVY_TOP, NAVY_BOTTOM, 0, size))
    canvas.circle(16 * s, 14 * s, 9 * s, KNOB_RIM)
    canvas.circle(16 * s, 14 * s, 7.5 * s, KNOB)
    canvas.rect(14.8 * s, 7.5 * s, 17.2 * s, 12 * s, ACCENT)
    canvas.rect(6 * s, 26 * s, 26 * s, 28 * s, ACCENT)
    return canvas.result()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_art.py OUTPUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    panel_skin().save(os.path.join(out, "panel_skin.png"), optimize=False)
    about_skin().save(os.path.join(out, "about_skin.png"), optimize=False)
    button("close").save(os.path.join(out, "close_button.bmp"))
    button("about").save(os.path.join(out, "about_button.bmp"))
    # Each size drawn on its own; 32-bit uncompressed entries, which every Windows loads.
    icons = [icon(48), icon(32), icon(16)]
    icons[0].save(os.path.join(out, "brk7asiocpl.ico"), sizes=[(48, 48), (32, 32), (16, 16)],
                  append_images=icons[1:], bitmap_format="bmp")


if __name__ == "__main__":
    main()
