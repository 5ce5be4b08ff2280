#!/usr/bin/env python3
"""Writes src/codepage/codepage_tables.cpp: for each single-byte code page
the report names, the character of every byte, from Python's codecs (which
carry the Unicode Consortium's and the vendors' mapping files).

A byte the code page leaves undefined is given the character of its own
number (0x81 in CP1252 is U+0081), as Windows decodes the five such bytes of
CP1252; the table then holds a character for every byte, so a text always
decodes. Run it again only to add a code page:

    python3 scripts/codepages.py > src/codepage/codepage_tables.cpp
"""
import codecs
import sys

# Code page numbers as the report names them (CPn, ISO-8859-n) and the codec
# that decodes them.
# Only pages whose first 128 bytes are ASCII: the join reads key texts as
# ASCII-based (blanks trimmed, digits and case), so EBCDIC pages and CP864
# (its 0x25 is the Arabic percent sign) stay bytes.
PAGES = [(n, "cp%d" % n) for n in (437, 720, 737, 775, 850, 852, 855, 857, 858, 860, 861, 862, 863,
                                   865, 866, 869, 874)]
PAGES += [(n, "cp%d" % n) for n in range(1250, 1259)]
PAGES += [(10000, "mac_roman"), (10006, "mac_greek"), (10007, "mac_cyrillic"), (10029, "mac_latin2")]
PAGES += [(28590 + n, "iso8859_%d" % n) for n in range(1, 16) if n != 12]


def characters(codec):
    out = []
    for b in range(256):
        try:
            c = bytes([b]).decode(codec)
        except UnicodeDecodeError:
            c = chr(b)
        assert len(c) == 1 and ord(c) < 0x10000, (codec, b)
        out.append(ord(c))
    return out


def main():
    w = sys.stdout.write
    w("/*\n * codepage_tables.cpp - written by scripts/codepages.py; do not edit.\n"
      " *\n * The character of bytes 0x80 to 0xFF in each single-byte code page, as\n"
      " * UTF-16 units; bytes below are ASCII. A byte the page leaves undefined\n"
      " * holds the character of its own number.\n */\n")
    w('#include "codepage_tables.h"\n\n')
    entries = []
    for number, codec in PAGES:
        chars = characters(codec)
        assert chars[:128] == list(range(128)), codec
        table = chars[128:]
        name = "page_%d" % number
        w("static const uint16_t %s[128] = {\n" % name)
        for i in range(0, len(table), 12):
            w("    " + " ".join("0x%04x," % c for c in table[i:i + 12]) + "\n")
        w("};\n\n")
        entries.append("    {%d, %s}," % (number, name))
    w("const CodePageTable codepage_tables[] = {\n" + "\n".join(entries) + "\n};\n\n")
    w("const size_t codepage_table_count = sizeof codepage_tables / sizeof codepage_tables[0];\n")


if __name__ == "__main__":
    main()
