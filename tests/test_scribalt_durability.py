"""What keeps every record: handed to the operating system before the call
returns (or, opted into, within a bounded interval), through abrupt ends,
fork() and multiprocessing; writes that block without holding up other
threads; an atomic takeover of the standard root logger."""

import math
import os
import subprocess
import sys

import pytest

from conftest import TESTS_DIR, run_python, wait_until
from zelto import _testing as probe
from zelto.scribalt.scribalt import FileHandler, Level, Logger, RotatingFileHandler, flush_all

# ---- durable by default ----------------------------------------------------------------------

ENDINGS = {
    "os._exit": "os._exit(0)",
    "SIGKILL": "os.kill(os.getpid(), signal.SIGKILL)",
    "SIGTERM": "os.kill(os.getpid(), signal.SIGTERM)",
    "os.abort": "os.abort()",
}
WAYS_IN = ["level method", "native entry", "default logger", "standard logging", "spdlog itself"]


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS)
def test_every_record_survives_an_abrupt_end_of_the_process(tmp_path, ending):
    result = run_python(f"""
        import logging, os, signal
        from zelto import _testing as probe
        from zelto.scribalt.scribalt import (DefaultLogger, FileHandler, Level, Logger, RotatingFileHandler,
                                             StdoutHandler)

        directory = {str(tmp_path)!r}
        log = Logger("durable", handlers=[
            FileHandler(os.path.join(directory, "plain.log"), pattern="%v"),
            RotatingFileHandler(os.path.join(directory, "rotating.log"), pattern="%v"),
            StdoutHandler(pattern="%v", max_level=Level.CRITICAL),
        ], set_default=True)
        log.info("level method")
        probe.scribalt_call_level(log, "info", "native entry", True)
        DefaultLogger().warn("default logger")
        logging.warning("standard logging")
        probe.scribalt_log_natively(log, "spdlog itself", 1)
        {ending}
    """, check=False)
    assert result.returncode != 0 or ending == ENDINGS["os._exit"]
    assert (tmp_path / "plain.log").read_text().splitlines() == WAYS_IN
    assert (tmp_path / "rotating.log").read_text().splitlines() == WAYS_IN
    assert result.stdout.splitlines() == WAYS_IN  # a pipe: the console sink hands each record over too


MULTIPROCESSING_CHILDREN = """
import multiprocessing, os, sys
from zelto.scribalt.scribalt import FileHandler, Logger

LOG = None  # made by the parent (inherited under fork) or, failing that, by the child


def work(directory, number):
    global LOG
    if LOG is None:
        LOG = Logger(f"child {number}", handlers=[FileHandler(os.path.join(directory, "children.log"), pattern="%v")])
    for i in range(100):
        LOG.info(f"child {number} record {i}")


if __name__ == "__main__":
    directory, method = sys.argv[1:]
    context = multiprocessing.get_context(method)
    if method == "fork":
        LOG = Logger("parent", handlers=[FileHandler(os.path.join(directory, "children.log"), pattern="%v")])
    children = [context.Process(target=work, args=(directory, number)) for number in range(3)]
    for child in children:
        child.start()
    for child in children:
        child.join()
    print([child.exitcode for child in children])
"""


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_records_of_multiprocessing_children_survive_their_end(tmp_path, method):
    # Children made by fork and forkserver end through os._exit.
    script = tmp_path / "children.py"
    script.write_text(MULTIPROCESSING_CHILDREN)
    result = subprocess.run([sys.executable, str(script), str(tmp_path), method], capture_output=True, text=True,
                            timeout=120, cwd=TESTS_DIR)
    assert result.stdout == "[0, 0, 0]\n", result.stderr
    lines = (tmp_path / "children.log").read_text().splitlines()
    assert sorted(lines) == sorted(f"child {n} record {i}" for n in range(3) for i in range(100))


# ---- the opt-in fast mode and flushing on demand ------------------------------------------------


def test_a_flush_policy_hands_records_at_its_level_over_at_once_and_the_rest_within_the_interval(tmp_path):
    path = tmp_path / "fast.log"
    log = Logger("fast", handlers=[FileHandler(str(path), pattern="%v")])
    log.set_flush_policy(Level.ERROR, interval=0.2)
    log.info("waits")
    assert path.read_text() == ""
    log.error("at once")
    assert path.read_text() == "waits\nat once\n"
    log.warn("within the interval")
    assert wait_until(lambda: path.read_text().endswith("within the interval\n"), timeout=10)

    log.set_flush_policy(Level.OFF, 3600)
    log.critical("flushed by Logger.flush")
    assert path.read_text().count("\n") == 3
    log.flush()
    assert path.read_text().endswith("flushed by Logger.flush\n")
    log.critical("flushed by flush_all")
    flush_all()
    assert path.read_text().endswith("flushed by flush_all\n")

    log.set_flush_policy()  # back to the default: every record at once
    log.trace("durable again")
    assert path.read_text().endswith("durable again\n")


@pytest.mark.parametrize("arguments, error", [
    ((Level.INFO, 0), ValueError),
    ((Level.INFO, -1.0), ValueError),
    ((Level.INFO, math.nan), ValueError),
    ((Level.INFO, math.inf), ValueError),
    ((Level.INFO, "1"), TypeError),
    (("INFO",), TypeError),
    ((Level.INFO, 1.0, 2), TypeError),
])
def test_a_bad_flush_policy_is_refused_and_the_old_one_stays(tmp_path, arguments, error):
    path = tmp_path / "kept.log"
    log = Logger("policy", handlers=[FileHandler(str(path), pattern="%v")])
    with pytest.raises(error):
        log.set_flush_policy(*arguments)
    log.info("still durable")
    assert path.read_text() == "still durable\n"


# ---- fork ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("policy", ["", "log.set_flush_policy(Level.OFF, 0.05)"], ids=["durable", "fast"])
def test_forks_while_threads_log_write_no_record_twice_and_children_keep_logging(tmp_path, policy):
    # Each fork lands while a Python thread and a thread without the GIL log
    # into the same sinks; each child logs and ends normally, closing the
    # files it inherited.
    result = run_python(f"""
        import os, sys, threading
        from zelto import _testing as probe
        from zelto.scribalt.scribalt import FileHandler, Level, Logger, RotatingFileHandler

        directory = {str(tmp_path)!r}
        log = Logger("forked", handlers=[
            FileHandler(os.path.join(directory, "plain.log"), pattern="%v"),
            RotatingFileHandler(os.path.join(directory, "rotating.log"), pattern="%v", max_size=65536,
                                max_files=100000),
        ])
        {policy}
        stop = threading.Event()
        native_batches = []

        def python_writer():
            i = 0
            while not stop.is_set():
                log.info(f"parent {{i}}")
                i += 1
            print(i, flush=True)

        def native_writer():
            while not stop.is_set():
                probe.scribalt_log_natively(log, "native", 50)
                native_batches.append(1)

        writers = [threading.Thread(target=python_writer), threading.Thread(target=native_writer)]
        for writer in writers:
            writer.start()
        for child in range(40):
            pid = os.fork()
            if pid == 0:
                log.warn(f"child {{child}}")
                sys.exit(0)
            assert os.waitpid(pid, 0)[1] == 0
        stop.set()
        for writer in writers:
            writer.join()
        print(len(native_batches) * 50)
    """, timeout=240)
    parent_records, native_records = map(int, result.stdout.split())
    expected = sorted([f"parent {i}" for i in range(parent_records)] + [f"child {n}" for n in range(40)]
                      + ["native"] * native_records)
    plain = (tmp_path / "plain.log").read_text().splitlines()
    assert sorted(plain) == expected
    assert [line for line in plain if line.startswith("parent")] == [f"parent {i}" for i in range(parent_records)]
    rotated = [line for path in tmp_path.glob("rotating*.log") for line in path.read_text().splitlines()]
    assert sorted(rotated) == expected


SHARED_ROTATION = """
import multiprocessing, os, sys, threading
from zelto.scribalt.scribalt import Level, Logger, RotatingFileHandler

LOG = None  # inherited under fork; otherwise each process opens the rotation itself


def open_rotation(directory, policy):
    log = Logger("shared", handlers=[RotatingFileHandler(os.path.join(directory, "shared.log"), pattern="%v",
                                                         max_size=4096, max_files=1000)])
    if policy == "fast":
        log.set_flush_policy(Level.OFF, 0.05)
    return log


def work(directory, policy, number):
    global LOG
    if LOG is None:
        LOG = open_rotation(directory, policy)
    for i in range(3000):
        LOG.info(f"worker {number} record {i}")
    LOG.flush()


if __name__ == "__main__":
    directory, method, policy = sys.argv[1:]
    context = multiprocessing.get_context(method)
    LOG = open_rotation(directory, policy)
    stop = threading.Event()
    parent_records = []

    def parent_writer():  # the parent logs all along, rotating too
        while not stop.is_set():
            LOG.info(f"parent {len(parent_records)}")
            parent_records.append(1)

    writer = threading.Thread(target=parent_writer)
    writer.start()
    workers = [context.Process(target=work, args=(directory, policy, number)) for number in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    stop.set()
    writer.join()
    LOG.flush()
    print([worker.exitcode for worker in workers], len(parent_records))
"""


@pytest.mark.parametrize("policy", ["durable", "fast"])
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_processes_writing_one_rotating_file_rotate_it_together_and_keep_every_record(tmp_path, method, policy):
    # Forked workers inherit the parent's Logger, spawned ones open the same
    # file themselves; either way all of them rotate it, at any moment.
    script = tmp_path / "shared.py"
    script.write_text(SHARED_ROTATION)
    result = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", str(script), str(tmp_path), method,
                             policy], capture_output=True, text=True, timeout=240, cwd=TESTS_DIR)
    exit_codes, parent_records = result.stdout.rsplit(" ", 1)
    assert exit_codes == "[0, 0, 0, 0]", result.stderr
    files = list(tmp_path.glob("shared*.log"))
    assert len(files) > 10
    lines = [line for path in files for line in path.read_text().splitlines()]
    expected = [f"parent {i}" for i in range(int(parent_records))]
    expected += [f"worker {n} record {i}" for n in range(4) for i in range(3000)]
    assert sorted(lines) == sorted(expected)
    if policy == "durable":  # each process looks at the file again after every 256 bytes it wrote
        assert max(path.stat().st_size for path in files) <= 4096 + 5 * (256 + 32)


# ---- no blocking write with the GIL held -----------------------------------------------------------


def test_a_console_pipe_that_a_thread_of_the_process_drains_takes_a_megabyte_of_records():
    # Before the GIL was let go around sink writes, a full pipe blocked the
    # logging thread with the GIL held, and the draining thread never ran.
    result = run_python("""
        import logging, os, sys, threading
        from zelto import _testing as probe
        from zelto.scribalt.scribalt import DefaultLogger, Level, Logger, LoggingHandler, StdoutHandler

        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(write_end)
        drained = []

        def drain():
            while chunk := os.read(read_end, 65536):
                drained.append(len(chunk))

        drainer = threading.Thread(target=drain)
        drainer.start()
        log = Logger("piped", handlers=[StdoutHandler(pattern="%v", max_level=Level.CRITICAL)], set_default=True)
        handled = logging.getLogger("handled")
        handled.addHandler(LoggingHandler("piped"))
        handled.propagate = False
        record = "x" * 99  # 100 bytes a line
        native = threading.Thread(target=probe.scribalt_log_natively, args=(log, record, 2500))
        native.start()
        for _ in range(2500):
            log.info(record)
            DefaultLogger().warn(record)
            logging.error(record)
            handled.error(record)
        native.join()
        os.close(1)
        drainer.join()
        sys.stderr.write(f"drained {sum(drained)}")
    """, timeout=120)
    assert result.stderr.endswith(f"drained {12500 * 100}")


# ---- the standard root logger's takeover ---------------------------------------------------------


def test_threads_logging_through_logging_while_the_default_is_switched_lose_no_record(tmp_path):
    result = run_python(f"""
        import logging, os, sys, threading
        from zelto.scribalt.scribalt import FileHandler, Logger

        sys.setswitchinterval(1e-6)  # threads take turns often, also in the middle of a switch
        directory = {str(tmp_path)!r}
        threads, records, switches = 4, 3000, 200

        def default_logger(switch):
            path = os.path.join(directory, f"default-{{switch:04}}.log")
            Logger(f"d{{switch}}", handlers=[FileHandler(path, pattern="%v")], set_default=True)

        default_logger(0)
        start = threading.Barrier(threads + 1)

        def log(number):
            start.wait()
            for i in range(records):
                logging.getLogger("worker").warning("%d %d", number, i)

        workers = [threading.Thread(target=log, args=(n,)) for n in range(threads)]
        for worker in workers:
            worker.start()
        start.wait()
        for switch in range(1, switches):
            default_logger(switch)
        for worker in workers:
            worker.join()
        print(len(logging.getLogger().handlers))
    """, timeout=180)
    assert result.stdout == "1\n"
    assert result.stderr == ""  # nothing went to logging.lastResort
    lines = [line for path in tmp_path.glob("default-*.log") for line in path.read_text().splitlines()]
    assert sorted(lines) == sorted(f"{n} {i}" for n in range(4) for i in range(3000))


# ---- unsafe file names -----------------------------------------------------------------------------


@pytest.mark.parametrize("handler", [FileHandler, RotatingFileHandler])
def test_a_file_name_with_a_nul_byte_is_refused_and_makes_neither_file_nor_logger(tmp_path, handler):
    default_before = probe.scribalt_logger_ptr()["id"]
    description = handler(str(tmp_path / "app\0.txt"))
    with pytest.raises(ValueError, match="embedded null byte"):
        Logger("nul", handlers=[description], set_default=True)
    assert os.listdir(tmp_path) == []
    assert probe.scribalt_logger_ptr()["id"] == default_before
