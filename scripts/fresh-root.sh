#!/bin/bash
# A throw-away Debian root file system with a copy of a checkout in it, for trying the
# checkout as it would behave on a freshly installed machine.
#
# Usage: scripts/fresh-root.sh [-p PACKAGE]... [-C CHECKOUT] [-m MIRROR] [-t SECONDS] SUITE COMMAND
#
#   SUITE     bookworm or trixie.
#   COMMAND   one shell command line, run by /bin/sh as root inside the root file system, in the
#             clone of the checkout (at /root/<name of the checkout's folder>). Its exit status
#             is this script's; 2 means this script itself could not set the root up.
#   -p PKG    a package to install beside Debian's priority "important" ones (repeatable;
#             a comma-separated list works too). Nothing else is installed.
#   -C DIR    the checkout to clone (default: the one this script belongs to). The clone is of
#             its HEAD plus its uncommitted changes and untracked, not ignored, files, so that
#             what is tried is what is in the folder; the clone's origin is the checkout.
#   -m URL    the Debian mirror (default: the one apt uses on this machine, read from
#             /etc/apt/sources.list and /etc/apt/sources.list.d/).
#   -t SECS   bounds the making of the root and the command together: past it the command is
#             ended (status 124) and everything removed as after a failure.
#
# Environment:
#   FRESH_APT_CACHE=DIR   keep the downloaded .deb files in DIR/SUITE and use them on the next
#                         run (optional: without it every package is downloaded each time).
#   FRESH_TMP=DIR         where the root file system is made (default: /var/tmp); it needs about
#                         3 GB for a C++ tool chain and its libraries.
#
# Root only (mmdebstrap makes device nodes, the script mounts /proc, /sys, /dev/pts and
# /dev/shm inside). Every mount is undone and the whole root removed afterwards: after success,
# failure, Ctrl-C or a TERM; processes still running inside are ended first. The machine's
# network and DNS are shared with the root (apt inside downloads from the same mirror).
set -eu

me=fresh-root
usage() {
    sed -n '4,16p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
die() {
    echo "$me: $*" >&2
    exit 2
}

packages=""
checkout=$(cd "$(dirname "$0")/.." && pwd)
mirror=""
limit=""
while getopts p:C:m:t:h opt; do
    case $opt in
        t) limit=$OPTARG ;;
        p) packages="$packages,$OPTARG" ;;
        C) checkout=$(cd "$OPTARG" && pwd) ;;
        m) mirror=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || usage
suite=$1
command=$2
case $suite in
    bookworm | trixie) ;;
    *) die "unknown suite '$suite' (bookworm or trixie)" ;;
esac
case $limit in
    "" | *[!0-9]* | 0) [ -z "$limit" ] || die "-t wants a whole number of seconds, not '$limit'" ;;
esac
deadline=$(($(date +%s) + ${limit:-999999999}))
# The seconds left of the limit, at least 1.
left() {
    local n=$((deadline - $(date +%s)))
    echo $((n > 0 ? n : 1))
}
[ "$(id -u)" -eq 0 ] || die "run as root (it makes a root file system and mounts inside it)"
command -v mmdebstrap >/dev/null || die "mmdebstrap is not installed (apt-get install mmdebstrap)"
git -C "$checkout" rev-parse --git-dir >/dev/null 2>&1 || die "$checkout is not a git checkout"

# The first Debian archive in apt's sources: an entry whose suites name a Debian release,
# not its security archive (which lives at its own address).
find_mirror() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        case $f in
            *.sources)
                # deb822: paragraphs of "Key: value" lines.
                awk 'BEGIN { RS = ""; FS = "\n" }
                     {
                         uri = ""; suites = ""; types = ""
                         for (i = 1; i <= NF; i++) {
                             if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
                             if ($i ~ /^Suites:/) { suites = $i }
                             if ($i ~ /^Types:/) { types = $i }
                         }
                         if (types ~ /[ \t]deb([ \t]|$)/ && suites ~ /[ \t](bookworm|trixie|forky|sid|stable|testing|unstable)([ \t]|$)/) print uri
                     }' "$f"
                ;;
            *)
                awk '$1 == "deb" {
                         i = 2
                         if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                         if ($(i + 1) ~ /^(bookworm|trixie|forky|sid|stable|testing|unstable)$/) print $i
                     }' "$f"
                ;;
        esac
    done | head -1
}
[ -n "$mirror" ] || mirror=$(find_mirror)
[ -n "$mirror" ] || die "no Debian archive found in /etc/apt/sources.list*; give one with -m"

work=$(mktemp -d "${FRESH_TMP:-/var/tmp}/bldprep_fresh.XXXXXX")
root=$work/root
name=$(basename "$checkout")

# Mount points under the work folder, deepest first.
mounts_below() {
    awk -v w="$work" '{ if ($5 == w || index($5, w "/") == 1) print $5 }' /proc/self/mountinfo | sort -r
}
cleanup() {
    local status=$? pid left n
    trap - EXIT INT TERM HUP
    set +e
    # Processes whose root is the throw-away root (a test still running after a TERM).
    for n in 1 2 3; do
        left=""
        for pid in /proc/[0-9]*; do
            [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && left="$left ${pid#/proc/}"
        done
        [ -z "$left" ] && break
        # shellcheck disable=SC2086
        if [ $n -lt 3 ]; then kill -TERM $left 2>/dev/null; else kill -KILL $left 2>/dev/null; fi
        sleep 1
    done
    for n in 1 2 3; do
        left=$(mounts_below)
        [ -z "$left" ] && break
        for m in $left; do
            umount "$m" 2>/dev/null || [ "$n" -lt 3 ] || umount -l "$m"
        done
    done
    if [ -n "$(mounts_below)" ]; then
        echo "$me: mounts left under $work, not removing it:" >&2
        mounts_below >&2
        exit 2
    fi
    rm -rf --one-file-system "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

cache_opts=()
if [ -n "${FRESH_APT_CACHE:-}" ]; then
    cache=$FRESH_APT_CACHE/$suite
    mkdir -p "$cache"
    # mmdebstrap takes the .deb files it finds in the root's archive folder and leaves what it
    # downloads there; the archive folder is the cache itself, unmounted before its clean-up.
    cache_opts=(--skip=essential/unlink
        --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" && mount --bind '$cache' \"\$1/var/cache/apt/archives\""
        --customize-hook="umount \"\$1/var/cache/apt/archives\"")
fi

echo "$me: $suite from $mirror (important${packages:+ +${packages#,}}) in $root"
# The package lists are kept, as on an installed machine, where apt-get install works at once.
if ! timeout --kill-after=30 "$(left)" mmdebstrap --variant=important --mode=root --format=directory --skip=cleanup/apt/lists \
    ${packages:+--include="${packages#,}"} "${cache_opts[@]}" \
    "$suite" "$root" "deb $mirror $suite main" >"$work/mmdebstrap.log" 2>&1; then
    tail -30 "$work/mmdebstrap.log" >&2
    die "mmdebstrap failed"
fi

# The clone: HEAD, then the uncommitted changes and the untracked files on top.
git clone -q --no-hardlinks "$checkout" "$root/root/$name" || die "could not clone $checkout"
git -C "$checkout" diff --binary HEAD >"$work/changes.diff"
if [ -s "$work/changes.diff" ]; then
    git -C "$root/root/$name" apply --whitespace=nowarn "$work/changes.diff" || die "could not apply the uncommitted changes"
fi
(cd "$checkout" && git ls-files -z --others --exclude-standard | tar --null -T - -cf -) | tar -C "$root/root/$name" -xf -
echo "$me: cloned $(git -C "$checkout" rev-parse --short HEAD)$([ -s "$work/changes.diff" ] && echo ' with uncommitted changes')"

mount -t proc proc "$root/proc"
mount -t sysfs -o ro sysfs "$root/sys"
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
if [ -n "${FRESH_APT_CACHE:-}" ]; then
    mount --bind "$cache" "$root/var/cache/apt/archives"
fi

# In the background, so that a signal to this script runs its clean-up at once rather than
# after the command; with INT and QUIT at their defaults, which the shell would ignore there.
timeout --kill-after=30 "$(left)" env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin env --default-signal=INT,QUIT chroot "$root" /bin/sh -c "cd \"/root/$name\" && $command" </dev/null &
status=0
wait $! || status=$?
[ $status -ne 124 ] || echo "$me: the time limit of $limit s was reached" >&2
exit $status
