#!/bin/bash
# Times combine3D2D on generated footprint layers (shapefiles without a spatial index) beside
# the same job done by SpatiaLite SQL over GeoPackage copies of the layers, for N = 10 000 and
# 100 000 buildings per layer. Usage: bench/vector.sh [path/to/bldprep]   (needs ogr2ogr)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/bldprep}
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
[ -x "$exe" ] || { echo "bench: no executable at $exe (build first)" >&2; exit 2; }
command -v ogr2ogr >/dev/null || { echo "bench: ogr2ogr (gdal-bin) is needed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench: GNU time (/usr/bin/time) is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bldprep_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

# N footprints of 10 m on a 20 m grid for the 3D layer; N 2D footprints of 8 m, every other
# one shifted 5 m into its 3D neighbour, the others placed in the gap between the cells.
generate() {
    local n=$1 dir=$2
    awk -v n="$n" -v dir="$dir" 'BEGIN {
        cols = int(sqrt(n)); if (cols * cols < n) cols++
        f3 = dir "/b3.csv"; f2 = dir "/b2.csv"
        print "WKT,HEIGHT" > f3; print "WKT,HEIGHT" > f2
        for (i = 0; i < n; i++) {
            x = 500000 + 20 * (i % cols); y = 5000000 + 20 * int(i / cols)
            printf "\"POLYGON ((%d %d,%d %d,%d %d,%d %d,%d %d))\",%.2f\n", x, y, x, y+10, x+10, y+10, x+10, y, x, y, 10 + i % 40 > f3
            if (i % 2 == 0) { u = x + 5; v = y + 5 } else { u = x + 11; v = y + 11 }
            printf "\"POLYGON ((%d %d,%d %d,%d %d,%d %d,%d %d))\",%.2f\n", u, v, u, v+8, u+8, v+8, u+8, v, u, v, 3 + i % 7 > f2
        }
    }'
    local oo=(-oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO -oo AUTODETECT_TYPE=YES -a_srs EPSG:32631 -nlt POLYGON)
    ogr2ogr -f "ESRI Shapefile" -lco SPATIAL_INDEX=NO "$dir/b3.shp" "$dir/b3.csv" "${oo[@]}" -nln b3
    ogr2ogr -f "ESRI Shapefile" -lco SPATIAL_INDEX=NO "$dir/b2.shp" "$dir/b2.csv" "${oo[@]}" -nln b2
    ogr2ogr -f GPKG "$dir/both.gpkg" "$dir/b3.csv" "${oo[@]}" -nln b3
    ogr2ogr -update "$dir/both.gpkg" "$dir/b2.csv" "${oo[@]}" -nln b2
    rm -f "$dir"/*.csv
}

# Prints "seconds peak_kb" of a command (bldprep ends every run with status 1).
measure() {
    local log=$1; shift
    /usr/bin/time -f "%e %M" -o "$log.time" "$@" >"$log" 2>&1 || true
    tail -n 1 "$log.time"  # after a "Command exited with non-zero status" line
}

sql="SELECT geom, HEIGHT FROM b3 UNION ALL SELECT b2.geom, b2.HEIGHT FROM b2 WHERE NOT EXISTS (
  SELECT 1 FROM rtree_b3_geom r JOIN b3 ON b3.fid = r.id
  WHERE r.minx <= ST_MaxX(b2.geom) AND r.maxx >= ST_MinX(b2.geom)
    AND r.miny <= ST_MaxY(b2.geom) AND r.maxy >= ST_MinY(b2.geom)
    AND ST_Intersects(b3.geom, b2.geom))"

printf "%-8s %12s %12s %12s %12s %8s %10s\n" N "bldprep s" "bldprep MB" "SQL s" "SQL MB" ratio kept
declare -A seconds
for n in 10000 100000; do
    dir=$work/n$n
    mkdir -p "$dir/out"
    generate "$n" "$dir" >/dev/null 2>&1
    cat >"$dir/combine.templ" <<TEMPL
FORMAT: 1_0
NUM_PARAM: 9
PARAM_0: FUNCTION "combine3D2D"
PARAM_1: SRC_FILE_3D "b3.shp"
PARAM_2: SRC_FILE_2D "b2.shp"
PARAM_3: HEIGHT_FIELD_NAME_3D "HEIGHT"
PARAM_4: HEIGHT_FIELD_NAME_2D "HEIGHT"
PARAM_5: OUTPUT_HEIGHT_FIELD_NAME "HEIGHT"
PARAM_6: OUTPUT_FILE "out/combined.shp"
PARAM_7: OUTPUT_LAYER "combined"
PARAM_8: SEED 1
TEMPL
    read -r ts tk < <(cd "$dir" && measure "$dir/bldprep.log" "$exe" -templ combine.templ)
    used=$(sed -n 's/^NUM 2D POLYGONS USED: //p' "$dir/bldprep.log")
    read -r ss sk < <(measure "$dir/sql.log" ogr2ogr -f "ESRI Shapefile" "$dir/out/sql.shp" "$dir/both.gpkg" \
        -dialect SQLite -sql "$sql" -nln sql)
    sqlKept=$(( $(ogrinfo -ro -so -al "$dir/out/sql.shp" | sed -n 's/^Feature Count: //p') - n ))
    if [ "$used" != "$sqlKept" ]; then
        echo "bench: bldprep kept ${used:-?} 2D buildings, the SQL $sqlKept" >&2
    fi
    seconds[$n]=$ts
    printf "%-8s %12s %12.1f %12s %12.1f %8.2f %10s\n" "$n" "$ts" "$(echo "$tk / 1024" | bc -l)" "$ss" \
        "$(echo "$sk / 1024" | bc -l)" "$(echo "$ts / $ss" | bc -l)" "$used"
    rm -rf "$dir"
done
printf "growth of the bldprep time for 10 x N: %.2f\n" "$(echo "${seconds[100000]} / ${seconds[10000]}" | bc -l)"
echo "targets: ratio <= 1.0 at N = 100000, growth <= 12, peak memory <= 150 MB"

echo
echo "fixVector on multipolygons of three members beside ogr2ogr -explodecollections:"
"$root/bench/vector_repair.sh" "$exe"
