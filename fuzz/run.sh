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
# Leaks inside libraries that are not ours are not findings.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(cd "$root/.." && pwd)/tools/lsan.supp}
# Targets run side by side, FUZZ_JOBS at a time (the machine's processors
# by default); the results are printed in the targets' order.
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
run_one() {
  local t=$1 work="$root/work/$1" log="$root/work/$1.log"
  mkdir -p "$work"
  if "$bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=4096 \
       -artifact_prefix="$root/findings/$t-" "$work" "$root/corpus/$t" >"$log" 2>&1; then
    echo ok > "$work.result"
  else
    echo failed > "$work.result"
  fi
}
for t in "${targets[@]}"; do
  rm -f "$root/work/$t.result"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$t" &
done
wait
passed=0
failed=0
for t in "${targets[@]}"; do
  log="$root/work/$t.log"
  if [ "$(cat "$root/work/$t.result" 2>/dev/null)" = ok ]; then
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
