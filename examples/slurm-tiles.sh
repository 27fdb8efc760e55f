#!/bin/sh
# A tiled combine3D2D across a Slurm cluster: a job array of C*R tasks, task K running tile K
# of the template, and a merge job that runs once every task has ended, whatever their exit
# (--dependency=afterany). Prints the two job ids, the array's first.
#
#   examples/slurm-tiles.sh 8x8 combine.templ [SBATCH_OPTION...]
#   examples/slurm-tiles.sh --tiles 5,17 8x8 combine.templ [SBATCH_OPTION...]
#
# Each task runs `bldprep-batch -j 1 --tiles CxR --tile $SLURM_ARRAY_TASK_ID TEMPLATE`; the tasks
# that start first read the sources once and write every tile's share beside OUTPUT_FILE, the
# others wait for them. The merge job first looks for every tile's part: when one is missing it
# names each tile that failed or did not end and prints the command that resubmits just those
# tiles and a new merge (the second form above), and fails; otherwise it runs
# `bldprep-batch -j 1 --tiles CxR --merge TEMPLATE`, which writes OUTPUT_FILE and TEMPLATE.log.
#
# Run it in the folder the template's relative paths start from: the jobs work there.
# OUTPUT_FILE's folder and the sources must be on a file system that every node shares, and
# bldprep-batch must be on the search path of the jobs (sbatch passes this shell's PATH on).
# Every job's output file goes into one folder, $BLDPREP_SLURM_LOGS (default slurm-logs), as
# tile-ARRAYID_K.out and merge-JOBID.out. The jobs go to $BLDPREP_PARTITION when it is set,
# otherwise to the cluster's default partition. Further arguments go to every sbatch call
# (--time, --account, ...).
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
set -eu

# A word quoted for the shell.
quote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# Started by Slurm: one task of the array, or the merge (TILES TEMPLATE SBATCH_OPTION...).
case ${1:-} in
    --tile)
        exec bldprep-batch -j 1 --tiles "$2" --tile "${SLURM_ARRAY_TASK_ID:?not a task of a job array}" "$3"
        ;;
    --merge)
        tiles=$2
        templ=$3
        shift 3
        # OUTPUT_FILE as the template sets it; without it the merge itself names what is wrong.
        output=$(sed -n 's/^PARAM_[0-9]*:[[:space:]]*OUTPUT_FILE[[:space:]]*"\(.*\)"[[:space:]]*$/\1/p' "$templ" |
            tail -n 1)
        count=$((${tiles%x*} * ${tiles#*x}))
        redo=""
        if [ -n "$output" ]; then
            k=0
            while [ "$k" -lt "$count" ]; do
                part="$output.tile-$k-of-$tiles.gpkg"
                log="$templ.tile-$k-of-$tiles.log"
                if [ ! -f "$part" ]; then
                    if [ -f "$log" ] && grep -q 'ERROR' "$log"; then
                        echo "slurm-tiles.sh: tile $k of $tiles failed (see $log)" >&2
                    else
                        echo "slurm-tiles.sh: tile $k of $tiles did not end: no part at $part" >&2
                    fi
                    redo="$redo${redo:+,}$k"
                fi
                k=$((k + 1))
            done
        fi
        if [ -n "$redo" ]; then
            command="cd $(quote "${SLURM_SUBMIT_DIR:-$PWD}") && $(quote "${BLDPREP_SLURM_SCRIPT:-$0}") --tiles $redo $tiles $(quote "$templ")"
            for option in "$@"; do
                command="$command $(quote "$option")"
            done
            echo "slurm-tiles.sh: no merge; once the reason is mended, resubmit just those tiles and a new merge with:" >&2
            echo "  $command" >&2
            exit 1
        fi
        exec bldprep-batch -j 1 --tiles "$tiles" --merge "$templ"
        ;;
esac

usage="usage: slurm-tiles.sh [--tiles K,L,...] CxR TEMPLATE [SBATCH_OPTION...]"
only=""
if [ "${1:-}" = --tiles ]; then
    only=${2:?$usage}
    shift 2
    case $only in
        '' | *[!0-9,]* | ,* | *, | *,,*) echo "slurm-tiles.sh: --tiles wants tile numbers such as 5,17, not $only" >&2; exit 2 ;;
    esac
fi
tiles=${1:?$usage}
templ=${2:?$usage}
shift 2
columns=${tiles%x*}
rows=${tiles#*x}
for n in "$columns" "$rows"; do
    case $n in
        '' | *[!0-9]*) echo "slurm-tiles.sh: $tiles is not COLUMNSxROWS" >&2; exit 2 ;;
    esac
done
count=$((columns * rows))
[ "$count" -ge 1 ] || { echo "slurm-tiles.sh: $tiles has no tiles" >&2; exit 2; }
[ -f "$templ" ] || { echo "slurm-tiles.sh: no template $templ" >&2; exit 2; }
for k in $(echo "$only" | tr ',' ' '); do
    [ "$k" -lt "$count" ] || { echo "slurm-tiles.sh: $tiles has no tile $k (0 to $((count - 1)))" >&2; exit 2; }
done
command -v bldprep-batch >/dev/null ||
    { echo "slurm-tiles.sh: bldprep-batch is not on the PATH, where the jobs look for it" >&2; exit 2; }
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
logs=${BLDPREP_SLURM_LOGS:-slurm-logs}
mkdir -p "$logs"
# A partition's name holds no space: the option is one word, or none.
# shellcheck disable=SC2086
partition=${BLDPREP_PARTITION:+--partition=$BLDPREP_PARTITION}

# The merge job is told the options given here, for the command that resubmits tiles.
export BLDPREP_SLURM_SCRIPT="$self"
array=$(sbatch --parsable --job-name=bldprep-tile --output="$logs/tile-%A_%a.out" --array="${only:-0-$((count - 1))}" \
    $partition "$@" "$self" --tile "$tiles" "$templ")
array=${array%%;*}
merge=$(sbatch --parsable --job-name=bldprep-merge --output="$logs/merge-%j.out" --dependency=afterany:"$array" \
    $partition "$@" "$self" --merge "$tiles" "$templ" "$@")
echo "$array ${merge%%;*}"
