"""The plugin's texts through Qt's translation: tr() here, the catalogues in i18n/ (made from
i18n/bldprep.pro with pylupdate5 and lrelease), the user's language chosen as QGIS chose it."""

import os

from qgis.PyQt.QtCore import QCoreApplication, QLocale, QSettings, QTranslator

CONTEXT = "bldprep"
FOLDER = os.path.join(os.path.dirname(__file__), "i18n")
_installed = []


def tr(text):
    # pylupdate5 files the texts marked QT_TRANSLATE_NOOP("bldprep", ...) under their context and
    # those of plain tr() calls under "@default".
    translated = QCoreApplication.translate(CONTEXT, text)
    return translated if translated != text else QCoreApplication.translate("@default", text)


def install_translator():
    """Loads i18n/bldprep_LANG.qm for the user's language, when the plugin ships one."""
    if _installed:
        return
    locale = QSettings().value("locale/userLocale", "") or QLocale.system().name()
    translator = QTranslator()
    if translator.load("bldprep_" + str(locale)[:2], FOLDER):
        QCoreApplication.installTranslator(translator)
        _installed.append(translator)


def remove_translator():
    while _installed:
        QCoreApplication.removeTranslator(_installed.pop())
