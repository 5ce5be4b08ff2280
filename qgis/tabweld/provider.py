"""The Processing provider tabweld, with its setting and its one algorithm."""

import os

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .join_algorithm import SETTING_EXECUTABLE, SETTING_LABEL, TabweldJoinAlgorithm

ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'icon.svg')


class TabweldProvider(QgsProcessingProvider):

    def id(self):
        return 'tabweld'

    def name(self):
        return 'tabweld'

    def longName(self):
        return 'tabweld: exact, fast joins of dBase attribute tables'

    def icon(self):
        return QIcon(ICON)

    def load(self):
        from processing.core.ProcessingConfig import ProcessingConfig, Setting
        ProcessingConfig.settingIcons[self.name()] = self.icon()
        ProcessingConfig.addSetting(Setting(
            self.name(), SETTING_EXECUTABLE, SETTING_LABEL, '', valuetype=Setting.FILE))
        ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        from processing.core.ProcessingConfig import ProcessingConfig
        ProcessingConfig.removeSetting(SETTING_EXECUTABLE)

    def defaultVectorFileExtension(self, hasGeometry=True):
        # A temporary output is a shapefile (or a dBase table), which the
        # tool writes itself: no conversion after the join.
        return 'shp' if hasGeometry else 'dbf'

    def loadAlgorithms(self):
        self.addAlgorithm(TabweldJoinAlgorithm())
