"""Clean at exit: a program ends with its own exit code, without a hang or a
crash, whatever zelto objects and threads are still alive, and what it
logged before a normal exit is in its files.

Every scenario runs in a fresh interpreter, several times (they are races)."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import TESTS_DIR

SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))
RUNS = 3 if SANITIZED else 5
TIMEOUT = 120 if SANITIZED else 30

# What a process that ended badly leaves on standard error.
CRASH_SIGNS = ("terminate called", "FATAL:", "Fatal Python error", "Segmentation fault", "AddressSanitizer",
               "runtime error:")


def run_program(code):
    """Runs `code` in a fresh interpreter; a hang fails the test through the timeout."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=TIMEOUT, cwd=TESTS_DIR)


def assert_exits_with(code, expected_code, runs=RUNS, *, stdout=None):
    for _ in range(runs):
        result = run_program(code)
        assert result.returncode == expected_code, f"exit code {result.returncode}:\n{result.stderr[-3000:]}"
        assert not any(sign in result.stderr for sign in CRASH_SIGNS), result.stderr[-3000:]
        if stdout is not None:
            assert result.stdout == stdout, result.stderr[-3000:]


# ---------------------------------------------------------------------------
# A daemon thread inside zelto when the main thread finishes
#
# While the interpreter finalises, CPython 3.10 and 3.11 end a daemon thread
# that takes the GIL back by unwinding its stack (pthread_exit). Native
# frames on that stack must let the unwind through: a noexcept frame, or a
# catch-all that swallows it, aborts the process. Each worker below spends
# most of its time with the GIL released somewhere below a zelto boundary.

DAEMON_AT_EXIT = """
    import asyncio, logging, os, sys, threading, time
    from zelto import _testing as probes
    from zelto.scribalt import scribalt
    from zelto.utils.ductwell.ductwell import AsyncDispatcher, AsyncQueue, SyncDispatcher

    def nap(*args):
        time.sleep(0.0002)  # gives the GIL up; taking it back may end the thread

    async def napping_coroutine(message):
        nap()

    def napping_callback(message):  # naps before it hands over an awaitable
        nap()
        return asyncio.sleep(0)

    class SlowFinaliser:
        # Gives the GIL up while the interpreter finalises, so that every
        # waiting daemon thread gets it back (and is ended) then.
        def __del__(self, sleep=time.sleep):
            sleep(0.05)

    lingering = SlowFinaliser()

{prelude}

    def work():
        running.set()
{work}

    running = threading.Event()
    threading.Thread(target=work, daemon=True).start()
    running.wait(10)
    time.sleep(0.05)
    print("ending", flush=True)
    sys.exit(3)
"""

DAEMON_WORK = {
    # Methods that release the GIL themselves.
    "SyncDispatcher.close": ("", """
        while True:
            dispatcher = SyncDispatcher(len, detach=False)
            dispatcher.setup()
            dispatcher.close()
    """),
    "SyncDispatcher destruction": ("", """
        while True:
            dispatcher = SyncDispatcher(len)
            dispatcher.setup()
            del dispatcher
    """),
    "AsyncDispatcher.close": ("", """
        while True:
            AsyncDispatcher(len).close()
    """),
    # Native code calling Python code that releases the GIL.
    "SyncDispatcher table consumer loop": ("", """
        dispatcher = SyncDispatcher(nap)
        probes.start_producer(dispatcher, retry_full=False)
        probes.consume(dispatcher, "try_pop")
    """),
    "AsyncDispatcher reader": ("", """
        async def main():
            dispatcher = AsyncDispatcher(napping_coroutine)
            dispatcher.setup()
            producer = probes.start_producer(dispatcher, retry_full=False)
            await asyncio.sleep(3600)
        asyncio.run(main())
    """),
    "AsyncQueue dispatch task": ("", """
        async def main():
            queue = AsyncQueue()
            queue.start_dispatcher(napping_callback)
            while True:
                await queue.push_obj(b"message")
                await asyncio.sleep(0)
        asyncio.run(main())
    """),
    "level method override through the table": ("""
    class Napping(scribalt.Logger):
        def info(self, msg, fg_color=-1, bg_color=-1, effect=-1):
            nap()

    napping = Napping("napping", handlers=[])
    """, """
        while True:
            probes.scribalt_call_level(napping, "info", "message", False)
    """),
    "PyLogHandler.emit": ("""
    class Slow:
        def __str__(self):
            nap()
            return "slow"

    scribalt.Logger("bridge", handlers=[scribalt.FileHandler(os.devnull)], set_default=True)
    handler = scribalt.PyLogHandler(logging.INFO)
    record = logging.LogRecord("bridge", logging.INFO, "bridge.py", 1, "%s", (Slow(),), None)
    """, """
        while True:
            handler.emit(record)  # logging's handler lock left out: logging.shutdown() takes it at exit
    """),
    "LoggingHandler.emit": ("""
    class Slow:
        def __str__(self):
            nap()
            return "slow"

    target = scribalt.Logger("target", handlers=[scribalt.FileHandler(os.devnull)])
    handler = scribalt.LoggingHandler("target")
    record = logging.LogRecord("bridge", logging.INFO, "bridge.py", 1, "%s", (Slow(),), None)
    """, """
        while True:
            handler.emit(record)  # the text naps in Python, the write lets the GIL go
    """),
}


@pytest.mark.parametrize("prelude, work", DAEMON_WORK.values(), ids=DAEMON_WORK.keys())
def test_a_daemon_thread_inside_zelto_at_exit_ends_quietly(prelude, work):
    code = DAEMON_AT_EXIT.replace("{prelude}", textwrap.indent(textwrap.dedent(prelude), "    ")) \
                         .replace("{work}", textwrap.indent(textwrap.dedent(work), "        "))
    assert_exits_with(code, 3, stdout="ending\n")


# ---------------------------------------------------------------------------
# Everything still alive at exit
#
# Loggers with file sinks (the process default, one in a module global, one
# that only a reference cycle keeps), dispatchers of both kinds with native
# producers pushing at full speed (SyncDispatchers detached and joinable,
# an AsyncDispatcher and an AsyncQueue on a loop in a daemon thread), a pipe
# and a queue: the program ends its own way, with its own exit code, and
# every record it logged is in its file.

RECORDS = 2000

EVERYTHING_ALIVE = """
    import asyncio, os, sys, threading, time
    from zelto import _testing as probes
    from zelto.scribalt import scribalt
    from zelto.spsc_queue.spsc_queue import SPSCQueue
    from zelto.utils.ductwell.ductwell import AsyncDispatcher, AsyncQueue, SyncDispatcher, ZelPipe

    def file_logger(name, **options):
        path = os.path.join({directory!r}, name + ".log")
        return scribalt.Logger(name, handlers=[scribalt.FileHandler(path)], **options)

    class Cycle:
        def __init__(self):
            self.me = self
            self.logger = file_logger("cycle")

    default = file_logger("default", set_default=True)
    module_global = file_logger("global")
    cycle = Cycle()
    rotating = scribalt.Logger("rotating", handlers=[scribalt.RotatingFileHandler(
        os.path.join({directory!r}, "rotating.log"), max_size=1 << 20, max_files=2)])

    running = []
    for detach in (True, False):
        for callback in (probes.verifier(), lambda message: time.sleep(0.0001)):
            dispatcher = SyncDispatcher(callback, capacity=64, detach=detach)
            dispatcher.setup()
            running.append((dispatcher, probes.start_producer(dispatcher, retry_full=False)))

    def event_loop():
        async def deliver(message):
            await asyncio.sleep(0)

        async def main():
            dispatcher = AsyncDispatcher(deliver, capacity=64)
            dispatcher.setup()
            queue = AsyncQueue()
            queue.start_dispatcher(deliver)
            running.append((dispatcher, queue, probes.start_producer(dispatcher, retry_full=False)))
            while True:
                await queue.push_obj(b"message")
        asyncio.run(main())

    loop_thread = threading.Thread(target=event_loop, daemon=True)
    loop_thread.start()
    pipe, queue = ZelPipe(), SPSCQueue(64, 16)

    # Every record's write lets the GIL go, and the loop thread, always
    # running Python, takes it: getting it back waits for a switch interval
    # (5 ms), which on a machine with many cores makes the records take the
    # better part of a minute. A short interval keeps the wait short.
    sys.setswitchinterval(1e-4)
    records = scribalt.DefaultLogger()
    for i in range({records}):
        for logger in (records, module_global, cycle.logger, rotating):
            logger.info(f"record {{i}}")
    del cycle
    time.sleep(0.1)
    print("ending", flush=True)
    {ending}
"""

ENDINGS = [("pass", 0), ("sys.exit(7)", 7), ("raise KeyError('bye')", 1)]


@pytest.mark.parametrize("ending, code", ENDINGS, ids=["normal", "sys.exit", "uncaught exception"])
def test_a_program_ends_its_own_way_with_everything_alive_and_its_records_in_their_files(tmp_path, ending, code):
    for run in range(RUNS):
        directory = tmp_path / str(run)
        directory.mkdir()
        program = EVERYTHING_ALIVE.format(directory=str(directory), records=RECORDS, ending=ending)
        assert_exits_with(program, code, runs=1, stdout="ending\n")
        for name in ("default", "global", "cycle", "rotating"):
            lines = [line for line in (directory / f"{name}.log").read_text().splitlines() if "record " in line]
            assert [line.rsplit("record ", 1)[1] for line in lines] == [str(i) for i in range(RECORDS)], name


# ---------------------------------------------------------------------------
# sys.exit() in a callback
#
# On a SyncDispatcher's consumer thread SystemExit cannot end the process
# (no thread but the main one can): it is printed and reported as
# unraisable, like any error there, and that consumer stops. In an asyncio
# callback it behaves as in any task: it leaves the event loop, and
# asyncio.run() and the program end with it.

SYS_EXIT_IN_CALLBACK = """
    import asyncio, sys, time
    from zelto import _testing as probes
    from zelto.utils.ductwell.ductwell import AsyncDispatcher, AsyncQueue, SyncDispatcher

    calls = []

    def leave(message):
        calls.append(message)
        sys.exit(5)

    async def leave_later(message):
        await asyncio.sleep(0)
        leave(message)

{program}
"""

SYS_EXIT_PROGRAMS = {
    "SyncDispatcher": ("""
    dispatcher = SyncDispatcher(leave, detach=False)
    dispatcher.setup()
    producer = probes.start_producer(dispatcher, count=10)
    producer.join(10)
    deadline = time.monotonic() + 10
    while not calls and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.05)
    dispatcher.close()
    print(len(calls), flush=True)  # the consumer stopped at the first
    """, 0, "1\n"),
    "AsyncDispatcher": ("""
    async def main():
        dispatcher = AsyncDispatcher(leave_later)
        dispatcher.setup()
        producer = probes.start_producer(dispatcher, count=10)
        await asyncio.sleep(30)
        print("not reached")
    asyncio.run(main())
    """, 5, ""),
    "AsyncQueue": ("""
    async def main():
        queue = AsyncQueue()
        queue.start_dispatcher(leave)
        await queue.push_obj(b"message")
        await asyncio.sleep(30)
        print("not reached")
    asyncio.run(main())
    """, 5, ""),
}


@pytest.mark.parametrize("program, code, stdout", SYS_EXIT_PROGRAMS.values(), ids=SYS_EXIT_PROGRAMS.keys())
def test_sys_exit_in_a_callback(program, code, stdout):
    code_text = SYS_EXIT_IN_CALLBACK.replace("{program}", textwrap.indent(textwrap.dedent(program), "    "))
    for _ in range(RUNS):
        result = run_program(code_text)
        assert (result.returncode, result.stdout) == (code, stdout), result.stderr[-3000:]
        assert not any(sign in result.stderr for sign in CRASH_SIGNS), result.stderr[-3000:]
        if code == 0:
            assert "SystemExit: 5" in result.stderr
            assert "Exception ignored in: 'zelto.utils.ductwell.ductwell.SyncDispatcher." in result.stderr
