#!/usr/bin/python3
"""Writes a deterministic static site for the copy benchmark.

usage: gen_site.py [--flat] DIR [PAGES] [SEED]

The site holds PAGES HTML pages (index.html included) in nested folders,
four style sheets and twelve PNG images. Every page is 3-6 KB and holds
LINKS links to pages: one to the root, then its children in a tree (page
i > 0 is linked from page (i - 1) // FANOUT, so every page is reachable from
index.html), then pseudo-random pages up to the count; half of the links are
relative to the page's folder and half root-relative. Each page also links
one style sheet and one image. Prints one line: "<pages> <other files>".

With --flat, index.html links to every other page itself (one page with
PAGES - 1 links: the memory of a long queue) and the other pages are small
leaves without links.
"""

import os
import random
import struct
import sys
import zlib

FANOUT = 6           # tree children per page: keeps the site reachable
LINKS = 20           # links to pages on each page, the root's included
TEXT_WORDS = (300, 700)  # words of running text: pages of 3-6 KB in all
STYLE_SHEETS = 4
IMAGES = 8           # content images; each style sheet adds one background
WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do "
         "eiusmod tempor incididunt ut labore et dolore magna aliqua enim ad "
         "minim veniam quis nostrud exercitation ullamco laboris nisi aliquip "
         "ex ea commodo consequat duis aute irure in reprehenderit voluptate "
         "velit esse cillum fugiat nulla pariatur excepteur sint occaecat "
         "cupidatat non proident sunt culpa qui officia deserunt mollit anim "
         "id est laborum").split()


def page_path(i):
    """Site path of page i, without the leading slash."""
    if i == 0:
        return "index.html"
    parts = ["s%02d" % (i % 12), "g%02d" % ((i // 12) % 40)]
    if i % 4 == 0:
        parts.append("h%d" % ((i // 480) % 8))
    parts.append("p%d.html" % i)
    return "/".join(parts)


def link_to(src, dst, relative):
    if not relative:
        return "/" + dst
    src_dir = os.path.dirname(src) or "."
    return os.path.relpath(dst, src_dir)


def png(width, height, rng):
    """A small greyscale PNG with noisy rows, so it does not compress away."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(rng.getrandbits(8) for _ in range(width)) for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write(root, path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(full, mode) as f:
        f.write(data)


def write_flat(root, pages, rng):
    """index.html linking to every leaf page; the leaves hold a few words."""
    items = []
    for i in range(1, pages):
        path = page_path(i)
        items.append('<li><a href="%s">%d</a></li>' % (path, i))
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(20, 60)))
        write(root, path, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page %d</title></head>\n"
                          "<body><p>%s</p></body></html>\n" % (i, text))
    write(root, "index.html", "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index</title></head>\n"
                              "<body><ul>\n%s\n</ul></body></html>\n" % "\n".join(items))


def main():
    args = sys.argv[1:]
    flat = "--flat" in args
    args = [a for a in args if a != "--flat"]
    if not args:
        sys.exit(__doc__)
    root = args[0]
    pages = int(args[1]) if len(args) > 1 else 20000
    seed = int(args[2]) if len(args) > 2 else 1
    if pages < 1:
        sys.exit("gen_site.py: PAGES must be at least 1")
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    if flat:
        write_flat(root, pages, rng)
        print(pages, 0)
        return

    others = 0
    for k in range(IMAGES):
        write(root, "img/pic%d.png" % k, png(48, 48, rng))
        others += 1
    for k in range(STYLE_SHEETS):
        write(root, "img/bg%d.png" % k, png(32, 32, rng))
        css = ("body { font-family: sans-serif; margin: 2em; "
               "background: #fff url(../img/bg%d.png) repeat-x; }\n"
               "nav a { margin-right: 0.5em; }\n"
               "h1 { color: #%06x; }\n" % (k, rng.getrandbits(24)))
        write(root, "css/site%d.css" % k, css)
        others += 2

    for i in range(pages):
        path = page_path(i)
        links = []
        first_child = i * FANOUT + 1
        for c in range(first_child, min(first_child + FANOUT, pages)):
            links.append(c)
        while len(links) < LINKS - 1:
            links.append(rng.randrange(pages))
        items = []
        for n, target in enumerate(links):
            href = link_to(path, page_path(target), relative=(n + i) % 2 == 0)
            items.append('<li><a href="%s">Page %d</a></li>' % (href, target))
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(*TEXT_WORDS)))
        sheet = link_to(path, "css/site%d.css" % (i % STYLE_SHEETS), relative=i % 2 == 0)
        image = link_to(path, "img/pic%d.png" % (i % IMAGES), relative=i % 3 != 0)
        html = ("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                "<title>Page %d</title>\n"
                "<link rel=\"stylesheet\" href=\"%s\">\n</head>\n<body>\n"
                "<nav><a href=\"/\">Home</a></nav>\n"
                "<h1>Page %d</h1>\n<img src=\"%s\" alt=\"picture\" width=\"48\" height=\"48\">\n"
                "<p>%s</p>\n<ul>\n%s\n</ul>\n</body>\n</html>\n"
                % (i, sheet, i, image, text, "\n".join(items)))
        write(root, path, html)
    print(pages, others)


if __name__ == "__main__":
    main()
