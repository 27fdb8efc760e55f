"""Run by QGIS itself (qgis --code) under Xvfb: opens the fixRaster dialog of the bldprep
provider on the example raster, takes a picture of it with the tool's defaults, sets the
README's example values, runs it, takes a picture of its log, and ends QGIS. Arguments come
through the environment: BLDPREP_SHOTS (the pictures' folder), BLDPREP_EXAMPLES (a copy of the
examples' data), BLDPREP_OUT (the outputs' folder)."""

import os
import traceback

import processing
from qgis.core import QgsApplication, QgsProject, QgsRasterLayer
from qgis.PyQt.QtCore import QTimer
from qgis.PyQt.QtWidgets import QApplication
from qgis.utils import iface

SHOTS = os.environ["BLDPREP_SHOTS"]
DATA = os.environ["BLDPREP_EXAMPLES"]
OUT = os.environ["BLDPREP_OUT"]
state = {}


def wait_then(milliseconds, action):
    QTimer.singleShot(milliseconds, lambda: guarded(action))


def guarded(action):
    try:
        action()
    except Exception:  # the picture script must end QGIS whatever happens
        with open(os.path.join(SHOTS, "error.txt"), "w") as f:
            f.write(traceback.format_exc())
        QgsApplication.exit(1)


def grab(widget, name):
    QApplication.processEvents()
    if not widget.grab().save(os.path.join(SHOTS, name), "PNG"):
        raise RuntimeError("unable to save " + name)


def open_dialog():
    layer = QgsRasterLayer(os.path.join(DATA, "heights.asc"), "heights", "gdal")
    QgsProject.instance().addMapLayer(layer)
    state["layer"] = layer
    dialog = processing.createAlgorithmDialog("bldprep:fixraster", {
        "SRC_FILE_RASTER": layer.id(),
        "OUTPUT_FILE": os.path.join(OUT, "heights_fixed.tif"),
    })
    dialog.resize(900, 760)
    dialog.show()
    state["dialog"] = dialog
    wait_then(1500, shoot_dialog)


def shoot_dialog():
    grab(state["dialog"], "qgis_fixraster_dialog.png")
    state["dialog"].setParameters({
        "SRC_FILE_RASTER": state["layer"].id(),
        "OUTPUT_FILE": os.path.join(OUT, "heights_fixed.tif"),
        "NODATA_VAL": "-9999",
        "MIN_MAG": "0.5",
        "IMAGE_FILE": os.path.join(OUT, "heights_coverage.png"),
        "IMAGE_LON_LAT_RES": "0.0003",
    })
    state["dialog"].runAlgorithm()
    wait_then(500, wait_for_run)


def wait_for_run(tries=[0]):
    dialog = state["dialog"]
    tries[0] += 1
    if dialog.mainWidget().parent() is not None and not os.path.exists(os.path.join(OUT, "heights_coverage.png")) \
            and tries[0] < 60:
        wait_then(500, wait_for_run)
        return
    wait_then(1500, shoot_log)


def shoot_log():
    dialog = state["dialog"]
    dialog.showLog()
    wait_then(500, lambda: (grab(dialog, "qgis_fixraster_log.png"), QgsApplication.exit(0)))


wait_then(3000, open_dialog)
