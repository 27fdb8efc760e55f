"""The five algorithms: parameters named after the template keywords their function reads, with
the tool's defaults; a run writes the template, runs it through bldprep-batch and returns the
report's counters and the outputs."""

import collections
import os
import tempfile

from qgis.core import (
    QgsFeatureSink,
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingFeatureSourceDefinition,
    QgsProcessingOutputFile,
    QgsProcessingOutputNumber,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterFileDestination,
    QgsProcessingParameterNumber,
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

from . import report
from .runner import run_batch
from .template import TemplateError, write_template

PICTURE_FILTER = "PNG files (*.png);;GIF files (*.gif);;JPEG files (*.jpg *.jpeg);;TIFF files (*.tif *.tiff)"
PPM_FILTER = "PPM files (*.ppm)"
VECTOR_OUTPUT_EXTENSIONS = (".gpkg", ".shp", ".fgb")

# The tool's defaults.
DEFAULTS = {
    "NODATA_VAL": 1e30,
    "CLAMP_MIN": -100.0,
    "CLAMP_MAX": 5000.0,
    "MIN_MAG": 0.0,
    "IMAGE_LON_LAT_RES": 0.0001,
    "VERBOSE": 0,
}


# Parameter kinds: raster, vector (layers); field (of a layer); string; double; int;
# raster_out, vector_out (outputs loaded into the project); picture, picture_opt, ppm (files).
P = collections.namedtuple("P", "kind keyword description parent", defaults=(None,))


def coverage_picture(kind, units):
    """A coverage picture: IMAGE_FILE, its cell size and the PPM file it is converted from."""
    return [
        P(kind, "IMAGE_FILE", "Coverage picture"),
        P("double", "IMAGE_LON_LAT_RES", "Cell size of the picture ({})".format(units)),
        P("ppm", "TMP_IMAGE_FILE", "Intermediate PPM image (empty: a private temporary file)"),
    ]


def footprint_output(description):
    """The footprint layer that combine3D2D and fixVector write."""
    return [
        P("string", "OUTPUT_HEIGHT_FIELD_NAME", "Height field of the output"),
        P("string", "OUTPUT_LAYER", "Name of the output layer"),
        P("vector_out", "OUTPUT_FILE", description),
    ]


VERBOSE = P("int", "VERBOSE", "Extra diagnostics (non-zero)")


class BldprepAlgorithm(QgsProcessingAlgorithm):
    FUNCTION = ""
    DISPLAY = ""
    PASSES = []
    PARAMETERS = []
    HELP = ""

    def createInstance(self):
        return type(self)()

    def name(self):
        return self.FUNCTION.lower()

    def displayName(self):
        return self.DISPLAY

    def group(self):
        return "Raster" if self.FUNCTION in ("fixRaster", "mbRasterCvg") else "Footprints"

    def groupId(self):
        return self.group().lower()

    def shortHelpString(self):
        return (self.HELP + "\n\nEach parameter is the template keyword of the same name. The run's report "
                "appears in the log; its counters are numeric outputs.")

    def initAlgorithm(self, config=None):
        for p in self.PARAMETERS:
            self.addParameter(self._parameter(p))
        for name in report.counter_names(self.FUNCTION):
            self.addOutput(QgsProcessingOutputNumber(name, name))
        self.addOutput(QgsProcessingOutputFile("LOG", "Report of the run"))

    def _parameter(self, p):
        k, d = p.keyword, p.description
        if p.kind == "raster":
            return QgsProcessingParameterRasterLayer(k, d)
        if p.kind == "vector":
            return QgsProcessingParameterFeatureSource(k, d, [QgsProcessing.TypeVectorAnyGeometry])
        if p.kind == "field":
            return QgsProcessingParameterField(k, d, None, p.parent, QgsProcessingParameterField.Any, False, True)
        if p.kind == "string":
            return QgsProcessingParameterString(k, d, "", False, True)
        if p.kind in ("double", "int"):
            kind = QgsProcessingParameterNumber.Double if p.kind == "double" else QgsProcessingParameterNumber.Integer
            return QgsProcessingParameterNumber(k, d, kind, DEFAULTS[k])
        if p.kind == "raster_out":
            return QgsProcessingParameterRasterDestination(k, d)
        if p.kind == "vector_out":
            return QgsProcessingParameterVectorDestination(k, d, QgsProcessing.TypeVectorPolygon)
        if p.kind == "picture":
            return QgsProcessingParameterFileDestination(k, d, PICTURE_FILTER)
        if p.kind == "picture_opt":
            return QgsProcessingParameterFileDestination(k, d, PICTURE_FILTER, None, True, False)
        if p.kind == "ppm":
            return QgsProcessingParameterFileDestination(k, d, PPM_FILTER, None, True, False)
        raise ValueError(p.kind)

    def processAlgorithm(self, parameters, context, feedback):
        from .provider import batch_executable

        batch = batch_executable()
        workdir = tempfile.mkdtemp(prefix="bldprep_", dir=QgsProcessingUtils.tempFolder())
        entries = [("NAME", "string", "QGIS " + self.FUNCTION), ("FUNCTION", "string", self.FUNCTION)]
        outputs = {}
        draws = False
        ppm_entry = None
        for p in self.PARAMETERS:
            k = p.keyword
            if p.kind == "raster":
                value = self._raster_path(parameters, k, context, feedback, workdir)
            elif p.kind == "vector":
                value = self._vector_path(parameters, k, context, feedback, workdir)
            elif p.kind == "field":
                fields = self.parameterAsFields(parameters, k, context)
                value = fields[0] if fields else ""
            elif p.kind == "string":
                value = self.parameterAsString(parameters, k, context)
            elif p.kind == "double":
                value = self.parameterAsDouble(parameters, k, context)
            elif p.kind == "int":
                value = self.parameterAsInt(parameters, k, context)
            elif p.kind in ("raster_out", "vector_out"):
                value = self._output_path(parameters, k, context, p.kind)
                outputs[k] = value
            else:
                value = self.parameterAsFileOutput(parameters, k, context)
                value = os.path.abspath(value) if value else ""
                if value:
                    outputs[k] = value
                    draws = draws or p.kind != "ppm"
            if p.kind == "ppm":
                ppm_entry = len(entries)
            entries.append((k, p.kind if p.kind in ("double", "int") else "string", value))
        # A PPM of the run's own, so that runs never share the tool's fixed /tmp path.
        if ppm_entry is not None and draws and not entries[ppm_entry][2]:
            entries[ppm_entry] = ("TMP_IMAGE_FILE", "string", os.path.join(workdir, "coverage.ppm"))

        template = os.path.join(workdir, "run.templ")
        try:
            write_template(template, entries)
        except TemplateError as error:
            raise QgsProcessingException(str(error))
        except OSError as error:
            raise QgsProcessingException("Unable to write the template {}: {}".format(template, error))

        feedback.pushInfo("Template {}; running {}".format(template, batch))
        result = run_batch(
            batch, template, workdir, self.PASSES,
            on_line=feedback.pushConsoleInfo,
            on_error_line=feedback.pushWarning,
            on_progress=lambda fraction: feedback.setProgress(100.0 * fraction),
            is_cancelled=feedback.isCanceled)
        if result.cancelled:
            raise QgsProcessingException("The run was cancelled; nothing was put at its outputs' paths.")
        failure = result.failure(template)
        if failure:
            raise QgsProcessingException(failure)

        results = dict(outputs, LOG=template + ".log")
        results.update(report.counters(self.FUNCTION, result.lines))
        feedback.setProgress(100.0)
        return results

    def _raster_path(self, parameters, key, context, feedback, workdir):
        layer = self.parameterAsRasterLayer(parameters, key, context)
        if layer is None:
            raise QgsProcessingException("{}: no raster layer".format(key))
        if layer.providerType() == "gdal" and os.path.isfile(layer.source()):
            return os.path.abspath(layer.source())
        # Not a plain file (a web service, a layer in memory): written to a GeoTIFF first.
        path = os.path.join(workdir, key + ".tif")
        feedback.pushInfo("{}: writing the layer {} to {}".format(key, layer.name(), path))
        pipe = QgsRasterPipe()
        if not pipe.set(layer.dataProvider().clone()):
            raise QgsProcessingException("{}: the layer {} cannot be read".format(key, layer.name()))
        writer = QgsRasterFileWriter(path)
        writer.setOutputFormat("GTiff")
        error = writer.writeRaster(pipe, layer.width(), layer.height(), layer.extent(), layer.crs(),
                                   context.transformContext(), feedback)
        if error != QgsRasterFileWriter.NoError:
            raise QgsProcessingException("{}: unable to write the layer {} to {} (error {})".format(
                key, layer.name(), path, error))
        return path

    def _vector_path(self, parameters, key, context, feedback, workdir):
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
            raise QgsProcessingException("{}: no vector layer".format(key))
        path = os.path.join(workdir, key + ".gpkg")
        feedback.pushInfo("{}: writing the layer to {}".format(key, path))
        options = QgsVectorFileWriter.SaveVectorOptions()
        options.driverName = "GPKG"
        options.layerName = key.lower()
        options.layerOptions = ["FID=bldprep_fid"]
        writer = QgsVectorFileWriter.create(path, source.fields(), source.wkbType(), source.sourceCrs(),
                                            context.transformContext(), options)
        if writer.hasError() != QgsVectorFileWriter.NoError:
            raise QgsProcessingException("{}: unable to write {}: {}".format(key, path, writer.errorMessage()))
        for feature in source.getFeatures():
            if feedback.isCanceled():
                raise QgsProcessingException("The run was cancelled.")
            if not writer.addFeature(feature, QgsFeatureSink.FastInsert):
                raise QgsProcessingException("{}: unable to write {}: {}".format(key, path, writer.errorMessage()))
        del writer
        return path

    def _output_path(self, parameters, key, context, kind):
        path = self.parameterAsOutputLayer(parameters, key, context)
        if not path:
            raise QgsProcessingException("{}: no output file".format(key))
        extensions = (".tif", ".tiff") if kind == "raster_out" else VECTOR_OUTPUT_EXTENSIONS
        if not path.lower().endswith(extensions):
            raise QgsProcessingException("{}: {} is not a file the tool writes ({})".format(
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
    from osgeo import ogr

    dataset = ogr.Open(path)
    if dataset is None or dataset.GetLayerCount() != 1:
        return ""
    return os.path.abspath(path)


class FixRaster(BldprepAlgorithm):
    FUNCTION = "fixRaster"
    DISPLAY = "fixRaster: repair a height raster"
    PASSES = ["fixRaster"]
    HELP = ("Copies a single-band height raster into a tiled GeoTIFF, replacing nodata, out-of-range and "
            "too-small heights by NODATA_VAL, and counts what it replaced; draws a coverage picture when "
            "IMAGE_FILE is set.")
    PARAMETERS = [
        P("raster", "SRC_FILE_RASTER", "Height raster (one band)"),
        P("raster_out", "OUTPUT_FILE", "Repaired GeoTIFF"),
        P("double", "NODATA_VAL", "Nodata value of the repaired copy"),
        P("double", "CLAMP_MIN", "Lowest accepted height (m)"),
        P("double", "CLAMP_MAX", "Highest accepted height (m)"),
        P("double", "MIN_MAG", "Smallest accepted absolute height (m)"),
        *coverage_picture("picture_opt", "degrees"),
        VERBOSE,
    ]


class MbRasterCvg(BldprepAlgorithm):
    FUNCTION = "mbRasterCvg"
    DISPLAY = "mbRasterCvg: coverage of a two-band raster"
    PASSES = ["mbRasterCvg"]
    HELP = "Counts the nodata and data pixels of both bands of a two-band raster and draws one picture per band."
    PARAMETERS = [
        P("raster", "SRC_FILE_RASTER", "Two-band raster"),
        P("picture", "IMAGE_FILE", "Coverage picture of band 1"),
        P("picture", "IMAGE_FILE_2", "Coverage picture of band 2"),
        P("double", "IMAGE_LON_LAT_RES", "Cell size of the pictures (raster units)"),
        VERBOSE,
    ]


class Combine3D2D(BldprepAlgorithm):
    FUNCTION = "combine3D2D"
    DISPLAY = "combine3D2D: merge 3D and 2D footprints"
    PASSES = ["combine3D2D 3D", "combine3D2D 2D"]
    HELP = ("Writes every building of the 3D layer, then every building of the 2D layer that no 3D footprint "
            "touches or overlaps, each with the height of its own layer's height field.")
    PARAMETERS = [
        P("vector", "SRC_FILE_3D", "3D building footprints"),
        P("field", "HEIGHT_FIELD_NAME_3D", "Height field of the 3D footprints (empty: heights 0)", "SRC_FILE_3D"),
        P("vector", "SRC_FILE_2D", "2D building footprints"),
        P("field", "HEIGHT_FIELD_NAME_2D", "Height field of the 2D footprints (empty: heights 0)", "SRC_FILE_2D"),
        *footprint_output("Combined footprints"),
    ]


class FixVector(BldprepAlgorithm):
    FUNCTION = "fixVector"
    DISPLAY = "fixVector: clean polygon footprints"
    PASSES = ["fixVector"]
    HELP = ("Copies plain polygons, splits multipolygons into their members and moves the height into "
            "OUTPUT_HEIGHT_FIELD_NAME; counts what it leaves out. Draws a coverage picture when IMAGE_FILE is set.")
    PARAMETERS = [
        P("vector", "SRC_FILE_VECTOR", "Building footprints"),
        P("field", "SRC_HEIGHT_FIELD_NAME", "Height field (empty: heights 0)", "SRC_FILE_VECTOR"),
        *footprint_output("Clean footprints"),
        *coverage_picture("picture_opt", "layer units"),
        VERBOSE,
    ]


class VectorCvg(BldprepAlgorithm):
    FUNCTION = "vectorCvg"
    DISPLAY = "vectorCvg: coverage of a footprint layer"
    PASSES = ["vectorCvg"]
    HELP = "Prints the extent of a footprint layer and draws the bounding box of every plain polygon."
    PARAMETERS = [
        P("vector", "SRC_FILE_VECTOR", "Building footprints"),
        *coverage_picture("picture", "layer units"),
    ]


ALGORITHMS = [FixRaster, MbRasterCvg, Combine3D2D, FixVector, VectorCvg]
