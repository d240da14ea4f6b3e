#!/bin/sh
# Installs the Debian packages the build and the tests need, only those missing.
# With arguments, installs those packages instead (only those missing).
set -e
PACKAGES="cmake make g++ pkg-config qtbase5-dev qtbase5-dev-tools libqt5svg5-dev \
xvfb xauth trayer gdb binutils curl python3 nodejs libbenchmark-dev"
if [ $# -gt 0 ]; then PACKAGES="$*"; fi

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# Node may come from elsewhere than Debian's package; any node on PATH will do.
if command -v node >/dev/null 2>&1; then missing=$(echo "$missing" | sed 's/ nodejs//'); fi
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends $missing
