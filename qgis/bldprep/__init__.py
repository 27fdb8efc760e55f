"""bldprep in QGIS: a Processing provider with one algorithm per function of the tool."""


def classFactory(iface):
    # Imported here, so that the plain modules (template, report, runner) load without QGIS.
    from .plugin import BldprepPlugin

    return BldprepPlugin(iface)
