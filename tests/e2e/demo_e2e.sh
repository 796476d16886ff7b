# make demo, run the way a new user runs it without a terminal: it must
# finish by itself and show the charger input switched off at the upper
# limit and on again at the lower.
. ./lib.sh

out=$(DEMO_SECONDS=70 bash ../../scripts/demo.sh "$BIN" 2>&1); rc=$?
printf '%s\n' "$out" >"$WORK/demo.log"
check "demo exits 0 (got $rc)" test "$rc" -eq 0
check "demo shows the input off on battery" grep -q "battery input off .* Running on battery" <<<"$out"
check "demo shows the input on again while charging" \
  python3 -c '
import sys
lines = sys.stdin.read().splitlines()
off = next(i for i, l in enumerate(lines) if " input off " in l)
assert any(" charging input on " in l for l in lines[off:]), "no charging line after the input went off"
' <<<"$out"
check "demo says where the logs are" grep -q "^Logs: " <<<"$out"
finish
