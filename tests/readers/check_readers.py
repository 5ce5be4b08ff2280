"""Reads joined tables back with the readers users open them with.

Usage: check_readers.py TABWELD_BINARY

Joins the example tables (examples/places.dbf, examples/stats.dbf) and
checks what GDAL (`ogrinfo -al`) and dbfread report for every kind of value
they hold: UTF-8 text, decimals, dates (N fields in the output), the
identifier wider than 32 bits, the logical (NULL in every output record) and
the main record without a data match. Then joins two tables that GDAL itself
writes from CSV files, once as UTF-8 (a code page file) and once in GDAL's
default code page (a language driver byte), and checks that `ogrinfo` shows
every accented name intact. Then joins layers GDAL writes (polygons with a
null shape, lines) with the layer options, and checks that GDAL reads each
output layer and unmatched layer without a complaint, with the records the
options ask for, each with its main feature's geometry. Prints each mismatch
and exits 1 on any.
"""
import csv
import os
import re
import subprocess
import sys
import tempfile

import dbfread

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAILURES = []


def check(what, got, want):
    if got != want:
        FAILURES.append('%s: got %r, want %r' % (what, got, want))


def run(args, cwd=None):
    env = dict(os.environ)
    # A user's own encoding setting would override what the table declares.
    env.pop('SHAPE_ENCODING', None)
    p = subprocess.run(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        FAILURES.append('%s exited %d: %s' % (' '.join(args), p.returncode,
                                             p.stderr.decode('utf-8', 'replace').strip()))
    return p.stdout.decode('utf-8', 'replace')


def ogrinfo(path):
    """Features of `ogrinfo -al` as {first field value: {field: (type, text)}},
    in file order, and the field list as [(name, type)]."""
    out = run(['ogrinfo', '-ro', '-al', path])
    fields, features, order = [], {}, []
    current = None
    for line in out.splitlines():
        m = re.match(r'^(\w+): (\w+) \(', line)
        if m and current is None:
            fields.append((m.group(1), m.group(2)))
            continue
        if line.startswith('OGRFeature('):
            current = {}
            continue
        m = re.match(r'^  (\w+) \((\w+)\) = (.*)$', line)
        if m and current is not None:
            if not current:
                order.append(m.group(3))
                features[m.group(3)] = current
            current[m.group(1)] = (m.group(2), m.group(3))
    return fields, features, order


def number(text):
    try:
        return float(text)
    except ValueError:
        return text


# What the example join holds: main record key -> output values, in output
# field order. None marks a NULL marker.
FIELDS = [('PLACE_ID', 'C'), ('NAME', 'C'), ('POP', 'N'), ('AREA_KM2', 'N'), ('FOUNDED', 'N'),
          ('COASTAL', 'L'), ('REGION', 'C'), ('GDP_BN', 'N'), ('CENSUS_ID', 'N'), ('SURVEYED', 'N')]
JOINED = {
    'P01': ['P01', 'Zürich', 421878, 87.88, 12180101, None, 'Zürich', 160.2, 756026101261, 20240131],
    'P02': ['P02', 'Genève', 203856, 15.93, 14930101, None, 'Genève', 57.5, 756025006621, 20231120],
    # An empty date in a main record: the N field it becomes holds 0.
    'P03': ['P03', 'A Coruña', 245711, 37.83, 0, None, 'Galicia', 67.1, 724015030001, 20220401],
    'P04': ['P04', 'Malmö', 357377, 158.40, 13530101, None, 'Skåne', 85.3, 752012800104, 20230915],
    # No data record carries P05: every data field holds a NULL marker.
    'P05': ['P05', 'Łódź', 658444, 293.25, 14230729, None, None, None, None, None],
}
OGR_TYPES = {'PLACE_ID': 'String', 'NAME': 'String', 'POP': 'Integer', 'AREA_KM2': 'Real',
             'FOUNDED': 'Integer', 'COASTAL': 'String', 'REGION': 'String', 'GDP_BN': 'Real',
             'CENSUS_ID': 'Integer64', 'SURVEYED': 'Integer'}


def ogr_shows(name, value):
    """What ogrinfo prints for a value of the example join."""
    if value is None:
        # GDAL reads an L field as text of one character and shows the '?'
        # of an unknown logical as it stands; every other NULL is (null).
        return '?' if name == 'COASTAL' else '(null)'
    return number(str(value)) if isinstance(value, (int, float)) else value


def dbfread_shows(ftype, value):
    """What dbfread gives for a value of the example join."""
    if value is None:
        # dbfread gives a character field of zero bytes as an empty string,
        # a number of '*' and a '?' logical as None.
        return '' if ftype == 'C' else None
    return value


def check_examples(binary, tmp):
    out = os.path.join(tmp, 'joined')
    run([binary, 'PLACE_ID', 'ID', os.path.join(ROOT, 'examples', 'places'),
         os.path.join(ROOT, 'examples', 'stats'), out])
    check('joined.cpg', open(out + '.cpg').read() if os.path.exists(out + '.cpg') else None,
          'UTF-8')

    fields, features, order = ogrinfo(out + '.dbf')
    check('ogrinfo fields', fields, [(n, OGR_TYPES[n]) for n, _ in FIELDS])
    check('ogrinfo feature order', order, list(JOINED))
    for key, values in JOINED.items():
        got = features.get(key, {})
        for (name, _), value in zip(FIELDS, values):
            shown = got.get(name, (None, None))[1]
            want = ogr_shows(name, value)
            check('ogrinfo %s %s' % (key, name),
                  number(shown) if isinstance(want, float) else shown, want)

    # dbfread takes the code page from the language driver byte alone and
    # never reads a code page file: the encoding is named.
    table = dbfread.DBF(out + '.dbf', encoding='utf-8')
    check('dbfread fields', [(f.name, f.type) for f in table.fields], FIELDS)
    records = list(table)
    check('dbfread record count', len(records), len(JOINED))
    for record, (key, values) in zip(records, JOINED.items()):
        for (name, ftype), value in zip(FIELDS, values):
            check('dbfread %s %s' % (key, name), record.get(name),
                  dbfread_shows(ftype, value))


def gdal_table(csv_path, dbf_path, options):
    run(['ogr2ogr', '-f', 'ESRI Shapefile'] + options + [dbf_path, csv_path])


def write_csv(path, rows):
    with open(path, 'w', newline='', encoding='utf-8') as f:
        csv.writer(f).writerows(rows)


def declared(path):
    """Byte 29 of a .dbf file, or the text of a .cpg file; None when absent."""
    if not os.path.exists(path):
        return None
    with open(path, 'rb') as f:
        data = f.read()
    return data[29] if path.endswith('.dbf') else data


def check_gdal_pair(binary, tmp, label, names, options):
    """Main and data table written by GDAL from CSV with the given layer
    creation options, joined, then read back with ogrinfo."""
    folder = os.path.join(tmp, label)
    os.mkdir(folder)
    write_csv(os.path.join(folder, 'towns.csv'),
              [['TOWN_ID', 'NAME']] + [['T%d' % i, n] for i, (n, _) in enumerate(names)])
    write_csv(os.path.join(folder, 'rivers.csv'),
              [['TOWN_ID', 'RIVER']] +
              [['T%d' % i, r] for i, (_, r) in enumerate(names) if r is not None])
    for stem in ('towns', 'rivers'):
        gdal_table(os.path.join(folder, stem + '.csv'), os.path.join(folder, stem + '.dbf'),
                   options)
    run([binary, 'TOWN_ID', 'TOWN_ID', 'towns', 'rivers', 'joined'], cwd=folder)
    for ext in ('.dbf', '.cpg'):
        check('%s: joined%s declares what towns%s does' % (label, ext, ext),
              declared(os.path.join(folder, 'joined' + ext)),
              declared(os.path.join(folder, 'towns' + ext)))
    _, features, order = ogrinfo(os.path.join(folder, 'joined.dbf'))
    check('%s: feature order' % label, order, ['T%d' % i for i in range(len(names))])
    for i, (name, river) in enumerate(names):
        got = features.get('T%d' % i, {})
        check('%s: T%d NAME' % (label, i), got.get('NAME', (None, None))[1], name)
        check('%s: T%d RIVER' % (label, i), got.get('RIVER', (None, None))[1],
              river if river is not None else '(null)')
    # dbfread as a user opens it: named the code page file's text when there
    # is one, left to the language driver byte otherwise.
    cpg = declared(os.path.join(folder, 'joined.cpg'))
    table = dbfread.DBF(os.path.join(folder, 'joined.dbf'),
                        encoding=cpg.decode('ascii') if cpg is not None else None)
    check('%s: dbfread' % label, [(r['NAME'], r['RIVER']) for r in table],
          [(n, r if r is not None else '') for n, r in names])


def layer_features(path):
    """`ogrinfo -al` of a layer as [(fields, geometry)], in order; anything
    GDAL complains about on standard error is a failure."""
    p = subprocess.run(['ogrinfo', '-ro', '-al', '-q', path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = p.stderr.decode('utf-8', 'replace').strip()
    if p.returncode != 0 or err:
        FAILURES.append('ogrinfo %s: status %d: %s' % (path, p.returncode, err))
    found = []
    for line in p.stdout.decode('utf-8', 'replace').splitlines():
        if line.startswith('OGRFeature('):
            found.append([{}, None])
            continue
        m = re.match(r'^  (\w+) \((\w+)\) = (.*)$', line)
        if found and m:
            found[-1][0][m.group(1)] = m.group(3)
        elif found and re.match(r'^  [A-Z]+ ', line):
            found[-1][1] = line.strip()
    return [tuple(f) for f in found]


def check_gdal_layers(binary, tmp):
    """Layers GDAL writes, joined with the layer options and read back."""
    folder = os.path.join(tmp, 'layers')
    os.mkdir(folder)
    shapes = {
        'polygons': ['POLYGON ((0 0,0 1,1 1,1 0,0 0))', 'POLYGON ((10 10,10 12,13 12,10 10))', '',
                     'MULTIPOLYGON (((20 20,20 21,21 21,20 20)),((30 30,30 31,31 31,30 30)))',
                     'POLYGON ((-5 -5,-5 -3,-3 -3,-5 -5),(-4.5 -4.5,-4 -3.5,-3.5 -3.5,-4.5 -4.5))'],
        'lines': ['LINESTRING (0 0,1 1)', 'LINESTRING (5 5,6 7,8 8)', 'LINESTRING (2 2,3 3)', '',
                  'MULTILINESTRING ((0 0,1 0),(2 0,3 0))'],
    }
    ids = ['P1', 'P2', 'P3', 'P4', 'P5']
    visits = [('P1', 'a'), ('P3', 'b'), ('P1', 'c'), ('P9', 'd'), ('P5', 'e')]
    write_csv(os.path.join(folder, 'visits.csv'), [['ID', 'NOTE']] + [list(v) for v in visits])
    gdal_table(os.path.join(folder, 'visits.csv'), os.path.join(folder, 'visits.dbf'), [])
    cases = [([], False, False), (['--matched-only', '--unmatched=lost'], True, False),
             (['--all-matches'], False, True), (['--all-matches', '--matched-only', '--unmatched=lost'], True, True)]
    for kind, wkts in shapes.items():
        write_csv(os.path.join(folder, kind + '.csv'),
                  [['ID', 'WKT']] + [[i, w] for i, w in zip(ids, wkts)])
        gdal_table(os.path.join(folder, kind + '.csv'), os.path.join(folder, kind + '.shp'),
                   ['-oo', 'GEOM_POSSIBLE_NAMES=WKT', '-oo', 'KEEP_GEOM_COLUMNS=NO', '-a_srs', 'EPSG:4326'])
        main = layer_features(os.path.join(folder, kind + '.shp'))
        check('%s: the main layer' % kind, len(main), len(ids))
        for options, matched_only, every in cases:
            label = '%s %s' % (kind, ' '.join(options))
            for stem in ('out', 'lost'):
                for ext in ('.dbf', '.shp', '.shx', '.prj', '.cpg'):
                    if os.path.exists(os.path.join(folder, stem + ext)):
                        os.remove(os.path.join(folder, stem + ext))
            run([binary, '--with-shapes'] + options + ['ID', 'ID', kind, 'visits', 'out'], cwd=folder)
            want, lost = [], []
            for i, key in enumerate(ids):
                notes = [n for k, n in visits if k == key]
                if not every:
                    notes = notes[:1]
                if not notes:
                    lost.append(i)
                    if not matched_only:
                        want.append((i, '(null)'))
                want += [(i, n) for n in notes]
            got = layer_features(os.path.join(folder, 'out.shp'))
            check('%s: output features' % label,
                  [(f.get('ID'), f.get('NOTE'), g) for f, g in got],
                  [(ids[i], n, main[i][1] if i < len(main) else None) for i, n in want])
            if '--unmatched=lost' in options:
                got = layer_features(os.path.join(folder, 'lost.shp'))
                check('%s: unmatched features' % label, [(f.get('ID'), g) for f, g in got],
                      [(ids[i], main[i][1] if i < len(main) else None) for i in lost])
            check('%s: output .prj' % label, open(os.path.join(folder, 'out.prj'), 'rb').read(),
                  open(os.path.join(folder, kind + '.prj'), 'rb').read())


def main():
    if len(sys.argv) != 2:
        sys.stderr.write('usage: check_readers.py TABWELD_BINARY\n')
        return 2
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix='tabweld-readers-') as tmp:
        check_examples(binary, tmp)
        # UTF-8, declared in a code page file.
        check_gdal_pair(binary, tmp, 'utf8',
                        [('Zürich', 'Limmat'), ('Genève', 'Rhône'), ('Łódź', None),
                         ('Ærøskøbing', 'Øresund'), ('Αθήνα', 'Κηφισός')],
                        ['-lco', 'ENCODING=UTF-8'])
        # GDAL's default: ISO-8859-1, declared by the language driver byte.
        check_gdal_pair(binary, tmp, 'latin1',
                        [('Zürich', 'Limmat'), ('Genève', 'Rhône'), ('Besançon', None)], [])
        check_gdal_layers(binary, tmp)
    for f in FAILURES:
        print('FAIL ' + f)
    if FAILURES:
        return 1
    print('Readers: ogrinfo and dbfread read every joined value as written; '
          'a miss shows as (null) in ogrinfo, None (text: empty string) in dbfread; '
          'every output layer opens in GDAL with its features and shapes.')
    return 0


if __name__ == '__main__':
    sys.exit(main())
