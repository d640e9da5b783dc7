#!/usr/bin/env python3
# The package's desktop files: the desktop entry and the metainfo pass their validators, and the
# entry's MimeType names every image type that the system's shared MIME database gives to an
# extension Pictrel reads from folders (so "Open with Pictrel" is offered for all of them).
#   check_packaging.py <repository>
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

SKIP = 77
MIME_DB = "/usr/share/mime/packages/freedesktop.org.xml"


def main():
    repo = sys.argv[1]
    entry = os.path.join(repo, "packaging", "com.torvane.pictrel.desktop")
    metainfo = os.path.join(repo, "packaging", "com.torvane.pictrel.metainfo.xml")
    for tool in ("desktop-file-validate", "appstreamcli"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed (scripts/packages.txt)" % tool)
            sys.exit(SKIP)
    failed = []
    for argv in (["desktop-file-validate", entry], ["appstreamcli", "validate", "--no-net", metainfo]):
        r = subprocess.run(argv, capture_output=True, text=True)
        # desktop-file-validate prints hints and warnings with status 0; only errors fail it,
        # but this entry is meant to be clean.
        if r.returncode != 0 or "error" in r.stdout or "warning" in r.stdout:
            failed.append("%s:\n%s%s" % (" ".join(argv), r.stdout, r.stderr))

    fields = {}
    with open(entry) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                fields[k] = v
    if fields.get("Exec") != "pictrel %F":
        failed.append("Exec is %r" % fields.get("Exec"))
    if "Graphics" not in fields.get("Categories", "").split(";"):
        failed.append("Categories lacks Graphics")
    declared = set(t for t in fields.get("MimeType", "").split(";") if t)

    formats = open(os.path.join(repo, "desktop", "src", "convert", "formats.hpp")).read()
    listing = re.search(r"FOLDER_IMAGE_EXTENSIONS\{(.*?)\};", formats, re.S)
    extensions = re.findall(r'"([^"]+)"', listing.group(1))
    if os.path.exists(MIME_DB):
        ns = {"m": "http://www.freedesktop.org/standards/shared-mime-info"}
        wanted = set()
        for mime in ET.parse(MIME_DB).getroot().findall("m:mime-type", ns):
            name = mime.get("type")
            if not name.startswith("image/"):
                continue
            for glob in mime.findall("m:glob", ns):
                pattern = glob.get("pattern").lower()
                if pattern.startswith("*.") and pattern[2:] in extensions:
                    wanted.add(name)
        missing = sorted(wanted - declared)
        if missing:
            failed.append("MimeType lacks %s" % ";".join(missing))
        print("MimeType: %d types, %d of them for the %d folder extensions"
              % (len(declared), len(wanted), len(extensions)))
    if failed:
        print("\n".join(failed))
        sys.exit(1)
    print("desktop entry and metainfo valid")


if __name__ == "__main__":
    main()
