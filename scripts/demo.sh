#!/bin/sh
# Runs every bundled example template from examples/ and lists the files the runs wrote.
# bldprep ends every run with status 1, so a run counts as failed when it prints an error.
set -eu

exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$(dirname "$0")/../examples"
mkdir -p out

failed=0
for templ in *.templ; do
    echo "==== $templ"
    log="out/${templ%.templ}.log"
    "$exe" -templ "$templ" >"$log" 2>&1 || true
    cat "$log"
    if grep -q '^ERROR' "$log"; then
        echo "demo: $templ reported an error" >&2
        failed=1
    fi
done

echo "==== files written under examples/out:"
find out -type f ! -name '*.log' | sort
exit $failed
