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
# and our whole file-to-file conversion, html_convert IN OUT (five times,
# the median counting). For each it
# prints the wall time, the processor time (user + system), MB/s and the
# peak resident size (from /usr/bin/time -v when present; for html_convert
# its own getrusage figures otherwise), then the ratio of each peer's time
# to ours, wall and processor, and whether the fastest peer is at least 100
# times slower. On a shared machine the processor time is the steadier
# figure. A peer that runs past the timeout is reported as such and left
# out of the ratios. The peers do more than we do (layout, wrapping,
# character sets), so this compares cost, not output.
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
# and cpu[NAME] (empty on a timeout or failure) and prints one line.
declare -A seconds cpu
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
  local used=
  if ((have_time)) && [[ -s $timing ]]; then
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2 " KB"}' "$timing")
    used=$(awk -F': ' '/User time|System time/ {t += $2} END {printf "%.3f", t}' "$timing")
  elif [[ $name == ours ]]; then
    rss=$(awk '/^peak_rss_kb/ {print $2 " KB"}' "$out")
    used=$(awk '/^cpu_seconds/ {printf "%.3f", $2}' "$out")
  fi
  cpu[$name]=$used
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
  printf '%-10s %9.3f s wall %9s s cpu %9.1f MB/s   peak RSS %s\n' "$name" "$elapsed" \
    "${used:-n/a}" \
    "$(awk -v b="$bytes" -v t="$elapsed" 'BEGIN {printf "%.1f", (t > 0 ? b / 1e6 / t : 0)}')" "$rss"
}

run html2text "$work/html2text.txt" html2text "$body"
run lynx "$work/lynx.txt" lynx -dump -force_html "$body"
run w3m "$work/w3m.txt" w3m -dump -T text/html "$body"
# Ours takes a fraction of a second, where a busy moment of the machine
# shows: it runs five times and its median run counts. (The peers run for
# seconds each, and once.)
runs=()
for i in 1 2 3 4 5; do
  # As in the driver, each run writes a new file.
  rm -f "$work/ours.txt"
  run ours "$work/ours.out" "$convert" "$body" "$work/ours.txt"
  [[ -n ${seconds[ours]} ]] && runs+=("${seconds[ours]} ${cpu[ours]}")
done
if ((${#runs[@]} == 5)); then
  median=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 3p)
  seconds[ours]=${median%% *}
  cpu[ours]=${median#* }
  printf 'ours, the median of five: %s s wall, %s s cpu\n' "${seconds[ours]}" "${cpu[ours]}"
else
  seconds[ours]=
fi

# ratio A B: A / B to one decimal, or n/a.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b <= 0) print "n/a"; else printf "%.1f", a / b}'
}
fastest=
for peer in html2text lynx w3m; do
  t=${seconds[$peer]}
  [[ -z $t ]] && continue
  printf 'ratio %-9s / ours: %8s wall %8s cpu\n' "$peer" "$(ratio "$t" "${seconds[ours]}")" \
    "$(ratio "${cpu[$peer]}" "${cpu[ours]}")"
  if [[ -z $fastest ]] || awk -v a="$t" -v b="${seconds[$fastest]}" 'BEGIN {exit !(a < b)}'; then
    fastest=$peer
  fi
done
if [[ -z $fastest || -z ${seconds[ours]} ]]; then
  echo "ratio: not available"
else
  wall=$(ratio "${seconds[$fastest]}" "${seconds[ours]}")
  echo "fastest peer: $fastest, $wall times our wall time (goal: at least 100)"
fi
