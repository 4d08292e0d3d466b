#!/usr/bin/env python3
"""Draws the viewer's small images and writes them as PNG files beside this script (images/).

    python3 res/make_images.py

The pictures are plain pixel drawings, so that the program carries no art from elsewhere. The
image strips keep a key colour in their background (magenta for the tree, light grey for the
toolbar) that the program turns transparent when it cuts the strips into icons.
"""
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "images")

MAGENTA = (255, 0, 255, 255)
GREY192 = (192, 192, 192, 255)
CLEAR = (0, 0, 0, 0)
BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)
FOLDER = (240, 200, 80, 255)
FOLDER_DARK = (170, 120, 20, 255)
PAPER = (250, 250, 250, 255)
PAPER_EDGE = (110, 110, 110, 255)
BLUE = (40, 90, 180, 255)
SKIN = (230, 170, 120, 255)
GREEN = (40, 150, 60, 255)
RED = (190, 40, 40, 255)
GREYED = (150, 150, 150, 255)
GREYED_DARK = (100, 100, 100, 255)


class Canvas:
    def __init__(self, w, h, fill):
        self.w, self.h = w, h
        self.px = [[fill] * w for _ in range(h)]

    def put(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, c):  # inclusive corners
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.put(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        for x in range(x0, x1 + 1):
            self.put(x, y0, c)
            self.put(x, y1, c)
        for y in range(y0, y1 + 1):
            self.put(x0, y, c)
            self.put(x1, y, c)

    def line(self, x0, y0, x1, y1, c):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(n + 1):
            self.put(round(x0 + (x1 - x0) * i / n), round(y0 + (y1 - y0) * i / n), c)

    def save(self, name):
        raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *p) for p in row) for row in self.px)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png)


def folder(c, ox, oy, body=FOLDER, edge=FOLDER_DARK, open_=False):
    c.rect(ox + 1, oy + 3, ox + 6, oy + 4, body)  # tab
    c.frame(ox + 1, oy + 3, ox + 6, oy + 4, edge)
    c.rect(ox + 1, oy + 5, ox + 14, oy + 13, body)
    c.frame(ox + 1, oy + 5, ox + 14, oy + 13, edge)
    if open_:  # the front flap tilted down
        for i in range(5):
            c.line(ox + 3 + i // 2, oy + 8 + i, ox + 15 - i // 2, oy + 8 + i, body)
        c.line(ox + 3, oy + 8, ox + 15, oy + 8, edge)
        c.line(ox + 15, oy + 8, ox + 13, oy + 13, edge)


def papers(c, ox, oy):
    c.rect(ox + 4, oy + 1, ox + 11, oy + 7, PAPER)
    c.frame(ox + 4, oy + 1, ox + 11, oy + 7, PAPER_EDGE)
    for y in (3, 5):
        c.line(ox + 6, oy + y, ox + 9, oy + y, BLUE)


def tree_strip():
    c = Canvas(96, 16, MAGENTA)
    # 0: a folder with papers in it
    folder(c, 0, 0)
    papers(c, 0, 0)
    c.rect(1, 7, 14, 13, FOLDER)
    c.frame(1, 7, 14, 13, FOLDER_DARK)
    # 1: the same folder held by a hand
    folder(c, 16, 0)
    papers(c, 16, 0)
    c.rect(17, 7, 30, 11, FOLDER)
    c.frame(17, 7, 30, 11, FOLDER_DARK)
    c.rect(18, 12, 29, 15, SKIN)
    c.frame(18, 12, 29, 15, FOLDER_DARK)
    for x in (21, 24, 27):
        c.put(x, 12, FOLDER_DARK)
    # 2: a closed folder; 3: an open one
    folder(c, 32, 0)
    folder(c, 48, 0, open_=True)
    # 4: a greyed folder; 5: empty
    folder(c, 64, 0, body=GREYED, edge=GREYED_DARK)
    c.save("tree.png")


def document(c, ox, oy):
    c.rect(ox + 3, oy + 1, ox + 11, oy + 13, PAPER)
    c.frame(ox + 3, oy + 1, ox + 11, oy + 13, PAPER_EDGE)
    c.line(ox + 9, oy + 1, ox + 11, oy + 3, PAPER_EDGE)


def toolbar_strip():
    c = Canvas(144, 15, GREY192)
    # 0 Open: an opening folder
    folder(c, 0, 0, open_=True)
    # 1 Copy: two sheets
    document(c, 16 - 1, 0)
    document(c, 16 + 3, 2)
    # 2 Restore: a sheet with a green arrow down into a tray
    document(c, 32 - 2, 0)
    c.line(32 + 10, 3, 32 + 10, 10, GREEN)
    c.line(32 + 7, 7, 32 + 10, 10, GREEN)
    c.line(32 + 13, 7, 32 + 10, 10, GREEN)
    c.line(32 + 5, 13, 32 + 15, 13, BLACK)
    # 3 To Parent Level: a folder with an arrow up
    folder(c, 48, 1)
    c.line(48 + 8, 6, 48 + 8, 12, BLUE)
    c.line(48 + 5, 9, 48 + 8, 6, BLUE)
    c.line(48 + 11, 9, 48 + 8, 6, BLUE)
    # 4 Details: rows with a small square each
    for i, y in enumerate((2, 6, 10)):
        c.rect(64 + 1, y, 64 + 3, y + 2, BLUE)
        c.line(64 + 5, y + 1, 64 + 14, y + 1, BLACK)
    # 5 List: two columns of rows
    for y in (2, 6, 10):
        for x in (0, 8):
            c.rect(80 + 1 + x, y, 80 + 2 + x, y + 1, BLUE)
            c.line(80 + 4 + x, y + 1, 80 + 6 + x, y + 1, BLACK)
    # 6 Small Icon: a grid of small squares
    for y in (2, 7):
        for x in (1, 8):
            c.rect(96 + x, y, 96 + x + 2, y + 2, BLUE)
            c.line(96 + x + 4, y + 1, 96 + x + 5, y + 1, BLACK)
    # 7 Large Icon: four big squares
    for y in (1, 8):
        for x in (1, 8):
            c.rect(112 + x, y, 112 + x + 5, y + 4, BLUE)
    # 8 About: a question mark in a circle
    for (x, y) in ((6, 1), (7, 1), (8, 1), (9, 1), (5, 2), (10, 2), (4, 3), (11, 3), (3, 4), (12, 4), (3, 5), (12, 5),
                   (3, 6), (12, 6), (3, 7), (12, 7), (3, 8), (12, 8), (4, 9), (11, 9), (5, 10), (10, 10), (6, 11),
                   (7, 11), (8, 11), (9, 11)):
        c.put(128 + x, y, BLUE)
    for (x, y) in ((6, 4), (7, 3), (8, 3), (9, 4), (9, 5), (8, 6), (7, 7), (7, 9)):
        c.put(128 + x, y, RED)
    c.save("toolbar.png")


def file_icon(size, name):
    c = Canvas(size, size, CLEAR)
    s = size / 16
    x0, x1, y0, y1, fold = round(3 * s), round(12 * s), round(1 * s), round(14 * s), round(3 * s)
    c.rect(x0, y0, x1, y1, PAPER)
    c.frame(x0, y0, x1, y1, PAPER_EDGE)
    for i in range(fold + 1):
        c.line(x1 - fold + i, y0, x1, y0 + fold - i, CLEAR if i < fold else PAPER_EDGE)
    c.line(x1 - fold, y0, x1 - fold, y0 + fold, PAPER_EDGE)
    c.line(x1 - fold, y0 + fold, x1, y0 + fold, PAPER_EDGE)
    for k in range(3):
        y = round((6 + 2.5 * k) * s)
        c.line(x0 + round(2 * s), y, x1 - round(2 * s), y, (160, 160, 160, 255))
    c.save(name)


def app_icon(size, name):
    c = Canvas(size, size, CLEAR)
    big = Canvas(16, 16, CLEAR)
    folder(big, 0, 0)
    papers(big, 0, 0)
    big.rect(1, 7, 14, 13, FOLDER)
    big.frame(1, 7, 14, 13, FOLDER_DARK)
    k = size // 16
    for y in range(16):
        for x in range(16):
            c.rect(x * k, y * k, x * k + k - 1, y * k + k - 1, big.px[y][x])
    c.save(name)


if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    tree_strip()
    toolbar_strip()
    file_icon(16, "file16.png")
    file_icon(32, "file32.png")
    app_icon(16, "app16.png")
    app_icon(32, "app32.png")
