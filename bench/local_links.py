#!/usr/bin/env python3
"""Lists the local links of a mirror whose target file is missing.

usage: local_links.py MIRROR_DIR [ORIGINAL_DIR]

Reads every .html/.htm page (href, src, background and data attributes) and
every .css sheet (url() references) under MIRROR_DIR. A link with a scheme
("http:", "mailto:", "data:", ...), a bare fragment or an empty value is not
local; any other is resolved against its file's folder, its query and
fragment dropped and percent-escapes decoded, and reported when no file or
folder stands there. With ORIGINAL_DIR (the tree the site was served from),
a link whose target is missing from the original too is counted apart: the
site itself is broken there. Prints one "file: link" line per broken link and
a summary line; the exit status is 1 when a link is broken.
"""
import html.parser
import os
import re
import sys
import urllib.parse

SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
CSS_URL = re.compile(r"url\(\s*['\"]?([^'\")]+)['\"]?\s*\)")
ATTRIBUTES = {"href", "src", "background", "data"}


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ATTRIBUTES and value:
                self.found.append(value)

    handle_startendtag = handle_starttag


def local_target(folder, link):
    link = link.strip()
    if not link or link.startswith("#") or link.startswith("//") or SCHEME.match(link):
        return None
    path = urllib.parse.unquote(re.split(r"[?#]", link, maxsplit=1)[0])
    if not path:
        return None
    return os.path.normpath(os.path.join(folder, path))


def links_of(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    if path.endswith(".css"):
        return CSS_URL.findall(text)
    parser = Links()
    parser.feed(text)
    return parser.found


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    root = sys.argv[1]
    original = sys.argv[2] if len(sys.argv) == 3 else None
    checked = broken = in_site = 0
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".html", ".htm", ".css")):
                continue
            path = os.path.join(folder, name)
            for link in links_of(path):
                target = local_target(folder, link)
                if target is None:
                    continue
                checked += 1
                if os.path.exists(target):
                    continue
                if original and not os.path.exists(os.path.join(original, os.path.relpath(target, root))):
                    in_site += 1
                else:
                    broken += 1
                    print(f"{os.path.relpath(path, root)}: {link}")
    print(f"local links: {checked} checked, {in_site} missing from the site itself, {broken} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
