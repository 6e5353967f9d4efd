#!/usr/bin/env python3
"""Draws the host's icons, bitmaps and cursors as PNGs and writes them as raw
resources (../raw/images.txt). Run after changing a drawing; both are committed."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(w, h, pixels):
    """pixels: rows of (r, g, b, a) tuples."""
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def canvas(n):
    return [[(0, 0, 0, 0)] * n for _ in range(n)]


def box(c, x0, y0, x1, y1, col):
    for y in range(y0, y1):
        for x in range(x0, x1):
            c[y][x] = col


def frame(c, x0, y0, x1, y1, col):
    for x in range(x0, x1):
        c[y0][x] = c[y1 - 1][x] = col
    for y in range(y0, y1):
        c[y][x0] = c[y][x1 - 1] = col


BLACK, WHITE = (0, 0, 0, 255), (255, 255, 255, 255)
BLUE, GREEN, RED, YELLOW = (40, 80, 200, 255), (30, 150, 60, 255), (200, 40, 40, 255), (230, 190, 40, 255)


def icon_disk():
    c = canvas(16); box(c, 2, 2, 14, 14, BLUE); box(c, 5, 2, 11, 7, WHITE); box(c, 4, 10, 12, 14, (200, 200, 200, 255))
    frame(c, 2, 2, 14, 14, BLACK); return c


def icon_folder():
    c = canvas(16); box(c, 1, 3, 7, 5, YELLOW); box(c, 1, 5, 15, 14, YELLOW); frame(c, 1, 5, 15, 14, BLACK); return c


def icon_check():
    c = canvas(16)
    for i in range(4): box(c, 3 + i, 8 + i, 5 + i, 10 + i, GREEN)
    for i in range(7): box(c, 7 + i, 10 - i, 9 + i, 12 - i, GREEN)
    return c


def icon_stop():
    c = canvas(16); box(c, 2, 2, 14, 14, RED); box(c, 4, 7, 12, 9, WHITE); return c


def bitmap_tile():
    c = canvas(32)
    for y in range(32):
        for x in range(32):
            c[y][x] = BLUE if (x // 8 + y // 8) % 2 else WHITE
    return c


# Pictures: a 40 x 20 strip (a blue left half, a green right half, a black frame) and its
# plainer form for displays of few colours.
def bitmap_strip(rich):
    c = [[WHITE] * 40 for _ in range(20)]
    if rich:
        box(c, 0, 0, 20, 20, BLUE); box(c, 20, 0, 40, 20, GREEN)
    else:
        box(c, 0, 0, 40, 20, RED)
    frame(c, 0, 0, 40, 20, BLACK)
    return c


def cursor(shape):
    c = canvas(32)
    if shape == "arrow":
        for y in range(16):
            for x in range(y // 2 + 1):
                c[y][x] = WHITE
            c[y][0] = c[y][y // 2] = BLACK
        for x in range(8): c[15][x] = BLACK
    elif shape == "ibeam":
        box(c, 15, 6, 17, 26, BLACK); box(c, 11, 6, 21, 7, BLACK); box(c, 11, 25, 21, 26, BLACK)
    elif shape == "watch":
        box(c, 8, 4, 24, 28, WHITE); frame(c, 8, 4, 24, 28, BLACK); box(c, 12, 8, 20, 12, BLACK); box(c, 14, 12, 18, 20, BLACK)
    elif shape == "splitwe":
        box(c, 13, 6, 15, 26, BLACK); box(c, 17, 6, 19, 26, BLACK)
        for i in range(4):
            box(c, 5 + i, 16 - i, 6 + i, 16 + i, BLACK); box(c, 26 - i, 16 - i, 27 - i, 16 + i, BLACK)
        box(c, 5, 15, 13, 17, BLACK); box(c, 19, 15, 27, 17, BLACK)
    elif shape == "splitns":
        box(c, 6, 13, 26, 15, BLACK); box(c, 6, 17, 26, 19, BLACK)
        for i in range(4):
            box(c, 16 - i, 5 + i, 16 + i, 6 + i, BLACK); box(c, 16 - i, 26 - i, 16 + i, 27 - i, BLACK)
        box(c, 15, 5, 17, 13, BLACK); box(c, 15, 19, 17, 27, BLACK)
    elif shape == "sizewe":
        box(c, 6, 15, 26, 17, BLACK); box(c, 6, 12, 8, 20, BLACK); box(c, 24, 12, 26, 20, BLACK)
    elif shape == "sizens":
        box(c, 15, 6, 17, 26, BLACK); box(c, 12, 6, 20, 8, BLACK); box(c, 12, 24, 20, 26, BLACK)
    elif shape == "move":
        box(c, 15, 4, 17, 28, BLACK); box(c, 4, 15, 28, 17, BLACK)
        for i in range(4):
            box(c, 16 - i, 4 + i, 16 + i, 5 + i, BLACK); box(c, 16 - i, 27 - i, 16 + i, 28 - i, BLACK)
            box(c, 4 + i, 16 - i, 5 + i, 16 + i, BLACK); box(c, 27 - i, 16 - i, 28 - i, 16 + i, BLACK)
    elif shape == "no":
        frame(c, 6, 6, 26, 26, RED); frame(c, 7, 7, 25, 25, RED)
        for i in range(18): c[7 + i][7 + i] = RED
    return c


# (type code, id, file name, drawing)
IMAGES = [("Icon", 1, "icon-1-disk", icon_disk()), ("Icon", 2, "icon-2-folder", icon_folder()),
          ("Icon", 3, "icon-3-check", icon_check()), ("Icon", 4, "icon-4-stop", icon_stop()),
          ("Bitp", 1, "bitmap-1-tile", bitmap_tile()), ("Bitp", 2, "bitmap-2-strip", bitmap_strip(True)),
          ("Bitp", 3, "bitmap-3-strip-few", bitmap_strip(False))]
for n, s in enumerate(["arrow", "ibeam", "watch", "splitwe", "splitns", "sizewe", "sizens", "no"], 1):
    IMAGES.append(("Curs", n, "cursor-%d-%s" % (n, s), cursor(s)))

# The column header's moving cursor.
IMAGES.append(("Curs", 18400, "cursor-18400-move", cursor("move")))


# Tool-bar icons: 10 new, 11 open, 12 save, 13 print.
def icon_new():
    c = canvas(16); box(c, 3, 1, 13, 15, WHITE); frame(c, 3, 1, 13, 15, BLACK); box(c, 5, 4, 11, 5, BLUE); return c


def icon_save():
    c = canvas(16); box(c, 1, 1, 15, 15, BLUE); box(c, 4, 1, 12, 6, WHITE); box(c, 9, 2, 11, 5, BLACK)
    box(c, 3, 9, 13, 15, WHITE); frame(c, 1, 1, 15, 15, BLACK); return c


def icon_print():
    c = canvas(16); box(c, 4, 1, 12, 6, WHITE); frame(c, 4, 1, 12, 6, BLACK); box(c, 1, 6, 15, 12, (160, 160, 160, 255))
    frame(c, 1, 6, 15, 12, BLACK); box(c, 4, 10, 12, 15, WHITE); frame(c, 4, 10, 12, 15, BLACK); return c


IMAGES += [("Icon", 10, "icon-10-new", icon_new()), ("Icon", 11, "icon-11-open", icon_folder()),
           ("Icon", 12, "icon-12-save", icon_save()), ("Icon", 13, "icon-13-print", icon_print())]


# The application's window icons: 20633 large and 20629 small for the frame, 20676 for a
# child window without an icon of its own.
def icon_app(n):
    c = canvas(n); m = n // 16
    box(c, 1 * m, 1 * m, 15 * m, 15 * m, BLUE); frame(c, 1 * m, 1 * m, 15 * m, 15 * m, BLACK)
    box(c, 4 * m, 4 * m, 6 * m, 12 * m, WHITE)
    for i in range(4 * m):
        box(c, 6 * m + i, 8 * m - i - 1, 6 * m + i + m, 8 * m - i - 1 + m, WHITE)
        box(c, 6 * m + i, 8 * m + i, 6 * m + i + m, 8 * m + i + m, WHITE)
    return c


def icon_window():
    c = canvas(16); box(c, 1, 2, 15, 14, WHITE); box(c, 1, 2, 15, 5, BLUE); frame(c, 1, 2, 15, 14, BLACK); return c


IMAGES += [("Icon", 20633, "icon-20633-app", icon_app(32)), ("Icon", 20629, "icon-20629-app", icon_app(16)),
           ("Icon", 20676, "icon-20676-window", icon_window())]

# The information window's icon: an "i" in a blue disc.
def icon_info():
    c = canvas(16)
    for y in range(16):
        for x in range(16):
            if (x - 7.5) ** 2 + (y - 7.5) ** 2 <= 7.2 ** 2:
                c[y][x] = BLUE
    box(c, 7, 3, 9, 5, WHITE); box(c, 7, 6, 9, 13, WHITE); box(c, 6, 12, 10, 13, WHITE); return c


IMAGES += [("Icon", 20863, "icon-20863-info", icon_info())]

# The date field's arrows: a 12 x 18 pair at (10, 7) in a 32 x 32 icon; 20670 neither
# pressed, 20671 the lower (down) pressed, 20672 the upper (up) pressed.
def icon_arrows(pressed):
    c = canvas(32)
    GREY, DARK = (212, 208, 200, 255), (64, 64, 64, 255)
    for half, top in ((1, 7), (-1, 16)):
        face = DARK if pressed == half else GREY
        ink = WHITE if pressed == half else BLACK
        box(c, 10, top, 22, top + 9, face); frame(c, 10, top, 22, top + 9, BLACK)
        for i in range(3):
            y = top + 3 + i if half == 1 else top + 5 - i
            box(c, 15 - i, y, 17 + i, y + 1, ink)
    return c


IMAGES += [("Icon", 20670, "icon-20670-arrows", icon_arrows(0)), ("Icon", 20671, "icon-20671-arrows", icon_arrows(-1)),
           ("Icon", 20672, "icon-20672-arrows", icon_arrows(1))]


# Alert icons, 32 x 32: 16001 a note ("i" on blue), 16002 a stop (white bar on red), 16003 a
# question ("?" on blue); 20531 the danger icon's second image (a yellow disc), blinking with 16002.
def alert_disc(col):
    c = canvas(32)
    for y in range(32):
        for x in range(32):
            if (x - 15.5) ** 2 + (y - 15.5) ** 2 <= 14.5 ** 2:
                c[y][x] = col
    return c


def icon_note():
    c = alert_disc(BLUE); box(c, 14, 6, 18, 10, WHITE); box(c, 14, 12, 18, 25, WHITE); box(c, 11, 24, 21, 26, WHITE)
    return c


def icon_alert_stop():
    c = alert_disc(RED); box(c, 7, 13, 25, 19, WHITE); return c


def icon_question():
    c = alert_disc(BLUE)
    box(c, 10, 6, 22, 9, WHITE); box(c, 19, 9, 22, 15, WHITE); box(c, 14, 14, 22, 17, WHITE)
    box(c, 14, 17, 17, 21, WHITE); box(c, 14, 23, 17, 26, WHITE); return c


def icon_danger():
    c = alert_disc(YELLOW); box(c, 14, 6, 18, 20, BLACK); box(c, 14, 23, 18, 27, BLACK); return c


IMAGES += [("Icon", 16001, "icon-16001-note", icon_note()), ("Icon", 16002, "icon-16002-stop", icon_alert_stop()),
           ("Icon", 16003, "icon-16003-question", icon_question()), ("Icon", 20531, "icon-20531-danger", icon_danger())]

lines = ["# Icons ('Icon'), bitmaps ('Bitp') and cursors ('Curs') as PNGs, by number.",
         "# Generated by images/make_images.py from its drawings; edit that instead."]
for code, num, name, pix in IMAGES:
    data = png(len(pix[0]), len(pix), pix)
    with open(os.path.join(HERE, name + ".png"), "wb") as f:
        f.write(data)
    lines.append("@ '%s' %d" % (code, num))
    for i in range(0, len(data), 32):
        lines.append(" ".join("%02x" % b for b in data[i:i + 32]))
with open(os.path.join(HERE, "..", "raw", "images.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
