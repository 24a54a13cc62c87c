# Shared by the project's commands: package set-up and quiet, one-line-per-stage running.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LOGS="$ROOT/build/logs"
mkdir -p "$LOGS"
JOBS=$(nproc 2>/dev/null || echo 2)
# Builds record this time (the type library's build time): the last commit's, unless the caller set one,
# so that rebuilding the same commit gives the same DLL and reconfiguring rebuilds nothing.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

# Debian packages every build and test needs.
PACKAGES=(cmake make g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
          g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 mingw-w64-tools mingw-w64-x86-64-dev)

# stage NAME COMMAND...: runs COMMAND with its output in build/logs/NAME.log; prints one line.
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

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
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
