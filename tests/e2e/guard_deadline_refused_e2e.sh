# A deadline process whose SMC refuses the write: at the deadline it tries
# five times, about a second apart, logs each failure and ends with status 1
# about five seconds after the deadline.
. ./lib.sh

start_sim --percent 80 --input off
"$SIM" fault write-result CH0I:133

"$HELPER" --deadline >"$WORK/deadline.out" 2>"$WORK/deadline.log" &
pid=$!
check "the deadline process arms" wait_for 10 grep -qx READY "$WORK/deadline.out"
ready=$(date +%s.%N)
wait "$pid"
status=$?
ended=$(date +%s.%N)
check "after five refused restores it ends with status 1" test "$status" = 1
check "the input is still off" input_is false
check "five RECOVERY FAILED lines and nothing else" test "$(cut -c22- "$WORK/deadline.log" | sort | uniq -c | sed 's/^ *//')" = \
  "5 RECOVERY FAILED: Adapter write/readback failed: 1133"
check "five write attempts reached the SMC, all refused" test "$(sim_field refusedAdapterWrites)" = 5
check "and none counts as a write made" test "$(sim_field adapterWrites)" = 0
took=$(python3 -c 'import sys; print(f"{float(sys.argv[1]) - float(sys.argv[2]):.1f}")' "$ended" "$ready")
say "ended $took s after READY"
check "about five seconds after the 15 s deadline" \
  python3 -c 'import sys; sys.exit(0 if 19.5 <= float(sys.argv[1]) <= 23 else 1)' "$took"
# The log's own whole-second stamps: five lines spread over about four seconds.
first=$(head -n1 "$WORK/deadline.log" | cut -c1-20)
last=$(tail -n1 "$WORK/deadline.log" | cut -c1-20)
spread=$(( $(date -d "$last" +%s) - $(date -d "$first" +%s) ))
check "the attempts were about a second apart ($spread s from first to last)" test "$spread" -ge 3 -a "$spread" -le 6

finish
