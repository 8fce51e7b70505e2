"""The installed module on emulated x86-64 processors with and without AVX2 and FMA: it imports on every one
and gives every recorded digest on both kernel paths."""

import os
import pathlib
import platform
import shutil
import subprocess
import sys

import pytest

import digest_corpus

QEMU = shutil.which("qemu-x86_64")

pytestmark = pytest.mark.skipif(
    platform.machine() not in ("x86_64", "AMD64") or QEMU is None,
    reason="needs an x86-64 host and qemu-x86_64 (Debian's qemu-user) to emulate other processors")

HERE = pathlib.Path(__file__).parent

# Prints the names of the corpus cases whose digest differs from the recorded one, then "checked N".
CORPUS_SCRIPT = """
import digest_corpus
corpus = digest_corpus.corpus()
recorded = digest_corpus.load_record()
for name in sorted(corpus):
    if digest_corpus.case_digest(corpus[name]) != recorded[name]:
        print("differs", name)
print("checked", len(corpus))
"""

# Imports the module and runs full eight-coordinate chunks and a tail through the distance code.
SMALL_SCRIPT = """
import orvanum
tree = orvanum.CFTree(17)
for x in (1.0, 2.0, 3.0):
    tree.insert([x] * 17)
print("checked", tree.num_clusters)
"""


def start(cpu, script):
    path = [str(HERE), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)))
    return subprocess.Popen([QEMU, "-cpu", cpu, sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def test_every_processor_imports_the_module_and_gets_the_same_results():
    # Nehalem has no AVX at all and takes the portable kernels; Haswell has AVX2 and FMA and takes the
    # vector kernels; the others lack one of the two and take the portable kernels. The whole corpus
    # runs on one processor of each path, a small build on the rest; all run side by side.
    whole = (CORPUS_SCRIPT, f"checked {len(digest_corpus.corpus())}")
    small = (SMALL_SCRIPT, "checked 3")
    runs = {"Nehalem": whole, "Haswell": whole, "SandyBridge": small, "Haswell,-fma": small, "Haswell,-avx2": small}
    children = {cpu: start(cpu, script) for cpu, (script, _) in runs.items()}
    for cpu, child in children.items():
        out, err = child.communicate(timeout=900)
        assert child.returncode == 0, f"{cpu}: status {child.returncode}: {err[-2000:]}"
        # Every line but the last names a case whose digest differs.
        assert out.splitlines() == [runs[cpu][1]], f"{cpu}: {out[-2000:]}"
