"""The Birch comparison benchmark runs end to end on a few points, with scikit-learn and without."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "bench" / "compare_birch.py"
# Runs the script with scikit-learn unimportable, as on a machine without it.
WITHOUT_SKLEARN = ("import runpy, sys; sys.modules['sklearn'] = None; "
                   "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')")
ROWS = ("600", "1000")
DIMS = ("2", "8")
HEADER = ("n", "d", "Birch subclusters", "Orvane leaf clusters", "Birch s", "Orvane s")


@pytest.mark.parametrize("hide_sklearn", [False, True], ids=["as-installed", "without-sklearn"])
def test_prints_a_row_per_case_or_how_to_install(tmp_path, hide_sklearn):
    if not hide_sklearn and importlib.util.find_spec("sklearn") is None:
        pytest.skip("scikit-learn is not installed")
    prefix = [sys.executable, "-c", WITHOUT_SKLEARN] if hide_sklearn else [sys.executable]
    run = subprocess.run(prefix + [str(SCRIPT), "--quick", "--rows", *ROWS, "--dims", *DIMS, "--rounds", "2"],
                         capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert run.returncode == 0, run.stderr
    out = run.stdout

    if hide_sklearn:
        assert "pip install scikit-learn" in out
        assert "Birch subclusters" not in out
        return
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.lstrip().startswith("n "))
    assert all(column in lines[start] for column in HEADER)
    rows = [line.replace(",", "").split() for line in lines[start + 1:]]
    assert [(row[0], row[1]) for row in rows] == [(n, d) for n in ROWS for d in DIMS]
    for n, _, subclusters, leaves, *_, rounds in rows:
        # Orvane keeps at most as many leaves as Birch had subclusters, and neither more than the points.
        assert 1 <= int(leaves) <= int(subclusters) <= int(n)
        assert rounds == "2"
