#!/bin/sh
# Median time from launch to the page's first frame, and the summed PSS of the program's
# processes, over five runs of brenvoapp under Xvfb with a session bus of its own.
#   bench/window-startup/run.sh [BUILD_DIR] [RUNS]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BRENVO_BUILD_DIR:-$root/build}}
runs=${2:-5}
cmake --build "$build" --target brenvoapp window_startup >/dev/null
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- \
  "$build/bench/window-startup/window_startup" "$build/products/brenvoapp/brenvoapp" "$runs"
