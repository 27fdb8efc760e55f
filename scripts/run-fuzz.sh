#!/bin/sh
# Runs every libFuzzer target built in DIR for SECONDS seconds each, starting from its seed
# corpus under fuzz/corpus, and prints the executions per target. Usage: run-fuzz.sh DIR SECONDS
set -eu

dir=$(cd "$1" && pwd)
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
targets="cvt_str_to_val param_proc split_csv split_options stringcmp template_reader"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=""
summary=""
for target in $targets; do
    exe="$dir/fuzz/fuzz_$target"
    # New inputs found go to the build directory; the seeds in the source tree stay as they are.
    work="$dir/fuzz-corpus/$target"
    artifacts="$dir/fuzz-artifacts/$target"
    log="$dir/fuzz-$target.log"
    mkdir -p "$work" "$artifacts"
    maxlen=4096
    # Template lines longer than the reader's 10000-byte buffer must be within reach.
    [ "$target" = template_reader ] && maxlen=24000
    dict=""
    [ -f "$root/fuzz/dict/$target.dict" ] && dict="-dict=$root/fuzz/dict/$target.dict"
    echo "fuzz: $target for $seconds s"
    status=0
    # shellcheck disable=SC2086
    "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=$maxlen $dict \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$target" \
        >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ $status -ne 0 ]; then
        tail -n 60 "$log"
        failed="$failed $target"
        result="FAILED (status $status, inputs in $artifacts)"
    else
        result="no crash"
    fi
    summary="$summary
  $target: ${runs:-?} executions, $result"
done

echo "fuzz: executions per target ($seconds s each):$summary"
if [ -n "$failed" ]; then
    echo "fuzz: failures in:$failed (logs in $dir)" >&2
    exit 1
fi
