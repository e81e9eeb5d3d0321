#!/usr/bin/env bash
# run_shots.sh HALCYRA_SHOTS OUT_DIR: renders every registered screen under a virtual X server (through the
# headless harness) into OUT_DIR and lays them out, labelled, in OUT_DIR/contact-sheet.png.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$1
out=$2
mkdir -p "$out"
rm -f "$out"/*.png
"$here/../headless.sh" --no-keyring --xvfb "$tool" --out "$out"
mapfile -t shots < <("$tool" --list -platform offscreen | sed "s#^#$out/#; s#\$#.png#")
montage -label '%t' -font /usr/share/fonts/opentype/inter/Inter-Regular.otf -pointsize 14 "${shots[@]}" -tile 3x -geometry '640x900>+16+16' \
    -background '#e9ecf2' "$out/contact-sheet.png"
echo "$out/contact-sheet.png"
