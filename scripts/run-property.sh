#!/bin/sh
# Runs the raster property tests of the build in DIR over many more generated rasters than
# make test does, with a new seed each time (printed, so that a failure can be repeated with
# BLDPREP_PROPERTY_SEED). Usage: run-property.sh DIR SECONDS   (about 40 rasters per second)
set -eu

dir=$(cd "$1" && pwd)
seconds=$2
seed=${BLDPREP_PROPERTY_SEED:-$(date +%s)}
count=$((seconds * 40))
echo "property: $count generated rasters, seed $seed"
if ! BLDPREP_PROPERTY_RASTERS=$count BLDPREP_PROPERTY_SEED=$seed "$dir/tests/raster_property_test" \
    >"$dir/property.log" 2>&1; then
    grep -v '^\[ \|^seed' "$dir/property.log" | tail -n 40
    echo "property: FAILED with seed $seed (log in $dir/property.log)" >&2
    exit 1
fi
echo "property: every raster matched its reference"
