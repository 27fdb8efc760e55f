"""The Processing provider "bldprep": its five algorithms, the outputs the tool writes, and the
setting of the folder that holds the executables (Processing options, Providers)."""

import os

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from . import settings
from .algorithms import ALGORITHMS
from .translation import tr


class BldprepProvider(QgsProcessingProvider):
    def id(self):
        return "bldprep"

    def name(self):
        return "bldprep"

    def longName(self):
        return tr("bldprep: building heights and footprints")

    def icon(self):
        return QIcon(os.path.join(os.path.dirname(__file__), "icon.svg"))

    def load(self):
        settings.add_folder_setting(self.name(), self.icon())
        self.refreshAlgorithms()
        return True

    def unload(self):
        settings.remove_folder_setting()

    def loadAlgorithms(self):
        for algorithm in ALGORITHMS:
            self.addAlgorithm(algorithm())

    def supportedOutputRasterLayerExtensions(self):
        return ["tif"]

    def defaultRasterFileExtension(self):
        return "tif"

    def supportedOutputVectorLayerExtensions(self):
        return ["gpkg", "shp", "fgb"]

    def defaultVectorFileExtension(self, hasGeometry=True):
        return "gpkg"

    def supportsNonFileBasedOutput(self):
        return False
