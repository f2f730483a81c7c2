#!/usr/bin/env bash
# Runs every fuzz target for a set time, each on its own working corpus
# (fuzz/work/TARGET, seeded from fuzz/corpus/TARGET). A finding is written to
# fuzz/findings/ and fails the run.
#   fuzz/run.sh BIN_DIR SECONDS [TARGET...]
set -uo pipefail
bin=$(cd "$1" && pwd)
seconds=$2
shift 2
root=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
# By default every target: one per fuzz_*.cpp beside this script.
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
  done
fi
mkdir -p "$root/findings"
passed=0
failed=0
for t in "${targets[@]}"; do
  work="$root/work/$t"
  mkdir -p "$work"
  log="$root/work/$t.log"
  if "$bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=4096 \
       -artifact_prefix="$root/findings/$t-" "$work" "$root/corpus/$t" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$')
    echo "fuzz_$t: ${runs:-?} runs in ${seconds}s, no finding"
    passed=$((passed + 1))
  else
    echo "fuzz_$t: FINDING (log: $log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
