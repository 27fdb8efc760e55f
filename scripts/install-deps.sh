#!/bin/sh
# Installs the build, test and run-time dependencies from Debian's packages.
# Idempotent: when everything is already present it does nothing and prints nothing.
set -eu

# Further package names on the command line are installed too (make fuzz asks for clang, the
# QGIS targets for qgis, python3-qgis, xvfb and xauth: too large for every build).
# man-db and groff-base render the manual pages (their tests, and man bldprep after
# installing); dpkg-dev names the package's library dependencies; lintian checks the package.
# bc does the benchmarks' arithmetic.
PACKAGES="g++ make cmake pkg-config libgdal-dev libboost-dev libsqlite3-dev gdal-bin imagemagick libgtest-dev time parallel python3 clang-format man-db groff-base dpkg-dev lintian strace bc $*"

missing=""
for pkg in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO=sudo
    else
        echo "install-deps: missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
else
    SUDO=""
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
