"""The installed module on emulated x86-64 processors with and without AVX2 and FMA: it imports on every one,
runs the vector kernels exactly where the processor has AVX2 and FMA, and gives every recorded digest on both
kernel paths."""

import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys

import pytest

import digest_corpus
from support import child_env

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


# The small build, then the address ranges at which the module is mapped, as the emulator gives them.
MAPPED_SCRIPT = SMALL_SCRIPT + """
import os, _orvanum
module = os.path.realpath(_orvanum.__file__)
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split()
        if len(fields) >= 6 and os.path.realpath(fields[5]) == module:
            print("mapped", fields[0])
"""

# A line of the emulator's log of the instructions it translates: the address, then the instruction.
LOGGED_INSTRUCTION = re.compile(r"0x([0-9a-f]+):\s+(.*)")

# The processors of the checks, each with whether it has AVX2 and FMA.
PROCESSORS = {"Nehalem": False, "Haswell": True, "SandyBridge": False, "Haswell,-fma": False, "Haswell,-avx2": False}


def start(cpu, script, *options):
    env = child_env()
    return subprocess.Popen([QEMU, "-cpu", cpu, *options, sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def finish(cpu, child):
    """The output of a run that ended well."""
    out, err = child.communicate(timeout=900)
    assert child.returncode == 0, f"{cpu}: status {child.returncode}: {err[-2000:]}"
    return out


def vector_instructions(log, ranges):
    """The instructions of the emulator's log that lie in the given address ranges and use a 256-bit
    register: the module is compiled for baseline x86-64, and only its AVX2 and FMA kernels use them."""
    found = []
    with open(log, errors="replace") as lines:
        for line in lines:
            match = LOGGED_INSTRUCTION.match(line)
            if match and "%ymm" in match[2] and any(lo <= int(match[1], 16) < hi for lo, hi in ranges):
                found.append(line.strip())
    return found


def test_the_vector_kernels_run_exactly_where_the_processor_has_avx2_and_fma(tmp_path):
    # The emulator logs every instruction it translates, so the log shows whether the module ran an
    # instruction on a 256-bit register. The vector kernels run on Haswell; on the others the portable
    # ones, the choice of the module's own reading of the processor at import. A module built portable
    # (ORVANUM_TEST_PORTABLE_MODULE set by the test command) runs the portable kernels everywhere.
    portable = bool(os.environ.get("ORVANUM_TEST_PORTABLE_MODULE"))
    logs = {cpu: tmp_path / f"{cpu}.log" for cpu in PROCESSORS}
    children = {cpu: start(cpu, MAPPED_SCRIPT, "-d", "in_asm", "-D", str(logs[cpu])) for cpu in PROCESSORS}
    for cpu, child in children.items():
        out = finish(cpu, child).splitlines()
        assert out[0] == "checked 3", f"{cpu}: {out}"
        ranges = [tuple(int(end, 16) for end in line.split()[1].split("-")) for line in out[1:]]
        assert ranges and all(line.startswith("mapped ") for line in out[1:]), f"{cpu}: {out}"
        found = vector_instructions(logs[cpu], ranges)
        if PROCESSORS[cpu] and not portable:
            assert found, f"{cpu} has AVX2 and FMA, but the module ran no instruction on a 256-bit register"
        else:
            assert not found, f"{cpu}: the module ran {len(found)} vector instructions, the first: {found[:3]}"


def test_every_processor_imports_the_module_and_gets_the_same_results():
    # Nehalem has no AVX at all and takes the portable kernels; Haswell has AVX2 and FMA and takes the
    # vector kernels; the others lack one of the two and take the portable kernels. The whole corpus
    # runs on one processor of each path, a small build on the rest; all run side by side.
    whole = (CORPUS_SCRIPT, f"checked {len(digest_corpus.corpus())}")
    small = (SMALL_SCRIPT, "checked 3")
    runs = {"Nehalem": whole, "Haswell": whole, "SandyBridge": small, "Haswell,-fma": small, "Haswell,-avx2": small}
    children = {cpu: start(cpu, script) for cpu, (script, _) in runs.items()}
    for cpu, child in children.items():
        out = finish(cpu, child)
        # Every line but the last names a case whose digest differs.
        assert out.splitlines() == [runs[cpu][1]], f"{cpu}: {out[-2000:]}"
