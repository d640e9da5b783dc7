#!/usr/bin/env python3
"""Checks that includes between the top-level folders of desktop/src point one way.

Usage: check_includes.py <desktop/src>. Prints every include that points up or sideways and exits 1
when there is one. The table below is the layering the README's developer section describes.
"""
import os
import re
import sys

# Folder -> layer; a folder may include folders of a lower layer, and of its own layer only
# along the edges listed in SIDEWAYS.
LAYERS = {
    "main": 5, "shell": 5, "cli": 5,
    "convert": 4, "engine": 4, "history": 4, "updater": 4, "page": 4,
    "app": 3,
    "codecs": 2, "util": 2, "assets": 2,
    "platform": 1,
}
SIDEWAYS = {("main", "shell"), ("convert", "engine"), ("convert", "history")}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def main() -> int:
    src = sys.argv[1]
    faults = []
    for folder in sorted(os.listdir(src)):
        base = os.path.join(src, folder)
        if not os.path.isdir(base):
            continue
        if folder not in LAYERS:
            faults.append(f"{folder}/: a folder without a layer (add it to {__file__})")
            continue
        for root, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".c")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) == folder:
                            continue
                        target = m.group(1)
                        if target not in LAYERS:
                            continue
                        down = LAYERS[target] < LAYERS[folder]
                        if not down and (folder, target) not in SIDEWAYS:
                            rel = os.path.relpath(path, src)
                            faults.append(f"{rel}:{number}: {folder}/ must not include {target}/")
    for fault in faults:
        print(fault)
    if not faults:
        print("includes point one way")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
