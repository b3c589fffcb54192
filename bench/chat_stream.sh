#!/usr/bin/env bash
# Runs the chat streaming benchmark under a private Xvfb, each case REPEAT
# times (default 3): an answer of 1,000 pieces into an empty session and
# into one of 200 stored messages, and 5,000 pieces at 1,000 per second.
#
#   bench/chat_stream.sh [build folder, default build-test] [repeat]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${1:-$ROOT/build-test}/bench/chat_stream"
REPEAT="${2:-3}"
[[ -x "$BIN" ]] || { echo "$BIN fehlt: erst bauen" >&2; exit 1; }
# A private session bus first, so that nothing below is left behind by exec.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- "$0" "$@"
fi

XVFB_PID=""
RUNTIME="$(mktemp -d)"
cleanup() {
  if [[ -n "$XVFB_PID" ]]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$RUNTIME"
}
trap cleanup EXIT

if [[ -z "${DISPLAY:-}" ]]; then
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$RUNTIME/display" >"$RUNTIME/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 200); do [[ -s "$RUNTIME/display" ]] && break; sleep 0.1; done
  [[ -s "$RUNTIME/display" ]] || { cat "$RUNTIME/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(cat "$RUNTIME/display")"
fi

for _ in $(seq "$REPEAT"); do
  "$BIN" 1000 0 0
  "$BIN" 1000 200 0
  "$BIN" 5000 0 1000
done
