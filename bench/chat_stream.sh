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

# shellcheck source=bench/private_display.sh
source "$ROOT/bench/private_display.sh"
[[ -n "${DISPLAY:-}" ]] || own_xvfb

for _ in $(seq "$REPEAT"); do
  "$BIN" 1000 0 0
  "$BIN" 1000 200 0
  "$BIN" 5000 0 1000
done
