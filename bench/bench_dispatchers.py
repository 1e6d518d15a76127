"""Handing messages from a native producer thread to a Python callback: zelto's
dispatchers beside the other ways to do it, and beside the floor.

Every case moves 64-byte messages from a producer thread to one Python
callback that counts them, and is timed from the producer's start until the
callback has seen the last message. The cases:

- SyncDispatcher in its four modes (polling with a wake-up socket, or waiting
  inside the queue; fixed or variable-size messages), the callback running on
  the dispatcher's consumer thread;
- AsyncDispatcher in both families, the callback a coroutine awaited by the
  reader task on an event loop;
- a native thread that takes the GIL and calls the callback itself for each
  message, and one that hands each message to an event loop with
  loop.call_soon_threadsafe (both in zelto._testing): each as extension code
  usually writes it, with PyGILState_Ensure and PyGILState_Release around
  every message (a thread state made and discarded each time), and with one
  thread state kept for the thread's life ("kept tstate");
- janus and pyzmq (inproc PUSH/PULL, zmq.asyncio on the loop's side), fed by a
  Python producer thread;
- the floor: a Python loop calling the callback with a ready-made bytes
  object, on a thread of its own.

The native producer of the dispatchers is zelto._testing's, pushing through
push_fn and trying a full queue again. Event loops run on a thread of their
own, so that every case runs twice in the same setting: once with the main
thread idle (blocked until the callback has counted everything) and once with
the main thread busy running Python meanwhile. A case gets a million messages
unless it would need more than a few seconds for them; the slow ones get
fewer (the count is in the table's note).
"""

from __future__ import annotations

import asyncio
import threading
import time
from dataclasses import dataclass
from typing import Callable

import harness

MESSAGE_SIZE = 64
MESSAGE = bytes(range(MESSAGE_SIZE))
FULL_COUNT = 1_000_000

FLOOR = "floor: Python loop"
SYNC_WAITING = "SyncDispatcher pop"
ASYNC_FIXED = "AsyncDispatcher"
CALL_SOON = "call_soon_threadsafe"


class Count:
    """The callback of every case: counts, and notes when the last message came."""

    def __init__(self, total: int):
        self.total = total
        self.seen = 0
        self.finished_at = 0.0
        self.done = threading.Event()

    def __call__(self, message: bytes) -> None:
        self.seen += 1
        if self.seen == self.total:
            self.finished_at = time.perf_counter()
            self.done.set()


def wait_for(count: Count, busy: bool) -> None:
    """Returns once `count` has seen everything; meanwhile the main thread
    either sleeps (idle) or runs Python (busy)."""
    if not busy:
        count.done.wait()
        return
    total = 0
    while not count.done.is_set():
        for number in range(1000):
            total += number


class LoopThread:
    """An event loop running on a thread of its own."""

    def __enter__(self) -> LoopThread:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="event loop")
        self.thread.start()
        return self

    def run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result()

    def call(self, function: Callable[[], object]):
        async def call():
            return function()

        return self.run(call())

    def __exit__(self, *exc_info) -> None:
        async def cancel_the_rest():
            tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        self.run(cancel_the_rest())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


# ---- the cases -------------------------------------------------------------------------------
# Each runs `total` messages through and returns the seconds from the start of
# production until the callback saw the last one.

Run = Callable[[int, bool], float]


def floor(total: int, busy: bool) -> float:
    count = Count(total)

    def call_in_a_loop():
        for _ in range(total):
            count(MESSAGE)

    started = time.perf_counter()
    worker = threading.Thread(target=call_in_a_loop)
    worker.start()
    wait_for(count, busy)
    worker.join()
    return count.finished_at - started


def sync_dispatcher(nonblocking: bool, variable_size: bool) -> Run:
    def run(total: int, busy: bool) -> float:
        from zelto import _testing
        from zelto.utils.ductwell.ductwell import SyncDispatcher

        count = Count(total)
        dispatcher = SyncDispatcher(count, capacity=16384, slot_size=MESSAGE_SIZE, variable_size=variable_size,
                                    nonblocking=nonblocking, detach=False)
        dispatcher.setup()
        started = time.perf_counter()
        producer = _testing.start_producer(dispatcher, total, min_size=MESSAGE_SIZE, max_size=MESSAGE_SIZE)
        wait_for(count, busy)
        producer.join()
        dispatcher.close()
        return count.finished_at - started

    return run


def async_dispatcher(variable_size: bool) -> Run:
    def run(total: int, busy: bool) -> float:
        from zelto import _testing
        from zelto.utils.ductwell.ductwell import AsyncDispatcher

        count = Count(total)

        async def on_message(message):
            count(message)

        with LoopThread() as loop:
            dispatcher = AsyncDispatcher(on_message, capacity=16384, slot_size=MESSAGE_SIZE,
                                         variable_size=variable_size)
            loop.call(dispatcher.setup)
            started = time.perf_counter()
            producer = _testing.start_producer(dispatcher, total, min_size=MESSAGE_SIZE, max_size=MESSAGE_SIZE)
            wait_for(count, busy)
            producer.join()
            loop.call(dispatcher.close)
        return count.finished_at - started

    return run


def native_gil_caller(keep_thread_state: bool) -> Run:
    def run(total: int, busy: bool) -> float:
        from zelto import _testing

        count = Count(total)
        started = time.perf_counter()
        feeder = _testing.gil_caller(count, total, MESSAGE_SIZE, keep_thread_state)
        wait_for(count, busy)
        feeder.join()
        return count.finished_at - started

    return run


def call_soon_threadsafe(keep_thread_state: bool) -> Run:
    def run(total: int, busy: bool) -> float:
        from zelto import _testing

        count = Count(total)
        with LoopThread() as loop:
            started = time.perf_counter()
            feeder = _testing.loop_feeder(loop.loop, count, total, MESSAGE_SIZE, keep_thread_state)
            wait_for(count, busy)
            feeder.join()
        return count.finished_at - started

    return run


def python_producer(put: Callable[[bytes], object], total: int) -> threading.Thread:
    def produce():
        for _ in range(total):
            put(MESSAGE)

    thread = threading.Thread(target=produce, name="producer")
    thread.start()
    return thread


def janus_queue(total: int, busy: bool) -> float:
    import janus

    count = Count(total)

    async def consume(queue):
        get = queue.async_q.get
        for _ in range(total):
            count(await get())

    with LoopThread() as loop:
        queue = loop.call(lambda: janus.Queue(maxsize=16384))
        consumer = asyncio.run_coroutine_threadsafe(consume(queue), loop.loop)
        started = time.perf_counter()
        producer = python_producer(queue.sync_q.put, total)
        wait_for(count, busy)
        producer.join()
        consumer.result()
        loop.run(queue.aclose())
    return count.finished_at - started


def pyzmq_push_pull(total: int, busy: bool) -> float:
    import zmq
    import zmq.asyncio

    count = Count(total)
    context = zmq.asyncio.Context()
    address = "inproc://dispatchers"

    async def consume(pull):
        receive = pull.recv
        for _ in range(total):
            count(await receive())

    with LoopThread() as loop:
        pull = loop.call(lambda: context.socket(zmq.PULL))
        pull.bind(address)
        push = zmq.Context.shadow(context.underlying).socket(zmq.PUSH)
        push.connect(address)
        consumer = asyncio.run_coroutine_threadsafe(consume(pull), loop.loop)
        started = time.perf_counter()
        producer = python_producer(push.send, total)
        wait_for(count, busy)
        producer.join()
        consumer.result()
        push.close()
        loop.call(pull.close)
    context.term()
    return count.finished_at - started


@dataclass
class Contender:
    label: str
    run: Run


CONTENDERS = [
    Contender(FLOOR, floor),
    Contender("SyncDispatcher try_pop", sync_dispatcher(nonblocking=True, variable_size=False)),
    Contender("SyncDispatcher try_pop_var", sync_dispatcher(nonblocking=True, variable_size=True)),
    Contender(SYNC_WAITING, sync_dispatcher(nonblocking=False, variable_size=False)),
    Contender("SyncDispatcher pop_var", sync_dispatcher(nonblocking=False, variable_size=True)),
    Contender(ASYNC_FIXED, async_dispatcher(variable_size=False)),
    Contender("AsyncDispatcher var", async_dispatcher(variable_size=True)),
    Contender("native GIL per message", native_gil_caller(keep_thread_state=False)),
    Contender("native GIL per message, kept tstate", native_gil_caller(keep_thread_state=True)),
    Contender(CALL_SOON, call_soon_threadsafe(keep_thread_state=False)),
    Contender(f"{CALL_SOON}, kept tstate", call_soon_threadsafe(keep_thread_state=True)),
    Contender("janus", janus_queue),
    Contender("pyzmq inproc", pyzmq_push_pull),
]


# ---- measuring -------------------------------------------------------------------------------

def message_count(contender: Contender, busy: bool, seconds: float, most: int) -> int:
    """A million, or as many as the contender moves in about `seconds`."""
    trial = 5_000
    rate = trial / contender.run(trial, busy)
    return int(min(most, max(trial, rate * seconds)))


def measure(busy: bool, quick: bool) -> list[harness.Case]:
    seconds, most, repeats = (0.3, 100_000, 1) if quick else (3.0, FULL_COUNT, 3)
    counts = {contender.label: message_count(contender, busy, seconds, most) for contender in CONTENDERS}
    rates: dict[str, list[float]] = {contender.label: [] for contender in CONTENDERS}
    for _ in range(repeats):  # in turns, so that drift spreads over every case
        for contender in CONTENDERS:
            total = counts[contender.label]
            rates[contender.label].append(total / contender.run(total, busy))
    return [harness.case_from_rates(contender.label, rates[contender.label], f"{counts[contender.label]:,} messages")
            for contender in CONTENDERS]


def section(busy: bool, quick: bool) -> harness.Section:
    setting = "busy" if busy else "idle"
    result = harness.Section(
        key=f"dispatchers_{setting}",
        title=f"Native producer to a Python callback, main thread {setting}",
        unit="messages",
        reference=FLOOR,
        description=("64-byte messages from a producer thread to a Python callback that counts them, timed until "
                     "the last one is seen; the main thread "
                     + ("runs Python meanwhile." if busy else "waits, blocked, until the count is complete.")),
        cases=measure(busy, quick),
    )
    result.check(f"{SYNC_WAITING} vs {FLOOR}", result.ratio(SYNC_WAITING), at_least=0.2 if busy else 0.5)
    result.check(f"{ASYNC_FIXED} vs {CALL_SOON}", result.ratio(ASYNC_FIXED, CALL_SOON), at_least=5)
    return result


def dispatchers_idle(quick: bool) -> harness.Section:
    return section(busy=False, quick=quick)


def dispatchers_busy(quick: bool) -> harness.Section:
    return section(busy=True, quick=quick)


SECTIONS = [dispatchers_idle, dispatchers_busy]
