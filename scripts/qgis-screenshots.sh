#!/bin/sh
# The README's pictures of the QGIS plugin (make qgis-screenshots): QGIS started under Xvfb with
# the plugin from the build, in a throw-away profile; the fixRaster dialog and its log after a
# run of the example raster go to docs/pictures.
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/bldprep-qgis-shots.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
chmod 700 "$work"
profile=$work/home/.local/share/QGIS/QGIS3/profiles/default/QGIS
mkdir -p "$profile" "$work/shots" "$work/out"
cp -r "$source/examples/data" "$work/data"
# The plugin enabled, and the tips and news that a new profile shows kept away.
cat >"$profile/QGIS3.ini" <<INI
[PythonPlugins]
bldprep=true
[Processing]
Configuration\\BLDPREP_FOLDER=$build
[qgis]
showTips=false
checkVersion=false
allowVersionCheck=false
INI

HOME=$work/home XDG_RUNTIME_DIR=$work PYTHONDONTWRITEBYTECODE=1 QGIS_PLUGINPATH=$build/qgis \
BLDPREP_SHOTS=$work/shots BLDPREP_EXAMPLES=$work/data BLDPREP_OUT=$work/out \
    xvfb-run -a -s "-screen 0 1280x1024x24" \
    qgis --nologo --noversioncheck --code "$source/scripts/qgis_screenshots.py" >"$work/qgis.log" 2>&1 || true

if [ -f "$work/shots/error.txt" ] || [ ! -f "$work/shots/qgis_fixraster_log.png" ]; then
    cat "$work/shots/error.txt" "$work/qgis.log" 2>/dev/null | tail -40 >&2
    echo "qgis-screenshots: no pictures were taken" >&2
    exit 1
fi
for shot in qgis_fixraster_dialog.png qgis_fixraster_log.png; do
    # Fewer colours keep the pictures small; -strip leaves no date in them.
    convert "$work/shots/$shot" -strip -colors 64 "$source/docs/pictures/$shot"
done
ls -l "$source/docs/pictures/qgis_fixraster_dialog.png" "$source/docs/pictures/qgis_fixraster_log.png"
