"""The bridge never crashes and never drops a message it reported stored:
objects initialised twice, set up after close(), inherited through fork(),
consumers that fail or are interrupted, queues that wait for room, and
conversions of what is not the expected type. Where a fault crashed or hung
the process, the case runs in a subprocess."""
import asyncio
import gc
import os
import signal
import sys
import threading
import time

import pytest

from conftest import run_python, wait_until
from zelto import _testing as probes
from zelto.utils.ductwell.ductwell import AsyncDispatcher, AsyncQueue, CBufferView, SyncDispatcher, ZelPipe

CLOSED = -1
SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))

pytestmark = pytest.mark.usefixtures("quiet_bridge_logger")


# ---------------------------------------------------------------------------
# Initialised once


@pytest.mark.parametrize("make", ["SyncDispatcher(print)", "AsyncDispatcher(print)", "ZelPipe()"])
def test_a_second_init_under_a_full_speed_producer_is_refused_and_nothing_is_lost(make):
    result = run_python(f"""
        import threading
        from zelto import _testing as probes
        from zelto.utils.ductwell.ductwell import AsyncDispatcher, SyncDispatcher, ZelPipe

        target = {make}
        if isinstance(target, ZelPipe):
            outcome = {{}}
            mover = threading.Thread(target=lambda: outcome.update(probes.pipe_transfer(target, 300_000)))
            mover.start()
        else:
            producer = probes.start_producer(target, entry="push_and_wake", retry_full=False)
        refused = 0
        for _ in range(20_000):
            try:
                target.__init__() if isinstance(target, ZelPipe) else target.__init__(print)
            except RuntimeError as error:
                assert "initialised already" in str(error), error
                refused += 1
        if isinstance(target, ZelPipe):
            mover.join()
            assert outcome["received"] == 300_000 and outcome["corrupt"] == outcome["out_of_order"] == 0, outcome
        else:
            producer.stop()
            target.close()
        print(refused)
    """)
    assert result.stdout == "20000\n", result.stderr


# ---------------------------------------------------------------------------
# Closed stays closed


def test_a_closed_sync_dispatcher_refuses_init_setup_and_pushes():
    received = []
    dispatcher = SyncDispatcher(received.append)
    dispatcher.setup()
    dispatcher.close()
    with pytest.raises(RuntimeError, match="initialised already"):
        dispatcher.__init__(received.append)
    with pytest.raises(RuntimeError, match=r"^SyncDispatcher.setup\(\): the dispatcher is closed"):
        dispatcher.setup()
    producer = probes.start_producer(dispatcher, count=100)
    assert producer.join(10) and producer.refusals == {CLOSED: 100}
    assert received == []


def test_a_closed_async_dispatcher_refuses_init_setup_and_pushes():
    async def main():
        dispatcher = AsyncDispatcher(print)
        dispatcher.setup()
        dispatcher.close()
        with pytest.raises(RuntimeError, match="initialised already"):
            dispatcher.__init__(print)
        with pytest.raises(RuntimeError, match=r"^AsyncDispatcher.setup\(\): the dispatcher is closed"):
            dispatcher.setup()
        producer = probes.start_producer(dispatcher, count=100)
        assert producer.join(10) and producer.refusals == {CLOSED: 100}

    asyncio.run(main())


def test_an_async_queue_is_initialised_once():
    async def main():
        queue = AsyncQueue()
        await queue.push_obj(b"kept")
        with pytest.raises(RuntimeError, match=r"^AsyncQueue.__init__\(\): this object is initialised already"):
            queue.__init__()
        assert await queue.pop() == b"kept"

    asyncio.run(main())


# ---------------------------------------------------------------------------
# A consumer that ends by an exception closes its dispatcher, then reports


def test_a_failed_async_reader_closes_the_dispatcher_and_is_reported_at_once():
    """The report comes through the loop's exception handler when the reader
    ends, not as "Task exception was never retrieved" at exit."""
    result = run_python("""
        import asyncio
        from zelto import _testing as probes
        from zelto.utils.ductwell.ductwell import AsyncDispatcher

        async def callback(message):
            raise ValueError("callback failed")

        async def main():
            reports = []
            asyncio.get_running_loop().set_exception_handler(lambda loop, context: reports.append(context))
            dispatcher = AsyncDispatcher(callback)
            dispatcher.setup()
            probes.start_producer(dispatcher, count=1).join(10)
            for _ in range(200):
                if reports:
                    break
                await asyncio.sleep(0.01)
            [report] = reports
            assert type(report["exception"]) is ValueError and "dispatcher is closed" in report["message"], report
            later = probes.start_producer(dispatcher, count=10)
            assert later.join(10) and later.refusals == {-1: 10}, later.refusals
            print("reported")
            return dispatcher  # kept beyond the loop: its task is done, its error retrieved

        kept = asyncio.run(main())
        import gc; gc.collect()
    """)
    assert result.stdout == "reported\n"
    assert "never retrieved" not in result.stderr and "Traceback" not in result.stderr, result.stderr


def test_a_cancelled_reader_is_no_failure_and_ends_the_dispatcher_quietly():
    async def main():
        reports = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reports.append(context))
        verifier = probes.verifier(awaitable=True)
        dispatcher = AsyncDispatcher(verifier)
        dispatcher.setup()
        first = probes.start_producer(dispatcher, count=50)
        assert first.join(10) and first.stored == 50
        await asyncio.sleep(0.01)
        [reader] = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        reader.cancel()
        await asyncio.wait([reader])
        later = probes.start_producer(dispatcher, count=100)
        assert later.join(10) and later.refusals == {CLOSED: 100}  # nobody would deliver them
        with pytest.raises(RuntimeError, match="the dispatcher is closed"):
            dispatcher.setup()
        dispatcher.close()
        return reports, verifier.tally["received"] + dispatcher.dropped

    assert asyncio.run(main()) == ([], 50)


# ---------------------------------------------------------------------------
# KeyboardInterrupt and SystemExit reach the caller of a consumer loop


@pytest.mark.parametrize("error", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("loop", ["pop", "pop_var"])
def test_an_interrupt_in_the_callback_ends_a_main_thread_consumer_and_propagates(error, loop):
    result = run_python(f"""
        import sys
        from zelto import _testing as probes
        from zelto.utils.ductwell.ductwell import SyncDispatcher

        reports = []
        sys.unraisablehook = reports.append
        calls = []

        def callback(message):
            calls.append(message)
            if len(calls) == 3:
                raise {error}("stop")

        dispatcher = SyncDispatcher(callback, nonblocking=False, variable_size={loop == "pop_var"})
        probes.start_producer(dispatcher, count=10).join(10)
        try:
            probes.consume(dispatcher, {loop!r})  # on the main thread, as a native caller's loop
        except {error}:
            print("raised", len(calls))
        later = probes.start_producer(dispatcher, count=4)
        later.join(10)
        print(later.refusals, reports)
        dispatcher.close()
    """, check=False)
    assert result.stdout == "raised 3\n{-1: 4} []\n", result.stderr


def test_other_errors_of_a_main_thread_consumer_are_reported_and_it_returns(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report.exc_type))

    def callback(message):
        raise ValueError("failed")

    dispatcher = SyncDispatcher(callback, nonblocking=False)
    probes.start_producer(dispatcher, count=2).join(10)
    assert probes.consume(dispatcher, "pop") is None
    assert reports == [ValueError]
    later = probes.start_producer(dispatcher, count=2)
    assert later.join(10) and later.refusals == {CLOSED: 2}


# ---------------------------------------------------------------------------
# AsyncQueue(block_on_full=True) waits for room


def test_blocking_pushes_wait_for_room_in_order_without_blocking_the_loop():
    async def main():
        queue = AsyncQueue(slot_size=32, capacity=2, block_on_full=True)
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        async def produce(name, count):
            for i in range(count):
                await queue.push_obj(f"{name} {i}".encode())

        clock = asyncio.ensure_future(ticker())
        producers = asyncio.gather(*(produce(name, 50) for name in "abc"))
        await asyncio.sleep(0.01)
        assert not producers.done() and ticks > 10  # they wait, and the loop runs meanwhile
        received = [await queue.pop() for _ in range(150)]
        await asyncio.wait_for(producers, 10)
        clock.cancel()
        for name in "abc":
            assert [m for m in received if m.startswith(name.encode())] == [f"{name} {i}".encode() for i in range(50)]

    asyncio.run(main())


@pytest.mark.parametrize("push", ["push_obj", "push_buf", "push_str"])
def test_a_blocking_push_cancelled_while_it_waits_stores_nothing(push):
    message = {"push_obj": b"late", "push_buf": bytearray(b"late"), "push_str": "late"}[push]

    async def main():
        queue = AsyncQueue(slot_size=8, capacity=2, block_on_full=True)
        await queue.push_obj(b"one")
        await queue.push_obj(b"two")
        waiting = asyncio.ensure_future(getattr(queue, push)(message))
        behind = asyncio.ensure_future(queue.push_obj(b"three"))
        await asyncio.sleep(0.01)
        assert not waiting.done() and not behind.done()
        waiting.cancel()
        await asyncio.wait([waiting])
        assert await queue.pop() == b"one"
        await asyncio.wait_for(behind, 5)  # the next in line took the room
        assert [await queue.pop(), await queue.pop()] == [b"two", b"three"]

    asyncio.run(main())


def test_without_blocking_a_full_queue_still_drops_silently():
    async def main():
        queue = AsyncQueue(slot_size=8, capacity=2)
        for message in (b"1", b"2", b"3"):
            await queue.push_obj(message)
        return [await queue.pop(), await queue.pop()]

    assert asyncio.run(main()) == [b"1", b"2"]


# ---------------------------------------------------------------------------
# Conversions: the bytes kind checks, __bytes__ converts


class WithBytes:
    def __bytes__(self):
        return b"from __bytes__"


class IntWithBytes(int):
    def __bytes__(self):
        return b"int subclass"


@pytest.mark.parametrize("message", ["text", (1, 2, 3), list(range(100_000)), bytearray(b"x"), memoryview(b"x"), 7])
def test_the_bytes_kind_refuses_anything_but_bytes(message):
    view = CBufferView(0)
    with pytest.raises(TypeError, match=f"expected bytes, got {type(message).__name__}"):
        probes.view_load(view, message)
    with pytest.raises(TypeError, match="expected bytes, got"):
        probes.view_load(view, message, "load_bytes")


def test_the_bytes_kind_takes_a_bytes_subclass():
    class Sub(bytes):
        pass

    assert probes.view_load(CBufferView(0), Sub(b"sub")) == b"sub"


@pytest.mark.parametrize("message, expected", [(WithBytes(), b"from __bytes__"), (IntWithBytes(5), b"int subclass")])
def test_objects_with_dunder_bytes_convert_as_bytes_does(message, expected):
    assert bytes(message) == expected
    assert probes.convert("obj", message) == expected
    assert probes.view_load(CBufferView(3), message) == expected
    assert probes.view_load(CBufferView(4), message) == expected

    async def main():
        queue = AsyncQueue()
        await queue.push_obj(message)
        return await queue.pop()

    assert asyncio.run(main()) == expected


def test_integers_are_still_refused():
    with pytest.raises(TypeError):
        probes.convert("obj", 3)
    with pytest.raises(TypeError):
        probes.view_load(CBufferView(3), 3)


# ---------------------------------------------------------------------------
# AsyncDispatcher.close() on the loop's own thread closes at once


def test_close_on_the_loop_thread_closes_the_socket_at_once_and_a_new_dispatcher_delivers():
    async def main():
        loop = asyncio.get_running_loop()
        first = AsyncDispatcher(probes.verifier(awaitable=True))
        first.setup()
        await asyncio.sleep(0.01)  # its reader waits in sock_recv
        sock = next(item for item in gc.get_referents(first) if hasattr(item, "fileno"))
        number = sock.fileno()
        [reader] = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        first.close()
        assert sock.fileno() == -1
        with pytest.raises(KeyError):
            loop._selector.get_key(number)
        await asyncio.wait([reader], timeout=5)
        assert reader.cancelled()

        done = asyncio.Event()
        verifier = probes.verifier(awaitable=True, expect=1000, on_complete=done.set)
        second = AsyncDispatcher(verifier)  # likely the same descriptor number
        second.setup()
        producer = probes.start_producer(second, count=1000)
        await asyncio.wait_for(done.wait(), 10)
        assert producer.join(10)
        second.close()
        assert verifier.tally["missing"] == verifier.tally["out_of_order"] == 0

    asyncio.run(main())


# ---------------------------------------------------------------------------
# fork(): what the parent set up is closed in the child


def test_a_forked_child_refuses_what_the_parent_set_up_and_the_parent_keeps_delivering():
    result = run_python("""
        import asyncio, os, sys, threading, time
        from zelto import _testing as probes
        from zelto.utils.ductwell.ductwell import AsyncDispatcher, SyncDispatcher

        def in_child(dispatchers):
            for dispatcher in dispatchers:
                producer = probes.start_producer(dispatcher, count=50)
                assert producer.join(10) and producer.refusals == {-1: 50}, producer.refusals
                try:
                    dispatcher.setup()
                except RuntimeError as error:
                    assert "made in the parent process" in str(error), error
                else:
                    raise AssertionError("setup() accepted in the child")
                dispatcher.close()  # neither waits for the parent's thread nor touches its loop
            fresh = SyncDispatcher(print, nonblocking=False)
            fresh.close()

        def consumer_thread_started():
            threads = os.listdir("/proc/self/task")
            return any(open(f"/proc/self/task/{thread}/comm").read() == "SyncDispatcher\\n" for thread in threads)

        async def main():
            received = []
            sync_received = []
            sync = SyncDispatcher(sync_received.append, detach=False)
            sync.setup()
            done = asyncio.Event()
            verifier = probes.verifier(awaitable=True, expect=2000, on_complete=done.set)
            dispatcher = AsyncDispatcher(verifier)
            dispatcher.setup()
            feeding = probes.start_producer(dispatcher, count=2000, interval=0.0002)  # across the fork
            # A thread allocates while it starts. The sanitizers' allocator is
            # not fork-safe: a child forked then may inherit one of its locks
            # held, and its own new threads wait for it forever. So the fork
            # comes once the consumer has named its thread and the feeder is
            # pushing.
            while not consumer_thread_started() or feeding.attempted < 10:
                await asyncio.sleep(0.001)
            pid = os.fork()
            if pid == 0:
                try:
                    in_child([sync, dispatcher])
                except BaseException as error:
                    print("child:", repr(error), file=sys.stderr, flush=True)
                    os._exit(1)  # now: freeing the error's frames would join the child's producer
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            assert status == 0, status
            assert feeding.join(20)
            await asyncio.wait_for(done.wait(), 20)
            assert probes.start_producer(sync, count=100).join(10)
            for _ in range(500):
                if len(sync_received) == 100:
                    break
                await asyncio.sleep(0.01)
            dispatcher.close()
            sync.close()
            tally = verifier.tally
            print(tally["received"], tally["missing"], tally["out_of_order"], len(sync_received))

        asyncio.run(main())
    """, timeout=120)
    assert result.stdout == "2000 0 0 100\n", result.stderr
