#!/usr/bin/env python3
"""Writes a zip whose bytes depend on the files' names and contents alone:
entries in byte order of their names, folders before what they hold, every
entry dated SOURCE_DATE_EPOCH (seconds, read as UTC), files 0644 and folders
0755, each file deflated at level 9.

    SOURCE_DATE_EPOCH=SECONDS stable_zip.py ZIP FOLDER NAME...

Each NAME (a file or a folder under FOLDER) goes in with everything under it,
under its path relative to FOLDER.
"""
import os
import sys
import time
import zipfile


def entries(folder, name):
    path = os.path.join(folder, name)
    if not os.path.isdir(path):
        return [name]
    found = [name + "/"]
    for child in sorted(os.listdir(path)):
        found += entries(folder, name + "/" + child)
    return found


def main():
    if len(sys.argv) < 4 or "SOURCE_DATE_EPOCH" not in os.environ:
        sys.exit("usage: SOURCE_DATE_EPOCH=SECONDS stable_zip.py ZIP FOLDER NAME...")
    zip_name, folder, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    # The zip format's dates start in 1980 and count two seconds at a time.
    stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
    with zipfile.ZipFile(zip_name + ".part", "w") as z:
        for name in sorted(names):
            for entry in entries(folder, name):
                info = zipfile.ZipInfo(entry, stamp)
                info.create_system = 3
                if entry.endswith("/"):
                    info.external_attr = (0o40755 << 16) | 0x10
                    z.writestr(info, b"")
                    continue
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(os.path.join(folder, entry), "rb") as f:
                    z.writestr(info, f.read(), compresslevel=9)
    os.replace(zip_name + ".part", zip_name)


if __name__ == "__main__":
    main()
