"""The table stress run (tests/stress/table_stress.py, `make stress` for minutes) for about 20
seconds: appenders, compactors, a vacuum and readers at once, with random SIGKILLs, and every
committed row read back exactly once at the end."""

import os
import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "stress" / "table_stress.py"


def test_short_stress_run_loses_and_doubles_nothing(tmp_path):
    seconds = os.environ.get("VESK_SHORT_STRESS_SECONDS", "20")
    run = subprocess.run(
        [sys.executable, str(SCRIPT), "--seconds", seconds, "--root", str(tmp_path / "t.vesktable")],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "duplicates 0, lost 0, files removed twice 0" in run.stdout, run.stdout
