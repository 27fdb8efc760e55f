#!/bin/sh
# The QGIS plugin in a headless QGIS (make qgis-check): every algorithm against plain bldprep
# runs, failures, a cancelled run and qgis_process. QGIS's settings go to a throw-away home, so
# that neither the user's profile nor other runs on the machine are touched.
set -eu

build=$(cd "$1" && pwd)
shift
source=$(cd "$(dirname "$0")/.." && pwd)
home=$(mktemp -d "${TMPDIR:-/tmp}/bldprep-qgis-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
chmod 700 "$home"

HOME=$home XDG_RUNTIME_DIR=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
QT_QPA_PLATFORM=offscreen PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 "$source/tests/qgis/qgis_check.py" "$build" "$source" "$@"
