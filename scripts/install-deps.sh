#!/bin/sh
# Installs the Debian packages a make target needs, only those missing.
#   install-deps.sh run      what building and starting the program needs (Qt 5)
#   install-deps.sh package  that, plus what CPack needs for the Debian package
#   install-deps.sh test     that, plus what the tests, the package and the benchmarks need
#   install-deps.sh test qt6 (or run qt6, package qt6) the same for a Qt 6 build
#   install-deps.sh fuzz     what `make fuzz` needs: Qt 5 and clang with libFuzzer
# With other arguments, installs those packages instead (only those missing).
set -e
RUN="cmake make g++ pkg-config qtbase5-dev qtbase5-dev-tools"
QT6="cmake make g++ pkg-config qt6-base-dev"
# dpkg-shlibdeps finds the package's dependencies; file tells it the ELF files.
PACKAGE="dpkg-dev file"
# clang++ and its runtimes: libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer.
FUZZ="clang libclang-rt-14-dev"
TEST="xvfb xauth trayer gdb binutils curl python3 nodejs libbenchmark-dev prometheus \
dpkg-dev file zstd desktop-file-utils appstream"

case "$1" in
"" | test)
    if [ "$2" = qt6 ]; then PACKAGES="$QT6 $TEST"; else PACKAGES="$RUN libqt5svg5-dev $TEST"; fi ;;
run)
    if [ "$2" = qt6 ]; then PACKAGES="$QT6"; else PACKAGES="$RUN"; fi ;;
fuzz)
    PACKAGES="$RUN $FUZZ" ;;
package)
    if [ "$2" = qt6 ]; then PACKAGES="$QT6 $PACKAGE"; else PACKAGES="$RUN $PACKAGE"; fi ;;
*)
    PACKAGES="$*" ;;
esac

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
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q

# Packages that bring a system service (prometheus) must not start it: the
# tests start their own server on a free loopback port. A policy-rc.d that
# answers 101 keeps every service of this install from starting; one already
# in place is left as it is.
POLICY=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
    $SUDO chmod 755 "$POLICY"
    own_policy=yes
    trap '$SUDO rm -f "$POLICY"' EXIT
fi
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
# Nor start it at the next boot (systemd machines only; elsewhere the policy
# above did the whole job).
case " $missing " in
*" prometheus "*)
    if [ -d /run/systemd/system ]; then $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || true; fi
    ;;
esac
[ -z "$own_policy" ] || { $SUDO rm -f "$POLICY"; trap - EXIT; }
