# Chooses the interpreter the set-up scripts install into and leaves it in PYTHON: $PYTHON (python3 by
# default), or the virtual environment .venv made from it when that interpreter is externally managed.
# Sourced from the repository root by scripts/test.sh and scripts/quickstart.sh.
PYTHON=${PYTHON:-python3}

# A distribution's own Python outside any virtual environment carries EXTERNALLY-MANAGED in its standard
# library and refuses pip install there, even as root.
if "$PYTHON" - <<'PY'
import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(marker) else 1)
PY
then
  if ! [ -x .venv/bin/python ] || ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
    # Debian and Ubuntu ship venv's pip bootstrap and the C headers apart from the interpreter.
    missing=()
    "$PYTHON" -c 'import ensurepip' 2>/dev/null || missing+=(python3-venv)
    "$PYTHON" -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h")))' \
      || missing+=(python3-dev)
    if [ ${#missing[@]} -gt 0 ]; then
      if ! command -v apt-get >/dev/null 2>&1; then
        echo "$PYTHON needs ${missing[*]} to build in a virtual environment" >&2
        exit 1
      fi
      apt-get update -q
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    fi
    echo "$PYTHON is externally managed: installing into the virtual environment .venv" >&2
    "$PYTHON" -m venv --clear .venv
  fi
  PYTHON=$PWD/.venv/bin/python
fi
