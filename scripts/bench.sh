#!/usr/bin/env bash
# Runs the benchmarks (host build) and prints their short table: token reading and expansion against a
# plain copy of the same size (in the L2 cache and beyond the last-level cache), the walk and the tree
# delete per entry across sizes, one registration split into registry, platform and engine time,
# allocation counts, the host registry's bytes per key and value, registering into 4, 44 and 200 MB
# and real-shaped SYSTEM hives beside two other programs with the hive goals, and the size of the win64
# DLL with its sections. The full results are in build/logs/bench/bench.json. With --record, the table and the
# DLL's sizes also go into docs/measurements.md as a new dated section, above the older ones.
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
case "${1:-}" in
  '') RECORD='' ;;
  --record) RECORD=1 ;;
  *) echo "usage: scripts/bench.sh [--record]" >&2; exit 2 ;;
esac

DLL="$ROOT/build/win64/module/VorlenEventLogMessages.dll"
BENCH="$ROOT/build/host/bench/vorlen_bench"
TABLE="$LOGS/bench-table.txt"

build_bench() {
  cmake --preset host && cmake --build --preset host -j "$JOBS" --target vorlen_bench
}

run_bench() {
  VORLEN_WIN64_DLL="$DLL" "$BENCH" --benchmark_out="$LOGS/bench.json" --benchmark_out_format=json >"$TABLE"
}

# Section names and sizes of the DLL, from objdump's section headers (sizes are hexadecimal there).
print_dll_sizes() {
  echo "The win64 DLL: $(stat -c %s "$DLL") bytes ($DLL)"
  printf '  %-10s %9s\n' "section" "bytes"
  x86_64-w64-mingw32-objdump -h "$DLL" | while read -r index name size _; do
    case "$index" in
      [0-9]*) printf '  %-10s %9d\n' "$name" "$((16#$size))" ;;
    esac
  done
}

stage "packages" install_packages "${BENCH_PACKAGES[@]}"
stage "build win64" configure_and_build win64
stage "build host benchmarks" build_bench
stage "benchmarks" run_bench
echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
cat "$TABLE"
echo
print_dll_sizes

# The printed figures as a dated section, put below the marker line that heads the newest section.
record_figures() {
  local file="$ROOT/docs/measurements.md" section="$LOGS/record.md"
  local marker='<!-- scripts/bench.sh --record puts new sections below this line -->'
  grep -qxF -- "$marker" "$file" || { echo "no line '$marker' in $file" >&2; return 1; }
  {
    echo "## $(date -u +%Y-%m-%d) (scripts/bench.sh --record)"
    echo
    echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end:"
    echo
    echo '```text'
    cat "$TABLE"
    echo
    print_dll_sizes | sed "s|$ROOT/||"
    echo '```'
  } >"$section"
  awk -v marker="$marker" -v section="$section" \
    '{ print } $0 == marker { print ""; while ((getline line < section) > 0) print line }' "$file" >"$file.new"
  mv "$file.new" "$file"
  echo "recorded in docs/measurements.md"
}
[ -z "$RECORD" ] || record_figures
