# Shared by the project's commands: package set-up and quiet, one-line-per-stage running.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Each command keeps its logs in a folder of its own: build/logs/test, build/logs/demo, ...
LOGS="$ROOT/build/logs/$(basename "$0" .sh)"
mkdir -p "$LOGS"
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 8 ] && JOBS=8
# Builds record a time (the type library's build time): SOURCE_DATE_EPOCH when the caller sets one, else
# the last commit's, else outside a repository the time in cmake/source_date_epoch.txt; the scripts
# leave it to the configure (resources/CMakeLists.txt), so that they and the bare commands build the
# same bytes and neither rebuilds the other's tree.

# Debian packages every build and test needs.
PACKAGES=(cmake make g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
          g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 mingw-w64-tools mingw-w64-x86-64-dev
          pkg-config libhivex-dev libseccomp-dev reglookup libregf-utils libevt-utils osslsigncode openssl git acl attr strace
          man-db dpkg-dev file lintian python3)
# Only the benchmarks run these: other programs that merge a registry-editor file into a hive.
BENCH_PACKAGES=(chntpw libwin-hivex-perl)

# stage NAME COMMAND...: runs COMMAND with its output in $LOGS/NAME.log; prints one line.
stage() {
  local name=$1; shift
  local log="$LOGS/$name.log" start=$SECONDS
  if "$@" >"$log" 2>&1; then
    printf '%-28s ok (%ds)\n' "$name" $((SECONDS - start))
  else
    printf '%-28s FAILED (%ds), last lines of %s:\n' "$name" $((SECONDS - start)) "$log"
    tail -n 40 "$log" | sed 's/^/    /'
    exit 1
  fi
}

# install_packages [NAME...]: installs what is missing of PACKAGES and the named extra packages.
install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then echo "missing packages (run as root to install): ${missing[*]}"; return 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  local preset=$1
  cmake --preset "$preset" && cmake --build --preset "$preset" -j "$JOBS"
}
