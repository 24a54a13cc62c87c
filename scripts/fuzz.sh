#!/usr/bin/env bash
# Runs each fuzz target for SECONDS (default 600) with the dictionary, from the seeds and the corpus
# kept in build/fuzz/corpus/TARGET; an input that breaks a target is kept in build/fuzz/findings/.
# Usage: scripts/fuzz.sh [SECONDS]      (the test command runs it with 60)
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
SECONDS_EACH=${1:-600}
BUILD="$ROOT/build/fuzz"
TARGETS=(token_fuzzer expansion_fuzzer script_run_fuzzer)

cmake --preset fuzz >"$LOGS/fuzz configure.log" 2>&1
cmake --build --preset fuzz -j "$JOBS" --target fuzz_targets >"$LOGS/fuzz build.log" 2>&1
mkdir -p "$BUILD/findings"
status=0
for target in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$target"
  log="$LOGS/fuzz $target.log"
  mkdir -p "$corpus"
  if "$BUILD/fuzz/$target" -max_total_time="$SECONDS_EACH" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
       -print_final_stats=1 -dict="$ROOT/fuzz/regscript.dict" -artifact_prefix="$BUILD/findings/$target-" \
       "$corpus" "$BUILD/fuzz/seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    printf '%-20s %s executions in %ss, corpus of %s inputs, no failure\n' \
      "$target" "${runs:-?}" "$SECONDS_EACH" "$(find "$corpus" -type f | wc -l)"
  else
    printf '%-20s FAILED, last lines of %s:\n' "$target" "$log"
    tail -n 30 "$log" | sed 's/^/    /'
    status=1
  fi
done
exit $status
