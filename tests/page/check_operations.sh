#!/bin/sh
# The page's generated contract against the backend catalogue: the files under frontend-shared must be
# exactly what `brenvoapp --emit-typescript` writes, and the stubs must name exactly the operations of
# `brenvoapp --list-operations` (tests/operations.test.ts).
# Usage: check_operations.sh BINARY FRONTEND_DIR SHARED_DIR
set -eu
bin=$1
page=$2
shared=$3

if [ ! -d "$page/node_modules" ]; then
  echo "page packages are missing: run scripts/bootstrap (npm ci in frontend/)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" --emit-typescript "$tmp" </dev/null
status=0
for f in bridge/operations.ts types/records.ts; do
  if ! diff -u "$shared/$f" "$tmp/$f"; then
    echo "frontend-shared/$f differs from what the catalogue generates:" \
         "run \`cmake --build build --target page_contract\` and commit the result" >&2
    status=1
  fi
done

"$bin" --list-operations >"$tmp/operations" </dev/null
cd "$page"
BRENVO_OPERATIONS_FILE=$tmp/operations npx vitest run tests/operations.test.ts || status=1
exit $status
