#!/bin/sh
# Installs the Debian packages that the Windows cross build and its tests
# under Wine need, only those missing: MinGW-w64 (its g++ with the posix thread
# model) and 64-bit Wine. cmake and make are listed too so that
# `make test-windows` also works on its own.
exec "$(dirname "$0")/install-deps.sh" cmake make g++-mingw-w64-x86-64 wine64
