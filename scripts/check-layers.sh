#!/bin/sh
# Fails on an include that runs from a folder of src/ to a higher one (docs/ARCHITECTURE.md has
# the order). Folders on one line are side by side and include neither each other nor upward.
# Run by ctest (layering_check); takes well under a second.
set -eu
cd "${1:-$(dirname "$0")/..}"

# Highest first.
LAYERS='app
batch
tiles
process
raster vector
picture
output
template
run
support'

rank() {
    printf '%s\n' "$LAYERS" | awk -v f="$1" '{ for (i = 1; i <= NF; ++i) if ($i == f) { print NR; exit } }'
}

status=0
for file in $(find src -name '*.h' -o -name '*.cpp' | sort); do
    from=$(printf '%s\n' "$file" | cut -d/ -f2)
    fromRank=$(rank "$from")
    if [ -z "$fromRank" ]; then
        echo "check-layers: $file: the folder $from has no place in the layer order"
        status=1
        continue
    fi
    for target in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        case "$target" in
        */*) ;;
        *)
            echo "check-layers: $file includes \"$target\", which names no folder"
            status=1
            continue
            ;;
        esac
        to=$(printf '%s\n' "$target" | cut -d/ -f1)
        [ "$to" = "$from" ] && continue
        toRank=$(rank "$to")
        if [ -z "$toRank" ]; then
            echo "check-layers: $file includes \"$target\", outside the folders of src/"
            status=1
        elif [ "$toRank" -le "$fromRank" ]; then
            echo "check-layers: $file includes \"$target\": $to is not below $from"
            status=1
        fi
    done
done
exit $status
