#!/bin/sh
# Makes sure the Debian packages named on the command line are installed.
# On Debian and its derivatives (dpkg-query and apt-get present), as root it
# installs what is missing (apt-get update first); as another user it names
# what to install and fails. Elsewhere it names what the build uses, by its
# Debian package names, and goes on: the system's own packages provide it.
set -eu
if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "Not a Debian system: make sure the equivalents of these Debian packages are installed: $*" >&2
    exit 0
fi
missing_packages() {
    missing=""
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
}
missing_packages "$@"
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
    # Checks that run side by side (.ci/run, or in several clones) install
    # one at a time, taking turns on one lock of the system's; what another
    # installed meanwhile is done. apt itself waits for a dpkg lock that
    # another program holds.
    if command -v flock >/dev/null 2>&1; then
        exec 9>>/var/lock/tabweld-install-deps.lock 2>/dev/null || exec 9<"$0"
        flock 9
        missing_packages "$@"
        [ -z "$missing" ] && exit 0
    fi
    echo "Installing Debian packages:$missing"
    apt-get update -q -o DPkg::Lock::Timeout=900
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=900 --no-install-recommends $missing
    exit 0
fi
echo "Missing Debian packages:$missing" >&2
echo "Install them with: sudo apt-get install$missing" >&2
exit 1
