# Sourced by the benchmark scripts after their private session bus is up:
# own_xvfb starts an Xvfb of our own (1920x1080) and exports its DISPLAY;
# it goes with the script.
XVFB_PID=""
RUNTIME="$(mktemp -d)"
cleanup() {
  if [[ -n "$XVFB_PID" ]]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$RUNTIME"
}
trap cleanup EXIT

own_xvfb() {
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$RUNTIME/display" >"$RUNTIME/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 200); do [[ -s "$RUNTIME/display" ]] && break; sleep 0.1; done
  [[ -s "$RUNTIME/display" ]] || { cat "$RUNTIME/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(cat "$RUNTIME/display")"
}
