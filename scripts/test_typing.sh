#!/usr/bin/env bash
# Checks the installed package's type stub against the module itself, and type-checks the README's
# example and every example in examples/ with mypy --strict against that stub (pyproject.toml lets
# the examples' optional packages be absent or untyped).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
# A relative path to the interpreter must survive the change of directory below.
case $PYTHON in /*) ;; */*) PYTHON=$PWD/$PYTHON ;; esac
mkdir -p build
export MYPY_CACHE_DIR=build/mypy_cache

# stubtest imports orvanum and compares every public name, signature and property with the stub; without
# the stub it fails, as mypy then finds no types for _orvanum. It runs in build/, where it keeps its cache.
(cd build && "$PYTHON" -m mypy.stubtest orvanum)

# The README's first Python block, as it stands now.
"$PYTHON" - <<'PY'
import pathlib
import re

block = re.search(r"```python\n(.*?)```", pathlib.Path("README.md").read_text(), re.S)
if block is None:
    raise SystemExit("README.md has no Python example")
pathlib.Path("build/readme_example.py").write_text(block.group(1))
PY
"$PYTHON" -m mypy --strict build/readme_example.py examples
