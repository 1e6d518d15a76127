"""A short run of the soak (bench/soak.py): every dispatcher mode moves
checksummed messages for a couple of seconds and none that a queue accepted
is lost, corrupt or out of order."""
import json
import os
import subprocess
import sys

from conftest import TESTS_DIR

SOAK = os.path.join(os.path.dirname(TESTS_DIR), "bench", "soak.py")
SECONDS_PER_MODE = 2


def test_every_mode_delivers_every_accepted_message():
    run = subprocess.run(
        [sys.executable, SOAK, "--seconds", str(SECONDS_PER_MODE), "--json"],
        capture_output=True, text=True, timeout=300, cwd=TESTS_DIR,
    )
    assert run.returncode == 0, f"soak failed:\n{run.stdout}\n{run.stderr}"
    results = json.loads(run.stdout.splitlines()[-2])
    assert [result["mode"] for result in results] == [
        "sync-try_pop", "sync-try_pop_var", "sync-pop", "sync-pop_var", "async-fixed", "async-var",
        "batch-fixed", "batch-var"]
    for result in results:
        assert result["moved"] > 0, result
        assert result["lost"] == result["corrupt"] == result["out_of_order"] == result["unexplained_gaps"] == 0
