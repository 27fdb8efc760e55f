#!/bin/sh
# Runs every bundled example template from examples/ and lists the files the runs wrote.
# bldprep ends every run with status 1, so a run counts as failed when it prints an error.
set -eu

exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$(dirname "$0")/../examples"
rm -rf out
mkdir -p out

failed=0
for templ in *.templ; do
    echo "==== $templ"
    log="out/${templ%.templ}.log"
    "$exe" -templ "$templ" >"$log" 2>&1 || true
    cat "$log"
    if grep -q '^ERROR' "$log"; then
        echo "demo: $templ reported an error" >&2
        failed=1
    fi
done

# Enlarged copies of the coverage pictures for the README: whole pixels per cell, no
# metadata, so that a second run writes the same bytes.
mkdir -p ../docs/pictures
for png in out/*.png; do
    width=$(identify -format '%w' "$png")
    factor=$(( (240 + width - 1) / width ))
    convert "$png" -scale "$((factor * 100))%" -strip "../docs/pictures/$(basename "$png")"
done

echo "==== files written under examples/out:"
find out -type f ! -name '*.log' ! -name '*.lock' | sort
echo "==== and the fixed intermediate images of mbRasterCvg:"
ls /tmp/image_1.ppm /tmp/image_2.ppm
echo "==== pictures for the README under docs/pictures:"
ls ../docs/pictures/*.png
exit $failed
