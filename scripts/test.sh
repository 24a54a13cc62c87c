#!/usr/bin/env bash
# Runs every test suite: builds the win64 DLL (a cross-build break fails here), then the host tree and
# its tests, which also read the built DLL back.
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
stage "packages" install_packages
stage "build win64" configure_and_build win64
export VORLEN_WIN64_DLL="$ROOT/build/win64/module/VorlenEventLogMessages.dll"
stage "build host" configure_and_build host
stage "test host" ctest --preset host -j "$JOBS"
grep -E 'tests passed|tests failed' "$LOGS/test host.log" | tail -n 1
