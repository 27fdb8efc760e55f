"""The Processing provider "bldprep": its five algorithms, the outputs the tool writes, and the
setting of the folder that holds the executables (Processing options, Providers)."""

import os
import shutil

from qgis.core import QgsProcessingException, QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .algorithms import ALGORITHMS

FOLDER_SETTING = "BLDPREP_FOLDER"
BATCH_PROGRAM = "bldprep-batch"

try:
    from processing.core.ProcessingConfig import ProcessingConfig, Setting
except ImportError:  # Processing's own plugin is not loaded: the PATH is used
    ProcessingConfig = None


def batch_executable():
    """bldprep-batch in the folder of the setting, or on the PATH when the setting is empty."""
    folder = ProcessingConfig.getSetting(FOLDER_SETTING) if ProcessingConfig is not None else ""
    if folder:
        path = os.path.join(folder, BATCH_PROGRAM)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
        raise QgsProcessingException(
            "{} is not an executable program: correct the folder of bldprep in Settings > Options > "
            "Processing > Providers > bldprep".format(path))
    path = shutil.which(BATCH_PROGRAM)
    if path is None:
        raise QgsProcessingException(
            "{} is not on the PATH: install bldprep, or set its folder in Settings > Options > "
            "Processing > Providers > bldprep".format(BATCH_PROGRAM))
    return path


class BldprepProvider(QgsProcessingProvider):
    def id(self):
        return "bldprep"

    def name(self):
        return "bldprep"

    def longName(self):
        return "bldprep: building heights and footprints"

    def icon(self):
        return QIcon(os.path.join(os.path.dirname(__file__), "icon.svg"))

    def load(self):
        if ProcessingConfig is not None:
            ProcessingConfig.settingIcons[self.name()] = self.icon()
            ProcessingConfig.addSetting(Setting(
                self.name(), FOLDER_SETTING, "Folder of bldprep-batch (empty: found on the PATH)", "",
                valuetype=Setting.FOLDER))
            ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        if ProcessingConfig is not None:
            ProcessingConfig.removeSetting(FOLDER_SETTING)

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
