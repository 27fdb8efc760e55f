"""The five algorithms: parameters named after the template keywords their function reads, with
the tool's defaults; a run writes the template, runs it through bldprep-batch and returns the
report's counters, the outputs and the report itself."""

import collections
import os
import tempfile

from osgeo import ogr
from qgis.core import (
    QgsFeatureSink,
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingFeatureSourceDefinition,
    QgsProcessingOutputNumber,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterFileDestination,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsProcessingParameterString,
    QgsProcessingParameterVectorDestination,
    QgsProcessingUtils,
    QgsProviderRegistry,
    QgsRasterFileWriter,
    QgsRasterPipe,
    QgsVectorFileWriter,
)
from qgis.PyQt.QtCore import QUrl

from . import report
from .functions import DEFAULTS, LIMITS, PARAMETERS, QT_TRANSLATE_NOOP, first_output
from .runner import run_batch
from .settings import batch_executable
from .template import TemplateError, number_from_text, write_template
from .translation import tr

PICTURE_FILTER = "PNG files (*.png);;GIF files (*.gif);;JPEG files (*.jpg *.jpeg);;TIFF files (*.tif *.tiff)"
PPM_FILTER = "PPM files (*.ppm)"
LOG_FILTER = "Log files (*.log)"
VECTOR_OUTPUT_EXTENSIONS = (".gpkg", ".shp", ".fgb")
README = os.path.join(os.path.dirname(__file__), "README.md")


class RunInputs:
    """What the readers of one run share: QGIS's context and feedback, the run's own folder, and
    the paths read so far (inputs, and outputs by keyword)."""

    def __init__(self, context, feedback, workdir):
        self.context = context
        self.feedback = feedback
        self.workdir = workdir
        self.inputs = []
        self.outputs = {}


def _number_definition(parameter, description):
    # A text, not QGIS's number widget: that one stops at +-999,999,999 and rounds to six
    # decimals, while the tool takes any double (and any 32-bit int) as typed.
    default = DEFAULTS[parameter.keyword]
    return QgsProcessingParameterString(parameter.keyword, description, repr(default), False, not parameter.required)


def _read_number(algorithm, run, parameters, parameter):
    text = algorithm.parameterAsString(parameters, parameter.keyword, run.context)
    try:
        return number_from_text(parameter.keyword, parameter.kind, text, LIMITS.get(parameter.keyword))
    except TemplateError as error:
        raise QgsProcessingException(str(error))


def _read_raster(algorithm, run, parameters, parameter):
    path = algorithm.raster_path(parameters, parameter.keyword, run)
    run.inputs.append(path)
    return path


def _read_vector(algorithm, run, parameters, parameter):
    path = algorithm.vector_path(parameters, parameter.keyword, run)
    run.inputs.append(path)
    return path


def _read_field(algorithm, run, parameters, parameter):
    # QGIS 3.32 renamed parameterAsFields (deprecated since) to parameterAsStrings.
    read = getattr(algorithm, "parameterAsStrings", algorithm.parameterAsFields)
    fields = read(parameters, parameter.keyword, run.context)
    return fields[0] if fields else ""


def _read_text(algorithm, run, parameters, parameter):
    return algorithm.parameterAsString(parameters, parameter.keyword, run.context)


def _read_layer_output(algorithm, run, parameters, parameter):
    path = algorithm.output_path(parameters, parameter.keyword, run.context, parameter.kind)
    run.outputs[parameter.keyword] = path
    return path


def _read_file_output(algorithm, run, parameters, parameter):
    path = algorithm.parameterAsFileOutput(parameters, parameter.keyword, run.context)
    path = os.path.abspath(path) if path else ""
    if path:
        run.outputs[parameter.keyword] = path
    return path


def _file_destination(file_filter):
    def define(parameter, description):
        optional = not parameter.required
        # An optional file is skipped unless asked for: the tool then writes none.
        return QgsProcessingParameterFileDestination(parameter.keyword, description, file_filter, None, optional,
                                                     not optional)
    return define


def _raster_layer(parameter, description):
    return QgsProcessingParameterRasterLayer(parameter.keyword, description, None, not parameter.required)


def _feature_source(parameter, description):
    return QgsProcessingParameterFeatureSource(parameter.keyword, description, [QgsProcessing.TypeVectorAnyGeometry],
                                               None, not parameter.required)


def _field(parameter, description):
    return QgsProcessingParameterField(parameter.keyword, description, None, parameter.parent,
                                       QgsProcessingParameterField.Any, False, not parameter.required)


def _text(parameter, description):
    return QgsProcessingParameterString(parameter.keyword, description, "", False, not parameter.required)


def _raster_destination(parameter, description):
    return QgsProcessingParameterRasterDestination(parameter.keyword, description, None, not parameter.required)


def _footprint_destination(parameter, description):
    return QgsProcessingParameterVectorDestination(parameter.keyword, description, QgsProcessing.TypeVectorPolygon,
                                                   None, not parameter.required)


# Each kind of parameter: its QGIS definition (from the parameter and its translated
# description), how its value is read for the template, and the template's type of it.
Kind = collections.namedtuple("Kind", "define read template_type")
KINDS = {
    "raster": Kind(_raster_layer, _read_raster, "string"),
    "vector": Kind(_feature_source, _read_vector, "string"),
    "field": Kind(_field, _read_field, "string"),
    "text": Kind(_text, _read_text, "string"),
    "double": Kind(_number_definition, _read_number, "double"),
    "int": Kind(_number_definition, _read_number, "int"),
    "raster_out": Kind(_raster_destination, _read_layer_output, "string"),
    "vector_out": Kind(_footprint_destination, _read_layer_output, "string"),
    "picture": Kind(_file_destination(PICTURE_FILTER), _read_file_output, "string"),
    "ppm": Kind(_file_destination(PPM_FILTER), _read_file_output, "string"),
}


class BldprepAlgorithm(QgsProcessingAlgorithm):
    FUNCTION = ""
    DISPLAY = QT_TRANSLATE_NOOP("bldprep", "")
    PASSES = []
    HELP = QT_TRANSLATE_NOOP("bldprep", "")

    def parameter_table(self):
        return PARAMETERS[self.FUNCTION]

    def createInstance(self):
        return type(self)()

    def name(self):
        return self.FUNCTION.lower()

    def displayName(self):
        return tr(self.DISPLAY)

    def group(self):
        return tr("Raster") if self.groupId() == "raster" else tr("Footprints")

    def groupId(self):
        return "raster" if self.FUNCTION in ("fixRaster", "mbRasterCvg") else "footprints"

    def tags(self):
        return [self.FUNCTION, "bldprep", tr("buildings"), tr("heights"), tr("footprints"), tr("coverage")]

    def helpUrl(self):
        return QUrl.fromLocalFile(README).toString() + "#qgis"

    def shortHelpString(self):
        return tr(self.HELP) + "\n\n" + tr(
            "Each parameter is the template keyword of the same name. The run's report appears in the log "
            "and in LOG; its counters are numeric outputs.")

    def initAlgorithm(self, config=None):
        for parameter in self.parameter_table():
            self.addParameter(KINDS[parameter.kind].define(parameter, tr(parameter.description)))
        self.addParameter(QgsProcessingParameterFileDestination(
            "LOG", tr("Report of the run (skipped: beside {}, its name + .log)").format(
                first_output(self.parameter_table())), LOG_FILTER, None, True, False))
        for name in report.counter_names(self.FUNCTION):
            self.addOutput(QgsProcessingOutputNumber(name, name))

    def checkParameterValues(self, parameters, context):
        ok, message = super().checkParameterValues(parameters, context)
        if not ok:
            return ok, message
        for parameter in self.parameter_table():
            if KINDS[parameter.kind].read is _read_number:
                try:
                    _read_number(self, RunInputs(context, None, None), parameters, parameter)
                except QgsProcessingException as error:
                    return False, str(error)
        return True, ""

    def processAlgorithm(self, parameters, context, feedback):
        batch = batch_executable()
        workdir = tempfile.mkdtemp(prefix="bldprep_", dir=QgsProcessingUtils.tempFolder())
        run = RunInputs(context, feedback, workdir)
        entries = [("NAME", "string", "QGIS " + self.FUNCTION), ("FUNCTION", "string", self.FUNCTION)]
        for parameter in self.parameter_table():
            kind = KINDS[parameter.kind]
            entries.append((parameter.keyword, kind.template_type, kind.read(self, run, parameters, parameter)))
        values = {keyword: value for keyword, _, value in entries}
        # A PPM of the run's own, so that runs never share the tool's fixed /tmp path.
        if values.get("TMP_IMAGE_FILE") == "" and any(values.get(k) for k in ("IMAGE_FILE", "IMAGE_FILE_2")):
            entries = [(k, t, os.path.join(workdir, "coverage.ppm") if k == "TMP_IMAGE_FILE" else v)
                       for k, t, v in entries]
        log_path = self.log_path(parameters, run)

        template = os.path.join(workdir, "run.templ")
        try:
            write_template(template, entries)
        except TemplateError as error:
            raise QgsProcessingException(str(error))
        except OSError as error:
            raise QgsProcessingException(tr("Unable to write the template {}: {}").format(template, error))

        feedback.pushInfo(tr("Template {}; running {}").format(template, batch))
        result = run_batch(
            batch, template, workdir, self.PASSES,
            on_line=feedback.pushConsoleInfo,
            on_error_line=feedback.pushWarning,
            on_progress=lambda fraction: feedback.setProgress(100.0 * fraction),
            is_cancelled=feedback.isCanceled,
            on_cancel=lambda: feedback.pushInfo(tr("Cancelled: waiting for the run to end")))
        if result.cancelled:
            raise QgsProcessingException(tr("The run was cancelled and has ended; nothing was put at its "
                                            "outputs' paths."))
        # The report goes to LOG whether the run failed or not: it says why.
        self.publish_log(template + ".log", log_path)
        failure = result.failure(template)
        if failure:
            raise QgsProcessingException(failure)

        results = dict(run.outputs, LOG=log_path)
        results.update(report.counters(self.FUNCTION, result.lines))
        feedback.setProgress(100.0)
        return results

    def log_path(self, parameters, run):
        """LOG as chosen, or beside the first output: its path + .log."""
        path = self.parameterAsFileOutput(parameters, "LOG", run.context)
        if not path:
            path = run.outputs[first_output(self.parameter_table())] + ".log"
        path = os.path.abspath(path)
        if path in run.inputs or path in run.outputs.values():
            raise QgsProcessingException(tr("LOG: {} is an input or an output of the run").format(path))
        return path

    @staticmethod
    def publish_log(source, path):
        """Copies the run's log to `path` under a private name beside it, then renames it into place."""
        try:
            with open(source, "rb") as log:
                data = log.read()
        except FileNotFoundError:
            return  # the run ended before it had a log
        folder, name = os.path.split(path)
        private = None
        try:
            handle, private = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder)
            with os.fdopen(handle, "wb") as out:
                out.write(data)
                out.flush()
                os.fsync(out.fileno())
            os.replace(private, path)
        except OSError as error:
            if private is not None and os.path.exists(private):
                os.unlink(private)
            raise QgsProcessingException(tr("LOG: unable to write {}: {}").format(path, error))

    def raster_path(self, parameters, key, run):
        context, feedback, workdir = run.context, run.feedback, run.workdir
        layer = self.parameterAsRasterLayer(parameters, key, context)
        if layer is None:
            raise QgsProcessingException(tr("{}: no raster layer").format(key))
        if layer.providerType() == "gdal" and os.path.isfile(layer.source()):
            return os.path.abspath(layer.source())
        # Not a plain file (a web service, a layer in memory): written to a GeoTIFF first.
        path = os.path.join(workdir, key + ".tif")
        feedback.pushInfo(tr("{}: writing the layer {} to {}").format(key, layer.name(), path))
        pipe = QgsRasterPipe()
        if not pipe.set(layer.dataProvider().clone()):
            raise QgsProcessingException(tr("{}: the layer {} cannot be read").format(key, layer.name()))
        writer = QgsRasterFileWriter(path)
        writer.setOutputFormat("GTiff")
        error = writer.writeRaster(pipe, layer.width(), layer.height(), layer.extent(), layer.crs(),
                                   context.transformContext(), feedback)
        if error != QgsRasterFileWriter.NoError:
            raise QgsProcessingException(tr("{}: unable to write the layer {} to {} (error {})").format(
                key, layer.name(), path, error))
        return path

    def vector_path(self, parameters, key, run):
        context, feedback, workdir = run.context, run.feedback, run.workdir
        value = parameters.get(key)
        whole = not (isinstance(value, QgsProcessingFeatureSourceDefinition) and
                     (value.selectedFeaturesOnly or value.featureLimit != -1))
        layer = self.parameterAsVectorLayer(parameters, key, context)
        if whole and layer is not None and layer.providerType() == "ogr" and not layer.subsetString():
            path = _plain_ogr_file(layer.source())
            if path:
                return path
        # Not one plain layer of a file: the features are written to a GeoPackage first.
        source = self.parameterAsSource(parameters, key, context)
        if source is None:
            raise QgsProcessingException(tr("{}: no vector layer").format(key))
        path = os.path.join(workdir, key + ".gpkg")
        feedback.pushInfo(tr("{}: writing the layer to {}").format(key, path))
        options = QgsVectorFileWriter.SaveVectorOptions()
        options.driverName = "GPKG"
        options.layerName = key.lower()
        options.layerOptions = ["FID=bldprep_fid"]
        writer = QgsVectorFileWriter.create(path, source.fields(), source.wkbType(), source.sourceCrs(),
                                            context.transformContext(), options)
        if writer.hasError() != QgsVectorFileWriter.NoError:
            raise QgsProcessingException(tr("{}: unable to write {}: {}").format(key, path, writer.errorMessage()))
        for feature in source.getFeatures():
            if feedback.isCanceled():
                raise QgsProcessingException(tr("The run was cancelled."))
            if not writer.addFeature(feature, QgsFeatureSink.FastInsert):
                raise QgsProcessingException(tr("{}: unable to write {}: {}").format(key, path, writer.errorMessage()))
        del writer
        return path

    def output_path(self, parameters, key, context, kind):
        path = self.parameterAsOutputLayer(parameters, key, context)
        if not path:
            raise QgsProcessingException(tr("{}: no output file").format(key))
        extensions = (".tif", ".tiff") if kind == "raster_out" else VECTOR_OUTPUT_EXTENSIONS
        if not path.lower().endswith(extensions):
            raise QgsProcessingException(tr("{}: {} is not a file the tool writes ({})").format(
                key, path, ", ".join(extensions)))
        return os.path.abspath(path)


def _plain_ogr_file(source):
    """The file of an OGR layer source that names one whole file of one layer; '' otherwise
    (the tool reads a data source of exactly one layer, all of it)."""
    parts = QgsProviderRegistry.instance().decodeUri("ogr", source)
    path = parts.get("path", "")
    if not path or not os.path.isfile(path) or parts.get("subset") or parts.get("geometryType") or \
            parts.get("openOptions") or parts.get("vsiPrefix"):
        return ""
    dataset = ogr.Open(path)
    if dataset is None or dataset.GetLayerCount() != 1:
        return ""
    return os.path.abspath(path)


class FixRaster(BldprepAlgorithm):
    FUNCTION = "fixRaster"
    DISPLAY = QT_TRANSLATE_NOOP("bldprep", "fixRaster: repair a height raster")
    PASSES = ["fixRaster"]
    HELP = QT_TRANSLATE_NOOP(
        "bldprep",
        "Copies a single-band height raster into a tiled GeoTIFF, replacing nodata, out-of-range and too-small "
        "heights by NODATA_VAL, and counts what it replaced; draws a coverage picture when IMAGE_FILE is set.")


class MbRasterCvg(BldprepAlgorithm):
    FUNCTION = "mbRasterCvg"
    DISPLAY = QT_TRANSLATE_NOOP("bldprep", "mbRasterCvg: coverage of a two-band raster")
    PASSES = ["mbRasterCvg"]
    HELP = QT_TRANSLATE_NOOP(
        "bldprep",
        "Counts the nodata and data pixels of both bands of a two-band raster and draws one picture per band.")


class Combine3D2D(BldprepAlgorithm):
    FUNCTION = "combine3D2D"
    DISPLAY = QT_TRANSLATE_NOOP("bldprep", "combine3D2D: merge 3D and 2D footprints")
    PASSES = ["combine3D2D 3D", "combine3D2D 2D"]
    HELP = QT_TRANSLATE_NOOP(
        "bldprep",
        "Writes every building of the 3D layer, then every building of the 2D layer that no 3D footprint touches "
        "or overlaps, each with the height of its own layer's height field.")


class FixVector(BldprepAlgorithm):
    FUNCTION = "fixVector"
    DISPLAY = QT_TRANSLATE_NOOP("bldprep", "fixVector: clean polygon footprints")
    PASSES = ["fixVector"]
    HELP = QT_TRANSLATE_NOOP(
        "bldprep",
        "Copies plain polygons, splits multipolygons into their members and moves the height into "
        "OUTPUT_HEIGHT_FIELD_NAME; counts what it leaves out. Draws a coverage picture when IMAGE_FILE is set.")


class VectorCvg(BldprepAlgorithm):
    FUNCTION = "vectorCvg"
    DISPLAY = QT_TRANSLATE_NOOP("bldprep", "vectorCvg: coverage of a footprint layer")
    PASSES = ["vectorCvg"]
    HELP = QT_TRANSLATE_NOOP(
        "bldprep", "Prints the extent of a footprint layer and draws the bounding box of every plain polygon.")


ALGORITHMS = [FixRaster, MbRasterCvg, Combine3D2D, FixVector, VectorCvg]
