# varnelle prints what the helper sent without letting a terminal act on it.
# The status texts quote drivers and files (a charge_behaviour value, a
# supply's name), so a status may carry a terminal title sequence, a clear
# screen, C1 controls or DEL. A stand-in helper on the control socket sends
# such a status; every way the client shows it (status, status --json, the
# error of a failed request, watch) must leave the terminal alone.
. ./lib.sh

command -v python3 >/dev/null || abort "python3 is missing"

# The hostile texts: OSC 0 (window title) ended by BEL, ESC [ 2 J (clear
# screen), C1 CSI as UTF-8, DEL; and the dashes of the helper's own texts.
python3 - "$WORK/status.json" <<'EOF'
import json, sys
title = "\x1b]0;owned\x07\x1b[2J"
status = {
    "cycle": {
        "settings": {"enabled": True, "upper": 80, "lower": 20, "resetOnReconnect": True},
        "phase": "charging", "candidateSince": 0, "sleeping": False,
        "error": "Unrecognized adapter control value " + title,
    },
    "message": "Power control unavailable — Unrecognized adapter control value " + title
               + ". Adapter input restored.",
    "updated": 100.5,
    "machine": "Linux power supply " + title + " (\u009b2J\u007f)",
    "backstop": "firmware holds 40–80 % " + title,
}
# As a JSON writer may send it: control characters escaped, DEL and C1 raw.
open(sys.argv[1], "w", encoding="utf-8").write(json.dumps(status, ensure_ascii=False, separators=(",", ":")))
EOF

# The stand-in helper: answers every request line with that status.
mkdir -p "${SOCKET%/*}"
rm -f "$SOCKET"
python3 - "$SOCKET" "$WORK/status.json" >"$WORK/standin.log" 2>&1 <<'EOF' &
import socket, sys
reply = open(sys.argv[2], "rb").read() + b"\n"
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(8)
while True:
    connection, _ = server.accept()
    with connection:
        connection.settimeout(2)
        request = b""
        while not request.endswith(b"\n"):
            chunk = connection.recv(4096)
            if not chunk:
                break
            request += chunk
        connection.sendall(reply)
EOF
wait_for 10 test -S "$SOCKET" || abort "the stand-in helper did not start"

# clean FILE: no byte a terminal acts on besides the line feeds that end
# lines: no C0 control, DEL, C1 control as UTF-8, or byte that is not UTF-8.
clean() {
  python3 - "$1" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read()
try:
    text = data.decode("utf-8")
except UnicodeDecodeError as error:
    sys.exit(f"not UTF-8: {error}")
bad = re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", text)
if bad:
    sys.exit(f"control character U+{ord(bad.group()):04X} at {bad.start()}: {text!r}")
EOF
}

"$CLIENT" status >"$WORK/status.out" 2>"$WORK/status.err"; rc=$?
check "status: exit 0 (got $rc)" test "$rc" -eq 0
check "status prints no control character" clean "$WORK/status.out"
check "status shows the message, escaped" \
  grep -qF 'Status   Power control unavailable — Unrecognized adapter control value \x1b]0;owned\x07\x1b[2J. Adapter input restored.' "$WORK/status.out"
check "status shows the machine, escaped" \
  grep -qF 'Machine  Linux power supply \x1b]0;owned\x07\x1b[2J (\u009b2J\x7f)' "$WORK/status.out"
check "status shows the backstop, escaped" \
  grep -qF 'Backstop firmware holds 40–80 % \x1b]0;owned\x07\x1b[2J' "$WORK/status.out"
check "status shows the error, escaped" \
  grep -qF 'Error    Unrecognized adapter control value \x1b]0;owned\x07\x1b[2J' "$WORK/status.out"

"$CLIENT" new-cycle >"$WORK/failed.out" 2>"$WORK/failed.err"; rc=$?
check "a request the helper answered with its recovery: exit 1 (got $rc)" test "$rc" -eq 1
check "its summary prints no control character" clean "$WORK/failed.out"
check "its error line prints no control character" clean "$WORK/failed.err"
check "its error line names the error, escaped" \
  grep -qxF 'varnelle: Unrecognized adapter control value \x1b]0;owned\x07\x1b[2J' "$WORK/failed.err"

"$CLIENT" watch --count 2 >"$WORK/watch.out" 2>"$WORK/watch.err"; rc=$?
check "watch without a terminal: exit 0 (got $rc)" test "$rc" -eq 0
check "watch without a terminal prints no control character" clean "$WORK/watch.out"
check "watch shows the message, escaped" grep -qF 'value \x1b]0;owned\x07\x1b[2J' "$WORK/watch.out"

"$CLIENT" status --json >"$WORK/json.out"; rc=$?
check "status --json: exit 0 (got $rc)" test "$rc" -eq 0
check "status --json prints no control character" clean "$WORK/json.out"
check "status --json is the same JSON value the helper sent" python3 -c '
import json, sys
sent = json.load(open(sys.argv[1], encoding="utf-8"))
lines = open(sys.argv[2], encoding="utf-8").read().split("\n")
assert lines[1:] == [""], lines
assert json.loads(lines[0]) == sent, lines[0]
' "$WORK/status.json" "$WORK/json.out"

# In a real terminal: the window title stays and nothing is cleared.
if command -v tmux >/dev/null; then
  in_terminal tmux 160 40 "echo BEFORE-STATUS; $CLIENT status; $CLIENT status --json"
  check "status in a terminal ends" wait_for 10 terminal_ended tmux
  screen=$(screen_of tmux)
  title=$(tmux -S "$WORK/tmux" display-message -p '#{pane_title}')
  check "status in a terminal leaves the window title alone (got \"$title\")" \
    test "$title" != owned
  check "status in a terminal clears nothing" grep -q BEFORE-STATUS <<<"$screen"
  close_terminal tmux
fi
finish
