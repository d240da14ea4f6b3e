#!/bin/sh
# Runs every fuzz target for a fixed time, each from its seed corpus
# (fuzz/corpus/<name>, read only); fails at the first crash, leak, undefined
# behaviour or time-out, whose input is left in <build>/fuzz-artifacts/.
#   run-fuzzers.sh <build folder> [seconds per target]
set -e
build=$1
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
# The file-reading targets write their input to a file each run: in memory
# when there is a memory file system.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
mkdir -p "$build/fuzz-artifacts"
for seeds in "$here"/corpus/*/; do
    name=$(basename "$seeds")
    # New inputs go to a scratch corpus in the build folder, kept between runs.
    corpus="$build/fuzz-corpus/$name"
    mkdir -p "$corpus"
    echo "fuzz_$name: $seconds s"
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/fuzz-artifacts/$name-" -print_final_stats=1 \
        "$corpus" "$seeds" 2>"$build/fuzz-artifacts/$name.log" || {
        tail -n 60 "$build/fuzz-artifacts/$name.log"
        echo "fuzz_$name failed; its input is in $build/fuzz-artifacts/"
        exit 1
    }
    grep -E "^stat::number_of_executed_units|^Done" "$build/fuzz-artifacts/$name.log" || true
done
