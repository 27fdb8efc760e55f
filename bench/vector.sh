#!/bin/bash
# Times combine3D2D on generated footprint layers (shapefiles without a spatial index) beside
# the same job done by SpatiaLite SQL over GeoPackage copies of the layers, each written into a
# shapefile and into a GeoPackage, for N = 10 000, 100 000 and 1 000 000 buildings per layer;
# then fixVector beside ogr2ogr -explodecollections.
# Usage: bench/vector.sh [--runs K] [--national] [path/to/bldprep]
#   --runs K     best of K runs of every command (default 1); peak memory is the largest seen
#   --national   also 10 000 000 + 10 000 000 into a GeoPackage (bldprep alone; some 4 GB of disk)
# Needs ogr2ogr, ogrinfo, GNU time and cmake (the data generator is built beside the executable).
set -euo pipefail

runs=1
national=0
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --national) national=1; shift ;;
        *) break ;;
    esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/bldprep}
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
[ -x "$exe" ] || { echo "bench: no executable at $exe (build first)" >&2; exit 2; }
for tool in ogr2ogr ogrinfo cmake; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench: GNU time (/usr/bin/time) is needed" >&2; exit 2; }
build=$(dirname "$exe")
cmake --build "$build" --target bench_make_footprints >/dev/null
gen=$build/bench/bench_make_footprints

work=$(mktemp -d "${TMPDIR:-/tmp}/bldprep_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

# Sets secs and kb: the best wall time and the largest peak memory of `runs` runs of a command
# (bldprep ends every run with status 1). The output of the last run stays in $log.
measure() {
    local log=$1; shift
    secs=""; kb=0
    local i s k
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/out"; mkdir -p "$work/out"
        /usr/bin/time -f "%e %M" -o "$log.time" "$@" >"$log" 2>&1 || true
        read -r s k < <(tail -n 1 "$log.time")  # after a "Command exited with non-zero status" line
        if [ -z "$secs" ] || [ "$(echo "$s < $secs" | bc -l)" = 1 ]; then secs=$s; fi
        if [ "$k" -gt "$kb" ]; then kb=$k; fi
    done
}

sql="SELECT geom, HEIGHT FROM b3 UNION ALL SELECT b2.geom, b2.HEIGHT FROM b2 WHERE NOT EXISTS (
  SELECT 1 FROM rtree_b3_geom r JOIN b3 ON b3.fid = r.id
  WHERE r.minx <= ST_MaxX(b2.geom) AND r.maxx >= ST_MinX(b2.geom)
    AND r.miny <= ST_MaxY(b2.geom) AND r.maxy >= ST_MinY(b2.geom)
    AND ST_Intersects(b3.geom, b2.geom))"

template() {
    cat >"$work/combine.templ" <<TEMPL
FORMAT: 1_0
NUM_PARAM: 9
PARAM_0: FUNCTION "combine3D2D"
PARAM_1: SRC_FILE_3D "$work/b3.shp"
PARAM_2: SRC_FILE_2D "$work/b2.shp"
PARAM_3: HEIGHT_FIELD_NAME_3D "HEIGHT"
PARAM_4: HEIGHT_FIELD_NAME_2D "HEIGHT"
PARAM_5: OUTPUT_HEIGHT_FIELD_NAME "HEIGHT"
PARAM_6: OUTPUT_FILE "$work/out/combined.$1"
PARAM_7: OUTPUT_LAYER "combined"
PARAM_8: SEED 1
TEMPL
}

count() { ogrinfo -ro -so -al "$1" | sed -n 's/^Feature Count: //p'; }

# Warns unless SQLite finds the R-tree of the GeoPackage output's layer "combined" sound.
checkIndex() {
    local verdict
    verdict=$(ogrinfo -ro -q "$1" -sql "SELECT rtreecheck('rtree_combined_geom') AS verdict" |
        sed -n 's/^ *verdict (String) = //p')
    [ "$verdict" = ok ] || echo "bench: the spatial index of $1 is not sound: ${verdict:-no answer}" >&2
}

printf "%-9s %-6s %10s %11s %8s %9s %7s %8s\n" N format "bldprep s" "bldprep MB" "SQL s" "SQL MB" ratio kept
declare -A seconds
for n in 10000 100000 1000000; do
    rm -f "$work"/b[23].* "$work/both.gpkg"
    "$gen" "$n" "$work"
    ogr2ogr -f GPKG "$work/both.gpkg" "$work/b3.shp" -nln b3
    ogr2ogr -update "$work/both.gpkg" "$work/b2.shp" -nln b2
    for format in shp gpkg; do
        template "$format"
        measure "$work/bldprep.log" "$exe" -templ "$work/combine.templ"
        ts=$secs; tk=$kb
        used=$(sed -n 's/^NUM 2D POLYGONS USED: //p' "$work/bldprep.log")
        written=$(count "$work/out/combined.$format")
        if [ "$format" = gpkg ]; then checkIndex "$work/out/combined.gpkg"; fi
        driver=$([ "$format" = shp ] && echo "ESRI Shapefile" || echo GPKG)
        measure "$work/sql.log" ogr2ogr -f "$driver" "$work/out/sql.$format" "$work/both.gpkg" \
            -dialect SQLite -sql "$sql" -nln sql
        ss=$secs; sk=$kb
        sqlKept=$(( $(count "$work/out/sql.$format") - n ))
        if [ "$used" != "$sqlKept" ] || [ "$written" != $((n + used)) ]; then
            echo "bench: bldprep kept ${used:-?} 2D buildings and wrote ${written:-?}, the SQL kept $sqlKept" >&2
        fi
        seconds[$n.$format]=$ts
        printf "%-9s %-6s %10s %11.1f %8s %9.1f %7.2f %8s\n" "$n" "$format" "$ts" "$(echo "$tk / 1024" | bc -l)" \
            "$ss" "$(echo "$sk / 1024" | bc -l)" "$(echo "$ts / $ss" | bc -l)" "$used"
    done
done
for format in shp gpkg; do
    printf "growth of the bldprep time into %-4s: 10 000 to 100 000: %.2f, 100 000 to 1 000 000: %.2f\n" "$format" \
        "$(echo "${seconds[100000.$format]} / ${seconds[10000.$format]}" | bc -l)" \
        "$(echo "${seconds[1000000.$format]} / ${seconds[100000.$format]}" | bc -l)"
done
echo "goals at N = 1 000 000: ratio <= 1.0 into each format, peak memory <= 200 MB; growth from 100 000 <= 11"

if [ "$national" = 1 ]; then
    n=10000000
    rm -f "$work"/b[23].* "$work/both.gpkg"
    "$gen" "$n" "$work"
    template gpkg
    measure "$work/bldprep.log" "$exe" -templ "$work/combine.templ"
    used=$(sed -n 's/^NUM 2D POLYGONS USED: //p' "$work/bldprep.log")
    written=$(count "$work/out/combined.gpkg")
    printf "%-9s %-6s %10s %11.1f %8s %9s %7s %8s\n" "$n" gpkg "$secs" "$(echo "$kb / 1024" | bc -l)" - - - "$used"
    [ "$written" = $((n + used)) ] || echo "bench: bldprep kept ${used:-?} 2D buildings but wrote ${written:-?}" >&2
    checkIndex "$work/out/combined.gpkg"
    printf "growth of the bldprep time into gpkg, 1 000 000 to 10 000 000: %.2f\n" \
        "$(echo "$secs / ${seconds[1000000.gpkg]}" | bc -l)"
fi
rm -f "$work"/b[23].* "$work/both.gpkg"

echo
echo "fixVector on multipolygons of three members beside ogr2ogr -explodecollections:"
"$root/bench/vector_repair.sh" "$exe"
