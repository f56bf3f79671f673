#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, "fuzz" preset), writes the seed corpora
# and runs each target for SECONDS, at most STB_FUZZ_PARALLEL (2) at a time,
# under nice. The corpora grow in $STB_FUZZ_WORK/corpus between runs; crashes,
# hangs (an input over 30 s) and leaks land in $STB_FUZZ_WORK/artifacts.
#   fuzz/run.sh SECONDS [TARGET...]
# Exit status is non-zero when any target found something.
set -euo pipefail
secs=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${STB_FUZZ_BUILD:-$root/build/fuzz}
work=${STB_FUZZ_WORK:-$build/fuzz-work}
parallel=${STB_FUZZ_PARALLEL:-2}
all=(fuzz_chunklist fuzz_image fuzz_checkchunkfile fuzz_packet_receiver
     fuzz_packet_commands fuzz_raw_commands fuzz_settings)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_all -j2 >/dev/null
mkdir -p "$work/logs" "$work/artifacts"
"$build/fuzz/make_corpus" "$work/seeds" >/dev/null

run_one() {
    local t=$1
    mkdir -p "$work/corpus/$t" "$work/tmp-$t"
    # TMPDIR: the file targets keep their scratch file there.
    TMPDIR="$work/tmp-$t" nice -n 19 "$build/fuzz/$t" \
        -max_total_time="$secs" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/$t-" \
        "$work/corpus/$t" "$work/seeds/$t" >"$work/logs/$t.log" 2>&1
}

status=0
pids=()
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run_one "$t" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || status=1; done

printf '%-22s %12s %8s %8s %8s\n' target execs cov ft findings
for t in "${targets[@]}"; do
    log="$work/logs/$t.log"
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    found=$(find "$work/artifacts" -name "$t-*" | wc -l)
    [ "$found" -eq 0 ] || status=1
    printf '%-22s %12s %8s %8s %8s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
done
exit $status
