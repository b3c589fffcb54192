#!/usr/bin/env bash
# Runs the chat streaming benchmark under a private Xvfb and a private
# session bus: the program's chat and a plain WebKitGTK page, side by side in
# each run, every row a ratio to the plain page's figure (see chat_stream.cpp).
#
#   bench/chat_stream.sh [build folder, default build-test] [runs, default 5] [seconds of the paced stream, default 120] [cases, default paced,once,full]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${1:-$ROOT/build-test}/bench/chat_stream"
RUNS="${2:-5}"
SECONDS_PACED="${3:-120}"
[[ -x "$BIN" ]] || { echo "$BIN fehlt: erst bauen" >&2; exit 1; }
# A private session bus first, so that nothing below is left behind by exec.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- "$0" "$@"
fi

# shellcheck source=bench/private_display.sh
source "$ROOT/bench/private_display.sh"
[[ -n "${DISPLAY:-}" ]] || own_xvfb

# The programs' own log lines stay out of the rows.
"$BIN" "$RUNS" "$SECONDS_PACED" ${4:+"$4"} 2>"$RUNTIME/log" || { status=$?; [[ $status == 3 ]] || tail -20 "$RUNTIME/log" >&2; exit "$status"; }
