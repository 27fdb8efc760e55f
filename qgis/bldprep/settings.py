"""Where the plugin finds bldprep-batch: the folder of the setting in the Processing options
(Providers > bldprep), or the PATH when it is empty."""

import os
import shutil

from qgis.core import QgsProcessingException

from .translation import tr

FOLDER_SETTING = "BLDPREP_FOLDER"
BATCH_PROGRAM = "bldprep-batch"

try:
    from processing.core.ProcessingConfig import ProcessingConfig, Setting
except ImportError:  # Processing's own plugin is not loaded: the PATH is used
    ProcessingConfig = None


def add_folder_setting(provider_name, icon):
    if ProcessingConfig is None:
        return
    ProcessingConfig.settingIcons[provider_name] = icon
    ProcessingConfig.addSetting(Setting(
        provider_name, FOLDER_SETTING, tr("Folder of bldprep-batch (empty: found on the PATH)"), "",
        valuetype=Setting.FOLDER))
    ProcessingConfig.readSettings()


def remove_folder_setting():
    if ProcessingConfig is not None:
        ProcessingConfig.removeSetting(FOLDER_SETTING)


def batch_executable():
    """bldprep-batch in the folder of the setting, or on the PATH when the setting is empty."""
    folder = ProcessingConfig.getSetting(FOLDER_SETTING) if ProcessingConfig is not None else ""
    if folder:
        path = os.path.join(folder, BATCH_PROGRAM)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
        raise QgsProcessingException(tr(
            "{} is not an executable program: correct the folder of bldprep in Settings > Options > "
            "Processing > Providers > bldprep").format(path))
    path = shutil.which(BATCH_PROGRAM)
    if path is None:
        raise QgsProcessingException(tr(
            "{} is not on the PATH: install bldprep, or set its folder in Settings > Options > "
            "Processing > Providers > bldprep").format(BATCH_PROGRAM))
    return path
