"""AsyncDispatcher: messages from native producer threads (zelto._testing) to
a coroutine callback on an asyncio event loop."""
import asyncio
import copy
import gc
import os
import pickle
import socket
import sys
import threading
import time
import weakref

import pytest

from zelto import _testing
from zelto.spsc_queue.spsc_queue import SPSCQueue
from zelto.utils.ductwell.ductwell import AsyncDispatcher

SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))
MANY = 200_000 if SANITIZED else 1_000_000
FULL, CLOSED, WRONG_FAMILY, NO_QUEUE = 0, -1, -3, -4
DEALLOC = "zelto.utils.ductwell.ductwell.AsyncDispatcher.__dealloc__"
REFUSED_PICKLING = "no default __reduce__ due to non-trivial __cinit__"

real_sleep = asyncio.sleep  # tests that patch asyncio.sleep still wait with this


pytestmark = pytest.mark.usefixtures("quiet_bridge_logger")


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def fields(dispatcher):
    """queue, callback, sock and task: what the dispatcher reports to the collector."""
    return dict(zip(("queue", "callback", "sock", "task"), gc.get_referents(dispatcher)[-4:]))


async def until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        await real_sleep(0.001)


async def ignore(message):
    pass


def run_in_loop(function):
    """Runs function() inside a running event loop, for setup()."""
    async def main():
        return function()
    return asyncio.run(main())


# -- Interface ----------------------------------------------------------------

def test_documentation_and_names():
    assert AsyncDispatcher.__doc__ == (
        "AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False, "
        "bool zerocopy=False, bool variable_size=False)")
    assert AsyncDispatcher.setup.__doc__ == \
        "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"
    assert AsyncDispatcher.close.__doc__ == "AsyncDispatcher.close(self) -> None"
    for attribute, name in [("_AsyncDispatcher__reader", "__reader"), ("_AsyncDispatcher__reader_var", "__reader_var")]:
        method = getattr(AsyncDispatcher, attribute)
        assert (method.__name__, method.__qualname__) == (name, f"AsyncDispatcher.{name}")
        assert method.__doc__ == f"AsyncDispatcher.{name}(self, loop, sock)"
        assert asyncio.iscoroutinefunction(method)
        assert asyncio.iscoroutinefunction(getattr(AsyncDispatcher(ignore), attribute))


def test_construction_makes_the_queue():
    dispatcher = AsyncDispatcher(ignore, 64, 32, overwrite=[1], zerocopy="yes", variable_size=True)
    queue = fields(dispatcher)["queue"]
    assert type(queue) is SPSCQueue
    assert (queue.capacity, queue.slot_size, queue.overwrite, queue.zerocopy) == (64, 32, True, True)
    assert not queue.variable_size and not queue.block_on_full  # neither is passed on
    assert fields(dispatcher)["callback"] is ignore
    assert (fields(dispatcher)["sock"], fields(dispatcher)["task"]) == (None, None)

    defaults = fields(AsyncDispatcher(callback=ignore))["queue"]
    assert (defaults.capacity, defaults.slot_size, defaults.overwrite, defaults.zerocopy) == (16384, 2048, False, False)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, r"__init__\(\) takes at least 1 positional argument \(0 given\)"),
    ((ignore, 1, 2, 3, 4, 5, 6), {}, TypeError, r"takes at most 6 positional arguments \(7 given\)"),
    ((ignore,), {"capacity": -1}, OverflowError, "can't convert negative value to size_t"),
    ((ignore,), {"slot_size": 1.5}, TypeError, None),
    ((ignore,), {"slot_size": 0}, ValueError, "slot_size must be at least 1"),  # from SPSCQueue
    ((ignore,), {"size": 1}, TypeError, "unexpected keyword argument 'size'"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        AsyncDispatcher(*args, **kwargs)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"host": 5}, TypeError, r"Argument 'host' has incorrect type \(expected str, got int\)"),
    ({"host": b"127.0.0.1"}, TypeError, "expected str, got bytes"),
    ({"host": None}, TypeError, None),  # passes the check, then fails in bind
    ({"recvbuf": 2**31}, OverflowError, None),
    ({"recvbuf": "1"}, TypeError, None),
    ({"port": 1}, TypeError, "unexpected keyword argument 'port'"),
])
def test_setup_argument_errors(kwargs, error, message):
    dispatcher = AsyncDispatcher(ignore)
    with pytest.raises(error, match=message):
        run_in_loop(lambda: dispatcher.setup(**kwargs))
    assert fields(dispatcher)["task"] is None
    dispatcher.close()


def test_dispatchers_cannot_be_pickled_or_copied():
    dispatcher = AsyncDispatcher(ignore)
    for attempt in (pickle.dumps, copy.copy, AsyncDispatcher.__reduce__, lambda d: d.__setstate__(None)):
        with pytest.raises(TypeError, match=REFUSED_PICKLING):
            attempt(dispatcher)


def test_close_takes_no_arguments():
    with pytest.raises(TypeError):
        AsyncDispatcher(ignore).close(now=True)


# -- Delivery -------------------------------------------------------------------

@pytest.mark.parametrize("variable_size", [False, True], ids=["fixed", "variable"])
def test_a_million_messages_arrive_complete_and_in_order(variable_size):
    async def main():
        finished = asyncio.get_running_loop().create_future()
        verifier = _testing.verifier(max_size=100, awaitable=True, expect=MANY,
                                     on_complete=lambda: finished.set_result(None))
        dispatcher = AsyncDispatcher(verifier, capacity=4096, slot_size=128, variable_size=variable_size)
        dispatcher.setup()
        producer = _testing.start_producer(dispatcher, MANY, max_size=100)
        await asyncio.wait_for(finished, 300)
        dispatcher.close()
        assert producer.join(10)
        return verifier.tally, producer.stored, producer.refusals

    tally, stored, refusals = asyncio.run(main())
    assert tally == {"received": MANY, "corrupt": 0, "out_of_order": 0, "missing": 0, "last": MANY - 1}
    assert (stored, refusals) == (MANY, {})


@pytest.mark.parametrize("variable_size, own_entry, other_entry", [
    (False, "push_and_wake", "push_var_and_wake"),
    (True, "push_var_and_wake", "push_and_wake"),
], ids=["fixed", "variable"])
def test_push_fn_and_the_reader_use_the_chosen_family(variable_size, own_entry, other_entry):
    """Coroutine callbacks receive bytes; pushes of the other family are refused
    once the reader has fixed the queue's family."""
    count = 2000

    async def main():
        verifier = _testing.verifier(max_size=100)
        received = []

        async def callback(message):
            received.append(type(message))
            verifier(message)

        dispatcher = AsyncDispatcher(callback, capacity=64, slot_size=128, variable_size=variable_size)
        dispatcher.setup()
        await real_sleep(0.01)  # the reader's first pop fixes the family
        wrong = _testing.start_producer(dispatcher, 3, entry=other_entry)
        assert wrong.join(10)
        for entry in ("push_fn", own_entry):
            verifier_before = verifier.received
            producer = _testing.start_producer(dispatcher, count, entry=entry, max_size=100)
            await until(lambda: verifier.received == verifier_before + count)
            assert producer.join(10)
        dispatcher.close()
        return wrong.refusals, verifier.tally, set(received)

    wrong_refusals, tally, types = asyncio.run(main())
    assert wrong_refusals == {WRONG_FAMILY: 3}
    assert types == {bytes}
    # The second producer starts again at sequence 0.
    assert (tally["received"], tally["corrupt"], tally["out_of_order"]) == (2 * count, 0, count)


def test_a_full_queue_refuses_and_only_refused_messages_are_lost():
    attempts = 20_000

    async def main():
        verifier = _testing.verifier(awaitable=True)
        dispatcher = AsyncDispatcher(verifier, capacity=8, slot_size=64)
        dispatcher.setup()
        producer = _testing.start_producer(dispatcher, attempts, retry_full=False)
        await until(lambda: producer.join(0))
        await until(lambda: verifier.received == producer.stored)
        await real_sleep(0.01)  # and nothing more arrives
        dispatcher.close()
        return verifier.tally, producer.stored, producer.refusals

    tally, stored, refusals = asyncio.run(main())
    assert 0 < stored < attempts
    assert refusals == {FULL: attempts - stored}
    assert tally["received"] == stored
    assert (tally["corrupt"], tally["out_of_order"]) == (0, 0)
    assert tally["missing"] == tally["last"] + 1 - stored


def test_each_message_waits_for_the_previous_callback():
    gate = None
    calls = []

    async def callback(message):
        calls.append(message)
        await gate.wait()

    async def main():
        nonlocal gate
        gate = asyncio.Event()
        dispatcher = AsyncDispatcher(callback)
        dispatcher.setup()
        assert _testing.start_producer(dispatcher, 3).join(10)
        await real_sleep(0.05)
        assert len(calls) == 1
        gate.set()
        await until(lambda: len(calls) == 3)
        dispatcher.close()

    asyncio.run(main())


def test_the_reader_yields_once_after_every_128_messages(monkeypatch):
    received = []
    yields = []

    def counting_sleep(delay, *args, **kwargs):
        yields.append((delay, len(received)))
        return real_sleep(delay, *args, **kwargs)

    async def callback(message):
        received.append(message)

    async def main():
        dispatcher = AsyncDispatcher(callback, capacity=512, slot_size=64)
        # Queued before the reader's first turn (no socket yet: no wake-ups).
        assert _testing.start_producer(dispatcher, 300).join(10)
        monkeypatch.setattr(asyncio, "sleep", counting_sleep)
        dispatcher.setup()
        await until(lambda: len(received) == 300)
        await real_sleep(0.01)
        dispatcher.close()

    asyncio.run(main())
    assert yields == [(0, 128), (0, 256)]
    verifier = _testing.verifier()
    for message in received:
        verifier(message)
    assert verifier.tally == {"received": 300, "corrupt": 0, "out_of_order": 0, "missing": 0, "last": 299}


def raising_on_first(calls):
    async def callback(message):
        calls.append(message)
        if len(calls) == 1:
            raise ValueError("callback failed")
    return callback


def plain_on_first(calls):
    def callback(message):
        calls.append(message)
        if len(calls) == 1:
            return None  # not awaitable
        return asyncio.sleep(0)
    return callback


@pytest.mark.parametrize("make_callback, error, message", [
    (raising_on_first, ValueError, "callback failed"),
    (plain_on_first, TypeError, "can't be used in 'await' expression"),
], ids=["raising", "not-awaitable"])
def test_a_failing_callback_ends_the_reader_and_counts_the_rest_as_dropped(make_callback, error, message):
    calls = []

    async def main():
        dispatcher = AsyncDispatcher(make_callback(calls), capacity=4, slot_size=64)
        dispatcher.setup()
        reader = fields(dispatcher)["task"]
        assert _testing.start_producer(dispatcher, 3).join(10)
        with pytest.raises(error, match=message):
            await asyncio.wait_for(reader, 10)
        await real_sleep(0.01)
        assert len(calls) == 1 and dispatcher.dropped == 2
        # The failure closed the dispatcher: nothing more is stored for nobody.
        refill = _testing.start_producer(dispatcher, 5, retry_full=False)
        assert refill.join(10)
        with pytest.raises(RuntimeError, match="the dispatcher is closed"):
            dispatcher.setup()
        dispatcher.close()
        return refill.stored, refill.refusals

    assert asyncio.run(main()) == (0, {CLOSED: 5})


# -- Closing --------------------------------------------------------------------

def test_close_without_setup_and_closing_again():
    dispatcher = AsyncDispatcher(ignore)
    assert dispatcher.close() is None
    assert dispatcher.close() is None
    assert (fields(dispatcher)["sock"], fields(dispatcher)["task"]) == (None, None)
    # The queue is closed: pushes are refused, and nothing is sent anywhere.
    producer = _testing.start_producer(dispatcher, 2, entry="push_and_wake")
    assert producer.join(10) and producer.refusals == {CLOSED: 2}
    del dispatcher


def test_setup_outside_a_running_loop_leaves_nothing_open():
    dispatcher = AsyncDispatcher(ignore)
    with pytest.raises(RuntimeError, match="no running event loop"):
        dispatcher.setup()
    assert (fields(dispatcher)["sock"], fields(dispatcher)["task"]) == (None, None)

    async def main():  # it is still new: a set-up inside a loop works
        dispatcher.setup()
        assert isinstance(fields(dispatcher)["sock"], socket.socket)
        dispatcher.close()

    asyncio.run(main())


def test_close_hands_the_cancellation_and_the_socket_to_the_loop_through_finalize(monkeypatch):
    async def main():
        loop = asyncio.get_running_loop()
        dispatcher = AsyncDispatcher(ignore)
        dispatcher.setup()
        task, sock = fields(dispatcher)["task"], fields(dispatcher)["sock"]
        await real_sleep(0.01)  # the reader waits for a wake-up
        scheduled = []
        monkeypatch.setattr(loop, "call_soon_threadsafe", scheduled.append, raising=False)
        closing = threading.Thread(target=dispatcher.close)  # on the loop's thread it closes at once
        closing.start()
        closing.join()
        monkeypatch.undo()
        assert (fields(dispatcher)["task"], fields(dispatcher)["sock"]) == (None, None)

        [finalize] = scheduled
        assert (finalize.__name__, finalize.__qualname__) == ("_finalize", "close.<locals>._finalize")
        assert "close.<locals>._finalize" in repr(finalize)
        assert gc.get_referents(finalize) == [task, sock]
        number = sock.fileno()
        assert not task.done() and loop._selector.get_key(number)  # still watched by the loop
        assert finalize() is None
        assert sock.fileno() == -1
        with pytest.raises(KeyError):
            loop._selector.get_key(number)  # forgotten before it closed
        await asyncio.wait([task], timeout=10)
        assert task.cancelled()
        assert finalize() is None  # a finished task is left alone

    asyncio.run(main())


def test_a_dispatcher_set_up_after_another_closed_on_the_same_loop_delivers():
    # The closed reader's socket number is likely to come back for the next
    # socket; the loop must watch the new one.
    async def main():
        for _ in range(20):
            closed = AsyncDispatcher(ignore)
            closed.setup()
            await real_sleep(0)  # its reader now waits in sock_recv
            closed.close()
            await real_sleep(0)
            verifier = _testing.verifier(awaitable=True)
            dispatcher = AsyncDispatcher(verifier)
            dispatcher.setup()
            producer = _testing.start_producer(dispatcher, 100)
            assert producer.join(10)
            for _ in range(1000):
                if verifier.received == 100:
                    break
                await real_sleep(0.001)
            assert verifier.received == 100
            dispatcher.close()

    asyncio.run(main())


@pytest.mark.parametrize("busy", [False, True], ids=["idle", "delivering"])
def test_close_from_another_thread(busy):
    async def main():
        verifier = _testing.verifier(awaitable=True)
        dispatcher = AsyncDispatcher(verifier, capacity=64, slot_size=64)
        dispatcher.setup()
        task = fields(dispatcher)["task"]
        producer = _testing.start_producer(dispatcher, retry_full=False) if busy else None
        await real_sleep(0.02)
        closer = threading.Thread(target=dispatcher.close)
        closer.start()
        await asyncio.get_running_loop().run_in_executor(None, closer.join)
        delivered = verifier.received
        await asyncio.wait([task], timeout=10)
        assert task.cancelled() or task.result() is None
        await real_sleep(0.01)
        assert verifier.received <= delivered + 1  # one message may have passed its check already
        if producer:
            producer.stop()
            assert producer.refusals.get(CLOSED, 0) > 0
        assert verifier.tally["corrupt"] == verifier.tally["out_of_order"] == 0

    asyncio.run(main())


def test_close_with_the_loop_closed_closes_everything_here():
    loop = asyncio.new_event_loop()
    dispatcher = AsyncDispatcher(ignore)

    async def start():
        dispatcher.setup()
        await real_sleep(0.01)

    loop.run_until_complete(start())
    task, sock = fields(dispatcher)["task"], fields(dispatcher)["sock"]
    pushed = _testing.start_producer(dispatcher, 3, entry="push_and_wake")
    assert pushed.join(10) and pushed.stored == 3
    loop.close()
    assert dispatcher.close() is None
    assert (fields(dispatcher)["task"], fields(dispatcher)["sock"]) == (None, None) and sock.fileno() == -1
    assert dispatcher.dropped == 3  # left in the queue, and counted
    producer = _testing.start_producer(dispatcher, 1, entry="push_and_wake")
    assert producer.join(10) and producer.refusals == {CLOSED: 1}
    task._log_destroy_pending = False  # it stays pending: its loop is gone


def test_a_dispatcher_that_outlives_asyncio_run_closes_quietly():
    # asyncio.run() cancels the reader on its way out; with the task finished
    # there is nothing left to hand to the (closed) loop.
    dispatcher = AsyncDispatcher(ignore)

    async def start():
        dispatcher.setup()
        await real_sleep(0.01)

    asyncio.run(start())
    sock = fields(dispatcher)["sock"]
    assert dispatcher.close() is None
    assert fields(dispatcher)["task"] is None and sock.fileno() == -1


def nothing_arrived(connection):
    connection.setblocking(False)
    try:
        return connection.recv(1) == b""
    except BlockingIOError:
        return True


def test_close_racing_a_full_speed_producer_never_writes_to_a_reused_descriptor():
    """Close while a native producer pushes as fast as it can, many times;
    the descriptor freed each time is taken at once by a TCP connection,
    which must receive nothing, and no message arrives after close()."""
    rounds = 200
    listener = socket.create_server(("127.0.0.1", 0))

    async def one_round(index):
        verifier = _testing.verifier(awaitable=True)
        dispatcher = AsyncDispatcher(verifier, capacity=64, slot_size=64, overwrite=index % 2 == 1)
        dispatcher.setup()
        task = fields(dispatcher)["task"]
        freed = fields(dispatcher)["sock"].fileno()
        producer = _testing.start_producer(dispatcher, retry_full=False)
        await real_sleep(0.001 * (index % 4))
        dispatcher.close()
        delivered = verifier.received
        await real_sleep(0)  # _finalize closes the socket on the loop
        with socket.create_connection(listener.getsockname()) as client:
            server, _ = listener.accept()
            with server:
                reused = freed in (client.fileno(), server.fileno())
                await real_sleep(0.001)
                assert nothing_arrived(server) and nothing_arrived(client)
        await asyncio.wait([task], timeout=10)
        assert task.done()
        producer.stop()
        assert verifier.received == delivered
        assert verifier.tally["corrupt"] == verifier.tally["out_of_order"] == 0
        return reused, producer.stored

    async def main():
        return [await one_round(index) for index in range(rounds)]

    try:
        results = asyncio.run(main())
    finally:
        listener.close()
    assert sum(reused for reused, _ in results) > rounds // 2  # the descriptors were indeed reused
    assert sum(stored for _, stored in results) > 0


# -- Destruction and garbage collection ----------------------------------------

class Recording(AsyncDispatcher):
    closes = []

    def close(self):
        type(self).closes.append(self)
        super().close()


def test_destruction_closes_through_an_overriding_close():
    Recording.closes.clear()
    dispatcher = Recording(ignore)
    with pytest.raises(RuntimeError):
        dispatcher.setup()  # outside a loop: nothing opens
    del dispatcher
    assert len(Recording.closes) == 1
    Recording.closes.clear()  # the dispatcher is gone for good


@pytest.mark.parametrize("error", [ValueError("close failed"), SystemExit(3)], ids=["ValueError", "SystemExit"])
def test_an_error_in_close_at_destruction_is_printed_and_reported(unraisable, capsys, error):
    class Failing(AsyncDispatcher):
        def close(self):
            super().close()
            raise error

    Failing(ignore)
    [report] = unraisable
    assert (report.exc_value, report.object) == (error, DEALLOC)
    assert f"{type(error).__name__}: {error}" in capsys.readouterr().err


def test_a_cycle_through_the_callback_is_collected():
    Recording.closes.clear()

    class Holder:
        async def __call__(self, message):
            pass

    callback = Holder()
    callback.dispatcher = Recording(callback)
    alive = weakref.ref(callback.dispatcher)
    del callback
    gc.collect()
    assert alive() is None
    assert len(Recording.closes) == 1
    Recording.closes.clear()


def test_a_cycle_through_a_waiting_reader_is_collected(unraisable):
    """dispatcher -> task -> reader coroutine -> dispatcher, left behind on a
    closed loop: collected, closing on the way (which finds the loop closed)."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending"

    class Tracked(AsyncDispatcher):
        pass

    dispatcher = Tracked(ignore)

    async def start():
        dispatcher.setup()
        await real_sleep(0.01)

    loop.run_until_complete(start())
    loop.close()
    alive = weakref.ref(dispatcher)
    del dispatcher, loop
    gc.collect()
    assert alive() is None
    # close() finds the loop closed and closes the socket itself.
    assert [report for report in unraisable if report.exc_type is not ResourceWarning] == []


# -- Subclasses and native callers ----------------------------------------------

def test_the_native_setup_entry_calls_an_override():
    calls = []

    class Overriding(AsyncDispatcher):
        def setup(self, *args):
            calls.append(args)

    dispatcher = Overriding(ignore)
    _testing.call_setup(dispatcher)
    _testing.call_setup(dispatcher, host="localhost")
    _testing.call_setup(dispatcher, host="localhost", recvbuf=1024)
    assert calls == [("127.0.0.1", 16777216), ("localhost", 16777216), ("localhost", 1024)]
    assert fields(dispatcher)["task"] is None

    async def skipping():
        _testing.call_setup(dispatcher, skip_override=True, host="127.0.0.1", recvbuf=0)
        started = fields(dispatcher)["task"], fields(dispatcher)["sock"].getsockname()[0]
        dispatcher.close()
        return started

    task, host = asyncio.run(skipping())
    assert calls == [("127.0.0.1", 16777216), ("localhost", 16777216), ("localhost", 1024)]
    assert isinstance(task, asyncio.Task) and host == "127.0.0.1"


def test_setup_starts_the_reader_found_by_name():
    started = []

    class OwnReader(AsyncDispatcher):
        async def _AsyncDispatcher__reader(self, loop, sock):
            started.append((loop, sock))

    async def main():
        dispatcher = OwnReader(ignore)
        dispatcher.setup()
        await fields(dispatcher)["task"]
        assert started == [(asyncio.get_running_loop(), fields(dispatcher)["sock"])]
        dispatcher.close()

    asyncio.run(main())


def test_reader_arguments():
    dispatcher = AsyncDispatcher(ignore)
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        dispatcher._AsyncDispatcher__reader(None)
    coroutine = dispatcher._AsyncDispatcher__reader_var(sock=None, loop=None)
    assert coroutine.__qualname__ == "AsyncDispatcher.__reader_var"
    coroutine.close()


def test_an_instance_without_a_queue_refuses():
    dispatcher = AsyncDispatcher.__new__(AsyncDispatcher)
    with pytest.raises(RuntimeError, match="has no queue"):
        run_in_loop(dispatcher.setup)
    assert fields(dispatcher)["sock"] is None
    with pytest.raises(ValueError, match="push_fn is null"):
        _testing.start_producer(dispatcher, 1)
    for entry in ("push_and_wake", "push_var_and_wake"):
        producer = _testing.start_producer(dispatcher, 3, entry=entry)
        assert producer.join(10) and producer.refusals == {NO_QUEUE: 3}
    # A reader has nothing to read, and ends.
    assert asyncio.run(dispatcher._AsyncDispatcher__reader(None, None)) is None
    assert dispatcher.close() is None
