#!/bin/sh
# Builds the Debian package of this build folder with CPack, installs it, and
# checks the installed Tendwell: its files, launcher, metainfo and icons, its
# copyright file, the documents the README links to, no placeholder address,
# its version, a run on the offscreen platform until its first log line, and a
# program built against the installed client library. Then removes it again.
#
#   test-package.sh <build folder> <version> <Qt major version>
#
# As root, and when no package "tendwell" is installed already, it installs
# with dpkg -i (so the dependencies are checked against this system) and runs
# the program as the user nobody, as an installed program runs: /usr/bin is not
# its to write. Otherwise it unpacks into a scratch root and runs it from there.
set -eu
BUILD=$1
VERSION=$2
QT=$3
WORK=$(mktemp -d)
INSTALLED_BY_US=""
RUN_PID=""

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cleanup() {
    [ -n "$RUN_PID" ] && kill -KILL "$RUN_PID" 2>/dev/null || true
    if [ -n "$INSTALLED_BY_US" ]; then
        dpkg_locked -r tendwell >/dev/null || echo "could not remove the package tendwell" >&2
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# dpkg, waiting (bounded) while another package manager holds the lock.
dpkg_locked() {
    tries=0
    while :; do
        if out=$(dpkg "$@" 2>&1); then
            echo "$out"
            return 0
        fi
        case "$out" in
        *lock*)
            tries=$((tries + 1))
            [ "$tries" -lt 30 ] || break
            sleep 2 ;;
        *) break ;;
        esac
    done
    echo "$out" >&2
    return 1
}

# --- the package ---
# As `make package` makes it: the installables, then cpack (which builds nothing).
cmake --build "$BUILD" --target installables >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; fail "build"; }
rm -rf "$BUILD/package"
(cd "$BUILD" && cpack -G DEB >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; fail "cpack"; }
DEB=$(ls "$BUILD"/package/tendwell_*.deb)
[ "$(dpkg-deb -f "$DEB" Package)" = tendwell ] || fail "package name"
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "package version $(dpkg-deb -f "$DEB" Version)"
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $DEPENDS"
# Found by dpkg-shlibdeps from the libraries the program links.
for lib in libc6 "libqt${QT}core" "libqt${QT}widgets" "libqt${QT}network" libstdc++6; do
    echo "$DEPENDS" | grep -q "$lib" || fail "no dependency on $lib"
done
HOMEPAGE=$(dpkg-deb -f "$DEB" Homepage)
MAINTAINER=$(dpkg-deb -f "$DEB" Maintainer)
echo "Homepage: $HOMEPAGE, Maintainer: $MAINTAINER"
echo "$HOMEPAGE" | grep -qE '^https://[^ ]+$' || fail "Homepage $HOMEPAGE"
echo "$MAINTAINER" | grep -qE '^[^<>]+ <[^ <>@]+@[^ <>]+>$' || fail "Maintainer $MAINTAINER"

dpkg-deb -c "$DEB" | awk '{print $NF}' | sed 's|^\./|/|' >"$WORK/contents"
expect_file() {
    grep -qx "$1" "$WORK/contents" || fail "the package lacks $1"
}
expect_file /usr/bin/tendwell
expect_file /usr/share/applications/tendwell.desktop
expect_file /usr/share/metainfo/org.example.tendwell.metainfo.xml
DOC=/usr/share/doc/tendwell
expect_file $DOC/README.md
expect_file $DOC/copyright
expect_file /usr/include/tendwell/linkclient.h
SIZES="16 22 24 32 48 64 128"
for size in $SIZES; do
    expect_file "/usr/share/icons/hicolor/${size}x${size}/apps/tendwell.png"
done
LIB=$(grep '/libtendwell_client\.a$' "$WORK/contents") || fail "the package lacks the client library"
PC=$(grep '/pkgconfig/tendwell-client\.pc$' "$WORK/contents") || fail "the package lacks tendwell-client.pc"
# Nothing of the build or the tests.
if grep -E 'tst_|tw-helper|/build' "$WORK/contents"; then fail "test files in the package"; fi

# --- install ---
if [ "$(id -u)" = 0 ] && ! dpkg-query -W -f='${Status}' tendwell 2>/dev/null | grep -q installed; then
    ROOT=""
    INSTALLED_BY_US=1
    dpkg_locked -i "$DEB" >"$WORK/dpkg.log" || { cat "$WORK/dpkg.log" >&2; fail "dpkg -i"; }
    dpkg-query -W -f='${Status}' tendwell | grep -q "install ok installed" || fail "not installed after dpkg -i"
    RUN_AS="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
    RUN_USER=nobody
    echo "installed with dpkg -i"
else
    ROOT="$WORK/root"
    dpkg-deb -x "$DEB" "$ROOT"
    RUN_AS=""
    RUN_USER=""
    echo "unpacked into a scratch root"
fi
PROGRAM="$ROOT/usr/bin/tendwell"
[ -x "$PROGRAM" ] || fail "$PROGRAM is not an executable"

desktop-file-validate "$ROOT/usr/share/applications/tendwell.desktop" || fail "desktop-file-validate"
grep -qx "Exec=tendwell" "$ROOT/usr/share/applications/tendwell.desktop" || fail "launcher Exec"
grep -qx "Icon=tendwell" "$ROOT/usr/share/applications/tendwell.desktop" || fail "launcher Icon"
appstreamcli validate --no-net "$ROOT/usr/share/metainfo/org.example.tendwell.metainfo.xml" || fail "appstreamcli validate"
grep -q "<release version=\"$VERSION\"" "$ROOT/usr/share/metainfo/org.example.tendwell.metainfo.xml" ||
    fail "metainfo release"
grep -qF "<url type=\"homepage\">$HOMEPAGE</url>" "$ROOT/usr/share/metainfo/org.example.tendwell.metainfo.xml" ||
    fail "the metainfo's homepage is not the package's"

# Every relative link of the installed README and documents (docs/monitoring.md,
# a screenshot, one document to another) leads to an installed file.
LINKS=0
for md in $(grep -E "^$DOC/.*\.md\$" "$WORK/contents"); do
    for target in $(grep -oE '\]\([^)# ]+' "$ROOT$md" | sed 's/^](//' | grep -vE '^[a-z]+:'); do
        LINKS=$((LINKS + 1))
        resolved=$(realpath -m "$(dirname "$md")/$target")
        grep -qx "$resolved" "$WORK/contents" || fail "$md links to $target, which is not installed"
    done
done
[ "$LINKS" -ge 5 ] || fail "only $LINKS links found in the installed documents"

# The copyright file, in Debian's machine-readable format: every Files
# paragraph says who holds the rights and under what licence, and each licence
# is a common one of Debian or has its text in a paragraph of its own.
python3 - "$ROOT$DOC/copyright" "$MAINTAINER" <<'PY' || fail "copyright file"
import os, sys
text = open(sys.argv[1], encoding="utf-8").read()
paragraphs = [p.splitlines() for p in text.strip().split("\n\n")]
def fields(lines):
    found, key = {}, None
    for line in lines:
        if line.startswith((" ", "\t")):
            found[key] += "\n" + line.strip()
        else:
            key, _, value = line.partition(":")
            found[key] = value.strip()
    return found
header, rest = fields(paragraphs[0]), [fields(p) for p in paragraphs[1:]]
assert header.get("Format") == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", header
assert header.get("Upstream-Name") == "Tendwell", header
assert header.get("Upstream-Contact") == sys.argv[2], (header, sys.argv[2])
files = [p for p in rest if "Files" in p]
assert any(p["Files"] == "*" for p in files), "no Files: * paragraph"
texts = {p["License"].split("\n")[0] for p in rest if "Files" not in p and "\n" in p.get("License", "")}
for p in files:
    assert p.get("Copyright") and p.get("License"), p
    name = p["License"].split("\n")[0]
    assert "\n" in p["License"] or name in texts or \
        os.path.exists("/usr/share/common-licenses/" + name), "no text for the licence " + name
print("copyright: " + ", ".join("%s: %s" % (p["Files"], p["License"].split("\n")[0]) for p in files))
PY

# No placeholder address in any installed text file.
PLACEHOLDERS=$(while read -r f; do
    if [ -f "$ROOT$f" ] && [ ! -L "$ROOT$f" ]; then grep -IlF "example.org" "$ROOT$f" || true; fi
done <"$WORK/contents")
[ -z "$PLACEHOLDERS" ] || fail "example.org in $PLACEHOLDERS"
for size in $SIZES; do
    file "$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/tendwell.png" |
        grep -q "PNG image data, $size x $size, 8-bit/color RGBA" || fail "icon of $size px"
done

# --- the installed program ---
[ "$($RUN_AS "$PROGRAM" --version)" = "Tendwell $VERSION" ] || fail "--version says $("$PROGRAM" --version)"

BOX="$WORK/box"
mkdir -p "$BOX/home" "$BOX/data/Vesmark/tendwell" "$BOX/config" "$BOX/tmp"
printf '[APP]\nLogViewEnabled=true\nLogWriteEnabled=true\n\n[Network]\nEnabled=false\n' \
    >"$BOX/data/Vesmark/tendwell/Tendwell.ini"
if [ -n "$RUN_USER" ]; then
    chmod 755 "$WORK"
    chown -R "$RUN_USER" "$BOX"
fi
env -i PATH=/usr/bin:/bin HOME="$BOX/home" XDG_DATA_HOME="$BOX/data" XDG_CONFIG_HOME="$BOX/config" \
    TMPDIR="$BOX/tmp" QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 \
    $RUN_AS "$PROGRAM" >"$WORK/out.log" 2>&1 &
RUN_PID=$!
# The log goes next to the program, or to the data folder where that cannot be written.
i=0
LOG=""
while [ $i -lt 600 ] && [ -z "$LOG" ]; do
    LOG=$(grep -rlE '^\[[0-9]{4}\.[0-9]{2}\.[0-9]{2} [0-9:.]+\]: ' "$BOX/data/Vesmark/tendwell/logs" \
        "$ROOT/usr/bin/logs" 2>/dev/null | head -n 1) || true
    kill -0 "$RUN_PID" 2>/dev/null || break
    [ -n "$LOG" ] || sleep 0.1
    i=$((i + 1))
done
[ -n "$LOG" ] || { cat "$WORK/out.log" >&2; fail "no log line within 60 s"; }
echo "first log line: $(head -n 1 "$LOG")"
kill -TERM "$RUN_PID"
i=0
while kill -0 "$RUN_PID" 2>/dev/null && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
if kill -0 "$RUN_PID" 2>/dev/null; then
    cat "$WORK/out.log" >&2
    fail "still running 10 s after SIGTERM"
fi
wait "$RUN_PID" || fail "ended with $? on SIGTERM"
RUN_PID=""
grep -q "Tendwell closed" "$LOG" || fail "no orderly end in the log"

# --- a program of someone else's, built against the installed client library ---
cat >"$WORK/linked.cpp" <<'CPP'
#include <tendwell/linkclient.h>
int main()
{
    tendwell::LinkClient client;
    // Not connected: heartbeats are refused, not sent.
    return client.heartbeat().code == tendwell::LinkErrorCode::NotConnected ? 0 : 1;
}
CPP
FLAGS=$(PKG_CONFIG_PATH="$(dirname "$ROOT$PC")" pkg-config --cflags --libs tendwell-client) || fail "pkg-config"
g++ -std=c++17 -o "$WORK/linked" "$WORK/linked.cpp" $FLAGS || fail "building against $LIB"
"$WORK/linked" || fail "the linked program"

if [ -n "$INSTALLED_BY_US" ]; then
    INSTALLED_BY_US=""
    dpkg_locked -r tendwell >/dev/null || fail "dpkg -r"
    [ ! -e /usr/bin/tendwell ] || fail "/usr/bin/tendwell left after dpkg -r"
    [ ! -e /usr/bin/logs ] || fail "the program wrote into /usr/bin"
fi
echo "package test passed"
