#!/usr/bin/env bash
# The main job: builds the Windows DLL and the host build.
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
stage "packages" install_packages
stage "build win64" configure_and_build win64
stage "build host" configure_and_build host
echo "Windows DLL: $ROOT/build/win64/module/VorlenEventLogMessages.dll"
