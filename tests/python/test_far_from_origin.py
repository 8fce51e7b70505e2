"""The far-from-origin example runs end to end on a few points, with its optional packages and without."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "far_from_origin.py"
OPTIONAL = ("sklearn", "matplotlib")
# Runs the script with the optional packages unimportable, as on a machine without them.
WITHOUT_OPTIONAL = ("import runpy, sys; sys.modules.update(dict.fromkeys(%r)); "
                    "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')" % (OPTIONAL,))
OFFSETS = ("0", "1e4", "1e8", "1e12")


def table_rows(out, title):
    """The rows of the table headed by a line starting with `title`, as lists of fields."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title)) + 2
    return [line.split() for line in lines[start:start + len(OFFSETS)]]


@pytest.mark.parametrize("hide_optional", [False, True], ids=["as-installed", "without-optional"])
def test_prints_tables_and_draws_when_it_can(tmp_path, hide_optional):
    available = {name: not hide_optional and importlib.util.find_spec(name) is not None for name in OPTIONAL}
    figure = tmp_path / "figure.png"
    prefix = [sys.executable, "-c", WITHOUT_OPTIONAL] if hide_optional else [sys.executable]
    run = subprocess.run(prefix + [str(SCRIPT), "-n", "1200", "--figure", str(figure)],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stderr
    out = run.stdout

    orvane = table_rows(out, "orvanum Orvane")
    assert [row[0] for row in orvane] == list(OFFSETS)
    # Single-cluster ssd: mean-and-deviation summaries stay close to the exact value far from the origin.
    assert all(float(row[-1]) < 1e-5 for row in orvane)
    assert max(float(row[-1]) for row in orvane[:3]) < 1e-9

    if available["sklearn"]:
        birch = table_rows(out, "scikit-learn Birch")
        assert [row[0] for row in birch] == list(OFFSETS)
        # Orvane may keep as many leaves as Birch did.
        assert [row[1] for row in orvane] == [row[1] for row in birch]
    else:
        assert "scikit-learn Birch" not in out
        assert "pip install scikit-learn" in out

    if available["matplotlib"]:
        assert figure.read_bytes().startswith(b"\x89PNG")
    else:
        assert not figure.exists()
        assert "pip install matplotlib" in out
