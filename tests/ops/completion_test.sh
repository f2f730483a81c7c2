#!/usr/bin/env bash
# The bash completion written from mailgate's command table: each row types
# a command line up to the cursor and wants what is offered there. The
# helpers of the bash-completion package are stood in for: _filedir only
# says what it would offer.
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
# shellcheck source=/dev/null
source "$1" || { echo "FAIL: the completion does not load"; exit 1; }
_init_completion() {
  words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  cur=${words[cword]} prev=${words[cword - 1]}
}
_filedir() { COMPREPLY+=("<files${1:+ $1}>"); }

failures=0
# row WANT WORD... (the last word is the one being completed)
row() {
  local want=$1
  shift
  COMP_WORDS=(mailgate "$@") COMP_CWORD=$#
  COMPREPLY=()
  _mailgate
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    echo "FAIL [mailgate $*]: got \"$got\", want \"$want\""
    failures=$((failures + 1))
  fi
}

row 'poll processed put-back' p
row 'put-back' --workdir /w --driver x.so pu
row '--workdir' --wo
row '--driver --data-dir' --d
row '<files so>' --connector ''
row '<files -d>' --store ''
row '<files>' --error-log ''
row '' poll --max ''
row 'json text' poll --format ''
row '--format' poll --max 3 --f
row '<files -d>' processed --spool ''
row '--spool' processed ''
row '' put-back ''
row '--spool' put-back --s
row '<files json> -' send ''
row '' check ''

[ "$failures" -eq 0 ] && echo "all rows pass"
exit "$failures"
