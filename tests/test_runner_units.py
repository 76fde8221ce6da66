"""The runner's pure code, tested natively: the histogram's percentile
bound and the signal-safe text (tests/runner-units.cpp)."""

import subprocess

from conftest import BUILD, PATIENCE


def test_histogram_and_text():
    result = subprocess.run([str(BUILD / "bin" / "runner-units")], capture_output=True,
                            text=True, timeout=PATIENCE)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "all passed\n"
