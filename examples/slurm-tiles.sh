#!/bin/sh
# A tiled combine3D2D across a Slurm cluster: a job array of C*R tasks, task K running tile K
# of the template, and a merge job that starts only once every task has succeeded
# (--dependency=afterok). Prints the two job ids, the array's first.
#
#   examples/slurm-tiles.sh 8x8 combine.templ [SBATCH_OPTION...]
#
# Each task runs `bldprep-batch -j 1 --tiles CxR --tile $SLURM_ARRAY_TASK_ID TEMPLATE`; the first
# task to start reads the sources once and writes every tile's share beside OUTPUT_FILE, the
# others wait for it. The merge job runs `bldprep-batch -j 1 --tiles CxR --merge TEMPLATE`, which
# writes OUTPUT_FILE and TEMPLATE.log. OUTPUT_FILE's folder and the sources must be on a file
# system that every node shares; bldprep-batch must be on the search path of the jobs.
# Further arguments go to both sbatch calls (a partition, --time, ...).
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
set -eu

# Started by Slurm: one task of the array, or the merge.
case ${1:-} in
    --tile)
        exec bldprep-batch -j 1 --tiles "$2" --tile "${SLURM_ARRAY_TASK_ID:?not a task of a job array}" "$3"
        ;;
    --merge)
        exec bldprep-batch -j 1 --tiles "$2" --merge "$3"
        ;;
esac

usage="usage: slurm-tiles.sh CxR TEMPLATE [SBATCH_OPTION...]"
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
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

array=$(sbatch --parsable --job-name=bldprep-tile --output=slurm-tile-%A_%a.out --array=0-$((count - 1)) "$@" \
    "$self" --tile "$tiles" "$templ")
array=${array%%;*}
merge=$(sbatch --parsable --job-name=bldprep-merge --output=slurm-merge-%j.out --dependency=afterok:"$array" "$@" \
    "$self" --merge "$tiles" "$templ")
echo "$array ${merge%%;*}"
