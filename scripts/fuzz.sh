#!/usr/bin/env bash
# Runs each fuzz target for SECONDS (default 600) with its dictionary, from its seeds and the corpus
# kept in build/fuzz/corpus/TARGET; an input that breaks a target is kept in build/fuzz/findings/.
# With FUZZ_JOBS above 1 (the second argument, or VORLEN_FUZZ_JOBS; default 1) each target runs in
# that many processes at once, which share its corpus (libFuzzer's fork mode); the executions counted
# are those of all of them.
# VORLEN_FUZZ_TARGETS, a list of target names, runs only those.
# Usage: scripts/fuzz.sh [SECONDS] [FUZZ_JOBS]      (the test command runs it with 60 and 1 job)
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
SECONDS_EACH=${1:-600}
FUZZ_JOBS=${2:-${VORLEN_FUZZ_JOBS:-1}}
BUILD="$ROOT/build/fuzz"
read -r -a TARGETS <<<"${VORLEN_FUZZ_TARGETS:-token_fuzzer expansion_fuzzer script_run_fuzzer registry_text_fuzzer image_loader_fuzzer hive_fuzzer hive_log_fuzzer}"

cmake --preset fuzz >"$LOGS/fuzz configure.log" 2>&1
cmake --build --preset fuzz -j "$JOBS" --target fuzz_targets >"$LOGS/fuzz build.log" 2>&1
mkdir -p "$BUILD/findings"
status=0
for target in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$target"
  log="$LOGS/fuzz $target.log"
  mkdir -p "$corpus"
  options=(-max_len=8192) asan_options=${ASAN_OPTIONS:-}
  case "$target" in
    registry_text_fuzzer) options+=(-dict="$ROOT/fuzz/registry_text.dict") seeds="$BUILD/fuzz/registry_seeds" ;;
    image_loader_fuzzer)
      # Seeds: the DLL and the small test images of the win64 build, built first when absent.
      seeds="$BUILD/fuzz/image_seeds"
      if [ ! -f "$ROOT/build/win64/module/VorlenEventLogMessages.dll" ]; then
        configure_and_build win64 >"$LOGS/fuzz win64 build.log" 2>&1
      fi
      mkdir -p "$seeds"
      cp "$ROOT/build/win64/module/VorlenEventLogMessages.dll" "$ROOT"/build/win64/tests/image_loader/images/*.dll "$seeds/"
      options=(-max_len=131072) ;;
    # Its seeds are whole hives of 8 to 16 KiB; a small quarantine keeps each job's memory small.
    hive_fuzzer) options=(-max_len=32768 -dict="$ROOT/fuzz/hive.dict") seeds="$BUILD/fuzz/hive_seeds"
                 asan_options="${asan_options:+$asan_options:}quarantine_size_mb=8" ;;
    # Its seeds hold two logs of up to 16 KiB each.
    hive_log_fuzzer) options=(-max_len=40000) seeds="$BUILD/fuzz/hive_log_seeds" ;;
    *) options+=(-dict="$ROOT/fuzz/regscript.dict") seeds="$BUILD/fuzz/seeds" ;;
  esac
  parallel=()
  if [ "$FUZZ_JOBS" -gt 1 ]; then
    parallel=(-fork="$FUZZ_JOBS")
  fi
  if ASAN_OPTIONS="$asan_options" "$BUILD/fuzz/$target" "${parallel[@]}" -max_total_time="$SECONDS_EACH" "${options[@]}" -timeout=20 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$BUILD/findings/$target-" \
       "$corpus" "$seeds" >"$log" 2>&1; then
    # One process ends with its final statistics; in fork mode the last progress line counts them all.
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ "$FUZZ_JOBS" -gt 1 ]; then
      runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
    fi
    printf '%-20s %s executions in %ss with %s job(s), corpus of %s inputs, no failure\n' \
      "$target" "${runs:-?}" "$SECONDS_EACH" "$FUZZ_JOBS" "$(find "$corpus" -type f | wc -l)"
  else
    printf '%-20s FAILED, last lines of %s:\n' "$target" "$log"
    tail -n 30 "$log" | sed 's/^/    /'
    status=1
  fi
done
exit $status
