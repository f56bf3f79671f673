#!/usr/bin/env bash
# Builds the benchmark and the programs it drives (a new build directory gets
# RelWithDebInfo without sanitizers), runs every measurement against
# stbsim --pace at 115200 baud, prints a table with PASS/FAIL per target and
# writes bench/results.json.
#
#   bench/run.sh            full run (about 15 minutes; best on a quiet machine)
#   bench/run.sh --short    tiny sizes: only shows that everything runs (CI);
#                           results go to the build directory
# Other arguments go to stbbench (see "stbbench --help", e.g. --only phases).
# Missed targets never fail the run; a phase that does not complete does.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${STB_BENCH_BUILD_DIR:-$root/build-bench}
out=$root/bench/results.json
args=()
for a in "$@"; do
    case $a in
        --short)
            args+=(--short)
            out=$build/bench/results-short.json
            ;;
        *) args+=("$a") ;;
    esac
done

# A fresh directory gets the measuring configuration; an existing one (CI's
# default build) is used as it is configured.
if [ ! -f "$build/CMakeCache.txt" ]; then
    generator=()
    if command -v ninja >/dev/null; then generator=(-G Ninja); fi
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSTB_BUILD_UI=OFF >/dev/null
fi
cmake --build "$build" --target stbbench -j2 >/dev/null

"$build/bench/stbbench" --bin-dir "$build" --out "$out" "${args[@]}"
