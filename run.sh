#!/usr/bin/env bash
# Sets up, builds and runs Vantor: ./run.sh example | test | bench | pythons | install [PREFIX]
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES="cmake g++ pkg-config python3 python3-dev liblua5.1-0-dev lua5.1 luajit
          python3-pytest python3-pytest-xdist python3-numpy
          valgrind libbenchmark-dev"

setup() {
  local missing=()
  for package in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages; install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)"
}

case "${1:-}" in
  example)
    setup && build
    exec build/bin/vantor-run -C examples --ticks 5 --hz 10 ;;
  test)
    setup && build
    exec /usr/bin/python3 -m pytest tests -n auto -p no:cacheprovider ;;
  bench)
    setup && build
    exec /usr/bin/python3 bench/bench.py ;;
  pythons)
    setup && build
    exec /usr/bin/python3 -m pytest tests/test_pythons.py -n auto -p no:cacheprovider ;;
  install)
    setup && build
    cmake --install build --prefix "${2:-/usr/local}" ;;
  *)
    echo "usage: ./run.sh example | test | bench | pythons | install [PREFIX]" >&2
    exit 2 ;;
esac
