#!/bin/sh
# The Wine machine of one test run: `setup` makes sure the prefix exists and a
# Wine server runs for it; `cleanup` stops that server with every process left
# in the prefix. ctest runs them before and after the Windows tests.
#
#   WINEPREFIX=<folder> wine-fixture.sh setup|cleanup
#
# TENDWELL_WINE64 and TENDWELL_WINESERVER name the programs (default: Debian's
# /usr/lib/wine/wine64 and /usr/lib/wine/wineserver).
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the prefix folder}"
export WINEPREFIX
wine64=${TENDWELL_WINE64:-/usr/lib/wine/wine64}
wineserver=${TENDWELL_WINESERVER:-/usr/lib/wine/wineserver}

fail()
{
    echo "wine-fixture: $*" >&2
    exit 1
}

case "${1:-}" in
setup)
    mkdir -p "$WINEPREFIX"
    # A server left behind by an interrupted run keeps its old state: stop it.
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
    # Wine's service processes inherit the standard streams of whoever started
    # them; ctest would wait for them to close. Hand them /dev/null instead.
    "$wineserver" -p60 </dev/null >/dev/null 2>&1 || fail "cannot start $wineserver"
    # Creates the prefix on first use (seconds, several hundred MB), or brings
    # an existing one up to date.
    "$wine64" wineboot </dev/null >/dev/null 2>&1 || fail "wineboot failed for $WINEPREFIX"
    echo "Wine prefix ready: $WINEPREFIX"
    ;;
cleanup)
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w
    echo "Wine server stopped"
    ;;
*)
    echo "usage: $0 setup|cleanup" >&2
    exit 2
    ;;
esac
