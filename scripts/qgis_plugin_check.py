"""Checks a plugin zip against the QGIS plugin repository's rules before an
upload: one top folder of ASCII letters, digits, _ or -; no compiled Python,
no hidden files, no executables; under the size limit; a plain-text
licence; metadata.txt with every field the repository requires or expects,
and experimental=True on a 0.x version.

    python3 scripts/qgis_plugin_check.py [--allow-unset] ZIP

One line per finding, then "ready for the plugin repository: ZIP" (status
0) or "not ready for the plugin repository: ..." (status 1). With
--allow-unset, metadata fields left unset by the build are reported but do
not fail the run: the build says what is missing, the upload check refuses.
"""

import configparser
import os
import re
import sys
import zipfile

SIZE_LIMIT = 20 * 1024 * 1024
REQUIRED = ('name', 'qgisMinimumVersion', 'description', 'about', 'version', 'author', 'email', 'repository')
EXPECTED = ('tracker', 'homepage')
# What the build may leave unset: the project's public addresses.
SETTABLE = ('email', 'repository', 'tracker', 'homepage')
BINARY_MAGIC = (b'MZ', b'\x7fELF', b'\xcf\xfa\xed\xfe', b'\xca\xfe\xba\xbe')
BINARY_NAMES = re.compile(r'\.(exe|dll|so|dylib|pyd|bin)$', re.I)


def check(path):
    """(problems, unset): the rule broken by each problem, and the settable
    metadata fields that are missing."""
    problems, unset = [], []
    size = os.path.getsize(path)
    if size > SIZE_LIMIT:
        problems.append('the zip is {} bytes, over the limit of {}'.format(size, SIZE_LIMIT))
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        tops = {n.split('/', 1)[0] for n in names}
        if len(tops) != 1:
            problems.append('the zip holds {} top entries, not one folder: {}'.format(len(tops), ', '.join(sorted(tops))))
            return problems, unset
        top = tops.pop()
        if not re.fullmatch(r'[A-Za-z0-9_-]+', top):
            problems.append('the top folder {} is not of ASCII letters, digits, _ or -'.format(top))
        for name in names:
            parts = name.rstrip('/').split('/')
            if name.endswith('.pyc') or '__pycache__' in parts:
                problems.append('compiled Python: {}'.format(name))
            if any(p.startswith('.') for p in parts):
                problems.append('a hidden file or folder: {}'.format(name))
            if not name.endswith('/'):
                head = z.read(name)[:4]
                if BINARY_NAMES.search(name) or any(head.startswith(m) for m in BINARY_MAGIC):
                    problems.append('an executable or library: {}'.format(name))
        if top + '/LICENSE' not in names:
            problems.append('no LICENSE file in the plugin folder')
        if top + '/metadata.txt' not in names:
            problems.append('no metadata.txt in the plugin folder')
            return problems, unset
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read_string(z.read(top + '/metadata.txt').decode('utf-8'))
    meta = dict(parser['general']) if parser.has_section('general') else {}
    for key in REQUIRED + EXPECTED:
        if meta.get(key, '').strip():
            continue
        if key in SETTABLE:
            unset.append(key)
        else:
            problems.append('metadata.txt has no {}'.format(key))
    email = meta.get('email', '')
    if email and not re.fullmatch(r'[^@\s]+@[^@\s]+\.[^@\s]+', email):
        problems.append('metadata.txt gives no reachable email address: {}'.format(email))
    for key in ('homepage', 'tracker', 'repository'):
        value = meta.get(key, '')
        if value and not value.startswith(('https://', 'http://')):
            problems.append('metadata.txt gives {} as {}, not a web address'.format(key, value))
    version = meta.get('version', '')
    if version.startswith('0.') and meta.get('experimental', '').strip() != 'True':
        problems.append('version {} is 0.x but metadata.txt does not say experimental=True'.format(version))
    return problems, unset


def main(argv):
    allow_unset = '--allow-unset' in argv
    paths = [a for a in argv if a != '--allow-unset']
    if len(paths) != 1:
        print('usage: qgis_plugin_check.py [--allow-unset] ZIP', file=sys.stderr)
        return 2
    path = paths[0]
    problems, unset = check(path)
    for p in problems:
        print('refused: ' + p)
    if unset:
        print('unset: {} (configure with {})'.format(
            ', '.join(unset), ' '.join('-DTABWELD_PLUGIN_{}=...'.format(u.upper()) for u in unset)))
    if problems or unset:
        reasons = problems + (['metadata unset: ' + ', '.join(unset)] if unset else [])
        print('not ready for the plugin repository: {}'.format('; '.join(reasons)))
        return 1 if problems or not allow_unset else 0
    print('ready for the plugin repository: {}'.format(path))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
