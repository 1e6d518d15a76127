"""Writes that fail, stop short, are interrupted or block, on every kind of
sink: no record is torn, merged, misplaced or lost without a report, and no
process hangs.

Faults are injected by tests/faults/write_faults.c, preloaded into a
subprocess; real devices (/dev/full, a full tmpfs, a pipe whose reader is
gone, a FIFO, signals, closed standard descriptors) confirm what it shows.
"""

import array
import errno
import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

import pytest

from conftest import TESTS_DIR, run_python
from zelto.scribalt import scribalt

SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))


# ---- the fault-injection shim ------------------------------------------------------------------------

@pytest.fixture(scope="session")
def write_faults(tmp_path_factory):
    """The environment of a subprocess with the shim preloaded."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the fault-injection shim")
    library = tmp_path_factory.mktemp("write_faults") / "write_faults.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library),
                    os.path.join(TESTS_DIR, "faults", "write_faults.c"), "-ldl", "-lpthread"], check=True)
    environment = dict(os.environ)
    # After the sanitizer runtimes of a sanitized run, which must come first.
    environment["LD_PRELOAD"] = " ".join(filter(None, [environment.get("LD_PRELOAD"), str(library)]))
    return environment


def run_with_faults(environment, code, *arguments, timeout=120, **options):
    return subprocess.run([sys.executable, "-c", code, *arguments], capture_output=True, text=True, timeout=timeout,
                          cwd=TESTS_DIR, env=environment, **options)


# The shim's fault kinds.
ERROR, SHORT, BLOCK = 1, 2, 3

SHIM_API = """
import ctypes
faults = ctypes.CDLL(None)
faults.write_faults_arm.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_size_t,
                                    ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_char_p]

def arm(kind, error=0, count=-1, short=0, fds=(), prefix=None):
    faults.write_faults_arm(kind, error, count, short, (ctypes.c_int * 4)(*fds), len(fds),
                            prefix.encode() if prefix else None)
"""


# ---- one table: every sink kind, both modes, every fault ------------------------------------------------

RECORD = "record {:03} " + "x" * 40
SINKS = {
    "stdout": ("StdoutHandler(pattern='%v', max_level=Level.CRITICAL)", [1]),
    "stderr": ("StderrHandler(pattern='%v', level=Level.TRACE)", [2]),
    "console split": ("ConsoleHandler(pattern='%v')", [1, 2]),  # info to stdout, error to stderr
    "file": ("FileHandler(os.path.join(directory, 'app.log'), pattern='%v')", []),
    "rotating file": ("RotatingFileHandler(os.path.join(directory, 'app.log'), pattern='%v', max_size=1024, "
                      "max_files=1000)", []),
}
MODES = {"durable": "", "fast": "log.set_flush_policy(Level.OFF, 0.02)"}
FAULTS = {
    "ENOSPC": dict(kind=ERROR, error=errno.ENOSPC, count=3),
    "EIO": dict(kind=ERROR, error=errno.EIO, count=3),
    "EPIPE": dict(kind=ERROR, error=errno.EPIPE, count=3),
    "EINTR": dict(kind=ERROR, error=errno.EINTR, count=5),
    "EAGAIN": dict(kind=ERROR, error=errno.EAGAIN, count=5),
    "short write": dict(kind=SHORT, short=7, count=12),
    "blocked write": dict(kind=BLOCK, count=1),
}
REPORTED = {"ENOSPC": OSError, "EIO": OSError, "EPIPE": BrokenPipeError}  # the others are overcome

FAULT_CASE = SHIM_API + """
import json, os, sys, threading, time
from zelto.scribalt.scribalt import (ConsoleHandler, FileHandler, Level, Logger, RotatingFileHandler, StderrHandler,
                                     StdoutHandler)

handler, fds, mode, fault, directory = json.loads(sys.argv[1])
log = Logger("faults", handlers=[eval(handler)])
exec(mode)
reports = []

def report(where, error):
    reports.append([where, type(error).__name__, error.errno, error.filename])

def emit(i):
    try:
        (log.error if i % 2 else log.info)(RECORD.format(i))
    except OSError as error:
        report(i, error)

def flush():
    try:
        log.flush()
    except OSError as error:
        report("flush", error)

def release_once_blocked():
    while not faults.write_faults_blocked():
        time.sleep(0.001)
    time.sleep(0.1)
    faults.write_faults_release()

RECORD = {record!r}
for i in range(20):
    emit(i)
flush()
arm(fault["kind"], fault.get("error", 0), fault["count"], fault.get("short", 0), fds,
    None if fds else os.path.join(directory, "app"))
releaser = threading.Thread(target=release_once_blocked, daemon=True)
if fault["kind"] == {block}:
    releaser.start()  # a Python thread: it runs only because the blocked write holds no GIL
for i in range(20, 40):
    emit(i)
    time.sleep(0.002)  # the fast mode's flusher hands over in between, into the fault
deadline = time.monotonic() + 60
while faults.write_faults_hits() < fault["count"] and time.monotonic() < deadline:
    flush()  # the fast mode may not have written enough yet to use the fault up
    time.sleep(0.01)
faults.write_faults_disarm()
for i in range(40, 60):
    emit(i)
flush()
with open(os.path.join(directory, "reports.json"), "w") as out:
    json.dump(reports, out)
""".replace("{record!r}", repr(RECORD)).replace("{block}", str(BLOCK))


def records_of_stream(sink, result, directory):
    """Each stream's lines: {stream name: lines}."""
    if sink == "stdout":
        return {"<stdout>": result.stdout.splitlines()}
    if sink == "stderr":
        return {"<stderr>": result.stderr.splitlines()}
    if sink == "console split":
        return {"<stdout>": result.stdout.splitlines(), "<stderr>": result.stderr.splitlines()}
    rotated = sorted(directory.glob("app.*.log"), key=lambda path: -int(path.suffixes[0][1:]))  # oldest first
    return {str(directory / "app.log"): [line for path in rotated + [directory / "app.log"]
                                        for line in path.read_text().splitlines()]}


def expected_records(sink, stream):
    if sink == "console split":
        return [RECORD.format(i) for i in range(60) if i % 2 == (stream == "<stderr>")]
    return [RECORD.format(i) for i in range(60)]


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("sink", SINKS)
def test_every_sink_in_either_mode_keeps_its_records_whole_through_a_fault(write_faults, tmp_path, sink, mode, fault):
    handler, fds = SINKS[sink]
    case = json.dumps([handler, fds, MODES[mode], FAULTS[fault], str(tmp_path)])
    result = run_with_faults(write_faults, FAULT_CASE, case)
    assert result.returncode == 0, result.stderr

    # Whole, once, in order, and none missing: the records a failed write
    # kept went out once the fault was over.
    for stream, lines in records_of_stream(sink, result, tmp_path).items():
        assert lines == expected_records(sink, stream), stream
    reports = json.loads((tmp_path / "reports.json").read_text())
    if fault not in REPORTED:
        assert reports == []
        return
    # Every failed write was reported, with the errno and the sink's name,
    # as open() would raise it: by the call that logged (the default mode) or
    # by a later call or flush() (the fast mode's background hand-over).
    assert reports
    names = set(records_of_stream(sink, result, tmp_path))
    for where, kind, number, filename in reports:
        assert (kind, number) == (REPORTED[fault].__name__, FAULTS[fault]["error"])
        assert filename in names
    if mode == "durable":  # the calls made while writes failed (a call that two failing sinks share raises once)
        assert [where for where, *_ in reports] == [20, 21, 22][:len(reports)]


def test_records_beyond_what_a_failing_sink_keeps_are_refused_and_each_refusal_is_reported(write_faults, tmp_path):
    # A sink keeps 64 KiB of records that could not be written; later ones
    # are lost, and the call that logged each raises.
    result = run_with_faults(write_faults, SHIM_API + """
import errno, json, os, sys
from zelto.scribalt.scribalt import FileHandler, Logger

path = sys.argv[1]
log = Logger("bounded", handlers=[FileHandler(path, pattern="%v")])
arm(1, errno.ENOSPC, prefix=path)
raised = 0
for i in range(2000):
    try:
        log.info(f"record {i:04} " + "x" * 87)  # 100 bytes a line
    except OSError:
        raised += 1
faults.write_faults_disarm()
log.info("after the fault")
print(raised)
""", str(tmp_path / "app.log"))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "2000\n"
    lines = (tmp_path / "app.log").read_text().splitlines()
    assert lines[-1] == "after the fault"
    kept = lines[:-1]
    assert kept == [f"record {i:04} " + "x" * 87 for i in range(len(kept))]
    assert 64 * 1024 - 100 < len(kept) * 100 <= 64 * 1024


# ---- real devices -----------------------------------------------------------------------------------

DEV_FULL = """
import json, sys, time
from zelto.scribalt.scribalt import ConsoleHandler, DefaultLogger, FileHandler, Level, Logger, StdoutHandler, flush_all

mode, results = sys.argv[1:]
loggers = {
    "file": Logger("file", handlers=[FileHandler("/dev/full")]),
    "stdout": Logger("stdout", handlers=[StdoutHandler()]),
    "console": Logger("console", handlers=[ConsoleHandler()]),
}
outcomes = {}

def outcome(call):
    try:
        call()
    except OSError as error:
        return [type(error).__name__, error.errno, error.filename]

for name, log in loggers.items():
    if mode == "fast":
        log.set_flush_policy(Level.WARN, 0.05)
    raised = [outcome(lambda: log.info(f"record {i}")) for i in range(60)]
    time.sleep(0.2)  # the fast mode's flusher fails meanwhile
    raised.append(outcome(log.flush))
    outcomes[name] = [report for report in raised if report]
outcomes["flush_all"] = outcome(flush_all)
outcomes["default"] = outcome(lambda: DefaultLogger().info("through the default logger"))
with open(results, "w") as out:
    json.dump(outcomes, out)
"""


@pytest.mark.parametrize("mode", ["durable", "fast"])
def test_dev_full_fails_every_sink_kind_with_the_errno_and_the_name_of_its_file(tmp_path, mode):
    results = tmp_path / "results.json"
    with open("/dev/full", "w") as full:
        result = subprocess.run([sys.executable, "-c", DEV_FULL, mode, str(results)], stdout=full,
                                stderr=subprocess.PIPE, text=True, timeout=60, cwd=TESTS_DIR)
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(results.read_text())
    for name, filename in [("file", "/dev/full"), ("stdout", "<stdout>"), ("console", "<stdout>")]:
        reports = outcomes[name]
        assert {tuple(report) for report in reports} == {("OSError", errno.ENOSPC, filename)}, name
        # Durable: each record's own call; fast: a later call and flush().
        assert len(reports) >= (61 if mode == "durable" else 1), name
    assert outcomes["flush_all"] == ["OSError", errno.ENOSPC, "/dev/full"]
    assert outcomes["default"] == ["OSError", errno.ENOSPC, "<stdout>"]


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 64 KiB tmpfs mounted for the test, or a skip where mounting is refused."""
    mount_point = tmp_path / "tmpfs"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


def whole_lines(path):
    text = path.read_text()
    assert text == "" or text.endswith("\n"), f"a fragment at the end: {text[-60:]!r}"
    return text.splitlines()


def test_a_full_file_system_holds_whole_records_only_and_gets_every_record_once_space_returns(small_tmpfs):
    # 80 records of 99 bytes into a nearly full file system, space freed
    # before record 60, as in the report: at every moment the file holds
    # whole lines only, each failure raises, and all 80 lines end up whole.
    filler = small_tmpfs / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 1024):
            pass
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(fd)
    os.truncate(filler, os.path.getsize(filler) - 4096)  # room for about 41 records
    path = small_tmpfs / "app.log"
    log = scribalt.Logger("full", handlers=[scribalt.FileHandler(str(path), pattern="%v")])
    record = "record {:02} " + "x" * 88
    failed = []
    for i in range(80):
        if i == 60:
            filler.unlink()
        try:
            log.info(record.format(i))
        except OSError as error:
            assert (error.errno, error.filename) == (errno.ENOSPC, str(path))
            failed.append(i)
            assert whole_lines(path) == [record.format(n) for n in range(len(whole_lines(path)))]
    assert failed and failed == list(range(failed[0], 60))
    assert whole_lines(path) == [record.format(i) for i in range(80)]


def test_a_console_pipe_whose_reader_is_gone_raises_broken_pipe_error():
    child = subprocess.Popen([sys.executable, "-c", """
import sys
from zelto.scribalt.scribalt import Logger, StdoutHandler
log = Logger("piped", handlers=[StdoutHandler()])
sys.stdin.readline()  # the reader is gone now
try:
    log.info("nobody reads this")
except BrokenPipeError as error:
    sys.stderr.write(f"{error.errno} {error.filename}")
"""], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=TESTS_DIR)
    child.stdout.close()
    _, stderr = child.communicate("go\n", timeout=60)
    assert child.returncode == 0
    # (The Logger's end reports the record it kept as lost for good.)
    assert stderr.startswith(f"{errno.EPIPE} <stdout>"), stderr


SIGNAL_STORM = """
import os, signal, sys
from zelto.scribalt.scribalt import FileHandler, Logger, StdoutHandler

signals = 0
def count(number, frame):
    global signals
    signals += 1

signal.signal(signal.SIGALRM, count)
handler = StdoutHandler(pattern="%v") if sys.argv[1] == "-" else FileHandler(sys.argv[1], pattern="%v")
log = Logger("storm", handlers=[handler])
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
for i in range(3000):
    log.info(f"{i:04} " + "x" * 2043)  # 2 KiB a line
signal.setitimer(signal.ITIMER_REAL, 0)
sys.stderr.write(f"{signals} signals")
"""


def drain_slowly(stream, chunks):
    while chunk := stream.read(4096):
        chunks.append(chunk)
        time.sleep(0.0002)


def check_storm(data, stderr):
    lines = data.decode().splitlines()
    assert lines == [f"{i:04} " + "x" * 2043 for i in range(3000)]
    assert int(stderr.split()[0]) > 50, "too few signals to test anything"


def test_a_signal_storm_while_writing_to_a_slowly_drained_console_pipe_loses_nothing():
    child = subprocess.Popen([sys.executable, "-c", SIGNAL_STORM, "-"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=TESTS_DIR)
    chunks = []
    drain_slowly(child.stdout, chunks)
    stderr = child.stderr.read().decode()
    assert child.wait(timeout=120) == 0, stderr
    check_storm(b"".join(chunks), stderr)


def test_a_signal_storm_while_writing_to_a_fifo_loses_nothing(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", SIGNAL_STORM, str(fifo)], stderr=subprocess.PIPE, cwd=TESTS_DIR)
    chunks = []
    with open(fifo, "rb", buffering=0) as reader:  # the child's FileHandler opens it for writing meanwhile
        drain_slowly(reader, chunks)
    stderr = child.stderr.read().decode()
    assert child.wait(timeout=120) == 0, stderr
    check_storm(b"".join(chunks), stderr)


INTERRUPTED_WRITE = """
import logging, sys
from zelto.scribalt.scribalt import Level, Logger, LoggingHandler, StdoutHandler, accelerate_logging, flush_all

how = sys.argv[1]
log = Logger("interrupted", handlers=[StdoutHandler(pattern="%v")], set_default=how == "PyLogHandler")
if how in ("flush", "flush_all"):
    log.set_flush_policy(Level.OFF, 3600)
standard = logging.getLogger() if how == "PyLogHandler" else logging.getLogger("standard")
if how in ("LoggingHandler", "accelerated"):
    standard.propagate = False
    standard.addHandler(LoggingHandler("interrupted"))
if how == "accelerated":
    accelerate_logging()
standard.setLevel(logging.INFO)

def write(i):
    record = f"{i:05} " + "x" * 2042  # 2 KiB a line
    if how in ("LoggingHandler", "PyLogHandler", "accelerated"):
        standard.info(record)
        return
    log.info(record)
    if how == "flush" and i % 10 == 9:
        log.flush()
    elif how == "flush_all" and i % 10 == 9:
        flush_all()

i = 0
try:
    while True:  # until the pipe is full, and Ctrl-C
        write(i)
        i += 1
except KeyboardInterrupt:
    sys.stderr.write(f"interrupted at {i}\\n")
    sys.stderr.flush()
for i in range(i + 1, i + 5):
    write(i)
log.flush()
"""


def unread_bytes(pipe):
    count = array.array("i", [0])
    fcntl.ioctl(pipe.fileno(), termios.FIONREAD, count)
    return count[0]


def wait_until_blocked(blocked, timeout=60):
    """Waits until blocked() has held for half a second."""
    deadline = time.monotonic() + timeout
    since = None
    while time.monotonic() < deadline:
        if not blocked():
            since = None
        elif since is None:
            since = time.monotonic()
        elif time.monotonic() - since > 0.5:
            return
        time.sleep(0.02)
    pytest.fail("the child never blocked")


def interrupt_and_expect(child, line_start):
    """Sends Ctrl-C's signal; the child must say it was interrupted."""
    child.send_signal(signal.SIGINT)
    ready, _, _ = select.select([child.stderr], [], [], 10 * (3 if SANITIZED else 1))
    assert ready, "Ctrl-C did not reach the blocked program"
    line = child.stderr.readline()
    assert line.startswith(line_start), line + child.stderr.read()
    return line


@pytest.mark.parametrize("how", ["level method", "LoggingHandler", "PyLogHandler", "accelerated", "flush", "flush_all"])
def test_ctrl_c_reaches_a_program_whose_write_blocks_on_a_full_pipe_and_no_record_is_torn_or_lost(how):
    # As sys.stdout.write() would: the blocked write gives way to
    # KeyboardInterrupt, and the record it was writing stays in its sink,
    # whole, to go out before the later ones once the pipe is read.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_WRITE, how], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=TESTS_DIR)
    try:
        previous = [None]

        def pipe_full():  # and nobody adds to it: the child's write blocks
            count = unread_bytes(child.stdout)
            still, previous[0] = count == previous[0], count
            return still and count > 16 * 1024

        wait_until_blocked(pipe_full)
        interrupted_at = int(interrupt_and_expect(child, "interrupted at ").split()[-1])
        lines = child.stdout.read().splitlines()
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        child.kill()
        child.wait()
    assert lines == [f"{i:05} " + "x" * 2042 for i in range(interrupted_at + 5)]


def test_ctrl_c_reaches_a_program_that_opens_a_fifo_nobody_reads(tmp_path):
    # As open() would: the FileHandler's open gives way to KeyboardInterrupt.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", """
import sys
from zelto.scribalt.scribalt import FileHandler, Logger
print("opening", flush=True)
try:
    Logger("fifo", handlers=[FileHandler(sys.argv[1])])
except KeyboardInterrupt:
    sys.stderr.write("interrupted\\n")
""", str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=TESTS_DIR)
    try:
        assert child.stdout.readline() == "opening\n"

        def sleeping():  # the main thread waits in open(), not in Python code
            with open(f"/proc/{child.pid}/stat") as status:
                return status.read().rsplit(")", 1)[1].split()[0] == "S"

        wait_until_blocked(sleeping)
        interrupt_and_expect(child, "interrupted")
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()


CLOSED_STANDARD_DESCRIPTORS = """
import os, sys
from zelto.scribalt.scribalt import ConsoleHandler, DefaultLogger, FileHandler, Logger
log = Logger("daemon", handlers=[ConsoleHandler(pattern="console %v"), FileHandler(sys.argv[1], pattern="file %v")])
log.info("info")
log.error("error")
DefaultLogger().warn("through the default logger")
"""


@pytest.mark.parametrize("closed, expected_stderr", [
    (">&-", ["console info", "console error", "through the default logger"]),
    (">&- 2>&-", []),
], ids=["stdout closed", "stdout and stderr closed"])
def test_console_records_of_a_process_started_without_stdout_go_to_stderr_and_never_into_a_log_file(
        tmp_path, closed, expected_stderr):
    # The log file is opened on descriptor 1 (or 2): it gets its own records
    # only. Console records go where logging.StreamHandler's would.
    path = tmp_path / "app.log"
    result = subprocess.run(["sh", "-c", f'exec "$0" "$@" {closed}', sys.executable, "-c",
                             CLOSED_STANDARD_DESCRIPTORS, str(path)], capture_output=True, text=True, timeout=60,
                            cwd=TESTS_DIR)
    assert result.returncode == 0, result.stderr
    assert path.read_text().splitlines() == ["file info", "file error"]
    assert [line.rsplit("] ", 1)[-1] for line in result.stderr.splitlines()] == expected_stderr


def test_a_process_whose_file_another_process_rotated_away_writes_its_next_records_to_the_new_file(tmp_path):
    # B holds the rotation open; A writes 74 KB into it, rotating four times
    # with two old files kept; B's next records go to app.log, not to a
    # renamed or deleted file.
    path = tmp_path / "app.log"
    other = subprocess.Popen([sys.executable, "-c", """
import sys
from zelto.scribalt.scribalt import Logger, RotatingFileHandler
log = Logger("B", handlers=[RotatingFileHandler(sys.argv[1], pattern="%v", max_size=16384, max_files=2)])
log.info("B before")
print("ready", flush=True)
sys.stdin.readline()
for i in range(5):
    log.info(f"B after {i}")
""", str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=TESTS_DIR)
    assert other.stdout.readline() == "ready\n"
    log = scribalt.Logger("A", handlers=[
        scribalt.RotatingFileHandler(str(path), pattern="%v", max_size=16384, max_files=2)])
    for i in range(740):
        log.info(f"A {i:03} " + "x" * 93)  # 100 bytes a line
    other.communicate("go\n", timeout=60)
    assert other.returncode == 0
    assert whole_lines(path)[-5:] == [f"B after {i}" for i in range(5)]
    del log


BLOCKED_AT_EXIT = """
import sys, threading, time
from zelto.scribalt.scribalt import Level, Logger, StdoutHandler
log = Logger("blocked", handlers=[StdoutHandler(pattern="%v")])
if sys.argv[1] == "fast":
    log.set_flush_policy(Level.OFF, 3600)
    for i in range(100):
        log.info("x" * 1000)  # 64 KiB fill the pipe, the rest waits for the exit
else:
    def flood():
        while True:
            log.info("x" * 1000)
    threading.Thread(target=flood, daemon=True).start()
time.sleep(0.5)  # the pipe fills up, and the daemon thread blocks in a write
sys.stderr.write("ending\\n")
"""


@pytest.mark.parametrize("mode", ["daemon thread", "fast"])
def test_a_write_blocked_on_a_full_pipe_at_exit_holds_the_exit_up_for_a_second_at_most(mode):
    child = subprocess.Popen([sys.executable, "-c", BLOCKED_AT_EXIT, "fast" if mode == "fast" else "durable"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=TESTS_DIR)
    try:
        assert child.stderr.readline() == b"ending\n"
        ending = time.monotonic()
        assert child.wait(timeout=30) == 0
        assert time.monotonic() - ending < 1 + (10 if SANITIZED else 3)  # the bound, and a loaded machine
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        child.stderr.close()


# ---- failures nobody waited for ----------------------------------------------------------------------

def test_a_background_failure_left_at_a_loggers_end_goes_to_the_unraisable_hook(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    monkeypatch.setattr(sys, "excepthook", lambda *_: None)
    log = scribalt.Logger("fast", handlers=[scribalt.FileHandler("/dev/full")])
    log.set_flush_policy(scribalt.Level.OFF, 3600)
    log.info("waits, then cannot be written")
    del log
    [report] = reports
    assert isinstance(report.exc_value, OSError) and report.exc_value.errno == errno.ENOSPC
    assert report.object == "zelto.scribalt.scribalt.Logger.__dealloc__"
