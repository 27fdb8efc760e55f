#!/bin/sh
# A Slurm job array over tiles, one template per array task, each run by bldprep-batch so
# that the task's exit code (sacct, sbatch --wait) is the tile's honest status.
#
#   ls tiles/*/run.templ > tiles.list
#   sbatch --wait --array=0-$(( $(wc -l < tiles.list) - 1 )) examples/slurm-array.sh tiles.list
#
# Task i runs the template on line i + 1 of the list, in the template's own folder (-C); its
# log is beside the template, its summary line in the task's output file.
#SBATCH --job-name=bldprep-tiles
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
set -eu

list=${1:?usage: sbatch --array=0-N slurm-array.sh TEMPLATE_LIST}
task=${SLURM_ARRAY_TASK_ID:?not started as a task of a Slurm job array}
templ=$(sed -n "$((task + 1))p" "$list")
if [ -z "$templ" ]; then
    echo "slurm-array.sh: no template on line $((task + 1)) of $list" >&2
    exit 2
fi
exec bldprep-batch -j 1 -C "$templ"
