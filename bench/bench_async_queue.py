"""Coroutines of one event loop moving bytes messages: zelto's AsyncQueue beside
asyncio.Queue carrying the same 64-byte bytes objects.

Two patterns:

- round trips: one coroutine pushes a message and pops it again, over and
  over (`await push_obj(m); await pop()` against `await put(m); await get()`);
- a producer coroutine feeding a consumer: AsyncQueue's dispatch task awaits
  a coroutine callback for each message; asyncio.Queue's consumer is a task
  looping over `await get()` and awaiting the same callback. The producer
  gives the loop a turn after every batch of messages (the consumer then
  drains the batch), so that no queue grows past its capacity; the run is
  timed until the callback has seen the last message.

AsyncQueue notifies its asyncio.Condition inside `async with` after every
stored message, as its design asks, so each push runs the condition's lock
protocol in Python. The case "asyncio.Condition alone" is that protocol
written in Python, with no queue: the floor under every AsyncQueue push.
"""

from __future__ import annotations

import asyncio
import time
from dataclasses import dataclass
from functools import partial
from typing import Awaitable, Callable

import harness

MESSAGE = bytes(range(64))
FULL_COUNT = 1_000_000
QUICK_COUNT = 100_000
BATCH = 256  # messages a producer pushes before it gives the loop a turn
SLICES = 10  # each run of a case is split into this many slices, taken in turns with the others

ASYNCIO = "asyncio.Queue"
PUSH_OBJ = "AsyncQueue push_obj"
PUSH_BUF = "AsyncQueue push_buf"
CONDITION = "asyncio.Condition alone: async with, notify()"

# A case runs `total` messages on a fresh event loop and returns the seconds it took.
Run = Callable[[int], Awaitable[float]]


def async_queue():
    from zelto.utils.ductwell.ductwell import AsyncQueue

    return AsyncQueue(capacity=16384, slot_size=len(MESSAGE))


# ---- round trips ----------------------------------------------------------------------------

async def asyncio_round_trips(total: int) -> float:
    queue = asyncio.Queue()
    put, get, message = queue.put, queue.get, MESSAGE
    started = time.perf_counter()
    for _ in range(total):
        await put(message)
        await get()
    return time.perf_counter() - started


def async_queue_round_trips(push_name: str) -> Run:
    async def run(total: int) -> float:
        queue = async_queue()
        push, pop, message = getattr(queue, push_name), queue.pop, MESSAGE
        started = time.perf_counter()
        for _ in range(total):
            await push(message)
            await pop()
        return time.perf_counter() - started

    return run


async def condition_alone(total: int) -> float:
    condition = asyncio.Condition(asyncio.Lock())
    started = time.perf_counter()
    for _ in range(total):
        async with condition:
            condition.notify()
    return time.perf_counter() - started


# ---- producer to consumer -------------------------------------------------------------------

class Count:
    """The consumer's callback: counts, and resolves `done` at the last message."""

    def __init__(self, total: int):
        self.total = total
        self.seen = 0
        self.done = asyncio.get_running_loop().create_future()

    async def __call__(self, message: bytes) -> None:
        self.seen += 1
        if self.seen == self.total:
            self.done.set_result(time.perf_counter())


async def produce(push: Callable[[bytes], Awaitable[object]], total: int) -> None:
    message, pause = MESSAGE, asyncio.sleep
    for sent in range(1, total + 1):
        await push(message)
        if sent % BATCH == 0:
            await pause(0)


async def asyncio_producer_consumer(total: int) -> float:
    queue = asyncio.Queue()
    count = Count(total)

    async def consume():
        get = queue.get
        while True:
            await count(await get())

    consumer = asyncio.ensure_future(consume())
    started = time.perf_counter()
    await produce(queue.put, total)
    finished = await count.done
    consumer.cancel()
    return finished - started


def async_queue_producer_dispatcher(push_name: str) -> Run:
    async def run(total: int) -> float:
        queue = async_queue()
        count = Count(total)
        queue.start_dispatcher(count)
        started = time.perf_counter()
        await produce(getattr(queue, push_name), total)
        finished = await count.done
        await queue.shutdown()
        return finished - started

    return run


# ---- measuring ------------------------------------------------------------------------------

@dataclass
class Contender:
    label: str
    run: Run


def measure(contenders: list[Contender], quick: bool) -> list[harness.Case]:
    """Runs every contender over the same messages, in slices taken in turns,
    so that a change in the machine's load reaches every case alike."""
    total, repeats = (QUICK_COUNT, 1) if quick else (FULL_COUNT, 3)
    slice_size = total // SLICES
    slices = {contender.label: partial(run_slice, contender, slice_size) for contender in contenders}
    rates: dict[str, list[float]] = {contender.label: [] for contender in contenders}
    for _ in range(repeats):
        for label, seconds in harness.in_turns(slices, SLICES).items():
            rates[label].append(slice_size * SLICES / sum(seconds))
    return [harness.case_from_rates(contender.label, rates[contender.label], f"{total:,} messages")
            for contender in contenders]


def run_slice(contender: Contender, messages: int) -> float:
    return asyncio.run(contender.run(messages))


def compared_with_asyncio(key: str, title: str, unit: str, description: str, contenders: list[Contender],
                          quick: bool) -> harness.Section:
    section = harness.Section(key=key, title=title, unit=unit, reference=ASYNCIO, description=description,
                              cases=measure(contenders, quick))
    for label in (PUSH_OBJ, PUSH_BUF):
        section.check(f"{label} vs {ASYNCIO}", section.ratio(label), at_least=2)
    return section


def async_queue_round_trips_section(quick: bool) -> harness.Section:
    return compared_with_asyncio(
        key="async_queue_round_trips",
        title="One coroutine pushing and popping its own messages",
        unit="round trips",
        description=("Each round trip pushes a 64-byte bytes object and pops it again on the same event loop. "
                     f"\"{CONDITION}\" is the condition protocol that every AsyncQueue push runs, without a queue."),
        contenders=[
            Contender(ASYNCIO, asyncio_round_trips),
            Contender(PUSH_OBJ, async_queue_round_trips("push_obj")),
            Contender(PUSH_BUF, async_queue_round_trips("push_buf")),
            Contender(CONDITION, condition_alone),
        ],
        quick=quick,
    )


def async_queue_dispatch_section(quick: bool) -> harness.Section:
    return compared_with_asyncio(
        key="async_queue_dispatch",
        title="A producer coroutine feeding a consumer coroutine",
        unit="messages",
        description=("64-byte bytes objects from a producer coroutine to a coroutine callback that counts them: "
                     "AsyncQueue's dispatch task, or a task looping over asyncio.Queue.get(). The producer yields "
                     f"to the loop after every {BATCH} messages."),
        contenders=[
            Contender(ASYNCIO, asyncio_producer_consumer),
            Contender(PUSH_OBJ, async_queue_producer_dispatcher("push_obj")),
            Contender(PUSH_BUF, async_queue_producer_dispatcher("push_buf")),
        ],
        quick=quick,
    )


async_queue_round_trips_section.key = "async_queue_round_trips"
async_queue_dispatch_section.key = "async_queue_dispatch"

SECTIONS = [async_queue_round_trips_section, async_queue_dispatch_section]
