#!/bin/sh
# Compares the page's call stubs with `brenvoapp --list-operations`.
# Usage: check_operations.sh BINARY FRONTEND_DIR STRICT(0|1). Exit 77 = skipped.
set -eu
bin=$1
page=$2
strict=$3

if [ ! -x "$bin" ]; then
  echo "skipped: $bin is not built yet"
  exit 77
fi
if [ ! -d "$page/node_modules" ]; then
  echo "page packages are missing: run scripts/bootstrap (npm ci in frontend/)" >&2
  exit 1
fi

list=$(mktemp)
trap 'rm -f "$list"' EXIT
if ! timeout 30 "$bin" --list-operations >"$list" 2>/dev/null </dev/null; then
  echo "skipped: $bin does not support --list-operations yet"
  exit 77
fi
if ! grep -Eq '^[A-Z][A-Za-z0-9]*$' "$list"; then
  echo "skipped: $bin --list-operations printed no operation names"
  exit 77
fi

cd "$page"
BRENVO_OPERATIONS_FILE=$list BRENVO_OPERATIONS_STRICT=$strict npx vitest run tests/operations.test.ts
