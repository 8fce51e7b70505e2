#!/usr/bin/env bash
# Builds and runs the tests on the other build paths: the engine tests portable (no instruction-set
# flags), with clang and libc++, and cross-compiled for aarch64 under qemu; then the Python tests
# against a portable build of the module. Installs the Debian packages it needs when missing; called by
# scripts/test.sh, which chooses PYTHON, installs the test requirements into it and has already run the
# Python tests of the installed module, the emulated processors among them.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
jobs=$(nproc 2>/dev/null || echo 2)
host=$(uname -m)

source scripts/test_packages.sh

source scripts/engine_tests.sh
engine_tests portable -DORVANUM_PORTABLE=ON
# GoogleTest is built from its sources: the installed libraries are built against libstdc++.
engine_tests clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DORVANUM_GTEST_SOURCE_DIR=/usr/src/googletest
# Once under AddressSanitizer and UndefinedBehaviorSanitizer: a read of freed or foreign memory, or
# undefined behaviour, that gives the right result by chance still fails.
engine_tests sanitize -DORVANUM_SANITIZE=address,undefined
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
PYTHONPATH="$PWD/build/portable-site" ORVANUM_TEST_PORTABLE_MODULE=1 "$PYTHON" -m pytest -q tests/python
echo "Python tests of the portable module: $((SECONDS - start)) s"
