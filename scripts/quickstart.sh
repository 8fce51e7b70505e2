#!/usr/bin/env bash
# Installs the module and clusters a generated dataset with it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh
source scripts/build_jobs.sh

echo "building and installing the module into $PYTHON (a minute or two; nothing is printed meanwhile)..."
"$PYTHON" -m pip install -q .
echo "clustering a generated dataset with examples/quickstart.py:"
"$PYTHON" examples/quickstart.py
