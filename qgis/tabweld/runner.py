"""Running the tabweld executable and reading the tables it leaves.

Nothing here imports QGIS: the algorithm hands in callbacks for progress
and cancellation. The tool always gets an argument list, never a shell
command line, so no table or field name can change what runs.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

POLL_SECONDS = 0.05
IS_WINDOWS = sys.platform == 'win32'


class DbfHeader:
    """The parts of a dBase III header that the front end needs."""

    def __init__(self, records, header_length, record_length, fields):
        self.records = records
        self.header_length = header_length
        self.record_length = record_length
        # (name, type letter, width, decimals), in file order
        self.fields = fields


def read_dbf_header(path):
    """The header of the dBase table at path, or None when it is not one."""
    try:
        with open(path, 'rb') as f:
            head = f.read(32)
            if len(head) < 32:
                return None
            records, header_length, record_length = struct.unpack('<IHH', head[4:12])
            if header_length < 33 or record_length < 1:
                return None
            area = f.read(header_length - 32)
    except OSError:
        return None
    fields = []
    for at in range(0, len(area) - 31, 32):
        d = area[at:at + 32]
        if d[0] == 0x0D:
            break
        name = d[:11].split(b'\0', 1)[0].decode('latin-1')
        fields.append((name, chr(d[11]), d[16], d[17]))
    return DbfHeader(records, header_length, record_length, fields)


def dbf_beside(path):
    """The dBase table of a shapefile or table path (x.shp -> x.dbf or x.DBF), or None."""
    stem = os.path.splitext(path)[0]
    for ext in ('.dbf', '.DBF', '.Dbf'):
        if os.path.isfile(stem + ext):
            return stem + ext
    return None


def file_beside(path, ext):
    """The file of the same stem with extension ext in either case, or None."""
    stem = os.path.splitext(path)[0]
    for e in (ext.lower(), ext.upper()):
        if os.path.isfile(stem + e):
            return stem + e
    return None


def find_executable(setting, plugin_dir):
    """The tabweld executable to run: the setting when it is given, else
    tabweld on PATH, else the one shipped in the plugin folder. Returns
    (path, None) or (None, reason)."""
    if setting:
        if os.path.isfile(setting) and os.access(setting, os.X_OK):
            return os.path.abspath(setting), None
        return None, 'setting'
    found = shutil.which('tabweld')
    if found:
        return os.path.abspath(found), None
    names = ('tabweld.exe', 'tabweld') if IS_WINDOWS else ('tabweld', 'tabweld.exe')
    for name in names:
        candidate = os.path.join(plugin_dir, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            if name.endswith('.exe') and not IS_WINDOWS:
                continue
            return candidate, None
    return None, 'missing'


def expected_output_size(main, data, data_key):
    """The size the output reaches once whole, from the inputs' headers (the
    tool writes the output's own header only at its close): a header of the
    joined fields, one record per main record and the end mark. The joined
    fields are the main fields and the data fields but the key, the first
    whose name matches data_key as the tool compares names (upper case,
    first 10 characters); fields of width 0 are left out. Only the progress
    bar uses it."""
    fields = [f for f in main.fields if f[2] > 0]
    wanted = data_key[:10].upper()
    key_seen = False
    for f in data.fields:
        if not key_seen and f[0][:10].upper() == wanted:
            key_seen = True
            continue
        if f[2] > 0:
            fields.append(f)
    record_length = 1 + sum(w for _, _, w, _ in fields)
    return 32 + 32 * len(fields) + 1 + main.records * record_length + 1


class RunResult:
    def __init__(self, status, message, canceled, forced):
        self.status = status        # the exit status (negative: the signal on Unix)
        self.message = message      # what the tool wrote to standard error, stripped
        self.canceled = canceled    # a cancel was asked for and sent
        self.forced = forced        # the tool had to be terminated without its stop signal


def _start(args, stderr_file):
    kwargs = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr_file)
    if IS_WINDOWS:
        # A process group of its own, so that Ctrl-Break reaches the tool
        # alone; no console window when QGIS has no console to share.
        flags = subprocess.CREATE_NEW_PROCESS_GROUP
        if not _has_console():
            flags |= subprocess.CREATE_NO_WINDOW
        kwargs['creationflags'] = flags
    return subprocess.Popen(args, **kwargs)


def _has_console():
    import ctypes
    return bool(ctypes.windll.kernel32.GetConsoleWindow())


def _ctrl_break(pid):
    """Sends CTRL_BREAK_EVENT to the tool's process group (its id is the
    tool's pid, started with CREATE_NEW_PROCESS_GROUP). The event only
    reaches processes that share the caller's console: when QGIS has a
    console the tool shares it; when it has none (the desktop started from
    its shortcut) the tool runs in a hidden console of its own, which QGIS
    attaches to just for the event. QGIS is not in the tool's group, so the
    event never reaches QGIS itself. True when the event was sent."""
    try:
        os.kill(pid, signal.CTRL_BREAK_EVENT)
        return True
    except OSError:
        pass
    import ctypes
    kernel32 = ctypes.windll.kernel32
    if kernel32.GetConsoleWindow():
        return False
    if not kernel32.AttachConsole(pid):
        return False
    try:
        return bool(kernel32.GenerateConsoleCtrlEvent(signal.CTRL_BREAK_EVENT, pid))
    finally:
        kernel32.FreeConsole()


def _stop(proc):
    """Asks the tool to stop the way it expects, so that its output holds
    whole records under a header that counts them. False when it had to be
    terminated instead."""
    if IS_WINDOWS:
        sent = _ctrl_break(proc.pid)
    else:
        proc.send_signal(signal.SIGTERM)
        sent = True
    if sent:
        try:
            proc.wait(timeout=30)
            return True
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait()
    return False


def run_tool(args, total, output_path, progress, is_canceled):
    """Runs the tool with the argument list args, reporting progress (0 to
    100) from the output's size against total, the size it will reach, and
    stopping it when is_canceled() turns true."""
    with tempfile.TemporaryFile() as err:
        proc = _start(args, err)
        canceled = False
        forced = False
        while True:
            try:
                proc.wait(timeout=POLL_SECONDS)
                break
            except subprocess.TimeoutExpired:
                pass
            if is_canceled():
                canceled = True
                forced = not _stop(proc)
                break
            if total > 0:
                try:
                    size = os.path.getsize(output_path)
                except OSError:
                    size = 0
                progress(min(99.0, 100.0 * size / total))
        err.seek(0)
        message = err.read().decode('utf-8', 'replace').strip()
    if not canceled and proc.returncode == 0:
        progress(100.0)
    return RunResult(proc.returncode, message, canceled, forced)


NULL_MARKERS = {'N': b'*', 'F': b'*', 'L': b'?'}   # every other class: zero bytes


def count_matches(output_path, main_field_count):
    """Counts the output's records with and without a match. A main record
    without a match holds the NULL marker in every byte of every data field
    (the fields after the main table's). Returns (joined, unjoinable,
    records, tellable): tellable is False when the data fields cannot show
    a match (none, or logicals alone, which hold '?' in every record)."""
    header = read_dbf_header(output_path)
    if header is None:
        return None
    data_fields = header.fields[main_field_count:]
    start = 1 + sum(w for _, _, w, _ in header.fields[:main_field_count])
    miss = b''.join(NULL_MARKERS.get(t, b'\0') * w for _, t, w, _ in data_fields)
    tellable = any(t != 'L' and w > 0 for _, t, w, _ in data_fields)
    records = header.records
    if not tellable:
        return 0, 0, records, False
    length = header.record_length
    end = start + len(miss)
    unjoinable = 0
    with open(output_path, 'rb') as f:
        f.seek(header.header_length)
        left = records
        batch = max(1, (4 << 20) // length)
        while left > 0:
            n = min(left, batch)
            block = f.read(n * length)
            if len(block) < n * length:
                return None
            view = memoryview(block)
            for at in range(0, n * length, length):
                if view[at + start:at + end] == miss:
                    unjoinable += 1
            left -= n
    return records - unjoinable, unjoinable, records, True
