#!/usr/bin/env bash
# Builds and runs the tests on the other build paths: the engine tests portable (no instruction-set
# flags), with clang and libc++, and cross-compiled for aarch64 under qemu; then the Python tests
# against a portable build of the module. Installs the Debian packages it needs when missing; called by
# scripts/test.sh, which chooses PYTHON and installs the test requirements into it.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
jobs=$(nproc 2>/dev/null || echo 2)
host=$(uname -m)

libcxx_works() {
  echo '#include <vector>' | clang++ -stdlib=libc++ -x c++ -fsyntax-only - >/dev/null 2>&1
}
packages=()
command -v clang++ >/dev/null 2>&1 || packages+=(clang)
command -v clang++ >/dev/null 2>&1 && libcxx_works || packages+=(libc++-dev libc++abi-dev)
[ -f /usr/src/googletest/CMakeLists.txt ] || packages+=(googletest)
command -v qemu-x86_64 >/dev/null 2>&1 && command -v qemu-aarch64 >/dev/null 2>&1 || packages+=(qemu-user)
if [ "$host" = x86_64 ]; then
  command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || packages+=(g++-aarch64-linux-gnu)
fi
if [ ${#packages[@]} -gt 0 ]; then
  if command -v apt-get >/dev/null 2>&1; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${packages[@]}"
  else
    echo "missing: ${packages[*]} (Debian package names)" >&2
    exit 1
  fi
fi

# The installed module on emulated processors without AVX2 and FMA: the main run of the Python tests
# skips this when it comes before qemu is installed.
"$PYTHON" -m pytest -q tests/python/test_processor_check.py

source scripts/engine_tests.sh
engine_tests portable -DORVANUM_PORTABLE=ON
# GoogleTest is built from its sources: the installed libraries are built against libstdc++.
engine_tests clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DORVANUM_GTEST_SOURCE_DIR=/usr/src/googletest
if [ "$host" = x86_64 ]; then
  engine_tests aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DORVANUM_GTEST_SOURCE_DIR=/usr/src/googletest
else
  echo "the aarch64 cross build runs on x86-64 hosts only; skipped on $host"
fi

# The module built portable, in a directory of its own that goes before the installed one on the path.
start=$SECONDS
rm -rf build/portable-site
CMAKE_ARGS=-DORVANUM_PORTABLE=ON CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
  "$PYTHON" -m pip install -q --no-deps --target build/portable-site .
PYTHONPATH="$PWD/build/portable-site" "$PYTHON" -m pytest -q tests/python
echo "Python tests of the portable module: $((SECONDS - start)) s"
