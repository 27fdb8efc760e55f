"""make qgis-check: the plugin loaded from the build into a headless QGIS. Every algorithm runs
through processing.run on the examples' data and is compared with a plain bldprep run of the
equivalent template (the same report, counters, output pixels or features and pictures); then
each number parameter's dialog widgets given a table of typed values, the dialog's defaults and
required fields, a layer that is no file, hostile paths, failing runs, a cancelled run, one run
through qgis_process, and the plugin of the Debian package in the Plugin Manager.

Usage: qgis_check.py BUILD_DIR SOURCE_DIR   (with QT_QPA_PLATFORM=offscreen and a private HOME)
"""

import fcntl
import glob
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zipfile

BUILD = os.path.abspath(sys.argv.pop(1))
SOURCE = os.path.abspath(sys.argv.pop(1))
sys.dont_write_bytecode = True
sys.path.insert(0, "/usr/share/qgis/python/plugins")
sys.path.insert(0, os.path.join(BUILD, "qgis"))

from osgeo import gdal, ogr  # noqa: E402
from qgis.core import (  # noqa: E402
    Qgis,
    QgsApplication,
    QgsProcessingContext,
    QgsFeatureRequest,
    QgsProcessingException,
    QgsProcessingFeedback,
    QgsProcessingUtils,
    QgsProject,
    QgsRasterLayer,
    QgsVectorLayer,
)

gdal.UseExceptions()
# What QGIS deprecates fails the check where the plugin calls it: a version's change is handled.
warnings.filterwarnings("error", category=DeprecationWarning, module=r"bldprep(\.|$)")
# The tool removes its private files when it is stopped by SIGTERM only from the version that
# does so; until then the check of what a cancel leaves is asked for with this variable.
CHECK_CANCEL_LEFTOVERS = os.environ.get("BLDPREP_CHECK_CANCEL_LEFTOVERS") == "1"
WORK = tempfile.mkdtemp(prefix="bldprep_qgis_check_")
APP = QgsApplication([], True, os.path.join(WORK, "profile"))
APP.initQgis()

from processing.core.Processing import Processing  # noqa: E402

Processing.initialize()
import processing  # noqa: E402
from processing.core.ProcessingConfig import ProcessingConfig  # noqa: E402
from processing.gui.AlgorithmDialog import AlgorithmDialog  # noqa: E402

from qgis.gui import QgsGui, QgsProcessingGui  # noqa: E402
from qgis.PyQt.QtCore import QSettings, QUrl  # noqa: E402
from qgis.PyQt.QtGui import QIcon  # noqa: E402
from qgis.PyQt.QtTest import QTest  # noqa: E402
from qgis.PyQt.QtWidgets import QLineEdit  # noqa: E402

import bldprep  # noqa: E402
from bldprep import functions  # noqa: E402
from bldprep.template import number_from_text  # noqa: E402

print("qgis-check: QGIS", Qgis.version(), file=sys.stderr)
PLUGIN = bldprep.classFactory(None)
PLUGIN.initProcessing()
ProcessingConfig.setSettingValue("BLDPREP_FOLDER", BUILD)

DATA = os.path.join(WORK, "data")
shutil.copytree(os.path.join(SOURCE, "examples", "data"), DATA)

# The report lines that hold the counters, read here independently of the plugin's reader.
PLAIN_COUNTERS = [
    ("Num NODATA values ", "NUM_NODATA"), ("Num values below min clamp ", "NUM_BELOW_CLAMP_MIN"),
    ("Num values above max clamp ", "NUM_ABOVE_CLAMP_MAX"), ("Num values with fabs() below minMag ", "NUM_BELOW_MIN_MAG"),
    ("Num VALID  values ", "NUM_VALID"), ("Num values modified: ", "NUM_MODIFIED"), ("Num DATA values: ", "NUM_DATA"),
    ("NUM 2D POLYGONS USED: ", "NUM_2D_POLYGONS_USED"), ("NUM 2D POLYGONS DISCARDED: ", "NUM_2D_POLYGONS_DISCARDED"),
    ("NUM_UNRECOGNIZED_GEOMETRY: ", "NUM_UNRECOGNIZED_GEOMETRY"), ("NUM_NULL_GEOMETRY: ", "NUM_NULL_GEOMETRY"),
    ("NUM_POLYGON: ", "NUM_POLYGON"), ("MIN_LON = ", "MIN_LON"), ("MAX_LON = ", "MAX_LON"),
    ("MIN_LAT = ", "MIN_LAT"), ("MAX_LAT = ", "MAX_LAT"),
]


def plain_counters(function, lines):
    found = {}
    for line in lines:
        for head, name in PLAIN_COUNTERS:
            if line.startswith(head):
                number = re.search(r"(-?[0-9.e+-]+)(?: \(|$)", line[len(head):].split(": ")[-1]).group(1)
                if name.startswith(("MIN_", "MAX_")) and function != "vectorCvg":
                    continue  # the extent that fixVector prints with VERBOSE is no counter of its
                if function == "mbRasterCvg":
                    name += "_2" if name + "_1" in found else "_1"
                found[name] = float(number) if function == "vectorCvg" else int(number)
    return found


# The kinds of widget that the algorithm dialog, the batch dialog and the model designer build
# (QGIS 3.36 moved them from QgsProcessingGui.WidgetType to Qgis.ProcessingMode).
if hasattr(Qgis, "ProcessingMode"):
    WIDGET_TYPES = [Qgis.ProcessingMode.Standard, Qgis.ProcessingMode.Batch, Qgis.ProcessingMode.Modeler]
else:
    WIDGET_TYPES = [QgsProcessingGui.Standard, QgsProcessingGui.Batch, QgsProcessingGui.Modeler]


def bldprep_algorithms():
    return [a for a in QgsApplication.processingRegistry().algorithms() if a.provider().id() == "bldprep"]


def tool_listing_defaults():
    """keyword -> number of bldprep's listing of a template that sets nothing."""
    folder = tempfile.mkdtemp(prefix="listing_", dir=WORK)
    lines = run_plain("defaults", "", [], folder, count_only=True)
    found = {}
    for line in lines:
        label, _, value = line.partition(": ")
        keyword = label.split(" (")[0]
        if keyword in functions.DEFAULTS:
            found[keyword] = float(value)
    return found


def quoted(text):
    return '"' + text + '"'


def run_plain(name, function, params, cwd, count_only=False):
    """bldprep -templ over the template of `params` (keyword, value text); its report lines.
    With count_only, a template that sets nothing."""
    path = os.path.join(cwd, name + ".templ")
    lines = ["FORMAT: 1_0", "NUM_PARAM: {}".format(len(params) + 2),
             'PARAM_0: NAME "QGIS {}"'.format(function), 'PARAM_1: FUNCTION "{}"'.format(function)]
    lines += ["PARAM_{}: {} {}".format(i + 2, k, v) for i, (k, v) in enumerate(params)]
    if count_only:
        lines = ["FORMAT: 1_0", "NUM_PARAM: 0"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    run = subprocess.run([os.path.join(BUILD, "bldprep"), "-templ", path], cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=False)
    return run.stdout.decode().split("\n")


# The run's own folder under QGIS's temporary folder, where its private PPM lies.
RUN_FOLDER = re.compile(re.escape(QgsProcessingUtils.tempFolder()) + r"/bldprep_[^/ ]+")


def report_of(lines, substitutions):
    """The lines after the parameter listing, paths replaced by marks and the clock lines cut."""
    start = next(i for i, line in enumerate(lines) if line.startswith("SEED: ")) + 1
    out = []
    for line in lines[start:]:
        if re.search(r" : Completed ANALYSIS\.$|^Elapsed time = |^SEED GENERATED FROM", line):
            continue
        for text, mark in substitutions:
            line = line.replace(text, mark) if isinstance(text, str) else text.sub(mark, line)
        out.append(line)
    return out


def raster_content(path):
    ds = gdal.Open(path)
    bands = [ds.GetRasterBand(i + 1) for i in range(ds.RasterCount)]
    return (ds.RasterXSize, ds.RasterYSize, ds.GetGeoTransform(), ds.GetProjection(),
            [b.GetNoDataValue() for b in bands], [b.DataType for b in bands], [b.ReadRaster() for b in bands])


def picture_pixels(path):
    content = raster_content(path)
    return content[:2] + (content[6],)


def vector_content(path):
    ds = ogr.Open(path)
    layer = ds.GetLayer(0)
    defn = layer.GetLayerDefn()
    fields = [defn.GetFieldDefn(i).GetName() for i in range(defn.GetFieldCount())]
    features = [(f.GetGeometryRef().ExportToIsoWkt(), [f.GetField(i) for i in range(len(fields))]) for f in layer]
    srs = layer.GetSpatialRef()
    return ds.GetDriver().GetName(), layer.GetName(), fields, srs.ExportToWkt() if srs else None, features


class Cancelling(QgsProcessingFeedback):
    """Cancels the run at its first progress record."""

    def __init__(self):
        super().__init__()
        self.progress_seen = []
        self.infos = []
        self.progressChanged.connect(self._on_progress)

    def pushInfo(self, text):
        self.infos.append(text)

    def _on_progress(self, value):
        self.progress_seen.append(value)
        if 0.0 <= value < 100.0:
            self.cancel()


class Recording(QgsProcessingFeedback):
    def __init__(self):
        super().__init__()
        self.console = []
        self.progress = []
        self.lines_before_the_end = 0  # the log lines that came while the run went on
        self.pushConsoleInfo = self._on_line
        self.progressChanged.connect(self.progress.append)

    def _on_line(self, text):
        self.console.append(text)
        if not self.progress or self.progress[-1] < 100.0:
            self.lines_before_the_end += 1


class fixed_images_lock:
    """The machine-wide lock that the tool's tests hold while mbRasterCvg writes its fixed images."""

    def __enter__(self):
        self.fd = os.open("/tmp/bldprep_tmp_images.lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                          0o666)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *args):
        os.close(self.fd)


def read_text(path):
    with open(path) as f:
        return f.read()


def processes_naming(text):
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                if text.encode() in f.read():
                    found.append(cmdline)
        except OSError:
            pass
    return found


class AlgorithmsAgainstPlainRuns(unittest.TestCase):
    """Each algorithm on the example's data, beside bldprep on the equivalent template."""

    def compare(self, algorithm, function, qgis_params, plain_params, outputs, tmp_image=True):
        """"{data}" and "{out}" in the parameters stand for a fresh copy of the examples' data and
        the output folder, one of each for the plugin and for the plain run: QGIS writes a
        raster's statistics beside it (.aux.xml) when it opens it, which the tool then reports."""
        q = tempfile.mkdtemp(prefix="q_", dir=WORK)
        p = tempfile.mkdtemp(prefix="p_", dir=WORK)
        for folder in (q, p):
            shutil.copytree(DATA, os.path.join(folder, "data"))
        params = {k: (v.format(out=q, data=q + "/data") if isinstance(v, str) else v) for k, v in qgis_params.items()}
        feedback = Recording()
        results = processing.run("bldprep:" + algorithm, params, feedback=feedback)
        plain_ppm = os.path.join(p, "coverage.ppm")
        if tmp_image:
            plain_params = plain_params + [("TMP_IMAGE_FILE", quoted(plain_ppm))]
        plain = run_plain(algorithm, function, [(k, v.format(out=p, data=p + "/data")) for k, v in plain_params], p)
        first = functions.first_output(functions.PARAMETERS[function])
        self.assertEqual(results["LOG"], results[first] + ".log")
        with open(results["LOG"]) as f:
            log = f.read().split("\n")
        self.assertEqual(report_of(log, [(RUN_FOLDER, "<RUN>"), (q, "<OUT>")]),
                         report_of(plain, [(plain_ppm, "<RUN>/coverage.ppm"), (p, "<OUT>")]))
        # The log streamed line by line into the feedback, and the progress bar moved to its end.
        self.assertEqual([line for line in feedback.console if line], [line for line in log if line])
        self.assertEqual(feedback.progress[-1], 100.0)
        counters = {k: v for k, v in results.items() if k.startswith(("NUM_", "MIN_", "MAX_"))}
        self.assertTrue(counters)
        self.assertEqual(counters, plain_counters(function, plain))
        for key, kind in outputs:
            mine = results[key]
            self.assertEqual(os.path.dirname(mine), q)
            theirs = os.path.join(p, os.path.basename(mine))
            with self.subTest(key):
                if kind == "raster":
                    self.assertEqual(raster_content(mine), raster_content(theirs))
                elif kind == "vector":
                    self.assertEqual(vector_content(mine), vector_content(theirs))
                else:
                    self.assertEqual(picture_pixels(mine), picture_pixels(theirs))
        return results, feedback

    def test_fixraster(self):
        results, feedback = self.compare(
            "fixraster", "fixRaster",
            {"SRC_FILE_RASTER": "{data}/heights.asc", "OUTPUT_FILE": "{out}/fixed.tif", "NODATA_VAL": -9999,
             "MIN_MAG": 0.5, "IMAGE_FILE": "{out}/coverage.png", "IMAGE_LON_LAT_RES": 0.0003},
            [("SRC_FILE_RASTER", quoted("{data}/heights.asc")), ("OUTPUT_FILE", quoted("{out}/fixed.tif")),
             ("NODATA_VAL", "-9999.0"), ("CLAMP_MIN", "-100.0"), ("CLAMP_MAX", "5000.0"), ("MIN_MAG", "0.5"),
             ("IMAGE_FILE", quoted("{out}/coverage.png")), ("IMAGE_LON_LAT_RES", "0.0003"), ("VERBOSE", "0")],
            [("OUTPUT_FILE", "raster"), ("IMAGE_FILE", "picture")])
        self.assertEqual(results["NUM_NODATA"], 42)  # the README's figures
        self.assertEqual(results["NUM_MODIFIED"], 227)

    def test_mbrastercvg(self):
        with fixed_images_lock():
            self._mbrastercvg()

    def _mbrastercvg(self):
        self.compare(
            "mbrastercvg", "mbRasterCvg",
            {"SRC_FILE_RASTER": "{data}/heights_3d_2d.vrt", "IMAGE_FILE": "{out}/c3d.png",
             "IMAGE_FILE_2": "{out}/c2d.png", "IMAGE_LON_LAT_RES": 0.0003},
            [("SRC_FILE_RASTER", quoted("{data}/heights_3d_2d.vrt")), ("IMAGE_FILE", quoted("{out}/c3d.png")),
             ("IMAGE_FILE_2", quoted("{out}/c2d.png")), ("IMAGE_LON_LAT_RES", "0.0003"), ("VERBOSE", "0")],
            [("IMAGE_FILE", "picture"), ("IMAGE_FILE_2", "picture")], tmp_image=False)

    def test_combine3d2d(self):
        for ext in ("shp", "gpkg", "fgb"):
            with self.subTest(ext):
                self.compare(
                    "combine3d2d", "combine3D2D",
                    {"SRC_FILE_3D": "{data}/buildings_3d.geojson", "SRC_FILE_2D": "{data}/buildings_2d.geojson",
                     "HEIGHT_FIELD_NAME_3D": "HEIGHT", "HEIGHT_FIELD_NAME_2D": "HEIGHT",
                     "OUTPUT_HEIGHT_FIELD_NAME": "HEIGHT", "OUTPUT_LAYER": "combined",
                     "OUTPUT_FILE": "{out}/combined." + ext},
                    [("SRC_FILE_3D", quoted("{data}/buildings_3d.geojson")),
                     ("HEIGHT_FIELD_NAME_3D", quoted("HEIGHT")),
                     ("SRC_FILE_2D", quoted("{data}/buildings_2d.geojson")),
                     ("HEIGHT_FIELD_NAME_2D", quoted("HEIGHT")), ("OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT")),
                     ("OUTPUT_LAYER", quoted("combined")), ("OUTPUT_FILE", quoted("{out}/combined." + ext))],
                    [("OUTPUT_FILE", "vector")], tmp_image=False)

    def test_fixvector(self):
        self.compare(
            "fixvector", "fixVector",
            {"SRC_FILE_VECTOR": "{data}/footprints_mixed.geojson", "SRC_HEIGHT_FIELD_NAME": "height",
             "OUTPUT_HEIGHT_FIELD_NAME": "HEIGHT", "OUTPUT_LAYER": "buildings", "OUTPUT_FILE": "{out}/fixed.shp",
             "IMAGE_FILE": "{out}/fix.png", "IMAGE_LON_LAT_RES": 0.00005, "VERBOSE": 1},
            [("SRC_FILE_VECTOR", quoted("{data}/footprints_mixed.geojson")),
             ("SRC_HEIGHT_FIELD_NAME", quoted("height")), ("OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT")), ("OUTPUT_LAYER", quoted("buildings")),
             ("OUTPUT_FILE", quoted("{out}/fixed.shp")), ("IMAGE_FILE", quoted("{out}/fix.png")),
             ("IMAGE_LON_LAT_RES", "5e-05"), ("VERBOSE", "1")],
            [("OUTPUT_FILE", "vector"), ("IMAGE_FILE", "picture")])

    def test_vectorcvg(self):
        self.compare(
            "vectorcvg", "vectorCvg",
            {"SRC_FILE_VECTOR": "{data}/footprints_mixed.geojson", "IMAGE_FILE": "{out}/cvg.png",
             "IMAGE_LON_LAT_RES": 0.00005},
            [("SRC_FILE_VECTOR", quoted("{data}/footprints_mixed.geojson")), ("IMAGE_FILE", quoted("{out}/cvg.png")),
             ("IMAGE_LON_LAT_RES", "5e-05")],
            [("IMAGE_FILE", "picture")])


# The wrappers and their widgets, alive until QGIS ends: a wrapper collected before its widget
# (or the other way round) takes QGIS down.
KEPT = []


class Widgets(unittest.TestCase):
    """Each number parameter's widgets, as the algorithm dialog, the batch dialog and the model
    designer build them through QGIS's processing GUI registry: typed values come back as typed."""

    TYPED = {
        "double": ["1e30", "-3.4e38", "1.25e-05", "123456.789012345", "2147483647", "-999999999.5", "0.1", "-0",
                   "1.7976931348623157e308", "-1e300", "4.9e-324"],
        "int": ["2147483647", "-2147483648", "0", "-7", "1000000000"],
    }

    def number_parameters(self):
        for algorithm in bldprep_algorithms():
            for parameter in functions.PARAMETERS[algorithm.FUNCTION]:
                if parameter.kind in self.TYPED:
                    yield algorithm, parameter, algorithm.parameterDefinition(parameter.keyword)

    def test_typed_numbers_come_back_as_typed(self):
        context = QgsProcessingContext()
        registry = QgsGui.processingGuiRegistry()
        seen = 0
        for algorithm, parameter, definition in self.number_parameters():
            limit = functions.LIMITS.get(parameter.keyword, float("inf"))
            for widget_type in WIDGET_TYPES:
                wrapper = registry.createParameterWidgetWrapper(definition, widget_type)
                widget = wrapper.createWrappedWidget(context)
                KEPT.append((wrapper, widget))
                edits = [widget] if isinstance(widget, QLineEdit) else widget.findChildren(QLineEdit)
                self.assertTrue(edits, (algorithm.id(), parameter.keyword, widget))
                for text in self.TYPED[parameter.kind]:
                    if abs(float(text)) > limit:
                        continue
                    with self.subTest(algorithm=algorithm.id(), keyword=parameter.keyword, type=widget_type,
                                      text=text):
                        # Typed into the widget, key by key, as a person does.
                        edits[0].clear()
                        QTest.keyClicks(edits[0], text)
                        value = wrapper.parameterValue()
                        self.assertEqual(number_from_text(parameter.keyword, parameter.kind, value), float(text))
                        ok, message = algorithm.checkParameterValues({parameter.keyword: value}, context)
                        self.assertNotIn(parameter.keyword, message)
                        seen += 1
        self.assertGreater(seen, 100)

    def test_the_widgets_show_the_tools_defaults(self):
        context = QgsProcessingContext()
        registry = QgsGui.processingGuiRegistry()
        listed = tool_listing_defaults()
        for algorithm, parameter, definition in self.number_parameters():
            for widget_type in WIDGET_TYPES:
                with self.subTest(algorithm=algorithm.id(), keyword=parameter.keyword, type=widget_type):
                    wrapper = registry.createParameterWidgetWrapper(definition, widget_type)
                    KEPT.append((wrapper, wrapper.createWrappedWidget(context)))
                    wrapper.setParameterValue(definition.defaultValue(), context)
                    shown = number_from_text(parameter.keyword, parameter.kind, wrapper.parameterValue())
                    self.assertEqual(shown, listed[parameter.keyword])

    def test_a_number_the_tool_would_misread_is_refused_before_the_run(self):
        algorithm = QgsApplication.processingRegistry().algorithmById("bldprep:fixraster")
        context = QgsProcessingContext()
        rows = [
            ("NODATA_VAL", "1e39", "NODATA_VAL must lie between -3.40282347e+38 and 3.40282347e+38, not 1e39"),
            ("CLAMP_MIN", "12abc", "CLAMP_MIN must be a number (as 1e30, -100 or 0.0001), not '12abc'"),
            ("VERBOSE", "1.5", "VERBOSE must be a whole number, not '1.5'"),
            ("VERBOSE", "2147483648", "VERBOSE must lie between -2147483648 and 2147483647, not 2147483648"),
        ]
        for keyword, text, message in rows:
            with self.subTest(keyword=keyword, text=text):
                params = {"SRC_FILE_RASTER": DATA + "/heights.asc", "OUTPUT_FILE": WORK + "/refused.tif",
                          keyword: text}
                self.assertEqual(algorithm.checkParameterValues(params, context), (False, message))
                with self.assertRaises(QgsProcessingException):
                    processing.run("bldprep:fixraster", params)
                self.assertFalse(os.path.exists(WORK + "/refused.tif"))


class Dialog(unittest.TestCase):
    def dialog(self, algorithm_id, values):
        algorithm = QgsApplication.processingRegistry().algorithmById(algorithm_id)
        dialog = AlgorithmDialog(algorithm.create(), parent=None)
        dialog.setParameters(values)
        return dialog

    def test_a_fixraster_run_with_the_dialogs_defaults_writes_the_tools_nodata(self):
        q = tempfile.mkdtemp(prefix="dialog_", dir=WORK)
        dialog = self.dialog("bldprep:fixraster", {"SRC_FILE_RASTER": DATA + "/heights.asc",
                                                   "OUTPUT_FILE": q + "/fixed.tif"})
        params = dialog.createProcessingParameters()
        results = processing.run("bldprep:fixraster", params)
        dataset = gdal.Open(results["OUTPUT_FILE"])
        nodata = dataset.GetRasterBand(1).GetNoDataValue()
        self.assertEqual(nodata, struct.unpack("f", struct.pack("f", 1e30))[0])
        self.assertEqual(sorted(os.listdir(q)), ["fixed.tif", "fixed.tif.log"])

    def test_the_required_fields_are_the_ones_the_tool_requires(self):
        context = QgsProcessingContext()
        for algorithm in bldprep_algorithms():
            for parameter in functions.PARAMETERS[algorithm.FUNCTION]:
                definition = algorithm.parameterDefinition(parameter.keyword)
                with self.subTest(algorithm=algorithm.id(), keyword=parameter.keyword):
                    optional = bool(definition.flags() & definition.FlagOptional)
                    self.assertEqual(optional, not parameter.required)
                    if parameter.required and parameter.kind in ("text", "field"):
                        self.assertFalse(definition.checkValueIsAcceptable("", context))
        log = QgsApplication.processingRegistry().algorithmById("bldprep:fixraster").parameterDefinition("LOG")
        self.assertTrue(log.flags() & log.FlagOptional)

    def test_help_opens_the_readmes_qgis_section_and_tags_find_the_function(self):
        for algorithm in bldprep_algorithms():
            with self.subTest(algorithm.id()):
                url = QUrl(algorithm.helpUrl())
                self.assertEqual(url.fragment(), "qgis")
                self.assertIn("\n## QGIS\n", read_text(url.toLocalFile()))
                self.assertIn(algorithm.FUNCTION, algorithm.tags())

    def test_an_empty_required_text_stops_the_run_before_it_starts(self):
        q = tempfile.mkdtemp(prefix="required_", dir=WORK)
        with self.assertRaises(QgsProcessingException) as caught:
            processing.run("bldprep:fixvector", {
                "SRC_FILE_VECTOR": DATA + "/footprints_mixed.geojson", "OUTPUT_HEIGHT_FIELD_NAME": "",
                "OUTPUT_FILE": q + "/f.gpkg"})
        self.assertIn("OUTPUT_HEIGHT_FIELD_NAME", str(caught.exception))
        self.assertEqual(os.listdir(q), [])


class Log(unittest.TestCase):
    def test_log_goes_where_it_is_asked_and_is_written_whole(self):
        q = tempfile.mkdtemp(prefix="log_", dir=WORK)
        results = processing.run("bldprep:vectorcvg", {
            "SRC_FILE_VECTOR": DATA + "/footprints_mixed.geojson", "IMAGE_FILE": q + "/cvg.png",
            "IMAGE_LON_LAT_RES": "5e-05", "LOG": q + "/report of the run.log"})
        self.assertEqual(results["LOG"], q + "/report of the run.log")
        self.assertEqual(sorted(os.listdir(q)), ["cvg.png", "report of the run.log"])
        self.assertIn("MIN_LON = 2.3501", read_text(results["LOG"]).split("\n"))

    def test_a_failed_run_leaves_its_report_as_log(self):
        q = tempfile.mkdtemp(prefix="failed_log_", dir=WORK)
        with self.assertRaises(QgsProcessingException):
            processing.run("bldprep:fixraster", {"SRC_FILE_RASTER": DATA + "/heights_3d_2d.vrt",
                                                 "OUTPUT_FILE": q + "/two.tif"})
        self.assertEqual(os.listdir(q), ["two.tif.log"])
        self.assertIn("ERROR numRasterBand must be 1", read_text(q + "/two.tif.log"))

    def test_log_over_an_input_or_output_is_refused(self):
        q = tempfile.mkdtemp(prefix="log_over_", dir=WORK)
        shutil.copy(DATA + "/footprints_mixed.geojson", q)
        for log in (q + "/footprints_mixed.geojson", q + "/cvg.png"):
            with self.subTest(log):
                with self.assertRaises(QgsProcessingException) as caught:
                    processing.run("bldprep:vectorcvg", {"SRC_FILE_VECTOR": q + "/footprints_mixed.geojson",
                                                         "IMAGE_FILE": q + "/cvg.png", "LOG": log})
                self.assertIn("LOG: {} is an input or an output of the run".format(log), str(caught.exception))
                self.assertEqual(os.listdir(q), ["footprints_mixed.geojson"])


class Installing(unittest.TestCase):
    def test_make_install_puts_the_plugin_where_qgis_looks(self):
        plugins = QgsApplication.pkgDataPath() + "/python/plugins"  # QGIS's own plugin folder
        rows = [
            ([], "/usr/local/bin/bldprep", plugins + "/bldprep"),
            (["PREFIX=/opt/bldprep"], "/opt/bldprep/bin/bldprep", "/opt/bldprep/share/qgis/python/plugins/bldprep"),
        ]
        for arguments, program, plugin in rows:
            with self.subTest(arguments):
                root = tempfile.mkdtemp(prefix="install_", dir=WORK)
                install = subprocess.run(["make", "-C", SOURCE, "--no-print-directory", "install", "BUILD_DIR=" + BUILD]
                                         + arguments, env=dict(os.environ, DESTDIR=root), stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
                self.assertEqual(install.returncode, 0, install.stdout.decode())
                self.assertTrue(os.access(root + program, os.X_OK))
                self.assertTrue(os.path.isfile(root + plugin + "/metadata.txt"))
                self.assertEqual(len(glob.glob(root + "/**/metadata.txt", recursive=True)), 1)


    def test_the_packaged_plugin_appears_in_the_plugin_manager_with_its_icon(self):
        work = tempfile.mkdtemp(prefix="deb_", dir=WORK)
        pack = subprocess.run(["cpack", "--config", BUILD + "/CPackConfig.cmake", "-G", "DEB", "-B", work],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(pack.returncode, 0, pack.stdout.decode())
        deb = glob.glob(work + "/*.deb")
        self.assertEqual(len(deb), 1)
        subprocess.run(["dpkg-deb", "-x", deb[0], work + "/root"], check=True)
        self.expect_in_the_plugin_manager(work + "/root/usr/share/qgis/python/plugins")

    def test_the_zip_unpacked_in_a_profile_appears_in_the_plugin_manager_with_its_icon(self):
        build = subprocess.run(["cmake", "--build", BUILD, "--target", "qgis-plugin"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        self.assertEqual(build.returncode, 0, build.stdout.decode())
        # What "Install from ZIP" does: the zip's folder unpacked into the profile's plugin folder.
        folder = os.path.join(tempfile.mkdtemp(prefix="zip_", dir=WORK), "profiles/default/python/plugins")
        with zipfile.ZipFile(BUILD + "/bldprep-qgis-plugin.zip") as archive:
            archive.extractall(folder)
        self.expect_in_the_plugin_manager(folder)

    def expect_in_the_plugin_manager(self, folder):
        """The Plugin Manager's entry of the plugin in `folder`, that folder searched first."""
        self.assertTrue(os.path.isfile(folder + "/bldprep/metadata.txt"))
        sys.path.insert(0, os.path.join(os.path.dirname(QgsApplication.pkgDataPath() + "/"), "python"))
        import qgis.utils
        from pyplugin_installer.installer_data import plugins

        qgis.utils.plugin_paths.insert(0, folder)
        try:
            plugins.getAllInstalled()
            found = plugins.localCache["bldprep"]
            self.assertEqual(found["error"], "")
            self.assertEqual(found["library"], folder + "/bldprep")
            self.assertEqual(found["icon"], folder + "/bldprep/icon.svg")
            self.assertFalse(QIcon(found["icon"]).pixmap(32, 32).isNull())
        finally:
            qgis.utils.plugin_paths.remove(folder)


class Translation(unittest.TestCase):
    def test_a_catalogue_made_from_the_i18n_project_translates_the_plugin(self):
        """pylupdate5 over i18n/bldprep.pro, one text of each kind translated, lrelease: the
        plugin speaks it in QGIS's language, and English again once the catalogue is removed."""
        from bldprep import translation

        plugin = os.path.join(tempfile.mkdtemp(prefix="i18n_", dir=WORK), "bldprep")
        shutil.copytree(os.path.join(BUILD, "qgis", "bldprep"), plugin)
        i18n = os.path.join(plugin, "i18n")
        subprocess.run(["pylupdate5", "bldprep.pro"], cwd=i18n, check=True, stderr=subprocess.DEVNULL)
        catalogue = read_text(os.path.join(i18n, "bldprep_de.ts"))
        german = {"fixRaster: repair a height raster": "fixRaster: ein Höhenraster reparieren",  # marked
                  "Raster": "Rasterdaten",  # tr()
                  "Nodata value of the repaired copy": "NoData-Wert der reparierten Kopie"}  # a parameter's
        for english, translated in german.items():
            entry = "<source>{}</source>\n        <translation type=\"unfinished\"></translation>".format(english)
            self.assertIn(entry, catalogue)
            catalogue = catalogue.replace(entry, "<source>{}</source>\n        <translation>{}</translation>".format(
                english, translated))
        with open(os.path.join(i18n, "bldprep_de.ts"), "w") as f:
            f.write(catalogue)
        # Debian 12 has lrelease through qtchooser; Debian 13 without it, in Qt 5's own folder.
        lrelease = next(path for path in ("/usr/lib/qt5/bin/lrelease", shutil.which("lrelease-qt5"),
                                          shutil.which("lrelease")) if path and os.access(path, os.X_OK))
        subprocess.run([lrelease, "-silent", "bldprep_de.ts"], cwd=i18n, check=True,
                       env=dict(os.environ, QT_SELECT="5"))
        settings = QSettings()
        folder, locale = translation.FOLDER, settings.value("locale/userLocale", "")
        translation.FOLDER = i18n
        settings.setValue("locale/userLocale", "de_DE")
        try:
            translation.remove_translator()
            translation.install_translator()
            algorithm = QgsApplication.processingRegistry().algorithmById("bldprep:fixraster").create()
            self.assertEqual(algorithm.displayName(), "fixRaster: ein Höhenraster reparieren")
            self.assertEqual(algorithm.group(), "Rasterdaten")
            self.assertEqual(algorithm.parameterDefinition("NODATA_VAL").description(),
                             "NoData-Wert der reparierten Kopie")
        finally:
            translation.remove_translator()
            translation.FOLDER = folder
            settings.setValue("locale/userLocale", locale)
        self.assertEqual(QgsApplication.processingRegistry().algorithmById("bldprep:fixraster").create().displayName(),
                         "fixRaster: repair a height raster")


class LayersAndPaths(unittest.TestCase):
    def test_a_layer_in_memory_is_written_to_a_file_first(self):
        source = QgsVectorLayer(DATA + "/buildings_3d.geojson", "3d", "ogr")
        memory = source.materialize(QgsFeatureRequest())
        QgsProject.instance().addMapLayer(memory)
        try:
            q = tempfile.mkdtemp(prefix="mem_", dir=WORK)
            results = processing.run("bldprep:combine3d2d", {
                "SRC_FILE_3D": memory, "SRC_FILE_2D": DATA + "/buildings_2d.geojson",
                "HEIGHT_FIELD_NAME_3D": "HEIGHT", "HEIGHT_FIELD_NAME_2D": "HEIGHT",
                "OUTPUT_HEIGHT_FIELD_NAME": "HEIGHT", "OUTPUT_FILE": q + "/c.gpkg"})
            self.assertEqual(results["NUM_2D_POLYGONS_USED"], 3)
            self.assertEqual(results["NUM_2D_POLYGONS_DISCARDED"], 3)
            plain = run_plain("c", "combine3D2D", [
                ("SRC_FILE_3D", quoted(DATA + "/buildings_3d.geojson")), ("HEIGHT_FIELD_NAME_3D", quoted("HEIGHT")),
                ("SRC_FILE_2D", quoted(DATA + "/buildings_2d.geojson")), ("HEIGHT_FIELD_NAME_2D", quoted("HEIGHT")),
                ("OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT")), ("OUTPUT_FILE", quoted(q + "/plain.gpkg"))], q)
            self.assertIn("NUM 2D POLYGONS USED: 3", plain)
            mine, theirs = vector_content(q + "/c.gpkg"), vector_content(q + "/plain.gpkg")
            self.assertEqual(mine[2:], theirs[2:])  # the layer is named after its file
        finally:
            QgsProject.instance().removeMapLayer(memory.id())

    def test_one_layer_of_a_geopackage_of_several_is_written_to_a_file_first(self):
        q = tempfile.mkdtemp(prefix="layers_", dir=WORK)
        both = q + "/both.gpkg"
        for name in ("buildings_3d", "buildings_2d"):
            gdal.VectorTranslate(both, DATA + "/" + name + ".geojson", layerName=name,
                                 accessMode="append" if os.path.exists(both) else None)
        results = processing.run("bldprep:combine3d2d", {
            "SRC_FILE_3D": both + "|layername=buildings_3d", "SRC_FILE_2D": both + "|layername=buildings_2d",
            "HEIGHT_FIELD_NAME_3D": "HEIGHT", "HEIGHT_FIELD_NAME_2D": "HEIGHT",
            "OUTPUT_HEIGHT_FIELD_NAME": "HEIGHT", "OUTPUT_FILE": q + "/c.fgb"})
        self.assertEqual((results["NUM_2D_POLYGONS_USED"], results["NUM_2D_POLYGONS_DISCARDED"]), (3, 3))
        self.assertEqual(len(vector_content(q + "/c.fgb")[4]), 7)

    def test_hostile_paths_mean_what_they_say(self):
        folder = os.path.join(WORK, 'we"ird "PARAM_3: FUNCTION #1  ')
        os.mkdir(folder)
        for name in ("heights.asc", "heights.prj"):
            shutil.copy(os.path.join(DATA, name), folder)
        results = processing.run("bldprep:fixraster", {
            "SRC_FILE_RASTER": folder + "/heights.asc", "OUTPUT_FILE": folder + "/fixed .tif",
            "NODATA_VAL": -9999, "MIN_MAG": 0.5})
        self.assertEqual(results["OUTPUT_FILE"], folder + "/fixed .tif")
        self.assertEqual(results["NUM_MODIFIED"], 227)
        self.assertTrue(os.path.isfile(folder + "/fixed .tif"))

    def test_a_path_no_template_line_can_carry_is_refused(self):
        folder = os.path.join(WORK, "line\nend")
        os.mkdir(folder)
        with self.assertRaises(QgsProcessingException) as caught:
            processing.run("bldprep:vectorcvg", {"SRC_FILE_VECTOR": DATA + "/footprints_mixed.geojson",
                                                 "IMAGE_FILE": folder + "/cvg.png"})
        self.assertIn("IMAGE_FILE holds a line end", str(caught.exception))
        self.assertEqual(os.listdir(folder), [])


class Failures(unittest.TestCase):
    def test_a_failed_run_raises_its_error_line(self):
        rows = [
            ("fixraster", {"SRC_FILE_RASTER": DATA + "/heights_3d_2d.vrt", "OUTPUT_FILE": WORK + "/two.tif"},
             "ERROR numRasterBand must be 1"),
            ("mbrastercvg", {"SRC_FILE_RASTER": DATA + "/heights.asc", "IMAGE_FILE": WORK + "/a.png",
                             "IMAGE_FILE_2": WORK + "/b.png"}, "ERROR in mbRasterCvg(), numRasterBand must be 2"),
            ("fixvector", {"SRC_FILE_VECTOR": DATA + "/footprints_mixed.geojson", "SRC_HEIGHT_FIELD_NAME": "nosuch",
                           "OUTPUT_HEIGHT_FIELD_NAME": "H", "OUTPUT_FILE": WORK + "/f.gpkg"},
             'GdalDataModel::GdalDataModel(): ERROR: data contains no height field "nosuch"'),
        ]
        for algorithm, params, message in rows:
            with self.subTest(algorithm):
                with self.assertRaises(QgsProcessingException) as caught:
                    processing.run("bldprep:" + algorithm, params)
                self.assertEqual(str(caught.exception), message)

    def test_the_folder_of_the_executables(self):
        params = {"SRC_FILE_VECTOR": DATA + "/footprints_mixed.geojson", "IMAGE_FILE": WORK + "/folder.png"}
        path = os.environ["PATH"]
        os.mkdir(WORK + "/no bldprep")
        try:
            ProcessingConfig.setSettingValue("BLDPREP_FOLDER", WORK + "/no bldprep")
            with self.assertRaises(QgsProcessingException) as caught:
                processing.run("bldprep:vectorcvg", params)
            self.assertIn(WORK + "/no bldprep/bldprep-batch is not an executable program", str(caught.exception))
            ProcessingConfig.setSettingValue("BLDPREP_FOLDER", "")
            os.environ["PATH"] = "/nonexistent"
            with self.assertRaises(QgsProcessingException) as caught:
                processing.run("bldprep:vectorcvg", params)
            self.assertIn("bldprep-batch is not on the PATH", str(caught.exception))
            self.assertFalse(os.path.exists(WORK + "/folder.png"))
            os.environ["PATH"] = BUILD + os.pathsep + path
            self.assertEqual(processing.run("bldprep:vectorcvg", params)["MIN_LON"], 2.3501)
        finally:
            os.environ["PATH"] = path
            ProcessingConfig.setSettingValue("BLDPREP_FOLDER", BUILD)

    def test_a_missing_input_is_refused(self):
        with self.assertRaises(QgsProcessingException) as caught:
            processing.run("bldprep:fixraster", {"SRC_FILE_RASTER": WORK + "/missing.tif",
                                                 "OUTPUT_FILE": WORK + "/m.tif"})
        self.assertIn("SRC_FILE_RASTER", str(caught.exception))
        self.assertFalse(os.path.exists(WORK + "/m.tif"))

    def test_a_cancelled_run_ends_its_processes_and_leaves_nothing_beside_its_outputs(self):
        feedback = Cancelling()
        q = tempfile.mkdtemp(prefix="cancel_", dir=WORK)
        started = time.monotonic()
        with self.assertRaises(QgsProcessingException) as caught:
            processing.run("bldprep:fixraster", {"SRC_FILE_RASTER": slow_raster(), "OUTPUT_FILE": q + "/big_fixed.tif",
                                                 "IMAGE_FILE": q + "/big.png"}, feedback=feedback)
        self.assertEqual(str(caught.exception),
                         "The run was cancelled and has ended; nothing was put at its outputs' paths.")
        self.assertLess(time.monotonic() - started, 60)
        self.assertTrue(feedback.progress_seen)
        self.assertIn("Cancelled: waiting for the run to end", feedback.infos)
        if CHECK_CANCEL_LEFTOVERS:
            self.assertEqual(os.listdir(q), [])  # neither an output nor a private file of one, nor LOG
        else:
            self.assertEqual([name for name in os.listdir(q) if not name.startswith(".")], [])
        # The run's template names its output; no process may be left that runs it.
        templates = [t for t in glob.glob(os.path.join(QgsProcessingUtils.tempFolder(), "bldprep_*", "run.templ"))
                     if q + "/big_fixed.tif" in read_text(t)]
        self.assertEqual(len(templates), 1)
        self.assertEqual(processes_naming(templates[0]), [])


class Progress(unittest.TestCase):
    def test_the_progress_bar_follows_a_long_pass(self):
        feedback = Recording()
        results = processing.run("bldprep:fixraster", {"SRC_FILE_RASTER": slow_raster(),
                                                       "OUTPUT_FILE": WORK + "/big_progress.tif"}, feedback=feedback)
        self.assertEqual(results["NUM_VALID"], BIG_SIDE * BIG_SIDE)
        between = [value for value in feedback.progress if 0.0 < value < 100.0]
        self.assertTrue(between, feedback.progress)
        self.assertEqual(feedback.progress, sorted(feedback.progress))
        self.assertEqual(feedback.progress[-1], 100.0)
        # The parameter listing reached the log before the pass ended.
        self.assertGreater(feedback.lines_before_the_end, 20)


class QgisProcess(unittest.TestCase):
    def test_one_run_through_qgis_process(self):
        exe = shutil.which("qgis_process.bin") or shutil.which("qgis_process")
        q = tempfile.mkdtemp(prefix="qp_", dir=WORK)
        env = dict(os.environ, HOME=os.path.join(WORK, "home"), QGIS_PLUGINPATH=os.path.join(BUILD, "qgis"),
                   PATH=BUILD + os.pathsep + os.environ["PATH"], PYTHONDONTWRITEBYTECODE="1")
        os.makedirs(env["HOME"], exist_ok=True)
        enable = subprocess.run([exe, "plugins", "enable", "bldprep"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        self.assertEqual(enable.returncode, 0, enable.stdout.decode())
        run = subprocess.run([exe, "--json", "run", "bldprep:vectorcvg", "--",
                              "SRC_FILE_VECTOR=" + DATA + "/footprints_mixed.geojson",
                              "IMAGE_FILE=" + q + "/cvg.png", "IMAGE_LON_LAT_RES=0.00005"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        results = json.loads(run.stdout.decode()[run.stdout.decode().index("{"):])["results"]
        self.assertEqual(results["MIN_LON"], 2.3501)
        self.assertEqual(results["MAX_LAT"], 48.8519)
        self.assertEqual(results["IMAGE_FILE"], q + "/cvg.png")
        # LOG outlives qgis_process, whose temporary folder is gone once it has returned.
        self.assertEqual(results["LOG"], q + "/cvg.png.log")
        self.assertIn("MIN_LON = 2.3501", read_text(q + "/cvg.png.log").split("\n"))
        # What qgis_process says is optional is what the tool accepts empty.
        for algorithm in bldprep_algorithms():
            with self.subTest(algorithm.id()):
                shown = subprocess.run([exe, "--json", "help", algorithm.id()], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE).stdout.decode()
                shown = json.loads(shown[shown.index("{"):])["parameters"]
                self.assertEqual({k: v["optional"] for k, v in shown.items()},
                                 dict({p.keyword: not p.required for p in functions.PARAMETERS[algorithm.FUNCTION]},
                                      LOG=True))
        plain = run_plain("cvg", "vectorCvg", [("SRC_FILE_VECTOR", quoted(DATA + "/footprints_mixed.geojson")),
                                               ("TMP_IMAGE_FILE", quoted(q + "/p.ppm")),
                                               ("IMAGE_FILE", quoted(q + "/plain.png")),
                                               ("IMAGE_LON_LAT_RES", "5e-05")], q)
        self.assertIn("MIN_LON = 2.3501", plain)
        self.assertEqual(picture_pixels(q + "/cvg.png"), picture_pixels(q + "/plain.png"))


BIG_SIDE = 6000


def big_raster():
    """A raster of 144 MB, whose repair takes long enough to be followed and cancelled."""
    big = os.path.join(WORK, "big.tif")
    if not os.path.exists(big):
        ds = gdal.GetDriverByName("GTiff").Create(big, BIG_SIDE, BIG_SIDE, 1, gdal.GDT_Float32)
        ds.SetGeoTransform([2.0, 0.0001, 0, 49.0, 0, -0.0001])
        ds.SetProjection('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],'
                         'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]')
        ds.GetRasterBand(1).Fill(12.5)
        ds = None
    return big


def slow_raster():
    """The big raster read through cubic resampling, so that its repair takes seconds on any
    machine: long enough for progress between start and end, and for a cancel in between."""
    slow = os.path.join(WORK, "slow.vrt")
    if not os.path.exists(slow):
        gdal.Translate(slow, big_raster(), format="VRT", srcWin=[0, 0, BIG_SIDE // 2, BIG_SIDE // 2],
                       width=BIG_SIDE, height=BIG_SIDE, resampleAlg="cubic")
    return slow


if __name__ == "__main__":
    try:
        outcome = unittest.main(exit=False, verbosity=2).result
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if outcome.wasSuccessful() else 1)
