#!/bin/sh
# missing_page.sh CMAKE EMBED-SCRIPT ARGS...: the program's page-embedding step, run over a folder
# without a built page, must fail and say how to build the page.
set -eu
cmake=$1 script=$2
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/dist"
if "$cmake" -DOUT="$dir/page_files.cpp" -DDIR="$dir/dist" "$@" -P "$script" >"$dir/out" 2>&1; then
  echo "the embedding step succeeded without a page" >&2
  exit 1
fi
grep -q "dist/index.html is missing" "$dir/out" && grep -q "npm run build" "$dir/out" || {
  echo "the embedding step failed without saying how to build the page:" >&2
  cat "$dir/out" >&2
  exit 1
}
[ ! -e "$dir/page_files.cpp" ] || { echo "a source without the page was written" >&2; exit 1; }
echo "page_missing_stops_build: the build stops with: $(grep -m1 'is missing' "$dir/out")"
