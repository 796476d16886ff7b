# --hardware-test against a healthy simulated Mac: nineteen lines on
# standard output ending in the pass line, status 0, the input on at the end;
# the input was off only between arming and the end, and the deadline child
# ran to its deadline before the verdict.
#
# Started as root would start it by hand: by its bare name through PATH,
# from a directory where another user has left an executable of that name
# that would pass for the guard. The test starts its own file as the
# deadline process; the planted one never runs.
. ./lib.sh

planted=$WORK/planted
mkdir "$planted"
printf '#!/bin/sh\ntouch "%s"\necho READY\n' "$WORK/planted-ran" >"$planted/VarnelleHelper"
chmod 755 "$planted/VarnelleHelper"
chown -R 65534 "$planted"

start_sim --percent 70
started=$(now)
(cd "$planted" && PATH="$(dirname "$HELPER"):$PATH" && VarnelleHelper --hardware-test) \
  >"$WORK/test.out" 2>"$WORK/test.log"
status=$?
check "the planted file never ran" test ! -e "$WORK/planted-ran"
check "the test passes (status $status)" test "$status" = 0
check "nineteen lines on standard output" test "$(wc -l <"$WORK/test.out")" = 19
check "the first is BASELINE" test "$(head -n1 "$WORK/test.out")" = BASELINE
check "then seventeen readings" test "$(sed -n '2,18p' "$WORK/test.out" | grep -c '^{"percent":')" = 17
check "the battery phase shows the input off" test "$(sed -n '3,10p' "$WORK/test.out" | grep -c '"adapterEnabled":false,"charging":false,"currentMA":-')" = 8
check "the last is the pass line" test "$(tail -n1 "$WORK/test.out")" = \
  "PASS: sustained battery discharge with AC-W connected; external input restored. Full 100→20 cycle NOT tested."
check "the input is on at the end" input_is true
# The child's standard error is the test's: its restore at the deadline
# came before the verdict.
check "the deadline child logged its restore and nothing else was logged" \
  test "$(cut -c22- "$WORK/test.log")" = "Deadline restored adapter"
check "no helper process is left" bash -c '! pgrep -x VarnelleHelper >/dev/null'
"$SIM" history >"$WORK/history.json"
check "the input went off once and on once" python3 -c '
import json, sys
events = [e["event"] for e in json.load(open(sys.argv[1]))["events"] if e["event"].startswith("input")]
sys.exit(0 if events == ["input-off", "input-on"] else 1)' "$WORK/history.json"

finish
