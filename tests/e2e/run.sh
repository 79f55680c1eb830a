#!/bin/bash
# Runs one end-to-end test file of this folder inside a fresh namespace bed: the client namespace
# (NAMEa, where the program, chromium or WebKitWebDriver and the test itself run) joined by a veth to
# the server namespace (NAMEb, where the service stand-in starts its peers). The bed goes afterwards,
# also on failure.
#
#   run.sh [--window] TEST_FILE     (--window: under an X server and a session bus of its own)
#
# Exits 77 (skipped) when not root or when a tool is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
window=0
if [ "${1:-}" = --window ]; then window=1; shift; fi
file=${1:?usage: run.sh [--window] TEST_FILE}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root: network namespaces, TUN devices and the tunnel's routes (CI runs these as root)"
for tool in ip wg ping zip v2ray; do command -v $tool >/dev/null || skip "needs $tool (scripts/packages.txt)"; done
[ -x "${BRENVO_CHROMIUM:-/usr/bin/chromium}" ] || skip "needs chromium"
if [ $window = 1 ]; then
  [ -x /usr/bin/WebKitWebDriver ] || skip "needs WebKitWebDriver (webkit2gtk-driver)"
  if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
    skip "needs xvfb-run and dbus-run-session"
  fi
fi
[ -d "$BRENVO_E2E_FRONTEND/node_modules/playwright-core" ] || skip "needs the page's packages (npm ci in frontend/)"

name=e$(($$ % 100000))
bed() { bash "$here/../netns/bed.sh" "$@"; }
# Whatever still runs in the bed's namespaces (a program copy, the stand-in's peers) ends with it.
cleanup() {
  local pids
  pids=$(ip netns pids "${name}a" 2>/dev/null; ip netns pids "${name}b" 2>/dev/null)
  # shellcheck disable=SC2086  # one process id a word
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  bed down "$name"
  rm -rf "$TMPDIR"
}
# The run's temporary files (program homes, browser profiles) in one folder, removed with the bed.
export TMPDIR
TMPDIR=$(mktemp -d /tmp/brenvo-e2e-run-XXXXXX) || exit 1
trap cleanup EXIT
trap 'exit 143' TERM INT
bed up "$name" || exit 1
# The client namespace's physical network: a default route over the veth, metric at least 100.
ip -n "${name}a" route add default via 10.200.0.2 metric 200 || exit 1

export BRENVO_E2E_BED=$name
cmd=(npx vitest run -c "$here/vitest.config.mts" "$file")
if [ $window = 1 ]; then
  cmd=(xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "${cmd[@]}")
fi
# In the background, so that a signal (ctest's time-out) runs the clean-up at once.
(cd "$BRENVO_E2E_FRONTEND" && exec ip netns exec "${name}a" "${cmd[@]}") &
wait $!
