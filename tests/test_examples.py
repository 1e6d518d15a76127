"""The native producer example (examples/producer), built as a user builds it,
against the installed zelto, then run against each kind of target; and the
demo. The README's Python blocks run in test_readme.py."""
import asyncio
import gc
import importlib
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT, run_python, wait_until
from zelto import _testing as probes
from zelto.utils.ductwell.ductwell import AsyncDispatcher, BatchDispatcher, SyncDispatcher, ZelPipe

README = os.path.join(ROOT, "README.md")
COUNT = 2000


@pytest.fixture(scope="module")
def zelto_producer(example_producer_dir):
    """The example's module, imported from the directory it was built into."""
    sys.path.insert(0, example_producer_dir)
    try:
        yield importlib.import_module("zelto_producer")
    finally:
        sys.path.remove(example_producer_dir)
        sys.modules.pop("zelto_producer", None)


pytestmark = pytest.mark.usefixtures("quiet_bridge_logger")


def thread_count():
    return len(os.listdir("/proc/self/task"))


def numbers(messages):
    return [int(message) for message in messages]


# ---------------------------------------------------------------------------
# Each kind of target


@pytest.mark.parametrize("nonblocking, variable_size", [(True, False), (True, True), (False, False), (False, True)])
def test_every_message_reaches_a_sync_dispatcher_in_order(zelto_producer, nonblocking, variable_size):
    received = []
    dispatcher = SyncDispatcher(received.append, nonblocking=nonblocking, variable_size=variable_size, detach=False)
    dispatcher.setup()
    try:
        producer = zelto_producer.Producer(dispatcher, COUNT, size=12)
        assert producer.wait(timeout=60)
        assert (producer.stored, producer.refused) == (COUNT, 0)
        assert wait_until(lambda: len(received) == COUNT, timeout=60)
    finally:
        dispatcher.close()
    assert numbers(received) == list(range(COUNT))
    assert {len(message) for message in received} == {12}


@pytest.mark.parametrize("variable_size", [False, True])
def test_every_message_reaches_an_async_dispatcher_in_order(zelto_producer, variable_size):
    received = []

    async def main():
        all_received = asyncio.Event()

        async def deliver(message):
            received.append(message)
            if len(received) == COUNT:
                all_received.set()

        dispatcher = AsyncDispatcher(deliver, variable_size=variable_size)
        dispatcher.setup()
        try:
            producer = zelto_producer.Producer(dispatcher, COUNT, size=12)
            await asyncio.wait_for(all_received.wait(), 60)
        finally:
            dispatcher.close()
        return producer

    producer = asyncio.run(main())
    assert producer.wait(timeout=0)
    assert (producer.stored, producer.refused) == (COUNT, 0)
    assert numbers(received) == list(range(COUNT))


def test_every_message_reaches_a_batch_dispatcher_in_order(zelto_producer):
    received = []

    async def main():
        all_received = asyncio.Event()

        async def deliver(batch):
            received.extend(batch)
            if len(received) == COUNT:
                all_received.set()

        dispatcher = BatchDispatcher(deliver)
        dispatcher.setup()
        try:
            producer = zelto_producer.Producer(dispatcher, COUNT, size=12)
            await asyncio.wait_for(all_received.wait(), 60)
        finally:
            dispatcher.close()
        return producer

    producer = asyncio.run(main())
    assert producer.wait(timeout=0)
    assert (producer.stored, producer.refused) == (COUNT, 0)
    assert numbers(received) == list(range(COUNT))


@pytest.mark.parametrize("size", [1, 16])
def test_a_pipe_takes_what_fits_and_refuses_the_rest(zelto_producer, size):
    pipe = ZelPipe(capacity=8, slot_size=16)
    producer = zelto_producer.Producer(pipe, 20, size=size)
    assert producer.wait(timeout=60)
    assert (producer.stored, producer.refused) == (8, 12)

    popped = []
    for _ in range(8):
        result, message = probes.pipe_call(pipe, "pop")  # a native consumer, as the pipe has no other
        probes.pipe_call(pipe, "release")
        popped.append(message)
    assert numbers(popped) == [n % 10**size for n in range(8)]  # the last `size` digits


def closed_async_dispatcher():
    dispatcher = AsyncDispatcher(print)
    dispatcher.close()
    return dispatcher


@pytest.mark.parametrize("make_target, size, stored", [
    (closed_async_dispatcher, 8, 0),
    (lambda: SyncDispatcher(print, slot_size=8, nonblocking=False), 9, 0),  # too large for a slot
    (lambda: SyncDispatcher(print, slot_size=8, nonblocking=False), 8, 5),  # no consumer: they wait in the queue
], ids=["closed", "too-large", "not-set-up"])
def test_what_the_target_refuses_is_counted(zelto_producer, make_target, size, stored):
    producer = zelto_producer.Producer(make_target(), 5, size=size)
    assert producer.wait(timeout=60)
    assert (producer.stored, producer.refused) == (stored, 5 - stored)


# ---------------------------------------------------------------------------
# Waiting on a full queue (block=True)


def deliver_after_a_full_queue(zelto_producer, make_dispatcher, collect):
    """A blocking producer fills a small queue before the consumer starts, so
    that it must wait; then the consumer runs, and every message arrives."""
    received = []

    async def main():
        done = asyncio.Event()
        loop = asyncio.get_running_loop()

        def add(messages):
            received.extend(messages)
            if len(received) == COUNT:
                loop.call_soon_threadsafe(done.set)

        dispatcher = make_dispatcher(collect(add))
        try:
            producer = zelto_producer.Producer(dispatcher, COUNT, size=12, block=True)
            assert await asyncio.to_thread(wait_until, lambda: producer.retries > 0, 60)
            assert producer.stored == 16 and producer.refused == 0  # full, and waiting
            dispatcher.setup()
            await asyncio.wait_for(done.wait(), 60)
            assert await asyncio.to_thread(producer.wait, 60)
        finally:
            dispatcher.close()
        return producer

    producer = asyncio.run(main())
    assert (producer.stored, producer.refused) == (COUNT, 0) and producer.retries > 0
    assert numbers(received) == list(range(COUNT))


def one_by_one(add):
    return lambda message: add([message])


def one_by_one_awaited(add):
    async def deliver(message):
        add([message])
    return deliver


def batch_awaited(add):
    async def deliver(messages):
        add(messages)
    return deliver


@pytest.mark.parametrize("make_dispatcher, collect", [
    (lambda deliver: SyncDispatcher(deliver, capacity=16, detach=False), one_by_one),
    (lambda deliver: SyncDispatcher(deliver, capacity=16, nonblocking=False, detach=False), one_by_one),
    (lambda deliver: AsyncDispatcher(deliver, capacity=16), one_by_one_awaited),
    (lambda deliver: BatchDispatcher(deliver, capacity=16, max_batch=5), batch_awaited),
], ids=["sync", "sync-blocking-pop", "async", "batch"])
def test_a_blocking_producer_waits_for_room_and_loses_nothing(zelto_producer, make_dispatcher, collect):
    deliver_after_a_full_queue(zelto_producer, make_dispatcher, collect)


def test_a_blocking_producer_stops_while_it_waits_and_refuses_only_other_results(zelto_producer):
    pipe = ZelPipe(capacity=8, slot_size=16)  # nobody pops: full for good
    producer = zelto_producer.Producer(pipe, 20, size=8, block=True)
    assert wait_until(lambda: producer.retries > 3, timeout=60)
    assert not producer.wait(timeout=0)
    producer.stop()
    assert (producer.stored, producer.refused) == (8, 1)  # the message it waited with is not stored

    too_large = zelto_producer.Producer(ZelPipe(capacity=8, slot_size=16), 5, size=17, block=True)
    assert too_large.wait(timeout=60)  # a message that can never fit is refused at once, not retried
    assert (too_large.stored, too_large.refused, too_large.retries) == (0, 5, 0)


# ---------------------------------------------------------------------------
# Pacing, stopping and lifetime


def test_a_paced_producer_can_be_stopped_before_its_last_message(zelto_producer):
    producer = zelto_producer.Producer(ZelPipe(), 1000, size=8, rate=50)  # twenty seconds' worth
    assert not producer.wait(timeout=0.1)
    producer.stop()
    assert producer.wait(timeout=0)
    assert 0 < producer.stored < 1000 and producer.refused == 0


def test_a_wait_survives_another_thread_freeing_the_producer(zelto_producer):
    """wait() uses the thread without the GIL; a native caller holding only a
    borrowed reference (as PyObject_VectorcallMethod passes `self`) may see
    another thread free the Producer meanwhile. The wait keeps its own share
    of the thread, so that nothing is used after it was freed."""
    result = run_python(f"""
        import ctypes, sys, threading, time
        sys.path.insert(0, {os.path.dirname(zelto_producer.__file__)!r})
        import zelto_producer
        from zelto.utils.ductwell.ductwell import ZelPipe

        call_method = ctypes.pythonapi.PyObject_VectorcallMethod
        call_method.restype = ctypes.py_object
        call_method.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, ctypes.c_void_p]

        for _ in range(5):
            producer = zelto_producer.Producer(ZelPipe(), 10**6, size=8, rate=100)
            timeout = 30.0
            args = (ctypes.c_void_p * 2)(id(producer), id(timeout))  # borrowed, as a native caller's
            results = []
            waiter = threading.Thread(target=lambda: results.append(call_method("wait", args, 2, None)))
            waiter.start()
            time.sleep(0.05)  # it waits without the GIL now
            del producer  # the last reference: the Producer is freed, its thread stopped
            waiter.join(30)
            assert results == [True], results
        print("ok")
    """, timeout=120)
    assert result.stdout == "ok\n", result.stderr


def test_dropping_a_producer_ends_its_thread_even_in_a_cycle_through_the_callback(zelto_producer):
    before = thread_count()
    holder = []
    dispatcher = SyncDispatcher(lambda message: holder, nonblocking=False, detach=False)
    holder.append(zelto_producer.Producer(dispatcher, 10**9, rate=1000))
    assert thread_count() == before + 1
    del dispatcher, holder
    gc.collect()
    assert wait_until(lambda: thread_count() == before, timeout=60)


@pytest.mark.parametrize("make_arguments, error, message", [
    (lambda: (object(), 1), TypeError, "expected a SyncDispatcher, AsyncDispatcher, BatchDispatcher or ZelPipe, got object"),
    (lambda: (ZelPipe.__new__(ZelPipe), 1), ValueError, "its constructor has not run"),
    (lambda: (ZelPipe(), -1), ValueError, "must not be negative"),
    (lambda: (ZelPipe(), 1, -1), ValueError, "must not be negative"),
    (lambda: (ZelPipe(), 1, 8, float("nan")), ValueError, "must not be negative"),
    (lambda: (ZelPipe(),), TypeError, "'count'"),
])
def test_arguments_are_checked_before_a_thread_starts(zelto_producer, make_arguments, error, message):
    before = thread_count()
    with pytest.raises(error, match=message):
        zelto_producer.Producer(*make_arguments())
    assert thread_count() == before


# ---------------------------------------------------------------------------
# README sections, for the tests of other areas that run their recipes
# (test_readme.py runs every block of the README as it stands)


def readme_snippets(heading):
    with open(README, encoding="utf-8") as readme:
        section = readme.read().split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    snippets = re.findall(r"```python\n(.*?)```", section, re.S)
    assert snippets, f"no Python snippet under '{heading}'"
    return snippets


def run_snippet(snippet, directory, python_path=()):
    python_path = [*python_path, *filter(None, [os.environ.get("PYTHONPATH")])]
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(python_path)}
    result = subprocess.run([sys.executable, "-c", snippet], cwd=directory, env=environment,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


# ---------------------------------------------------------------------------
# The demo


def test_the_demo_shows_both_services_and_its_log_file(tmp_path):
    result = subprocess.run([sys.executable, "-m", "zelto.demo", "--seconds", "0.3"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    rates = re.findall(r"^  (Async|Batch|Sync)Dispatcher ?: +([\d,]+) messages.* M messages/s$", result.stdout, re.M)
    assert [kind for kind, _ in rates] == ["Async", "Batch", "Sync"]
    assert all(int(count.replace(",", "")) > 0 for _, count in rates)
    log_path = re.search(r"\(written to (.+)\)", result.stdout)[1]
    with open(log_path, encoding="utf-8") as log_file:
        assert "a record of the standard logging package" in log_file.read()


@pytest.mark.parametrize("child_ends", ["sys.exit(0)", "os._exit(0)"])
def test_a_forked_child_that_inherits_a_running_producer_ends_normally(zelto_producer, child_ends):
    """The child has the Producer but not its thread: it must not wait for it,
    at exit or in stop(); the parent's producer goes on."""
    result = run_python(f"""
        import os, sys, time
        sys.path.insert(0, {os.path.dirname(zelto_producer.__file__)!r})
        import zelto_producer
        from zelto.utils.ductwell.ductwell import SyncDispatcher

        received = []
        dispatcher = SyncDispatcher(received.append, nonblocking=False)
        dispatcher.setup()
        producer = zelto_producer.Producer(dispatcher, 10**9, size=16)
        while len(received) < 1000:
            time.sleep(0.001)
        pid = os.fork()
        if pid == 0:
            producer.stop()  # nothing to wait for here
            {child_ends}
        deadline = time.monotonic() + 60
        while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                raise AssertionError("the child hung")
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(ended[1]) == 0, ended
        before = len(received)
        while len(received) < before + 1000:
            time.sleep(0.001)
        producer.stop()
        dispatcher.close()
        print("ok")
    """, timeout=120)
    assert result.stdout == "ok\n", result.stderr
