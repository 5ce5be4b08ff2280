"""tabweld:join end to end through qgis_process, with the plugin's zip
installed into a private profile (a temporary HOME) and enabled there, and
tabweld found on the PATH (the setting left empty)."""

import json
import os
import subprocess
import zipfile

import pytest

# Debian 12's /usr/bin/qgis_process is a wrapper script that passes
# --noversioncheck from /etc/default/qgis, an option the program rejects
# ("Command --noversioncheck not known!") before doing nothing; the program
# itself, qgis_process.bin, is called instead where it exists.
QGIS_PROCESS = '/usr/bin/qgis_process.bin' if os.path.exists('/usr/bin/qgis_process.bin') else 'qgis_process'


@pytest.fixture(scope='module')
def qgis_env(tmp_path_factory, tabweld_exe):
    home = tmp_path_factory.mktemp('home')
    plugins = home / '.local/share/QGIS/QGIS3/profiles/default/python/plugins'
    plugins.mkdir(parents=True)
    # Unpacked as QGIS's "Install from ZIP" does: the zip holds the folder.
    archive = os.environ.get('TABWELD_QGIS_ZIP', '')
    if not os.path.isfile(archive):
        pytest.fail('TABWELD_QGIS_ZIP must name the plugin zip (make qgis-plugin)')
    with zipfile.ZipFile(archive) as z:
        assert {'tabweld/metadata.txt', 'tabweld/LICENSE', 'tabweld/__init__.py'} <= set(z.namelist())
        z.extractall(plugins)
    env = dict(os.environ, HOME=str(home),
               PATH=os.path.dirname(tabweld_exe) + os.pathsep + os.environ.get('PATH', ''))
    done = subprocess.run([QGIS_PROCESS, 'plugins', 'enable', 'tabweld'], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return env


def qgis_process(env, *params):
    args = [QGIS_PROCESS, '--json', 'run', 'tabweld:join', '--'] + ['{}={}'.format(k, v) for k, v in params]
    return subprocess.run(args, env=env, capture_output=True, text=True)


def test_join_through_qgis_process_matches_the_command_line(qgis_env, towns, tmp_path, tabweld_exe):
    main, data = towns
    done = qgis_process(qgis_env, ('MAIN', main), ('MAIN_KEY', 'TOWN_ID'), ('DATA', data), ('DATA_KEY', 'ID'),
                        ('OUTPUT', tmp_path / 'joined.shp'))
    assert done.returncode == 0, done.stdout + done.stderr
    report = json.loads(done.stdout)
    assert report['results']['JOINED_COUNT'] == 3 and report['results']['UNJOINABLE_COUNT'] == 2
    assert 'Running {}'.format(os.path.abspath(tabweld_exe)) in report['log']['info']

    subprocess.run([tabweld_exe, '--verbatim', '--unique-names', 'TOWN_ID', 'ID', main, data, str(tmp_path / 'cli')],
                   check=True)
    assert (tmp_path / 'joined.dbf').read_bytes() == (tmp_path / 'cli.dbf').read_bytes()
    for ext in ('.shp', '.shx', '.prj'):
        assert (tmp_path / ('joined' + ext)).read_bytes() == (tmp_path / ('towns' + ext)).read_bytes()


def test_failure_through_qgis_process_is_the_tools_message_and_a_failing_status(qgis_env, towns, tmp_path):
    main, data = towns
    done = qgis_process(qgis_env, ('MAIN', main), ('MAIN_KEY', 'TOWN_ID'), ('DATA', data), ('DATA_KEY', 'NOPE'),
                        ('OUTPUT', tmp_path / 'o.dbf'))
    assert done.returncode != 0
    assert 'Cannot locate data key field: NOPE' in done.stderr
    assert not (tmp_path / 'o.dbf').exists()
