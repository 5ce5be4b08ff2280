"""QGIS's own join against the plugin's file route in one QGIS, without
qgis_process's start in either time: the dBase main table joined to the
dBase data table into a .shp name (QGIS then writes the table alone), both
through processing.run, in rounds that run each once, in turn.

    python3 bench/qgis_inprocess.py PLUGINS FOLDER ROUNDS

PLUGINS is the folder holding the staged plugin (tabweld/), FOLDER the
benchmark's tables m.dbf and d.dbf of one size; tabweld is found on the
PATH. Prints one line per run: records, program, round, seconds.
"""

import os
import shutil
import struct
import sys
import tempfile
import time

plugins, folder, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, plugins)

from qgis.core import QgsApplication, QgsProcessingFeedback  # noqa: E402

QgsApplication.setPrefixPath('/usr', True)
app = QgsApplication([], False)
app.initQgis()
sys.path.append('/usr/share/qgis/python/plugins')
import processing  # noqa: E402
from processing.core.Processing import Processing  # noqa: E402

Processing.initialize()
from tabweld.provider import TabweldProvider  # noqa: E402

provider = TabweldProvider()
QgsApplication.processingRegistry().addProvider(provider)

main, data = os.path.join(folder, 'm.dbf'), os.path.join(folder, 'd.dbf')
with open(main, 'rb') as f:
    records = struct.unpack('<I', f.read(8)[4:8])[0]
runs = {
    'qgis-join-in-process': ('native:joinattributestable',
                             {'INPUT': main, 'FIELD': 'PLACE_ID', 'INPUT_2': data, 'FIELD_2': 'ID', 'METHOD': 1,
                              'DISCARD_NONMATCHING': False}),
    'qgis-tabweld-in-process': ('tabweld:join', {'MAIN': main, 'MAIN_KEY': 'PLACE_ID', 'DATA': data,
                                                 'DATA_KEY': 'ID'}),
}
# One run of each before the rounds: the first loads what later runs find loaded.
for round_ in range(rounds + 1):
    for name, (algorithm, parameters) in runs.items():
        out = tempfile.mkdtemp(prefix='tabweld-inprocess-', dir=folder)
        try:
            parameters = dict(parameters, OUTPUT=os.path.join(out, 'o.shp'))
            start = time.monotonic()
            processing.run(algorithm, parameters, feedback=QgsProcessingFeedback())
            seconds = time.monotonic() - start
        finally:
            shutil.rmtree(out, ignore_errors=True)
        if round_ > 0:
            print(records, name, round_, '%.6f' % seconds, flush=True)
