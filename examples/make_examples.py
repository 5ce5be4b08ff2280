#!/usr/bin/env python3
"""Writes the two example tables, places.dbf (main) and stats.dbf (data).

Run from anywhere: the tables are written beside this script. The bytes are
laid out by hand, as any dBase III writer lays them out, so the examples do
not depend on the tool they demonstrate.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def table(path, fields, rows, codepage=None):
    """fields: (name, type, width, decimals); rows: lists of Python values."""
    reclen = 1 + sum(f[2] for f in fields)
    header = struct.pack('<BBBBIHH20x', 3, 95, 7, 26, len(rows), 32 + 32 * len(fields) + 1, reclen)
    desc = b''
    for name, ftype, width, dec in fields:
        desc += struct.pack('<11sc4xBB14x', name.encode(), ftype.encode(), width, dec)
    body = b''
    for row in rows:
        rec = b' '
        for (name, ftype, width, dec), v in zip(fields, row):
            if v is None:
                s = b''
            elif ftype == 'N' and dec:
                s = ('%*.*f' % (width, dec, v)).encode()
            elif ftype == 'N':
                s = ('%*d' % (width, v)).encode()
            else:
                s = str(v).encode('utf-8')
            rec += s.ljust(width, b' ')[:width] if ftype != 'N' else s.rjust(width, b' ')[:width]
        body += rec
    with open(path, 'wb') as f:
        f.write(header + desc + b'\r' + body + b'\x1a')
    cpg = os.path.splitext(path)[0] + '.cpg'
    if codepage:
        with open(cpg, 'w') as f:
            f.write(codepage)


table(os.path.join(HERE, 'places.dbf'),
      [('PLACE_ID', 'C', 6, 0), ('NAME', 'C', 24, 0), ('POP', 'N', 9, 0),
       ('AREA_KM2', 'N', 10, 2), ('FOUNDED', 'D', 8, 0), ('COASTAL', 'L', 1, 0)],
      [['P01', 'Zürich', 421878, 87.88, '12180101', 'F'],
       ['P02', 'Genève', 203856, 15.93, '14930101', 'F'],
       ['P03', 'A Coruña', 245711, 37.83, '', 'T'],
       ['P04', 'Malmö', 357377, 158.40, '13530101', 'T'],
       ['P05', 'Łódź', 658444, 293.25, '14230729', 'F']],
      codepage='UTF-8')

table(os.path.join(HERE, 'stats.dbf'),
      [('ID', 'C', 6, 0), ('REGION', 'C', 28, 0), ('GDP_BN', 'N', 8, 1),
       ('CENSUS_ID', 'N', 12, 0), ('SURVEYED', 'D', 8, 0)],
      [['P04', 'Skåne', 85.3, 752012800104, '20230915'],
       ['P01', 'Zürich', 160.2, 756026101261, '20240131'],
       ['P03', 'Galicia', 67.1, 724015030001, '20220401'],
       ['P02', 'Genève', 57.5, 756025006621, '20231120'],
       ['P01', 'duplicate key: never joined', 0.0, 0, '']])
