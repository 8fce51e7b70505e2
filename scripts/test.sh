#!/usr/bin/env bash
# Installs what the tests need, builds the engine tests and the module, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# The Debian packages every test path needs, so that the one run of the Python tests covers them all.
source scripts/test_packages.sh

# PYTHON, or a virtual environment .venv made from it where that interpreter refuses pip install.
source scripts/python_env.sh
source scripts/build_jobs.sh

"$PYTHON" -m pip install -q -r requirements-test.txt

# Engine tests (GoogleTest through CTest), built with the benchmarks so that those keep compiling.
source scripts/engine_tests.sh
echo "building the engine tests and the benchmarks..."
engine_tests engine -DORVANUM_BUILD_BENCH=ON

# The module, then everything Python can see.
echo "building and installing the module into $PYTHON..."
"$PYTHON" -m pip install -q .
"$PYTHON" -m pytest -q tests/python

# Type stub and examples (mypy); the other build paths: portable, clang with libc++, aarch64 under qemu.
PYTHON="$PYTHON" bash scripts/test_typing.sh
PYTHON="$PYTHON" bash scripts/test_portable.sh
