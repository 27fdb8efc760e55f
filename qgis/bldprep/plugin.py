"""The plugin object: adds the provider to Processing, also where no window is shown (qgis_process)."""

from qgis.core import QgsApplication

from .provider import BldprepProvider
from .translation import install_translator, remove_translator


class BldprepPlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None
        install_translator()

    def initProcessing(self):
        if self.provider is not None:
            return
        self.provider = BldprepProvider()
        QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
        remove_translator()
