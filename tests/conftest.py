import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from hypothesis import settings

# `pytest --hypothesis-profile=long` runs the fuzz tests (test_fuzz_*.py)
# with fifty times their usual number of examples.
settings.register_profile("long", max_examples=5000)

# Modules whose tests measure a whole process against tolerances (memory and
# thread growth over thousands of objects): scripts/run-tests runs them after
# the parallel pass, alone, so that the other workers' load cannot skew them.
SERIAL_MODULES = {"test_leaks.py"}


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: run alone, after the tests that run in parallel (scripts/run-tests)")
    # A suite started in the background of a shell without job control
    # (`nohup scripts/run-tests &`) inherits SIGINT ignored, and so would every
    # child, where the Ctrl-C tests then never see KeyboardInterrupt. A
    # handler of our own is reset to the default at exec, so children start
    # as from a terminal.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_collection_modifyitems(items):
    for item in items:
        if item.path.name in SERIAL_MODULES:
            item.add_marker(pytest.mark.serial)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS_DIR)


def run_python(code: str, *, timeout: float = 60, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (for process-wide state) and returns the result.

    It runs in the tests directory, so that the package comes from the
    environment and not from the source tree beside it.
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, cwd=TESTS_DIR,
    )
    if check and result.returncode != 0:
        pytest.fail(f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def import_in_second_interpreter(module: str) -> str:
    """Imports `module`, then imports it again in a second interpreter of the
    same process (a fresh one, sharing the GIL as the modules require) and
    returns how that import ended, as printed text: the error, or "imported"."""
    return run_python(f"""
        import sys
        import {module}
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            interpreter = interpreters.create("legacy")
            failure = interpreters.run_string(interpreter, "import {module}")
            print(failure.formatted if failure else "imported")
        else:
            import _xxsubinterpreters as interpreters
            interpreter = interpreters.create(**({{"isolated": False}} if sys.version_info >= (3, 12) else {{}}))
            try:
                interpreters.run_string(interpreter, "import {module}")
            except interpreters.RunFailedError as error:
                print(error)
            else:
                print("imported")
    """).stdout


def wait_until(condition, timeout: float = 20.0) -> bool:
    """Polls `condition` until it holds (True) or `timeout` seconds have passed (False)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def sync_consumer_threads() -> int:
    """How many of this process's threads are SyncDispatcher consumers, by the name they give themselves."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            pass
    return names.count("SyncDispatcher")


class QuietLogger:
    """Stands in for the bridge's module-level logger, to which setup() reports its socket's buffer."""

    def warn(self, text):
        pass

    def debug(self, text):
        pass


@pytest.fixture
def quiet_bridge_logger(monkeypatch):
    from zelto.utils.ductwell import ductwell

    monkeypatch.setattr(ductwell, "logger", QuietLogger())


def missing_build_tools() -> list[str]:
    """What building an example against the installed zelto needs and this environment lacks."""
    missing = []
    if importlib.util.find_spec("scikit_build_core") is None:
        missing.append("scikit-build-core")
    if importlib.util.find_spec("cmake") is None and shutil.which("cmake") is None:
        missing.append("cmake")
    if shutil.which(os.environ.get("CXX", "c++")) is None:
        missing.append("a C++ compiler")
    return missing


@pytest.fixture(scope="session")
def example_producer_dir(tmp_path_factory) -> str:
    """examples/producer built as its README says (pip, without build
    isolation, against this environment's zelto), into a directory of its own
    to put on the path: the environment itself stays as it was."""
    missing = missing_build_tools()
    if missing:
        pytest.skip(f"cannot build examples/producer: {', '.join(missing)} not installed")
    target = str(tmp_path_factory.mktemp("producer"))
    # The build needs only zelto's headers (zelto.get_include(), no extension
    # module): under the sanitizer runs it goes without their preloaded runtime,
    # which would slow every compiler and CMake process down many times over.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    build = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--no-build-isolation",
         "--no-deps", "--no-index", "--target", target, os.path.join(ROOT, "examples", "producer")],
        capture_output=True, text=True, timeout=600, env=environment)
    if build.returncode != 0:
        pytest.fail(f"building examples/producer failed:\n{build.stdout}\n{build.stderr}")
    return target
