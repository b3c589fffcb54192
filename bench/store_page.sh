#!/usr/bin/env bash
# The local store as the page uses it: 10,000 saves and a 10,000-message
# load from the page against the sqlite3 program, and the opening of a
# 2,000-message session (time to the newest message on screen, PSS)
# against a session of one page. Runs on a private D-Bus bus, in a folder on
# disk (STORE_PAGE_DIR, default beside the binary); the bench
# starts its own Xvfb when there is no DISPLAY. Prints one line per row:
# min/median/max, the reference, the ratio, the goal and whether it is met.
#
#   bench/store_page.sh [build folder, default build-test] [runs, default 3]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${1:-$ROOT/build-test}/bench/store/store_page"
RUNS="${2:-3}"
[[ -x "$BIN" ]] || { echo "$BIN fehlt: erst bauen" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 fehlt: scripts/lib.sh installiert es" >&2; exit 1; }
# A private session bus first, so that nothing below is left behind by exec.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- "$0" "$@"
fi

# On a disk folder, not a memory one: the journal and its syncs cost what
# they cost on a user's disk, on both sides.
DISK="${STORE_PAGE_DIR:-$(dirname "$BIN")/disk}"
mkdir -p "$DISK"
export TMPDIR="$DISK"

# The program's own log lines stay out of the rows.
ERR="$(mktemp)"
trap 'rm -f "$ERR"' EXIT
# Status 3: every row printed, a goal missed; anything else the log tells.
status=0
"$BIN" "$RUNS" 2>"$ERR" >"$ERR.rows" || status=$?
grep -E '^(10,000|load_messages|carrying|open |  of which|  messages in|  a one-message|  .*without data)' "$ERR.rows" || true
rm -f "$ERR.rows"
[[ $status == 0 || $status == 3 ]] || tail -20 "$ERR" >&2
exit "$status"
