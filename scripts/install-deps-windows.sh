#!/bin/sh
# Installs the Debian packages that the Windows cross build and its tests
# under Wine need, only those missing: MinGW-w64 (its g++ with the posix thread
# model) and 64-bit Wine. cmake and make come from install-deps.sh; they are
# listed here too so that `make test-windows` also works on its own.
set -e
PACKAGES="cmake make g++-mingw-w64-x86-64 wine64"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends $missing
