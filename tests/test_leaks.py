"""No leaks: making and dropping 10,000 of each kind of object leaves memory,
file descriptors, threads and Python objects where they were.

Each kind runs in its own interpreter, so that one kind cannot hide or cause
another's growth: warm-up rounds first (caches, free lists, the allocator's
arenas), then the measured round. The figures are compared with tolerances
far below what one leaked object per round would add up to."""
import json
import os
import textwrap

import pytest

from conftest import run_python

SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))
ROUND = 10_000

MEASURE = """
import ctypes, gc, json, os, sys, threading, time, tracemalloc


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_in_use():
    # What native code holds through malloc, all arenas; None where the
    # allocator is not glibc's (a sanitizer's reports nothing useful).
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd or None


def statm():
    with open("/proc/self/statm") as statm:
        size, resident = statm.read().split()[:2]
    page = os.sysconf("SC_PAGE_SIZE")
    return int(size) * page, int(resident) * page


def tasks():
    return len(os.listdir("/proc/self/task"))


def measure():
    gc.collect()
    virtual, resident = statm()
    return {
        "rss": resident,
        "virtual": virtual,
        "heap": heap_in_use(),
        "fds": len(os.listdir("/proc/self/fd")),
        "threads": threading.active_count(),
        "tasks": tasks(),
        "gc_objects": len(gc.get_objects()),
        "total_refs": getattr(sys, "gettotalrefcount", lambda: None)(),
        "traced": tracemalloc.get_traced_memory()[0],
    }


def settle(baseline):
    # Detached consumer threads may still be leaving when close() returns.
    deadline = time.monotonic() + 10
    while tasks() > baseline and time.monotonic() < deadline:
        time.sleep(0.01)


make_and_drop(ROUND)  # warm-up: caches, free lists, the allocator's arenas
tracemalloc.start()
make_and_drop(ROUND)  # and tracemalloc's own first allocations
settle(tasks())
before = measure()
make_and_drop(ROUND)
settle(before["tasks"])
after = measure()
print(json.dumps({"before": before, "after": after}))
"""

# What each kind's round does; `count` objects, each made, used a little and
# dropped.
KINDS = {
    "descriptions": """
        import pickle
        from zelto.scribalt.scribalt import (
            ColorScheme, DefaultLogger, FileHandler, Level, RotatingFileHandler, StdoutHandler)

        def make_and_drop(count):
            for i in range(count):
                handlers = [StdoutHandler(level=Level.INFO), FileHandler(f"f{i}.log"), RotatingFileHandler("r.log")]
                pickle.loads(pickle.dumps(handlers + [ColorScheme(1, 2, 3), DefaultLogger()]))
    """,
    "loggers": """
        import os, tempfile
        from zelto.scribalt.scribalt import FileHandler, Logger, RotatingFileHandler

        directory = tempfile.mkdtemp()

        def make_and_drop(count):
            for i in range(count):
                logger = Logger(f"leak{i % 7}", handlers=[
                    FileHandler(os.path.join(directory, f"file{i % 3}.log"), pattern="%v"),
                    RotatingFileHandler(os.path.join(directory, "rotating.log"), max_size=4096, max_files=2)])
                logger.info("message", fg_color=31)
    """,
    "standard logging records": """
        import io, logging, os, sys, tempfile
        from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler, PyLogHandler

        directory = tempfile.mkdtemp()
        written = Logger("written", Level.TRACE, handlers=[FileHandler(os.path.join(directory, "w.log"), pattern="%n %v")],
                         set_default=True, intercept_stdlib_logging=False)
        full = Logger("full", handlers=[FileHandler("/dev/full")])
        formatted = LoggingHandler("written")
        formatted.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
        handlers = [LoggingHandler("written"), formatted, LoggingHandler("nobody"), LoggingHandler("full"), PyLogHandler(0)]
        logger = logging.getLogger("leaks")
        logger.propagate = False
        logger.setLevel(1)
        for handler in handlers:
            logger.addHandler(handler)
        try:
            {}["missing"]
        except KeyError:
            exc_info = sys.exc_info()

        class Discarded(io.TextIOBase):
            def write(self, text):
                return len(text)

        sys.stderr = Discarded()  # the reports of handleError

        def make_and_drop(count):
            for i in range(count):
                logging.raiseExceptions = i % 100 == 0  # handleError prints a report now and then
                # written, and reported by the handlers that cannot write
                logger.info("record %d of %s", i, "a round")
                logger.error("failed", exc_info=exc_info, stack_info=i % 100 == 0)
                logger.handle(logging.makeLogRecord({"levelno": 30, "msg": "sent", "exc_text": "Traceback: sent"}))
                # reported by every handler
                logger.warning("undecodable \\udcff")
                logger.error("%d", "not a number")
                for handler in handlers:
                    handler.handle(logging.makeLogRecord({"levelno": "high", "created": float("nan")}))
    """,
    "sync dispatchers": """
        import threading
        from zelto import _testing as probes
        from zelto.utils.ductwell import ductwell
        from zelto.utils.ductwell.ductwell import SyncDispatcher

        class Quiet:
            def warn(self, text): pass
            def debug(self, text): pass

        ductwell.logger = Quiet()

        def make_and_drop(count):
            for i in range(count):
                mode = i if i % 100 else i // 100  # every mode: detached or joined, polling or waiting
                options = dict(variable_size=bool(mode & 4), detach=bool(mode & 1), nonblocking=bool(mode & 2))
                if i % 100:
                    dispatcher = SyncDispatcher(len, **options)
                    dispatcher.setup()
                else:  # now and then with messages
                    done = threading.Event()
                    dispatcher = SyncDispatcher(probes.verifier(expect=10, on_complete=done.set), **options)
                    dispatcher.setup()
                    probes.start_producer(dispatcher, count=10).join()
                    assert done.wait(10)
                dispatcher.close()
    """,
    "async dispatchers": """
        import asyncio
        from zelto import _testing as probes
        from zelto.utils.ductwell import ductwell
        from zelto.utils.ductwell.ductwell import AsyncDispatcher

        class Quiet:
            def warn(self, text): pass
            def debug(self, text): pass

        ductwell.logger = Quiet()

        async def receive(message):
            pass

        async def run(count):
            for i in range(count):
                dispatcher = AsyncDispatcher(receive, variable_size=bool(i & 1))
                dispatcher.setup()
                if i % 100 == 0:
                    probes.start_producer(dispatcher, count=10).join()
                    await asyncio.sleep(0.001)
                dispatcher.close()
                await asyncio.sleep(0)  # the cancellation runs

        def make_and_drop(count):
            asyncio.run(run(count))
    """,
    "pipes": """
        from zelto import _testing as probes
        from zelto.utils.ductwell.ductwell import ZelPipe

        def make_and_drop(count):
            for i in range(count):
                pipe = ZelPipe(variable_size=bool(i & 1), overwrite=bool(i & 2))
                if i % 100 == 0:
                    probes.pipe_transfer(pipe, 100)
    """,
    "queues": """
        from zelto.spsc_queue.spsc_queue import SPSCQueue

        def make_and_drop(count):
            for i in range(count):
                queue = SPSCQueue(4096, 256, overwrite=bool(i & 1), zerocopy=bool(i & 2), variable_size=bool(i & 4))
                queue.close()
    """,
    "views": """
        from zelto import _testing as probes
        from zelto.utils.ductwell.ductwell import CBufferView

        def make_and_drop(count):
            for i in range(count):
                view = CBufferView(i % 5)
                message = bytearray(b"held by the view")
                for loaded in (b"bytes", "text", message, [1, 2, 3]):
                    probes.view_load(view, loaded, None if i % 5 == 4 else "load")
    """,
    "async queues": """
        import asyncio
        from zelto.utils.ductwell.ductwell import AsyncQueue

        async def receive(message):
            pass

        async def run(count):
            for i in range(count):
                queue = AsyncQueue(capacity=1024)
                await queue.push_obj(b"message")
                await queue.pop()
                queue.start_dispatcher(receive)
                await queue.push_str("dispatched")
                await asyncio.sleep(0)
                await queue.shutdown()

        def make_and_drop(count):
            asyncio.run(run(count))
    """,
    "handler locks": """
        import threading
        from zelto.scribalt.scribalt import LoggingHandler

        # A lock that another thread holds: each timed acquire waits, in the queue.
        contended, held = LoggingHandler().lock, threading.Event()
        threading.Thread(target=lambda: (contended.acquire(), held.set(), threading.Event().wait()),
                         daemon=True).start()
        held.wait()

        def make_and_drop(count):
            for i in range(count):
                handler = LoggingHandler()
                lock = handler.lock
                with lock:
                    lock.acquire(timeout=1)
                    lock._acquire_restore(lock._release_save())
                    repr(lock)
                    lock.release()
                for refused in (lambda: lock.release(), lambda: lock.acquire(False, 1), lambda: lock.acquire(1, -2)):
                    try:
                        refused()
                    except (RuntimeError, ValueError):
                        pass
                handler.close()
                contended.acquire(timeout=0)
    """,
}

# The most each figure may grow over a round.
TOLERANCE = {
    "fds": 0,
    "threads": 0,
    "tasks": 0,
    "gc_objects": 50,                 # caches such as asyncio's, not per object
    "total_refs": 1000,
    # 10,000 leaked objects of 16 bytes: 160 KB. The interpreter's own
    # bounded caches keep some of a round's strings alive (up to ~70 KB seen
    # for the descriptions' file names), which is no leak: it does not grow
    # with further rounds.
    "traced": 120 * 1024,
    "heap": 128 * 1024,
    "rss": 4 * 1024 * 1024,
    # glibc reserves 64 MB of address space for each arena a new thread may
    # open; a leaked queue keeps its mapping, 1 MB or more for every queue
    # these rounds make.
    "virtual": 160 * 1024 * 1024,
}

# The sanitizer's quarantine holds freed memory back on purpose.
UNMEASURABLE_WHEN_SANITIZED = {"heap", "rss", "virtual"}


def growth(kind):
    code = textwrap.dedent(KINDS[kind]) + MEASURE.replace("ROUND", str(ROUND))
    result = run_python(code, timeout=600)
    figures = json.loads(result.stdout.strip().splitlines()[-1])
    before, after = figures["before"], figures["after"]
    measured = [name for name in before if before[name] is not None and after[name] is not None]
    return {name: after[name] - before[name] for name in measured}


@pytest.mark.parametrize("kind", list(KINDS))
def test_making_and_dropping_leaves_resources_flat(kind):
    deltas = growth(kind)
    print(f"{kind}: {ROUND} made and dropped, growth {deltas}")
    excess = {
        name: delta for name, delta in deltas.items()
        if delta > TOLERANCE[name] and not (SANITIZED and name in UNMEASURABLE_WHEN_SANITIZED)
    }
    assert not excess, f"{kind}: grew beyond the tolerance over {ROUND} objects: {excess} (all: {deltas})"
