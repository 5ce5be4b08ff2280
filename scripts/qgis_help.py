"""The plugin's help page: the user guide's section "In QGIS" as one HTML page,
with the pictures it shows, for the algorithm's help button.

    python3 scripts/qgis_help.py docs/guide.md OUT_FOLDER

Writes OUT_FOLDER/index.html and copies the pictures beside it. Only what
that section uses is converted: paragraphs, lists, code blocks, `code`,
**bold**, *italics*, links and pictures. A link into another section of the
guide becomes its text, and names the guide.
"""

import html
import os
import re
import shutil
import sys

SECTION = '## In QGIS'


def section(text):
    lines = text.splitlines()
    start = lines.index(SECTION)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith('## ')), len(lines))
    return lines[start + 1:end]


def inline(text, pictures):
    out = html.escape(text, quote=False)
    out = re.sub(r'`([^`]+)`', r'<code>\1</code>', out)
    out = re.sub(r'\*\*([^*]+)\*\*', r'<b>\1</b>', out)
    out = re.sub(r'(?<![*\w])\*([^*]+)\*(?!\w)', r'<i>\1</i>', out)

    def picture(m):
        pictures.append(m.group(2))
        return '<img src="{}" alt="{}">'.format(os.path.basename(m.group(2)), m.group(1).replace('"', '&quot;'))
    out = re.sub(r'!\[([^\]]*)\]\(([^)]+)\)', picture, out)

    def link(m):
        if m.group(2).startswith('#'):
            return '{} (in the user guide)'.format(m.group(1))
        return '<a href="{}">{}</a>'.format(m.group(2), m.group(1))
    return re.sub(r'\[([^\]]+)\]\(([^)]+)\)', link, out)


def convert(lines, pictures):
    out, block, kind = [], [], None

    def flush():
        nonlocal block, kind
        if kind == 'p':
            out.append('<p>{}</p>'.format(inline(' '.join(block), pictures)))
        elif kind == 'ul':
            out.append('<ul>\n' + '\n'.join('<li>{}</li>'.format(inline(' '.join(item), pictures))
                                            for item in block) + '\n</ul>')
        block, kind = [], None

    code = None
    for line in lines:
        if code is not None:
            if line.startswith('```'):
                out.append('<pre>{}</pre>'.format(html.escape('\n'.join(code))))
                code = None
            else:
                code.append(line)
            continue
        if line.startswith('```'):
            flush()
            code = []
        elif not line.strip():
            flush()
        elif line.startswith('- '):
            if kind != 'ul':
                flush()
                kind = 'ul'
            block.append([line[2:].strip()])
        elif kind == 'ul' and line.startswith('  '):
            block[-1].append(line.strip())
        else:
            if kind != 'p':
                flush()
                kind = 'p'
            block.append(line.strip())
    flush()
    return '\n'.join(out)


def main():
    readme, folder = sys.argv[1], sys.argv[2]
    with open(readme, encoding='utf-8') as f:
        lines = section(f.read())
    pictures = []
    body = convert(lines, pictures)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'index.html'), 'w', encoding='utf-8') as f:
        f.write('<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>tabweld in QGIS</title>\n'
                '<style>body{font-family:sans-serif;max-width:50em;margin:1em auto;line-height:1.4}'
                'img{max-width:100%}pre{background:#f4f4f4;padding:.5em}</style></head>\n'
                '<body>\n<h1>tabweld in QGIS</h1>\n' + body + '\n</body></html>\n')
    for picture in pictures:
        shutil.copyfile(os.path.join(os.path.dirname(readme), picture),
                        os.path.join(folder, os.path.basename(picture)))


if __name__ == '__main__':
    main()
