# Pillow's reading of an image (the texture formats ImageMagick 6 does not know): "W H\n", then
# its RGBA 8-bit rows.
#   python3 rgba_dump.py <image>
import sys

from PIL import Image

im = Image.open(sys.argv[1])
im = im.convert("RGBA")
sys.stdout.buffer.write(b"%d %d\n" % im.size + im.tobytes())
