#!/bin/sh
# The Windows build from a Debian machine: mingw-w64 for the build, Wine for
# running what was built.
#
#   windows.sh build BUILD JOBS SOURCE   cross-builds shapelib from SOURCE
#                                        and then BUILD/tabweld.exe
#   windows.sh check BUILD JOBS SOURCE LINUX_BUILD
#                                        builds everything with the tests and
#                                        runs the suite (the large group too)
#                                        under Wine, then checks that the
#                                        Windows tool joins tables exactly as
#                                        LINUX_BUILD/tabweld does
#   windows.sh zip BUILD JOBS LINUX_BUILD
#                                        writes BUILD/tabweld-VERSION-win64.zip
#                                        and BUILD/SHA256SUMS from
#                                        BUILD/tabweld.exe, and checks it in a
#                                        fresh Wine prefix: unpacked, the
#                                        README's example, run in cmd from
#                                        another drive, gives the Linux
#                                        build's bytes
#   windows.sh sums BUILD JOBS           writes BUILD/SHA256SUMS again, for
#                                        the Windows zips BUILD holds
#
# SOURCE is a shapelib source tarball or folder (make windows passes
# SHAPELIB_SOURCE, by default ../shared/shapelib/shapelib-1.6.1.tar.gz beside
# the clone when it is there).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=$1
build=$(mkdir -p "$2" && cd "$2" && pwd)
jobs=$3
shift 3

. "$root/scripts/cannot-run.sh"

# The packages the cross build needs (Debian names); off Debian they are
# named and the build stops.
cross_deps() {
    if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
        sh "$root/scripts/install-deps.sh" cmake make pkg-config g++-mingw-w64-x86-64-posix googletest "$@"
    else
        for tool in x86_64-w64-mingw32-g++-posix cmake pkg-config; do
            command -v "$tool" >/dev/null 2>&1 || {
                echo "The Windows build needs mingw-w64 with winpthreads (x86_64-w64-mingw32-g++-posix), CMake and pkg-config${1:+, and Wine}; $tool is missing." >&2
                exit 1
            }
        done
    fi
}

# shapelib for Windows under BUILD/shapelib, built again when its sources or
# the way it is built change.
build_shapelib() {
    source=$1
    stamp=$build/shapelib/.source
    id=$(ls -ld "$source" 2>/dev/null; cksum "$source" "$root/scripts/build-shapelib-windows.sh" "$root/scripts/shapelib-sources.sh" 2>/dev/null || true)
    if [ ! -f "$build/shapelib/lib/libshp.a" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$id" ]; then
        rm -rf "$build/shapelib"
        sh "$root/scripts/build-shapelib-windows.sh" "$source" "$build/shapelib" >/dev/null
        printf '%s\n' "$id" >"$stamp"
    fi
}

# configure_and_build [CMAKE_OPTION... --] [BUILD_OPTION...]
configure_and_build() {
    options=""
    case " $* " in
    *" -- "*)
        while [ "$1" != -- ]; do options="$options $1"; shift; done
        shift
        ;;
    esac
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABWELD_REPRODUCIBLE=ON $options \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_PREFIX_PATH="$build/shapelib" \
        -DTABWELD_GTEST_SOURCE="${GTEST_SOURCE:-/usr/src/googletest}" >"$build/configure.log" || {
        cat "$build/configure.log"
        exit 1
    }
    cmake --build "$build" -j "$jobs" "$@"
}

# Every DLL an executable imports must be one of Windows' own: nothing of
# the compiler's run-time or of shapelib may be needed beside it.
check_imports() {
    dlls=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
    foreign=$(printf '%s\n' "$dlls" | grep -viE '^(kernel32|user32|advapi32|bcrypt|bcryptprimitives|ntdll|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|shell32|ws2_32)\.dll$' || true)
    if [ -n "$foreign" ]; then
        echo "$(basename "$1") imports DLLs that are not part of Windows: $foreign" >&2
        exit 1
    fi
    echo "$(basename "$1") imports only system DLLs: $(printf '%s' "$dlls" | tr '\n' ' ')"
}

# wine_start PREFIX: scripts/wine.sh.
. "$root/scripts/wine.sh"

# The Windows tool and the Linux one join the same tables: every output,
# code page file, message and status must be the same, byte for byte, but
# that each line of a Windows message ends in CRLF.
compare_with_linux() {
    linux=$1
    . "$root/scripts/join-set.sh"
    top=$build/compare
    rm -rf "$top"
    make_join_tables "$linux" "$top/tables"
    run_joins "$top/tables" "$top/linux" "$linux/tabweld"
    run_joins "$top/tables" "$top/windows" "$wine" "$build/tabweld.exe"
    mkdir -p "$top/windows-lf"
    bad=0
    for f in "$top"/windows/*; do
        case "$f" in
        *.err | *.out)
            if [ -s "$f" ] && awk '!/\r$/ { bare = 1 } END { exit !bare }' "$f"; then
                echo "check-windows: $(basename "$f"): a line of it does not end in CRLF" >&2
                bad=1
            fi
            sed 's/\r$//' "$f" >"$top/windows-lf/$(basename "$f")"
            ;;
        *) cp "$f" "$top/windows-lf/" ;;
        esac
    done
    count=$(ls "$top/linux" | wc -l)
    if [ "$bad" = 0 ] && diff -r "$top/linux" "$top/windows-lf" >/dev/null; then
        echo "check-windows: every join gives the Linux build's bytes, code page files, messages (CRLF aside) and status ($count files compared)"
        echo "check-windows: --report's key texts and encodings, keys of every byte 0x80-0xFF under each of $report_pages code pages: the Linux build's"
    else
        diff -r "$top/linux" "$top/windows-lf" | head -n 20
        echo "check-windows: the Windows build's joins differ from the Linux build's" >&2
        exit 1
    fi
}

# Text for Windows readers: every line, the last one too, ending in CRLF.
crlf() { awk '{ sub(/\r*$/, "\r"); print }' "$@"; }

# The download: tabweld.exe, the README for Windows, the manual for Windows
# as text, the licence and shapelib's (the executable holds shapelib, used
# under its MIT licence) and the example tables, in a folder
# tabweld-VERSION-win64; SHA256SUMS beside the zip.
make_zip() {
    version=$(sed -n 's/^project(tabweld VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
    name=tabweld-$version-win64
    zip=$build/$name.zip
    stage=$build/zip/$name
    rm -rf "$build/zip" "$zip"
    mkdir -p "$stage/examples"
    # Without the debugging sections, which only a developer's debugger reads.
    # strip writes the PE header's time stamp again: 0, as the link leaves it.
    SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$stage/tabweld.exe" "$build/tabweld.exe"
    # Where the source and its README are: the project's page when the build
    # names one, else the source tarball published beside the zip.
    homepage=$(sed -n 's/^homepage=//p' "$1/qgis-plugin.settings" 2>/dev/null || true)
    if [ -n "$homepage" ]; then
        source="$homepage (tabweld's page)"
    else
        source="tabweld-$version.tar.gz, the source tarball published beside this zip"
    fi
    sed -e "s/@VERSION@/$version/g" -e "s|@SOURCE@|$source|" "$root/docs/README-windows.txt" | crlf >"$stage/README.txt"
    # The manual in ASCII, which every console code page shows as it is.
    groff -man -rHY=0 -rWN=1 -Tascii -P-cbou "$build/tabweld.1" | crlf >"$stage/tabweld.txt"
    if LC_ALL=C grep -q '[^ -~'"$(printf '
	')"']' "$stage/tabweld.txt" "$stage/README.txt"; then
        echo "windows-zip: tabweld.txt or README.txt holds a character beyond ASCII" >&2
        exit 1
    fi
    crlf "$root/LICENSE" >"$stage/LICENSE.txt"
    crlf "$build/shapelib/share/shapelib/LICENSE-MIT" >"$stage/SHAPELIB-LICENSE.txt"
    for f in "$stage"/*.txt; do
        if ! awk '!/\r$/ { bad = 1 } END { exit bad }' "$f" || [ "$(tail -c 2 "$f" | od -An -c | tr -d ' ')" != '\r\n' ]; then
            echo "windows-zip: $(basename "$f") has a line without CRLF or no final line end" >&2
            exit 1
        fi
    done
    cp "$root/examples/places.dbf" "$root/examples/places.cpg" "$root/examples/stats.dbf" "$stage/examples/"
    # The same files give the same archive: entries in a fixed order, each
    # dated the commit's time.
    SOURCE_DATE_EPOCH=$(source_date) python3 "$root/scripts/stable_zip.py" "$zip" "$build/zip" "$name"
    write_sums
    echo "windows-zip: $zip"
    unzip -l "$zip"
    echo "windows-zip: $build/SHA256SUMS:"
    cat "$build/SHA256SUMS"
}

# The time every archive's entries carry: SOURCE_DATE_EPOCH when set (a
# release sets it), else the last commit's time.
source_date() {
    echo "${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"
}

# BUILD/SHA256SUMS: the checksums of this version's Windows downloads in
# BUILD, the tool's zip and the plugin's.
write_sums() {
    version=$(sed -n 's/^project(tabweld VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
    (cd "$build" && for z in "tabweld-$version-win64.zip" "tabweld-qgis-$version-win64.zip"; do
        [ ! -f "$z" ] || sha256sum "$z"
    done) >"$build/SHA256SUMS"
}

# The archive as a Windows user meets it, and as README.txt shows it:
# unpacked into C:\\Tools of a fresh Wine prefix, the README's Command Prompt
# example run as written by cmd from a prompt on another drive (D:); its
# transcript is shown, it must print status 0, and the output must be the
# Linux build's, byte for byte.
check_zip() {
    linux=$1
    check=$build/zip-check
    rm -rf "$check"
    mkdir -p "$check/d" "$check/linux"
    wine_start "$check/wine"
    ln -s "$check/d" "$WINEPREFIX/dosdevices/d:"
    drive=$WINEPREFIX/drive_c
    mkdir -p "$drive/Tools"
    unzip -q "$zip" -d "$drive/Tools"
    examples=$drive/Tools/$name/examples
    printf '%s\r\n' "cd /d C:\\Tools\\$name\\examples" '..\tabweld.exe PLACE_ID ID places stats joined' \
        'echo %ERRORLEVEL%' >"$check/d/example.cmd"
    (cd "$check/d" && "$wine" cmd /c 'D:\example.cmd') >"$check/transcript" 2>&1 ||
        { cat "$check/transcript"; echo "windows-zip: the README's example failed in cmd" >&2; exit 1; }
    sed 's/\r$//; /^$/d' "$check/transcript"
    case "$(sed 's/\r$//' "$check/transcript" | grep -v '^$' | head -n 1)" in
    'D:\>'*) ;;
    *) echo "windows-zip: the example did not start from drive D:" >&2; exit 1 ;;
    esac
    [ "$(sed 's/\r$//' "$check/transcript" | grep -v '^$' | tail -n 1)" = 0 ] ||
        { echo "windows-zip: the README's example did not end with status 0" >&2; exit 1; }
    cp "$root/examples/places.dbf" "$root/examples/places.cpg" "$root/examples/stats.dbf" "$check/linux/"
    (cd "$check/linux" && "$linux/tabweld" PLACE_ID ID places stats joined)
    for f in joined.dbf joined.cpg; do
        cmp "$check/linux/$f" "$examples/$f" ||
            { echo "windows-zip: $f from the unpacked tabweld.exe differs from the Linux build's" >&2; exit 1; }
    done
    echo "windows-zip: unpacked into a fresh Wine prefix, the README's example run from drive D: joined the examples into the Linux build's bytes"
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$check"
}

case "$cmd" in
build)
    source=${1:-}
    if [ -z "$source" ]; then
        echo "make windows: no shapelib sources; pass SHAPELIB_SOURCE=<shapelib source tarball or folder> (for example shapelib-1.6.1.tar.gz)" >&2
        exit 1
    fi
    [ -e "$source" ] || { echo "make windows: SHAPELIB_SOURCE=$source does not exist" >&2; exit 1; }
    cross_deps
    build_shapelib "$source"
    configure_and_build --target tabweld
    check_imports "$build/tabweld.exe"
    ;;
check)
    source=${1:-}
    linux=$(cd "$2" && pwd)
    [ -n "$source" ] || cannot_run check-windows "no shapelib sources (../shared/shapelib/shapelib-1.6.1.tar.gz beside the clone); pass SHAPELIB_SOURCE=<shapelib source tarball or folder>"
    [ -e "$source" ] || cannot_run check-windows "SHAPELIB_SOURCE=$source does not exist"
    if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
        sh "$root/scripts/install-deps.sh" cmake make pkg-config g++-mingw-w64-x86-64-posix googletest wine64 wine ||
            cannot_run check-windows "the Debian packages above are missing"
    else
        for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine64 wineserver cmake pkg-config; do
            command -v "$tool" >/dev/null 2>&1 ||
                cannot_run check-windows "$tool is missing: the Windows tests need mingw-w64 with winpthreads, Wine (64-bit), CMake and pkg-config"
        done
    fi
    [ -d /usr/src/googletest ] || [ -n "${GTEST_SOURCE:-}" ] ||
        cannot_run check-windows "no GoogleTest sources: pass GTEST_SOURCE=<googletest source folder>"
    build_shapelib "$source"
    configure_and_build -DTABWELD_LARGE_TESTS=ON --
    check_imports "$build/tabweld.exe"
    wine_start "$build/wine"
    status=0
    ctest --test-dir "$build" -LE large --output-on-failure -j "$jobs" >"$build/test.log" 2>&1 || status=$?
    sed -n '/tests passed/,/^Errors while running/p' "$build/test.log" | grep -v '^Errors while running'
    if [ "$status" != 0 ]; then
        # The output of each failed test, then the list.
        awk '/\*\*\*(Failed|Exception|Timeout)/ { show = 1; n = 0 }
             /^ *[0-9]+\/[0-9]+ Test +#/ && !/\*\*\*(Failed|Exception|Timeout)/ { show = 0 }
             show && n++ < 60' "$build/test.log"
        sed -n '/The following tests FAILED/,$p' "$build/test.log"
        echo "check-windows: the suite failed under Wine (all of it in $build/test.log)" >&2
        exit 1
    fi
    ctest --test-dir "$build" -L large --output-on-failure >"$build/test-large.log" 2>&1 || {
        cat "$build/test-large.log"
        echo "check-windows: the large tests failed under Wine" >&2
        exit 1
    }
    echo "check-windows: large tests: $(grep 'tests passed' "$build/test-large.log")"
    compare_with_linux "$linux"
    ;;
zip)
    linux=$(cd "$1" && pwd)
    [ -f "$build/tabweld.exe" ] && [ -f "$build/shapelib/lib/libshp.a" ] ||
        { echo "windows-zip: build tabweld.exe first (make windows)" >&2; exit 1; }
    sh "$root/scripts/install-deps.sh" python3 unzip groff-base wine64 wine
    check_imports "$build/tabweld.exe"
    make_zip "$linux"
    check_zip "$linux"
    ;;
sums)
    write_sums
    ;;
*)
    echo "usage: $0 build|check|zip|sums BUILD JOBS [SHAPELIB_SOURCE]" >&2
    exit 2
    ;;
esac
