"""The plugin zip against the plugin repository's rules, and the algorithm's
place in the toolbox."""

import os
import subprocess
import sys
import zipfile

import pytest
from qgis.core import QgsApplication

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, 'scripts', 'qgis_plugin_check.py')


def check(path, *flags):
    done = subprocess.run([sys.executable, CHECK] + list(flags) + [str(path)], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def rezip(source, target, extra=()):
    """A copy of the zip at source with the entries extra (name, bytes) added."""
    with zipfile.ZipFile(source) as a, zipfile.ZipFile(target, 'w') as b:
        for name in a.namelist():
            b.writestr(name, a.read(name))
        for name, data in extra:
            b.writestr(name, data)
    return target


@pytest.fixture(scope='module')
def built_zip():
    return os.environ['TABWELD_QGIS_ZIP']


def test_the_built_zip_is_refused_only_for_its_unset_addresses(built_zip):
    status, lines = check(built_zip)
    assert status == 1
    assert lines[-1] == 'not ready for the plugin repository: metadata unset: email, repository, tracker, homepage'
    assert not any(line.startswith('refused:') for line in lines)
    assert check(built_zip, '--allow-unset')[0] == 0
    with zipfile.ZipFile(built_zip) as z:
        names = z.namelist()
        metadata = z.read('tabweld/metadata.txt').decode()
    assert not any(n.endswith(('.exe', '.pyc')) or n.split('/')[-1] == 'tabweld' for n in names)
    assert 'experimental=True' in metadata.splitlines()
    assert 'tabweld/help/index.html' in names


def test_a_zip_with_its_addresses_set_is_ready(tmp_path):
    build = tmp_path / 'build'
    build.mkdir()
    (build / 'qgis-plugin.settings').write_text(
        'email=maintainer@example.org\nhomepage=https://example.org/tabweld\n'
        'tracker=https://example.org/tabweld/issues\nrepository=https://example.org/tabweld.git\n')
    subprocess.run(['sh', os.path.join(ROOT, 'scripts', 'qgis-plugin.sh'), str(build)], check=True,
                   capture_output=True)
    archive = next(build.glob('tabweld-qgis-*.zip'))
    status, lines = check(archive)
    assert (status, lines[-1]) == (0, 'ready for the plugin repository: {}'.format(archive))
    with zipfile.ZipFile(archive) as z:
        metadata = z.read('tabweld/metadata.txt').decode().splitlines()
    assert 'tracker=https://example.org/tabweld/issues' in metadata


@pytest.mark.parametrize('entry, refusal', [
    (('tabweld/runner.cpython-311.pyc', b'\x00'), 'refused: compiled Python: tabweld/runner.cpython-311.pyc'),
    (('tabweld/tabweld.exe', b'MZ\x90\x00'), 'refused: an executable or library: tabweld/tabweld.exe'),
    (('tabweld/tabweld', b'\x7fELF\x02'), 'refused: an executable or library: tabweld/tabweld'),
    (('tabweld/.git/config', b''), 'refused: a hidden file or folder: tabweld/.git/config'),
    (('other/x.py', b''), 'refused: the zip holds 2 top entries, not one folder: other, tabweld'),
])
def test_what_the_repository_refuses(built_zip, tmp_path, entry, refusal):
    status, lines = check(rezip(built_zip, tmp_path / 'bad.zip', [entry]), '--allow-unset')
    assert status == 1 and refusal in lines, lines


def test_the_algorithm_has_a_native_algorithms_manners():
    algorithm = QgsApplication.processingRegistry().algorithmById('tabweld:join')
    assert algorithm.group() and algorithm.groupId()
    for word in ('dbf', 'join', 'attribute'):
        assert word in algorithm.tags()
    assert not algorithm.icon().isNull()
    assert algorithm.icon().cacheKey() != algorithm.provider().icon().cacheKey()
    url = algorithm.helpUrl()
    assert url.startswith('file://')
    with open(url[len('file://'):], encoding='utf-8') as f:
        page = f.read()
    assert 'Join attributes by key (tabweld)' in page and '<img src="qgis-join-dialog.png"' in page
