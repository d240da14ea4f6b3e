#!/bin/sh
# Builds Qt 5.15 (qtbase) for 64-bit Windows with MinGW-w64, from Debian's own
# Qt source package, into a cache folder outside the source tree, only when
# that folder does not already hold a complete build. Prints the folder (the
# CMAKE_PREFIX_PATH of the Windows build) on its last line.
#
#   scripts/install-qt-mingw.sh            # build if missing, check, print the prefix
#   scripts/install-qt-mingw.sh --check    # only check; exit 1 when missing
#   scripts/install-qt-mingw.sh --prefix   # only print where the cache is
#
# Environment:
#   TENDWELL_QT_MINGW   the cache folder
#                       (default: ${XDG_CACHE_HOME:-$HOME/.cache}/tendwell/qt-5.15-mingw-w64)
#   TENDWELL_QT_MINGW_ARCHIVE
#                       a prebuilt archive of this very build (tar + zstd of a finished
#                       cache folder named qt-5.15-mingw-w64); used instead of the build
#                       when its SHA-256 is QT_ARCHIVE_SHA256 below and it passes the check
#   TENDWELL_QT_MINGW_NO_BUILD
#                       when set, stop with exit code 3 where the build from source would
#                       start (for the script's own test)
#   QT_BUILD_JOBS       parallel jobs of the build (default: nproc)
#   QT_BUILD_NICE       niceness of the build (default: 19; the machine may be shared)
#   QT_BUILD_DIR        scratch folder of the build (default: <cache>.build; removed on success)
#
# A build costs about 55 CPU-minutes (about 30 minutes on two quiet cores) and
# about 3 GB of scratch space; the result is about 200 MB.
set -e

PREFIX=${TENDWELL_QT_MINGW:-${XDG_CACHE_HOME:-$HOME/.cache}/tendwell/qt-5.15-mingw-w64}
# The SHA-256 of the one prebuilt archive that matches this script's Qt version
# and configure options. Change it whenever they change (README, developer section).
QT_ARCHIVE_SHA256=a458f7c2ae4e954ee815ad6ff492fc7e746cb3ef1a93903395ea3117aa36cda5
QT_ARCHIVE_TOP=qt-5.15-mingw-w64
STAMP="$PREFIX/.tendwell-qt-complete"

# What the Windows build and its bundle use from the cache.
check() {
    [ -f "$STAMP" ] || return 1
    for f in bin/Qt5Core.dll bin/Qt5Gui.dll bin/Qt5Widgets.dll bin/Qt5Network.dll bin/Qt5Test.dll \
        bin/qmake bin/moc bin/rcc bin/uic \
        plugins/platforms/qwindows.dll plugins/platforms/qoffscreen.dll \
        plugins/styles/qwindowsvistastyle.dll \
        lib/cmake/Qt5/Qt5Config.cmake lib/cmake/Qt5Widgets/Qt5WidgetsConfig.cmake \
        lib/libQt5Core.a lib/libqtmain.a; do
        if [ ! -e "$PREFIX/$f" ]; then
            echo "install-qt-mingw: $PREFIX/$f is missing" >&2
            return 1
        fi
    done
    # The DLLs must be Windows x64 images and the host tools Linux programs.
    file -L "$PREFIX/bin/Qt5Core.dll" | grep -q 'PE32+ executable (DLL).*x86-64' || {
        echo "install-qt-mingw: $PREFIX/bin/Qt5Core.dll is not a Windows x64 DLL" >&2; return 1; }
    "$PREFIX/bin/qmake" -query QT_VERSION >/dev/null 2>&1 || {
        echo "install-qt-mingw: $PREFIX/bin/qmake does not run" >&2; return 1; }
    return 0
}

case "$1" in
    --prefix) echo "$PREFIX"; exit 0 ;;
    --check) if check; then echo "$PREFIX"; exit 0; else exit 1; fi ;;
    "") ;;
    *) echo "usage: $0 [--check|--prefix]" >&2; exit 2 ;;
esac

if check 2>/dev/null; then
    echo "$PREFIX"
    exit 0
fi

# One build at a time: a second start (another make, CI) waits for the first
# and then finds its result.
mkdir -p "$(dirname "$PREFIX")"
exec 9>"$PREFIX.lock"
if ! flock -n 9; then
    echo "install-qt-mingw: another build of Qt for MinGW runs ($PREFIX.lock); waiting for it"
    flock 9
fi
if check 2>/dev/null; then
    echo "$PREFIX"
    exit 0
fi

# A prebuilt archive, when one is named and is exactly this build. Any other
# case says why and goes on to the build from source. Unpacked beside the
# cache folder first, so that a half-unpacked archive never looks like a cache.
from_archive() {
    archive=$TENDWELL_QT_MINGW_ARCHIVE
    if [ -z "$archive" ]; then
        echo "install-qt-mingw: no prebuilt archive named (TENDWELL_QT_MINGW_ARCHIVE is not set)"
        return 1
    fi
    if [ ! -f "$archive" ]; then
        echo "install-qt-mingw: the prebuilt archive $archive does not exist"
        return 1
    fi
    for tool in sha256sum zstd tar file; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "install-qt-mingw: $tool is missing, so the prebuilt archive $archive cannot be used"
            return 1
        fi
    done
    sum=$(sha256sum "$archive" | cut -d ' ' -f 1)
    if [ "$sum" != "$QT_ARCHIVE_SHA256" ]; then
        echo "install-qt-mingw: the prebuilt archive $archive has SHA-256 $sum, not the pinned $QT_ARCHIVE_SHA256"
        return 1
    fi
    echo "install-qt-mingw: unpacking the prebuilt archive $archive into $PREFIX"
    staging="$PREFIX.unpack"
    rm -rf "$staging" "$PREFIX"
    mkdir -p "$staging"
    if ! zstd -dc -q "$archive" | tar -C "$staging" -xf -; then
        echo "install-qt-mingw: the prebuilt archive $archive could not be unpacked"
        rm -rf "$staging"
        return 1
    fi
    if [ ! -d "$staging/$QT_ARCHIVE_TOP" ]; then
        echo "install-qt-mingw: the prebuilt archive $archive has no folder $QT_ARCHIVE_TOP"
        rm -rf "$staging"
        return 1
    fi
    mv "$staging/$QT_ARCHIVE_TOP" "$PREFIX"
    rm -rf "$staging"
    if ! check; then
        echo "install-qt-mingw: the prebuilt archive $archive fails the check"
        rm -rf "$PREFIX"
        return 1
    fi
    return 0
}

if from_archive; then
    echo "install-qt-mingw: Qt 5.15 for MinGW-w64 taken from the prebuilt archive"
    echo "$PREFIX"
    exit 0
fi
if [ -n "$TENDWELL_QT_MINGW_NO_BUILD" ]; then
    echo "install-qt-mingw: would build from source now; stopping (TENDWELL_QT_MINGW_NO_BUILD)"
    exit 3
fi

JOBS=${QT_BUILD_JOBS:-$(nproc)}
NICE=${QT_BUILD_NICE:-19}
WORK=${QT_BUILD_DIR:-$PREFIX.build}
START=$(date +%s)
cat <<EOF
install-qt-mingw: Qt 5.15 for MinGW-w64 is not in $PREFIX.
install-qt-mingw: building it from Debian's qtbase source: about 55 CPU-minutes
install-qt-mingw: (about 30 minutes with 2 quiet cores; $JOBS jobs here, nice $NICE), once.
install-qt-mingw: started $(date '+%H:%M:%S'); scratch folder $WORK
EOF

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo

# 1. Build tools: MinGW-w64, a host g++, perl and python3 for configure,
#    dpkg-dev to unpack the source package.
"$(dirname "$0")/install-deps.sh" g++-mingw-w64-x86-64 g++ make perl python3 dpkg-dev xz-utils file

# 2. The deb-src twin of the machine's Debian entries (same URIs, suites and
#    components), once, so that apt-get source finds qtbase-opensource-src.
if ! apt-cache showsrc qtbase-opensource-src 2>/dev/null | grep -q '^Package: qtbase-opensource-src'; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        echo "install-qt-mingw: adding /etc/apt/sources.list.d/tendwell-deb-src.sources"
        sed -n 's/^Types: *deb$/Types: deb-src/; /^#/d; p' /etc/apt/sources.list.d/debian.sources |
            $SUDO tee /etc/apt/sources.list.d/tendwell-deb-src.sources >/dev/null
    else
        grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' |
            $SUDO tee /etc/apt/sources.list.d/tendwell-deb-src.list >/dev/null
    fi
    $SUDO apt-get update -q
fi

# 3. The source, unpacked with Debian's patches.
rm -rf "$WORK"
mkdir -p "$WORK/download" "$WORK/bin"
(cd "$WORK/download" && apt-get source --download-only -q qtbase-opensource-src)
DSC=$(ls "$WORK"/download/qtbase-opensource-src_*.dsc | head -n 1)
dpkg-source --no-check -x "$DSC" "$WORK/src" >/dev/null
rm -rf "$WORK/download"

# 4. The posix-thread MinGW compilers under the plain names Qt's win32-g++
#    mkspec calls (CROSS_COMPILE + gcc/g++), without touching update-alternatives.
for t in gcc g++ c++ cpp; do
    ln -sf "$(command -v x86_64-w64-mingw32-$t-posix)" "$WORK/bin/x86_64-w64-mingw32-$t"
done
PATH="$WORK/bin:$PATH"
export PATH

# 5. Configure, build, install.
cd "$WORK/src"
rm -rf "$PREFIX"
# Only what Tendwell uses is built: no Direct2D platform plugin, no GIF, ICO
# or JPEG image plugins, no bearer plugins, code optimised for size (which
# also compiles faster). Debian's source has no wintab.h: no tablet events.
MAKEFLAGS="-j$JOBS" nice -n "$NICE" ./configure -prefix "$PREFIX" \
    -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32- \
    -opensource -confirm-license -release -shared -optimize-size -nomake examples -nomake tests \
    -no-opengl -no-dbus -no-icu -no-direct2d -no-gif -no-ico -no-libjpeg \
    -qt-zlib -qt-libpng -qt-pcre -qt-freetype -qt-harfbuzz \
    -no-feature-sql -no-feature-concurrent -no-feature-tabletevent -no-feature-bearermanagement
echo "install-qt-mingw: configured after $(( ($(date +%s) - START) / 60 )) min"
nice -n "$NICE" make -j"$JOBS"
echo "install-qt-mingw: built after $(( ($(date +%s) - START) / 60 )) min"
nice -n "$NICE" make install >/dev/null

cd /
touch "$STAMP"
if ! check; then
    echo "install-qt-mingw: the build finished but $PREFIX is incomplete" >&2
    exit 1
fi
rm -rf "$WORK"
echo "install-qt-mingw: done in $(( ($(date +%s) - START) / 60 )) min"
echo "$PREFIX"
