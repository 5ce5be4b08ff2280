#!/bin/sh
# The Windows build from a Debian machine: mingw-w64 for the build, Wine for
# running what was built.
#
#   windows.sh build BUILD JOBS SOURCE   cross-builds shapelib from SOURCE
#                                        and then BUILD/tabweld.exe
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

# Fails under CI=true, where every check must run; elsewhere says why it
# cannot run and stops with success.
cannot_run() {
    if [ "${CI:-}" = true ]; then
        echo "$1: $2" >&2
        exit 1
    fi
    echo "$1: skipped: $2"
    exit 0
}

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

# shapelib for Windows under BUILD/shapelib, built again when its sources change.
build_shapelib() {
    source=$1
    stamp=$build/shapelib/.source
    id=$(ls -ld "$source" 2>/dev/null; cksum "$source" 2>/dev/null || true)
    if [ ! -f "$build/shapelib/lib/libshp.a" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$id" ]; then
        rm -rf "$build/shapelib"
        sh "$root/scripts/build-shapelib-windows.sh" "$source" "$build/shapelib" >/dev/null
        printf '%s\n' "$id" >"$stamp"
    fi
}

configure_and_build() {
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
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
*)
    echo "usage: $0 build|check|zip BUILD JOBS [SHAPELIB_SOURCE]" >&2
    exit 2
    ;;
esac
