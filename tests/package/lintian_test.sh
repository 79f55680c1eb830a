#!/bin/sh
# lintian_test.sh FOLDER: lintian over the package in FOLDER; fails on any error or warning that the
# package's overrides (packaging/deb/lintian-overrides, each with its reason) do not cover. Prints
# every tag, informational, pedantic and overridden ones included.
set -eu
command -v lintian >/dev/null || { echo "SKIP: needs lintian (apt-get install lintian)"; exit 77; }
deb=$(ls "$1"/brenvo_*.deb)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "lintian $(lintian --version | cut -d' ' -f2) over $deb:"
status=0
lintian -I -E --pedantic --show-overrides --fail-on error,warning "$deb" >"$out" 2>&1 || status=$?
grep -v "running with root privileges" "$out" || true
[ "$status" = 0 ] && echo "lintian: no errors or warnings beyond the documented overrides"
exit "$status"
