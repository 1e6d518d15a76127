"""AsyncQueue: coroutines of one event loop moving messages through an SPSCQueue,
woken through an asyncio.Condition."""
import asyncio
import ctypes
import gc
import pickle
import random
import warnings
import weakref

import pytest

from zelto.spsc_queue.spsc_queue import SPSCQueue
from zelto.utils.ductwell.ductwell import AsyncQueue, _unpickle_AsyncQueue

FIELDS = ("_callback", "_lock", "_loop", "_notify_cond", "_q", "_running", "_task")
TAGS = (0xB5FB52F, 0x4BD5B12, 0x5D4EBBC)


def run(body):
    return asyncio.run(body())


async def settle(turns=5):
    """Gives every ready task a few turns of the loop."""
    for _ in range(turns):
        await asyncio.sleep(0)


def state_of(queue):
    reduced = queue.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def fields(queue):
    """The fields by name, read through the pickled state (the class shows none)."""
    return dict(zip(FIELDS, state_of(queue)))


def replace_fields(queue, **values):
    state = dict(fields(queue), **values)
    queue.__setstate__(tuple(state[name] for name in FIELDS))


class RecordingCondition(asyncio.Condition):
    """Notes each step of the condition protocol that the queue runs."""

    def __init__(self, lock):
        super().__init__(lock)
        self.steps = []
        self.notifying_all = False

    async def __aenter__(self):
        self.steps.append("enter")
        return await super().__aenter__()

    async def __aexit__(self, *exc_info):
        self.steps.append("exit" if exc_info[0] is None else f"exit {exc_info[0].__name__}")
        return await super().__aexit__(*exc_info)

    def notify(self, n=1):
        if not self.notifying_all:
            self.steps.append("notify")
        super().notify(n)

    def notify_all(self):
        self.steps.append("notify_all")
        self.notifying_all = True
        try:
            super().notify_all()
        finally:
            self.notifying_all = False

    async def wait(self):
        self.steps.append("wait")
        return await super().wait()


def recording(queue):
    condition = RecordingCondition(fields(queue)["_lock"])
    replace_fields(queue, _notify_cond=condition)
    return condition


# Construction


def test_construction_inside_a_loop_builds_queue_lock_condition_and_binds_the_loop():
    async def body():
        queue = AsyncQueue(None, 16, 4, block_on_full=0)
        state = fields(queue)
        assert type(state["_q"]) is SPSCQueue
        assert (state["_q"].slot_size, state["_q"].capacity) == (16, 4)
        assert (state["_q"].overwrite, state["_q"].zerocopy, state["_q"].block_on_full) == (False, False, False)
        assert type(state["_lock"]) is asyncio.Lock
        assert type(state["_notify_cond"]) is asyncio.Condition
        assert state["_notify_cond"]._lock is state["_lock"]
        assert state["_loop"] is asyncio.get_running_loop()
        assert (state["_callback"], state["_task"], state["_running"]) == (None, None, False)

    run(body)


def test_defaults_and_flags_reach_the_queue():
    queue = AsyncQueue(loop=object(), overwrite=[1], zerocopy="yes")
    assert (fields(queue)["_q"].slot_size, fields(queue)["_q"].capacity) == (1024, 16384)
    assert (fields(queue)["_q"].overwrite, fields(queue)["_q"].zerocopy) == (True, True)


def test_construction_outside_a_loop_needs_an_explicit_loop():
    with pytest.raises(RuntimeError, match=r"^AsyncQueue must be created inside a running event loop\.$") as raised:
        AsyncQueue()
    assert isinstance(raised.value.__context__, RuntimeError)
    assert "no running event loop" in str(raised.value.__context__)
    assert raised.value.__cause__ is None

    loop = asyncio.new_event_loop()
    try:
        assert fields(AsyncQueue(loop))["_loop"] is loop
    finally:
        loop.close()


def test_other_errors_of_get_running_loop_pass_unchanged(monkeypatch):
    def broken():
        raise KeyError("broken")

    monkeypatch.setattr(asyncio, "get_running_loop", broken)
    with pytest.raises(KeyError, match="broken"):
        AsyncQueue()


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((None, -1), {}, OverflowError, "can't convert negative value to size_t"),
    ((), {"capacity": -1}, OverflowError, "can't convert negative value to size_t"),
    ((), {"slot_size": 1.5}, TypeError, "integer"),
    ((None, 0), {}, ValueError, "slot_size"),
    ((None, 1, 2, 3, 4, 5, 6), {}, TypeError, r"__init__\(\) takes at most 6 positional arguments \(7 given\)"),
    ((), {"size": 1}, TypeError, "unexpected keyword argument 'size'"),
])
def test_bad_arguments_raise_before_anything_else(args, kwargs, error, message):
    loop = asyncio.new_event_loop()
    try:
        if not args:
            kwargs = dict(kwargs, loop=loop)
        with pytest.raises(error, match=message):
            AsyncQueue(*args, **kwargs)
    finally:
        loop.close()


def test_the_class_shows_its_signature_and_no_attributes():
    assert AsyncQueue.__doc__ == ("AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, "
                                  "bool overwrite=False, bool zerocopy=False, bool block_on_full=False)")
    queue = AsyncQueue(loop=object())
    assert not any(hasattr(queue, name) for name in FIELDS)
    assert AsyncQueue.__basicsize__ == 80


# Methods as Python sees them


@pytest.mark.parametrize("attribute, name, doc", [
    ("push_buf", "push_buf", "AsyncQueue.push_buf(self, msg)"),
    ("push_obj", "push_obj", "AsyncQueue.push_obj(self, msg)"),
    ("push_str", "push_str", "AsyncQueue.push_str(self, msg)"),
    ("pop", "pop", "AsyncQueue.pop(self)"),
    ("_AsyncQueue__dispatch", "__dispatch", "AsyncQueue.__dispatch(self)"),
    ("shutdown", "shutdown", "AsyncQueue.shutdown(self, *excinfo)"),
])
def test_coroutine_methods_carry_their_names_docs_and_the_coroutine_marker(attribute, name, doc):
    method = getattr(AsyncQueue, attribute)
    assert (method.__name__, method.__qualname__, method.__doc__) == (name, f"AsyncQueue.{name}", doc)
    assert asyncio.iscoroutinefunction(method)
    assert asyncio.iscoroutinefunction(getattr(AsyncQueue(loop=object()), attribute))


def test_coroutines_are_named_after_their_method_and_start_dispatcher_is_plain():
    queue = AsyncQueue(loop=object())
    coroutine = queue.pop()
    assert (coroutine.__name__, coroutine.__qualname__) == ("pop", "AsyncQueue.pop")
    assert asyncio.iscoroutine(coroutine)
    coroutine.close()
    assert AsyncQueue.start_dispatcher.__doc__ == "AsyncQueue.start_dispatcher(self, callback)"
    assert not asyncio.iscoroutinefunction(AsyncQueue.start_dispatcher)


@pytest.mark.parametrize("call, message", [
    (lambda q: q.push_buf(), r"push_buf\(\) takes exactly 1 positional argument \(0 given\)"),
    (lambda q: q.push_obj(b"a", b"b"), r"push_obj\(\) takes exactly 1 positional argument \(2 given\)"),
    (lambda q: q.push_str(text="a"), r"push_str\(\) got an unexpected keyword argument 'text'"),
    (lambda q: q.pop(1), r"pop\(\) takes exactly 0 positional arguments \(1 given\)"),
    (lambda q: q.start_dispatcher(), r"start_dispatcher\(\) takes exactly 1 positional argument \(0 given\)"),
    (lambda q: q.shutdown(exc_type=None), r"shutdown\(\) takes no keyword arguments"),
])
def test_argument_errors_are_raised_by_the_call(call, message):
    with pytest.raises(TypeError, match=message):
        call(AsyncQueue(loop=object()))


# Moving messages


@pytest.mark.parametrize("push, message, expected", [
    ("push_str", "abc", b"abc"),
    ("push_str", "żółw", "żółw".encode()),
    ("push_str", "", b""),
    ("push_obj", b"bytes", b"bytes"),
    ("push_obj", [1, 2, 3], b"\x01\x02\x03"),
    ("push_obj", bytearray(b"array"), b"array"),
    ("push_buf", bytearray(b"buffer"), b"buffer"),
    ("push_buf", memoryview(b"a view").cast("B")[2:], b"view"),
    ("push_buf", b"", b""),
])
def test_each_push_kind_round_trips_as_bytes(push, message, expected):
    async def body():
        queue = AsyncQueue()
        assert await getattr(queue, push)(message) is None
        popped = await queue.pop()
        assert type(popped) is bytes
        assert popped == expected

    run(body)


@pytest.mark.parametrize("push, message, error", [
    ("push_buf", "text", TypeError),
    ("push_buf", 3, TypeError),
    ("push_obj", 3, TypeError),
    ("push_str", b"bytes", TypeError),
    ("push_str", "\udc80", UnicodeEncodeError),
])
def test_a_message_that_cannot_be_converted_raises_and_stores_nothing(push, message, error):
    async def body():
        queue = AsyncQueue()
        with pytest.raises(error):
            await getattr(queue, push)(message)
        await queue.push_obj(b"next")
        assert await queue.pop() == b"next"

    run(body)


def test_a_push_notifies_inside_async_with_and_a_refused_push_touches_nothing():
    async def body():
        queue = AsyncQueue(slot_size=4, capacity=1)
        condition = recording(queue)
        await queue.push_obj(b"1")
        assert condition.steps == ["enter", "notify", "exit"]
        del condition.steps[:]
        assert await queue.push_obj(b"2") is None      # full
        assert await queue.push_obj(b"12345") is None  # larger than a slot
        assert condition.steps == []
        assert await queue.pop() == b"1"
        assert condition.steps == []

    run(body)


class FailingCondition(RecordingCondition):
    def __init__(self, lock, suppress):
        super().__init__(lock)
        self.suppress = suppress

    def notify(self, n=1):
        super().notify(n)
        raise ValueError("notify failed")

    async def __aexit__(self, *exc_info):
        assert exc_info[0] is None or exc_info[2] is exc_info[1].__traceback__
        await super().__aexit__(*exc_info)
        return self.suppress


@pytest.mark.parametrize("suppress", [False, True])
def test_an_error_inside_async_with_reaches_aexit_which_may_suppress_it(suppress):
    async def body():
        queue = AsyncQueue()
        lock = fields(queue)["_lock"]
        condition = FailingCondition(lock, suppress)
        replace_fields(queue, _notify_cond=condition)
        if suppress:
            assert await queue.push_obj(b"stored") is None
        else:
            with pytest.raises(ValueError, match="notify failed"):
                await queue.push_obj(b"stored")
        assert condition.steps == ["enter", "notify", "exit ValueError"]
        assert not lock.locked()
        assert await queue.pop() == b"stored"

    run(body)


def test_pop_waits_for_a_push_and_keeps_waiting_through_shutdowns_notify():
    async def body():
        queue = AsyncQueue()
        condition = recording(queue)
        popping = asyncio.ensure_future(queue.pop())
        await settle()
        assert not popping.done()
        assert condition.steps == ["enter", "wait"]
        assert await queue.shutdown() is None
        await settle()
        assert not popping.done()
        assert condition.steps == ["enter", "wait", "enter", "notify_all", "exit", "exit", "enter", "wait"]
        await queue.push_str("late")
        assert await popping == b"late"

    run(body)


def test_a_refused_push_wakes_no_waiting_pop():
    async def body():
        queue = AsyncQueue(slot_size=4)
        popping = asyncio.ensure_future(queue.pop())
        await settle()
        await queue.push_obj(b"too large")
        await settle()
        assert not popping.done()
        await queue.push_obj(b"fits")
        assert await popping == b"fits"

    run(body)


def test_a_cancelled_pop_leaves_the_lock_free_and_the_queue_usable():
    async def body():
        queue = AsyncQueue()
        condition = recording(queue)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(queue.pop(), 0.01)
        assert condition.steps == ["enter", "wait", "exit CancelledError"]
        assert not fields(queue)["_lock"].locked()
        await queue.push_obj(b"after")
        assert await queue.pop() == b"after"

    run(body)


def test_push_buf_holds_the_buffer_until_the_push_is_over_in_every_path():
    async def body():
        queue = AsyncQueue()
        lock = fields(queue)["_lock"]
        message = bytearray(b"held")
        for outcome in ("completed", "cancelled"):
            await lock.acquire()  # the push then waits inside the notify
            pushing = asyncio.ensure_future(queue.push_buf(message))
            await settle()
            assert not pushing.done()
            with pytest.raises(BufferError):
                message.append(0)
            if outcome == "cancelled":
                pushing.cancel()
            lock.release()
            await asyncio.wait([pushing])
            assert pushing.cancelled() == (outcome == "cancelled")
            message.append(0)  # released
            del message[-1]
            assert await queue.pop() == b"held"  # stored before the notify

    run(body)


# The dispatch task


def test_the_dispatch_task_delivers_in_order_one_message_at_a_time():
    async def body():
        queue = AsyncQueue()
        delivered = []
        active = 0

        async def callback(message):
            nonlocal active
            active += 1
            assert active == 1
            await asyncio.sleep(0)  # other coroutines run meanwhile
            delivered.append(message)
            active -= 1
            return "ignored"

        for i in range(3):
            await queue.push_obj(bytes([i]))
        assert queue.start_dispatcher(callback) is None
        for i in range(3, 8):
            await queue.push_obj(bytes([i]))
        while len(delivered) < 8:
            await asyncio.sleep(0)
        assert delivered == [bytes([i]) for i in range(8)]
        task = fields(queue)["_task"]
        assert (fields(queue)["_callback"], task.done()) == (callback, False)
        assert task.get_coro().__qualname__ == "AsyncQueue.__dispatch"
        assert await queue.shutdown(None, None, None) is None
        assert task.cancelled()

    run(body)


def failing_callback(error):
    async def callback(message):
        raise error(message)
    return callback


@pytest.mark.parametrize("make_callback, error, message", [
    (lambda calls: calls.append, TypeError, "object NoneType can't be used in 'await' expression"),
    (lambda calls: failing_callback(ValueError), ValueError, "first"),
])
def test_a_failing_callback_ends_the_task_and_shutdown_raises_its_error(make_callback, error, message):
    async def body():
        queue = AsyncQueue()
        calls = []
        queue.start_dispatcher(make_callback(calls))
        await queue.push_obj(b"first")
        await queue.push_obj(b"second")
        await settle()
        assert fields(queue)["_task"].done()
        with pytest.raises(error, match=message):
            await queue.shutdown()
        assert await queue.pop() == b"second"  # never taken

    run(body)


def test_after_shutdown_the_queue_works_and_a_new_dispatch_task_can_start():
    async def body():
        queue = AsyncQueue()
        delivered = []

        async def callback(message):
            delivered.append(message)

        assert await queue.shutdown() is None  # no task: only notifies
        queue.start_dispatcher(callback)
        await settle()
        first = fields(queue)["_task"]
        await queue.shutdown()
        await queue.push_str("kept")
        assert await queue.pop() == b"kept"

        queue.start_dispatcher(callback)
        second = fields(queue)["_task"]
        queue.start_dispatcher(callback)  # the second is released, not cancelled
        await queue.push_str("delivered")
        await settle()
        assert delivered == [b"delivered"]
        assert first.cancelled() and not second.done()
        second.cancel()
        await queue.shutdown()

    run(body)


def test_start_dispatcher_runs_the_dispatch_method_found_by_name():
    class Custom(AsyncQueue):
        async def _AsyncQueue__dispatch(self):
            return "custom"

    async def body():
        queue = Custom()
        queue.start_dispatcher(print)
        assert await fields(queue)["_task"] == "custom"

    run(body)


def native_start_dispatcher(queue, callback, skip_override):
    """Calls the single entry of the class's native table, as another extension would."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    table = get_pointer(AsyncQueue.__dict__["__pyx_vtable__"], None)
    entry_type = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    return entry_type(ctypes.c_void_p.from_address(table).value)(queue, callback, skip_override)


def test_the_native_entry_calls_an_override_unless_told_to_skip_it():
    class Overriding(AsyncQueue):
        def start_dispatcher(self, callback):
            calls.append(callback)

    async def callback(message):
        pass

    async def body():
        plain, overriding = AsyncQueue(), Overriding()
        assert native_start_dispatcher(overriding, callback, 0) == 0
        assert calls == [callback] and fields(overriding)["_task"] is None
        for queue in (plain, overriding):
            assert native_start_dispatcher(queue, callback, 1 if queue is overriding else 0) == 0
            assert fields(queue)["_callback"] is callback
            await queue.shutdown()
        with pytest.raises(RuntimeError, match="no event loop"):
            native_start_dispatcher(AsyncQueue.__new__(AsyncQueue), callback, 0)

    calls = []
    run(body)


# Objects whose constructor never ran


class SkipsTheConstructor(AsyncQueue):
    def __init__(self):
        pass


@pytest.mark.parametrize("make", [
    lambda: AsyncQueue.__new__(AsyncQueue),
    SkipsTheConstructor,
    lambda: pickle.loads(pickle.dumps(AsyncQueue.__new__(AsyncQueue))),
], ids=["__new__", "subclass", "unpickled"])
def test_an_object_without_a_queue_raises_clearly_from_every_operation(make):
    async def body():
        queue = make()
        for operation in (queue.push_buf(b"m"), queue.push_obj(b"m"), queue.push_str("m"), queue.pop(),
                          queue._AsyncQueue__dispatch()):
            with pytest.raises(RuntimeError, match="^AsyncQueue has no queue: its constructor did not run$"):
                await operation
        with pytest.raises(RuntimeError, match="^AsyncQueue has no condition: its constructor did not run$"):
            await queue.shutdown()
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # no dispatch coroutine is left unawaited
            with pytest.raises(RuntimeError, match="^AsyncQueue has no event loop: its constructor did not run$"):
                queue.start_dispatcher(print)
            gc.collect()

    run(body)


def test_a_queue_without_its_condition_refuses_before_storing():
    async def body():
        queue = AsyncQueue()
        replace_fields(queue, _notify_cond=None)
        with pytest.raises(RuntimeError, match="AsyncQueue has no condition"):
            await queue.push_obj(b"lost")
        with pytest.raises(RuntimeError, match="AsyncQueue has no condition"):
            await queue.pop()  # empty: it would wait

    run(body)


# Pickling


def test_a_queue_with_all_fields_none_pickles_in_the_two_item_form():
    bare = AsyncQueue.__new__(AsyncQueue)
    assert bare.__reduce__() == (_unpickle_AsyncQueue, (AsyncQueue, TAGS[0], (None,) * 5 + (False, None)))
    assert fields(pickle.loads(pickle.dumps(bare))) == dict.fromkeys(FIELDS) | {"_running": False}


def test_a_live_queue_reduces_to_its_fields_and_restores_onto_the_same_queue():
    async def body():
        queue = AsyncQueue()
        reduced = queue.__reduce__()
        assert reduced[:2] == (_unpickle_AsyncQueue, (AsyncQueue, TAGS[0], None))
        assert len(reduced[2]) == 7
        copy = _unpickle_AsyncQueue(AsyncQueue, TAGS[0], reduced[2])
        assert all(a is b for a, b in zip(state_of(copy), reduced[2]))
        await queue.push_obj(b"shared")
        assert await copy.pop() == b"shared"

    run(body)


def test_restoring_accepts_each_tag_and_converts_running():
    for tag in TAGS:
        restored = _unpickle_AsyncQueue(AsyncQueue, tag, (None,) * 5 + ([1], None))
        assert fields(restored)["_running"] is True
    assert fields(_unpickle_AsyncQueue(AsyncQueue, TAGS[1], None)) == dict.fromkeys(FIELDS) | {"_running": False}


class WithDict(AsyncQueue):
    pass


def test_subclass_instance_dicts_travel_with_the_state():
    fresh = WithDict.__new__(WithDict)
    assert fresh.__reduce__() == (_unpickle_AsyncQueue, (WithDict, TAGS[0], None), (None,) * 5 + (False, None, {}))
    fresh.label = "kept"
    assert pickle.loads(pickle.dumps(fresh)).label == "kept"
    with pytest.raises(AttributeError):
        AsyncQueue.__new__(AsyncQueue).__setstate__((None,) * 5 + (False, None, {"label": 1}))


def test_a_wrong_checksum_raises_pickle_error_with_the_field_list():
    message = ("Incompatible checksums (0x1 vs (0xb5fb52f, 0x4bd5b12, 0x5d4ebbc) = "
               "(_callback, _lock, _loop, _notify_cond, _q, _running, _task))")
    with pytest.raises(pickle.PickleError) as raised:
        _unpickle_AsyncQueue(AsyncQueue, 1, None)
    assert str(raised.value) == message


@pytest.mark.parametrize("call", [
    lambda: _unpickle_AsyncQueue(AsyncQueue, TAGS[0], [None] * 7),
    lambda: AsyncQueue.__new__(AsyncQueue).__setstate__(None),
    lambda: AsyncQueue.__new__(AsyncQueue).__setstate__([None] * 7),
])
def test_a_state_of_the_wrong_type_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_setstate_accepts_only_a_queue_for_q_and_stops_at_the_bad_item():
    queue = AsyncQueue.__new__(AsyncQueue)
    with pytest.raises(TypeError, match="SPSCQueue"):
        queue.__setstate__(("callback", "lock", "loop", "condition", "not a queue", True, "task"))
    assert state_of(queue) == ("callback", "lock", "loop", "condition", None, False, None)
    queue.__setstate__((None, None, None, None, SPSCQueue(8, 8), False, None))
    assert type(fields(queue)["_q"]) is SPSCQueue


# Lifetime


def test_a_cycle_through_a_suspended_dispatch_coroutine_is_collected():
    class Traceable(AsyncQueue):
        pass

    async def body():
        queue = Traceable()
        dispatching = queue._AsyncQueue__dispatch()
        dispatching.send(None)  # now waiting on the condition
        replace_fields(queue, _task=dispatching, _callback=queue)
        return weakref.ref(queue), weakref.ref(dispatching)

    references = run(body)
    gc.collect()
    assert [reference() for reference in references] == [None, None]


def test_stress_producers_a_dispatcher_and_cancelled_pops_lose_and_duplicate_nothing():
    producers, per_producer = 3, 3000
    rng = random.Random(2027)

    def in_order(messages):
        numbers = {}
        for message in messages:
            producer, number = message.decode().split(":")
            if numbers.get(producer, -1) >= int(number):
                return False
            numbers[producer] = int(number)
        return True

    async def body():
        queue = AsyncQueue(slot_size=16, capacity=producers * per_producer)
        dispatched, popped = [], []

        async def callback(message):
            dispatched.append(message)
            if rng.random() < 0.3:
                await asyncio.sleep(0)

        async def produce(producer):
            pushes = (queue.push_str, lambda text: queue.push_obj(text.encode()),
                      lambda text: queue.push_buf(bytearray(text.encode())))
            for number in range(per_producer):
                await rng.choice(pushes)(f"{producer}:{number}")
                if rng.random() < 0.2:
                    await asyncio.sleep(0)

        async def pop_and_cancel(producing):
            while not producing.done():
                popping = asyncio.ensure_future(queue.pop())
                for _ in range(rng.randrange(3)):
                    await asyncio.sleep(0)
                popping.cancel()
                await asyncio.wait([popping])
                if not popping.cancelled():
                    popped.append(popping.result())

        queue.start_dispatcher(callback)
        producing = asyncio.gather(*(produce(producer) for producer in range(producers)))
        await asyncio.gather(producing, pop_and_cancel(producing))
        await queue.shutdown()
        while len(dispatched) + len(popped) < producers * per_producer:
            popped.append(await asyncio.wait_for(queue.pop(), 5))

        expected = {f"{p}:{n}".encode() for p in range(producers) for n in range(per_producer)}
        assert sorted(dispatched + popped) == sorted(expected)
        assert in_order(dispatched) and in_order(popped)
        assert dispatched and popped
        assert not fields(queue)["_lock"].locked()

    run(body)
