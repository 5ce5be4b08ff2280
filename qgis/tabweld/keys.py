"""The dBase tables the plugin writes and reads itself: the QGIS route's
key tables (each feature's key written as a text with its feature's
position, so that the tool joins positions, and what the tool wrote read
back as positions), a data table of texts, and any table's fields.

QGIS matches two key values when its hash of them agrees and Qt finds them
equal: every NULL matches every NULL whatever its type; numbers match by
value across Integer, Integer64, Double and Boolean fields, but for the
hash: a negative Integer never matches a negative Integer64, and a Double
matches an integer only at 0 (-0.0 included); NaN matches nothing; a text
matches only the same text, blanks and letter case kept, and never a
number or a date; '' is not NULL. The texts made here are equal exactly
when QGIS's keys match, so plain text equality in the tool is QGIS's
equality. Each text starts with a letter naming its class and texts end
with '.', so no blank at either end is lost in a dBase field.

Nothing here imports QGIS: values are the Python objects PyQGIS gives
(str, int, float, bool, QDate, QDateTime, QTime, QByteArray, NULL), the
last kinds recognised by their methods.
"""

import struct

# Field kinds, from the QgsField's type (the algorithm maps QVariant types onto these).
TEXT, INTEGER, INTEGER64, REAL, BOOLEAN, DATE, DATETIME, TIME, BINARY, OTHER = range(10)

KEY_FIELD = 'K'
POSITION_FIELD = 'Q'


def is_value(v):
    """False for NULL (a null QVariant) and None."""
    if v is None:
        return False
    is_null = getattr(v, 'isNull', None)
    return not (is_null is not None and is_null())


def exact_encoder(kind):
    """A function from a value of a field of that kind to its key text."""
    if kind == TEXT:
        return lambda v: 'S' + v + '.' if isinstance(v, str) else ('N' if not is_value(v) else 'S' + str(v) + '.')

    def integer(v, negative):
        if isinstance(v, bool):
            return 'I1' if v else 'I0'
        if isinstance(v, int):
            return 'I%d' % v if v >= 0 else negative + '%d' % v
        if isinstance(v, float):
            return real(v)
        return 'N' if not is_value(v) else 'O' + str(v)

    def real(v):
        if isinstance(v, float):
            if v == 0.0:
                return 'I0'
            if v != v:
                return None        # NaN: matches nothing, itself included
            return 'D' + repr(v)
        if isinstance(v, int):
            return integer(v, 'J')
        return 'N' if not is_value(v) else 'O' + str(v)

    if kind in (INTEGER, BOOLEAN):
        return lambda v: integer(v, 'J')
    if kind == INTEGER64:
        return lambda v: integer(v, 'L')
    if kind == REAL:
        return real
    if kind == DATE:
        return lambda v: 'T%d' % v.toJulianDay() if is_value(v) else 'N'
    if kind == DATETIME:
        return lambda v: 'M%d' % v.toMSecsSinceEpoch() if is_value(v) else 'N'
    if kind == TIME:
        return lambda v: 'H%d' % v.msecsSinceStartOfDay() if is_value(v) else 'N'
    if kind == BINARY:
        return lambda v: 'B' + bytes(v).hex() if is_value(v) else 'N'
    return lambda v: 'O' + str(v) if is_value(v) else 'N'


def plain_encoder(kind):
    """The value as a dBase table would store it, for the tool's own matching
    rules (letter case, numbers): text as it is, numbers as digits, dates as
    YYYYMMDD, logicals as T or F, NULL as blanks."""
    def encode(v):
        if not is_value(v):
            return ''
        if isinstance(v, str):
            return v
        if isinstance(v, bool):
            return 'T' if v else 'F'
        if isinstance(v, float):
            return repr(v) if v == v else None
        if isinstance(v, int):
            return str(v)
        if kind == DATE:
            return v.toString('yyyyMMdd')
        return str(v)
    return encode


def encoder(kind, exact):
    return exact_encoder(kind) if exact else plain_encoder(kind)


# Key texts longer than this are written as a short number of their own.
LONG_KEY = 64


def shorten(*lists):
    """Replaces, in place, every key text longer than LONG_KEY bytes by
    'Z<number>.', the same number for the same text in every list, so that
    one long key does not widen every record of a key table."""
    numbers = {}
    for keys in lists:
        # A text of at most LONG_KEY / 4 characters fits in LONG_KEY bytes.
        if max(map(len, filter(None, keys)), default=0) <= LONG_KEY // 4:
            continue
        for i, k in enumerate(keys):
            if k is not None and len(k) > LONG_KEY // 4 and len(k.encode('utf-8')) > LONG_KEY:
                keys[i] = 'Z%d.' % numbers.setdefault(k, len(numbers))
    return len(numbers)


def write_key_table(path, keys, positions=False):
    """Writes the key texts (a list; None for a key that matches nothing) as
    a dBase table of UTF-8 texts: the field K, and with positions the field
    Q holding each record's position (0 on). A key that matches nothing gets
    a text of its own. Returns the number of records."""
    tag = b'd' if positions else b'm'
    encoded = [b'X%d%s.' % (i, tag) if k is None else k.encode('utf-8') for i, k in enumerate(keys)]
    width = max(max(map(len, encoded), default=1), 1)
    if width > 65535:
        raise ValueError('a key longer than 65535 bytes')
    digits = max(len(str(len(keys))), 1)
    fields = [(KEY_FIELD.encode(), b'C', width)]
    if positions:
        fields.append((POSITION_FIELD.encode(), b'N', digits))
    with open(path, 'wb') as f:
        f.write(_header(len(keys), fields))
        step = 65536
        for start in range(0, len(encoded), step):
            part = encoded[start:start + step]
            if positions:
                f.write(b''.join([b' %-*s%*d' % (width, k, digits, start + i) for i, k in enumerate(part)]))
            else:
                f.write(b''.join([b' %-*s' % (width, k) for k in part]))
        f.write(b'\x1a')
    return len(keys)


def _header(records, fields):
    """A dBase III header of fields (name, type letter, width), its
    terminator included; a text field over 255 keeps its width's high byte
    where the decimals go."""
    record = 1 + sum(w for _, _, w in fields)
    head = struct.pack('<BBBBIHH17xB2x', 3, 124, 1, 1, records, 32 + 32 * len(fields) + 1, record, 0)
    for name, kind, w in fields:
        head += struct.pack('<11sc4xBB14x', name, kind, w & 0xFF, w >> 8)
    return head + b'\r'


def write_text_table(path, names, columns, widths, encoding='UTF-8'):
    """Writes columns of texts (lists of bytes, one list a field, b'' for an
    empty text) as a dBase table, each field named as in names (bytes) and
    as wide as in widths (at least its longest text), and beside it the code
    page file naming encoding. Returns the record length."""
    records = len(columns[0]) if columns else 0
    with open(path, 'wb') as f:
        f.write(_header(records, [(name, b'C', w) for name, w in zip(names, widths)]))
        step = 65536
        pattern = b' ' + b''.join(b'%%-%ds' % w for w in widths)
        for start in range(0, records, step):
            f.write(b''.join([pattern % row for row in zip(*(c[start:start + step] for c in columns))]))
        f.write(b'\x1a')
    with open(path[:-4] + '.cpg', 'w') as f:
        f.write(encoding)
    return 1 + sum(widths)


def dbf_fields(path):
    """(header length, record length, record count, [(name, type letter,
    offset in the record, width)]) of a dBase table, or None."""
    try:
        with open(path, 'rb') as f:
            head = f.read(32)
            if len(head) < 32:
                return None
            records, header, length = struct.unpack('<IHH', head[4:12])
            descriptors = f.read(max(header - 32, 0))
    except OSError:
        return None
    fields, offset = [], 1
    for p in range(0, len(descriptors) - 31, 32):
        d = descriptors[p:p + 32]
        if d[0] == 0x0D:
            break
        kind = chr(d[11])
        width = d[16] + (d[17] << 8 if kind == 'C' else 0)
        fields.append((d[:11].split(b'\0')[0].decode('latin-1'), kind, offset, width))
        offset += width
    return header, length, records, fields


def read_positions(path, field=POSITION_FIELD):
    """The position each output record of the tool holds in the field named
    (the last of that name), or -1 where it is NULL, in record order."""
    with open(path, 'rb') as f:
        data = f.read()
    header, length, records, fields = dbf_fields(path) or (0, 0, 0, [])
    found = [(offset, width) for name, _, offset, width in fields if name == field]
    if not found:
        raise ValueError('no field {} in {}'.format(field, path))
    start, width = found[-1]
    out = []
    append = out.append
    for r in range(records):
        base = header + r * length + start
        text = data[base:base + width].strip()
        append(int(text) if text and text[:1] != b'*' else -1)
    return out


def group_by_first(firsts):
    """For each data position's first equal data position (its class), the
    data positions of that class in data order."""
    groups = {}
    for q, first in enumerate(firsts):
        groups.setdefault(first, []).append(q)
    return groups
