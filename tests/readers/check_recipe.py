"""Runs the command lines of the README and the user guide (docs/guide.md)
as a user copies them, and checks what they print.

Usage: check_recipe.py TABWELD_BINARY

The commands are read from their code blocks, so that a change to them is
tried here:

- "Joining onto a shapefile layer": the layer and the table made from CSV
  files, the join with its shapes and the check of the join; then "Files
  written": what a table declares, and its re-encoding. First on the CSV
  files the README shows, where every output block shown must appear in
  what the commands print (line by line, in order); then on generated CSV
  files with the cases a user meets: accented names, an empty number cell, a
  town without statistics, a key twice, and a data table in another code
  page.
- "Checking the join": the report and the counts on the example join,
  against the output shown.
- "Options": every command on the example tables and on the small tables
  and layers made from the CSV files shown, each block of commands run as
  one script with standard error beside standard output and any status, against the
  output shown ("..." standing for lines left out).

Every command of the man page's examples must be one of theirs.
Prints each mismatch and exits 1 on any.
"""
import csv
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAILURES = []
COMMANDS = ('ogr2ogr ', 'ogrinfo ', 'tabweld ', 'cp ', 'python3 ', 'echo ')


def check(what, got, want):
    if got != want:
        FAILURES.append('%s: got %r, want %r' % (what, got, want))


def command_lines(lines):
    """The command lines of a code block, continuation lines joined."""
    commands, current = [], None
    for line in lines:
        if current is not None:
            current += ' ' + line.strip()
        elif line.startswith(COMMANDS):
            current = line
        else:
            continue
        if current.endswith('\\'):
            current = current[:-1].rstrip()
        else:
            commands.append(current)
            current = None
    return commands


def readme_blocks():
    """The code blocks without a language of the README and then the user
    guide (docs/guide.md): for each, its section,
    its lines, its command lines, and the prose between it and the block
    before it (empty when the two blocks touch)."""
    blocks, section, lang, lines, prose = [], None, None, None, []
    text = '\n'.join(open(os.path.join(ROOT, name), encoding='utf-8').read()
                     for name in ('README.md', os.path.join('docs', 'guide.md')))
    for line in text.splitlines():
        if line.startswith('```'):
            if lines is None:
                lang, lines = line[3:].strip(), []
            else:
                if not lang:
                    blocks.append({'section': section, 'lines': lines,
                                   'commands': command_lines(lines),
                                   'prose': [p for p in prose if p.strip()]})
                lines, prose = None, []
            continue
        if lines is not None:
            lines.append(line)
            continue
        if line.startswith('## '):
            section = line[3:].strip()
        prose.append(line)
    return blocks


def section(blocks, name):
    found = [b for b in blocks if b['section'] == name]
    if not found:
        FAILURES.append('README and guide: no code block under "## %s"' % name)
    return found


def run_blocks(blocks, folder, env):
    """Runs the commands of the blocks in order; returns, for every output
    block, what it shows and what its command printed."""
    pairs, printed = [], None
    for block in blocks:
        if block['commands']:
            printed = []
            for command in block['commands']:
                printed += shell(command, folder, env).splitlines()
            continue
        # An output block touches its commands' block, or follows a line that
        # names its command: "(`ogrinfo -al x.shp`, abridged):".
        named = re.search(r'`((?:ogrinfo|ogr2ogr) [^`]*)`[^`]*:$', block['prose'][-1]) \
            if block['prose'] else None
        if named:
            pairs.append((named.group(1), block['lines'],
                          shell(named.group(1), folder, env).splitlines()))
        elif not block['prose'] and printed is not None:
            pairs.append(('the block before', block['lines'], printed))
        printed = None
    return pairs


def check_shown(label, pairs):
    for command, shown, printed in pairs:
        rest = iter(printed)
        missing = [line for line in shown
                   if line != '...' and not any(line == p for p in rest)]
        if missing:
            FAILURES.append('%s: %s does not print %r (it printed %r)'
                            % (label, command, missing[0], printed))


def interpreter(command):
    # dbfread is installed for the interpreter that runs this script.
    if command.startswith('python3 '):
        return '"%s" %s' % (sys.executable, command[len('python3 '):])
    return command


def shell(command, folder, env):
    command = interpreter(command)
    p = subprocess.run(command, shell=True, cwd=folder, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        FAILURES.append('%s (in %s) exited %d: %s' % (command, os.path.basename(folder),
                                                     p.returncode,
                                                     p.stderr.decode('utf-8', 'replace').strip()))
    return p.stdout.decode('utf-8', 'replace')


def write_csv(path, rows):
    with open(path, 'w', newline='', encoding='utf-8') as f:
        csv.writer(f).writerows(rows)


def features(text):
    """`ogrinfo -al` output as the field list [(name, type)] and the
    features [{field: text}], each with its geometry under 'geometry'."""
    fields, found = [], []
    for line in text.splitlines():
        m = re.match(r'^(\w+): (\w+) \(', line)
        if m and not found:
            fields.append((m.group(1), m.group(2)))
        elif line.startswith('OGRFeature('):
            found.append({})
        elif found and re.match(r'^  (\w+) \((\w+)\) = (.*)$', line):
            m = re.match(r'^  (\w+) \((\w+)\) = (.*)$', line)
            found[-1][m.group(1)] = m.group(3)
        elif found and line.startswith('  POINT'):
            found[-1]['geometry'] = line.strip()
    return fields, found


def counts(text):
    return [int(n) for n in re.findall(r'COUNT_\w*\*? \(Integer\) = (\d+)', text)]


def check_readme_data(blocks, tmp, env):
    """The layer recipe on the README's own CSV files: every output shown."""
    folder = os.path.join(tmp, 'readme')
    os.mkdir(folder)
    layer = section(blocks, 'Joining onto a shapefile layer')
    for block in layer:
        m = re.search(r'`(\w+\.csv)`:$', block['prose'][-1]) if block['prose'] else None
        if m:
            with open(os.path.join(folder, m.group(1)), 'w', encoding='utf-8') as f:
                f.write('\n'.join(block['lines']) + '\n')
    check('README: CSV files shown', sorted(f for f in os.listdir(folder)),
          ['stats.csv', 'towns.csv'])
    check_shown('README layer recipe', run_blocks(layer, folder, env))
    check_shown('README code pages', run_blocks(section(blocks, 'What the output holds'),
                                                folder, env))


def check_generated(blocks, tmp, env):
    """The layer recipe and its check on generated CSV files."""
    folder = os.path.join(tmp, 'generated')
    os.mkdir(folder)
    towns = [('T1', 'Zürich', 8.54, 47.37), ('T2', 'Genève', 6.14, 46.2),
             ('T3', 'Bern', 7.45, 46.95), ('T4', 'Łódź', 19.46, 51.76)]
    write_csv(os.path.join(folder, 'towns.csv'), [('TOWN_ID', 'NAME', 'LON', 'LAT')] + towns)
    # T2 has no statistics, T3 an empty number cell, T1 a second record.
    write_csv(os.path.join(folder, 'stats.csv'),
              [('ID', 'REGION', 'POP'), ('T1', 'Zürich', 421878), ('T3', 'Bern', ''),
               ('T4', 'Łódzkie', 658444), ('T1', 'never joined', 1)])
    layer = [b for b in section(blocks, 'Joining onto a shapefile layer') if b['commands']]
    printed = {}
    for block in layer:
        for command in block['commands']:
            printed[command] = shell(command, folder, env)
    miss = [c for c in printed if 'IS NULL' in c]
    twice = [c for c in printed if 'COUNT(DISTINCT' in c]
    check('README: the check of the join', (len(miss), len(twice)), (1, 1))
    if miss and twice:
        check('main records without a match', counts(printed[miss[0]]), [1])
        check('data records, distinct data keys', counts(printed[twice[0]]), [4, 3])

    fields, got = features(shell('ogrinfo -ro -al towns_joined.shp', folder, env))
    check('joined layer fields', fields,
          [('TOWN_ID', 'String'), ('NAME', 'String'), ('REGION', 'String'), ('POP', 'Integer')])
    want = [('T1', 'Zürich', 'Zürich', '421878'), ('T2', 'Genève', '(null)', '(null)'),
            ('T3', 'Bern', 'Bern', '0'), ('T4', 'Łódź', 'Łódzkie', '658444')]
    check('joined layer records',
          [(f.get('TOWN_ID'), f.get('NAME'), f.get('REGION'), f.get('POP')) for f in got], want)
    check('joined layer points', [f.get('geometry') for f in got],
          ['POINT (%g %g)' % (lon, lat) for _, _, lon, lat in towns])
    check('joined layer coordinate system',
          'ID["EPSG",4326]' in shell('ogrinfo -ro -so -al towns_joined.shp', folder, env), True)

    # A data table in GDAL's default code page (ISO-8859-1) under a UTF-8
    # main table: garbled as it stands, intact after the README's
    # re-encoding into UTF-8.
    latin1 = os.path.join(tmp, 'latin1')
    os.mkdir(latin1)
    for f in os.listdir(folder):
        if f.startswith('towns.'):
            os.link(os.path.join(folder, f), os.path.join(latin1, f))
    write_csv(os.path.join(latin1, 'stats.csv'),
              [('ID', 'REGION', 'POP'), ('T1', 'Zürich', 1), ('T2', 'Genève', 2)])
    shell('ogr2ogr -f "ESRI Shapefile" -oo AUTODETECT_TYPE=YES stats.dbf stats.csv', latin1, env)
    written = [b for b in section(blocks, 'What the output holds') if b['commands']]
    remedy = [c for b in written for c in b['commands'] if 'stats_utf8.dbf stats.dbf' in c]
    check('README: the re-encoding into UTF-8', len(remedy), 1)
    regions = {}
    for data in ['stats'] + (['stats_utf8'] if remedy else []):
        if data == 'stats_utf8':
            shell(remedy[0], latin1, env)
        shell('tabweld TOWN_ID ID towns %s joined' % data, latin1, env)
        _, got = features(shell('ogrinfo -ro -al joined.dbf', latin1, env))
        regions[data] = [f.get('REGION') for f in got[:2]]
    check('ISO-8859-1 data joined onto UTF-8', regions.get('stats', [None])[0] != 'Zürich', True)
    check('re-encoded data joined onto UTF-8', regions.get('stats_utf8'), ['Zürich', 'Genève'])


def check_example_counts(blocks, binary, tmp, env):
    """"Checking the join" on the example join, as `make run` leaves it."""
    folder = os.path.join(tmp, 'example')
    os.makedirs(os.path.join(folder, 'build'))
    os.symlink(os.path.join(ROOT, 'examples'), os.path.join(folder, 'examples'))
    shell('tabweld PLACE_ID ID examples/places examples/stats build/joined', folder, env)
    pairs = run_blocks(section(blocks, 'Using it'), folder, env)
    check('README: outputs shown under "Checking the join"', len(pairs) >= 3, True)
    check_shown('README check of the join', pairs)
    first = run_blocks(section(blocks, 'The first join'), folder, env)
    check('README: outputs shown under "The first join"', len(first), 1)
    check_shown('README first join', first)


def write_shown_csv(blocks, folder):
    """Writes each CSV file a block shows, named by the line before it
    ("`towns.csv`:"); returns the names."""
    names = []
    for block in blocks:
        m = re.search(r'`(\w+\.csv)`[^`]*:$', block['prose'][-1]) if block['prose'] else None
        if m:
            with open(os.path.join(folder, m.group(1)), 'w', encoding='utf-8') as f:
                f.write('\n'.join(block['lines']) + '\n')
            names.append(m.group(1))
    return names


def check_options(blocks, tmp, env):
    """"Options": each block of commands as one script, with what it writes
    on standard output and standard error, against the block shown after it.
    Failures are among what the section shows, so no status is checked here
    but the one a command echoes; blank lines at either end are left out."""
    folder = os.path.join(tmp, 'options')
    os.mkdir(folder)
    os.symlink(os.path.join(ROOT, 'examples'), os.path.join(folder, 'examples'))
    options = section(blocks, 'Options')
    check('README: CSV files shown under "Options"', sorted(write_shown_csv(options, folder)),
          ['sales.csv', 'shops.csv', 'stores.csv', 'visits.csv'])
    shown, commands, printed = 0, None, None
    for block in options:
        # A block right after a block of commands is their output, though
        # its lines may begin like commands ("tabweld 0.1.0").
        if not block['prose'] and printed is not None:
            shown += 1
            # Every line as printed; "..." for lines left out.
            if '...' in block['lines']:
                check_shown('README options', [(commands[0], block['lines'], printed)])
            else:
                check('README options: %s' % ' / '.join(commands), printed, block['lines'])
            printed = None
        elif block['commands']:
            commands = block['commands']
            script = '\n'.join(interpreter(c) for c in commands) + '\n'
            p = subprocess.run(['sh', '-c', script], cwd=folder, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            printed = p.stdout.decode('utf-8', 'replace').strip('\n').splitlines()
        else:
            printed = None
    check('README: outputs shown under "Options"', shown >= 12, True)


def check_manpage(blocks):
    """Every command of the man page's examples is one of the README's or
    the guide's. The
    page's Windows text (under ".if \\n(WN", the download's manual) is left
    out: its commands are a Command Prompt's."""
    text = open(os.path.join(ROOT, 'tabweld.1.in'), encoding='utf-8').read()
    lines, inside, windows = [], False, False
    for line in text.splitlines():
        if line.startswith('.if \\n(WN'):
            windows = True
        elif windows:
            windows = line != '.\\}'
        elif line == '.nf':
            inside = True
        elif line == '.fi':
            inside = False
        elif inside:
            lines.append(line.replace('\\-', '-').replace('\\e', '\\'))
    readme = '\n'.join(open(os.path.join(ROOT, name), encoding='utf-8').read()
                       for name in ('README.md', os.path.join('docs', 'guide.md')))
    prose = re.sub(r'^```.*?^```$', '', readme, flags=re.S | re.M)
    known = {re.sub(r'\s+#.*$', '', c) for b in blocks for c in b['commands']}
    known |= {re.sub(r'\s+', ' ', c) for c in re.findall(r'`([^`]+)`', prose)}
    manpage = command_lines(lines)
    check('man page: commands shown', len(manpage) >= 8, True)
    for command in manpage:
        if command not in known:
            FAILURES.append('man page command in neither the README nor the guide: %s' % command)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write('usage: check_recipe.py TABWELD_BINARY\n')
        return 2
    binary = os.path.abspath(sys.argv[1])
    blocks = readme_blocks()
    with tempfile.TemporaryDirectory(prefix='tabweld-recipe-') as tmp:
        bin_dir = os.path.join(tmp, 'bin')
        os.mkdir(bin_dir)
        os.symlink(binary, os.path.join(bin_dir, 'tabweld'))
        env = dict(os.environ)
        env['PATH'] = bin_dir + os.pathsep + env.get('PATH', '')
        # A user's own encoding setting would override what the table declares.
        env.pop('SHAPE_ENCODING', None)
        check_readme_data(blocks, tmp, env)
        check_generated(blocks, tmp, env)
        check_example_counts(blocks, binary, tmp, env)
        check_options(blocks, tmp, env)
    check_manpage(blocks)
    for f in FAILURES:
        print('FAIL ' + f)
    if FAILURES:
        return 1
    print('README recipe: the layer from CSV files, the join and its check, and the options '
          'print what the README shows; the man page\'s commands are the README\'s.')
    return 0


if __name__ == '__main__':
    sys.exit(main())
