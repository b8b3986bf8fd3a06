#!/bin/sh
# The pre-start program on real logs made by walgen, and on stand-in tools
# for the outcomes that real logs cannot be made to give on demand. For
# each case: the exit status (0 lets the store start), the lines on
# standard error (the journal's), and the files afterwards.
#
#   sh pre-start_test.sh PRE_START VORLWAL VORLREPAIR WALGEN
set -u
PRE_START=$1 VORLWAL_BIN=$2 VORLREPAIR_BIN=$3 WALGEN=$4
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorl-pre-start.XXXXXX")
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
failed=0 passed=0

fail() {
  echo "FAIL $case: $*"
  echo "  stderr:"
  sed 's/^/    /' "$WORK/err"
  failed=$((failed + 1))
}

# run DIR: pre-start on DIR with the real tools; sets `status`.
run() {
  status=0
  VORLWAL=$VORLWAL_BIN VORLREPAIR=$VORLREPAIR_BIN "$PRE_START" "$1" >"$WORK/out" 2>"$WORK/err" ||
    status=$?
}
verdict() { "$VORLWAL_BIN" check --stopped "$1" 2>/dev/null | sed -n '$s/^[[:space:]]*//p'; }
# What vorlwal check says on its own standard error, which the program
# passes on.
diagnostics() { "$VORLWAL_BIN" check --stopped "$1" 2>&1 >/dev/null; }
last_seg() { ls "$1"/*.wal | tail -n 1; }
# expect_lines: standard error must be exactly the lines in $WORK/want.
expect_lines() {
  if ! cmp -s "$WORK/want" "$WORK/err"; then
    fail "stderr is not as wanted; wanted:"
    sed 's/^/    /' "$WORK/want"
    return 1
  fi
}

# --- real logs -------------------------------------------------------------

case=clean
d=$WORK/clean && mkdir "$d"
"$WALGEN" --segments 2 --records 20 "$d" >/dev/null
seg=$(last_seg "$d") && cp "$seg" "$WORK/orig"
want_verdict=$(verdict "$d")
run "$d"
printf 'NOTICE pre-start: %s\n' "$want_verdict" >"$WORK/want"
if [ "$status" -ne 0 ]; then fail "exit $status, want 0"
elif ! expect_lines; then :
elif ! cmp -s "$seg" "$WORK/orig" || [ -e "$seg.broken" ]; then fail "the segment changed"
else passed=$((passed + 1)); fi

case=torn
d=$WORK/torn && mkdir "$d"
"$WALGEN" --segments 2 --records 20 --torn 5 "$d" >/dev/null
seg=$(last_seg "$d") && cp "$seg" "$WORK/orig"
before=$(verdict "$d")
run "$d"
size=$(stat -c %s "$seg") orig=$(stat -c %s "$WORK/orig")
{
  printf 'NOTICE pre-start: %s\n' "$before"
  printf 'NOTICE wal: repairing %s\n' "$seg"
  printf 'NOTICE wal: repaired %s: kept %s of %s bytes, backup in %s.broken\n' "$seg" "$size" "$orig" "$seg"
  printf 'NOTICE pre-start: repaired %s; vorlwal check now exits 0: %s\n' "$d" "$(verdict "$d")"
} >"$WORK/want"
if [ "$status" -ne 0 ]; then fail "exit $status, want 0"
elif ! expect_lines; then :
elif [ "$size" -ge "$orig" ] || ! head -c "$size" "$WORK/orig" | cmp -s - "$seg"; then
  fail "the segment ($size bytes) is not a shorter prefix of the original ($orig)"
elif ! cmp -s "$seg.broken" "$WORK/orig"; then fail "the backup is not the original segment"
else passed=$((passed + 1)); fi

case="torn, backup elsewhere"
d=$WORK/torn-elsewhere && mkdir "$d" && b=$WORK/torn-backups && mkdir -m 0700 "$b"
"$WALGEN" --segments 2 --records 20 --torn 5 "$d" >/dev/null
seg=$(last_seg "$d") && cp "$seg" "$WORK/orig"
status=0
VORL_BACKUP_DIR=$b VORLWAL=$VORLWAL_BIN VORLREPAIR=$VORLREPAIR_BIN "$PRE_START" "$d" \
  >"$WORK/out" 2>"$WORK/err" || status=$?
if [ "$status" -ne 0 ]; then fail "exit $status, want 0"
elif [ -e "$seg.broken" ]; then fail "a backup beside the segment"
elif ! cmp -s "$b/$(basename "$seg").broken" "$WORK/orig"; then fail "no backup in $b"
elif ! grep -qF "backup in $b/$(basename "$seg").broken" "$WORK/err"; then fail "the backup not named"
else passed=$((passed + 1)); fi

# refused NAME STATUS ADVICE DIR: the start is refused with STATUS, the
# check's verdict and ADVICE in the journal, and nothing in DIR changed.
refused() {
  case=$1
  d=$4
  ls -l "$d" >"$WORK/before"
  want_verdict=$(verdict "$d")
  diagnostics "$d" >"$WORK/want"
  run "$d"
  {
    printf 'ERROR pre-start: vorlwal check %s exited %s: %s\n' "$d" "$2" "$want_verdict"
    printf 'ERROR pre-start: the store was not started: %s\n' "$3"
  } >>"$WORK/want"
  ls -l "$d" >"$WORK/after"
  if [ "$status" -ne "$2" ]; then fail "exit $status, want $2"
  elif ! expect_lines; then :
  elif ! cmp -s "$WORK/before" "$WORK/after"; then fail "the directory changed"
  else passed=$((passed + 1)); fi
}

d=$WORK/damaged && mkdir "$d"
"$WALGEN" --records 20 --corrupt --torn 5 "$d" >/dev/null
refused damaged 2 "its log in $d is damaged; restore this node from a replica or a snapshot" "$d"

blocked="the repair of DIR is blocked (see the line above); fix the cause, then start the store again"

d=$WORK/locked && mkdir "$d"
"$WALGEN" --records 20 --torn 5 "$d" >/dev/null
# A store that still runs: a child holds a flock on the segment. The lock
# is on the child's own descriptor, so killing it releases it, and the
# child keeps none of the test's output open.
(exec 9<"$(last_seg "$d")" && flock -s 9 && exec sleep 600) >/dev/null 2>&1 </dev/null &
holder=$!
i=0
while flock -n -x "$(last_seg "$d")" true 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 300 ] || { echo "pre-start: the lock holder never took its lock" >&2; exit 1; }
  sleep 0.1
done
refused locked 3 "$(echo "$blocked" | sed "s|DIR|$d|")" "$d"
kill "$holder" && wait "$holder" 2>/dev/null
holder=""

d=$WORK/stray && mkdir "$d"
"$WALGEN" --records 20 --torn 5 "$d" >/dev/null
: >"$d/1-0.wal"
refused "stray last name" 3 "$(echo "$blocked" | sed "s|DIR|$d|")" "$d"

d=$WORK/empty && mkdir "$d"
refused "no segment" 3 "$(echo "$blocked" | sed "s|DIR|$d|")" "$d"

# --- stand-in tools ----------------------------------------------------------
# vorlwal exits with the next status of $CHECKS on each call and prints a
# verdict line naming it; vorlrepair exits $REPAIR. Both log their calls.
cat >"$WORK/fake-vorlwal" <<'FAKE'
#!/bin/sh
echo "vorlwal $*" >>"$CALLS"
n=$(grep -c '^vorlwal' "$CALLS")
s=$(echo "$CHECKS" | cut -d ' ' -f "$n")
echo "a segment line"
echo "verdict $s"
exit "$s"
FAKE
cat >"$WORK/fake-vorlrepair" <<'FAKE'
#!/bin/sh
echo "vorlrepair $*" >>"$CALLS"
echo "ERROR wal: fake repair output" >&2
exit "$REPAIR"
FAKE
chmod +x "$WORK/fake-vorlwal" "$WORK/fake-vorlrepair"

# fake NAME CHECKS REPAIR STATUS CALLS LAST [LINE]: with the stand-ins, the
# exit status, the calls made (";"-separated), the last line on stderr and
# another line that stderr must hold.
fake() {
  case=$1
  : >"$WORK/calls"
  status=0
  CALLS=$WORK/calls CHECKS=$2 REPAIR=$3 VORLWAL=$WORK/fake-vorlwal \
    VORLREPAIR=$WORK/fake-vorlrepair "$PRE_START" ${PRE_ARGS:-} -wal >"$WORK/out" 2>"$WORK/err" ||
    status=$?
  calls=$(paste -s -d ';' "$WORK/calls")
  last=$(sed -n '$p' "$WORK/err")
  if [ "$status" -ne "$4" ]; then fail "exit $status, want $4"
  elif [ "$calls" != "$5" ]; then fail "calls '$calls', want '$5'"
  elif [ "$last" != "$6" ]; then fail "last line '$last', want '$6'"
  elif [ $# -gt 6 ] && ! grep -qxF -e "$7" "$WORK/err"; then fail "no line '$7'"
  else passed=$((passed + 1)); fi
}
C="vorlwal check --stopped ./-wal"
R="vorlrepair ./-wal"
fake "internal error of check" "70" 0 1 "$C" \
  "ERROR pre-start: the store was not started: vorlwal check ./-wal did not give a verdict (exit 70); see the lines above"
fake "blocked: no repair" "3" 0 3 "$C" \
  "ERROR pre-start: the store was not started: the repair of ./-wal is blocked (see the line above); fix the cause, then start the store again"
fake "the repair fails" "1" 1 1 "$C;$R" \
  "ERROR pre-start: the store was not started: vorlrepair ./-wal exited 1 (see the lines above); run 'vorlwal check ./-wal' for the next step" \
  "ERROR wal: fake repair output"
fake "still torn after the repair" "1 1" 0 1 "$C;$R;$C" \
  "ERROR pre-start: the store was not started: ./-wal still ends in a torn tail after the repair; run 'vorlwal check ./-wal' and 'vorlrepair ./-wal' by hand"
fake "blocked after the repair" "1 3" 0 3 "$C;$R;$C" \
  "ERROR pre-start: the store was not started: the repair of ./-wal is blocked (see the line above); fix the cause, then start the store again" \
  "ERROR pre-start: after the repair, vorlwal check ./-wal exited 3: verdict 3"
fake "repaired" "1 0" 0 0 "$C;$R;$C" \
  "NOTICE pre-start: repaired ./-wal; vorlwal check now exits 0: verdict 0"
# The backup directory, from the option or the environment, goes to both
# tools and into the advice.
BC="vorlwal check --stopped --backup-dir /b ./-wal"
BR="vorlrepair --backup-dir /b ./-wal"
PRE_ARGS="--backup-dir /b"
fake "option: the repair fails" "1" 1 1 "$BC;$BR" \
  "ERROR pre-start: the store was not started: vorlrepair --backup-dir /b ./-wal exited 1 (see the lines above); run 'vorlwal check --backup-dir /b ./-wal' for the next step"
PRE_ARGS="" VORL_BACKUP_DIR=/b
export VORL_BACKUP_DIR
fake "environment: repaired" "1 0" 0 0 "$BC;$BR;$BC" \
  "NOTICE pre-start: repaired ./-wal; vorlwal check now exits 0: verdict 0"
fake "environment: still torn" "1 1" 0 1 "$BC;$BR;$BC" \
  "ERROR pre-start: the store was not started: ./-wal still ends in a torn tail after the repair; run 'vorlwal check --backup-dir /b ./-wal' and 'vorlrepair --backup-dir /b ./-wal' by hand"
unset VORL_BACKUP_DIR

case="a tool that is not there"
status=0
VORLWAL=$WORK/none "$PRE_START" "$WORK" >/dev/null 2>"$WORK/err" || status=$?
if [ "$status" -ne 1 ]; then fail "exit $status, want 1"; else passed=$((passed + 1)); fi

case=usage
for args in "" "a b" "--backup-dir" "--backup-dir b" "--backup-dir b c d"; do
  status=0
  # shellcheck disable=SC2086
  "$PRE_START" $args >/dev/null 2>"$WORK/err" || status=$?
  if [ "$status" -ne 64 ] || [ "$(cat "$WORK/err")" != "usage: pre-start [--backup-dir DIR] WALDIR" ]; then
    fail "'$args': exit $status, want 64 and the usage line"
  else passed=$((passed + 1)); fi
done

echo "pre-start: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
