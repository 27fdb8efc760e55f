#!/bin/bash
# Tiled combine3D2D runs (bldprep-batch --tiles) killed at random moments, in the making of the
# shares, in the tiles and in the merge, and run again: the whole batch with SIGKILL (every
# process of it at once, as a lost node or a power cut leaves it), or one of its runs (a tile or
# the merge) alone. Each run again must succeed, with the buildings and counters of the whole
# run, and leave nothing beside the output but the logs; at the moment of the kill the output's
# path must hold nothing or a whole output. Every output format, the merge after the tiles
# (-j 2) and beside them (-j 4). Prints the figures and fails on any fault.
# Usage: scripts/fault-check-tiles.sh [BUILD_DIR]   (FAULT_TILE_TRIALS=N, default 48)
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
trials=${FAULT_TILE_TRIALS:-48}
for tool in ogr2ogr sqlite3 md5sum; do
    command -v "$tool" >/dev/null || { echo "fault-check-tiles: $tool is needed (make deps)" >&2; exit 1; }
done
cmake --build "$build" --target bldprep bldprep-batch bench_make_footprints >/dev/null ||
    { echo "fault-check-tiles: build failed" >&2; exit 1; }
batch=$build/bldprep-batch

work=$(mktemp -d /tmp/bldprep_fault_tiles.XXXXXX)
running=""
cleanup() {
    # shellcheck disable=SC2086
    [ -n "$running" ] && kill -KILL $running 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

declare -A figure
for name in trials batch_kills run_kills in_shares in_tiles in_merge after_end partial rerun_failed unequal \
    leftovers; do
    figure[$name]=0
done
failures=$work/failures.txt
: >"$failures"
bad() {  # FIGURE MESSAGE
    figure[$1]=$((figure[$1] + 1))
    echo "$2" >>"$failures"
}
began=$(date +%s)

# ---- sources larger than the block cache, so that every phase takes a while ----
in=$work/in
mkdir -p "$in"
"$build/bench/bench_make_footprints" 40000 "$in" >/dev/null || { echo "fault-check-tiles: no inputs" >&2; exit 1; }
template() {  # FILE OUTPUT_FILE
    cat >"$1" <<EOF
FORMAT: 1_0
NUM_PARAM: 7
PARAM_0: FUNCTION "combine3D2D"
PARAM_1: SRC_FILE_3D "$in/b3.shp"
PARAM_2: SRC_FILE_2D "$in/b2.shp"
PARAM_3: HEIGHT_FIELD_NAME_3D "HEIGHT"
PARAM_4: HEIGHT_FIELD_NAME_2D "HEIGHT"
PARAM_5: OUTPUT_HEIGHT_FIELD_NAME "HEIGHT"
PARAM_6: OUTPUT_FILE "$2"
EOF
}
# The output at PATH as a GeoPackage table of geometries and heights, for comparing.
asTable() {  # PATH GPKG
    rm -f "$2"
    ogr2ogr -f GPKG -nln t -lco GEOMETRY_NAME=geom -lco SPATIAL_INDEX=NO "$2" "$1" >/dev/null 2>&1
}
# Whether the two outputs hold the same buildings (geometry and height), as many of each.
sameBuildings() {  # A B
    asTable "$1" "$work/a.gpkg" && asTable "$2" "$work/b.gpkg" || return 1
    [ "$(sqlite3 "$work/a.gpkg" "ATTACH '$work/b.gpkg' AS b;
        SELECT (SELECT count(*) FROM main.t) = (SELECT count(*) FROM b.t) AND (SELECT count(*) FROM main.t) > 0 AND
          NOT EXISTS (SELECT geom, HEIGHT, count(*) FROM main.t GROUP BY 1, 2
                      EXCEPT SELECT geom, HEIGHT, count(*) FROM b.t GROUP BY 1, 2);")" = 1 ]
}
bytes() {  # OUTPUT FMT: what a format without times in its bytes holds
    if [ "$2" = shp ]; then
        # The table's header bytes 1-3 hold the day it was written: left out, so that runs
        # either side of midnight compare equal.
        { cat "${1%.shp}.shp" "${1%.shp}.shx"; head -c 1 "${1%.shp}.dbf"; tail -c +5 "${1%.shp}.dbf"
          cat "${1%.shp}.prj"; } | md5sum
    else
        md5sum <"$1"
    fi
}

tiles=3x3
formats=(gpkg fgb shp)
declare -A reference wholeCounters span
for fmt in "${formats[@]}"; do
    dir=$work/whole-$fmt
    mkdir -p "$dir"
    template "$dir/run.templ" "$dir/o.$fmt"
    "$build/bldprep" -templ "$dir/run.templ" >"$dir/run.log" 2>&1
    wholeCounters[$fmt]=$(grep '^NUM 2D' "$dir/run.log")
    # A first tiled run: the reference of every run again (its order is the tiles').
    ref=$work/ref-$fmt
    mkdir -p "$ref"
    template "$ref/run.templ" "$ref/o.$fmt"
    t0=$(date +%s%N)
    "$batch" -j 2 --tiles "$tiles" "$ref/run.templ" >/dev/null 2>&1 ||
        { echo "fault-check-tiles: the clean tiled run into .$fmt failed" >&2; exit 1; }
    span[$fmt]=$((($(date +%s%N) - t0) / 1000000))
    sameBuildings "$dir/o.$fmt" "$ref/o.$fmt" ||
        { echo "fault-check-tiles: the clean tiled run into .$fmt differs from the whole run" >&2; exit 1; }
    [ "$(grep '^NUM 2D' "$ref/run.templ.log")" = "${wholeCounters[$fmt]}" ] ||
        { echo "fault-check-tiles: the clean tiled run's counters differ from the whole run's" >&2; exit 1; }
    [ "$fmt" = gpkg ] || reference[$fmt]=$(bytes "$ref/o.$fmt" "$fmt")
done
echo "fault-check-tiles: clean tiled runs ($tiles, -j 2) equal the whole run: ${span[gpkg]} ms into .gpkg, ${span[fgb]} ms into .fgb, ${span[shp]} ms into .shp"

# Whether the output at OUT (format FMT) is the reference: the same bytes, or for a GeoPackage
# (whose bytes hold times) the whole run's buildings in a sound file.
isReference() {  # OUT FMT
    [ -e "$1" ] || return 1
    if [ "$2" = gpkg ]; then
        [ "$(sqlite3 -readonly "$1" 'PRAGMA integrity_check' 2>/dev/null)" = ok ] &&
            sameBuildings "$work/whole-gpkg/o.gpkg" "$1"
    else
        [ "$(bytes "$1" "$2")" = "${reference[$2]}" ]
    fi
}
# The processes of the batch PID: itself and its runs.
processesOf() {
    echo "$1" "$(ps -o pid= --ppid "$1" 2>/dev/null | tr '\n' ' ')"
}

# ---- the trials ----
for ((trial = 0; trial < trials; trial++)); do
    fmt=${formats[$((trial % 3))]}
    jobs=$((trial / 3 % 2 == 0 ? 2 : 4))
    whole=$((trial / 6 % 2 == 0))  # the whole batch killed, or one of its runs
    dir=$work/trial-$trial
    mkdir -p "$dir"
    template "$dir/run.templ" "$dir/o.$fmt"
    if [ $((trial / 12 % 2)) -eq 1 ]; then
        cp "$work/ref-$fmt/o.$fmt" "$dir/" # over a previous output
        [ "$fmt" = shp ] && cp "$work/ref-$fmt/o.shx" "$work/ref-$fmt/o.dbf" "$work/ref-$fmt/o.prj" "$dir/"
    fi
    figure[trials]=$((figure[trials] + 1))
    delay=$((RANDOM % (span[$fmt] * 7 / 10 + 1)))
    "$batch" -j "$jobs" --tiles "$tiles" "$dir/run.templ" >"$dir/killed.out" 2>&1 &
    pid=$!
    running=$pid
    sleep "$(awk -v ms="$delay" 'BEGIN { printf "%.3f", ms / 1000 }')"
    # Where the run was: the shares not yet in place, the tiles, or the merge.
    phase=after_end
    if kill -0 "$pid" 2>/dev/null; then
        kill -STOP "$pid" 2>/dev/null
        privates=("$dir/.o.$fmt".??????.tmp*)
        parts=("$dir/o.$fmt.tile-"*.gpkg)
        if [ -e "${privates[0]}" ] || [ "${#parts[@]}" -eq 9 ]; then
            phase=in_merge
        elif [ -e "$dir/o.$fmt.tiles-$tiles.split/header" ]; then
            phase=in_tiles
        else
            phase=in_shares
        fi
        if [ "$whole" -eq 1 ]; then
            figure[batch_kills]=$((figure[batch_kills] + 1))
            # shellcheck disable=SC2046
            kill -KILL $(processesOf "$pid") 2>/dev/null
        else
            figure[run_kills]=$((figure[run_kills] + 1))
            mapfile -t runs < <(ps -o pid= --ppid "$pid" 2>/dev/null)
            [ "${#runs[@]}" -gt 0 ] && kill -KILL ${runs[$((RANDOM % ${#runs[@]}))]} 2>/dev/null
            kill -CONT "$pid" 2>/dev/null
        fi
    fi
    figure[$phase]=$((figure[$phase] + 1))
    wait "$pid" 2>/dev/null
    running=""
    if [ -e "$dir/o.$fmt" ] && ! isReference "$dir/o.$fmt" "$fmt"; then
        bad partial "trial $trial (.$fmt, -j $jobs, $phase): a partial output at o.$fmt after the kill"
    fi
    # Run again: a success with the whole run's buildings and counters, and no leftover.
    if ! "$batch" -j "$jobs" --tiles "$tiles" "$dir/run.templ" >"$dir/again.out" 2>&1; then
        bad rerun_failed "trial $trial (.$fmt, -j $jobs, $phase): run again: $(head -c 300 "$dir/again.out" | tr '\n' '|')"
        continue
    fi
    if ! isReference "$dir/o.$fmt" "$fmt" ||
        [ "$(grep '^NUM 2D' "$dir/run.templ.log")" != "${wholeCounters[$fmt]}" ]; then
        bad unequal "trial $trial (.$fmt, -j $jobs, $phase): run again, the output differs from the whole run's"
    fi
    left=$(ls -A "$dir" | grep -v -x -e run.templ -e run.templ.log -e killed.out -e again.out -e "o\.$fmt" \
        -e 'o\.\(shx\|dbf\|prj\)')
    [ -z "$left" ] || bad leftovers "trial $trial (.$fmt, -j $jobs, $phase): left $(echo "$left" | tr '\n' ' ')"
    rm -rf "$dir"
done

echo "fault-check-tiles: $(($(date +%s) - began)) s; ${figure[trials]} tiled batches killed (${figure[batch_kills]} whole, ${figure[run_kills]} one run of them; ${figure[in_shares]} in the shares, ${figure[in_tiles]} in the tiles, ${figure[in_merge]} in the merge, ${figure[after_end]} after the end) and run again"
printf '  %-34s %s\n' "partial outputs at the output's path" "${figure[partial]}" \
    "runs again that failed" "${figure[rerun_failed]}" \
    "runs again unlike the whole run" "${figure[unequal]}" \
    "leftovers after the run again" "${figure[leftovers]}"
if [ -s "$failures" ]; then
    echo "fault-check-tiles: FAILED:"
    sort "$failures" | head -40
    exit 1
fi
echo "fault-check-tiles: all trials passed"
