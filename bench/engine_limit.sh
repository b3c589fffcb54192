#!/usr/bin/env bash
# The engine limit benchmark: the program against a raw WebKitGTK program
# doing the least of the same work, alternating, on one private Xvfb and a
# private session bus. Prints every row as ratios with its goal; the rows of
# the store as the page uses it (bench/store_page.sh) follow on the same
# display and bus.
#
#   bench/engine_limit.sh [build folder, default build-test] [runs, default 5] [calls, default 10000]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-test}"
RUNS="${2:-5}"
CALLS="${3:-10000}"
BIN="$BUILD/bench/engine_limit"
# A private session bus first, so that nothing below is left behind by exec.
if [[ -z "${ENGINE_LIMIT_OWN_BUS:-}" ]]; then
  # Builds its own yardstick with the rest of the benchmark.
  cmake --build "$BUILD" --target engine_limit store_page -j3 >/dev/null
  export ENGINE_LIMIT_OWN_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

# Always a display of our own: the screen is watched, nothing else may draw.
# shellcheck source=bench/private_display.sh
source "$ROOT/bench/private_display.sh"
own_xvfb

status=0
"$BIN" "$RUNS" "$CALLS" || status=$?
echo
"$ROOT/bench/store_page.sh" "$BUILD" "${STORE_RUNS:-3}" || status=$?
exit "$status"
