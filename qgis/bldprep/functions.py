"""The tool's five functions as the plugin offers them: for each, the template keywords it reads,
the kind of value each takes and whether the tool refuses it empty; and the tool's own defaults.
Plain Python, so that the tests hold it against bldprep itself without QGIS."""

import collections


def QT_TRANSLATE_NOOP(context, text):
    """Marks a text for pylupdate5; it is translated where it is shown."""
    return text


# The tool's defaults of the numeric keywords, as its parameter listing shows them. Every text
# keyword defaults to empty.
DEFAULTS = {
    "NODATA_VAL": 1e30,
    "CLAMP_MIN": -100.0,
    "CLAMP_MAX": 5000.0,
    "MIN_MAG": 0.0,
    "IMAGE_LON_LAT_RES": 0.0001,
    "VERBOSE": 0,
}

# The largest magnitude of a keyword whose value must fit a narrower type than the one the
# tool reads it into (NODATA_VAL becomes the nodata value of a Float32 band).
FLOAT32_MAX = 3.4028234663852886e38
LIMITS = {"NODATA_VAL": FLOAT32_MAX}

# kind: raster, vector (input layers); field (of the layer named by parent); text; double, int
# (numbers as the template writes them); raster_out, vector_out (outputs loaded into the project);
# picture, ppm (files). required: the tool refuses the keyword empty (or, for a number, without
# a value); an optional one may be left empty.
Parameter = collections.namedtuple("Parameter", "kind keyword description required parent", defaults=(None,))


def _coverage_picture(required, cell_size):
    """A coverage picture: IMAGE_FILE, its cell size and the PPM file it is converted from."""
    return [
        Parameter("picture", "IMAGE_FILE", QT_TRANSLATE_NOOP("bldprep", "Coverage picture"), required),
        Parameter("double", "IMAGE_LON_LAT_RES", cell_size, True),
        Parameter("ppm", "TMP_IMAGE_FILE",
                  QT_TRANSLATE_NOOP("bldprep", "Intermediate PPM image (empty: a private temporary file)"), False),
    ]


def _footprint_output(description):
    """The footprint layer that combine3D2D and fixVector write."""
    return [
        Parameter("text", "OUTPUT_HEIGHT_FIELD_NAME", QT_TRANSLATE_NOOP("bldprep", "Height field of the output"), True),
        Parameter("text", "OUTPUT_LAYER",
                  QT_TRANSLATE_NOOP("bldprep", "Name of the output layer (empty: named after the file)"), False),
        Parameter("vector_out", "OUTPUT_FILE", description, True),
    ]


_VERBOSE = Parameter("int", "VERBOSE", QT_TRANSLATE_NOOP("bldprep", "Extra diagnostics (non-zero)"), True)

PARAMETERS = {
    "fixRaster": [
        Parameter("raster", "SRC_FILE_RASTER", QT_TRANSLATE_NOOP("bldprep", "Height raster (one band)"), True),
        Parameter("raster_out", "OUTPUT_FILE", QT_TRANSLATE_NOOP("bldprep", "Repaired GeoTIFF"), True),
        Parameter("double", "NODATA_VAL", QT_TRANSLATE_NOOP("bldprep", "Nodata value of the repaired copy"), True),
        Parameter("double", "CLAMP_MIN", QT_TRANSLATE_NOOP("bldprep", "Lowest accepted height (m)"), True),
        Parameter("double", "CLAMP_MAX", QT_TRANSLATE_NOOP("bldprep", "Highest accepted height (m)"), True),
        Parameter("double", "MIN_MAG", QT_TRANSLATE_NOOP("bldprep", "Smallest accepted absolute height (m)"), True),
        *_coverage_picture(False, QT_TRANSLATE_NOOP("bldprep", "Cell size of the picture (degrees)")),
        _VERBOSE,
    ],
    "mbRasterCvg": [
        Parameter("raster", "SRC_FILE_RASTER", QT_TRANSLATE_NOOP("bldprep", "Two-band raster"), True),
        Parameter("picture", "IMAGE_FILE", QT_TRANSLATE_NOOP("bldprep", "Coverage picture of band 1"), True),
        Parameter("picture", "IMAGE_FILE_2", QT_TRANSLATE_NOOP("bldprep", "Coverage picture of band 2"), True),
        Parameter("double", "IMAGE_LON_LAT_RES",
                  QT_TRANSLATE_NOOP("bldprep", "Cell size of the pictures (raster units)"), True),
        _VERBOSE,
    ],
    "combine3D2D": [
        Parameter("vector", "SRC_FILE_3D", QT_TRANSLATE_NOOP("bldprep", "3D building footprints"), True),
        Parameter("field", "HEIGHT_FIELD_NAME_3D",
                  QT_TRANSLATE_NOOP("bldprep", "Height field of the 3D footprints (empty: heights 0)"), False,
                  "SRC_FILE_3D"),
        Parameter("vector", "SRC_FILE_2D", QT_TRANSLATE_NOOP("bldprep", "2D building footprints"), True),
        Parameter("field", "HEIGHT_FIELD_NAME_2D",
                  QT_TRANSLATE_NOOP("bldprep", "Height field of the 2D footprints (empty: heights 0)"), False,
                  "SRC_FILE_2D"),
        *_footprint_output(QT_TRANSLATE_NOOP("bldprep", "Combined footprints")),
    ],
    "fixVector": [
        Parameter("vector", "SRC_FILE_VECTOR", QT_TRANSLATE_NOOP("bldprep", "Building footprints"), True),
        Parameter("field", "SRC_HEIGHT_FIELD_NAME",
                  QT_TRANSLATE_NOOP("bldprep", "Height field (empty: heights 0)"), False, "SRC_FILE_VECTOR"),
        *_footprint_output(QT_TRANSLATE_NOOP("bldprep", "Clean footprints")),
        *_coverage_picture(False, QT_TRANSLATE_NOOP("bldprep", "Cell size of the picture (layer units)")),
        _VERBOSE,
    ],
    "vectorCvg": [
        Parameter("vector", "SRC_FILE_VECTOR", QT_TRANSLATE_NOOP("bldprep", "Building footprints"), True),
        *_coverage_picture(True, QT_TRANSLATE_NOOP("bldprep", "Cell size of the picture (layer units)")),
    ],
}

# The outputs of each function; the first is the one its report file goes beside.
OUTPUT_KINDS = ("raster_out", "vector_out", "picture")


def first_output(parameters):
    """The keyword of the first output among `parameters` (a function's list)."""
    return next(p.keyword for p in parameters if p.kind in OUTPUT_KINDS)
