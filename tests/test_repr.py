"""What a REPL shows of each public object: its class, its state where it has
one, and the options it was made with."""
import asyncio
import gc
import logging
import sys

import pytest

from conftest import run_python, wait_until
from zelto import _testing as probes
from zelto.scribalt.scribalt import (BasicConsoleHandler, ColorScheme, ConsoleHandler, FileHandler, Level,
                                     LogHandler, Logger, PyLogHandler, RotatingFileHandler, StderrHandler,
                                     StdoutHandler)
from zelto.spsc_queue.spsc_queue import SPSCQueue
from zelto.utils.ductwell.ductwell import AsyncDispatcher, AsyncQueue, CBufferView, SyncDispatcher, ZelPipe

NO_LOOP = object()  # an AsyncQueue takes any loop object; nothing runs on it here


def ignore(message):
    pass


CASES = {
    "log handler": (LogHandler, "<LogHandler level=Level.TRACE color=True>"),
    "a level outside the enum": (lambda: LogHandler(level=9), "<LogHandler level=9 color=True>"),
    "stdout": (lambda: StdoutHandler(True, level=Level.DEBUG),
               "<StdoutHandler level=Level.DEBUG max_level=Level.INFO color=True>"),
    "stderr": (StderrHandler, "<StderrHandler level=Level.WARN color=False>"),
    "basic console": (lambda: BasicConsoleHandler(level=Level.ERROR),
                      "<BasicConsoleHandler level=Level.ERROR color=False>"),
    "console": (lambda: ConsoleHandler(max_stdout_level=Level.WARN, min_level=Level.DEBUG),
                "<ConsoleHandler min_level=Level.DEBUG max_stdout_level=Level.WARN color=True>"),
    "file": (lambda: FileHandler("app.log", level=Level.INFO, overwrite=True),
             "<FileHandler filename='app.log' level=Level.INFO overwrite=True>"),
    "file without a name": (lambda: FileHandler(None), "<FileHandler filename=None level=Level.TRACE overwrite=False>"),
    "rotating file": (lambda: RotatingFileHandler("journal-é.log", max_size=4096, max_files=5),
                      "<RotatingFileHandler filename='journal-é.log' level=Level.TRACE max_size=4096 max_files=5>"),
    "unpickled description": (lambda: StdoutHandler.__new__(StdoutHandler),
                              "<StdoutHandler level=Level.TRACE max_level=Level.TRACE color=False>"),
    "color scheme": (lambda: ColorScheme(info_color=36, critical_color=196),
                     "<ColorScheme trace_color=-1 debug_color=-1 info_color=36 warn_color=-1 error_color=-1 "
                     "critical_color=196>"),
    "logger": (lambda: Logger("app é", Level.DEBUG, handlers=[StdoutHandler()]),
               "<Logger name='app é' level=Level.DEBUG>"),
    "logger at OFF": (lambda: Logger("quiet", Level.OFF, handlers=[StdoutHandler()]),
                      "<Logger name='quiet' level=Level.OFF>"),
    "standard logging handler": (lambda: PyLogHandler(logging.WARNING), "<PyLogHandler (WARNING)>"),
    "level": (lambda: Level.INFO, "<Level.INFO: 2>"),
    "buffer view": (CBufferView, "<CBufferView msg_kind=AUTO>"),
    "buffer view for str": (lambda: CBufferView(1), "<CBufferView msg_kind=STR>"),
    "buffer view of another kind": (lambda: CBufferView(-1), "<CBufferView msg_kind=-1 (AUTO)>"),
    "queue": (lambda: SPSCQueue(8, 16, overwrite=True, variable_size=True),
              "<SPSCQueue open slot_size=8 capacity=16 overwrite=True zerocopy=False block_on_full=False "
              "variable_size=True>"),
    "pipe": (lambda: ZelPipe(64, 128, zerocopy=True),
             "<ZelPipe open capacity=64 slot_size=128 zerocopy=True overwrite=False block_on_full=False "
             "variable_size=False>"),
    "pipe of records": (lambda: ZelPipe(variable_size=True, block_on_full=True),
                        "<ZelPipe open capacity=16384 slot_size=2048 zerocopy=False overwrite=False "
                        "block_on_full=True variable_size=True>"),
    "sync dispatcher": (lambda: SyncDispatcher(ignore, 64, 32, overwrite=True, detach=False, nonblocking=False),
                        "<SyncDispatcher new capacity=64 slot_size=32 zerocopy=False overwrite=True "
                        "block_on_full=False variable_size=False detach=False nonblocking=False>"),
    "async dispatcher": (lambda: AsyncDispatcher(ignore, 64, 32, zerocopy=True, variable_size=True),
                         "<AsyncDispatcher new capacity=64 slot_size=32 overwrite=False zerocopy=True "
                         "variable_size=True>"),
    "async queue": (lambda: AsyncQueue(NO_LOOP, 32, 64, block_on_full=True),
                    "<AsyncQueue open slot_size=32 capacity=64 overwrite=False zerocopy=False block_on_full=True>"),
    # Made by __new__ alone: no queue, so no options to show.
    "bare pipe": (lambda: ZelPipe.__new__(ZelPipe), "<ZelPipe uninitialized>"),
    "bare sync dispatcher": (lambda: SyncDispatcher.__new__(SyncDispatcher), "<SyncDispatcher uninitialized>"),
    "bare async dispatcher": (lambda: AsyncDispatcher.__new__(AsyncDispatcher), "<AsyncDispatcher uninitialized>"),
    "bare async queue": (lambda: AsyncQueue.__new__(AsyncQueue), "<AsyncQueue uninitialized>"),
}


@pytest.mark.parametrize("make, expected", CASES.values(), ids=CASES.keys())
def test_repr_shows_kind_options_and_state(make, expected):
    assert repr(make()) == expected


# A Python subclass is named as itself.
class MyFileHandler(FileHandler):
    pass


class MyConsoleHandler(ConsoleHandler):
    pass


class MyLogger(Logger):
    pass


class MyQueue(SPSCQueue):
    pass


class MyPipe(ZelPipe):
    pass


class MySyncDispatcher(SyncDispatcher):
    pass


class MyAsyncQueue(AsyncQueue):
    pass


SUBCLASSES = [
    (MyFileHandler, lambda cls: cls("app.log", level=Level.WARN)),
    (MyConsoleHandler, lambda cls: cls()),
    (MyLogger, lambda cls: cls("app", handlers=[StdoutHandler()])),
    (MyQueue, lambda cls: cls(8, 16)),
    (MyPipe, lambda cls: cls(32, 8)),
    (MySyncDispatcher, lambda cls: cls(ignore)),
    (MyAsyncQueue, lambda cls: cls(NO_LOOP)),
]


@pytest.mark.parametrize("subclass, make", SUBCLASSES, ids=[subclass.__name__ for subclass, _ in SUBCLASSES])
def test_a_subclass_shows_its_own_name(subclass, make):
    base = subclass.__mro__[1]
    expected = repr(make(base)).replace(f"<{base.__name__} ", f"<{subclass.__name__} ", 1)
    assert repr(make(subclass)) == expected


# ---------------------------------------------------------------------------
# States through a lifetime


@pytest.fixture
def unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    return reports


@pytest.mark.parametrize("nonblocking", [True, False], ids=["polling", "waiting"])
def test_sync_dispatcher_new_running_closed(unraisable, capfd, nonblocking):
    def failing(message):
        raise ValueError("callback failed")

    dispatcher = SyncDispatcher(failing, nonblocking=nonblocking, detach=False)
    assert repr(dispatcher).startswith("<SyncDispatcher new ")
    dispatcher.setup()
    assert repr(dispatcher).startswith("<SyncDispatcher running ")

    # A callback that fails ends the consumer and closes the dispatcher.
    producer = probes.start_producer(dispatcher, count=1)
    assert producer.join(10)
    assert wait_until(lambda: repr(dispatcher).startswith("<SyncDispatcher closed "))
    assert wait_until(lambda: len(unraisable) == 1)  # reported once the queue is closed
    dispatcher.close()
    assert repr(dispatcher).startswith("<SyncDispatcher closed ")
    assert "ValueError: callback failed" in capfd.readouterr().err


def test_sync_dispatcher_closed_before_setup():
    dispatcher = SyncDispatcher(ignore)
    dispatcher.close()
    assert repr(dispatcher).startswith("<SyncDispatcher closed ")


def test_async_dispatcher_new_running_closed():
    async def failing(message):
        raise ValueError("callback failed")

    async def main():
        dispatcher = AsyncDispatcher(failing)
        states = [repr(dispatcher).split()[1]]
        dispatcher.setup()
        states.append(repr(dispatcher).split()[1])
        task = next(item for item in gc.get_referents(dispatcher) if isinstance(item, asyncio.Task))
        producer = probes.start_producer(dispatcher, count=1)
        await asyncio.to_thread(producer.join, 10)
        with pytest.raises(ValueError, match="callback failed"):
            await asyncio.wait_for(task, 10)
        states.append(repr(dispatcher).split()[1])
        dispatcher.close()
        states.append(repr(dispatcher).split()[1])
        return states

    # A failing callback closes the dispatcher from inside its reader.
    assert asyncio.run(main()) == ["new", "running", "closed", "closed"]


def test_async_queue_open_running_stopped():
    async def deliver(message):
        pass

    async def main():
        queue = AsyncQueue()
        states = [repr(queue).split()[1]]
        queue.start_dispatcher(deliver)
        states.append(repr(queue).split()[1])
        await queue.shutdown()
        states.append(repr(queue).split()[1])
        return states

    assert asyncio.run(main()) == ["open", "running", "stopped"]


def test_queue_and_pipe_show_a_closed_queue():
    pipe = ZelPipe(32, 8)
    queue = next(item for item in gc.get_referents(pipe) if isinstance(item, SPSCQueue))
    assert not queue.closed
    queue.close()  # as the pipe's native consumer or producer may
    assert queue.closed
    assert repr(queue).startswith("<SPSCQueue closed ")
    assert repr(pipe).startswith("<ZelPipe closed ")


def test_default_logger_shows_the_current_default():
    result = run_python("""
        from zelto.scribalt.scribalt import DefaultLogger, Level, Logger, StdoutHandler
        default = DefaultLogger()
        print(repr(default))
        app = Logger("app", Level.DEBUG, handlers=[StdoutHandler()], set_default=True,
                     intercept_stdlib_logging=False)
        print(repr(default))
    """)
    assert result.stdout.splitlines() == [
        "<DefaultLogger current='' level=Level.INFO>",
        "<DefaultLogger current='app' level=Level.DEBUG>",
    ]
