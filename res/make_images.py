#!/usr/bin/env python3
"""Draws the viewer's own images and writes them beside this script (images/).

    python3 res/make_images.py

Every picture is a short list of shapes on a grid of 16 units (the toolbar's are 16 by 15),
drawn here at 1x and 2x with edge smoothing, so that the same drawing gives the normal PNG and
the one for high-density screens; the application icon is also written as SVG from the same
shapes. Nothing is taken from elsewhere: change a shape below and run the script again.

Written:
    toolbar.png, toolbar@2x.png   nine 16x15 images in a row (Open, Copy, Restore, To Parent
                                  Level, Details, List, Small Icon, Large Icon, About)
    toolbar-dark.png, toolbar-dark@2x.png
                                  the same for a dark palette: the dark ink of lines, names and
                                  frames drawn light, the blues and greens brighter
    tree.png, tree@2x.png         six 16x16 images in a row (a file: folder with papers; the
                                  same held by a hand; closed folder; open folder; greyed
                                  folder; empty)
    app16.png ... app256.png, varnex.svg          the application icon, at the sizes an icon
                                                  theme wants (16, 22, 24, 32, 48, 64, 128, 256)
    backup16.png ... backup256.png, backup.svg    a backup file (*.stg) in a file manager: the
                                                  tree's picture of a backup file, same sizes
    file16.png, file32.png, file64.png            the list's icon for a file of unknown type
The backgrounds are transparent (alpha), so no key colour is needed.
"""
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "images")
# The bitmap sizes installed into the hicolor icon theme (the build installs every one of them).
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# Colours (r, g, b) with an alpha of 255.
INK = (52, 58, 70)
FOLDER = (244, 196, 72)
FOLDER_LIGHT = (252, 220, 120)
FOLDER_EDGE = (160, 112, 24)
PAPER = (255, 255, 255)
PAPER_EDGE = (112, 118, 128)
TEXT = (150, 160, 176)
BLUE = (38, 104, 196)
BLUE_DARK = (22, 66, 140)
GREEN = (36, 150, 72)
GREEN_DARK = (20, 100, 44)
SKIN = (232, 176, 128)
SKIN_EDGE = (168, 108, 64)
GREY = (176, 176, 176)
GREY_LIGHT = (214, 214, 214)
GREY_EDGE = (120, 120, 120)
WHITE = (255, 255, 255)

# The toolbar's colours on a dark palette (light text on a dark window): each colour that would
# sink into the background is swapped for a light one of the same hue; the rest stay.
ON_DARK = {
    INK: (226, 230, 238),
    BLUE: (96, 160, 244),
    BLUE_DARK: (176, 206, 252),
    GREEN: (64, 196, 104),
    GREEN_DARK: (156, 228, 172),
}


# --- shapes ------------------------------------------------------------------------------------
# A shape is (kind, colour, data); coordinates in units of the 16-unit grid.

def poly(colour, *pts):
    return ("poly", colour, pts)


def rect(colour, x0, y0, x1, y1):
    return poly(colour, (x0, y0), (x1, y0), (x1, y1), (x0, y1))


def framed(fill, edge, x0, y0, x1, y1, w=1):
    """A rectangle with a border of width w inside its bounds."""
    return [rect(edge, x0, y0, x1, y1), rect(fill, x0 + w, y0 + w, x1 - w, y1 - w)]


def circle(colour, cx, cy, r):
    return ("circle", colour, (cx, cy, r))


def bar(colour, x0, y0, x1, y1, w):
    """A straight stroke of width w from (x0, y0) to (x1, y1), square ends."""
    dx, dy = x1 - x0, y1 - y0
    n = (dx * dx + dy * dy) ** 0.5 or 1
    ox, oy = -dy / n * w / 2, dx / n * w / 2
    return poly(colour, (x0 + ox, y0 + oy), (x1 + ox, y1 + oy), (x1 - ox, y1 - oy), (x0 - ox, y0 - oy))


def inside(shape, x, y):
    kind, _, d = shape
    if kind == "circle":
        cx, cy, r = d
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    pts = d
    hit = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def bounds(shape):
    kind, _, d = shape
    if kind == "circle":
        cx, cy, r = d
        return cx - r, cy - r, cx + r, cy + r
    xs = [p[0] for p in d]
    ys = [p[1] for p in d]
    return min(xs), min(ys), max(xs), max(ys)


# --- drawing -----------------------------------------------------------------------------------

class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[(0, 0, 0, 0)] * w for _ in range(h)]

    def draw(self, shapes, ox, width, scale, sub=4):
        """Paints shapes (in units) into the cell of `width` pixels from column ox; each pixel
        is the average of sub x sub samples, so slanted and round edges come out smooth."""
        for shape in shapes:
            x0, y0, x1, y1 = bounds(shape)
            colour = shape[1]
            for py in range(max(0, int(y0 * scale) - 1), min(self.h, int(y1 * scale) + 2)):
                for px in range(max(0, int(x0 * scale) - 1), min(width, int(x1 * scale) + 2)):
                    hits = 0
                    for sy in range(sub):
                        for sx in range(sub):
                            ux = (px + (sx + 0.5) / sub) / scale
                            uy = (py + (sy + 0.5) / sub) / scale
                            hits += inside(shape, ux, uy)
                    if hits:
                        self.blend(ox + px, py, colour, hits / (sub * sub))

    def blend(self, x, y, colour, a):
        r0, g0, b0, a0 = self.px[y][x]
        a0 /= 255
        out = a + a0 * (1 - a)
        if out <= 0:
            return
        mix = [(c * a + c0 * a0 * (1 - a)) / out for c, c0 in zip(colour, (r0, g0, b0))]
        self.px[y][x] = tuple(int(round(v)) for v in mix) + (int(round(out * 255)),)

    def save(self, name):
        raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *p) for p in row) for row in self.px)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png)


def svg(shapes, size, name):
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 16 16">' % (size, size)]
    for kind, (r, g, b), d in shapes:
        fill = "#%02x%02x%02x" % (r, g, b)
        if kind == "circle":
            out.append('<circle cx="%g" cy="%g" r="%g" fill="%s"/>' % (d[0], d[1], d[2], fill))
        else:
            pts = " ".join("%g,%g" % (round(x, 3), round(y, 3)) for x, y in d)
            out.append('<polygon points="%s" fill="%s"/>' % (pts, fill))
    out.append("</svg>\n")
    with open(os.path.join(HERE, name), "w") as f:
        f.write("\n".join(out))


# --- pictures ----------------------------------------------------------------------------------

def folder(body=FOLDER, edge=FOLDER_EDGE, top=1):
    """A closed folder: a tab on the left, the body below."""
    return [
        poly(edge, (1, top + 2), (6, top + 2), (7.5, top + 3.5), (7.5, top + 4), (1, top + 4)),
        *framed(body, edge, 1, top + 3, 15, top + 13),
        rect(FOLDER_LIGHT if body == FOLDER else GREY_LIGHT, 2, top + 4, 14, top + 5),
    ]


def open_folder(top=1):
    """A folder whose front leans forward, showing its inside."""
    return [
        poly(FOLDER_EDGE, (1, top + 2), (6, top + 2), (7.5, top + 3.5), (7.5, top + 4), (1, top + 4)),
        *framed(FOLDER, FOLDER_EDGE, 1, top + 3, 13, top + 13),
        rect(FOLDER_EDGE, 2, top + 4, 12, top + 6),
        poly(FOLDER_EDGE, (3, top + 6), (16, top + 6), (13, top + 13), (1, top + 13)),
        poly(FOLDER_LIGHT, (3.8, top + 7), (14.6, top + 7), (12.3, top + 12), (2.2, top + 12)),
    ]


def papers(x=4, y=0):
    """Two sheets standing in a folder, the front one with lines of text."""
    return [
        *framed(PAPER, PAPER_EDGE, x + 2, y + 1, x + 10, y + 8),
        *framed(PAPER, PAPER_EDGE, x, y + 2, x + 8, y + 9),
        rect(TEXT, x + 2, y + 4, x + 6, y + 5),
        rect(TEXT, x + 2, y + 6, x + 6, y + 7),
    ]


def file_folder():
    """A backup file: a folder holding papers."""
    return [
        poly(FOLDER_EDGE, (1, 4), (6, 4), (7.5, 5.5), (7.5, 6), (1, 6)),
        rect(FOLDER_EDGE, 1, 5, 15, 15),
        *papers(3, 1),
        *framed(FOLDER, FOLDER_EDGE, 1, 8, 15, 15),
        rect(FOLDER_LIGHT, 2, 9, 14, 10),
    ]


def held_file_folder():
    """The same folder lifted by a hand underneath (shown while it is selected)."""
    shapes = [
        poly(FOLDER_EDGE, (1, 2), (6, 2), (7.5, 3.5), (7.5, 4), (1, 4)),
        rect(FOLDER_EDGE, 1, 3, 15, 12),
        *papers(3, -1),
        *framed(FOLDER, FOLDER_EDGE, 1, 6, 15, 12),
        rect(FOLDER_LIGHT, 2, 7, 14, 8),
    ]
    # An open palm from the lower left, fingers under the folder.
    shapes += [
        poly(SKIN_EDGE, (0, 16), (0, 12), (3, 11.5), (15, 11.5), (15.5, 13.3), (9, 13.6), (6, 16)),
        poly(SKIN, (0.8, 16), (0.8, 12.7), (3.4, 12.3), (14.6, 12.3), (14.6, 12.6), (8.6, 12.8), (5.2, 16)),
        rect(SKIN_EDGE, 6, 12.3, 6.6, 13.3),
        rect(SKIN_EDGE, 9, 12.3, 9.6, 13.3),
        rect(SKIN_EDGE, 12, 12.3, 12.6, 13.3),
    ]
    return shapes


def page(x, y, w=8, h=11, lines=3):
    shapes = framed(PAPER, PAPER_EDGE, x, y, x + w, y + h)
    for i in range(lines):
        shapes.append(rect(TEXT, x + 2, y + 3 + 2 * i, x + w - 2, y + 4 + 2 * i))
    return shapes


def arrow_down(colour, edge, cx, y0, y1, half=3.5, shaft=1.5):
    return [
        poly(edge, (cx - shaft - 0.7, y0), (cx + shaft + 0.7, y0), (cx + shaft + 0.7, y1 - half),
             (cx + half + 0.9, y1 - half), (cx, y1 + 0.9), (cx - half - 0.9, y1 - half), (cx - shaft - 0.7, y1 - half)),
        poly(colour, (cx - shaft, y0 + 0.7), (cx + shaft, y0 + 0.7), (cx + shaft, y1 - half + 0.7),
             (cx + half - 0.5, y1 - half + 0.7), (cx, y1 - 0.5), (cx - half + 0.5, y1 - half + 0.7), (cx - shaft, y1 - half + 0.7)),
    ]


def toolbar_pictures():
    p = []
    # Open: an open folder.
    p.append(open_folder(top=0))
    # Copy: two pages, one offset over the other.
    p.append(page(1, 0, 8, 10) + page(6, 4, 8, 10))
    # Restore: a page with a green arrow coming down out of it onto a tray.
    p.append(page(1, 0, 8, 9, 2) + arrow_down(GREEN, GREEN_DARK, 11, 3, 11) +
             [rect(INK, 6, 13, 16, 14), rect(INK, 6, 11, 7, 14), rect(INK, 15, 11, 16, 14)])
    # To Parent Level: a folder with a hooked arrow going up and back.
    p.append(folder(top=1) + [
        bar(BLUE_DARK, 5, 12, 10, 12, 2.4), bar(BLUE_DARK, 10, 12, 10, 5.5, 2.4),
        poly(BLUE_DARK, (6.4, 6.8), (10, 2.6), (13.6, 6.8)),
        bar(BLUE, 5.4, 12, 10, 12, 1.2), bar(BLUE, 10, 12.4, 10, 6, 1.2),
        poly(BLUE, (7.6, 6.3), (10, 3.6), (12.4, 6.3)),
    ])
    # Details: a header and rows, each with a small icon and columns.
    d = [rect(INK, 1, 1, 15, 3)]
    for y in (5, 9, 13):
        d += [rect(BLUE, 1, y - 1, 3, y + 1), rect(INK, 4, y, 9, y + 1), rect(TEXT, 10, y, 15, y + 1)]
    p.append(d)
    # List: two columns of small icons with names.
    d = []
    for x in (1, 9):
        for y in (2, 6, 10):
            d += [rect(BLUE, x, y, x + 2, y + 2), rect(INK, x + 3, y + 1, x + 6, y + 2)]
    p.append(d)
    # Small Icon: icons with names to their right, in rows across.
    d = []
    for y in (2, 8):
        for x in (1, 9):
            d += [*framed(BLUE, BLUE_DARK, x, y, x + 4, y + 4), rect(INK, x + 5, y + 2, x + 7, y + 3)]
    p.append(d)
    # Large Icon: big icons with their names below.
    d = []
    for x in (1, 9):
        d += [*framed(BLUE, BLUE_DARK, x, 1, x + 6, 8), rect(WHITE, x + 1, 2, x + 5, 3),
              rect(INK, x, 10, x + 6, 11), rect(INK, x + 1, 12.5, x + 5, 13.5)]
    p.append(d)
    # About: an "i" in a round blue sign.
    p.append([circle(BLUE_DARK, 8, 7.5, 7), circle(BLUE, 8, 7.5, 6), circle(WHITE, 8, 4.2, 1.3),
              rect(WHITE, 6.7, 6.3, 9.3, 11.6), rect(WHITE, 5.8, 10.6, 10.2, 11.8), rect(WHITE, 5.8, 6.3, 8, 7.3)])
    return p


def tree_pictures():
    return [
        file_folder(),
        held_file_folder(),
        folder(top=1),
        open_folder(top=1),
        folder(body=GREY, edge=GREY_EDGE, top=1),
        [],
    ]


def app_picture():
    """The application: a backup folder of papers with a green arrow bringing one back."""
    return file_folder() + arrow_down(GREEN, GREEN_DARK, 12.3, 0.5, 8.5, half=3.2, shaft=1.3)


def file_picture():
    return [
        poly(PAPER_EDGE, (3, 1), (10, 1), (13, 4), (13, 15), (3, 15)),
        poly(PAPER, (4, 2), (9.6, 2), (12, 4.4), (12, 14), (4, 14)),
        poly(PAPER_EDGE, (9, 1), (10, 1), (10, 4), (13, 4), (13, 5), (9, 5)),
        rect(TEXT, 5.5, 7, 10.5, 8), rect(TEXT, 5.5, 9, 10.5, 10), rect(TEXT, 5.5, 11, 9, 12),
    ]


def recoloured(pictures, colours):
    return [[(kind, colours.get(colour, colour), d) for kind, colour, d in shapes] for shapes in pictures]


def strip(pictures, cell_w, cell_h, scale, name):
    c = Canvas(cell_w * scale * len(pictures), cell_h * scale)
    for i, shapes in enumerate(pictures):
        c.draw(shapes, i * cell_w * scale, cell_w * scale, scale)
    c.save(name)


def single(shapes, size, name):
    c = Canvas(size, size)
    c.draw(shapes, 0, size, size / 16)
    c.save(name)


if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    for scale, suffix in ((1, ""), (2, "@2x")):
        strip(toolbar_pictures(), 16, 15, scale, "toolbar%s.png" % suffix)
        strip(recoloured(toolbar_pictures(), ON_DARK), 16, 15, scale, "toolbar-dark%s.png" % suffix)
        strip(tree_pictures(), 16, 16, scale, "tree%s.png" % suffix)
    for size in (16, 32, 64):
        single(file_picture(), size, "file%d.png" % size)
    for size in ICON_SIZES:
        single(app_picture(), size, "app%d.png" % size)
        single(file_folder(), size, "backup%d.png" % size)
    svg(app_picture(), 64, "varnex.svg")
    svg(file_folder(), 64, "backup.svg")
