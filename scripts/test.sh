#!/usr/bin/env bash
# Runs every test suite: builds the win64 DLL (a cross-build break fails here), then the host tree and
# its tests, which also read the built DLL back.
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
stage "packages" install_packages
stage "build win64" configure_and_build win64
stage "reproducible win64" bash scripts/check_reproducible.sh
sed 's/^/    /' "$LOGS/reproducible win64.log"
export VORLEN_WIN64_DLL="$ROOT/build/win64/module/VorlenEventLogMessages.dll"
stage "build host" configure_and_build host
stage "test host" ctest --preset host -j "$JOBS"
grep -E 'tests passed|tests failed' "$LOGS/test host.log" | tail -n 1 | sed 's/^/    /'
# Copies of the DLL signed under a throwaway certificate authority (scripts/sign.sh), verified, run and
# read back as the unsigned DLL.
stage "signed win64" bash scripts/check_signing.sh "$VORLEN_WIN64_DLL"
sed 's/^/    /' "$LOGS/signed win64.log"

# Each fuzz target for a bounded time (scripts/fuzz.sh SECONDS runs them longer).
stage "fuzz" bash scripts/fuzz.sh "${VORLEN_FUZZ_SECONDS:-60}"
sed 's/^/    /' "$LOGS/fuzz.log"
# The concurrency tests under ThreadSanitizer: only what runs threads is built.
build_concurrency_tests() {
  cmake --preset tsan && cmake --build --preset tsan -j "$JOBS" --target reliability_concurrency_tests
}
stage "build tsan" build_concurrency_tests
stage "test tsan" ctest --preset tsan -L concurrency
grep -E 'tests passed|tests failed' "$LOGS/test tsan.log" | tail -n 1 | sed 's/^/    /'
# The whole host suite again under AddressSanitizer and UndefinedBehaviorSanitizer, leaks checked.
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "build asan" configure_and_build asan
stage "test asan" ctest --preset asan -j "$JOBS"
grep -E 'tests passed|tests failed' "$LOGS/test asan.log" | tail -n 1 | sed 's/^/    /'
