#!/usr/bin/env bash
# Sets our HTML-to-text conversion of one large mail body beside three
# common converters: html2text, lynx and w3m.
#
# Usage, from the top of the source tree:
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release -j2 --target html_convert html_gen
#   bench/compare_peers.sh [BUILD_DIR [MEGABYTES [TIMEOUT_SECONDS]]]
# Defaults: build-release, 50, 300.
#
# It generates a mail-like HTML body of MEGABYTES x 2^20 bytes (html_gen
# mail), installs the three peers with apt-get when they are missing (this
# needs root), and times each converting the body to a file:
#   html2text FILE;  lynx -dump -force_html FILE;  w3m -dump -T text/html FILE
# and our whole file-to-file conversion, html_convert IN OUT. For each it
# prints the wall time, MB/s and the peak resident size (from /usr/bin/time
# -v when present; for html_convert its own getrusage figure otherwise),
# then the ratio of the fastest peer's time to ours. A peer that runs past
# the timeout is reported as such and left out of the ratio. The peers do
# more than we do (layout, wrapping, character sets), so this compares
# cost, not output.
set -euo pipefail

build_dir=${1:-build-release}
megabytes=${2:-50}
limit=${3:-300}

convert=$build_dir/bin/html_convert
generate=$build_dir/bin/html_gen
for tool in "$convert" "$generate"; do
  if [[ ! -x $tool ]]; then
    echo "missing $tool; build the html_convert and html_gen targets first" >&2
    exit 1
  fi
done

missing=()
command -v html2text >/dev/null || missing+=(html2text)
command -v lynx >/dev/null || missing+=(lynx)
command -v w3m >/dev/null || missing+=(w3m)
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; then
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
body=$work/body.htm
"$generate" mail "$megabytes" "$body"
bytes=$(stat -c %s "$body")
echo "body: $bytes bytes of generated mail HTML"

have_time=0
[[ -x /usr/bin/time ]] && have_time=1

# run NAME OUTFILE COMMAND... : times one conversion; sets seconds[NAME]
# (empty on a timeout or failure) and prints one line.
declare -A seconds
run() {
  local name=$1 out=$2
  shift 2
  local timing=$work/$name.time status=0 start end rss=n/a
  start=$(date +%s.%N)
  if ((have_time)); then
    timeout "$limit" /usr/bin/time -v -o "$timing" "$@" >"$out" 2>"$work/$name.err" || status=$?
  else
    timeout "$limit" "$@" >"$out" 2>"$work/$name.err" || status=$?
  fi
  end=$(date +%s.%N)
  if ((have_time)) && [[ -s $timing ]]; then
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2 " KB"}' "$timing")
  elif [[ $name == ours ]]; then
    rss=$(awk '/^peak_rss_kb/ {print $2 " KB"}' "$out")
  fi
  if ((status == 124)); then
    seconds[$name]=
    printf '%-10s timed out after %s s\n' "$name" "$limit"
    return
  fi
  if ((status != 0)); then
    seconds[$name]=
    printf '%-10s failed (exit %d): %s\n' "$name" "$status" "$(head -c 200 "$work/$name.err")"
    return
  fi
  local elapsed
  elapsed=$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f", e - s}')
  seconds[$name]=$elapsed
  printf '%-10s %9.3f s %9.1f MB/s   peak RSS %s\n' "$name" "$elapsed" \
    "$(awk -v b="$bytes" -v t="$elapsed" 'BEGIN {printf "%.1f", (t > 0 ? b / 1e6 / t : 0)}')" "$rss"
}

run html2text "$work/html2text.txt" html2text "$body"
run lynx "$work/lynx.txt" lynx -dump -force_html "$body"
run w3m "$work/w3m.txt" w3m -dump -T text/html "$body"
run ours "$work/ours.out" "$convert" "$body" "$work/ours.txt"

fastest=
for peer in html2text lynx w3m; do
  t=${seconds[$peer]}
  [[ -z $t ]] && continue
  if [[ -z $fastest ]] || awk -v a="$t" -v b="${seconds[$fastest]}" 'BEGIN {exit !(a < b)}'; then
    fastest=$peer
  fi
done
if [[ -z $fastest || -z ${seconds[ours]} ]]; then
  echo "ratio: not available"
else
  awk -v p="${seconds[$fastest]}" -v o="${seconds[ours]}" -v n="$fastest" \
    'BEGIN {printf "ratio fastest peer (%s) time / our time: %.1f\n", n, (o > 0 ? p / o : 0)}'
fi
