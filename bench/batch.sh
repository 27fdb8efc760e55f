#!/bin/sh
# Times 64 small tiles (a fixRaster and an mbRasterCvg template each) through
# bldprep-batch -j <cores> against the same runs one after another with bldprep, and prints
# the speed-up (goal: at least 0.7 x the cores), how many processors the batch kept busy and
# how much of its time the processors waited for the disk (which limits the speed-up where it
# is the bottleneck), and the longest time a run waited for another run's conversion.
# Usage: bench/batch.sh [BUILD_DIR [TILES [SIZE]]]   (defaults: build/, 64 tiles of 600 x 600 pixels)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
tiles=${2:-64}
size=${3:-600}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target bldprep bldprep-batch bench_make_height_raster bench_batch_lock_wait >/dev/null
exe=$build/bldprep
batch=$build/bldprep-batch
waits=$build/bench/bench_batch_lock_wait
cores=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/bldprep_bench_batch.XXXXXX")
trap '[ "${KEEP:-}" ] || rm -rf "$work"' EXIT

# One raster of each kind, read by every tile (inputs are only read).
"$build/bench/bench_make_height_raster" "$work/one.tif" "$size" "$size" 1
"$build/bench/bench_make_height_raster" "$work/two.tif" "$size" "$size" 2

# make_tiles DIR: a folder per tile, each with its two templates and relative outputs.
make_tiles() {
    i=0
    while [ "$i" -lt "$tiles" ]; do
        t=$1/tile$i
        mkdir -p "$t"
        cat >"$t/repair.templ" <<EOF
FORMAT: 1_0
NUM_PARAM: 7
PARAM_0: FUNCTION "fixRaster"
PARAM_1: SRC_FILE_RASTER "$work/one.tif"
PARAM_2: OUTPUT_FILE "fixed.tif"
PARAM_3: TMP_IMAGE_FILE "repair.ppm"
PARAM_4: IMAGE_FILE "repair.png"
PARAM_5: IMAGE_LON_LAT_RES 0.0001
PARAM_6: SEED 1
EOF
        cat >"$t/coverage.templ" <<EOF
FORMAT: 1_0
NUM_PARAM: 5
PARAM_0: FUNCTION "mbRasterCvg"
PARAM_1: SRC_FILE_RASTER "$work/two.tif"
PARAM_2: IMAGE_FILE "band1.png"
PARAM_3: IMAGE_FILE_2 "band2.png"
PARAM_4: SEED 1
EOF
        i=$((i + 1))
    done
}

# cpu_times: the total and the iowait jiffies of all processors so far.
cpu_times() {
    awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $6 }' /proc/stat
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# mbRasterCvg writes the fixed /tmp/image_1.ppm and /tmp/image_2.ppm: hold the lock that the
# tests take on them, so that neither side overwrites the other's images.
exec 9>>/tmp/bldprep_tmp_images.lock
flock 9

make_tiles "$work/seq"
sync
start=$(now)
for t in "$work/seq"/tile*; do
    for templ in repair.templ coverage.templ; do
        (cd "$t" && "$exe" -templ "$templ" >"$templ.log" 2>&1) || true
    done
done
seq_secs=$(elapsed "$start" "$(now)")
# bldprep's status says nothing: a run that went well printed no error and its closing line.
for log in "$work/seq"/tile*/*.log; do
    if grep -q '^ERROR' "$log" || ! grep -q ': Completed ANALYSIS\.$' "$log"; then
        cat "$log" >&2
        echo "batch.sh: a run one after another failed" >&2
        exit 1
    fi
done

make_tiles "$work/par"
sync
set -- $(cpu_times)
cpu0=$1
io0=$2
/usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$batch" -j "$cores" -C "$work/par"/tile*/*.templ \
    >"$work/summary.txt" 2>"$work/stderr.txt" || { cat "$work/summary.txt" "$work/stderr.txt" >&2; exit 1; }
set -- $(cpu_times)
cpu1=$1
io1=$2
read -r par_secs user_secs sys_secs <"$work/time.txt"

make_tiles "$work/waits"
"$waits" -j "$cores" -C "$work/waits"/tile*/*.templ >"$work/waits.txt" 2>/dev/null
flock -u 9
exec 9>&-

runs=$((tiles * 2))
awk -v seq="$seq_secs" -v par="$par_secs" -v u="$user_secs" -v s="$sys_secs" -v cores="$cores" \
    -v runs="$runs" -v cpu0="$cpu0" -v cpu1="$cpu1" -v io0="$io0" -v io1="$io1" 'BEGIN {
    speedup = seq / par
    busy = (u + s) / par
    iowait = (cpu1 > cpu0) ? 100 * (io1 - io0) / (cpu1 - cpu0) : 0
    printf "  %d runs (%d tiles), %d processors\n", runs, runs / 2, cores
    printf "  one after another (bldprep)        %8.2f s\n", seq
    printf "  bldprep-batch -j %-3d               %8.2f s\n", cores, par
    printf "  speed-up                            %8.2f x (goal: at least %.1f x, 0.7 x the processors)\n", speedup, 0.7 * cores
    printf "  processors kept busy by the batch   %8.2f of %d\n", busy, cores
    printf "  processor time waiting for the disk %8.1f %%\n", iowait
    if (speedup >= 0.7 * cores) {
        print "  goal met"
    } else if (iowait > 10) {
        print "  goal not met: the disk is the limit here (the processors waited for it)"
    } else {
        print "  goal not met: the processors were not kept busy (see above)"
    }
}'
echo "  $(tail -1 "$work/waits.txt")"
