#!/bin/sh
# Times fixVector on 100 000 multipolygons of three members beside ogr2ogr exploding the
# same input, into a shapefile and into a GeoPackage, and prints both times, their ratio and
# the peak memory.
#
# usage: bench/vector_repair.sh [path/to/bldprep] [features] [runs]
# The best of `runs` (default 3) wall-clock times counts; peak memory is the largest seen.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$src/build/bldprep}
features=${2:-100000}
runs=${3:-3}
[ -x "$exe" ] || { echo "vector_repair: no bldprep executable at $exe (build first)" >&2; exit 2; }
for tool in ogr2ogr ogrinfo /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "vector_repair: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bldprep_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Input: a GeoPackage of multipolygons in UTM metres, three square members 10 m apart on a
# 100 m lattice, with a real height per feature.
awk -v n="$features" 'BEGIN {
    print "WKT,height";
    for (i = 0; i < n; i++) {
        x = (i % 1000) * 100.0 + 400000.0;
        y = int(i / 1000) * 100.0 + 5000000.0;
        printf "\"MULTIPOLYGON (";
        for (m = 0; m < 3; m++) {
            a = x + m * 30.0;
            printf "%s((%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f))", (m ? "," : ""),
                   a, y, a + 20.0, y, a + 20.0, y + 20.0, a, y + 20.0, a, y;
        }
        printf ")\",%.2f\n", 3.0 + (i % 97) * 0.25;
    }
}' >"$work/input.csv"
ogr2ogr -q -f GPKG "$work/input.gpkg" "$work/input.csv" -nln buildings -a_srs EPSG:32631 \
    -nlt MULTIPOLYGON -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO -oo AUTODETECT_TYPE=YES
rm -f "$work/input.csv"

# The template of fixVector into $work/fix.$1.
repairTemplate() {
    cat >"$work/repair.templ" <<EOF
FORMAT: 1_0
NUM_PARAM: 8
PARAM_0: NAME "vector repair benchmark"
PARAM_1: FUNCTION "fixVector"
PARAM_2: SRC_FILE_VECTOR "$work/input.gpkg"
PARAM_3: SRC_HEIGHT_FIELD_NAME "height"
PARAM_4: OUTPUT_HEIGHT_FIELD_NAME "height"
PARAM_5: OUTPUT_FILE "$work/fix.$1"
PARAM_6: OUTPUT_LAYER "buildings"
PARAM_7: SEED 1
EOF
}

# Runs "$@" under /usr/bin/time -v; sets secs and kb.
measure() {
    /usr/bin/time -v "$@" >"$work/run.out" 2>"$work/time.txt" || true
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/time.txt")
    kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
}

# The smaller of two times; an empty first one is no time yet.
minimum() { if [ -z "$1" ]; then echo "$2"; else echo "$1 $2" | awk '{ print ($2 < $1) ? $2 : $1 }'; fi; }

count() { ogrinfo -ro -so -al "$1" | awk -F': ' '/Feature Count/ { print $2 }'; }
echo "input:               $features multipolygons of three members (GeoPackage, UTM metres)"
for format in shp gpkg; do
    repairTemplate "$format"
    driver=$([ "$format" = shp ] && echo "ESRI Shapefile" || echo GPKG)
    best_fix=""; best_ogr=""; peak_fix=0; peak_ogr=0
    i=0
    while [ "$i" -lt "$runs" ]; do
        rm -f "$work"/fix.* "$work"/ogr.*
        measure "$exe" -templ "$work/repair.templ"
        if ! grep -q "^NUM_POLYGON: $((features * 3))\$" "$work/run.out"; then
            echo "vector_repair: fixVector did not write $((features * 3)) polygons:" >&2
            cat "$work/run.out" >&2
            exit 1
        fi
        best_fix=$(minimum "$best_fix" "$secs")
        [ "$kb" -gt "$peak_fix" ] && peak_fix=$kb

        # Followed by a sync of its files and folder, as fixVector flushes its output before the
        # rename that puts it in place.
        measure sh -c 'ogr2ogr -f "$3" "$1/ogr.$4" "$2" -explodecollections -nlt POLYGON &&
            sync "$1"/ogr.* "$1"' sh "$work" "$work/input.gpkg" "$driver" "$format"
        best_ogr=$(minimum "$best_ogr" "$secs")
        [ "$kb" -gt "$peak_ogr" ] && peak_ogr=$kb
        i=$((i + 1))
    done
    echo "into $format: output features fixVector $(count "$work/fix.$format"), ogr2ogr $(count "$work/ogr.$format")"
    echo "  fixVector:           $best_fix s (best of $runs), peak memory $((peak_fix / 1024)) MB"
    echo "  ogr2ogr -explode...: $best_ogr s (best of $runs), peak memory $((peak_ogr / 1024)) MB"
    echo "  ratio fixVector / ogr2ogr: $(echo "$best_fix $best_ogr" | awk '{ printf "%.2f", ($2 > 0) ? $1 / $2 : 0 }')"
done
