"""Fixtures of the plugin's tests: one headless QGIS for the session, the
provider registered in it, the tabweld build and small layers made with
QGIS's own writer.

The environment (set by scripts/check-qgis.sh): TABWELD, the tool to run;
TABWELD_GENTABLES, the benchmark's table generator; TABWELD_QGIS_ZIP, the
plugin's zip that the qgis_process tests install and the repository check
reads; TABWELD_QGIS_PLUGIN, the folder holding the staged plugin.
"""

import os
import struct
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# The plugin as staged by make qgis-plugin (help page and metadata
# included), else its sources, qgis/tabweld.
sys.path.insert(0, os.environ.get('TABWELD_QGIS_PLUGIN') or os.path.dirname(HERE))

from qgis.core import (  # noqa: E402
    QgsApplication, QgsCoordinateReferenceSystem, QgsFeature, QgsField, QgsFields,
    QgsGeometry, QgsPointXY, QgsProcessingFeedback, QgsVectorFileWriter, QgsVectorLayer,
    QgsCoordinateTransformContext, QgsWkbTypes,
)
from qgis.PyQt.QtCore import QDate, Qt, QVariant  # noqa: E402
from qgis.core import NULL  # noqa: E402

QgsApplication.setPrefixPath('/usr', True)
_app = QgsApplication([], False)
_app.initQgis()
sys.path.append('/usr/share/qgis/python/plugins')
import processing  # noqa: E402,F401
from processing.core.Processing import Processing  # noqa: E402
from processing.core.ProcessingConfig import ProcessingConfig  # noqa: E402

Processing.initialize()

from tabweld.provider import TabweldProvider  # noqa: E402
from tabweld.join_algorithm import SETTING_EXECUTABLE  # noqa: E402

_provider = TabweldProvider()
QgsApplication.processingRegistry().addProvider(_provider)


def env_path(name):
    value = os.environ.get(name)
    if not value or not os.path.exists(value):
        pytest.fail('{} must name an existing file (scripts/check-qgis.sh sets it)'.format(name))
    return value


@pytest.fixture(scope='session')
def tabweld_exe():
    return env_path('TABWELD')


@pytest.fixture
def executable(tabweld_exe):
    """The setting names the build's tool for one test, and is emptied after."""
    ProcessingConfig.setSettingValue(SETTING_EXECUTABLE, tabweld_exe)
    yield tabweld_exe
    ProcessingConfig.setSettingValue(SETTING_EXECUTABLE, '')


class Feedback(QgsProcessingFeedback):
    """Keeps every message and progress value the algorithm reports."""

    def __init__(self, cancel_at=None):
        super().__init__()
        self.infos, self.warnings, self.errors, self.progress, self.commands = [], [], [], [], []
        self.cancel_at = cancel_at
        self.progressChanged.connect(self._progress)

    def _progress(self, value):
        self.progress.append(value)
        if self.cancel_at is not None and value >= self.cancel_at and not self.isCanceled():
            self.cancel()

    def pushInfo(self, text):
        self.infos.append(text)

    def pushCommandInfo(self, text):
        self.commands.append(text)

    def pushWarning(self, text):
        self.warnings.append(text)

    def reportError(self, text, fatalError=False):
        self.errors.append(text)

    def log(self):
        return '\n'.join(self.infos + self.warnings + self.errors)


def write_layer(path, fields, rows, points=None, crs='EPSG:2056', encoding='UTF-8'):
    """Writes rows (lists of values) as a shapefile or GeoPackage with
    points, or as a dBase table or CSV file when points is None, with QGIS's
    writer."""
    qfields = QgsFields()
    for name, kind, width, decimals in fields:
        f = QgsField(name, kind)
        f.setLength(width)
        f.setPrecision(decimals)
        qfields.append(f)
    options = QgsVectorFileWriter.SaveVectorOptions()
    options.fileEncoding = encoding
    ext = os.path.splitext(path)[1].lower()
    options.driverName = {'.csv': 'CSV', '.gpkg': 'GPKG'}.get(ext, 'ESRI Shapefile')
    geometry = QgsWkbTypes.Point if points is not None else QgsWkbTypes.NoGeometry
    # Without shapes, QGIS's writer appends .dbf to a name not ending in .shp.
    target = path[:-4] if ext == '.dbf' else path
    writer = QgsVectorFileWriter.create(target, qfields, geometry, QgsCoordinateReferenceSystem(crs),
                                        QgsCoordinateTransformContext(), options)
    assert writer.hasError() == QgsVectorFileWriter.NoError, writer.errorMessage()
    for i, row in enumerate(rows):
        feature = QgsFeature(qfields)
        feature.setAttributes(list(row))
        if points is not None:
            feature.setGeometry(QgsGeometry.fromPointXY(QgsPointXY(*points[i])))
        writer.addFeature(feature)
    del writer
    return path


@pytest.fixture
def towns(tmp_path):
    """A point shapefile main layer of five towns and a dBase data table in
    which three of them have a record (one twice: the first wins)."""
    S, I, D, R = QVariant.String, QVariant.Int, QVariant.Date, QVariant.Double
    main = write_layer(str(tmp_path / 'towns.shp'),
                       [('TOWN_ID', S, 8, 0), ('NAME', S, 20, 0), ('POP', I, 9, 0)],
                       [['T1', 'Zürich', 421878], ['T2', 'Genève', 203856], ['T3', 'Bern', 134794],
                        ['T4', 'Łódź', 658444], ['T5', 'Malmö', 357377]],
                       points=[(2683000, 1248000), (2500000, 1118000), (2600000, 1200000),
                               (2700000, 1100000), (2650000, 1150000)])
    data = write_layer(str(tmp_path / 'stats.dbf'),
                       [('ID', S, 6, 0), ('REGION', S, 20, 0), ('AREA', R, 10, 2), ('SINCE', D, 8, 0)],
                       [['T3', 'Bern', 51.62, QDate(1191, 1, 1)], ['T1', 'Zürich', 87.88, QDate(1218, 1, 1)],
                        ['T5', 'Skåne', 156.87, QDate(1658, 2, 26)], ['T1', 'duplicate', 0.0, QDate(2000, 1, 1)]])
    return main, data


def write_dbf(path, fields, rows, encoding='utf-8', driver=0):
    """A dBase III table built byte by byte: fields (name, type, width),
    rows of stored texts, which are stored in encoding and padded with
    blanks to their widths; driver is its language driver byte (0: none)."""
    length = 1 + sum(w for _, _, w in fields)
    head = struct.pack('<BBBBIHH17xB2x', 3, 124, 1, 1, len(rows), 32 + 32 * len(fields) + 1, length, driver)
    for name, kind, width in fields:
        # A text field wider than 255 keeps its width's high byte where the
        # decimals go.
        head += struct.pack('<11sc4xBB14x', name.encode(), kind.encode(), width & 0xFF, width >> 8)
    body = b''.join(b' ' + b''.join(v.encode(encoding).ljust(w) for v, (_, _, w) in zip(row, fields))
                    for row in rows)
    with open(path, 'wb') as f:
        f.write(head + b'\r' + body + b'\x1a')
    return path


def open_layer(path, name='layer'):
    layer = QgsVectorLayer(path, name, 'ogr')
    assert layer.isValid(), path
    return layer


def values(layer):
    """Each feature's attribute values, read as QGIS reads them, and its
    shape as text, in feature order: numbers as floats, dates as ISO text,
    empty texts and NULLs as None."""
    def value(v):
        if v is None or v == NULL or (isinstance(v, QVariant) and v.isNull()):
            return None
        if isinstance(v, QDate):
            return v.toString(Qt.ISODate) if v.isValid() else None
        if isinstance(v, bool):
            return v
        if isinstance(v, (int, float)):
            return float(v)
        if isinstance(v, str):
            return v.rstrip() or None
        return str(v)
    return [([value(v) for v in f.attributes()], f.geometry().asWkt(3) if f.hasGeometry() else '')
            for f in layer.getFeatures()]
