#!/usr/bin/env bash
# The streaming file conversion at 50 MB and 1 GB: wall time, processor
# time, throughput and peak resident size of html_convert, which converts
# one body file the way the driver does.
#
#   bench/html_file_bench.sh [BUILD_DIR [MEGABYTES...]]     defaults: build-release, 50 1024
#
# Each body is generated (html_gen mail) into a temporary folder and removed
# as soon as it has been converted, so at most one body and its text are on
# disk at a time.
set -euo pipefail

build_dir=${1:-build-release}
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(50 1024)

convert=$build_dir/bin/html_convert
generate=$build_dir/bin/html_gen
for tool in "$convert" "$generate"; do
  if [[ ! -x $tool ]]; then
    echo "missing $tool; build the html_convert and html_gen targets first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "streaming file conversion (generated mail HTML)"
printf '%10s %10s %10s %10s %14s\n' "body" "wall s" "cpu s" "MB/s" "peak RSS MiB"
for megabytes in "${sizes[@]}"; do
  body=$work/body.htm
  "$generate" mail "$megabytes" "$body"
  "$convert" "$body" "$work/body.txt" >"$work/report" 2>/dev/null
  bytes=$(stat -c %s "$body")
  rm -f "$body" "$work/body.txt"
  awk -v b="$bytes" -v m="$megabytes" '
    /^seconds/ {wall = $2} /^cpu_seconds/ {cpu = $2} /^peak_rss_kb/ {rss = $2}
    END {printf "%7d MiB %10.3f %10.3f %10.1f %14.1f\n", m, wall, cpu, b / 1e6 / wall, rss / 1024}
  ' "$work/report"
done
