"""The import on an x86-64 processor without AVX2 or FMA, emulated: a clear ImportError, or a portable build that runs."""

import platform
import shutil
import subprocess
import sys

import pytest

QEMU = shutil.which("qemu-x86_64")

pytestmark = pytest.mark.skipif(
    platform.machine() not in ("x86_64", "AMD64") or QEMU is None,
    reason="needs an x86-64 host and qemu-x86_64 (Debian's qemu-user) to emulate older processors")

# Imports the module and runs full eight-coordinate chunks through the distance code.
SCRIPT = """
import _orvanum
tree = _orvanum.CFTree(16)
for x in (1.0, 2.0, 3.0):
    tree.insert([x] * 16)
print(tree.num_clusters)
"""


@pytest.mark.parametrize("cpu, missing", [
    ("Nehalem", "AVX2 and FMA"),  # no AVX at all: a load-time initialiser built for AVX would crash here
    ("SandyBridge", "AVX2 and FMA"),  # AVX without AVX2 and FMA
    ("Haswell,-fma", "FMA"),
    ("Haswell,-avx2", "AVX2"),
])
def test_processor_without_the_vector_instructions(cpu, missing):
    proc = subprocess.run([QEMU, "-cpu", cpu, sys.executable, "-c", SCRIPT],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode in (0, 1), f"died with status {proc.returncode}: {proc.stderr[-2000:]}"
    if proc.returncode == 0:
        # A portable build: it runs on any processor.
        assert proc.stdout == "3\n"
    else:
        assert proc.stderr.splitlines()[-1] == (
            f"ImportError: this build of orvanum needs an x86-64 processor with AVX2 and FMA, and this processor "
            f"has no {missing}; build a portable one with: CMAKE_ARGS=-DORVANUM_PORTABLE=ON pip install .")
