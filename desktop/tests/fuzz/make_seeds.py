#!/usr/bin/python3
"""Writes small seed files for the format variants the test images do not hold (lossless JPEG,
DDS with a DX10 header, BMP with embedded streams, OS/2 Huffman bitmaps and bitmap arrays, GIF
without colour tables, odd TIFF layouts, PAM by depth), so that the fuzzer starts inside those
decoder paths instead of having to find their headers first.

    make_seeds.py TARGET FOLDER    writes TARGET's seeds into FOLDER (nothing for other targets)
"""
import io
import struct
import sys
import zlib
from pathlib import Path


def ramp(n, mod):
    return [(i * 37 + (i // 7) * 11) % mod for i in range(n)]


# --- lossless JPEG ------------------------------------------------------------------------------

def lossless_jpeg(w, h, comps, precision, predictor, pt=0, restart=0):
    """A Huffman-coded lossless JPEG (SOF3) of ramp samples; one table with every category
    coded on five bits."""
    samples = [ramp(w * h, 1 << precision) for _ in range(comps)]
    out = bytearray(b"\xff\xd8")
    seg = lambda marker, body: out.extend(struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body)
    counts = bytes([0, 0, 0, 0, 17] + [0] * 11)
    seg(0xC4, bytes([0x00]) + counts + bytes(range(17)))
    if restart:
        seg(0xDD, struct.pack(">H", restart))
    seg(0xC3, struct.pack(">BHHB", precision, h, w, comps) + b"".join(bytes([c + 1, 0x11, 0]) for c in range(comps)))
    seg(0xDA, bytes([comps]) + b"".join(bytes([c + 1, 0]) for c in range(comps)) + bytes([predictor, 0, pt]))
    bits = []
    data = bytearray()

    def flush():
        while len(bits) % 8:
            bits.append(1)
        for i in range(0, len(bits), 8):
            byte = int("".join(map(str, bits[i:i + 8])), 2)
            data.append(byte)
            if byte == 0xFF:
                data.append(0)
        bits.clear()

    p = precision - pt
    mcu = 0
    for y in range(h):
        for x in range(w):
            if restart and mcu and mcu % restart == 0:
                flush()
                data.extend(bytes([0xFF, 0xD0 + (mcu // restart - 1) % 8]))
            fresh = restart and mcu % restart == 0
            mcu += 1
            for c in range(comps):
                s = samples[c]
                at = lambda xx, yy: s[yy * w + xx] >> pt
                if (x == 0 and y == 0) or fresh:
                    pred = 1 << (p - 1)
                elif y == 0:
                    pred = at(x - 1, y)
                elif x == 0:
                    pred = at(x, y - 1)
                else:
                    a, b, cc = at(x - 1, y), at(x, y - 1), at(x - 1, y - 1)
                    pred = [0, a, b, cc, a + b - cc, a + ((b - cc) >> 1), b + ((a - cc) >> 1), (a + b) // 2][predictor]
                diff = (at(x, y) - pred) % 65536
                if diff >= 32768:
                    diff -= 65536
                cat = abs(diff).bit_length() if diff != -32768 else 16
                bits.extend(int(b) for b in format(cat, "05b"))
                if 0 < cat < 16:
                    v = diff if diff > 0 else diff - 1
                    bits.extend(int(b) for b in format(v & ((1 << cat) - 1), "0%db" % cat))
    flush()
    out += data + b"\xff\xd9"
    return bytes(out)


def jpeg_seeds():
    return {
        "lossless-grey8.jpg": lossless_jpeg(9, 7, 1, 8, 1),
        "lossless-rgb8-p7-restart.jpg": lossless_jpeg(8, 6, 3, 8, 7, restart=8),
        "lossless-grey12-p4.jpg": lossless_jpeg(11, 5, 1, 12, 4),
        "lossless-2c16-p6-pt.jpg": lossless_jpeg(6, 6, 2, 16, 6, pt=2),
        "lossless-rgba8-p5.jpg": lossless_jpeg(5, 4, 4, 8, 5),
    }


# --- DDS ----------------------------------------------------------------------------------------

def dds(w, h, pf_flags, fourcc=b"\0\0\0\0", bits=0, masks=(0, 0, 0, 0), dxgi=None, payload=b""):
    hdr = struct.pack("<4sIIIIIII", b"DDS ", 124, 0x1007, h, w, 0, 0, 1) + b"\0" * 44
    hdr += struct.pack("<II4sI4I", 32, pf_flags, fourcc, bits, *masks) + struct.pack("<5I", 0x1000, 0, 0, 0, 0)
    if dxgi is not None:
        hdr += struct.pack("<5I", dxgi, 3, 0, 1, 0)
    return hdr + payload


def dds_seeds():
    blocks = bytes((i * 73 + 19) % 256 for i in range(4 * 16))
    seeds = {}
    for name, fmt in {"bc7": 98, "bc6h": 95, "bc6hs": 96, "bc5": 83, "bc5s": 84, "bc4": 80, "bc4s": 81, "bc1": 71}.items():
        seeds["dx10-%s.dds" % name] = dds(8, 8, 0x4, b"DX10", dxgi=fmt, payload=blocks)
    pixels = bytes((i * 29) % 256 for i in range(4 * 4 * 16))
    for name, fmt in {"rgb10a2": 24, "rg11b10f": 26, "rgb9e5": 67, "rgba16f": 10, "r32f": 41, "bgr565": 85, "bgra4": 115}.items():
        seeds["dx10-%s.dds" % name] = dds(4, 4, 0x4, b"DX10", dxgi=fmt, payload=pixels)
    seeds["rxgb.dds"] = dds(8, 8, 0x4, b"RXGB", payload=blocks)
    palette = bytes((i * 3 + c * 50) % 256 for i in range(256) for c in range(4))
    seeds["palette.dds"] = dds(4, 4, 0x20 | 0x1, bits=8, payload=palette + bytes(range(16)))
    seeds["luminance-alpha.dds"] = dds(4, 4, 0x20000 | 0x1, bits=16, masks=(0xFF, 0, 0, 0xFF00), payload=pixels[:32])
    seeds["no-flags-a8.dds"] = dds(4, 4, 0, bits=8, masks=(0, 0, 0, 0xFF), payload=pixels[:16])
    seeds["bump-dudv.dds"] = dds(4, 4, 0x80000, bits=16, masks=(0xFF, 0xFF00, 0, 0), payload=pixels[:32])
    return seeds


# --- BMP ----------------------------------------------------------------------------------------

def bmp(info, rest, magic=b"BM", offset=None):
    off = 14 + len(info) if offset is None else offset
    return magic + struct.pack("<IHHI", 14 + len(info) + len(rest), 0, 0, off) + info + rest


def info40(w, h, bpp, compression=0, size_image=0, colours=0):
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, compression, size_image, 2835, 2835, colours, 0)


def tiny_png(w, h):
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    rows = b"".join(b"\0" + bytes((x * 40 + y * 30 + c * 60) % 256 for x in range(w) for c in range(3)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def huffman_rows(w, h):
    # One-dimensional fax rows: EOL, then a white run of 8 and black runs of 1 to fill the row.
    white8, black1 = "10011", "010"
    bits = ""
    for _ in range(h):
        bits += "000000000001" + white8 + ("0000000" + "00110101" + black1) * ((w - 8) // 2)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def bmp_seeds():
    png, jpg = tiny_png(6, 5), lossless_jpeg(6, 5, 3, 8, 1)
    seeds = {
        "embedded-png.bmp": bmp(info40(6, 5, 0, 5, len(png)), png),
        "embedded-jpeg.bmp": bmp(info40(6, 5, 0, 4, len(jpg)), jpg),
    }
    palette = bytes((i * 7 + c) % 256 for i in range(256) for c in (0, 85, 170, 0))
    seeds["long-palette-1bit.bmp"] = bmp(info40(8, 2, 1, colours=256), palette + bytes([0xA5, 0, 0, 0, 0x5A, 0, 0, 0]),
                                         offset=14 + 40 + len(palette))
    # OS/2 2.x header (64 bytes): compression 3 is one-dimensional Huffman for 1-bit rows.
    os2 = struct.pack("<IiiHHIIiiII", 64, 16, 3, 1, 1, 3, 0, 0, 0, 2, 0) + bytes(24)
    seeds["os2-huffman.bmp"] = bmp(os2, bytes([0, 0, 0, 0, 255, 255, 255, 0]) + huffman_rows(16, 3), offset=14 + 64 + 8)
    # A bitmap array with two entries: each "BA" header, then a whole bitmap whose offsets count
    # from the start of the file.
    first = bmp(info40(2, 2, 24), bytes(range(16)), offset=14 + 14 + 40)
    second_at = 14 + len(first)
    second = bmp(info40(4, 2, 24), bytes(range(24)), offset=second_at + 14 + 40)
    seeds["os2-array.bmp"] = (b"BA" + struct.pack("<IIhh", 14, second_at, 0, 0) + first +
                              b"BA" + struct.pack("<IIhh", 14, 0, 0, 0) + second)
    return seeds


# --- GIF ----------------------------------------------------------------------------------------

def gif(w, h, table_bits, background, loop, pixels):
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, (0x80 if table_bits else 0) | 0x70 | (max(table_bits, 2) - 1), background, 0))
    if table_bits:
        out += bytes((i * 50 + c * 80) % 256 for i in range(1 << table_bits) for c in range(3))
    if loop:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0)
    # Uncompressed LZW: a clear code before the table would grow a code wider.
    min_code = max(table_bits, 2)
    clear, codes, width = 1 << min_code, [], min_code + 1
    for i, p in enumerate(pixels):
        if i % ((1 << min_code) - 2) == 0:
            codes.append(clear)
        codes.append(p)
    codes.append(clear + 1)
    acc = nbits = 0
    data = bytearray()
    for c in codes:
        acc |= c << nbits
        nbits += width
        while nbits >= 8:
            data.append(acc & 255)
            acc >>= 8
            nbits -= 8
    if nbits:
        data.append(acc)
    out.append(min_code)
    for i in range(0, len(data), 255):
        out += bytes([len(data[i:i + 255])]) + data[i:i + 255]
    return bytes(out + b"\x00\x3b")


def gif_seeds():
    px = ramp(10 * 6, 4)
    return {
        "no-colour-table.gif": gif(10, 6, 0, 0, False, px),
        "background-outside.gif": gif(10, 6, 2, 200, False, px),
        "loop-zero.gif": gif(10, 6, 2, 0, True, px),
    }


# --- TIFF ---------------------------------------------------------------------------------------

def tiff(w, h, bps, spp, photometric, planar=1, fmt=1, tile=0, extra=()):
    """Uncompressed little-endian TIFF of ramp samples, in strips of four rows or square tiles."""
    def pack(values, per_row):
        rows = bytearray()
        for r in range(0, len(values), per_row):
            if bps == 16:
                rows += struct.pack("<%dH" % per_row, *values[r:r + per_row])
            else:
                bits = "".join(format(v, "0%db" % bps) for v in values[r:r + per_row])
                bits += "0" * (-len(bits) % 8)
                rows += bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
        return bytes(rows)

    planes = spp if planar == 2 else 1
    per_pixel = 1 if planar == 2 else spp
    chunks = []
    vals = ramp(w * h * spp, 1 << bps)
    for plane in range(planes):
        if tile:
            for ty in range(0, h, tile):
                for tx in range(0, w, tile):
                    t = []
                    for y in range(ty, ty + tile):
                        for x in range(tx, tx + tile):
                            for c in range(per_pixel):
                                t.append(vals[((y * w + x) * spp + plane + c) % len(vals)] if x < w and y < h else 0)
                    chunks.append(pack(t, tile * per_pixel))
        else:
            for y0 in range(0, h, 4):
                rows = []
                for y in range(y0, min(h, y0 + 4)):
                    for x in range(w):
                        for c in range(per_pixel):
                            rows.append(vals[((y * w + x) * spp + plane + c) % len(vals)])
                chunks.append(pack(rows, w * per_pixel))
    data = b"".join(chunks)
    offsets, at = [], 8
    for c in chunks:
        offsets.append(at)
        at += len(c)
    ifd_at = at
    entries = [(256, 4, [w]), (257, 4, [h]), (258, 3, [bps] * spp), (259, 3, [1]), (262, 3, [photometric]),
               (277, 3, [spp]), (284, 3, [planar]), (339, 3, [fmt] * spp)]
    if tile:
        entries += [(322, 4, [tile]), (323, 4, [tile]), (324, 4, offsets), (325, 4, [len(c) for c in chunks])]
    else:
        entries += [(273, 4, offsets), (278, 4, [4]), (279, 4, [len(c) for c in chunks])]
    entries += list(extra)
    entries.sort()
    blob_at = ifd_at + 2 + 12 * len(entries) + 4
    ifd, blobs = bytearray(struct.pack("<H", len(entries))), bytearray()
    for tag, typ, values in entries:
        raw = struct.pack("<%d%s" % (len(values), "H" if typ == 3 else "I"), *values)
        if len(raw) <= 4:
            ifd += struct.pack("<HHI", tag, typ, len(values)) + raw.ljust(4, b"\0")
        else:
            ifd += struct.pack("<HHII", tag, typ, len(values), blob_at + len(blobs))
            blobs += raw
    return b"II*\0" + struct.pack("<I", ifd_at) + data + bytes(ifd) + b"\0\0\0\0" + bytes(blobs)


def tiff_seeds():
    inkset = [(332, 3, [1])]
    return {
        "grey12.tif": tiff(9, 6, 12, 1, 1),
        "rgb12-tiled.tif": tiff(9, 6, 12, 3, 2, tile=16),
        "cmyk16-contig.tif": tiff(6, 5, 16, 4, 5, extra=inkset),
        "cmyk16-separate.tif": tiff(6, 5, 16, 4, 5, planar=2, extra=inkset),
        "rgb-half.tif": tiff(4, 3, 16, 3, 2, fmt=3),
        "grey1-tiled.tif": tiff(21, 18, 1, 1, 1, tile=16),
        "grey6.tif": tiff(7, 5, 6, 1, 1),
    }


# --- PAM ----------------------------------------------------------------------------------------

def pnm_seeds():
    return {
        "tuple-mismatch.pam": b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + bytes(range(18)),
        "grey-alpha-as-rgb.pam": b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n" + bytes(range(16)),
    }


SEEDS = {
    "fuzz_jpeg": jpeg_seeds, "fuzz_jpeg_lossless": jpeg_seeds, "fuzz_dds": dds_seeds, "fuzz_bmp": bmp_seeds,
    "fuzz_gif": gif_seeds, "fuzz_tiff": tiff_seeds, "fuzz_pnm": pnm_seeds,
}

if __name__ == "__main__":
    target, folder = sys.argv[1], Path(sys.argv[2])
    make = SEEDS.get(target)
    if make:
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in make().items():
            (folder / ("variant-" + name)).write_bytes(data)
