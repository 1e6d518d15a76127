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
- BatchDispatcher in both families, the callback a coroutine awaited once per
  batch with a list of messages, which it counts one by one;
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

Two smaller tables compare AsyncDispatcher and BatchDispatcher on what a
native producer sees: the cost of a push while the reader is busy in a
callback (AsyncDispatcher sends a datagram per message, BatchDispatcher only
when its reader waits), and the latency of a lone message, from the push to
the start of the callback, with the reader idle.
"""

from __future__ import annotations

import asyncio
import statistics
import threading
import time
from dataclasses import dataclass
from functools import partial
from typing import Callable

import harness

MESSAGE_SIZE = 64
MESSAGE = bytes(range(MESSAGE_SIZE))
FULL_COUNT = 1_000_000

FLOOR = "floor: Python loop"
SYNC_WAITING = "SyncDispatcher pop"
ASYNC_FIXED = "AsyncDispatcher"
BATCH_FIXED = "BatchDispatcher"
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


def loop_dispatcher(class_name: str, variable_size: bool) -> Run:
    """AsyncDispatcher, whose callback takes a message, or BatchDispatcher, whose callback takes a list."""
    def run(total: int, busy: bool) -> float:
        from zelto import _testing
        from zelto.utils.ductwell import ductwell

        count = Count(total)

        async def on_message(message):
            count(message)

        async def on_batch(messages):
            for message in messages:
                count(message)

        callback = on_batch if class_name == BATCH_FIXED else on_message
        with LoopThread() as loop:
            dispatcher = getattr(ductwell, class_name)(callback, capacity=16384, slot_size=MESSAGE_SIZE,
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
    Contender(ASYNC_FIXED, loop_dispatcher(ASYNC_FIXED, variable_size=False)),
    Contender("AsyncDispatcher var", loop_dispatcher(ASYNC_FIXED, variable_size=True)),
    Contender(BATCH_FIXED, loop_dispatcher(BATCH_FIXED, variable_size=False)),
    Contender("BatchDispatcher var", loop_dispatcher(BATCH_FIXED, variable_size=True)),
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
    runs = {contender.label: partial(contender.run, counts[contender.label], busy) for contender in CONTENDERS}
    seconds = harness.in_turns(runs, repeats)
    return [harness.case_from_rates(label, [counts[label] / each for each in seconds[label]],
                                    f"{counts[label]:,} messages")
            for label in runs]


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
    result.check(f"{BATCH_FIXED} vs {FLOOR}", result.ratio(BATCH_FIXED), at_least=0.5)
    result.check(f"{BATCH_FIXED} vs {ASYNC_FIXED}", result.ratio(BATCH_FIXED, ASYNC_FIXED), at_least=5)
    return result


def dispatchers_idle(quick: bool) -> harness.Section:
    return section(busy=False, quick=quick)


def dispatchers_busy(quick: bool) -> harness.Section:
    return section(busy=True, quick=quick)


# ---- what the producer sees: push cost and latency ------------------------------------------

def dispatcher_class(label: str):
    from zelto.utils.ductwell import ductwell

    return getattr(ductwell, label)


def push_cost_with_the_reader_busy(label: str, pushes: int) -> float:
    """Median nanoseconds per push (over blocks of 16) while the reader is
    held in a callback; the queue has room for every push."""
    from zelto import _testing

    in_callback = threading.Event()
    release = None

    async def hold(_):
        in_callback.set()
        await release.wait()

    def make():
        nonlocal release
        release = asyncio.Event()
        dispatcher = dispatcher_class(label)(hold, capacity=2 * pushes, slot_size=MESSAGE_SIZE)
        dispatcher.setup()
        return dispatcher

    with LoopThread() as loop:
        dispatcher = loop.call(make)
        _testing.push_timestamps(dispatcher, 1, 0.0, MESSAGE_SIZE)  # the reader takes it and waits
        in_callback.wait()
        per_push = _testing.time_pushes(dispatcher, pushes, block=16, size=MESSAGE_SIZE)
        loop.loop.call_soon_threadsafe(release.set)
        loop.call(dispatcher.close)
    return statistics.median(per_push)


def lone_message_latency(label: str, messages: int) -> float:
    """Median nanoseconds from a push to the start of its callback, one
    message every 2 ms, the reader idle in between."""
    from zelto import _testing

    latencies = []

    async def on_message(message):
        latencies.append(time.monotonic_ns() - int.from_bytes(message[:8], "little"))

    async def on_batch(messages):
        latencies.append(time.monotonic_ns() - int.from_bytes(messages[0][:8], "little"))

    with LoopThread() as loop:
        callback = on_batch if label == BATCH_FIXED else on_message
        dispatcher = dispatcher_class(label)(callback, capacity=1024, slot_size=MESSAGE_SIZE)
        loop.call(dispatcher.setup)
        _testing.push_timestamps(dispatcher, messages, 0.002, MESSAGE_SIZE)
        deadline = time.monotonic() + 10
        while len(latencies) < messages and time.monotonic() < deadline:
            time.sleep(0.01)
        loop.call(dispatcher.close)
    return statistics.median(latencies)


PRODUCER_SIDE = [ASYNC_FIXED, BATCH_FIXED]


def repeated_nanoseconds(measure_one: Callable[[str], float], repeats: int) -> dict[str, list[float]]:
    return harness.in_turns({label: partial(measure_one, label) for label in PRODUCER_SIDE}, repeats)


def dispatchers_push_cost(quick: bool) -> harness.Section:
    pushes, repeats = (2048, 1) if quick else (8192, 5)
    costs = repeated_nanoseconds(lambda label: push_cost_with_the_reader_busy(label, pushes), repeats)
    result = harness.Section(
        key="dispatchers_push_cost",
        title="A native producer's push while the reader is busy",
        unit="pushes",
        reference=ASYNC_FIXED,
        description=(f"{pushes:,} pushes of 64-byte messages back to back, timed on the producer's thread in "
                     "blocks of 16, while the reader is held in a callback; the rate is the inverse of the "
                     "median cost per push. AsyncDispatcher sends a wake-up datagram per message; "
                     "BatchDispatcher sends none while its reader is not waiting."),
        cases=[harness.case_from_rates(label, [1e9 / ns for ns in costs[label]]) for label in PRODUCER_SIDE],
    )
    result.check_value(f"{BATCH_FIXED} push while the reader is busy, median", 1e9 / result.case(BATCH_FIXED).rate,
                       "ns", at_most=100)
    return result


def dispatchers_latency(quick: bool) -> harness.Section:
    messages, repeats = (50, 1) if quick else (200, 3)
    latencies = repeated_nanoseconds(lambda label: lone_message_latency(label, messages), repeats)
    result = harness.Section(
        key="dispatchers_latency",
        title="A lone message's latency, push to callback, reader idle",
        unit="messages",
        reference=ASYNC_FIXED,
        description=(f"{messages} messages of 64 bytes, one every 2 ms, each stamped with the time of its push; "
                     "the callback notes how long ago that was when it starts. The rate is the inverse of the "
                     "median latency, so its per-operation column is that latency."),
        cases=[harness.case_from_rates(label, [1e9 / ns for ns in latencies[label]]) for label in PRODUCER_SIDE],
    )
    result.check(f"{BATCH_FIXED} latency vs {ASYNC_FIXED}'s", result.ratio(ASYNC_FIXED, BATCH_FIXED), at_most=2)
    return result


SECTIONS = [dispatchers_idle, dispatchers_busy, dispatchers_push_cost, dispatchers_latency]
