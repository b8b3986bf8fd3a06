#!/bin/bash
# Bash completion of the three programs: each file registers its function
# for its program, and partial words complete to the options, subcommands
# and files that the program takes.
#
#   bash completion_test.sh COMPLETIONS_DIR
set -u
dir=$1
helpers=/usr/share/bash-completion/bash_completion
if [ ! -r "$helpers" ]; then
  echo "completion: skipped: $helpers is missing (package bash-completion; scripts/setup --dev)"
  exit 77
fi
# bash_completion returns early when not interactive; these stand in.
set +u
# shellcheck source=/dev/null
. "$helpers"
for prog in vorlrepair vorlwal walgen; do
  # shellcheck source=/dev/null
  . "$dir/$prog"
done
set -u

failed=0 passed=0
for prog in vorlrepair vorlwal walgen; do
  got=$(complete -p "$prog" 2>&1)
  if [ "$got" = "complete -F _$prog $prog" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL complete -p $prog: '$got'"
    failed=$((failed + 1))
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorl-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/wal" "$work/walbackups" "$work/--json-dir"
: >"$work/wal/0000000000000000-0000000000000000.wal"
: >"$work/walfile"
: >"$work/metrics.prom"
: >"$work/metrics.txt"
cd "$work" || exit 1

# t WANT WORD...: completing the last WORD (the command line so far) gives
# the words of WANT, in any order.
t() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "_$1" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -s -d ' ')
  want=$(printf '%s\n' $want | sort | paste -s -d ' ')
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL '$*': got '$got', want '$want'"
    failed=$((failed + 1))
  fi
}

t "--dry-run"                          vorlrepair --d
t "--backup-dir"                       vorlrepair --b
t "-n --dry-run --json --backup-dir --undo -q --quiet -h --help --version --" vorlrepair -
t "wal walbackups"                     vorlrepair w
t "wal walbackups"                     vorlrepair -- w
t "--json"                             vorlrepair --j
t "wal walbackups"                     vorlrepair --backup-dir w
t "wal walbackups"                     vorlrepair --json --backup-dir=w
t "--json-dir"                         vorlrepair -- --j
t "check dump"                         vorlwal ""
t "check"                              vorlwal c
t "-h --help --version"                vorlwal -
t "--json --backup-dir --metrics -q --quiet -h --help --" vorlwal check -
t "metrics.prom"                       vorlwal check --metrics m
t "wal walbackups"                     vorlwal check w
t "wal walbackups"                     vorlwal check --backup-dir w
t "wal walbackups"                     vorlwal check --json --backup-dir=w
t "--json-dir"                         vorlwal check --json -- --j
t "--limit"                            vorlwal dump --l
t ""                                   vorlwal dump --from ""
t "wal walbackups walfile"             vorlwal dump w
t "--salvage"                          vorlwal dump --s
t "--json -h --help --"                vorlwal dump --salvage -
t "wal walbackups"                     vorlwal dump --salvage w
t "wal/0000000000000000-0000000000000000.wal" vorlwal dump --json wal/0
t "--torn"                             walgen --t
t "--force"                            walgen --f
t ""                                   walgen --torn ""
t "wal walbackups"                     walgen --segments 3 w

echo "completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
