#!/bin/sh
# Installs the Debian packages that the Windows cross build and its tests
# under Wine need, only those missing: MinGW-w64 (its g++ with the posix thread
# model), 64-bit Wine, NSIS and zip for the packages, python3 and curl for the
# end-to-end tests, Xvfb, a tray host, xdotool and the X tools (xwininfo, xwd)
# for the window's test, and Debian's package of Qt's core library for the
# copyright record of the Qt source that goes into the bundle's licenses\.
# cmake and make are listed too so that `make test-windows` also works on its
# own. (Qt for MinGW: scripts/install-qt-mingw.sh.)
exec "$(dirname "$0")/install-deps.sh" cmake make g++-mingw-w64-x86-64 wine64 nsis zip python3 curl zstd file \
    libqt5core5a xvfb xauth trayer xdotool x11-utils x11-apps
