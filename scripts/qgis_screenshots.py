"""Run inside the QGIS desktop (qgis --code) by scripts/qgis-screenshots.sh:
makes a point shapefile of the example places, opens the dialog of
tabweld:join on it and the example statistics, saves a picture of the
dialog, runs the join, opens the joined layer's attribute table, saves a
picture of it and quits. Pictures are of the windows alone (QWidget.grab),
so nothing else on the screen shows."""

import os
import traceback

from qgis.core import (
    QgsCoordinateReferenceSystem, QgsCoordinateTransformContext, QgsFeature, QgsGeometry,
    QgsPointXY, QgsProject, QgsVectorFileWriter, QgsVectorLayer, QgsWkbTypes,
)
from qgis.PyQt.QtCore import QTimer
from qgis.PyQt.QtWidgets import QApplication, QTableView
from qgis.utils import iface

import processing

OUT = os.environ['TABWELD_SHOTS_OUT']
WORK = os.environ['TABWELD_SHOTS_WORK']
EXAMPLES = os.environ['TABWELD_SHOTS_EXAMPLES']
STATUS = os.path.join(WORK, 'status')

# Where the example places lie, in longitude and latitude.
PLACES = {'P01': (8.54, 47.37), 'P02': (6.14, 46.20), 'P03': (-8.41, 43.36),
          'P04': (13.00, 55.60), 'P05': (19.46, 51.76)}


def finish(status):
    with open(STATUS, 'w') as f:
        f.write(status)
    QgsProject.instance().setDirty(False)
    os._exit(0)


def guarded(step):
    def run():
        try:
            step()
        except Exception:
            finish('failed:\n' + traceback.format_exc())
    return run


def make_places():
    table = QgsVectorLayer(os.path.join(EXAMPLES, 'places.dbf'), 'places', 'ogr')
    options = QgsVectorFileWriter.SaveVectorOptions()
    options.driverName = 'ESRI Shapefile'
    options.fileEncoding = 'UTF-8'
    path = os.path.join(WORK, 'places.shp')
    writer = QgsVectorFileWriter.create(path, table.fields(), QgsWkbTypes.Point,
                                        QgsCoordinateReferenceSystem('EPSG:4326'),
                                        QgsCoordinateTransformContext(), options)
    for source in table.getFeatures():
        feature = QgsFeature(source)
        feature.setGeometry(QgsGeometry.fromPointXY(QgsPointXY(*PLACES[source['PLACE_ID']])))
        writer.addFeature(feature)
    del writer
    return path


def settle(then, ms=1500):
    QTimer.singleShot(ms, guarded(then))


state = {}


def open_dialog():
    places = iface.addVectorLayer(make_places(), 'places', 'ogr')
    stats = iface.addVectorLayer(os.path.join(EXAMPLES, 'stats.dbf'), 'stats', 'ogr')
    state['params'] = {'MAIN': places, 'MAIN_KEY': 'PLACE_ID', 'DATA': stats, 'DATA_KEY': 'ID'}
    # The dialog shows its own default output, a temporary file, rather than
    # a folder of this run.
    dialog = processing.createAlgorithmDialog('tabweld:join', state['params'])
    dialog.resize(980, 620)
    dialog.show()
    state['dialog'] = dialog
    settle(shoot_dialog)


def shoot_dialog():
    QApplication.processEvents()
    if not state['dialog'].grab().save(os.path.join(OUT, 'qgis-join-dialog.png')):
        raise RuntimeError('cannot save the dialog picture')
    state['dialog'].close()
    params = dict(state['params'], OUTPUT=os.path.join(WORK, 'places_joined.shp'))
    results = processing.run('tabweld:join', params)
    layer = iface.addVectorLayer(results['OUTPUT'], 'places_joined', 'ogr')
    table = iface.showAttributeTable(layer)
    view = table.findChild(QTableView)
    if view is not None:
        view.resizeColumnsToContents()
    table.resize(800, 260)
    state['table'] = table
    settle(shoot_table)


def shoot_table():
    QApplication.processEvents()
    if not state['table'].grab().save(os.path.join(OUT, 'qgis-joined-table.png')):
        raise RuntimeError('cannot save the attribute table picture')
    finish('ok')


settle(open_dialog, 4000)
