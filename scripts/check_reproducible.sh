#!/usr/bin/env bash
# Builds the win64 DLL twice, in two fresh build folders with the same SOURCE_DATE_EPOCH (and different
# time zones), and compares the two files byte for byte. Prints one line; exits 1 when they differ.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 8 ] && JOBS=8
# Both builds take the time a bare configure records: SOURCE_DATE_EPOCH when set, else the last
# commit's, else (outside a repository) the fixed time in cmake/source_date_epoch.txt.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null ||
  grep -m1 -x '[0-9][0-9]*' "$ROOT/cmake/source_date_epoch.txt")}
export SOURCE_DATE_EPOCH

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorlen-reproducible.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

build() {
  local name=$1 zone=$2
  if ! TZ=$zone cmake --preset win64 -B "$WORK/$name" >"$WORK/$name.log" 2>&1 ||
     ! TZ=$zone cmake --build "$WORK/$name" -j "$JOBS" --target VorlenEventLogMessages >>"$WORK/$name.log" 2>&1; then
    echo "reproducible build: FAILED to build ($name), last lines:"
    tail -n 20 "$WORK/$name.log" | sed 's/^/    /'
    exit 1
  fi
}

build first UTC
build second Asia/Tokyo
dll=module/VorlenEventLogMessages.dll
if difference=$(cmp "$WORK/first/$dll" "$WORK/second/$dll" 2>&1); then
  echo "reproducible build: ok, VorlenEventLogMessages.dll identical in two builds ($(stat -c %s "$WORK/first/$dll") bytes, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
else
  echo "reproducible build: FAILED, the two DLLs differ: $difference"
  exit 1
fi
