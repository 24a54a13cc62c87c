#!/usr/bin/env bash
# Builds the Debian package: the Windows DLL and the host tree, then
# build/host/package/vorlen-event-log-messages_VERSION_ARCH.deb, which lintian checks and apt is asked
# (without changing anything) whether it would install.
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
stage "packages" install_packages
stage "build win64" configure_and_build win64
DLL="$ROOT/build/win64/module/VorlenEventLogMessages.dll"
build_host_with_dll() {
  cmake --preset host -DVORLEN_INSTALL_WIN64_DLL="$DLL" && cmake --build --preset host -j "$JOBS"
}
stage "build host" build_host_with_dll
stage "package" cpack --config build/host/CPackConfig.cmake
VERSION=$(build/host/tools/regscript/regscript --version | cut -d ' ' -f 2)
DEB="build/host/package/vorlen-event-log-messages_${VERSION}_$(dpkg --print-architecture).deb"
stage "lintian" lintian --fail-on error "$DEB"
{ grep -v 'running with root privileges' "$LOGS/lintian.log" || true; } | sed 's/^/    /'
stage "apt would install it" apt-get install --simulate "./$DEB"
echo "package: $DEB"
echo "install: apt install ./$DEB"
