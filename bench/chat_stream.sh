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

OUT="$RUNTIME/lines"
for _ in $(seq "$REPEAT"); do
  "$BIN" 1000 0 0 | tee -a "$OUT"
  "$BIN" 1000 200 0 | tee -a "$OUT"
  "$BIN" 5000 0 1000 | tee -a "$OUT"
done

# The goals over all runs: the worst of each figure, and (b) against (a) by
# the median time to the whole text.
awk '
  function field(name,   i, kv) { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] } }
  function median(list, n,   i, j, t, v) {
    split(list, v, " "); n = 0; for (i in v) n++
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  /^pieces=/ {
    gap = field("longest_frame_gap_ms") + 0; if (gap > worst_gap) worst_gap = gap
    sg = field("send_gap_ms") + 0; if (sg > worst_send) worst_send = sg
    r = field("max_renders_per_frame") + 0; if (r > worst_renders) worst_renders = r
    if (field("per_second") + 0 > 0) { lag = field("max_lag_ms") + 0; if (lag > worst_lag) worst_lag = lag }
    else if (field("stored") + 0 > 0) b = b " " field("full_text_ms")
    else a = a " " field("full_text_ms")
  }
  END {
    ratio = median(b) / median(a)
    printf "\nZiele: (b)/(a) %.2f (<= 1.2) %s | längste Pause %d ms (< 50) %s | Zeichnungen je Frame %d (<= 1) %s | Rückstand bei 1.000/s %d ms (<= 100) %s\n",
      ratio, ratio <= 1.2 ? "erfüllt" : "VERFEHLT", worst_gap, worst_gap < 50 ? "erfüllt" : "VERFEHLT",
      worst_renders, worst_renders <= 1 ? "erfüllt" : "VERFEHLT", worst_lag, worst_lag <= 100 ? "erfüllt" : "VERFEHLT"
    printf "Vor dem ersten Stück (Senden, neue Zeilen): längste Pause %d ms\n", worst_send
  }' "$OUT"
