# Sourced, not run: wine_start PREFIX starts Wine in the prefix PREFIX (the
# folder is made when missing) with one wineserver kept up until the script
# that sourced this ends, so that each program starts in a few
# milliseconds. It sets $wine and $wineserver.
wine_start() {
    export WINEPREFIX="$1" WINEDEBUG=-all
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
    wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
    mkdir -p "$WINEPREFIX"
    # (It fails when a server of this prefix is running already: that one stays.
    # Its output goes nowhere: it outlives this script's and would hold a pipe.)
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true
    trap '"$wineserver" -k 2>/dev/null || true' EXIT
    # The first start in a new prefix sets it up (some seconds).
    "$wine" cmd /c exit >/dev/null 2>&1 || true
}
