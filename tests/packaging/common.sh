# Shared by the packaging tests: arguments, a scratch folder, failing with a message, and running a
# program with the build tree out of sight.
set -euo pipefail
BUILD=$1 SOURCE=$2 VERSION=$3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

# without_build_tree COMMAND...: runs COMMAND with an empty folder mounted over the build tree, in a
# mount namespace of its own, so that nothing of the build can be loaded; where namespaces are not
# allowed, runs it as it is (the RUNPATH and ldd checks still say where libraries come from).
if unshare --mount true 2>/dev/null; then
  without_build_tree() {
    unshare --mount sh -c 'mount -t tmpfs none "$0" && exec "$@"' "$BUILD" "$@"
  }
else
  echo "note: no mount namespace here; the build tree stays visible"
  without_build_tree() { "$@"; }
fi

# expect_runpath FILE RUNPATH: FILE's RUNPATH is exactly RUNPATH.
expect_runpath() {
  local found
  found=$(readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$found" = "$2" ] || fail "$1: RUNPATH '$found', expected '$2'"
  ! readelf -d "$1" | grep -q '(RPATH)' || fail "$1 has an RPATH"
}

# expect_mode MODE FILE...
expect_mode() {
  local mode=$1 file; shift
  for file in "$@"; do
    [ "$(stat -c %a "$file")" = "$mode" ] || fail "$file: mode $(stat -c %a "$file"), expected $mode"
  done
}

# register_into_hive TOOL MODULE: a new SYSTEM hive with MODULE registered into it by TOOL, run with
# the build tree out of sight; the source key is then in the hive as an independent reader finds it.
register_into_hive() {
  local tool=$1 module=$2 hive="$WORK/SYSTEM-$RANDOM" out
  without_build_tree "$tool" hive new --system "$hive" 2>"$WORK/err" || fail "hive new: $(cat "$WORK/err")"
  without_build_tree "$tool" register --hive "HKEY_LOCAL_MACHINE\\SYSTEM=$hive" "$module" 2>"$WORK/err" ||
    fail "register $module: $(cat "$WORK/err")"
  [ "$(tail -n 1 "$WORK/err")" = "regscript: 0x00000000 S_OK" ] || fail "register $module: $(cat "$WORK/err")"
  if command -v reglookup >/dev/null; then
    out=$(reglookup -H -p '/ControlSet001/Services/EventLog/System/Vorlen Network Service' "$hive")
    [ "$(printf '%s\n' "$out" | wc -l)" -eq 5 ] || fail "the hive lacks the source key and its four values: $out"
  fi
}
