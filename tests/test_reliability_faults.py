"""Faults survived: sinks that cannot write, callbacks that fail or are
cancelled, dispatchers closed, destroyed or collected while messages flow.
Each ends in a Python exception, a report, or a documented silent loss;
never in a crash, and what was not hit keeps working."""
import asyncio
import gc
import os
import re
import shutil
import sys
import threading
import time
import weakref

import pytest

from conftest import run_python, sync_consumer_threads, wait_until
from zelto import _testing as probes
from zelto.scribalt import scribalt
from zelto.utils.ductwell.ductwell import AsyncDispatcher, AsyncQueue, SyncDispatcher

SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))
CLOSED = -1
DEV_FULL_ERROR = "[Errno 28] No space left on device: '/dev/full'"


def records_in(path):
    """The numbers of the "record N" lines of a log file, in file order."""
    with open(path) as log:
        return [int(found.group(1)) for found in map(re.compile(r"record (\d+)$").search, log) if found]


pytestmark = pytest.mark.usefixtures("quiet_bridge_logger")


# ---------------------------------------------------------------------------
# File sinks that cannot write
#
# A sink on /dev/full fails as it hands each record to the operating system.
# The level method then raises OSError, once every other sink has the record.

RECORDS = 2000


@pytest.mark.parametrize("failing_first", [True, False], ids=["failing sink first", "failing sink last"])
def test_a_sink_that_cannot_write_raises_after_the_other_sinks_have_the_record(tmp_path, monkeypatch, failing_first):
    kept = tmp_path / "kept.log"
    handlers = [scribalt.FileHandler("/dev/full"), scribalt.FileHandler(str(kept))]
    logger = scribalt.Logger("full", handlers=handlers if failing_first else handlers[::-1])
    failures = []
    for i in range(RECORDS):
        try:
            logger.info(f"record {i}")
        except OSError as error:
            failures.append(str(error))
    # The records the failing sink kept are lost at the logger's end, which
    # says so where it can.
    ends = []
    monkeypatch.setattr(sys, "unraisablehook", ends.append)
    monkeypatch.setattr(sys, "excepthook", lambda *_: None)
    del logger

    assert failures and set(failures) == {DEV_FULL_ERROR}
    assert [str(end.exc_value) for end in ends] == [DEV_FULL_ERROR]
    assert records_in(kept) == list(range(RECORDS))


def test_standard_logging_reports_a_failing_sink_through_handle_error_and_the_other_sinks_keep_every_record(
        tmp_path):
    # PyLogHandler.emit passes the error to logging.Handler.handleError, as
    # every logging handler does; the code that logged goes on.
    kept = tmp_path / "kept.log"
    result = run_python(f"""
        import logging, sys
        from zelto.scribalt import scribalt

        scribalt.Logger("bridge", handlers=[scribalt.FileHandler("/dev/full"), scribalt.FileHandler({str(kept)!r})],
                        set_default=True)
        failures = set()
        logging.getLogger().handlers[0].handleError = lambda record: failures.add(str(sys.exc_info()[1]))
        for i in range({RECORDS}):
            logging.warning("record %d", i)
        print(failures)
    """)
    assert result.stdout == f"{{{DEV_FULL_ERROR!r}}}\n", result.stderr
    assert records_in(kept) == list(range(RECORDS))


def test_a_file_whose_directory_is_removed_takes_its_records_silently_and_a_rotating_one_recreates_it(tmp_path):
    # The open file outlives its name: writes still succeed (into a file
    # nobody can open any more), so its records are lost without an error.
    # A rotating file reopens its name at the next rotation, which creates
    # the directory again.
    gone, kept = tmp_path / "gone", tmp_path / "kept.log"
    gone.mkdir()
    logger = scribalt.Logger("removed", handlers=[
        scribalt.FileHandler(str(gone / "plain.log")),
        scribalt.RotatingFileHandler(str(gone / "rotating.log"), max_size=4096, max_files=3),
        scribalt.FileHandler(str(kept)),
    ])
    logger.info("record 0")
    shutil.rmtree(gone)
    for i in range(1, RECORDS):
        logger.info(f"record {i}")
    del logger

    assert records_in(kept) == list(range(RECORDS))
    assert sorted(os.listdir(gone)) == ["rotating.1.log", "rotating.2.log", "rotating.3.log", "rotating.log"]
    assert records_in(gone / "rotating.log")[-1] == RECORDS - 1


@pytest.mark.parametrize("handler", [scribalt.FileHandler, scribalt.RotatingFileHandler])
def test_a_file_that_cannot_be_opened_fails_the_logger_construction_as_open_would(handler):
    with pytest.raises(NotADirectoryError) as raised:
        scribalt.Logger("unreachable", handlers=[handler("/dev/null/unreachable.log")])
    assert str(raised.value) == "[Errno 20] Not a directory: '/dev/null/unreachable.log'"


def test_a_rotating_file_under_logging_from_several_threads_loses_no_record_across_rotations(tmp_path):
    threads, per_thread = 4, 2500 if SANITIZED else 5000
    base = tmp_path / "rotating.log"
    # Small files and room for all of them: no rotation deletes one.
    logger = scribalt.Logger("rotating", handlers=[
        scribalt.RotatingFileHandler(str(base), pattern="%v", max_size=16384, max_files=1000)])
    start = threading.Barrier(threads)

    def log(thread):
        start.wait()
        for i in range(per_thread):
            logger.info(f"thread {thread} record {i}")

    workers = [threading.Thread(target=log, args=(thread,)) for thread in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    del logger

    # Oldest first: rotating.N.log ... rotating.1.log, then rotating.log.
    rotated = sorted(tmp_path.glob("rotating.*.log"), key=lambda path: -int(path.suffixes[0][1:]))
    assert len(rotated) > 10, "the test never rotated much"
    lines = [line for path in rotated + [base] for line in path.read_text().splitlines()]
    seen = {thread: [] for thread in range(threads)}
    for line in lines:
        found = re.fullmatch(r"thread (\d+) record (\d+)", line)
        assert found, f"a torn or foreign line: {line!r}"
        seen[int(found.group(1))].append(int(found.group(2)))
    assert all(records == list(range(per_thread)) for records in seen.values())


# ---------------------------------------------------------------------------
# close() racing a producer at full speed: the variable-size queues (the
# fixed-size ones are raced in the dispatchers' own tests). Nothing arrives
# after close() returns, nothing arrives corrupt or out of order, and the
# producer is refused from then on.

RACE_ROUNDS = 30 if SANITIZED else 150


@pytest.mark.parametrize("nonblocking", [True, False], ids=["try_pop_var", "pop_var"])
def test_sync_close_racing_a_variable_size_producer(nonblocking):
    for _ in range(RACE_ROUNDS):
        verifier = probes.verifier(max_size=300)
        dispatcher = SyncDispatcher(verifier, capacity=1024, variable_size=True, nonblocking=nonblocking,
                                    detach=False)
        dispatcher.setup()
        producer = probes.start_producer(dispatcher, max_size=300, retry_full=False)
        assert wait_until(lambda: verifier.received > 0)
        dispatcher.close()
        delivered = verifier.received
        attempted = producer.attempted
        assert wait_until(lambda: producer.attempted > attempted + 10)
        producer.stop()
        assert verifier.received == delivered
        assert verifier.tally["corrupt"] == verifier.tally["out_of_order"] == 0
        assert producer.refusals.get(CLOSED, 0) > 0


def test_async_close_racing_a_variable_size_producer():
    async def one_round():
        verifier = probes.verifier(max_size=300, awaitable=True)
        dispatcher = AsyncDispatcher(verifier, capacity=1024, variable_size=True)
        dispatcher.setup()
        producer = probes.start_producer(dispatcher, max_size=300, retry_full=False)
        while verifier.received == 0:
            await asyncio.sleep(0.001)
        dispatcher.close()
        delivered = verifier.received
        attempted = producer.attempted
        while producer.attempted < attempted + 10:
            await asyncio.sleep(0.001)  # the reader's cancellation runs meanwhile
        producer.stop()
        assert verifier.received == delivered
        assert verifier.tally["corrupt"] == verifier.tally["out_of_order"] == 0
        assert producer.refusals.get(CLOSED, 0) > 0

    async def main():
        for _ in range(RACE_ROUNDS):
            await one_round()

    asyncio.run(main())


# ---------------------------------------------------------------------------
# A SyncDispatcher destroyed, or collected in a cycle, while its consumer
# delivers a backlog: the consumer stops, lets go of the callback, and its
# thread ends.

def collected(reference):
    gc.collect()
    return reference() is None


class Owner:
    """Holds a running dispatcher whose callback is its own bound method."""

    def __init__(self, **options):
        self.received = 0
        self.dispatcher = SyncDispatcher(self.on_message, capacity=256, **options)
        self.dispatcher.setup()

    def on_message(self, message):
        self.received += 1
        time.sleep(0.00005)  # a backlog builds up


@pytest.mark.parametrize("ending", ["destruction", "collected cycle"])
@pytest.mark.parametrize("detach", [True, False], ids=["detached", "joinable"])
@pytest.mark.parametrize("nonblocking", [True, False], ids=["try_pop", "pop"])
def test_a_sync_dispatcher_going_away_mid_delivery_stops_its_consumer(ending, detach, nonblocking):
    threads_before = sync_consumer_threads()
    for _ in range(3 if SANITIZED else 10):
        owner = Owner(detach=detach, nonblocking=nonblocking)
        producer = probes.start_producer(owner.dispatcher, retry_full=False)
        assert wait_until(lambda: owner.received > 50)
        producer.stop()
        del producer  # it held the dispatcher too
        owner_gone = weakref.ref(owner)
        if ending == "destruction":
            dispatcher = owner.dispatcher
            del owner.dispatcher, owner  # the owner lives on in the consumer's callback
            del dispatcher
        else:
            # While a callback runs, its frame holds the owner: the cycle is
            # garbage only between two calls.
            del owner
        assert wait_until(lambda: collected(owner_gone), timeout=10), "the consumer kept its callback"
    assert wait_until(lambda: sync_consumer_threads() <= threads_before), "a consumer thread is still running"


# ---------------------------------------------------------------------------
# asyncio callbacks: KeyboardInterrupt, and cancellation in the middle of a
# call. (A SyncDispatcher reports both kinds of error from its consumer
# thread: see its own tests.)

def keyboard_interrupt(message):
    raise KeyboardInterrupt(message)


async def start_async_dispatcher(callback, count):
    dispatcher = AsyncDispatcher(callback)
    dispatcher.setup()
    return dispatcher, probes.start_producer(dispatcher, count=count)


async def start_async_queue(callback, count):
    queue = AsyncQueue()
    queue.start_dispatcher(callback)
    for i in range(count):
        await queue.push_obj(i.to_bytes(4, "little"))
    return queue, None


STARTS = [start_async_dispatcher, start_async_queue]
STARTS_IDS = ["AsyncDispatcher", "AsyncQueue"]


@pytest.mark.parametrize("start", STARTS, ids=STARTS_IDS)
def test_keyboard_interrupt_in_an_asyncio_callback_ends_the_task_and_leaves_the_loop(start):
    # As from any task: the task ends with it, and it propagates out of the
    # event loop to asyncio.run()'s caller.
    tasks = []

    async def main():
        owner, producer = await start(keyboard_interrupt, 3)
        tasks.extend(task for task in asyncio.all_tasks() if task is not asyncio.current_task())
        await asyncio.sleep(30)

    with pytest.raises(KeyboardInterrupt):
        asyncio.run(main())
    [task] = tasks
    assert task.done() and isinstance(task.exception(), KeyboardInterrupt)


@pytest.mark.parametrize("start", STARTS, ids=STARTS_IDS)
def test_a_task_cancelled_in_the_middle_of_a_callback_ends_and_the_rest_is_accounted_for(start):
    count = 50
    received, cancelled = [], []
    hold = asyncio.Event()  # the fifth call waits on it until cancelled

    async def callback(message):
        received.append(message)
        if len(received) == 5:
            try:
                await hold.wait()
            except asyncio.CancelledError:
                cancelled.append(message)
                raise

    async def main():
        owner, producer = await start(callback, count)
        [task] = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        while len(received) < 5:
            await asyncio.sleep(0.001)
        if producer is not None:
            # Every message stored before the reader ends: a producer still
            # pushing then (a loaded machine) would have the rest refused.
            assert await asyncio.to_thread(producer.join, 60)
        task.cancel()
        await asyncio.wait([task])
        assert task.cancelled() and cancelled == [received[4]]

        if isinstance(owner, AsyncDispatcher):
            # The reader's end is the dispatcher's: what it left is counted.
            with pytest.raises(RuntimeError, match="the dispatcher is closed"):
                owner.setup()
            owner.close()
            assert len(received) + owner.dropped == producer.stored == count
            return
        # The message being delivered is gone; the rest are still queued.
        owner.start_dispatcher(callback)
        deadline = time.monotonic() + 20
        while len(received) < count and time.monotonic() < deadline:
            await asyncio.sleep(0.001)
        await owner.shutdown()
        assert len(received) == len(set(received)) == count

    asyncio.run(main())
