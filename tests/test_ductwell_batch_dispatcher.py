"""BatchDispatcher: messages from native producer threads (zelto._testing) to a
coroutine callback on an asyncio event loop, a list at a time, with wake-ups
sent only when the reader waits."""
import asyncio
import copy
import gc
import os
import pickle
import random
import socket
import sys
import threading
import time
import weakref

import pytest

from conftest import run_python, wait_until
from zelto import _testing
from zelto.spsc_queue.spsc_queue import SPSCQueue
from zelto.utils.ductwell.ductwell import BatchDispatcher

SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))
MANY = 200_000 if SANITIZED else 1_000_000
FULL, CLOSED, WRONG_FAMILY, NO_QUEUE = 0, -1, -3, -4
DEALLOC = "zelto.utils.ductwell.ductwell.BatchDispatcher.__dealloc__"

pytestmark = pytest.mark.usefixtures("quiet_bridge_logger")


def fields(dispatcher):
    """queue, callback, sock and task: what the dispatcher reports to the collector."""
    return dict(zip(("queue", "callback", "sock", "task"), gc.get_referents(dispatcher)[-4:]))


async def until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.001)


async def ignore(batch):
    pass


class Batches:
    """A callback that checks every message of every batch with a verifier."""

    def __init__(self, verifier=None, **verifier_options):
        self.verifier = verifier or _testing.verifier(**verifier_options)
        self.sizes = []
        self.types = set()

    async def __call__(self, batch):
        self.types.add(type(batch))
        self.sizes.append(len(batch))
        for message in batch:
            self.types.add(type(message))
            self.verifier(message)

    @property
    def received(self):
        return self.verifier.received


def collecting_exception_handler(loop):
    reports = []
    loop.set_exception_handler(lambda loop, context: reports.append(context))
    return reports


# -- Interface ----------------------------------------------------------------

def test_documentation_and_options():
    assert BatchDispatcher.__doc__ == (
        "BatchDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False, "
        "bool zerocopy=False, bool variable_size=False, size_t max_batch=1024)")
    assert BatchDispatcher.setup.__doc__ == "BatchDispatcher.setup(self, str host='127.0.0.1', int recvbuf=0) -> None"
    assert BatchDispatcher.close.__doc__ == "BatchDispatcher.close(self) -> None"

    dispatcher = BatchDispatcher(ignore, 64, 32, overwrite=[1], zerocopy="yes", variable_size=True, max_batch=7)
    queue = fields(dispatcher)["queue"]
    assert type(queue) is SPSCQueue
    assert (queue.capacity, queue.slot_size, queue.overwrite, queue.zerocopy) == (64, 32, True, True)
    assert fields(dispatcher)["callback"] is ignore
    defaults = fields(BatchDispatcher(ignore))["queue"]
    assert (defaults.capacity, defaults.slot_size, defaults.overwrite, defaults.zerocopy) == (16384, 2048, False, False)


def test_repr_shows_options_and_each_state():
    assert repr(BatchDispatcher.__new__(BatchDispatcher)) == "<BatchDispatcher uninitialized>"

    async def failing(batch):
        raise ValueError("callback failed")

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
        dispatcher = BatchDispatcher(failing, 64, 32, zerocopy=True, max_batch=9)
        states = [repr(dispatcher)]
        dispatcher.setup()
        states.append(repr(dispatcher).split()[1])
        assert _testing.start_producer(dispatcher, 1).join(10)
        with pytest.raises(ValueError):
            await asyncio.wait_for(fields(dispatcher)["task"], 10)
        states.append(repr(dispatcher).split()[1])  # the reader's end is the dispatcher's
        dispatcher.close()
        states.append(repr(dispatcher).split()[1])
        return states

    assert asyncio.run(main()) == [
        "<BatchDispatcher new capacity=64 slot_size=32 overwrite=False zerocopy=True variable_size=False "
        "max_batch=9>", "running", "closed", "closed"]


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, r"__init__\(\) takes at least 1 positional argument \(0 given\)"),
    ((ignore, 1, 2, 3, 4, 5, 6, 7), {}, TypeError, r"takes at most 7 positional arguments \(8 given\)"),
    ((ignore,), {"max_batch": 0}, ValueError, "max_batch must be at least 1"),
    ((ignore,), {"max_batch": -1}, OverflowError, "can't convert negative value to size_t"),
    ((ignore,), {"max_batch": 2**63}, OverflowError, "max_batch is too large"),
    ((ignore,), {"capacity": -1}, OverflowError, "can't convert negative value to size_t"),
    ((ignore,), {"slot_size": 0}, ValueError, "slot_size must be at least 1"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        BatchDispatcher(*args, **kwargs)


def test_dispatchers_cannot_be_pickled_or_copied():
    dispatcher = BatchDispatcher(ignore)
    for attempt in (pickle.dumps, copy.copy, lambda d: d.__setstate__(None)):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            attempt(dispatcher)


# -- Delivery -------------------------------------------------------------------

@pytest.mark.parametrize("variable_size", [False, True], ids=["fixed", "variable"])
def test_a_million_messages_arrive_complete_in_order_and_in_bounded_batches(variable_size):
    async def main():
        finished = asyncio.get_running_loop().create_future()
        verifier = _testing.verifier(max_size=100, expect=MANY, on_complete=lambda: finished.set_result(None))
        callback = Batches(verifier)
        dispatcher = BatchDispatcher(callback, capacity=4096, slot_size=128, variable_size=variable_size,
                                     max_batch=300)
        dispatcher.setup()
        producer = _testing.start_producer(dispatcher, MANY, max_size=100)
        await asyncio.wait_for(finished, 300)
        dispatcher.close()
        assert producer.join(10)
        return verifier.tally, producer.stored, producer.refusals, callback

    tally, stored, refusals, callback = asyncio.run(main())
    assert tally == {"received": MANY, "corrupt": 0, "out_of_order": 0, "missing": 0, "last": MANY - 1}
    assert (stored, refusals) == (MANY, {})
    assert callback.types == {list, bytes}
    assert max(callback.sizes) == 300 and min(callback.sizes) >= 1
    assert len(callback.sizes) < MANY // 10  # batches, not messages


def test_one_batch_holds_everything_queued_and_the_next_waits_for_the_callback():
    batches = []
    gate = None

    async def callback(batch):
        batches.append(batch)
        await gate.wait()

    async def main():
        nonlocal gate
        gate = asyncio.Event()
        dispatcher = BatchDispatcher(callback, capacity=64, slot_size=64, max_batch=10)
        assert _testing.start_producer(dispatcher, 25).join(10)  # queued before the reader starts
        dispatcher.setup()
        await until(lambda: len(batches) == 1)
        assert _testing.start_producer(dispatcher, 5).join(10)
        await asyncio.sleep(0.02)
        assert len(batches) == 1  # the callback has not returned yet
        gate.set()
        await until(lambda: sum(map(len, batches)) == 30)
        dispatcher.close()

    asyncio.run(main())
    assert [len(batch) for batch in batches] == [10, 10, 10]
    verifier = _testing.verifier()
    for message in [message for batch in batches for message in batch][:25]:
        verifier(message)
    assert verifier.tally == {"received": 25, "corrupt": 0, "out_of_order": 0, "missing": 0, "last": 24}


def test_other_tasks_run_while_a_callback_that_never_waits_is_kept_busy():
    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0)
                ticks += 1

        callback = Batches()
        dispatcher = BatchDispatcher(callback, capacity=1024, slot_size=64, max_batch=64)
        dispatcher.setup()
        producer = _testing.start_producer(dispatcher)  # never lets the queue run dry for long
        await until(lambda: callback.received > 0)
        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0.3)
        ticking.cancel()
        dispatcher.close()
        producer.stop()
        return ticks, callback.received

    ticks, received = asyncio.run(main())
    assert ticks >= 5 and received > 10_000


def test_pushes_send_no_wake_up_while_the_reader_works():
    """Only a waiting reader is woken: a thousand pushes during a callback leave
    no datagram behind, where each push of an AsyncDispatcher sends one."""
    in_callback = None
    release = None

    async def hold(batch):
        in_callback.set()
        await release.wait()

    async def main():
        nonlocal in_callback, release
        in_callback, release = asyncio.Event(), asyncio.Event()
        dispatcher = BatchDispatcher(hold, capacity=2048, slot_size=64)
        dispatcher.setup()
        await asyncio.sleep(0.01)  # the reader waits
        assert _testing.start_producer(dispatcher, 1).join(10)
        await asyncio.wait_for(in_callback.wait(), 10)
        sock = fields(dispatcher)["sock"]
        with pytest.raises(BlockingIOError):
            sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)  # the one wake-up was taken
        producer = _testing.start_producer(dispatcher, 1000)
        assert producer.join(10) and producer.stored == 1000
        with pytest.raises(BlockingIOError):
            sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        release.set()
        dispatcher.close()

    asyncio.run(main())


def test_the_family_is_fixed_at_construction():
    """A push of the other family is refused from the start, never stored for a
    reader that could not pop it."""
    for variable_size, wrong_entry in ((False, "push_var_and_wake"), (True, "push_and_wake")):
        dispatcher = BatchDispatcher(ignore, capacity=8, slot_size=64, variable_size=variable_size)
        producer = _testing.start_producer(dispatcher, 3, entry=wrong_entry)
        assert producer.join(10) and producer.refusals == {WRONG_FAMILY: 3}


def test_a_full_queue_refuses_and_only_refused_messages_are_lost():
    attempts = 20_000

    async def main():
        callback = Batches()
        dispatcher = BatchDispatcher(callback, capacity=8, slot_size=64)
        dispatcher.setup()
        producer = _testing.start_producer(dispatcher, attempts, retry_full=False)
        await until(lambda: producer.join(0))
        await until(lambda: callback.received == producer.stored)
        await asyncio.sleep(0.01)
        dispatcher.close()
        return callback.verifier.tally, producer.stored, producer.refusals

    tally, stored, refusals = asyncio.run(main())
    assert 0 < stored < attempts and refusals == {FULL: attempts - stored}
    assert (tally["received"], tally["corrupt"], tally["out_of_order"]) == (stored, 0, 0)


def test_bursts_with_pauses_and_slow_callbacks_lose_no_wake_up():
    """Producer bursts of random length with random pauses between them, a
    callback that sometimes takes its time: every burst arrives whole, and
    none waits for a later push to be woken."""
    rng = random.Random(17)
    bursts = 60 if SANITIZED else 200

    async def main():
        current = Batches()

        async def callback(batch):
            await current(batch)
            if rng.random() < 0.3:
                await asyncio.sleep(rng.random() * 0.002)

        dispatcher = BatchDispatcher(callback, capacity=256, slot_size=64, max_batch=rng.choice([1, 7, 64]))
        dispatcher.setup()
        for _ in range(bursts):
            current = Batches()
            size = rng.choice([1, 1, 2, 5, 50, 500])
            producer = _testing.start_producer(dispatcher, size)
            await until(lambda: current.received == size, timeout=10)  # nothing else would wake the reader
            assert producer.join(10)
            tally = current.verifier.tally
            assert (tally["corrupt"], tally["out_of_order"], tally["missing"]) == (0, 0, 0)
            await asyncio.sleep(rng.random() * 0.003)
        dispatcher.close()

    asyncio.run(main())


# -- A reader that ends ---------------------------------------------------------

def raising(batch):
    async def fail():
        raise ValueError("callback failed")
    return fail()


def not_awaitable(batch):
    return None


@pytest.mark.parametrize("callback, error", [(raising, ValueError), (not_awaitable, TypeError)],
                         ids=["raising", "not-awaitable"])
def test_a_failing_callback_closes_the_queue_and_is_reported_at_once(callback, error):
    async def main():
        reports = collecting_exception_handler(asyncio.get_running_loop())
        dispatcher = BatchDispatcher(callback, capacity=64, slot_size=64)
        dispatcher.setup()
        task = fields(dispatcher)["task"]
        assert _testing.start_producer(dispatcher, 3).join(10)
        with pytest.raises(error):
            await asyncio.wait_for(task, 10)
        [report] = reports  # reported once, through the handler, at once
        assert isinstance(report["exception"], error) and report["dispatcher"] is dispatcher
        assert "the dispatcher is closed and refuses pushes" in report["message"]
        later = _testing.start_producer(dispatcher, 4)
        assert later.join(10) and later.refusals == {CLOSED: 4}
        with pytest.raises(RuntimeError, match=r"BatchDispatcher.setup\(\): the dispatcher is closed"):
            dispatcher.setup()
        dispatcher.close()
        assert fields(dispatcher)["sock"] is None

    asyncio.run(main())


def test_keyboard_interrupt_in_the_callback_ends_asyncio_run_with_the_queue_closed():
    result = run_python("""
        import asyncio
        from zelto import _testing
        from zelto.utils.ductwell.ductwell import BatchDispatcher

        async def interrupt(batch):
            raise KeyboardInterrupt

        dispatcher = BatchDispatcher(interrupt)

        async def main():
            dispatcher.setup()
            _testing.start_producer(dispatcher, 1).join(10)
            await asyncio.sleep(10)

        try:
            asyncio.run(main())
        except KeyboardInterrupt:
            print("interrupted")
        later = _testing.start_producer(dispatcher, 2)
        later.join(10)
        print(later.refusals)
    """)
    assert result.stdout.split("\n")[:2] == ["interrupted", "{-1: 2}"]


def test_a_reader_cancelled_with_its_loop_closes_the_queue():
    dispatcher = BatchDispatcher(ignore)

    async def start():
        dispatcher.setup()
        await asyncio.sleep(0.01)

    asyncio.run(start())  # cancels the reader on its way out
    producer = _testing.start_producer(dispatcher, 2)
    assert producer.join(10) and producer.refusals == {CLOSED: 2}
    sock = fields(dispatcher)["sock"]
    assert dispatcher.close() is None and sock.fileno() == -1


# -- Once only --------------------------------------------------------------------

def test_init_and_setup_run_once_and_nothing_runs_after_close():
    async def main():
        dispatcher = BatchDispatcher(ignore)
        queue = fields(dispatcher)["queue"]
        with pytest.raises(RuntimeError, match="initialised already"):
            dispatcher.__init__(ignore)
        assert fields(dispatcher)["queue"] is queue
        dispatcher.setup()
        task = fields(dispatcher)["task"]
        with pytest.raises(RuntimeError, match="set up already"):
            dispatcher.setup()
        assert fields(dispatcher)["task"] is task
        dispatcher.close()
        with pytest.raises(RuntimeError, match=r"BatchDispatcher.setup\(\): the dispatcher is closed"):
            dispatcher.setup()
        with pytest.raises(RuntimeError, match="initialised already"):
            dispatcher.__init__(ignore)
        closed_early = BatchDispatcher.__new__(BatchDispatcher)
        closed_early.close()
        with pytest.raises(RuntimeError, match="BatchDispatcher is closed"):
            closed_early.__init__(ignore)

    asyncio.run(main())


def test_reinit_racing_a_full_speed_producer_frees_nothing():
    dispatcher = BatchDispatcher(ignore, capacity=64, slot_size=64)
    queue = fields(dispatcher)["queue"]
    producer = _testing.start_producer(dispatcher, retry_full=False)
    assert wait_until(lambda: producer.attempted > 0)
    for _ in range(200):
        with pytest.raises(RuntimeError):
            dispatcher.__init__(ignore, capacity=8)
    producer.stop()
    assert fields(dispatcher)["queue"] is queue
    assert producer.stored == 64 and set(producer.refusals) == {FULL}  # nobody reads: it filled up


def test_setup_failures_leave_no_socket():
    dispatcher = BatchDispatcher(ignore)
    with pytest.raises(RuntimeError, match="no running event loop"):
        dispatcher.setup()
    assert fields(dispatcher)["sock"] is None

    async def bad_host():
        with pytest.raises(OSError):
            dispatcher.setup(host="256.1.1.1")
        assert fields(dispatcher)["sock"] is None and fields(dispatcher)["task"] is None
        with pytest.raises(TypeError, match=r"Argument 'host' has incorrect type \(expected str, got int\)"):
            dispatcher.setup(host=5)
        dispatcher.setup()  # and then it works
        dispatcher.close()

    asyncio.run(bad_host())


def test_an_instance_without_a_queue_refuses():
    dispatcher = BatchDispatcher.__new__(BatchDispatcher)

    async def main():
        with pytest.raises(RuntimeError, match="has no queue"):
            dispatcher.setup()

    asyncio.run(main())
    for entry in ("push_and_wake", "push_var_and_wake"):
        producer = _testing.start_producer(dispatcher, 3, entry=entry)
        assert producer.join(10) and producer.refusals == {NO_QUEUE: 3}
    assert dispatcher.close() is None


def test_a_forked_child_refuses_pushes_and_setup():
    result = run_python("""
        import asyncio, os
        from zelto import _testing
        from zelto.utils.ductwell.ductwell import BatchDispatcher

        async def ignore(batch):
            pass

        async def main():
            dispatcher = BatchDispatcher(ignore)
            dispatcher.setup()
            await asyncio.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                producer = _testing.start_producer(dispatcher, 3)
                producer.join(10)
                try:
                    dispatcher.setup()
                    setup = "accepted"
                except RuntimeError as error:
                    setup = str(error)
                print(producer.refusals, setup, flush=True)
                os._exit(0)
            os.waitpid(pid, 0)
            producer = _testing.start_producer(dispatcher, 3)
            producer.join(10)
            print(producer.stored, flush=True)
            dispatcher.close()

        asyncio.run(main())
    """)
    assert result.stdout.split("\n")[:2] == [
        "{-1: 3} BatchDispatcher.setup(): the dispatcher was made in the parent process and is closed in this child of fork(); make a new BatchDispatcher here", "3"]


# -- Closing --------------------------------------------------------------------

def test_close_on_the_loop_thread_cancels_the_reader_and_closes_the_socket_at_once():
    async def main():
        loop = asyncio.get_running_loop()
        dispatcher = BatchDispatcher(ignore)
        dispatcher.setup()
        task, sock = fields(dispatcher)["task"], fields(dispatcher)["sock"]
        await asyncio.sleep(0.01)  # the reader waits in sock_recv
        number = sock.fileno()
        assert loop._selector.get_key(number)
        assert dispatcher.close() is None
        assert sock.fileno() == -1 and (fields(dispatcher)["task"], fields(dispatcher)["sock"]) == (None, None)
        with pytest.raises(KeyError):
            loop._selector.get_key(number)  # forgotten before it closed
        await asyncio.wait([task], timeout=10)
        assert task.cancelled()
        producer = _testing.start_producer(dispatcher, 2)
        assert producer.join(10) and producer.refusals == {CLOSED: 2}
        assert dispatcher.close() is None

    asyncio.run(main())


def test_close_from_the_callback_lets_it_finish():
    finished = []

    async def main():
        dispatcher = None

        async def callback(batch):
            dispatcher.close()
            await asyncio.sleep(0.01)  # not cancelled
            finished.append(len(batch))

        dispatcher = BatchDispatcher(callback)
        dispatcher.setup()
        task = fields(dispatcher)["task"]
        assert _testing.start_producer(dispatcher, 1).join(10)
        await asyncio.wait_for(task, 10)
        assert task.result() is None

    asyncio.run(main())
    assert finished == [1]


@pytest.mark.parametrize("busy", [False, True], ids=["idle", "delivering"])
def test_close_from_another_thread(busy):
    async def main():
        callback = Batches()
        dispatcher = BatchDispatcher(callback, capacity=64, slot_size=64)
        dispatcher.setup()
        task, sock = fields(dispatcher)["task"], fields(dispatcher)["sock"]
        producer = _testing.start_producer(dispatcher, retry_full=False) if busy else None
        await asyncio.sleep(0.02)
        closer = threading.Thread(target=dispatcher.close)
        closer.start()
        await asyncio.get_running_loop().run_in_executor(None, closer.join)
        delivered = callback.received
        await asyncio.wait([task], timeout=10)
        assert task.done() and sock.fileno() == -1
        await asyncio.sleep(0.01)
        assert callback.received <= delivered + 64  # at most the batch taken before close()
        if producer:
            producer.stop()
            assert producer.refusals.get(CLOSED, 0) > 0
        tally = callback.verifier.tally
        assert tally["corrupt"] == tally["out_of_order"] == 0

    asyncio.run(main())


def test_close_with_the_loop_closed_closes_everything_here():
    loop = asyncio.new_event_loop()
    dispatcher = BatchDispatcher(ignore)

    async def start():
        dispatcher.setup()
        await asyncio.sleep(0.01)

    loop.run_until_complete(start())
    task, sock = fields(dispatcher)["task"], fields(dispatcher)["sock"]
    loop.close()
    assert dispatcher.close() is None
    assert sock.fileno() == -1 and fields(dispatcher)["task"] is None
    task._log_destroy_pending = False  # it stays pending: its loop is gone


def test_close_racing_bursts_and_slow_callbacks():
    """A close from another thread at a random moment, while a producer pushes
    in bursts and callbacks take random time: the reader ends, the producer
    is refused from then on, and what arrived is intact and in order."""
    rng = random.Random(5)

    async def one_round():
        callback = Batches()

        async def slow(batch):
            await callback(batch)
            await asyncio.sleep(rng.random() * 0.001)

        dispatcher = BatchDispatcher(slow, capacity=128, slot_size=64, max_batch=rng.choice([1, 16, 1024]))
        dispatcher.setup()
        task = fields(dispatcher)["task"]
        producer = _testing.start_producer(dispatcher, interval=rng.choice([0.0, 0.00005]), retry_full=False)
        await asyncio.sleep(rng.random() * 0.01)
        closer = threading.Thread(target=dispatcher.close)
        closer.start()
        await asyncio.get_running_loop().run_in_executor(None, closer.join)
        await asyncio.wait([task], timeout=10)
        assert task.done()
        producer.stop()
        if producer.attempted > producer.stored:
            assert set(producer.refusals) <= {FULL, CLOSED}
        tally = callback.verifier.tally
        assert (tally["corrupt"], tally["out_of_order"]) == (0, 0)
        assert callback.received <= producer.stored

    async def main():
        for _ in range(20 if SANITIZED else 60):
            await one_round()

    asyncio.run(main())


# -- Destruction, garbage collection, native callers ------------------------------

class Recording(BatchDispatcher):
    closes = []

    def close(self):
        type(self).closes.append(self)
        super().close()


def test_destruction_closes_through_an_overriding_close():
    Recording.closes.clear()

    async def main():
        dispatcher = Recording(ignore)
        dispatcher.setup()
        sock = fields(dispatcher)["sock"]
        producer = _testing.start_producer(dispatcher, retry_full=False)
        await asyncio.sleep(0.01)
        del dispatcher  # the producer still holds it
        producer.stop()
        del producer
        gc.collect()
        return sock

    sock = asyncio.run(main())
    assert len(Recording.closes) == 1 and sock.fileno() == -1
    Recording.closes.clear()


def test_a_cycle_through_the_callback_is_collected():
    Recording.closes.clear()

    class Holder:
        async def __call__(self, batch):
            pass

    callback = Holder()
    callback.dispatcher = Recording(callback)
    alive = weakref.ref(callback.dispatcher)
    del callback
    gc.collect()
    assert alive() is None and len(Recording.closes) == 1
    Recording.closes.clear()


def test_the_native_setup_entry_calls_an_override_and_push_fn_drives_it():
    calls = []

    class Overriding(BatchDispatcher):
        def setup(self, *args):
            calls.append(args)

    dispatcher = Overriding(Batches())
    _testing.call_setup(dispatcher, host="localhost", recvbuf=1024)
    assert calls == [("localhost", 1024)] and fields(dispatcher)["task"] is None

    async def skipping():
        _testing.call_setup(dispatcher, skip_override=True)
        producer = _testing.start_producer(dispatcher, 100)
        await until(lambda: fields(dispatcher)["callback"].received == 100)
        assert producer.join(10)
        dispatcher.close()

    asyncio.run(skipping())
    assert calls == [("localhost", 1024)]
