"""tabweld for QGIS: the tool's join as the Processing algorithm tabweld:join."""


def classFactory(iface):
    from .plugin import TabweldPlugin
    return TabweldPlugin(iface)
