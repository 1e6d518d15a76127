import subprocess
import sys
import textwrap

import pytest


def run_python(code: str, *, timeout: float = 60, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (for process-wide state) and returns the result."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout,
    )
    if check and result.returncode != 0:
        pytest.fail(f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result
