"""Every dispatcher kind x every way a dispatcher ends, with a native producer
pushing at full speed throughout.

Each case runs in a program of its own (fork, exit and signals are process
events). It checks that the program ends by itself with no crash, that no
callback starts once the end has happened (close() returned, the object was
destroyed or collected), that every message stored was either delivered or
counted in `dropped` (stored - delivered - dropped == 0), and, for fork, that
the child ends normally while the parent goes on delivering.
"""
import json
import subprocess
import sys

import pytest

from conftest import TESTS_DIR

PROGRAM = r'''
import asyncio, faulthandler, gc, json, os, signal, sys, threading, time, weakref
from zelto import _testing as probes

faulthandler.dump_traceback_later(100, exit=True)  # a hang shows where every thread is
from zelto.utils.ductwell.ductwell import AsyncDispatcher, BatchDispatcher, SyncDispatcher

KIND, END, LOOP = sys.argv[1], sys.argv[2], sys.argv[3]
CLOSED = -1
if LOOP == "uvloop":
    import uvloop
    new_event_loop = uvloop.new_event_loop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())  # for asyncio.run()
else:
    new_event_loop = asyncio.new_event_loop


def soon(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


class Tally:
    """What the callbacks saw, with the GIL.

    By default the callback is native (a verifier): it counts as it is called,
    with no Python frame in which another thread could take the GIL first. The
    end is then marked with the count: `end(count)`, and a call after it is a
    late callback. The ends that need Python in the callback count in
    count(), where a call made once `ended` is set is late."""
    def __init__(self):
        self.counted = 0
        self.ended = False
        self.late = 0
        self.on_message = None  # the end's hook: (tally) -> None
        self.native = probes.verifier(awaitable=KIND != "sync")
        self.at_end = None

    def in_python(self):
        self.native = None

    @property
    def delivered(self):
        return self.native.received if self.native else self.counted

    def end(self, count=None):
        self.ended = True
        self.at_end = self.delivered if count is None else count

    def late_calls(self):
        return self.native.received - self.at_end if self.native and self.at_end is not None else self.late

    def count(self, messages):
        if self.ended:
            self.late += 1
        self.counted += messages
        if self.on_message:
            self.on_message(self)


tally = Tally()


def callback_for(tally):
    if KIND == "sync":
        return lambda message: tally.count(1)
    if KIND == "async":
        async def deliver(message):
            tally.count(1)
        return deliver
    async def deliver_batch(batch):
        tally.count(len(batch))
    return deliver_batch


def make(callback=None, **options):
    callback = callback or tally.native or callback_for(tally)
    if KIND == "sync":
        return SyncDispatcher(callback, capacity=256, slot_size=64, **options)
    kind = AsyncDispatcher if KIND == "async" else BatchDispatcher
    return kind(callback, capacity=256, slot_size=64)


class LoopThread:
    """An event loop running in a thread of its own, the dispatcher set up on it."""
    def __init__(self, daemon=False):
        self.loop = new_event_loop()
        self.loop.set_exception_handler(lambda loop, context: None)
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=daemon)
        self.thread.start()

    def run(self, function):
        async def call():
            return function()
        return asyncio.run_coroutine_threadsafe(call(), self.loop).result(30)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
        assert not self.thread.is_alive()

    def close(self):
        self.stop()
        self.loop.close()


def set_up(dispatcher, daemon=False):
    """Sets `dispatcher` up: on a loop of its own for the loop kinds, which it returns."""
    if KIND == "sync":
        dispatcher.setup()
        return None
    loop = LoopThread(daemon)
    loop.run(dispatcher.setup)
    return loop


def start(daemon=False, **options):
    """A set-up dispatcher, its loop (None for sync) and a full-speed producer."""
    dispatcher = make(**options)
    loop = set_up(dispatcher, daemon)
    producer = probes.start_producer(dispatcher, retry_full=False)
    assert soon(lambda: tally.delivered > 100), "nothing was delivered"
    return dispatcher, loop, producer


def settle(dispatcher, producer):
    """Once the end has happened: nothing more is stored, and what was
    stored is delivered or counted as dropped."""
    stored_at_end = producer.stored
    time.sleep(0.02)
    producer.stop()
    # (A push already under way as the end came may still complete: one.)
    assert producer.stored <= stored_at_end + 1, "pushes were stored after the end"
    assert soon(lambda: tally.delivered + dispatcher.dropped == producer.stored), (
        tally.delivered, dispatcher.dropped, producer.stored)
    refused = probes.start_producer(dispatcher, count=10, retry_full=False)
    assert refused.join(30) and refused.refusals == {CLOSED: 10}, refused.refusals
    return {"stored": producer.stored, "delivered": tally.delivered, "dropped": dispatcher.dropped}


def end_close(closer):
    dispatcher, loop, producer = start()
    tally.end(closer(dispatcher, loop))
    summary = settle(dispatcher, producer)
    if loop:
        loop.close()
    return summary


def close_on_loop(dispatcher, loop):
    """close() where the reader runs; what had been delivered by its return."""
    close = lambda: tally.native.close_counting(dispatcher)
    return loop.run(close) if loop else close()


def close_from_another_thread(dispatcher, loop):
    counts = []
    closer = threading.Thread(target=lambda: counts.append(tally.native.close_counting(dispatcher)))
    closer.start()
    closer.join(30)
    assert not closer.is_alive()
    return counts[0]


def end_close_in_callback():
    closed = threading.Event()
    holder = {}

    def close_at_the_200th(tally):
        if tally.delivered >= 200 and not closed.is_set():
            holder["dispatcher"].close()
            tally.ended = True  # close() has returned: nothing may start after this one
            closed.set()

    tally.in_python()
    tally.on_message = close_at_the_200th
    dispatcher = make()
    holder["dispatcher"] = dispatcher
    loop = set_up(dispatcher)
    producer = probes.start_producer(dispatcher, retry_full=False)
    assert closed.wait(30)
    summary = settle(dispatcher, producer)
    if loop:
        loop.close()
    return summary


def end_destruction():
    dispatcher, loop, producer = start()
    producer.stop()  # it holds the dispatcher, as every native producer must
    stored = producer.stored
    del producer
    if loop:
        # The reader holds its dispatcher while its loop may run it: once the
        # loop is gone, the dispatcher is garbage with it.
        loop.close()
        del dispatcher, loop
        gc.collect()
    else:
        del dispatcher
    tally.end()
    time.sleep(0.2)
    assert tally.delivered <= stored
    return {"stored": stored, "delivered": tally.delivered}


def end_cycle_collected():
    class Owner:
        """The common shape: the callback is a method of the dispatcher's owner."""
        def __init__(self):
            self.seen = 0
            self.dispatcher = make(self.on_message if KIND == "sync" else self.on_message_async)

        def on_message(self, message):
            self.seen += 1  # an AttributeError if the collector has cleared the object
            tally.count(1)

        async def on_message_async(self, message):
            self.seen += 1
            tally.count(len(message) if isinstance(message, list) else 1)

    tally.in_python()  # the common shape has a method of the owner as its callback
    gc.disable()
    owner = Owner()
    loop = set_up(owner.dispatcher)
    producer = probes.start_producer(owner.dispatcher, retry_full=False)
    assert soon(lambda: tally.delivered > 100)
    producer.stop()
    stored = producer.stored
    alive = weakref.ref(owner)
    del producer, owner
    if loop:  # the loop holds its reader, and the reader the dispatcher, until the loop is gone
        loop.close()
        del loop
    # For SyncDispatcher while its consumer still delivers. A callback under
    # way keeps its owner alive (its frame holds it): collect until it is gone.
    assert soon(lambda: gc.collect() is not None and alive() is None)
    tally.end()
    time.sleep(0.2)
    assert tally.delivered <= stored
    return {"stored": stored, "delivered": tally.delivered}


def end_callback_raises():
    def raise_at_the_200th(tally):
        if tally.delivered >= 200 and not tally.ended:
            tally.ended = True  # the failing call is the last one
            raise ValueError("callback failed")

    tally.in_python()
    tally.on_message = raise_at_the_200th
    sys.unraisablehook = lambda report: None  # SyncDispatcher reports it
    dispatcher, loop, producer = start()
    assert soon(lambda: tally.ended)
    summary = settle(dispatcher, producer)
    assert tally.late == 0
    if loop:
        loop.close()
    return summary


def end_loop_closed():
    dispatcher, loop, producer = start()
    loop.close()  # the program closes its own loop while the dispatcher is open
    tally.end(tally.native.close_counting(dispatcher))  # returns normally
    return settle(dispatcher, producer)


def end_loop_stopped():
    dispatcher, loop, producer = start()
    loop.stop()
    tally.end(tally.native.close_counting(dispatcher))
    summary = settle(dispatcher, producer)
    loop.loop.close()
    return summary


def end_fork(child_ends):
    dispatcher, loop, producer = start()
    faulthandler.cancel_dump_traceback_later()  # its watchdog thread would not come along
    pid = os.fork()
    if pid == 0:  # the child: the parent's consumers did not come along
        refused = probes.start_producer(dispatcher, count=10, retry_full=False)
        ok = refused.join(30) and refused.refusals == {CLOSED: 10}
        if child_ends == "os._exit":
            os._exit(0 if ok else 3)
        sys.exit(0 if ok else 3)  # through atexit and finalisation, every object inherited
    faulthandler.dump_traceback_later(100, exit=True)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            raise AssertionError("the child hung")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0, status
    before = tally.delivered
    assert soon(lambda: tally.delivered > before + 100), "the parent stopped delivering"
    tally.end(close_on_loop(dispatcher, loop))
    summary = settle(dispatcher, producer)
    if loop:
        loop.close()
    return summary


def end_exit(consumer):
    """The program ends without closing anything: the producer pushes and
    callbacks run (doing some Python work) until the interpreter ends them."""
    def busy(tally):
        sum(range(50))

    tally.in_python()
    tally.on_message = busy
    if KIND == "sync" and consumer == "table":
        dispatcher = make(nonblocking=False)
        threading.Thread(target=probes.consume, args=(dispatcher, "pop"), daemon=True).start()
        producer = probes.start_producer(dispatcher, retry_full=False)
        assert soon(lambda: tally.delivered > 100)
    else:
        dispatcher, loop, producer = start(daemon=True)
    globals().update(kept=(dispatcher, producer))
    return {"stored": producer.stored, "delivered": tally.delivered}


def end_ctrl_c():
    release = threading.Event()
    if KIND == "sync":
        tally.in_python()
        def hold_on_the_200th(tally):
            if tally.delivered == 200:
                while not release.is_set():
                    time.sleep(0.005)

        tally.on_message = hold_on_the_200th
        dispatcher, loop, producer = start(detach=False)
        assert soon(lambda: tally.delivered >= 200)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        began = time.monotonic()
        try:
            dispatcher.close()  # waits for the consumer, stuck in its callback
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("Ctrl-C did not interrupt close()")
        assert time.monotonic() - began < 20
        tally.ended = True
        release.set()
        dispatcher.close()  # now it can wait
        return settle(dispatcher, producer)

    # Ctrl-C may strike inside a Python callback before it has counted its
    # messages: the native callback counts them as it is called.
    holder = {}

    async def main():
        dispatcher = make(tally.native)
        holder["dispatcher"] = dispatcher
        dispatcher.setup()
        holder["producer"] = probes.start_producer(dispatcher, retry_full=False)
        while tally.delivered < 200:
            await asyncio.sleep(0.001)
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
        await asyncio.sleep(60)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("Ctrl-C did not end asyncio.run()")
    tally.end()  # asyncio.run() cancelled the reader on its way out
    return settle(holder["dispatcher"], holder["producer"])


ENDS = {
    "close on the loop": lambda: end_close(close_on_loop),
    "close from another thread": lambda: end_close(close_from_another_thread),
    "close in the callback": end_close_in_callback,
    "destruction": end_destruction,
    "cycle collected": end_cycle_collected,
    "callback raises": end_callback_raises,
    "loop closed": end_loop_closed,
    "loop stopped": end_loop_stopped,
    "fork, child exits": lambda: end_fork("sys.exit"),
    "fork, child os._exit": lambda: end_fork("os._exit"),
    "exit, consumer thread": lambda: end_exit("own"),
    "exit, table consumer": lambda: end_exit("table"),
    "ctrl-c": end_ctrl_c,
}

summary = ENDS[END]()
summary["late"] = tally.late_calls()
print(json.dumps(summary), flush=True)
'''

KINDS = ["sync", "async", "batch"]
LOOP_ONLY = {"close on the loop", "loop closed", "loop stopped"}
SYNC_ONLY = {"exit, table consumer"}
ENDS = ["close on the loop", "close from another thread", "close in the callback", "destruction",
        "cycle collected", "callback raises", "loop closed", "loop stopped", "fork, child exits",
        "fork, child os._exit", "exit, consumer thread", "exit, table consumer", "ctrl-c"]
# The loop kinds run on asyncio's own loop and on uvloop's, where it is installed.
LOOPS = ["asyncio", "uvloop"]
CASES = [(kind, end, loop) for kind in KINDS for end in ENDS for loop in (LOOPS if kind != "sync" else LOOPS[:1])
         if not (kind == "sync" and end in LOOP_ONLY) and not (kind != "sync" and end in SYNC_ONLY)]


@pytest.mark.parametrize("kind, end, loop", CASES,
                         ids=[f"{kind}-{end}" + ("" if loop == "asyncio" else f"-{loop}") for kind, end, loop in CASES])
def test_every_end_is_clean(kind, end, loop):
    if loop != "asyncio":
        pytest.importorskip(loop)
    try:
        result = subprocess.run([sys.executable, "-c", PROGRAM, kind, end, loop], capture_output=True, text=True,
                                timeout=120, cwd=TESTS_DIR)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the program hung:\n{hung.stdout}\n{hung.stderr}")
    assert result.returncode == 0, f"ended with {result.returncode}:\n{result.stdout}\n{result.stderr}"
    assert "Exception ignored" not in result.stderr, result.stderr
    summary = json.loads(result.stdout.strip().splitlines()[-1])
    assert summary["late"] == 0, summary
    if "dropped" in summary:
        assert summary["stored"] == summary["delivered"] + summary["dropped"], summary


# ---------------------------------------------------------------------------
# The rules every dispatcher keeps from its construction on

import asyncio  # noqa: E402
import copy  # noqa: E402
import threading  # noqa: E402

from conftest import wait_until  # noqa: E402
from zelto import _testing as probes  # noqa: E402
from zelto.spsc_queue.spsc_queue import SPSCQueue  # noqa: E402
from zelto.utils.ductwell.ductwell import AsyncDispatcher, AsyncQueue, BatchDispatcher, SyncDispatcher  # noqa: E402

CLOSED, WRONG_FAMILY = -1, -3
DISPATCHERS = [SyncDispatcher, AsyncDispatcher, BatchDispatcher]


async def awaited(message):
    pass


def callback_of(kind, received, gate):
    """Appends what it is given, once `gate` is set."""
    if kind is SyncDispatcher:
        def deliver(message):
            gate.wait(60)
            received.append(message)
        return deliver

    async def deliver(message):
        while not gate.is_set():
            await asyncio.sleep(0.001)
        received.extend(message if isinstance(message, list) else [message])
    return deliver


def run_set_up(kind, body, **options):
    """body(dispatcher, received, gate) on a thread of its own, the dispatcher
    set up (on a loop for the loop kinds), its callback held until the body
    sets `gate`."""
    received, gate = [], threading.Event()
    dispatcher = kind(callback_of(kind, received, gate), **options)
    if kind is SyncDispatcher:
        dispatcher.setup()
        try:
            return body(dispatcher, received, gate)
        finally:
            gate.set()
            dispatcher.close()

    async def main():
        dispatcher.setup()
        try:
            return await asyncio.get_running_loop().run_in_executor(None, body, dispatcher, received, gate)
        finally:
            gate.set()
            dispatcher.close()

    return asyncio.run(main())


@pytest.mark.parametrize("kind", DISPATCHERS)
def test_setup_runs_once(kind):
    dispatcher = kind(print if kind is SyncDispatcher else awaited)
    if kind is SyncDispatcher:
        dispatcher.setup()
        with pytest.raises(RuntimeError, match=r"\.setup\(\): the dispatcher is set up already"):
            dispatcher.setup()
        dispatcher.close()
    else:
        async def main():
            dispatcher.setup()
            with pytest.raises(RuntimeError, match=r"\.setup\(\): the dispatcher is set up already"):
                dispatcher.setup()
            dispatcher.close()
        asyncio.run(main())
    with pytest.raises(RuntimeError, match=r"\.setup\(\): the dispatcher is closed"):
        dispatcher.setup()


@pytest.mark.parametrize("kind", DISPATCHERS)
@pytest.mark.parametrize("callback", [42, None, "print"], ids=["int", "None", "str"])
def test_a_callback_that_cannot_be_called_is_refused(kind, callback):
    with pytest.raises(TypeError, match=f"{kind.__name__}: the callback must be callable"):
        kind(callback)


class AwaitedWhenCalled:
    async def __call__(self, message):
        pass


@pytest.mark.parametrize("coroutine_function", [
    awaited,
    AsyncQueue.pop,  # a native coroutine method
    AsyncQueue(loop=object()).pop,  # ... bound to an instance
    AwaitedWhenCalled(),
], ids=["async def", "native method", "bound native method", "async __call__"])
def test_a_sync_dispatcher_refuses_a_coroutine_function(coroutine_function):
    with pytest.raises(TypeError, match="use an AsyncDispatcher or a BatchDispatcher"):
        SyncDispatcher(coroutine_function)
    AsyncDispatcher(coroutine_function).close()  # where it belongs
    BatchDispatcher(coroutine_function).close()


async def async_generator(message):
    yield message


def generator(message):
    yield message


@pytest.mark.parametrize("kind, callback, message", [
    (SyncDispatcher, generator, "a generator function, and nothing would run its generators"),
    (SyncDispatcher, async_generator, "an asynchronous generator function, whose calls cannot be awaited"),
    (AsyncDispatcher, async_generator, "an asynchronous generator function, whose calls cannot be awaited"),
    (BatchDispatcher, async_generator, "an asynchronous generator function, whose calls cannot be awaited"),
], ids=["sync-generator", "sync-async generator", "async-async generator", "batch-async generator"])
def test_a_callback_whose_calls_would_never_run_is_refused(kind, callback, message):
    with pytest.raises(TypeError, match=f"{kind.__name__}: the callback is {message}"):
        kind(callback)


def test_a_sync_callback_that_returns_a_coroutine_ends_the_dispatcher_at_once(monkeypatch, recwarn):
    """What no test at construction can see (a plain function handing on to
    a coroutine function): the first coroutine returned is closed unawaited
    and reported, and the dispatcher ends, so that nothing more is stored for
    a callback that would lose it."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report.exc_value))
    dispatcher = SyncDispatcher(lambda message: awaited(message))
    dispatcher.setup()
    try:
        producer = probes.start_producer(dispatcher, count=1)
        assert producer.join(10) and producer.stored == 1
        assert wait_until(lambda: reports)
        assert isinstance(reports[0], TypeError) and "returned a coroutine" in str(reports[0]), reports
        later = probes.start_producer(dispatcher, count=3, retry_full=False)
        assert later.join(10) and later.refusals == {CLOSED: 3}
        assert dispatcher.dropped == 0  # the one message went to the call that failed
    finally:
        dispatcher.close()
    import gc
    gc.collect()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


@pytest.mark.parametrize("kind, variable_size, other", [
    (SyncDispatcher, False, "push_var_and_wake"),
    (SyncDispatcher, True, "push_and_wake"),
    (SyncDispatcher, False, "push_var"),
    (AsyncDispatcher, False, "push_var_and_wake"),
    (AsyncDispatcher, True, "push_and_wake"),
    (BatchDispatcher, False, "push_var_and_wake"),
    (BatchDispatcher, True, "push_and_wake"),
])
def test_the_other_familys_pushes_are_refused_and_change_nothing(kind, variable_size, other):
    def push_both(dispatcher, received, gate):
        gate.set()
        wrong = probes.start_producer(dispatcher, count=5, entry=other)  # before any push of its own
        assert wrong.join(10) and wrong.refusals == {WRONG_FAMILY: 5}
        right = probes.start_producer(dispatcher, count=5)
        assert right.join(10) and right.stored == 5
        assert wait_until(lambda: len(received) == 5)
        return len(received)

    assert run_set_up(kind, push_both, variable_size=variable_size) == 5


@pytest.mark.parametrize("kind", DISPATCHERS)
@pytest.mark.parametrize("variable_size", [False, True], ids=["fixed", "variable"])
def test_every_stored_message_is_delivered_or_counted_as_dropped(kind, variable_size):
    """With overwrite a push may drop several older messages at once (variable
    size); the queue and the dispatcher count each."""
    def overwrite_while_held(dispatcher, received, gate):
        producer = probes.start_producer(dispatcher, count=20_000, min_size=16, max_size=200)
        assert producer.join(30)
        gate.set()  # the queue was full and overwriting all along
        assert wait_until(lambda: len(received) + dispatcher.dropped == producer.stored)
        return dispatcher.dropped

    dropped = run_set_up(kind, overwrite_while_held, capacity=8, slot_size=256, overwrite=True,
                         variable_size=variable_size)
    assert dropped > 0, "nothing was overwritten"


def test_a_queues_dropped_count_is_read_only():
    queue = SPSCQueue(64, 2, overwrite=True)
    assert queue.dropped == 0
    with pytest.raises(AttributeError):
        queue.dropped = 1
    with pytest.raises(AttributeError):
        SyncDispatcher(print).dropped = 1


def test_an_async_queue_refuses_copies():
    queue = AsyncQueue(loop=object())
    for make_copy in (copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="AsyncQueue cannot be copied"):
            make_copy(queue)


FORK_CHILD_COUNTS = r'''
import asyncio, os, sys, threading
from zelto import _testing as probes
from zelto.utils.ductwell.ductwell import AsyncDispatcher, BatchDispatcher, SyncDispatcher

kind = {"sync": SyncDispatcher, "async": AsyncDispatcher, "batch": BatchDispatcher}[sys.argv[1]]
first, release = threading.Event(), threading.Event()

def hold(message):
    first.set()
    release.wait()

async def hold_async(message):
    first.set()
    while not release.is_set():
        await asyncio.sleep(0.001)

dispatcher = kind(hold if kind is SyncDispatcher else hold_async, capacity=64, slot_size=64)
loop = None
if kind is SyncDispatcher:
    dispatcher.setup()
else:
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    async def set_up():
        dispatcher.setup()
    asyncio.run_coroutine_threadsafe(set_up(), loop).result(30)
producer = probes.start_producer(dispatcher, count=1)
assert producer.join(30) and first.wait(30)
queued = probes.start_producer(dispatcher, count=10)  # behind the one in the callback
assert queued.join(30) and queued.stored == 10
pid = os.fork()
if pid == 0:
    # Nothing of the parent's consumer came along: what is queued here is lost here.
    os._exit(0 if dispatcher.dropped == 10 else 10 + dispatcher.dropped)
_, status = os.waitpid(pid, 0)
release.set()
if loop:
    loop.call_soon_threadsafe(dispatcher.close)
else:
    dispatcher.close()
sys.exit(os.waitstatus_to_exitcode(status))
'''


@pytest.mark.parametrize("kind", KINDS)
def test_a_forked_child_counts_what_the_parent_left_queued_as_dropped(kind):
    result = subprocess.run([sys.executable, "-c", FORK_CHILD_COUNTS, kind], capture_output=True, text=True,
                            timeout=120, cwd=TESTS_DIR)
    assert result.returncode == 0, f"the child counted {result.returncode - 10}:\n{result.stderr}"
