#!/usr/bin/env bash
# The Debian package made from the build tree: its control fields, what it carries and with what
# modes, no maintainer scripts, no lintian errors (where lintian is installed), apt would install it,
# and the tool unpacked from it runs with the build tree out of sight and registers into a hive.
source "$(dirname "$0")/common.sh"
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps (package dpkg-dev) is not installed"

cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 || fail "cpack: $(tail -n 20 "$WORK/cpack.log")"
DEB=$(ls "$WORK"/out/*.deb)
ARCH=$(dpkg --print-architecture)
[ "$(basename "$DEB")" = "vorlen-event-log-messages_${VERSION}_${ARCH}.deb" ] || fail "package file $(basename "$DEB")"

# ---- control fields ----
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = vorlen-event-log-messages ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), expected $VERSION"
[ "$(field Architecture)" = "$ARCH" ] || fail "Architecture: $(field Architecture)"
field Maintainer | grep -qE '^[^<>]+ <[^<>@ ]+@[^<> ]+>$' || fail "Maintainer: $(field Maintainer)"
[ "$(field Recommends)" = bash-completion ] || fail "Recommends: $(field Recommends)"
# Depends comes from the binaries: the C and C++ runtimes at least, each with a version.
for library in libc6 libstdc++6; do
  printf ', %s' "$(field Depends)" | grep -qF ", $library (>= " || fail "Depends lacks $library: $(field Depends)"
done
dpkg-deb -I "$DEB" | grep -qE ' (postinst|postrm|preinst|prerm) ' && fail "maintainer scripts: $(dpkg-deb -I "$DEB")"

# ---- contents and modes ----
dpkg-deb -c "$DEB" >"$WORK/contents.txt"
expect_entry() {  # MODE PATH
  grep -qE "^$1 root/root .* \./usr/$2\$" "$WORK/contents.txt" || fail "no $1 usr/$2 in the package:
$(cat "$WORK/contents.txt")"
}
expect_entry -rwxr-xr-x bin/regscript
expect_entry -rw-r--r-- lib/vorlen/libvorlen_platform.so
expect_entry -rw-r--r-- lib/vorlen/VorlenEventLogMessages.so
expect_entry -rw-r--r-- share/man/man1/regscript.1.gz
[ ! -f "$SOURCE/docs/script-language.md" ] || expect_entry -rw-r--r-- share/man/man5/regscript-script.5.gz
expect_entry -rw-r--r-- share/bash-completion/completions/regscript
expect_entry -rw-r--r-- share/doc/vorlen-event-log-messages/copyright
expect_entry -rw-r--r-- share/doc/vorlen-event-log-messages/changelog.gz
DLL=$(sed -n 's/^VORLEN_INSTALL_WIN64_DLL:FILEPATH=//p' "$BUILD/CMakeCache.txt")
[ ! -f "$DLL" ] || expect_entry -rw-r--r-- share/vorlen/VorlenEventLogMessages.dll

# ---- lintian and apt ----
if command -v lintian >/dev/null; then
  lintian --fail-on error "$DEB" >"$WORK/lintian.txt" 2>&1 || fail "lintian: $(cat "$WORK/lintian.txt")"
else
  echo "note: lintian is not installed (scripts/package.sh installs and runs it)"
fi
apt-get install --simulate "$DEB" >"$WORK/apt.txt" 2>&1 || fail "apt would not install it: $(cat "$WORK/apt.txt")"
grep -q "^Inst vorlen-event-log-messages ($VERSION" "$WORK/apt.txt" || fail "apt: $(cat "$WORK/apt.txt")"

# ---- unpacked into a scratch root, run from there ----
dpkg-deb -x "$DEB" "$WORK/root"
expect_runpath "$WORK/root/usr/bin/regscript" '$ORIGIN/../lib/vorlen'
[ "$(without_build_tree "$WORK/root/usr/bin/regscript" --version)" = "regscript $VERSION" ] || fail "--version"
register_into_hive "$WORK/root/usr/bin/regscript" "$WORK/root/usr/lib/vorlen/VorlenEventLogMessages.so"
zcat "$WORK/root/usr/share/doc/vorlen-event-log-messages/changelog.gz" | head -n 1 |
  grep -q "^vorlen-event-log-messages ($VERSION) " || fail "changelog: $(zcat "$WORK/root/usr/share/doc/vorlen-event-log-messages/changelog.gz" | head -n 1)"
echo "package test passed: $(basename "$DEB"), Depends: $(field Depends)"
