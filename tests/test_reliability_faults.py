"""Faults survived: sinks that cannot write, callbacks that fail or are
cancelled, dispatchers closed, destroyed or collected while messages flow.
Each ends in a Python exception, a report, or a documented silent loss;
never in a crash, and what was not hit keeps working."""
import asyncio
import gc
import os
import re
import shutil
import sys
import threading
import time
import weakref

import pytest

from conftest import run_python
from zelto import _testing as probes
from zelto.scribalt import scribalt
from zelto.utils.ductwell import ductwell
from zelto.utils.ductwell.ductwell import AsyncDispatcher, AsyncQueue, SyncDispatcher

SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))
CLOSED = -1
DEV_FULL_ERROR = "Failed writing to file /dev/full: No space left on device"


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def records_in(path):
    """The numbers of the "record N" lines of a log file, in file order."""
    with open(path) as log:
        return [int(found.group(1)) for found in map(re.compile(r"record (\d+)$").search, log) if found]


@pytest.fixture(autouse=True)
def quiet_bridge_logger(monkeypatch):
    """setup() reports its socket's buffer size through the module's logger."""
    class Quiet:
        def warn(self, text):
            pass

        def debug(self, text):
            pass

    monkeypatch.setattr(ductwell, "logger", Quiet())


@pytest.fixture
def unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append((report.exc_type, report.object)))
    return reports


# ---------------------------------------------------------------------------
# File sinks that cannot write
#
# A sink on /dev/full fails whenever its stdio buffer is written out. The
# level method then raises RuntimeError, once every other sink has the
# record.

RECORDS = 2000


@pytest.mark.parametrize("failing_first", [True, False], ids=["failing sink first", "failing sink last"])
def test_a_sink_that_cannot_write_raises_after_the_other_sinks_have_the_record(tmp_path, failing_first):
    kept = tmp_path / "kept.log"
    handlers = [scribalt.FileHandler("/dev/full"), scribalt.FileHandler(str(kept))]
    logger = scribalt.Logger("full", handlers=handlers if failing_first else handlers[::-1])
    failures = []
    for i in range(RECORDS):
        try:
            logger.info(f"record {i}")
        except RuntimeError as error:
            failures.append(str(error))
    del logger

    assert failures and set(failures) == {DEV_FULL_ERROR}
    assert records_in(kept) == list(range(RECORDS))


def test_standard_logging_raises_for_a_failing_sink_and_the_other_sinks_keep_every_record(tmp_path):
    # PyLogHandler.emit leaves errors to the code that logged, as the level
    # methods do (logging.Handler.handleError is not involved).
    kept = tmp_path / "kept.log"
    result = run_python(f"""
        import logging
        from zelto.scribalt import scribalt

        scribalt.Logger("bridge", handlers=[scribalt.FileHandler("/dev/full"), scribalt.FileHandler({str(kept)!r})],
                        set_default=True)
        failures = set()
        for i in range({RECORDS}):
            try:
                logging.warning("record %d", i)
            except RuntimeError as error:
                failures.add(str(error))
        print(failures)
    """)
    assert result.stdout == f"{{{DEV_FULL_ERROR!r}}}\n", result.stderr
    assert records_in(kept) == list(range(RECORDS))


def test_a_file_whose_directory_is_removed_takes_its_records_silently_and_a_rotating_one_recreates_it(tmp_path):
    # The open file outlives its name: writes still succeed (into a file
    # nobody can open any more), so its records are lost without an error.
    # A rotating file reopens its name at the next rotation, which creates
    # the directory again.
    gone, kept = tmp_path / "gone", tmp_path / "kept.log"
    gone.mkdir()
    logger = scribalt.Logger("removed", handlers=[
        scribalt.FileHandler(str(gone / "plain.log")),
        scribalt.RotatingFileHandler(str(gone / "rotating.log"), max_size=4096, max_files=3),
        scribalt.FileHandler(str(kept)),
    ])
    logger.info("record 0")
    shutil.rmtree(gone)
    for i in range(1, RECORDS):
        logger.info(f"record {i}")
    del logger

    assert records_in(kept) == list(range(RECORDS))
    assert sorted(os.listdir(gone)) == ["rotating.1.log", "rotating.2.log", "rotating.3.log", "rotating.log"]
    assert records_in(gone / "rotating.log")[-1] == RECORDS - 1


def test_a_file_that_cannot_be_opened_fails_the_logger_construction():
    with pytest.raises(RuntimeError, match="Failed opening file /dev/null/unreachable.log for writing"):
        scribalt.Logger("unreachable", handlers=[scribalt.FileHandler("/dev/null/unreachable.log")])
