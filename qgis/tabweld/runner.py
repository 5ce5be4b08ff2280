"""Running the tabweld executable: its arguments, its progress, its report
and its stop.

Nothing here imports QGIS: the algorithm hands in callbacks for progress
and cancellation, so this module is tested on plain Python. The tool always
gets an argument list, never a shell command line, so no table or field
name can change what runs.

The tool is driven through its options alone: `--progress` lines on
standard error feed the bar, `--report=json` on standard output gives the
counts, and `--stop-on-eof` stops it when its standard input, a pipe of
ours, is closed. No signal and no console event is ever sent, so the same
code stops it on every system.
"""

import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import threading

POLL_SECONDS = 0.05
# How long a stopped tool may take to close its tables before it is killed.
STOP_SECONDS = 30
IS_WINDOWS = sys.platform == 'win32'
# The status of a run stopped by --stop-on-eof: 130 on Unix, STATUS_CONTROL_C_EXIT on Windows.
STOPPED_STATUSES = (130, 0xC000013A)

# KEY_MATCHING's choices, in the parameter's order, and the options each passes.
KEY_MATCHING = (
    ('Exact text', ()),
    ('Ignore letter case', ('--ignore-case',)),
    ('As numbers (12 = 012 = 12.00), other keys as exact text', ('--numeric-keys',)),
    ('As numbers, other keys ignoring letter case', ('--numeric-keys', '--ignore-case')),
)


def find_executable(setting, plugin_dir):
    """The tabweld executable to run: the setting when it is given, else
    tabweld on PATH, else the one shipped in the plugin folder (the Windows
    bundle's). Returns (path, None) or (None, reason)."""
    if setting:
        if os.path.isfile(setting) and os.access(setting, os.X_OK):
            return os.path.abspath(setting), None
        return None, 'setting'
    found = shutil.which('tabweld')
    if found:
        return os.path.abspath(found), None
    candidate = os.path.join(plugin_dir, 'tabweld.exe' if IS_WINDOWS else 'tabweld')
    if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
        return candidate, None
    return None, 'missing'


_KNOWN_OPTIONS = {}


def tool_options(exe):
    """The options the executable names in its --help, as a set ('--name'),
    read once per executable file (its path, size and time)."""
    try:
        st = os.stat(exe)
    except OSError:
        return set()
    key = (exe, st.st_size, st.st_mtime_ns)
    if key not in _KNOWN_OPTIONS:
        try:
            done = subprocess.run([exe, '--help'], stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                  **({'creationflags': subprocess.CREATE_NO_WINDOW} if IS_WINDOWS else {}))
            text = (done.stdout + done.stderr).decode('utf-8', 'replace')
        except (OSError, subprocess.SubprocessError):
            text = ''
        names = set()
        for line in text.splitlines():
            word = line.strip().split(' ')[0]
            if word.startswith('--'):
                names.add(word.split('=')[0].split('[')[0])
        _KNOWN_OPTIONS[key] = names
    return _KNOWN_OPTIONS[key]


def option_args(fields=None, prefix='', keep_values=True, key_matching=0):
    """The tool's options for the algorithm's parameters. Unique field names,
    the report, progress lines and the stop on end of input are always on."""
    args = ['--report=json', '--progress', '--stop-on-eof', '--unique-names']
    if keep_values:
        args.append('--verbatim')
    args.extend(KEY_MATCHING[key_matching][1])
    if fields:
        args.append('--fields=' + ','.join(fields))
    if prefix:
        args.append('--prefix=' + prefix)
    return args


def tool_args(exe, options, main_key, data_key, main_table, data_table, output_table):
    # Options end with --, so that no key or path is read as one.
    return [exe] + list(options) + ['--', main_key, data_key, main_table, data_table, output_table]


class RunResult:
    def __init__(self, status, message, canceled, forced, report):
        self.status = status        # the exit status (negative: the signal on Unix)
        self.message = message      # what the tool wrote to standard error, progress lines left out
        self.canceled = canceled    # a cancel was asked for and the tool stopped on it
        self.forced = forced        # the tool did not stop when asked and was killed
        self.report = report        # the parsed --report=json object, or None


def _start(args):
    kwargs = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if IS_WINDOWS:
        # No console window flashing up for a program started from the desktop.
        kwargs['creationflags'] = subprocess.CREATE_NO_WINDOW
    return subprocess.Popen(args, **kwargs)


# Put on the events queue when the tool's standard error ends, as it does
# when the tool exits: the wait for its status then starts at once.
_ENDED = None


def _read_stderr(stream, events, lines):
    try:
        for raw in iter(stream.readline, b''):
            line = raw.decode('utf-8', 'replace').rstrip('\r\n')
            words = line.split()
            if len(words) == 2 and words[0] == 'progress' and words[1].isdigit():
                events.put(int(words[1]))
            else:
                lines.append(line)
        stream.close()
    finally:
        events.put(_ENDED)


def _read_stdout(stream, chunks):
    chunks.append(stream.read())
    stream.close()


def parse_report(text):
    """The --report=json object: the last line of standard output that
    holds a JSON object, or None."""
    for line in reversed(text.splitlines()):
        line = line.strip()
        if line.startswith('{'):
            try:
                report = json.loads(line)
            except ValueError:
                return None
            return report if isinstance(report, dict) else None
    return None


def run_tool(args, progress, is_canceled):
    """Runs the tool with the argument list args, passing each progress
    percent to progress() and closing its input when is_canceled() turns
    true, which the tool takes as its stop."""
    proc = _start(args)
    events = queue.Queue()
    lines, chunks = [], []
    readers = [threading.Thread(target=_read_stderr, args=(proc.stderr, events, lines), daemon=True),
               threading.Thread(target=_read_stdout, args=(proc.stdout, chunks), daemon=True)]
    for t in readers:
        t.start()
    canceled = forced = False
    ended = False
    while True:
        if ended:
            try:
                proc.wait(timeout=POLL_SECONDS)
                break
            except subprocess.TimeoutExpired:
                pass
        else:
            try:
                event = events.get(timeout=POLL_SECONDS)
                if event is _ENDED:
                    ended = True
                else:
                    progress(event)
            except queue.Empty:
                pass
            ended = _drain(events, progress) or ended
        if is_canceled():
            canceled = True
            forced = not _stop(proc)
            break
    for t in readers:
        t.join()
    _drain(events, progress)
    _close(proc.stdin)
    status = proc.returncode
    report = parse_report(b''.join(chunks).decode('utf-8', 'replace')) if status == 0 else None
    # A cancel that came after the tool's last record is no cancel: the join is whole.
    canceled = canceled and status != 0
    return RunResult(status, '\n'.join(lines).strip(), canceled, forced, report)


def _drain(events, progress):
    """Passes the queued progress on; True when the end came among them."""
    ended = False
    while True:
        try:
            event = events.get_nowait()
        except queue.Empty:
            return ended
        if event is _ENDED:
            ended = True
        else:
            progress(event)


def _close(stream):
    try:
        stream.close()
    except OSError:
        pass


def _stop(proc):
    """Closes the tool's input, its stop, and waits for it to close its
    tables. False when it had to be killed instead."""
    _close(proc.stdin)
    try:
        proc.wait(timeout=STOP_SECONDS)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def stopped_status(status):
    return status in STOPPED_STATUSES


def header_records(path):
    """The record count a dBase table's header gives (bytes 4 to 7), or None
    when there is no such file. After a stop it is what the tool wrote."""
    try:
        with open(path, 'rb') as f:
            head = f.read(8)
    except OSError:
        return None
    if len(head) < 8:
        return None
    return struct.unpack('<I', head[4:8])[0]
