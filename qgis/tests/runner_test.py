"""The plugin's runner on plain Python, without QGIS (make check runs it):
the options each parameter passes, progress and report read from a
running program, its failure message, and the stop by closing its input.

The program run is a small Python script standing in for the tool, which
behaves as the tool's options promise: `progress N` lines on standard
error, a one-line JSON report on standard output, and a stop with status
130 at the end of its standard input.
"""

import os
import stat
import struct
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tabweld import runner  # noqa: E402

FAKE = textwrap.dedent('''\
    import json, sys, time
    mode = sys.argv[1]
    if mode == 'fail':
        print('progress 0', file=sys.stderr)
        print('Cannot locate data key field: NOPE', file=sys.stderr)
        sys.exit(1)
    for n in range(0, 101, 10):
        print('progress %d' % n, file=sys.stderr, flush=True)
        if mode == 'join':
            continue
        if n == 50:
            if mode == 'stop':
                sys.stdin.read()       # the end of input is the stop
                sys.exit(130)
            time.sleep(60)             # deaf to the stop
    print(json.dumps({"main_records": 5, "joined": 3, "unmatched": 2, "unmatched_keys": ["T2", "T4"]}))
''')


class Runner(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.fake = os.path.join(cls.folder.name, 'fake_tool.py')
        with open(cls.fake, 'w') as f:
            f.write(FAKE)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def run_fake(self, mode, cancel_at=None):
        seen = []
        result = runner.run_tool([sys.executable, self.fake, mode], seen.append,
                                 lambda: cancel_at is not None and bool(seen) and seen[-1] >= cancel_at)
        return result, seen

    def test_options_for_each_parameter(self):
        always = ['--report=json', '--progress', '--stop-on-eof', '--unique-names']
        cases = [
            (dict(), ['--verbatim']),
            (dict(keep_values=False), []),
            (dict(key_matching=1), ['--verbatim', '--ignore-case']),
            (dict(key_matching=2), ['--verbatim', '--numeric-keys']),
            (dict(key_matching=3), ['--verbatim', '--numeric-keys', '--ignore-case']),
            (dict(fields=['AREA', 'REGION']), ['--verbatim', '--fields=AREA,REGION']),
            (dict(prefix='s_'), ['--verbatim', '--prefix=s_']),
        ]
        for params, options in cases:
            with self.subTest(params=params):
                self.assertEqual(runner.option_args(**params), always + options)
        self.assertEqual(runner.tool_args('tw', ['--progress'], '-k', 'ID', 'm.dbf', 'd.dbf', 'o.dbf'),
                         ['tw', '--progress', '--', '-k', 'ID', 'm.dbf', 'd.dbf', 'o.dbf'])

    def test_a_whole_run_gives_progress_in_order_and_the_report(self):
        result, seen = self.run_fake('join')
        self.assertEqual((result.status, result.canceled, result.forced, result.message), (0, False, False, ''))
        self.assertEqual(seen, list(range(0, 101, 10)))
        self.assertEqual((result.report['joined'], result.report['unmatched']), (3, 2))

    def test_a_failure_gives_its_message_without_the_progress_lines(self):
        result, seen = self.run_fake('fail')
        self.assertEqual((result.status, result.report), (1, None))
        self.assertEqual(result.message, 'Cannot locate data key field: NOPE')
        self.assertEqual(seen, [0])

    def test_cancel_closes_the_input_and_the_tool_stops(self):
        result, seen = self.run_fake('stop', cancel_at=50)
        self.assertTrue(result.canceled and not result.forced)
        self.assertTrue(runner.stopped_status(result.status))
        self.assertEqual((seen[-1], result.report), (50, None))

    def test_a_tool_deaf_to_the_stop_is_killed_and_said_so(self):
        saved = runner.STOP_SECONDS
        runner.STOP_SECONDS = 0.5
        try:
            started = time.monotonic()
            result, _ = self.run_fake('deaf', cancel_at=50)
        finally:
            runner.STOP_SECONDS = saved
        self.assertTrue(result.canceled and result.forced)
        self.assertLess(time.monotonic() - started, 30)

    def test_the_executable_is_the_setting_then_the_path_then_the_plugins_own(self):
        folder = self.folder.name
        text = os.path.join(folder, 'notes.txt')
        open(text, 'w').close()
        self.assertEqual(runner.find_executable(text, folder), (None, 'setting'))
        self.assertEqual(runner.find_executable(self.fake_executable('set_tool'), folder)[0],
                         os.path.join(folder, 'set_tool'))
        saved = os.environ.get('PATH', '')
        os.environ['PATH'] = folder
        try:
            plugin = tempfile.mkdtemp(dir=folder)
            self.assertEqual(runner.find_executable('', plugin), (None, 'missing'))
            own = os.path.join(plugin, 'tabweld.exe' if runner.IS_WINDOWS else 'tabweld')
            self.fake_executable(own)
            self.assertEqual(runner.find_executable('', plugin), (own, None))
            on_path = self.fake_executable('tabweld')
            self.assertEqual(runner.find_executable('', plugin), (on_path, None))
        finally:
            os.environ['PATH'] = saved

    def fake_executable(self, name):
        path = os.path.join(self.folder.name, name)
        with open(path, 'w') as f:
            f.write('#!/bin/sh\n')
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def test_header_records(self):
        path = os.path.join(self.folder.name, 't.dbf')
        with open(path, 'wb') as f:
            f.write(struct.pack('<BBBBIHH20x', 3, 124, 1, 1, 899328, 65, 10))
        self.assertEqual(runner.header_records(path), 899328)
        self.assertIsNone(runner.header_records(path + '.missing'))


if __name__ == '__main__':
    unittest.main()
