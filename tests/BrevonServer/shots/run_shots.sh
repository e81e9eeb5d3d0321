#!/usr/bin/env bash
# run_shots.sh HALCYRA_SHOTS OUT_DIR: renders every registered screen under a virtual X server (through the
# headless harness) into OUT_DIR and lays them out, labelled, in OUT_DIR/contact-sheet.png (and -2, -3, …).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$1
out=$2
mkdir -p "$out"
rm -f "$out"/*.png
"$here/../headless.sh" --no-keyring --xvfb "$tool" --out "$out"
mapfile -t shots < <("$tool" --list -platform offscreen | sed "s#^#$out/#; s#\$#.png#")
# ImageMagick refuses images over 16K pixels high: 30 screens a sheet (contact-sheet.png, contact-sheet-2.png, …).
rm -f "$out"/contact-sheet*.png
for ((first = 0; first < ${#shots[@]}; first += 30)); do
    sheet="$out/contact-sheet.png"
    ((first == 0)) || sheet="$out/contact-sheet-$((first / 30 + 1)).png"
    montage -label '%t' -font /usr/share/fonts/opentype/inter/Inter-Regular.otf -pointsize 14 "${shots[@]:first:30}" \
        -tile 3x -geometry '640x900>+16+16' -background '#e9ecf2' "$sheet"
    echo "$sheet"
done
