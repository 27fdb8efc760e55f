#!/bin/bash
# Faults on purpose: runs of every function and output format killed (SIGKILL) at random
# moments, as a first run and as a re-run over a previous good output; every output format
# and the batch logs on small full file systems (tmpfs); bldprep-batch stopped by each signal;
# system calls failed through strace (SIGKILL at the k-th rename, close and fsync of a run;
# EIO and ENOSPC at single writes, closes, renames and fsyncs; EIO at each close of a file
# written for a vector output); file-size limits (ulimit -f), whose failures name the file;
# bldprep stopped by SIGTERM at random moments, with nothing private left after it; a
# shapefile set's replacement killed at each rename and removal, and a failing run after it;
# mbRasterCvg under address-space limits, which must never crash.
# Prints the figures and fails on any partial output at an output's path, any previous output
# changed, any input changed, any failure reported ok, any leftover after a following run.
# Root only (it mounts file systems); unmounts and removes all it made, also after a failure.
# Usage: scripts/fault-check.sh [BUILD_DIR]   (FAULT_CYCLES=N: kill cycles per kind, default 6)
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "fault-check: skipped: it must run as root (it mounts small tmpfs file systems)"
    exit 0
fi
build=$(cd "${1:-$root/build}" && pwd)
cycles=${FAULT_CYCLES:-6}
"$root/scripts/install-deps.sh" sqlite3 strace || exit 1
for tool in gdalinfo gdal_translate ogrinfo sqlite3 md5sum flock mount umount strace taskset; do
    command -v "$tool" >/dev/null || { echo "fault-check: $tool is needed (make deps)" >&2; exit 1; }
done
cmake --build "$build" --target bldprep bldprep-batch bench_make_height_raster bench_make_footprints \
    >/dev/null || { echo "fault-check: build failed" >&2; exit 1; }
bldprep=$build/bldprep
batch=$build/bldprep-batch

work=$(mktemp -d /tmp/bldprep_fault.XXXXXX)
mounts=()
started=()
cleanup() {
    for pid in "${started[@]}"; do
        kill -KILL "$pid" 2>/dev/null
    done
    for m in "${mounts[@]}"; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

declare -A figure
for name in kills mid_run partial changed inputs_changed reported_ok leftovers failed_runs disk_trials \
    disk_ok disk_failed stop_trials stop_late stop_early stop_bad sys_kills sys_errors sys_failed size_trials size_failed \
    term_trials term_late private_left close_trials unnamed set_trials set_previous set_new set_lost mem_trials \
    mem_failed mem_aborted mem_bad; do
    figure[$name]=0
done
failures=$work/failures.txt
: >"$failures"
bad() {  # FIGURE MESSAGE
    figure[$1]=$((figure[$1] + 1))
    echo "$2" >>"$failures"
}

# ---- inputs: larger than the tool's 16 MB block cache, so that a kill lands mid-write ----
# The rasters h.tif (one band) and h2.tif (two) of the sizes given, the footprints b3 and b2.
makeInputs() {  # DIR SIZE SIZE_2 FOOTPRINTS
    mkdir -p "$1"
    "$build/bench/bench_make_height_raster" "$1/h.tif" "$2" "$2" 1 >/dev/null &&
        "$build/bench/bench_make_height_raster" "$1/h2.tif" "$3" "$3" 2 >/dev/null &&
        "$build/bench/bench_make_footprints" "$4" "$1" >/dev/null ||
        { echo "fault-check: cannot write the inputs in $1" >&2; exit 1; }
}
in=$work/in
makeInputs "$in" 2100 1500 30000
inputSums=$(cd "$in" && md5sum ./*)
checkInputs() {  # WHEN
    if [ "$(cd "$in" && md5sum ./*)" != "$inputSums" ]; then
        bad inputs_changed "an input changed ($1)"
        inputSums=$(cd "$in" && md5sum ./*)
    fi
}

# A template at FILE of the given parameter lines (SEED 1 added).
template() {
    local file=$1 i=0
    shift
    {
        echo "FORMAT: 1_0"
        echo "NUM_PARAM: $(($# + 1))"
        for p in "$@"; do
            echo "PARAM_$i: $p"
            i=$((i + 1))
        done
        echo "PARAM_$i: SEED 1"
    } >"$file"
}

# The parameters of KIND writing into folder OUT (function and format in the kind's name).
params() {
    local kind=$1 out=$2 fmt=${1#*.}
    case $kind in
        fixRaster.tif) echo "FUNCTION \"fixRaster\"|SRC_FILE_RASTER \"$in/h.tif\"|OUTPUT_FILE \"$out/o.tif\"|NODATA_VAL -9999|CLAMP_MIN -100|CLAMP_MAX 5000" ;;
        combine3D2D.*) echo "FUNCTION \"combine3D2D\"|SRC_FILE_3D \"$in/b3.shp\"|SRC_FILE_2D \"$in/b2.shp\"|HEIGHT_FIELD_NAME_3D \"HEIGHT\"|HEIGHT_FIELD_NAME_2D \"HEIGHT\"|OUTPUT_HEIGHT_FIELD_NAME \"HEIGHT\"|OUTPUT_FILE \"$out/o.$fmt\"|OUTPUT_LAYER \"o\"" ;;
        fixVector.*) echo "FUNCTION \"fixVector\"|SRC_FILE_VECTOR \"$in/b3.shp\"|SRC_HEIGHT_FIELD_NAME \"HEIGHT\"|OUTPUT_HEIGHT_FIELD_NAME \"HEIGHT\"|OUTPUT_FILE \"$out/o.$fmt\"|OUTPUT_LAYER \"o\"" ;;
        vectorCvg.png) echo "FUNCTION \"vectorCvg\"|SRC_FILE_VECTOR \"$in/b3.shp\"|TMP_IMAGE_FILE \"$out/o.ppm\"|IMAGE_FILE \"$out/o.png\"|IMAGE_LON_LAT_RES 5" ;;
        mbRasterCvg.png) echo "FUNCTION \"mbRasterCvg\"|SRC_FILE_RASTER \"$in/h2.tif\"|IMAGE_FILE \"$out/o.png\"|IMAGE_FILE_2 \"$out/o2.png\"|IMAGE_LON_LAT_RES 0.0005" ;;
    esac
}
writeTemplate() {  # KIND OUT FILE
    local IFS='|'
    # shellcheck disable=SC2046
    template "$3" $(params "$1" "$2")
}

# The files of the output at OUT/o.FMT (a shapefile's set), and the removal of them alone.
outputFiles() {
    case $2 in
        shp) echo "$1/o.shp $1/o.shx $1/o.dbf $1/o.prj $1/o.cpg" ;;
        png) echo "$1/o.png" ;;
        *) echo "$1/o.$2" ;;
    esac
}
removeOutput() {
    # shellcheck disable=SC2046
    rm -f $(outputFiles "$1" "$2")
}
# The bytes of what stands at the output's path ("absent" when its main file is missing).
bytesOf() {
    local f sums=""
    [ -e "$1/o.$2" ] || { echo absent; return; }
    for f in $(outputFiles "$1" "$2"); do
        [ -e "$f" ] || continue
        # A table's header bytes 1-3 hold the day it was written: left out, so that runs either
        # side of midnight compare equal.
        case $f in
            *.dbf) sums="$sums $({ head -c 1 "$f"; tail -c +5 "$f"; } | md5sum | cut -c1-32)" ;;
            *) sums="$sums $(md5sum <"$f" | cut -c1-32)" ;;
        esac
    done
    echo "$sums"
}
# Whether the output at OUT/o.FMT is whole: the bytes of a complete run, or for a GeoPackage
# (whose bytes hold times) all features, a sound database, no journal beside it.
isWhole() {  # OUT FMT REFERENCE_BYTES REFERENCE_COUNT
    local out=$1 fmt=$2
    [ -e "$out/o.$fmt" ] || return 1
    if [ "$fmt" = png ]; then
        # A picture's bytes hold its dates: it is whole when it decodes at its size.
        [ "$(pictureSize "$out" png)" = "$5" ]
        return
    fi
    if [ "$fmt" = gpkg ]; then
        [ ! -e "$out/o.gpkg-journal" ] && [ ! -e "$out/o.gpkg-wal" ] || return 1
        [ "$(sqlite3 -readonly "$out/o.gpkg" 'PRAGMA integrity_check' 2>/dev/null)" = ok ] || return 1
        [ "$(ogrinfo -ro -so -al "$out/o.gpkg" 2>/dev/null | grep 'Feature Count')" = "$4" ]
        return
    fi
    [ "$(bytesOf "$out" "$fmt")" = "$3" ]
}
featureCount() {
    [ "$2" = gpkg ] && ogrinfo -ro -so -al "$1/o.gpkg" 2>/dev/null | grep 'Feature Count'
}
pictureSize() {
    [ "$2" = png ] && gdalinfo "$1/o.png" 2>/dev/null | grep '^Size is'
}

# Runs KIND's template once through bldprep-batch: its status tells how the run went.
fullRun() {  # TEMPLATE
    "$batch" -j 1 "$1" >"$work/full.out" 2>&1
}

# ---- SIGKILL at random moments ----
# The fixed image paths of mbRasterCvg are shared with the tests of every checkout: hold their lock.
exec 9>/tmp/bldprep_tmp_images.lock
killTrials() {  # KIND
    local kind=$1 fmt=${1#*.} dir=$work/kill/$1
    local out=$dir/out templ=$dir/t/run.templ
    mkdir -p "$out" "$dir/t"
    writeTemplate "$kind" "$out" "$templ"
    # A complete run into an empty folder: the time a run takes, the whole output, the listing.
    local t0 t1
    t0=$(date +%s.%N)
    fullRun "$templ" || { bad failed_runs "$kind: a complete run failed: $(head -1 "$work/full.out")"; return; }
    t1=$(date +%s.%N)
    local span ref refCount listing
    span=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    ref=$(bytesOf "$out" "$fmt")
    refCount=$(featureCount "$out" "$fmt")
    listing=$(ls -A "$out")
    local c k
    for ((c = 0; c < cycles; c++)); do
        for ((k = 0; k < 4; k++)); do
            # k = 0: a first run into a folder without the output; then re-runs over the good one.
            [ $k -eq 0 ] && removeOutput "$out" "$fmt"
            local before
            before=$(bytesOf "$out" "$fmt")
            local delay
            delay=$(awk -v s="$span" -v r="$RANDOM" 'BEGIN { printf "%.3f", s * r / 32767 }')
            "$bldprep" -templ "$templ" >/dev/null 2>&1 9>&- &
            local pid=$!
            started+=("$pid")
            sleep "$delay"
            kill -KILL "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            [ $? -eq 137 ] && figure[mid_run]=$((figure[mid_run] + 1))
            figure[kills]=$((figure[kills] + 1))
            local now
            now=$(bytesOf "$out" "$fmt")
            if [ "$fmt" != png ] && [ "$now" != "$before" ] && [ "$now" != absent ] &&
                ! isWhole "$out" "$fmt" "$ref" "$refCount"; then
                if [ "$before" = absent ]; then
                    bad partial "$kind: first run killed after ${delay}s: a partial output at $out/o.$fmt"
                else
                    bad changed "$kind: re-run killed after ${delay}s: the previous output at $out/o.$fmt changed"
                fi
            elif [ "$fmt" != png ] && [ "$fmt" != shp ] && [ "$before" != absent ] && [ "$now" = absent ]; then
                # A shapefile set may be gone (no .shp) while it is replaced; a single file never.
                bad changed "$kind: re-run killed after ${delay}s: the previous output at $out/o.$fmt is gone"
            fi
            if [ $k -eq 0 ]; then
                # The following run: complete, whole, and nothing left of the killed runs.
                if ! fullRun "$templ"; then
                    bad failed_runs "$kind: the run after a kill failed: $(head -1 "$work/full.out")"
                elif [ "$fmt" != png ] && ! isWhole "$out" "$fmt" "$ref" "$refCount"; then
                    bad reported_ok "$kind: the run after a kill said ok, its output is not whole"
                fi
                if [ "$(ls -A "$out")" != "$listing" ]; then
                    bad leftovers "$kind: left after a following run: $(comm -13 <(echo "$listing") <(ls -A "$out") | tr '\n' ' ')"
                fi
            fi
        done
    done
    fullRun "$templ" >/dev/null
    if [ "$(ls -A "$out")" != "$listing" ]; then
        bad leftovers "$kind: left after a following run: $(comm -13 <(echo "$listing") <(ls -A "$out") | tr '\n' ' ')"
    fi
    checkInputs "$kind"
}

began=$(date +%s)
echo "fault-check: SIGKILL trials ($cycles cycles of 4 kills per function and format)"
kinds=(fixRaster.tif combine3D2D.shp combine3D2D.gpkg combine3D2D.fgb fixVector.shp fixVector.gpkg
    fixVector.fgb vectorCvg.png mbRasterCvg.png)
flock 9
for kind in "${kinds[@]}"; do
    killTrials "$kind"
done
flock -u 9

# ---- full disks: each format on small tmpfs mounts, and the batch logs ----
mountSmall() {  # DIR SIZE
    mkdir -p "$1"
    mount -t tmpfs -o "size=$2,mode=0755" tmpfs "$1" || { echo "fault-check: cannot mount $1" >&2; exit 1; }
    mounts+=("$1")
}
unmount() {
    umount "$1" && mounts=("${mounts[@]/$1/}")
}
diskTrial() {  # KIND SIZE REFERENCE_BYTES REFERENCE_COUNT
    local kind=$1 fmt=${1#*.} size=$2 disk=$work/disk/$1.$2 t=$work/disk/$1.$2.templ
    mountSmall "$disk" "$size"
    writeTemplate "$kind" "$disk" "$t"
    "$batch" -j 1 "$t" >"$work/disk.out" 2>&1
    local status=$?
    figure[disk_trials]=$((figure[disk_trials] + 1))
    if grep -q "^ok " "$work/disk.out"; then
        figure[disk_ok]=$((figure[disk_ok] + 1))
        [ $status -eq 0 ] || bad reported_ok "$kind on a $size disk: ok with exit status $status"
        isWhole "$disk" "$fmt" "$3" "$4" || bad reported_ok "$kind on a $size disk: reported ok, the output is not whole"
    else
        figure[disk_failed]=$((figure[disk_failed] + 1))
        [ $status -eq 1 ] || bad reported_ok "$kind on a $size disk: FAILED with exit status $status"
        [ -e "$disk/o.$fmt" ] && bad partial "$kind on a $size disk: FAILED, and a file stands at $disk/o.$fmt"
        local left
        left=$(ls -A "$disk")
        [ -z "$left" ] || bad leftovers "$kind on a $size disk: the failed run left $(echo "$left" | tr '\n' ' ')"
    fi
    unmount "$disk"
}
echo "fault-check: full-disk trials"
for kind in fixRaster.tif combine3D2D.shp combine3D2D.gpkg combine3D2D.fgb fixVector.shp fixVector.gpkg \
    fixVector.fgb; do
    fmt=${kind#*.}
    dir=$work/kill/$kind/out
    ref=$(bytesOf "$dir" "$fmt")
    refCount=$(featureCount "$dir" "$fmt")
    kb=$(du -sk "$dir" | cut -f1)
    for size in 1m $((kb / 4))k $((kb / 2))k $((kb * 9 / 10))k $((kb * 2))k; do
        diskTrial "$kind" "$size" "$ref" "$refCount"
    done
done
checkInputs "full disks"

# The logs: a template on a one-page file system, where its log finds no room (without a
# previous log, and over one); the output goes elsewhere.
logTrial() {  # SIZE PREVIOUS
    local disk=$work/disk/log.$1 out=$work/disk/log.$1.out
    mountSmall "$disk" "$1"
    mkdir -p "$out"
    writeTemplate fixVector.fgb "$out" "$disk/run.templ"
    [ -n "$2" ] && printf '%s\n' "$2" >"$disk/run.templ.log"
    "$batch" -j 1 "$disk/run.templ" >"$work/log.out" 2>&1
    local status=$?
    figure[disk_trials]=$((figure[disk_trials] + 1))
    if grep -q "^ok " "$work/log.out"; then
        figure[disk_ok]=$((figure[disk_ok] + 1))
        [ "$(tail -1 "$disk/run.templ.log")" != "${2:-}" ] && grep -q '^Elapsed time' "$disk/run.templ.log" ||
            bad reported_ok "the log on a $1 disk: reported ok, the log is not whole"
    else
        figure[disk_failed]=$((figure[disk_failed] + 1))
        [ $status -eq 1 ] || bad reported_ok "the log on a $1 disk: FAILED with exit status $status"
        if [ -n "$2" ]; then
            [ "$(cat "$disk/run.templ.log")" = "$2" ] || bad changed "the log on a $1 disk: the previous log changed"
        else
            [ -e "$disk/run.templ.log" ] && bad partial "the log on a $1 disk: FAILED, and a log stands there"
        fi
        local left
        left=$(ls -A "$disk" | grep -v -x -e run.templ -e run.templ.log)
        [ -z "$left" ] || bad leftovers "the log on a $1 disk: left $(echo "$left" | tr '\n' ' ')"
    fi
    unmount "$disk"
}
logTrial 4k ""
logTrial 8k "the previous log"
logTrial 1m ""

# ---- bldprep-batch stopped by each signal at a random moment ----
# Every template gets exactly one line; an ok run's output is whole, a failed one leaves
# nothing at its path; no run goes on afterwards; a following batch finds nothing left.
runsOf() {  # the processes of this build's batch still going
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$batch" ] && echo "${p#/proc/}"
    done
}
stopKinds=(fixRaster.tif combine3D2D.fgb fixVector.gpkg combine3D2D.shp fixVector.fgb)
stopTrial() {  # SIGNAL N SPAN
    local sig=$1 dir=$work/stop/$1.$2 templates=() kind
    for kind in "${stopKinds[@]}"; do
        mkdir -p "$dir/$kind/out"
        writeTemplate "$kind" "$dir/$kind/out" "$dir/$kind/run.templ"
        templates+=("$dir/$kind/run.templ")
    done
    "$batch" -j 2 "${templates[@]}" >"$work/stop.out" 2>/dev/null 9>&- &
    local pid=$!
    started+=("$pid")
    # Within the first two thirds of the time the whole batch takes, so that runs are going.
    sleep "$(awk -v s="$3" -v r="$RANDOM" 'BEGIN { printf "%.3f", s * (0.05 + 0.6 * r / 32767) }')"
    kill "-$sig" "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    local status=$?
    figure[stop_trials]=$((figure[stop_trials] + 1))
    local number
    number=$(kill -l "$sig")
    if [ $status -eq 0 ] && ! grep -q "stopped by" "$work/stop.out"; then
        figure[stop_late]=$((figure[stop_late] + 1))  # the batch had ended before the signal came
    elif [ $status -ne $((128 + number)) ]; then
        bad stop_bad "stopped by SIG$sig: exit status $status"
    fi
    local i
    for ((i = 0; i < 60; i++)); do
        [ -z "$(runsOf)" ] && break
        sleep 0.1
    done
    [ -z "$(runsOf)" ] || bad stop_bad "stopped by SIG$sig: runs still going 6 s later"
    if [ "$sig" != KILL ]; then
        if [ ! -s "$work/stop.out" ] && [ $status -eq $((128 + number)) ] &&
            [ -z "$(find "$dir" -mindepth 2 ! -name out ! -name run.templ)" ]; then
            # The signal came while the process was still being loaded, before it could take
            # the signal: it ended at once, and no run had begun.
            figure[stop_early]=$((figure[stop_early] + 1))
        else
            [ "$(wc -l <"$work/stop.out")" -eq $((${#templates[@]} + 1)) ] ||
                bad stop_bad "stopped by SIG$sig: not one summary line per template: $(tr '\n' '|' <"$work/stop.out")"
        fi
    fi
    for kind in "${stopKinds[@]}"; do
        local fmt=${kind#*.} out=$dir/$kind/out ref refCount
        ref=$(bytesOf "$work/kill/$kind/out" "$fmt")
        refCount=$(featureCount "$work/kill/$kind/out" "$fmt")
        if grep -q -x "ok $dir/$kind/run.templ" "$work/stop.out"; then
            isWhole "$out" "$fmt" "$ref" "$refCount" || bad reported_ok "stopped by SIG$sig: $kind ok, its output not whole"
        elif [ -e "$out/o.$fmt" ] && ! isWhole "$out" "$fmt" "$ref" "$refCount"; then
            bad partial "stopped by SIG$sig: $kind: a partial output at $out/o.$fmt"
        fi
    done
    # A following batch: every run ok, nothing left beside the outputs and the logs.
    "$batch" -j 2 "${templates[@]}" >"$work/stop.out" 2>&1 9>&- ||
        bad failed_runs "after SIG$sig: the following batch failed: $(tr '\n' '|' <"$work/stop.out")"
    for kind in "${stopKinds[@]}"; do
        local left
        left=$(comm -13 <(ls -A "$work/kill/$kind/out") <(ls -A "$dir/$kind/out"))
        [ -z "$left" ] || bad leftovers "after SIG$sig: $kind left $(echo "$left" | tr '\n' ' ')"
        left=$(ls -A "$dir/$kind" | grep -v -x -e out -e run.templ -e run.templ.log)
        [ -z "$left" ] || bad leftovers "after SIG$sig: beside the log of $kind: $(echo "$left" | tr '\n' ' ')"
    done
}
echo "fault-check: bldprep-batch stopped by each signal"
stopTemplates=()
for kind in "${stopKinds[@]}"; do
    stopTemplates+=("$work/kill/$kind/t/run.templ")
done
t0=$(date +%s.%N)
"$batch" -j 2 "${stopTemplates[@]}" >/dev/null 2>&1 9>&-
span=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
for sig in TERM INT HUP KILL; do
    stopTrial "$sig" 1 "$span"
    stopTrial "$sig" 2 "$span"
done
checkInputs "stopped batches"
"$root/scripts/fault-check-tiles.sh" "$build" || bad failed_runs "tiled batches killed and run again: see fault-check-tiles above"

# ---- system calls failed through strace, file-size limits, SIGTERM ----
# Each kind's template of the SIGKILL trials, run over its previous good output. A run that
# fails must leave that output as it was (a shapefile set may be gone: no set) and nothing
# private; one that says it succeeded must have a whole output; a kill's leftovers must be
# gone after the next complete run.
privateLeft() {  # OUT: the private files beside the outputs
    ls -A "$1" | grep '^\.' | tr '\n' ' '
}
runFailed() {  # OUTPUT_FILE_OF_THE_RUN: whether the report says the run failed
    grep -q -E '^ERROR|^Failed to create|^Creation of output file failed|^Layer creation failed|^Spatial index creation failed' "$1" ||
        ! grep -q 'Completed ANALYSIS' "$1"
}
# Checks what a run left: judged by its report (ok or failed, or killed), against what
# stood before.
afterFault() {  # KIND OUT WHAT BEFORE KILLED(0/1)
    local kind=$1 out=$2 what=$3 before=$4 killed=$5 fmt=${1#*.} now
    now=$(bytesOf "$out" "$fmt")
    if [ "$killed" = 0 ] && ! runFailed "$work/sys.out"; then
        isWhole "$out" "$fmt" "$ref" "$refCount" "$refSize" ||
            bad reported_ok "$kind: $what: reported ok, the output is not whole"
    else
        figure[sys_failed]=$((figure[sys_failed] + 1))
        if [ "$now" != "$before" ] && ! isWhole "$out" "$fmt" "$ref" "$refCount" "$refSize"; then
            if [ "$now" = absent ] && [ "$fmt" = shp ]; then
                :  # no set, while the set was being replaced
            elif [ "$now" = absent ]; then
                bad changed "$kind: $what: the previous output is gone"
            else
                bad changed "$kind: $what: the previous output changed"
            fi
        fi
    fi
    if [ "$killed" = 0 ] && [ -n "$(privateLeft "$out")" ]; then
        bad private_left "$kind: $what: private files left: $(privateLeft "$out")"
    fi
}
# How many calls of each of SYSCALLS the busiest thread of a complete run makes.
callCounts() {  # TEMPLATE
    local templ=$1
    strace -f -qq -o "$work/sys.trace" -e trace=rename,renameat,renameat2,close,fsync,fdatasync,write \
        "$bldprep" -templ "$templ" >/dev/null 2>&1 9>&-
    local sys
    for sys in rename close fsync write; do
        grep -E "^[0-9]+ +${sys}(at2?|data)?\(" "$work/sys.trace" | awk '{ print $1 }' | sort | uniq -c |
            sort -rn | head -1 | awk -v s="$sys" '{ printf "%s=%d ", s, $1 }'
    done
}
# Each close of a file that a run of TEMPLATE opens for writing under the private name of
# OUT/o.FMT: "K MEMBER", K counted in the closing thread (as strace's when= counts), MEMBER
# what follows the private name (".shp", ".gpkg-journal", ...).
writtenCloses() {  # TEMPLATE OUT FMT
    strace -f -y -qq -o "$work/close.trace" -e trace=openat,close "$bldprep" -templ "$1" >/dev/null 2>&1 9>&-
    awk -v start="$2/.o.$3." '
        {
            pid = $1
            line = substr($0, length($1) + 1)
            sub(/^ +/, "", line)
            # A call that another thread interrupted is joined with its end.
            if (line ~ / <unfinished \.\.\.>$/) { sub(/ <unfinished \.\.\.>$/, "", line); pending[pid] = line; next }
            if (line ~ /^<\.\.\. [a-z0-9_]+ resumed>/) { sub(/^<\.\.\. [a-z0-9_]+ resumed>/, "", line); line = pending[pid] line }
        }
        line ~ /^openat\(/ && line !~ /O_RDONLY/ {
            r = index(line, ") = ")
            if (r == 0) next
            rest = substr(line, r + 4)
            lt = index(rest, "<")
            if (lt == 0) next
            path = substr(rest, lt + 1, length(rest) - lt - 1)
            t = index(path, ".tmp")
            if (index(path, start) == 1 && t > 0) written[pid " " substr(rest, 1, lt - 1)] = substr(path, t + 4)
        }
        line ~ /^close\(/ {
            n[pid]++
            key = pid " " substr(line, 7, index(line, "<") - 7)
            if (key in written) { print n[pid], written[key]; delete written[key] }
        }' "$work/close.trace"
}
# The k values to try for N calls: every one up to M, else M spread over them, the last
# among them.
samples() {  # N M
    awk -v n="$1" -v m="$2" 'BEGIN { if (n <= m) { for (k = 1; k <= n; k++) print k }
                                    else { for (i = 0; i < m; i++) print 1 + int(i * (n - 1) / (m - 1)) } }'
}
# The system-call and size-limit trials work on small inputs (the call counts matter, not
# the time), each kind in a folder of its own; the SIGTERM trials on the kill trials' inputs,
# so that the signal comes while the run writes.
small=$work/small
makeInputs "$small" 300 200 2000
systemTrials() {  # KIND
    local kind=$1 fmt=${1#*.} dir=$work/sys/$1
    local out=$dir/out templ=$dir/t/run.templ
    mkdir -p "$out" "$dir/t"
    writeTemplate "$kind" "$out" "$templ.big"
    sed "s|\"$in/|\"$small/|g" "$templ.big" >"$templ" && rm -f "$templ.big"
    fullRun "$templ" || { bad failed_runs "$kind: a complete run failed: $(head -1 "$work/full.out")"; return; }
    ref=$(bytesOf "$out" "$fmt")
    refCount=$(featureCount "$out" "$fmt")
    refSize=$(pictureSize "$out" "$fmt")
    local listing counts
    listing=$(ls -A "$out")
    counts=$(callCounts "$templ")
    local sys n k fault before status
    for sys in rename close fsync write; do
        n=$(echo "$counts" | tr ' ' '\n' | sed -n "s/^$sys=//p")
        [ -n "$n" ] || n=0
        # Every rename of a publish (a shapefile set's are eight); a few of the others.
        local most=2 calls=$sys
        case $sys in
            rename) most=8 calls=rename,renameat,renameat2 ;;
            fsync) most=3 calls=fsync,fdatasync ;;
        esac
        for k in $(samples "$n" "$most"); do
            for fault in signal=KILL error=EIO error=ENOSPC; do
                # ENOSPC is a write's and an fsync's failure; close and rename never give it.
                if [ "$fault" = error=ENOSPC ] && { [ "$sys" = close ] || [ "$sys" = rename ]; }; then
                    continue
                fi
                # A kill at writes is what the random kills do already.
                if [ "$fault" = signal=KILL ] && [ "$sys" = write ]; then
                    continue
                fi
                before=$(bytesOf "$out" "$fmt")
                # In a shell of its own, whose notice of a kill goes nowhere.
                (strace -f -qq -o /dev/null -e trace="$calls" -e inject="$calls:$fault:when=$k" \
                    "$bldprep" -templ "$templ" >"$work/sys.out" 2>&1 9>&-
                    exit $?) 2>/dev/null
                status=$?
                if [ "$fault" = signal=KILL ]; then
                    figure[sys_kills]=$((figure[sys_kills] + 1))
                    afterFault "$kind" "$out" "SIGKILL at $sys #$k" "$before" "$([ $status -eq 137 ] && echo 1 || echo 0)"
                else
                    figure[sys_errors]=$((figure[sys_errors] + 1))
                    [ $status -eq 1 ] || bad reported_ok "$kind: ${fault#error=} at $sys #$k: exit status $status"
                    afterFault "$kind" "$out" "${fault#error=} at $sys #$k" "$before" 0
                fi
            done
        done
    done
    # EIO at each close of a file that the run opened for writing under the output's private
    # name (every member of a shapefile, each time; a FlatGeobuf; a GeoPackage each time, its
    # journal the first time): a shapefile or FlatGeobuf run fails with a line that names the
    # file; a GeoPackage's closes are SQLite's, after its own checked flushes, and its run must
    # fail or publish a whole output.
    local closeK member
    while read -r closeK member; do
        before=$(bytesOf "$out" "$fmt")
        strace -f -qq -o /dev/null -e trace=close -e inject="close:error=EIO:when=$closeK" \
            "$bldprep" -templ "$templ" >"$work/sys.out" 2>&1 9>&-
        figure[close_trials]=$((figure[close_trials] + 1))
        if [ "$fmt" = shp ] || [ "$fmt" = fgb ]; then
            if ! runFailed "$work/sys.out"; then
                bad reported_ok "$kind: EIO at the close of $member (close #$closeK): reported ok"
            elif ! grep -q "^ERROR: unable to write OUTPUT_FILE \"$out/o.$fmt\": closing \"$out/\.o\.$fmt\..*$member\": Input/output error\$" "$work/sys.out"; then
                bad unnamed "$kind: EIO at the close of $member (close #$closeK): no line names the file: $(grep -m1 -E '^ERROR|^Failed' "$work/sys.out")"
            fi
        fi
        afterFault "$kind" "$out" "EIO at the close of $member (close #$closeK)" "$before" 0
    done < <([ "$fmt" = shp ] || [ "$fmt" = fgb ] || [ "$fmt" = gpkg ] && writtenCloses "$templ" "$out" "$fmt" |
        awk -v fmt="$fmt" '$2 != "" && (fmt != "gpkg" || $2 == ".gpkg" || !seen[$2]++)')
    # File-size limits of a quarter, a half and nine tenths of the output's main file, and
    # twice it; the report goes through a pipe, beyond the limit.
    local kb limit
    kb=$((($(stat -c %s "$out/o.$fmt") + 1023) / 1024))
    for limit in $((kb / 4 + 1)) $((kb / 2 + 1)) $((kb * 9 / 10 + 1)) $((kb * 2 + 8)); do
        before=$(bytesOf "$out" "$fmt")
        (ulimit -f "$limit"; exec "$bldprep" -templ "$templ" 9>&-) 2>&1 | cat >"$work/sys.out"
        status=${PIPESTATUS[0]}
        figure[size_trials]=$((figure[size_trials] + 1))
        [ $status -eq 1 ] || bad reported_ok "$kind: a file-size limit of $limit kB: exit status $status"
        if runFailed "$work/sys.out"; then
            figure[size_failed]=$((figure[size_failed] + 1))
            # A vector output's failure names its file (on standard error where standard
            # output has only the driver's line).
            if [ "$fmt" = shp ] || [ "$fmt" = fgb ] || [ "$fmt" = gpkg ]; then
                grep -q -E "^(ERROR|bldprep): unable to write OUTPUT_FILE \"$out/o.$fmt\": " "$work/sys.out" ||
                    bad unnamed "$kind: a file-size limit of $limit kB: no line names the file: $(grep -m1 -E '^ERROR|^Failed' "$work/sys.out")"
            fi
        fi
        afterFault "$kind" "$out" "a file-size limit of $limit kB" "$before" 0
    done
    fullRun "$templ" || bad failed_runs "$kind: the run after the faults failed: $(head -1 "$work/full.out")"
    if [ "$(ls -A "$out")" != "$listing" ]; then
        bad leftovers "$kind: left after the faults and a following run: $(comm -13 <(echo "$listing") <(ls -A "$out") | tr '\n' ' ')"
    fi

    # SIGTERM at random moments of a run over the larger inputs: it ends by the signal and
    # nothing private stays.
    out=$work/kill/$kind/out
    templ=$work/kill/$kind/t/run.templ
    local t0 span c delay pid
    t0=$(date +%s.%N)
    fullRun "$templ" || { bad failed_runs "$kind: a complete run failed: $(head -1 "$work/full.out")"; return; }
    span=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    ref=$(bytesOf "$out" "$fmt")
    refCount=$(featureCount "$out" "$fmt")
    refSize=$(pictureSize "$out" "$fmt")
    for ((c = 0; c < 3; c++)); do
        before=$(bytesOf "$out" "$fmt")
        delay=$(awk -v s="$span" -v r="$RANDOM" 'BEGIN { printf "%.3f", s * r / 32767 }')
        "$bldprep" -templ "$templ" >"$work/sys.out" 2>&1 9>&- &
        pid=$!
        started+=("$pid")
        sleep "$delay"
        kill -TERM "$pid" 2>/dev/null
        wait "$pid"
        status=$?
        figure[term_trials]=$((figure[term_trials] + 1))
        if [ $status -eq 1 ]; then
            figure[term_late]=$((figure[term_late] + 1))
            afterFault "$kind" "$out" "SIGTERM after ${delay}s (the run had ended)" "$before" 0
        elif [ $status -eq 143 ]; then
            afterFault "$kind" "$out" "SIGTERM after ${delay}s" "$before" 1
            [ -z "$(privateLeft "$out")" ] ||
                bad private_left "$kind: SIGTERM after ${delay}s: private files left: $(privateLeft "$out")"
        else
            bad stop_bad "$kind: SIGTERM after ${delay}s: exit status $status"
        fi
    done
    checkInputs "$kind under faults"
}
echo "fault-check: system-call, file-size and SIGTERM trials"
sysBegan=$(date +%s)
flock 9
for kind in "${kinds[@]}"; do
    systemTrials "$kind"
done
flock -u 9

# ---- a shapefile set's replacement killed at each rename and removal, then run again ----
# Over a set from the small inputs, a run from other inputs killed at its k-th rename or
# removal; then a run that fails itself (every flush refused), which must leave the previous
# set whole or the new one (whichever the kill left in), never none, readable with its
# feature count, and nothing private; then a complete run.
other=$work/other
makeInputs "$other" 200 150 700
countOf() {  # OUT: the features of OUT/o.shp as GDAL reads them
    ogrinfo -ro -so -al "$1/o.shp" 2>/dev/null | grep 'Feature Count'
}
setTrials() {  # KIND
    local kind=$1 dir=$work/set/$1
    local out=$dir/out oldT=$dir/old.templ newT=$dir/new.templ
    mkdir -p "$out"
    writeTemplate "$kind" "$out" "$oldT.big"
    sed "s|\"$in/|\"$small/|g" "$oldT.big" >"$oldT"
    sed "s|\"$in/|\"$other/|g" "$oldT.big" >"$newT" && rm -f "$oldT.big"
    fullRun "$newT" || { bad failed_runs "$kind: a complete run failed: $(head -1 "$work/full.out")"; return; }
    local newRef newCount oldRef oldCount
    newRef=$(bytesOf "$out" shp)
    newCount=$(countOf "$out")
    local calls k status now
    for calls in rename,renameat,renameat2 unlink,unlinkat; do
        for ((k = 1; k < 40; k++)); do
            fullRun "$oldT" || { bad failed_runs "$kind: a complete run failed: $(head -1 "$work/full.out")"; return; }
            oldRef=$(bytesOf "$out" shp)
            oldCount=$(countOf "$out")
            (strace -f -qq -o /dev/null -e trace="$calls" -e inject="$calls:signal=KILL:when=$k" \
                "$bldprep" -templ "$newT" >/dev/null 2>&1 9>&-
                exit $?) 2>/dev/null
            [ $? -eq 137 ] || break  # past the run's last such call
            figure[set_trials]=$((figure[set_trials] + 1))
            strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=1+ \
                "$bldprep" -templ "$newT" >"$work/sys.out" 2>&1 9>&-
            status=$?
            [ $status -eq 1 ] && runFailed "$work/sys.out" ||
                bad reported_ok "$kind: the run after a kill at ${calls%%,*} #$k, every flush refused: status $status"
            now=$(bytesOf "$out" shp)
            if [ "$now" = "$oldRef" ] && [ "$(countOf "$out")" = "$oldCount" ]; then
                figure[set_previous]=$((figure[set_previous] + 1))
            elif [ "$now" = "$newRef" ] && [ "$(countOf "$out")" = "$newCount" ]; then
                figure[set_new]=$((figure[set_new] + 1))
            elif [ "$now" = absent ]; then
                bad set_lost "$kind: killed at ${calls%%,*} #$k, then a failed run: no set at $out/o.shp"
            else
                bad changed "$kind: killed at ${calls%%,*} #$k, then a failed run: neither set whole at $out/o.shp"
            fi
            [ -z "$(privateLeft "$out")" ] ||
                bad private_left "$kind: killed at ${calls%%,*} #$k, then a failed run: $(privateLeft "$out")"
        done
    done
    fullRun "$newT" || bad failed_runs "$kind: the run after the kills failed: $(head -1 "$work/full.out")"
    [ "$(bytesOf "$out" shp)" = "$newRef" ] && [ -z "$(privateLeft "$out")" ] ||
        bad leftovers "$kind: after the kills and a complete run: not its set alone"
}
for kind in combine3D2D.shp fixVector.shp; do
    setTrials "$kind"
done
checkInputs "set replacements killed"

# ---- mbRasterCvg under address-space limits ----
# A 3000x2000 two-band Int16 raster of DEFLATE tiles, read under limits (ulimit -v) about where
# memory runs out for the reading threads, their handles and windows, on every core and on
# two: each run ends with status 1, or by the library's fatal out-of-memory abort that says
# so; never by a crash.
memDir=$work/mem
mkdir -p "$memDir"
"$build/bench/bench_make_height_raster" "$memDir/plain.tif" 3000 2000 2 >/dev/null &&
    gdal_translate -q -ot Int16 -co TILED=YES -co COMPRESS=DEFLATE "$memDir/plain.tif" "$memDir/t.tif" &&
    rm -f "$memDir/plain.tif" || { echo "fault-check: cannot write $memDir/t.tif" >&2; exit 1; }
template "$memDir/run.templ" 'FUNCTION "mbRasterCvg"' "SRC_FILE_RASTER \"$memDir/t.tif\"" \
    "IMAGE_FILE \"$memDir/o.png\"" "IMAGE_FILE_2 \"$memDir/o2.png\"" 'IMAGE_LON_LAT_RES 0.001'
flock 9
for ((mb = 180; mb <= 340; mb += 8)); do
    for cpus in all 0,1; do
        pin=()
        [ "$cpus" = all ] || pin=(taskset -c "$cpus")
        # The braces take the shell's own notice of an aborted run too.
        { (ulimit -v $((mb * 1024)); exec "${pin[@]}" "$bldprep" -templ "$memDir/run.templ" \
            >"$work/mem.out" 2>"$work/mem.err" 9>&-); } 2>/dev/null
        status=$?
        figure[mem_trials]=$((figure[mem_trials] + 1))
        case $status in
            1) grep -q '^ERROR' "$work/mem.out" && figure[mem_failed]=$((figure[mem_failed] + 1)) ;;
            127) grep -q 'error while loading shared libraries' "$work/mem.err" ||
                bad mem_bad "mbRasterCvg under ulimit -v $((mb * 1024)) ($cpus cores): status 127" ;;
            134) figure[mem_aborted]=$((figure[mem_aborted] + 1))
                grep -q -x -e 'ERROR: out of memory' -e 'ERROR: the run crashed (aborted)' "$work/mem.out" ||
                    bad mem_bad "mbRasterCvg under ulimit -v $((mb * 1024)) ($cpus cores): aborted without a line in the report" ;;
            *) bad mem_bad "mbRasterCvg under ulimit -v $((mb * 1024)) ($cpus cores): status $status: $(tail -1 "$work/mem.out")" ;;
        esac
    done
done
flock -u 9
sysSeconds=$(($(date +%s) - sysBegan))

# ---- figures ----
echo "fault-check: $(($(date +%s) - began)) s; ${figure[kills]} SIGKILL trials (${figure[mid_run]} during the run), ${figure[disk_trials]} full-disk trials (${figure[disk_ok]} ok, ${figure[disk_failed]} failed), ${figure[stop_trials]} stopped batches (${figure[stop_late]} ended before the signal, ${figure[stop_early]} stopped before they began)"
echo "  of which ${sysSeconds} s: ${figure[sys_kills]} SIGKILLs at a system call, ${figure[sys_errors]} injected EIO/ENOSPC (${figure[sys_failed]} runs failed or killed in all), ${figure[close_trials]} EIO at the close of a file written, ${figure[size_trials]} file-size limits (${figure[size_failed]} failed), ${figure[term_trials]} SIGTERMs (${figure[term_late]} after the run had ended), ${figure[set_trials]} set replacements killed and run again failing (${figure[set_previous]} left the previous set, ${figure[set_new]} the new one), ${figure[mem_trials]} mbRasterCvg runs under address-space limits (${figure[mem_failed]} failed with an ERROR line, ${figure[mem_aborted]} aborted by the library for want of memory)"
printf '  %-34s %s\n' "partial outputs at an output's path" "${figure[partial]}" \
    "previous outputs changed" "${figure[changed]}" \
    "inputs changed" "${figure[inputs_changed]}" \
    "failures reported ok" "${figure[reported_ok]}" \
    "leftovers after a following run" "${figure[leftovers]}" \
    "complete runs that failed" "${figure[failed_runs]}" \
    "stopped batches gone wrong" "${figure[stop_bad]}" \
    "private files left by a failed run" "${figure[private_left]}" \
    "write failures naming no file" "${figure[unnamed]}" \
    "sets lost after a killed replacement" "${figure[set_lost]}" \
    "address-space runs gone wrong" "${figure[mem_bad]}"
if [ -s "$failures" ]; then
    echo "fault-check: FAILED:"
    sort "$failures" | uniq -c | sort -rn | head -60
    exit 1
fi
echo "fault-check: all trials passed"
