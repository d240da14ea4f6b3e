#!/bin/sh
# Runs one QtTest suite of the Windows build under Wine and prints its report.
#
#   wine-qtest.sh SUITE.exe [QTEST ARGUMENTS...]
#
# Under Wine a QtTest suite's report reaches a terminal but not a pipe, so
# ctest would show nothing of a failure: the suite writes its report to a
# file, which is printed when it ends. TENDWELL_WINE64 names wine64.
set -u
suite=$1
shift
report=$(mktemp "${TMPDIR:-/tmp}/wine-qtest.XXXXXX") || exit 1
trap 'rm -f "$report"' EXIT
# The same file as Wine names it: drive Z: is the Linux root.
windows_report="Z:$(printf '%s' "$report" | tr / '\\')"
"${TENDWELL_WINE64:-/usr/lib/wine/wine64}" "$suite" -o "$windows_report,txt" "$@"
status=$?
cat "$report"
exit "$status"
