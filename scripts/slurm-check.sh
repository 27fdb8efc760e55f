#!/bin/sh
# Tries the Slurm recipe of the README for real: installs Debian's slurm-wlm and munge,
# starts a throw-away single-node cluster (munged, slurmctld, slurmd) with its key,
# configuration and state in a temporary folder, runs examples/slurm-array.sh over a folder
# of tiles with sbatch --wait, and checks every task's exit code and pictures against
# bldprep-batch's own results on the same tiles. Stops only the daemons it started, by their
# process ids. Root only; not part of make test. Usage: scripts/slurm-check.sh [BUILD_DIR]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "slurm-check: run as root (it installs packages and starts daemons)" >&2
    exit 1
fi
"$root/scripts/install-deps.sh" slurm-wlm munge
[ -x "$build/bldprep-batch" ] || { echo "slurm-check: no $build/bldprep-batch; run make build" >&2; exit 1; }

work=$(mktemp -d /tmp/bldprep_slurm.XXXXXX)
chmod 755 "$work"
pids=""
stop() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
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

# ---- a throw-away cluster ----
host=$(hostname -s)
cpus=$(nproc)
port=$((20000 + $$ % 20000))
mkdir -p "$work/state" "$work/spool" "$work/munge"
chmod 700 "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$work/munge/munge.key"
socket=$work/munge/munge.socket
munged --foreground --force --key-file="$work/munge/munge.key" --socket="$socket" \
       --pid-file="$work/munge/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munge/seed" \
       >"$work/munged-stderr.log" 2>&1 9>&- &
pids="$!"

cat >"$work/slurm.conf" <<EOF
ClusterName=bldprepcheck
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
ReturnToService=2
MpiDefault=none
MinJobAge=600
JobCompType=jobcomp/filetxt
JobCompLoc=$work/jobcomp.txt
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
NodeName=$host CPUs=$cpus State=UNKNOWN
PartitionName=check Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
SLURM_CONF=$work/slurm.conf
export SLURM_CONF
for i in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "munged did not start"
slurmctld -D -f "$SLURM_CONF" >"$work/slurmctld-stderr.log" 2>&1 9>&- &
pids="$! $pids"
slurmd -D -f "$SLURM_CONF" >"$work/slurmd-stderr.log" 2>&1 9>&- &
pids="$! $pids"
for i in $(seq 100); do
    sinfo -h -o '%T' 2>/dev/null | grep -q '^idle' && break
    sleep 0.2
done
sinfo -h -o '%T' | grep -q '^idle' || fail "the node did not come up"
echo "slurm-check: cluster up: $(sinfo -h -o '%P %D %T %c')"

# ---- the array, as the README runs it ----
cd "$work/slurm"
ls tile*/run.templ >tiles.list
count=$(wc -l <tiles.list)
status=0
started=$(date +%s)
PATH=$build:$PATH sbatch --wait --parsable --output=slurm-%A_%a.out \
    --array=0-$((count - 1)) "$root/examples/slurm-array.sh" tiles.list >jobid.txt || status=$?
elapsed=$(($(date +%s) - started))
job=$(cut -d';' -f1 <jobid.txt)
echo "slurm-check: job $job, $count tasks, sbatch --wait exited with $status after ${elapsed}s"
[ "$status" -eq 1 ] || fail "sbatch --wait exited with $status, not 1 (one tile fails)"

# Every task's exit code against bldprep-batch's verdict on the same tile.
scontrol -o show job "$job" >tasks.txt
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
