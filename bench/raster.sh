#!/bin/sh
# Times fixRaster and mbRasterCvg on generated striped Float32 rasters against the general
# GDAL tools doing the same work and against a cat of the file; prints wall time and peak
# memory of each command, and ratios.
# Usage: bench/raster.sh [--national] [BUILD_DIR [SIZE...]]
#   BUILD_DIR defaults to build/, the sizes to 10000. --national adds fixRaster on a raster of
#   46341 x 46341 pixels (2^31 pixels, 8.6 GB; about 30 GB of free disk in TMPDIR).
set -eu

national=0
if [ "${1:-}" = "--national" ]; then
    national=1
    shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
sizes=${*:-10000}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 3 --target bldprep bench_make_height_raster >/dev/null
exe=$build/bldprep
gen=$build/bench/bench_make_height_raster

work=$(mktemp -d "${TMPDIR:-/tmp}/bldprep_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A converter that ends at once, well, writing an empty picture: the runs that time the pass
# alone find it first.
mkdir "$work/no_conversion"
printf '#!/bin/sh\nfor a; do :; done\n: >"$a"\n' >"$work/no_conversion/convert"
chmod +x "$work/no_conversion/convert"

# measure NAME CMD...: runs CMD under /usr/bin/time -v and prints its wall time and peak
# resident memory; leaves them in $secs and $mb. bldprep ends every run with status 1, so
# its runs count as failed when they print an error line or lack their last report line.
measure() {
    name=$1
    shift
    status=0
    /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || status=$?
    if [ "$1" = "$exe" ]; then
        if grep -q '^ERROR' "$work/out.txt" || ! grep -q 'Completed ANALYSIS' "$work/out.txt"; then
            cat "$work/out.txt" >&2
            echo "raster.sh: $name failed" >&2
            exit 1
        fi
    elif [ "$status" -ne 0 ]; then
        cat "$work/out.txt" >&2
        echo "raster.sh: $name failed with status $status" >&2
        exit 1
    fi
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, a, ":"); s = 0;
                                                  for (i = 1; i <= n; i++) s = s * 60 + a[i]; print s }' "$work/time.txt")
    mb=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time.txt")
    printf '  %-46s %8.2f s %9.1f MB\n' "$name" "$secs" "$mb"
    sync
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

template() {
    out=$1
    shift
    {
        echo "FORMAT: 1_0"
        echo "NUM_PARAM: $#"
        i=0
        for p in "$@"; do
            echo "PARAM_$i: $p"
            i=$((i + 1))
        done
    } >"$out"
}

# fix_raster N: fixRaster on an N x N raster against a tiled gdal_translate of it.
fix_raster() {
    n=$1
    src=$work/heights_$n.tif
    "$gen" "$src" "$n" "$n" 1
    sync

    # Followed by a sync of its output and folder, as bldprep flushes its output before the
    # rename that puts it in place: what a copy that survives a power cut costs.
    measure "gdal_translate -co TILED=YES -co BLOCKXSIZE=256, sync" \
        sh -c 'gdal_translate -q -co TILED=YES -co BLOCKXSIZE=256 -co BIGTIFF=IF_SAFER "$1" "$2" && sync "$2" "$3"' \
        sh "$src" "$work/copy.tif" "$work"
    t_copy=$secs
    rm -f "$work/copy.tif"

    template "$work/fix.templ" 'FUNCTION "fixRaster"' "SRC_FILE_RASTER \"$src\"" \
        "OUTPUT_FILE \"$work/fixed.tif\"" 'NODATA_VAL -9999' 'SEED 1'
    measure "bldprep fixRaster" "$exe" -templ "$work/fix.templ"
    t_fix=$secs
    m_fix=$mb
    rm -f "$work/fixed.tif" "$src"
    echo "  fixRaster / gdal_translate:        $(ratio "$t_fix" "$t_copy") (target <= 1.3)"
    echo "  fixRaster peak memory:             ${m_fix} MB (target <= 400, flat in the size)"
}

# coverage N LAYOUT: mbRasterCvg on a two-band N x N raster of strips interleaved by LAYOUT
# (BAND or PIXEL), in the page cache, against gdalinfo -stats of it and a cat of the file.
# The pass is a run whose converter does nothing less such a run on a raster of one pixel
# (start-up, driver registration, the report): the conversions, which vary more than the
# pass takes, are in neither.
coverage() {
    n=$1
    layout=$2
    src2=$work/two_bands_$n.tif
    "$gen" "$src2" "$n" "$n" 2 "$layout"
    sync
    cat "$src2" >/dev/null
    measure "cat of the two-band raster" sh -c 'cat "$1" >/dev/null' sh "$src2"
    t_cat=$secs
    measure "gdalinfo -stats of the two-band raster" gdalinfo -stats "$src2"
    t_stats2=$secs
    rm -f "$src2.aux.xml"
    # Cells of n/1000 pixels: images of about 1000 x 1000.
    res=$(awk -v n="$n" 'BEGIN { printf "%.10g", 1e-5 * n / 1000 }')
    template "$work/mb.templ" 'FUNCTION "mbRasterCvg"' "SRC_FILE_RASTER \"$src2\"" \
        "IMAGE_FILE \"$work/band1.png\"" "IMAGE_FILE_2 \"$work/band2.png\"" "IMAGE_LON_LAT_RES $res" 'SEED 1'
    tiny=$work/one_pixel.tif
    "$gen" "$tiny" 1 1 2 "$layout"
    template "$work/tiny.templ" 'FUNCTION "mbRasterCvg"' "SRC_FILE_RASTER \"$tiny\"" \
        "IMAGE_FILE \"$work/tiny1.png\"" "IMAGE_FILE_2 \"$work/tiny2.png\"" 'IMAGE_LON_LAT_RES 1e-5' 'SEED 1'
    # mbRasterCvg writes the fixed /tmp/image_1.ppm and /tmp/image_2.ppm: hold the lock that
    # the tests take on them, so that neither side overwrites the other's images.
    exec 9>>/tmp/bldprep_tmp_images.lock
    flock 9
    measure "bldprep mbRasterCvg (with both conversions)" "$exe" -templ "$work/mb.templ"
    t_mb=$secs
    m_mb=$mb
    measure "  its two conversions alone" sh -c 'convert /tmp/image_1.ppm "$1/c1.png" && convert /tmp/image_2.ppm "$1/c2.png"' \
        sh "$work"
    saved_path=$PATH
    PATH=$work/no_conversion:$PATH
    measure "  with a converter that does nothing" "$exe" -templ "$work/mb.templ"
    t_bare=$secs
    measure "  the same on a raster of one pixel" "$exe" -templ "$work/tiny.templ"
    t_tiny=$secs
    PATH=$saved_path
    flock -u 9
    exec 9>&-
    t_pass=$(awk -v a="$t_bare" -v c="$t_tiny" 'BEGIN { p = a - c; if (p < 0.01) p = 0.01; printf "%.2f", p }')
    rm -f "$src2" "$tiny"
    echo "  mbRasterCvg pass:                  ${t_pass} s"
    echo "  mbRasterCvg pass / cat of the file: $(ratio "$t_pass" "$t_cat") (target <= 3)"
    echo "  mbRasterCvg / stats of two bands:  $(ratio "$t_mb" "$t_stats2") (target <= 0.3)"
    echo "  mbRasterCvg peak memory:           ${m_mb} MB"
}

for n in $sizes; do
    echo "==== ${n} x ${n} Float32, one band"
    fix_raster "$n"
    echo "==== ${n} x ${n} Float32, two bands, band-interleaved strips"
    coverage "$n" BAND
    echo "==== ${n} x ${n} Float32, two bands, pixel-interleaved strips"
    coverage "$n" PIXEL
done
if [ "$national" -eq 1 ]; then
    echo "==== 46341 x 46341 Float32 (2^31 pixels)"
    fix_raster 46341
fi
