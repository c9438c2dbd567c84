#!/usr/bin/env bash
# Draws the tray icon and packs it as a Windows icon file of seven
# PNG-compressed 32-bit images (16 to 256 pixels square) into
# src/tray/tray.ico. The file is kept in the repository; run this only to
# change the picture (needs ImageMagick and Python 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
convert -size 256x256 xc:none -fill '#0B3D66' -draw 'roundrectangle 8,8,247,247,52,52' \
  -fill '#157A46' -draw 'rectangle 8,200,247,218' \
  -fill white -font "$font" -pointsize 190 -gravity center -annotate +0-6 'C' \
  -depth 8 -define png:color-type=6 -define png:bit-depth=8 "$work/256.png"
for s in 16 24 32 48 64 128; do
  convert "$work/256.png" -resize "${s}x$s" -depth 8 -define png:color-type=6 -define png:bit-depth=8 "$work/$s.png"
done
python3 - "$work" "$root/src/tray/tray.ico" <<'PY'
import struct, sys
work, out = sys.argv[1], sys.argv[2]
sizes = [16, 24, 32, 48, 64, 128, 256]
pngs = [open(f"{work}/{s}.png", "rb").read() for s in sizes]
head = struct.pack("<HHH", 0, 1, len(sizes))
offset = 6 + 16 * len(sizes)
entries, data = b"", b""
for s, p in zip(sizes, pngs):
    dim = 0 if s == 256 else s
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(p), offset + len(data))
    data += p
open(out, "wb").write(head + entries + data)
PY
echo "wrote src/tray/tray.ico"
