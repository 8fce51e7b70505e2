#!/usr/bin/env bash
# Installs the module and clusters a generated dataset with it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh

"$PYTHON" -m pip install -q .
"$PYTHON" examples/quickstart.py
