#!/bin/sh
# scripts/install-qt-mingw.sh takes a prebuilt archive only when it is exactly
# the pinned build; in every other case it says why and goes on to the build
# from source (stopped here by TENDWELL_QT_MINGW_NO_BUILD, so no Qt is built).
# The real archive, when TENDWELL_QT_MINGW_ARCHIVE names it, is also unpacked
# into a scratch cache and must pass the script's check.
#   test-qt-mingw-archive.sh <path of install-qt-mingw.sh>
set -u
SCRIPT=$1
REAL_ARCHIVE=${TENDWELL_QT_MINGW_ARCHIVE:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

# expect <case> <wanted exit code> <text the output must hold> [VAR=value ...]
expect() {
    name=$1 code=$2 text=$3
    shift 3
    cache="$WORK/$name/cache/qt-5.15-mingw-w64"
    mkdir -p "$WORK/$name/cache"
    env -u TENDWELL_QT_MINGW_ARCHIVE TENDWELL_QT_MINGW="$cache" TENDWELL_QT_MINGW_NO_BUILD=1 "$@" \
        sh "$SCRIPT" >"$WORK/$name/out" 2>&1
    got=$?
    if [ "$got" != "$code" ]; then
        echo "FAIL $name: exit code $got, wanted $code"; cat "$WORK/$name/out"; failures=$((failures + 1)); return
    fi
    if ! grep -qF -- "$text" "$WORK/$name/out"; then
        echo "FAIL $name: the output lacks \"$text\""; cat "$WORK/$name/out"; failures=$((failures + 1)); return
    fi
    echo "PASS $name"
}

# A small archive of the right shape whose checksum is not the pinned one.
mkdir -p "$WORK/fake/qt-5.15-mingw-w64/bin"
touch "$WORK/fake/qt-5.15-mingw-w64/.tendwell-qt-complete"
tar -C "$WORK/fake" -cf - qt-5.15-mingw-w64 | zstd -q -o "$WORK/fake.tar.zst"
printf 'not an archive' >"$WORK/garbage.tar.zst"

expect no_variable 3 "no prebuilt archive named"
expect missing_file 3 "does not exist" TENDWELL_QT_MINGW_ARCHIVE="$WORK/absent.tar.zst"
expect wrong_checksum 3 "not the pinned" TENDWELL_QT_MINGW_ARCHIVE="$WORK/fake.tar.zst"
expect not_an_archive 3 "not the pinned" TENDWELL_QT_MINGW_ARCHIVE="$WORK/garbage.tar.zst"
for name in no_variable missing_file wrong_checksum not_an_archive; do
    grep -q "would build from source" "$WORK/$name/out" || {
        echo "FAIL $name: did not go on to the build from source"; failures=$((failures + 1)); }
    # A refused archive leaves nothing in the cache that could pass for a build.
    if [ -n "$(ls -A "$WORK/$name/cache" 2>/dev/null | grep -v '\.lock$')" ]; then
        echo "FAIL $name: the cache folder holds $(ls -A "$WORK/$name/cache")"; failures=$((failures + 1))
    fi
done

if [ -n "$REAL_ARCHIVE" ] && [ -f "$REAL_ARCHIVE" ]; then
    expect real_archive 0 "taken from the prebuilt archive" TENDWELL_QT_MINGW_ARCHIVE="$REAL_ARCHIVE"
    cache="$WORK/real_archive/cache/qt-5.15-mingw-w64"
    [ "$(tail -n 1 "$WORK/real_archive/out")" = "$cache" ] || {
        echo "FAIL real_archive: the last line is not the cache folder"; failures=$((failures + 1)); }
    TENDWELL_QT_MINGW="$cache" sh "$SCRIPT" --check >/dev/null || {
        echo "FAIL real_archive: the unpacked cache fails --check"; failures=$((failures + 1)); }
    [ ! -e "$cache.unpack" ] || { echo "FAIL real_archive: $cache.unpack was left behind"; failures=$((failures + 1)); }
else
    echo "SKIP real_archive: TENDWELL_QT_MINGW_ARCHIVE names no archive"
fi

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
