#!/bin/bash
# Times combine3D2D on generated footprint layers (shapefiles without a spatial index) beside
# the same job done by SpatiaLite SQL over GeoPackage copies of the layers, each written into a
# shapefile and into a GeoPackage, for N = 10 000, 100 000 and 1 000 000 buildings per layer;
# then the plain run on one core (taskset) and on all of them: combine3D2D 1 000 000 + 1 000 000 (and
# with --national 10 000 000 + 10 000 000) beside today's executable (--before), SpatiaLite SQL and
# the tiled batch; fixVector beside ogr2ogr -explodecollections; vectorCvg beside gdal_rasterize of
# the same layer to the same grid; each with its peak memory.
# Usage: bench/vector.sh [--runs K] [--national] [--before path/to/bldprep] [--tiles [N]] [--continental]
#                        [path/to/bldprep]
#   --runs K       best of K runs of every command (default 1; with --tiles, of the whole run and
#                  of each tiled row); peak memory is the largest seen
#   --national     also 10 000 000 + 10 000 000 into a GeoPackage (some 8 GB of disk)
#   --before P     the executable to measure the plain runs against (main's build, say)
#   --tiles [N]    only the tiled combine3D2D: N + N buildings (default 10 000 000) into a GeoPackage,
#                  the whole run against bldprep-batch --tiles 8x8 at -j 1, 2, 4, 8 and all cores:
#                  wall time, the largest peak memory of one run, the merge's share (some 8 GB of disk)
#   --continental  only 50 000 000 + 50 000 000 (GeoPackage sources), tiled 16x16 on all cores: time,
#                  the largest peak memory of one run and the disk it took (some 60 GB; an hour or more)
# Needs ogr2ogr, ogrinfo, GNU time and cmake (the data generator is built beside the executable).
set -euo pipefail

runs=1
national=0
tiled=0
tiledN=10000000
continental=0
before=""
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --national) national=1; shift ;;
        --before) before=$2; shift 2 ;;
        --tiles)
            tiled=1; shift
            if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then tiledN=$1; shift; fi ;;
        --continental) continental=1; shift ;;
        *) break ;;
    esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/bldprep}
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
[ -x "$exe" ] || { echo "bench: no executable at $exe (build first)" >&2; exit 2; }
for tool in ogr2ogr ogrinfo gdal_rasterize taskset cmake; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench: GNU time (/usr/bin/time) is needed" >&2; exit 2; }
build=$(dirname "$exe")
cmake --build "$build" --target bench_make_footprints >/dev/null
gen=$build/bench/bench_make_footprints

work=$(mktemp -d "${TMPDIR:-/tmp}/bldprep_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

# Sets secs and kb: the best wall time and the largest peak memory of `runs` runs of a command
# (bldprep ends every run with status 1), each into an empty $work/out and after the system has
# written out what earlier runs left in its cache, so that no run pays for another's. The output
# of the last run stays in $log.
measure() {
    local log=$1; shift
    secs=""; kb=0
    local i s k
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/out"; mkdir -p "$work/out"
        sync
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

# ---- combine3D2D tiled by bldprep-batch --tiles ----
batchExe=$(dirname "$exe")/bldprep-batch
tiledTemplate() {  # name sources-extension
    cat >"$work/$1.templ" <<TEMPL
FORMAT: 1_0
NUM_PARAM: 9
PARAM_0: FUNCTION "combine3D2D"
PARAM_1: SRC_FILE_3D "$work/b3.$2"
PARAM_2: SRC_FILE_2D "$work/b2.$2"
PARAM_3: HEIGHT_FIELD_NAME_3D "HEIGHT"
PARAM_4: HEIGHT_FIELD_NAME_2D "HEIGHT"
PARAM_5: OUTPUT_HEIGHT_FIELD_NAME "HEIGHT"
PARAM_6: OUTPUT_FILE "$work/out/$1.gpkg"
PARAM_7: OUTPUT_LAYER "combined"
PARAM_8: SEED 1
TEMPL
}
# Seconds and the largest peak memory (MB) of the runs of a command, into secs and mb. The
# system first writes out what earlier runs left in its cache, so that no run pays for another's.
timed() {
    local log=$1; shift
    sync
    /usr/bin/time -f "%e %M" -o "$log.time" "$@" >"$log" 2>&1 || true
    read -r secs kb < <(tail -n 1 "$log.time")
    mb=$(echo "$kb / 1024" | bc)
}
if [ "$tiled" = 1 ]; then
    [ -x "$batchExe" ] || { echo "bench: no bldprep-batch beside $exe" >&2; exit 2; }
    cores=$(nproc)
    "$gen" "$tiledN" "$work"
    tiledTemplate whole shp
    tiledTemplate tiled shp
    measure "$work/whole.log" "$exe" -templ "$work/whole.templ"
    whole=$secs
    mb=$(echo "$kb / 1024" | bc)
    wholeCounters=$(grep '^NUM 2D' "$work/whole.log" | tr '\n' ' ')
    rm -f "$work/out/whole.gpkg"  # only its counters are compared; every later run starts alike
    echo "combine3D2D, $tiledN + $tiledN buildings (shapefiles without index) into a GeoPackage:"
    printf "%-22s %8s %8s %13s %9s\n" run "wall s" "x whole" "largest MB" "merge %"
    printf "%-22s %8s %8s %13s %9s\n" "whole (bldprep)" "$whole" 1.00 "$mb" -
    # The steps alone, once: tile 0 (which makes every tile's shares), the other tiles through
    # --tile on every core, each with its own peak, then the merge.
    timed "$work/tile0.log" "$batchExe" -j 1 --tiles 8x8 --tile 0 "$work/tiled.templ"
    split=$secs
    mb0=$mb
    rm -f "$work/tiles.time"
    seq 1 63 | xargs -P "$cores" -I {} /usr/bin/time -a -o "$work/tiles.time" -f "%e %M" \
        "$batchExe" -j 1 --tiles 8x8 --tile {} "$work/tiled.templ" >/dev/null || true
    tileMb=$(awk '$2 ~ /^[0-9]+$/ && $2 > m { m = $2 } END { printf "%d", m / 1024 }' "$work/tiles.time")
    tileSecs=$(awk '$1 ~ /^[0-9.]+$/ && $1 > m { m = $1 } END { print m }' "$work/tiles.time")
    timed "$work/merge.log" "$batchExe" --tiles 8x8 --merge "$work/tiled.templ"
    merge=$secs
    mergeMb=$mb
    for j in 1 2 4 8 "$cores"; do
        measure "$work/tiled.log" "$batchExe" -j "$j" --tiles 8x8 "$work/tiled.templ"
        mb=$(echo "$kb / 1024" | bc)
        grep -q '^ok ' "$work/tiled.log" || { echo "bench: the tiled run failed: $(cat "$work/tiled.log")" >&2; }
        counters=$(grep '^NUM 2D' "$work/tiled.templ.log" | tr '\n' ' ')
        [ "$counters" = "$wholeCounters" ] || echo "bench: tiled counters $counters, whole $wholeCounters" >&2
        printf "%-22s %8s %8.2f %13s %8.0f%%\n" "--tiles 8x8 -j $j" "$secs" "$(echo "$secs / $whole" | bc -l)" \
            "$mb" "$(echo "100 * $merge / $secs" | bc -l)"
    done
    printf "alone: tile 0 with the shares of all %s s, %s MB; another tile at most %s s, %s MB; merge %s s, %s MB\n" \
        "$split" "$mb0" "$tileSecs" "$tileMb" "$merge" "$mergeMb"
    checkIndex "$work/out/tiled.gpkg"
    echo "goals: all cores <= 0.30 x whole, merge included; one run <= 300 MB at 64 tiles; -j 1 <= 1.30 x whole"
    exit 0
fi
if [ "$continental" = 1 ]; then
    [ -x "$batchExe" ] || { echo "bench: no bldprep-batch beside $exe" >&2; exit 2; }
    n=50000000
    started=$(date +%s)
    "$gen" "$n" "$work" gpkg
    echo "generated $n + $n buildings in $(($(date +%s) - started)) s"
    tiledTemplate tiled gpkg
    mkdir -p "$work/out"
    # The disk in use at its largest: sources, shares, parts and output, sampled every second.
    # (du fails when a file goes while it counts: that sample is skipped.)
    echo 0 >"$work/disk.peak"
    ( set +e; peak=0; while sleep 1; do
        used=$(du -sk "$work" 2>/dev/null | cut -f1)
        if [ -n "$used" ] && [ "$used" -gt "$peak" ]; then peak=$used; echo "$peak" >"$work/disk.peak"; fi
    done ) &
    sampler=$!
    timed "$work/tiled.log" "$batchExe" --tiles 16x16 "$work/tiled.templ"
    kill "$sampler" 2>/dev/null || true
    cat "$work/tiled.log"
    printf "50 000 000 + 50 000 000, --tiles 16x16 on %s cores: %s s, largest run %s MB, disk at most %s GB\n" \
        "$(nproc)" "$secs" "$mb" "$(echo "$(cat "$work/disk.peak") / 1048576" | bc -l | xargs printf '%.1f')"
    grep '^NUM 2D' "$work/tiled.templ.log"
    exit 0
fi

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
        # Followed by a sync of its files and folder, as bldprep flushes its output before the
        # rename that puts it in place: what a copy that survives a power cut costs.
        measure "$work/sql.log" sh -c 'ogr2ogr -f "$1" "$2/sql.$3" "$4" -dialect SQLite -sql "$5" -nln sql &&
            sync "$2"/sql.* "$2"' sh "$driver" "$work/out" "$format" "$work/both.gpkg" "$sql"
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
# These runs use every core: beside the one-core run's memory (the plain run's rows below) each
# reader holds its two blocks of 4096 features in flight and its thread an allocator pool of its own.
echo "goals at N = 1 000 000: ratio <= 1.0 into each format, peak memory <= 300 MB (<= 200 MB on one core);" \
    "growth from 100 000 <= 11"

rm -f "$work"/b[23].* "$work/both.gpkg"

# ---- The plain run on one core and on all ----
cores=$(nproc)
batchExe=$(dirname "$exe")/bldprep-batch
[ -z "$before" ] || before=$(cd "$(dirname "$before")" && pwd)/$(basename "$before")
mbOf() { echo "$1 / 1024" | bc; }
ratioOf() { if [ -z "$1" ] || [ -z "$2" ] || [ "$2" = - ]; then echo -; else echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; fi; }
# Sets secs and kb for a command on `c` cores: the first processor alone, or every one.
runOn() {
    local c=$1 log=$2; shift 2
    if [ "$c" = 1 ]; then measure "$log" taskset -c "$(first_cpu)" "$@"; else measure "$log" "$@"; fi
}
first_cpu() { taskset -cp $$ | sed 's/.*: //; s/[-,].*//'; }

echo
echo "combine3D2D plain run (shapefiles without index), on 1 core and on all $cores:"
printf "%-9s %-5s %-5s %9s %7s %9s %7s %7s %7s %7s %7s %8s %7s %7s\n" N format cores "bldprep s" MB \
    "before s" MB "SQL s" MB "tiled s" MB "x before" "x SQL" "x tiled"
combineRows() {  # N withSQL formats...
    local n=$1 withSql=$2; shift 2
    rm -f "$work"/b[23].* "$work/both.gpkg"
    "$gen" "$n" "$work"
    if [ "$withSql" = 1 ]; then
        ogr2ogr -f GPKG "$work/both.gpkg" "$work/b3.shp" -nln b3
        ogr2ogr -update "$work/both.gpkg" "$work/b2.shp" -nln b2
    fi
    local format c bs bk fs fk ss sk ts tk counters
    for format in "$@"; do
        template "$format"
        tiledTemplate tiled shp
        for c in 1 "$cores"; do
            runOn "$c" "$work/bldprep.log" "$exe" -templ "$work/combine.templ"
            bs=$secs; bk=$kb
            counters=$(grep '^NUM 2D' "$work/bldprep.log" | tr '\n' ' ')
            if [ "$format" = gpkg ]; then checkIndex "$work/out/combined.gpkg"; fi
            fs=-; fk=0
            if [ -n "$before" ]; then
                runOn "$c" "$work/before.log" "$before" -templ "$work/combine.templ"
                fs=$secs; fk=$kb
                [ "$(grep '^NUM 2D' "$work/before.log" | tr '\n' ' ')" = "$counters" ] ||
                    echo "bench: the counters of --before differ: $(grep '^NUM 2D' "$work/before.log")" >&2
            fi
            ss=-; sk=0
            if [ "$withSql" = 1 ]; then
                driver=$([ "$format" = shp ] && echo "ESRI Shapefile" || echo GPKG)
                runOn "$c" "$work/sql.log" ogr2ogr -f "$driver" "$work/out/sql.$format" "$work/both.gpkg" \
                    -dialect SQLite -sql "$sql" -nln sql
                ss=$secs; sk=$kb
            fi
            ts=-; tk=0
            if [ "$format" = gpkg ] && [ -x "$batchExe" ]; then
                runOn "$c" "$work/tiled.log" "$batchExe" -j "$c" --tiles 8x8 "$work/tiled.templ"
                ts=$secs; tk=$kb
                [ "$(grep '^NUM 2D' "$work/tiled.templ.log" | tr '\n' ' ')" = "$counters" ] ||
                    echo "bench: the tiled counters differ: $(grep '^NUM 2D' "$work/tiled.templ.log")" >&2
            fi
            printf "%-9s %-5s %-5s %9s %7s %9s %7s %7s %7s %7s %7s %8s %7s %7s\n" "$n" "$format" "$c" "$bs" \
                "$(mbOf "$bk")" "$fs" "$(mbOf "$fk")" "$ss" "$(mbOf "$sk")" "$ts" "$(mbOf "$tk")" \
                "$(ratioOf "$bs" "$fs")" "$(ratioOf "$bs" "$ss")" "$(ratioOf "$bs" "$ts")"
        done
    done
}
combineRows 1000000 1 shp gpkg
if [ "$national" = 1 ]; then
    # SpatiaLite takes some minutes a run at this size: its rows are left out here.
    combineRows 10000000 0 gpkg
fi
echo "goals: 10 000 000 gpkg on all cores <= 0.35 x before, <= 1.5 GB; 1 000 000 shp <= 0.6 x SQL"

# vectorCvg of the 3D layer of 1 000 000 buildings, 20 m cells, beside gdal_rasterize of the
# same layer to the same grid (every cell a footprint touches, into a GeoTIFF of bytes).
rm -f "$work"/b[23].* "$work/both.gpkg"
"$gen" 1000000 "$work"
res=20
cat >"$work/cvg.templ" <<TEMPL
FORMAT: 1_0
NUM_PARAM: 6
PARAM_0: FUNCTION "vectorCvg"
PARAM_1: SRC_FILE_VECTOR "$work/b3.shp"
PARAM_2: TMP_IMAGE_FILE "$work/out/cvg.ppm"
PARAM_3: IMAGE_FILE "$work/out/cvg.png"
PARAM_4: IMAGE_LON_LAT_RES $res
PARAM_5: SEED 1
TEMPL
# The grid of vectorCvg: whole cells from floor(min / res) to floor(max / res).
read -r x0 x1 y0 y1 < <(ogrinfo -ro -so -al "$work/b3.shp" |
    sed -n 's/^Extent: (\(.*\), \(.*\)) - (\(.*\), \(.*\))$/\1 \3 \2 \4/p')
te=$(echo "$x0 $y0 $x1 $y1 $res" | awk '{ r = $5; printf "%.0f %.0f %.0f %.0f", int($1 / r) * r, int($2 / r) * r,
    (int($3 / r) + 1) * r, (int($4 / r) + 1) * r }')
echo
echo "vectorCvg of 1 000 000 squares at $res m beside gdal_rasterize -at to the same grid:"
printf "%-6s %11s %7s %17s %7s %7s\n" cores "vectorCvg s" MB "gdal_rasterize s" MB ratio
for c in 1 "$cores"; do
    runOn "$c" "$work/cvg.log" "$exe" -templ "$work/cvg.templ"
    vs=$secs; vk=$kb
    # shellcheck disable=SC2086
    runOn "$c" "$work/rasterize.log" gdal_rasterize -q -at -burn 1 -ot Byte -te $te -tr "$res" "$res" \
        "$work/b3.shp" "$work/out/rasterized.tif"
    printf "%-6s %11s %7s %17s %7s %7s\n" "$c" "$vs" "$(mbOf "$vk")" "$secs" "$(mbOf "$kb")" "$(ratioOf "$vs" "$secs")"
done
echo "goal: vectorCvg <= 1.0 x gdal_rasterize"
rm -f "$work"/b[23].*

echo
echo "fixVector on multipolygons of three members beside ogr2ogr -explodecollections:"
for c in 1 "$cores"; do
    echo "on $c core(s):"
    if [ "$c" = 1 ]; then
        taskset -c "$(first_cpu)" "$root/bench/vector_repair.sh" "$exe" 100000 "$runs"
    else
        "$root/bench/vector_repair.sh" "$exe" 100000 "$runs"
    fi
done
echo "goals: fixVector <= 0.8 x ogr2ogr on all cores, <= 1.0 on one"
