#!/bin/sh
# Tries the Slurm recipes of the README for real: installs Debian's slurm-wlm and munge,
# starts a throw-away cluster of three nodes on this machine (each slurmd in a network
# namespace of its own with its own host name, slurmctld in another, joined by a bridge; one
# munged for all) with its key, configuration and state in a temporary folder, then
#  - runs examples/slurm-array.sh over a folder of tiles with sbatch --wait and checks every
#    task's exit code and pictures against bldprep-batch's own results on the same tiles;
#  - runs examples/slurm-tiles.sh (a tiled combine3D2D: an array of tiles and a merge job)
#    and checks that its tasks ran on all three nodes, that their output files are in one
#    folder and that the merged output holds the buildings and counters of a whole run;
#  - runs it again with a tile that fails: the merge job still runs, fails naming the tile
#    and prints the command that resubmits it, which is then run and gives the whole run's
#    output.
# Every daemon it started is stopped by its process id and every namespace it made removed
# by its name at the end, after a failure too. Root only; not part of make test.
# Usage: scripts/slurm-check.sh [BUILD_DIR]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "slurm-check: run as root (it installs packages and starts daemons)" >&2
    exit 1
fi
"$root/scripts/install-deps.sh" slurm-wlm munge iproute2 util-linux sqlite3
[ -x "$build/bldprep-batch" ] || { echo "slurm-check: no $build/bldprep-batch; run make build" >&2; exit 1; }

work=$(mktemp -d /tmp/bldprep_slurm.XXXXXX)
chmod 755 "$work"
pids=""
namespaces=""
stop() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    done
    for ns in $namespaces; do
        ip netns delete "$ns" 2>/dev/null || echo "slurm-check: could not remove the namespace $ns" >&2
    done
    if [ "${keep:-0}" = 1 ]; then
        echo "slurm-check: logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
}
trap stop EXIT
trap 'exit 1' INT TERM
fail() {
    keep=1
    echo "slurm-check: $*" >&2
    for log in "$work"/*.log; do
        echo "---- $log" >&2
        tail -20 "$log" >&2
    done
    exit 1
}

# ---- the tiles: fixRaster and mbRasterCvg, one of them without its raster ----
make_tiles() {
    dir=$1
    mkdir -p "$dir"
    for i in 1 2 3 4 5 6; do
        t=$dir/tile$i
        mkdir -p "$t"
        cp "$root/examples/data/heights.asc" "$root/examples/data/heights.prj" \
           "$root/examples/data/heights_2d.asc" "$root/examples/data/heights_2d.prj" \
           "$root/examples/data/heights_3d_2d.vrt" "$t/"
        res=$(awk -v i="$i" 'BEGIN { printf "%.4f", 0.0001 * i }')
        if [ $((i % 2)) -eq 1 ]; then
            cat >"$t/run.templ" <<EOF
FORMAT: 1_0
NUM_PARAM: 7
PARAM_0: FUNCTION "fixRaster"
PARAM_1: SRC_FILE_RASTER "heights.asc"
PARAM_2: OUTPUT_FILE "fixed.tif"
PARAM_3: TMP_IMAGE_FILE "coverage.ppm"
PARAM_4: IMAGE_FILE "coverage.png"
PARAM_5: IMAGE_LON_LAT_RES $res
PARAM_6: SEED 1
EOF
        else
            cat >"$t/run.templ" <<EOF
FORMAT: 1_0
NUM_PARAM: 6
PARAM_0: FUNCTION "mbRasterCvg"
PARAM_1: SRC_FILE_RASTER "heights_3d_2d.vrt"
PARAM_2: IMAGE_FILE "band1.png"
PARAM_3: IMAGE_FILE_2 "band2.png"
PARAM_4: IMAGE_LON_LAT_RES $res
PARAM_5: SEED 1
EOF
        fi
    done
    rm "$dir/tile5/heights.asc"  # this tile must fail
}
make_tiles "$work/own"
make_tiles "$work/slurm"

# The mbRasterCvg tiles write the fixed /tmp/image_1.ppm and /tmp/image_2.ppm: hold the lock
# that the tests of every checkout on this machine take around them.
exec 9>>/tmp/bldprep_tmp_images.lock
flock 9

# ---- bldprep-batch's own results on the tiles ----
status=0
(cd "$work/own" && "$build/bldprep-batch" -j 4 -C tile*/run.templ >"$work/own.txt" 2>"$work/own-stderr.log") || status=$?
[ "$status" -eq 1 ] || fail "bldprep-batch exited with $status, not 1"

# ---- a throw-away cluster of three nodes ----
# Network namespaces named after this process; addresses only inside them.
tag=bldprep$$
ctl=$tag-ctl
nodes="node1 node2 node3"
net=10.213.0
ip netns add "$ctl"
namespaces="$ctl"
ip -n "$ctl" link set lo up
ip -n "$ctl" link add br0 type bridge
ip -n "$ctl" addr add "$net.1/24" dev br0
ip -n "$ctl" link set br0 up
i=0
for node in $nodes; do
    i=$((i + 1))
    ns=$tag-$node
    ip netns add "$ns"
    namespaces="$namespaces $ns"
    ip -n "$ns" link set lo up
    ip -n "$ctl" link add "v$i" type veth peer name eth0 netns "$ns"
    ip -n "$ctl" link set "v$i" master br0 up
    ip -n "$ns" addr add "$net.$((10 + i))/24" dev eth0
    ip -n "$ns" link set eth0 up
done

port=6817
cpus=4
mkdir -p "$work/state" "$work/spool" "$work/munge"
chmod 700 "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$work/munge/munge.key"
socket=$work/munge/munge.socket
munged --foreground --force --key-file="$work/munge/munge.key" --socket="$socket" \
       --pid-file="$work/munge/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munge/seed" \
       >"$work/munged-stderr.log" 2>&1 9>&- &
pids="$!"

{
    cat <<EOF
ClusterName=bldprepcheck
SlurmctldHost=bldprep-ctl($net.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd-%n.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd-%n.log
SlurmdParameters=config_overrides
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
SchedulerParameters=kill_invalid_depend
ReturnToService=2
MpiDefault=none
MinJobAge=600
JobCompType=jobcomp/filetxt
JobCompLoc=$work/jobcomp.txt
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
EOF
    i=0
    for node in $nodes; do
        i=$((i + 1))
        echo "NodeName=$node NodeAddr=$net.$((10 + i)) CPUs=$cpus State=UNKNOWN"
    done
    echo "PartitionName=check Nodes=$(echo $nodes | tr ' ' ',') Default=YES MaxTime=INFINITE State=UP"
} >"$work/slurm.conf"
SLURM_CONF=$work/slurm.conf
export SLURM_CONF
for i in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "munged did not start"

# Each daemon in its namespace under its own host name; nsenter and unshare exec it, so the
# process id is the daemon's. (ip netns exec would remount /sys, where slurmd then misses
# its cgroup file system.)
nsenter --net=/run/netns/"$ctl" unshare --uts sh -c "hostname bldprep-ctl; exec slurmctld -D -f '$SLURM_CONF'" \
    >"$work/slurmctld-stderr.log" 2>&1 9>&- &
pids="$! $pids"
for node in $nodes; do
    mkdir -p "$work/spool/$node"
    nsenter --net=/run/netns/"$tag-$node" unshare --uts sh -c "hostname $node; exec slurmd -D -f '$SLURM_CONF'" \
        >"$work/slurmd-$node-stderr.log" 2>&1 9>&- &
    pids="$! $pids"
done
# The client commands reach slurmctld from inside its namespace.
in_ctl() { nsenter --net=/run/netns/"$ctl" "$@"; }
idle() { in_ctl sinfo -h -N -o '%T' 2>/dev/null | grep -c '^idle' || true; }
for i in $(seq 150); do
    [ "$(idle)" -eq 3 ] && break
    sleep 0.2
done
[ "$(idle)" -eq 3 ] || fail "the three nodes did not come up"
echo "slurm-check: cluster up: $(in_ctl sinfo -h -N -o '%N %T %c' | tr '\n' ' ')"

# ---- the array, as the README runs it ----
cd "$work/slurm"
ls tile*/run.templ >tiles.list
count=$(wc -l <tiles.list)
status=0
started=$(date +%s)
PATH=$build:$PATH in_ctl sbatch --wait --parsable --output=slurm-%A_%a.out \
    --array=0-$((count - 1)) "$root/examples/slurm-array.sh" tiles.list >jobid.txt || status=$?
elapsed=$(($(date +%s) - started))
job=$(cut -d';' -f1 <jobid.txt)
echo "slurm-check: job $job, $count tasks, sbatch --wait exited with $status after ${elapsed}s"
[ "$status" -eq 1 ] || fail "sbatch --wait exited with $status, not 1 (one tile fails)"

# Every task's exit code against bldprep-batch's verdict on the same tile.
in_ctl scontrol -o show job "$job" >tasks.txt
failures=0
i=0
while read -r templ; do
    line=$(grep "ArrayTaskId=$i " tasks.txt || true)
    code=$(printf '%s\n' "$line" | sed -n 's/.* ExitCode=\([0-9]*\):\([0-9]*\).*/\1:\2/p')
    state=$(printf '%s\n' "$line" | sed -n 's/.* JobState=\([A-Z_]*\).*/\1/p')
    if grep -q "^ok $templ\$" "$work/own.txt"; then want=0:0; else want=1:0; fi
    summary=$(grep -E '^(ok|FAILED) ' "slurm-${job}_$i.out" 2>/dev/null || true)
    echo "  task $i $templ: $state $code (bldprep-batch alone: $(grep " $templ" "$work/own.txt" | cut -d' ' -f1)) | $summary"
    [ "$code" = "$want" ] || { echo "slurm-check: task $i exit code $code, expected $want" >&2; failures=$((failures + 1)); }
    # The pictures, pixel for pixel, and the log but for its banner and clock lines.
    dir=$(dirname "$templ")
    for png in "$work/own/$dir"/*.png; do
        [ -e "$png" ] || continue
        a=$(convert "$png" -depth 8 rgb:- | md5sum)
        b=$(convert "$dir/$(basename "$png")" -depth 8 rgb:- 2>/dev/null | md5sum)
        [ "$a" = "$b" ] || { echo "slurm-check: $dir/$(basename "$png") differs" >&2; failures=$((failures + 1)); }
    done
    mask=' : Beginning ANALYSIS\.$\|: Completed ANALYSIS\.$\|^Elapsed time = \|^Running on '
    grep -v "$mask" "$work/own/$templ.log" >"$work/a.txt" || true
    grep -v "$mask" "$templ.log" >"$work/b.txt" || true
    cmp -s "$work/a.txt" "$work/b.txt" || { echo "slurm-check: $templ.log differs" >&2; failures=$((failures + 1)); }
    i=$((i + 1))
done <tiles.list
[ "$failures" -eq 0 ] || fail "$failures differences"
echo "slurm-check: every task's exit code and pictures match bldprep-batch's own results"

# ---- the tiled combine3D2D, as the README runs it ----
cmake --build "$build" --target bench_make_footprints >/dev/null
mkdir -p "$work/tiled/out"
cd "$work/tiled"
"$build/bench/bench_make_footprints" 20000 "$work/tiled"
for name in whole tiled; do
    cat >"$name.templ" <<EOF
FORMAT: 1_0
NUM_PARAM: 9
PARAM_0: FUNCTION "combine3D2D"
PARAM_1: SRC_FILE_3D "$work/tiled/b3.shp"
PARAM_2: SRC_FILE_2D "$work/tiled/b2.shp"
PARAM_3: HEIGHT_FIELD_NAME_3D "HEIGHT"
PARAM_4: HEIGHT_FIELD_NAME_2D "HEIGHT"
PARAM_5: OUTPUT_HEIGHT_FIELD_NAME "HEIGHT"
PARAM_6: OUTPUT_FILE "$work/tiled/out/$name.gpkg"
PARAM_7: OUTPUT_LAYER "combined"
PARAM_8: SEED 1
EOF
done
"$build/bldprep" -templ whole.templ >whole.templ.log || true
# The state in which job $1 ended (at most 300 s waited for).
ended_state() {
    waited=$(date +%s)
    state=""
    while [ $(($(date +%s) - waited)) -lt 300 ]; do
        state=$(in_ctl scontrol -o show job "$1" | sed -n 's/.* JobState=\([A-Z_]*\).*/\1/p')
        case $state in
            COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY) break ;;
        esac
        sleep 0.5
    done
    echo "$state"
}
started=$(date +%s)
ids=$(PATH=$build:$PATH in_ctl "$root/examples/slurm-tiles.sh" 4x3 tiled.templ)
array=${ids% *}
merge=${ids#* }
state=$(ended_state "$merge")
echo "slurm-check: tiled run: array $array, merge $merge $state after $(($(date +%s) - started))s"
[ "$state" = COMPLETED ] || fail "the merge job ended $state"
[ "$(ls slurm-logs | wc -l)" -eq 13 ] || fail "slurm-logs holds $(ls slurm-logs | wc -l) files, not the 13 jobs' output"
in_ctl scontrol -o show job "$array" >tiled-tasks.txt
tasks=$(grep -c 'JobState=COMPLETED .*ExitCode=0:0' tiled-tasks.txt || true)
[ "$tasks" -eq 12 ] || fail "$tasks of the 12 tile tasks completed with exit code 0"
sed -n 's/.* BatchHost=\([^ ]*\).*/\1/p' tiled-tasks.txt | sort | uniq -c >tiled-nodes.txt
echo "slurm-check: tile tasks per node: $(awk '{ printf "%s %s  ", $2, $1 }' tiled-nodes.txt)"
[ "$(wc -l <tiled-nodes.txt)" -eq 3 ] || fail "the tile tasks did not run on all three nodes"
# Whether out/$1.gpkg holds the whole run's buildings.
same_as_whole() {
    same=$(sqlite3 out/whole.gpkg "ATTACH 'out/$1.gpkg' AS t;
  SELECT (SELECT count(*) FROM main.combined) || ' ' || (SELECT count(*) FROM t.combined) || ' ' ||
    (SELECT count(*) FROM (SELECT geom, HEIGHT FROM main.combined EXCEPT SELECT geom, HEIGHT FROM t.combined)) || ' ' ||
    (SELECT count(*) FROM (SELECT geom, HEIGHT FROM t.combined EXCEPT SELECT geom, HEIGHT FROM main.combined));")
    echo "slurm-check: whole and $1 buildings, those of each missing from the other: $same"
    set -- $same
    [ "$1" -gt 0 ] && [ "$1" = "$2" ] && [ "$3" = 0 ] && [ "$4" = 0 ]
}
same_as_whole tiled || fail "the merged output differs from the whole run's"
[ "$(sqlite3 out/tiled.gpkg "SELECT rtreecheck('rtree_combined_geom')")" = ok ] || fail "the merged index is not sound"
grep '^NUM 2D' whole.templ.log >counters-whole.txt
grep '^NUM 2D' tiled.templ.log >counters-tiled.txt || true
cmp -s counters-whole.txt counters-tiled.txt || fail "the merge's counters differ from the whole run's"
echo "slurm-check: the merged output and its counters equal the whole run's ($(tr '\n' ' ' <counters-tiled.txt))"

# ---- a tile task that fails, and the recovery that the README gives ----
sed 's/tiled\.gpkg/broken.gpkg/' tiled.templ >broken.templ
blocker=out/broken.gpkg.tile-5-of-4x3.gpkg
mkdir -p "$blocker/in the way"  # no part can be put there: tile 5 fails
ids=$(PATH=$build:$PATH in_ctl "$root/examples/slurm-tiles.sh" 4x3 broken.templ)
merge=${ids#* }
state=$(ended_state "$merge")
echo "slurm-check: run with a failing tile: merge $merge $state"
[ "$state" = FAILED ] || fail "the merge after a failed tile ended $state, not FAILED"
sed 's/^/  | /' "slurm-logs/merge-$merge.out"
grep -qx 'slurm-tiles.sh: tile 5 of 4x3 failed (see broken.templ.tile-5-of-4x3.log)' "slurm-logs/merge-$merge.out" ||
    fail "the merge's output does not name the failed tile 5"
[ ! -e out/broken.gpkg ] || fail "the failed merge wrote out/broken.gpkg"
redo=$(sed -n 's/^  \(cd .* --tiles 5 4x3 .*\)$/\1/p' "slurm-logs/merge-$merge.out")
[ -n "$redo" ] || fail "the merge's output gives no command that resubmits tile 5"
rm -rf "$blocker"
ids=$(PATH=$build:$PATH in_ctl sh -c "$redo")
array=${ids% *}
merge=${ids#* }
state=$(ended_state "$merge")
tasks=$(in_ctl scontrol -o show job "$array" | grep -c 'JobState=COMPLETED .*ExitCode=0:0' || true)
echo "slurm-check: recovery: array $array ($tasks task), merge $merge $state"
[ "$state" = COMPLETED ] && [ "$tasks" -eq 1 ] || fail "the resubmitted tile and merge did not complete"
same_as_whole broken || fail "the recovered output differs from the whole run's"
echo "slurm-check: the recovered run's output equals the whole run's"
