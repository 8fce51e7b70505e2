#!/usr/bin/env bash
# Builds and runs the tests on the other build paths: the engine tests portable (no instruction-set
# flags), with clang and libc++, under AddressSanitizer and UndefinedBehaviorSanitizer, and
# cross-compiled for aarch64 under qemu; then the Python tests against a portable build of the module,
# and the digest test against a build with clang and libc++.
# Installs the Debian packages it needs when missing; called by scripts/test.sh, which chooses PYTHON,
# installs the test requirements into it and has already run the Python tests of the installed module,
# the emulated processors among them.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
source scripts/build_jobs.sh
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

# Builds the module with the CMake arguments CMAKE_ARGS into build/NAME-site, a directory of its own that
# goes before the installed module on the path, and runs the Python tests that follow NAME against it.
module_tests() {
  local name=$1 site=$PWD/build/$1-site start=$SECONDS
  shift
  rm -rf "$site"
  "$PYTHON" -m pip install -q --no-deps --target "$site" .
  # A module missing from the directory would let the tests run against the installed one.
  PYTHONPATH=$site "$PYTHON" - "$site/" <<'PY'
import sys
import _orvanum
if not _orvanum.__file__.startswith(sys.argv[1]):
    raise SystemExit(f"_orvanum was imported from {_orvanum.__file__}, not from {sys.argv[1]}")
PY
  PYTHONPATH=$site "$PYTHON" -m pytest -q "$@"
  echo "Python tests of the $name module: $((SECONDS - start)) s"
}
# The portable module: the processor check expects no vector instruction from it.
CMAKE_ARGS=-DORVANUM_PORTABLE=ON ORVANUM_TEST_PORTABLE_MODULE=1 module_tests portable tests/python
# The module with clang and libc++, as the README builds it, against the digests.
CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++" \
  module_tests clang tests/python/test_digests.py
