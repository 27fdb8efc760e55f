#!/bin/sh
# Runs COMMAND (a shell command line) in a throw-away Debian SUITE (a root file system made by
# mmdebstrap from the Debian mirror that apt uses here), as root in a clone of this checkout's
# HEAD at /root/bldprep: what is not committed is not there.
# mmdebstrap mounts /proc, /sys and /dev for the command and undoes them; the root file system
# lives in a private folder that is removed at the end, after a failure or a timeout too (and
# any mount left below it undone first). Root only.
# Usage: scripts/debian-root.sh SUITE SECONDS COMMAND
#   SECONDS bounds the whole: making the root file system, the clone and COMMAND.
set -eu

if [ $# -ne 3 ]; then
    echo "usage: scripts/debian-root.sh SUITE SECONDS COMMAND" >&2
    exit 2
fi
suite=$1
seconds=$2
command=$3
source=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "debian-root: run as root (mmdebstrap makes the root file system with chroot and mounts)" >&2
    exit 1
fi
"$source/scripts/install-deps.sh" mmdebstrap git

# The first Debian archive of apt's sources (deb822 or one-line form), without its security suites.
mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ { uri = $2 } /^Suites:/ && uri != "" && $0 !~ /-security/ { print uri; exit }')
if [ -z "$mirror" ]; then
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" && $0 !~ /-security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }')
fi
[ -n "$mirror" ] || { echo "debian-root: no Debian mirror in apt's sources" >&2; exit 1; }

work=$(mktemp -d /var/tmp/bldprep-root.XXXXXX)
cleanup() {
    # Innermost first; lazily, so that a mount still busy goes as soon as it is free.
    findmnt -rn -o TARGET | grep -F "$work/" | sort -r | while read -r target; do
        umount -l "$target" || echo "debian-root: could not unmount $target" >&2
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

git clone -q --no-hardlinks "$source" "$work/bldprep"
printf 'set -eu\ncd /root/bldprep\n%s\n' "$command" >"$work/command.sh"
# mmdebstrap keeps its root file system in TMPDIR, which is removed with $work.
mkdir "$work/tmp"
echo "debian-root: Debian $suite from $mirror; running: $command"
TMPDIR=$work/tmp timeout --kill-after=30 "$seconds" mmdebstrap --quiet --mode=root --variant=apt \
    --include=ca-certificates,make,sudo \
    --customize-hook="copy-in $work/bldprep $work/command.sh /root" \
    --customize-hook='chroot "$1" sh /root/command.sh' \
    "$suite" /dev/null "$mirror"
