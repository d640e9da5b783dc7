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
    failed += check_copyright(repo, metainfo)
    failed += check_man_pages(repo)
    failed += check_promises(repo, metainfo)
    if failed:
        print("\n".join(failed))
        sys.exit(1)
    print("desktop entry, metainfo, copyright and manual pages valid")


def paragraphs(text):
    """The paragraphs of a Debian control-style file: lists of (field, value) pairs, where a
    value keeps its continuation lines."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields = []
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and fields:
                fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line)
            elif ":" in line:
                k, v = line.split(":", 1)
                fields.append((k, v.strip()))
            else:
                fields.append(("?", line))
        out.append(fields)
    return out


def check_copyright(repo, metainfo):
    """Machine-readable format: a header, Files paragraphs with Copyright and License, a text for
    every licence named, and Pictrel's own licence as the metainfo states it."""
    failed = []
    text = open(os.path.join(repo, "packaging", "copyright")).read()
    paras = paragraphs(text)
    header = dict(paras[0])
    if header.get("Format") != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/":
        failed.append("copyright: the first paragraph lacks the Format line")
    named, texts = set(), set()
    for p in paras[1:]:
        d = dict(p)
        if any(k == "?" for k, _ in p):
            failed.append("copyright: a line that is no field: %r" % p)
        if "Files" in d:
            if "Copyright" not in d or "License" not in d:
                failed.append("copyright: Files %s lacks Copyright or License" % d["Files"])
            first = d.get("License", "").split("\n")[0]
            named.update(n.strip() for n in re.split(r"\s+(?:and|or)\s+", first) if n.strip())
            if d["Files"] == "*":
                own = first
        elif "License" in d:
            name, _, body = d["License"].partition("\n")
            if not body.strip():
                failed.append("copyright: licence %s has no text" % name)
            texts.add(name.strip())
        else:
            failed.append("copyright: a paragraph that is neither Files nor License")
    for n in sorted(named - texts):
        failed.append("copyright: no text for licence %s" % n)
    declared = ET.parse(metainfo).getroot().findtext("project_license")
    if own != declared:
        failed.append("copyright: Pictrel's licence %r differs from the metainfo's %r" % (own, declared))
    return failed


def check_man_pages(repo):
    failed = []
    for page, synopsis in (("pictrel.1", "FILE"), ("pictrel-cli.1", "convert")):
        path = os.path.join(repo, "packaging", "man", page)
        if not os.path.exists(path):
            failed.append("manual page %s is missing" % page)
            continue
        text = open(path).read()
        if ".SH SYNOPSIS" not in text or synopsis not in text.split(".SH SYNOPSIS")[1].split(".SH")[0]:
            failed.append("%s: the synopsis does not name %s" % (page, synopsis))
        if shutil.which("man"):
            r = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
            if r.returncode != 0 or r.stderr.strip():
                failed.append("%s: %s" % (page, r.stderr.strip() or "man failed"))
    return failed


def check_promises(repo, metainfo):
    """The package's texts promise no PDF: Debian's ImageMagick policy forbids it."""
    failed = []
    description = " ".join(ET.parse(metainfo).getroot().find("description").itertext())
    if "PDF" in description:
        failed.append("metainfo promises PDF")
    cmake = open(os.path.join(repo, "CMakeLists.txt")).read()
    summary = re.search(r"set\(CPACK_PACKAGE_DESCRIPTION\s*\n(.*?)\)\n", cmake, re.S).group(1)
    for sentence in re.split(r"(?<=\.)\s", summary.replace("\\\n", " ")):
        if "PDF" in sentence and "forbid" not in sentence:
            failed.append("package description promises PDF: %s" % sentence.strip())
    return failed


if __name__ == "__main__":
    main()
