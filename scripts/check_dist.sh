#!/usr/bin/env bash
# Checks what an index would receive: builds the sdist and the wheel (python -m build), checks both with
# twine, installs the sdist into a fresh virtual environment and runs the tests of the unpacked sdist
# against it. Run by hand before a release: it builds the module twice and downloads what the fresh
# environment needs from PyPI.
set -euo pipefail
cd "$(dirname "$0")/.."

# PYTHON, or a virtual environment .venv made from it where that interpreter refuses pip install.
source scripts/python_env.sh
source scripts/build_jobs.sh
out=$PWD/build/dist
rm -rf "$out"
mkdir -p "$out"

"$PYTHON" -m pip install -q build twine
"$PYTHON" -m build --outdir "$out" .
"$PYTHON" -m twine check --strict "$out"/*.tar.gz "$out"/*.whl
# The wheel carries the type information beside the package.
"$PYTHON" - "$out"/*.whl <<'PY'
import sys
import zipfile

names = set(zipfile.ZipFile(sys.argv[1]).namelist())
missing = {"orvanum/__init__.py", "orvanum/__init__.pyi", "orvanum/py.typed"} - names
if missing or not any(n.startswith("_orvanum.") for n in names):
    raise SystemExit(f"the wheel lacks {sorted(missing) or '_orvanum'}")
PY

sdist=$(ls "$out"/orvanum-*.tar.gz)
tree=$out/$(basename "$sdist" .tar.gz)
tar -xzf "$sdist" -C "$out"
"$PYTHON" -m venv "$out/venv"
venv=$out/venv/bin/python
"$venv" -m pip install -q -r "$tree/requirements-test.txt"
"$venv" -m pip install -q "$sdist"

# Everything below runs from the unpacked sdist, so it proves the sdist holds what the tests need.
cd "$tree"
cmake -S . -B build/engine -DORVANUM_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/engine -j "$jobs" >/dev/null
ctest --test-dir build/engine --output-on-failure -j "$jobs"
"$venv" -m pytest -q tests/python
PYTHON="$venv" bash scripts/test_typing.sh
