#!/bin/sh
# The README's promise tried as a new user would: in a throw-away Debian SUITE root with only
# the priority "important" packages, a clone of this checkout, then the README's first block
# of commands (its prerequisites line, make demo, make test), nothing else. The clone stands
# for the getting of the source that the README describes. Root only; prints how long each suite took.
# Usage: scripts/fresh-check.sh SUITE...   (bookworm, trixie)
# FRESH_LIMIT (seconds, default 1800) bounds each suite; FRESH_APT_CACHE is handed to
# fresh-root.sh (a folder for the downloaded packages, optional).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: fresh-check.sh SUITE... (bookworm, trixie)" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-check: run as root (it makes root file systems with mmdebstrap)" >&2
    exit 1
fi
"$root/scripts/install-deps.sh" mmdebstrap

# The first sh block of the README, comments dropped, the getting of the source left out.
commands=$(awk '/^```sh$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' "$root/README.md" |
    sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d' | grep -v -E '^(git clone|cd) ')
case $commands in
    *"apt-get install"*"make demo"*"make test"*) ;;
    *)
        echo "fresh-check: the README's first block no longer reads prerequisites, make demo, make test:" >&2
        echo "$commands" >&2
        exit 1
        ;;
esac
line=$(echo "$commands" | awk '{ printf "%s%s", sep, $0; sep = " && " }')

for suite in "$@"; do
    echo "fresh-check: $suite: $line"
    start=$(date +%s)
    status=0
    "$root/scripts/fresh-root.sh" -t "${FRESH_LIMIT:-1800}" -C "$root" "$suite" "set -x && $line" || status=$?
    took=$(($(date +%s) - start))
    if [ $status -ne 0 ]; then
        echo "fresh-check: $suite: FAILED (status $status) after ${took} s" >&2
        exit 1
    fi
    echo "fresh-check: $suite: passed in ${took} s"
done
