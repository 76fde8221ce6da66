#!/usr/bin/env bash
# Sets up, builds and runs Vantor: ./run.sh example | test | bench | pythons | windows | install [PREFIX]
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages, one list per role: what building the module, the host
# library and the runner needs (for Lua 5.1); what the example runs beside
# them; what the builds for the other Lua versions need; what the benchmark
# and the tests need on top.
BUILD_PACKAGES="cmake g++ pkg-config python3 python3-dev liblua5.1-0-dev"
EXAMPLE_PACKAGES="python3-numpy"
LUA_PACKAGES="lua5.2 lua5.3 lua5.4 liblua5.2-dev liblua5.3-dev liblua5.4-dev"
BENCH_PACKAGES="libbenchmark-dev lua5.1 luajit python3-numpy python3-lupa python3-distributed parallel"
TEST_PACKAGES="libbenchmark-dev lua5.1 luajit luarocks
               python3-pytest python3-pytest-xdist python3-numpy python3-hypothesis
               python3-lupa python3-debugpy python3-distributed python3-psutil python3-cryptography
               valgrind love xvfb python3-pil chromium
               haproxy sysbench lighttpd lighttpd-modules-lua tshark"
# The Windows build and its tests under wine (part of the tests): mingw-w64,
# and what windows/build-deps.sh builds Lua and CPython for Windows with.
WINDOWS_PACKAGES="g++-mingw-w64-x86-64 wine wine64 dpkg-dev gcc make"

USAGE="usage: ./run.sh example | test [PYTEST-ARG...] | bench [--quick] | pythons [PYTEST-ARG...] | windows [PYTEST-ARG...] | install [PREFIX]"

# setup PACKAGE...: installs those that are missing, as root; otherwise
# prints the line that installs them and stops.
setup() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local install="apt-get update && apt-get install -y ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}" >/dev/null
  else
    {
      echo "run.sh: missing Debian packages: ${missing[*]}"
      echo "install them as root (you are asked for root's password), then run this again:"
      echo "  su -c '$install'"
      echo "or, where sudo is set up for you:"
      echo "  sudo sh -c '$install'"
    } >&2
    exit 1
  fi
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)"
}

# build_lua VERSION...: the build for each other Lua, in build-luaVERSION.
build_lua() {
  for version in "$@"; do
    cmake -S . -B "build-lua$version" -DVANTOR_LUA="$version" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "build-lua$version" -j "$(nproc)"
  done
}

# build-windows: the Windows x64 build, against the Lua and CPython that
# windows/build-deps.sh makes once into its cache.
build_windows() {
  local deps
  deps=$(windows/build-deps.sh)
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=windows/toolchain.cmake \
    -DVANTOR_WINDOWS_DEPS="${deps##*$'\n'}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-windows -j "$(nproc)"
}

# Can files be made at $1, once its missing folders are made?
writable() {
  local path=$1
  while [ ! -e "$path" ]; do path=$(dirname "$path"); done
  [ -w "$path" ]
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
  example)
    [ $# -eq 0 ] || { echo "$USAGE" >&2; exit 2; }
    setup $BUILD_PACKAGES $EXAMPLE_PACKAGES && build
    exec build/bin/vantor-run -C examples/game --script host.lua ;;
  test)
    setup $BUILD_PACKAGES $LUA_PACKAGES $TEST_PACKAGES $WINDOWS_PACKAGES
    build && build_lua 5.2 5.3 5.4 && build_windows
    exec /usr/bin/python3 -m pytest tests -n auto -p no:cacheprovider "$@" ;;
  bench)
    setup $BUILD_PACKAGES $LUA_PACKAGES $BENCH_PACKAGES && build && build_lua 5.4
    exec /usr/bin/python3 bench/bench.py "$@" ;;
  pythons)
    setup $BUILD_PACKAGES $TEST_PACKAGES && build
    VANTOR_HOSTS="lua5.1 luajit native" \
      exec /usr/bin/python3 -m pytest tests/test_pythons.py -n auto -p no:cacheprovider "$@" ;;
  windows)
    setup $BUILD_PACKAGES $TEST_PACKAGES $WINDOWS_PACKAGES && build && build_windows
    VANTOR_HOSTS="lua5.1 luajit native" \
      exec /usr/bin/python3 -m pytest tests/test_windows.py -n auto -p no:cacheprovider "$@" ;;
  install)
    [ $# -le 1 ] || { echo "$USAGE" >&2; exit 2; }
    prefix=${1:-/usr/local}
    if ! writable "$prefix/bin" || ! writable "$prefix/lib"; then
      {
        echo "run.sh: installing into $prefix needs root: run ./run.sh install${1:+ $1} as root,"
        echo "or install into a folder of your own, your home folder for instance:"
        echo "  ./run.sh install ~/.local    # then ~/.local/bin/vantor-run"
      } >&2
      exit 1
    fi
    setup $BUILD_PACKAGES && build
    cmake --install build --prefix "$prefix" ;;
  *)
    echo "$USAGE" >&2
    exit 2 ;;
esac
