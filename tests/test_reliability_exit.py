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


def run_program(code, *, cwd=TESTS_DIR):
    """Runs `code` in a fresh interpreter; a hang fails the test through the timeout."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=TIMEOUT, cwd=cwd)


def assert_exits_with(code, expected_code, runs=RUNS, *, cwd=TESTS_DIR, stdout=None):
    for _ in range(runs):
        result = run_program(code, cwd=cwd)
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
}


@pytest.mark.parametrize("prelude, work", DAEMON_WORK.values(), ids=DAEMON_WORK.keys())
def test_a_daemon_thread_inside_zelto_at_exit_ends_quietly(prelude, work):
    code = DAEMON_AT_EXIT.replace("{prelude}", textwrap.indent(textwrap.dedent(prelude), "    ")) \
                         .replace("{work}", textwrap.indent(textwrap.dedent(work), "        "))
    assert_exits_with(code, 3, stdout="ending\n")
