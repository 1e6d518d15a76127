"""Bad input never crashes the message bridge or the queue: random arguments
for every constructor, set-up, coroutine method and restore function, and
random messages for the conversions and CBufferView loaders (called natively
through zelto._testing), either work or raise an ordinary exception; the
objects then move messages as before."""
import asyncio
import threading

import pytest
from hypothesis import given
from hypothesis import strategies as st

from conftest import QuietLogger
from fuzz_strategies import (
    Boom,
    CallableObject,
    arguments,
    attempt,
    attempt_await,
    binaries,
    fuzz_settings,
    integers,
    plain_texts,
    succeeded,
    values,
)
from zelto import _testing as probes
from zelto.spsc_queue.spsc_queue import SPSCQueue
from zelto.utils.ductwell import ductwell
from zelto.utils.ductwell.ductwell import (
    AsyncDispatcher,
    AsyncQueue,
    CBufferView,
    SyncDispatcher,
    ZelPipe,
    _unpickle_AsyncQueue,
)

# bool(NotImplemented) warns; so do tasks that a failed call left behind.
pytestmark = pytest.mark.filterwarnings(
    "ignore::DeprecationWarning",
    "ignore::pytest.PytestUnraisableExceptionWarning",
    "ignore:coroutine .* was never awaited:RuntimeWarning",
)

FUZZ = fuzz_settings(200)
SLOW_FUZZ = fuzz_settings(100)  # each example starts a thread or a loop

MESSAGES = st.one_of(binaries(), plain_texts(), values())
SIZES = st.one_of(st.integers(1, 256), integers())
FLAGS = st.one_of(st.booleans(), values())


@pytest.fixture(scope="module", autouse=True)
def quiet_logger():
    """setup() reports the socket's buffer size through the module's logger (module-wide for hypothesis)."""
    saved, ductwell.logger = ductwell.logger, QuietLogger()
    yield
    ductwell.logger = saved


@pytest.fixture(scope="module")
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


def python_conversion(function, message):
    """What the native conversion must give, computed by Python; None where
    Python refuses too (the native side may then only raise)."""
    try:
        if function == "str":
            return str.encode(message, "utf-8") if isinstance(message, str) else None
        if function == "buf":
            return bytes(memoryview(message))
        if function == "obj":
            return None if isinstance(message, (int, str)) else bytes(message)
        if function == "bytes":
            return bytes(message)
    except Exception:  # noqa: BLE001
        return None


# ---------------------------------------------------------------------------
# Conversions and CBufferView


@FUZZ
@given(st.sampled_from(["obj", "buf", "str", "bytes"]), MESSAGES)
def test_conversions(function, message):
    if function == "bytes" and not isinstance(message, bytes):
        return  # bytes_to_cbuf trusts its caller: the probe refuses for it
    converted = attempt(probes.convert, function, message)
    if succeeded(converted):
        assert converted == python_conversion(function, message)


def auto_loader(message):
    """The loader AUTO picks for `message`."""
    if isinstance(message, bytes):
        return "load_bytes"
    if isinstance(message, str):
        return "load_str"
    try:
        memoryview(message).release()
        return "load_buf"
    except Exception:  # noqa: BLE001
        return "load_obj"


@FUZZ
@given(st.data())
def test_buffer_views(data):
    args, kwargs = data.draw(arguments(("msg_kind",), {"msg_kind": st.integers(-1, 5)}))
    view = attempt(CBufferView, *args, **kwargs)
    if not succeeded(view):
        view = CBufferView()
    own_loader = probes.view_state(view)["loader"]
    for _ in range(data.draw(st.integers(1, 4))):
        message = data.draw(MESSAGES)
        entry = data.draw(st.sampled_from([None, "load_bytes", "load_str", "load_buf", "load_obj", "load"]))
        loader = entry or own_loader
        if loader == "load":
            loader = auto_loader(message)
        if loader == "load_bytes" and not isinstance(message, bytes):
            continue  # the caller's error by contract: the type is not verified
        loaded = attempt(probes.view_load, view, message, entry)
        if succeeded(loaded):
            function = {"load_bytes": "bytes", "load_str": "str", "load_buf": "buf", "load_obj": "obj"}[loader]
            assert loaded == python_conversion(function, message)
    assert probes.view_load(view, b"after", "load_bytes") == b"after"
    assert probes.view_load(view, bytearray(b"after"), "load_buf") == b"after"
    assert probes.view_load(view, [1, 2], "load_obj") == b"\x01\x02"


@FUZZ
@given(st.sampled_from(["view", "pipe", "queue", "sync", "async"]), values())
def test_refused_pickling(kind, state):
    obj = {"view": CBufferView, "pipe": ZelPipe, "queue": lambda: SPSCQueue(8, 8),
           "sync": lambda: SyncDispatcher(print), "async": lambda: AsyncDispatcher(print)}[kind]()
    for call, args in ((obj.__setstate__, (state,)), (obj.__reduce__, ()), (obj.__reduce_ex__, (2,))):
        refused = attempt(call, *args)
        assert isinstance(refused, TypeError)


# ---------------------------------------------------------------------------
# SPSCQueue and ZelPipe

QUEUE_PARAMETERS = ("slot_size", "capacity", "overwrite", "zerocopy", "block_on_full", "variable_size")
QUEUE_VALID = {"slot_size": SIZES, "capacity": SIZES, "overwrite": FLAGS, "zerocopy": FLAGS,
               "block_on_full": FLAGS, "variable_size": FLAGS}


@FUZZ
@given(st.data())
def test_spsc_queue(data):
    args, kwargs = data.draw(arguments(QUEUE_PARAMETERS, QUEUE_VALID, required=2))
    queue = attempt(SPSCQueue, *args, **kwargs)
    if succeeded(queue):
        assert queue.slot_size >= 1 and queue.capacity >= 1
        attempt(setattr, queue, data.draw(st.sampled_from(QUEUE_PARAMETERS)), data.draw(values()))
        queue.close()
        queue.close()
    queue = SPSCQueue(64, 8)
    assert (queue.slot_size, queue.capacity, queue.variable_size) == (64, 8, False)


PIPE_PARAMETERS = ("capacity", "slot_size", "zerocopy", "overwrite", "block_on_full", "variable_size")


@SLOW_FUZZ
@given(st.data())
def test_pipe(data):
    args, kwargs = data.draw(arguments(PIPE_PARAMETERS, QUEUE_VALID))
    pipe = data.draw(st.sampled_from([ZelPipe.__new__(ZelPipe), ZelPipe()]))
    attempt(pipe.__init__, *args, **kwargs)
    attempt(ZelPipe, *args, **kwargs)

    # Initialised once: a second __init__ was refused, and a fresh pipe moves
    # the messages.
    variable = data.draw(st.booleans())
    pipe = ZelPipe(capacity=16, slot_size=64, variable_size=variable)
    assert probes.pipe_transfer(pipe, 1000) == {
        "received": 1000, "corrupt": 0, "out_of_order": 0, "push_error": 0, "pop_error": 0}


# ---------------------------------------------------------------------------
# The dispatchers and setup_socket

# Hosts that never need a name lookup: digits and dots, and text that fails
# before one.
HOSTS = st.one_of(
    st.sampled_from(["127.0.0.1", "127.1", "0.0.0.0", "", "1.2.3.4.5", "999.1.1.1", "127.0.0.1\x00", "\udc80"]),
    st.text("0123456789.", max_size=16),
)
SETUP_VALID = {"host": HOSTS, "recvbuf": st.one_of(st.integers(-1, 1 << 20), integers())}

SYNC_PARAMETERS = ("callback", "capacity", "slot_size", "zerocopy", "overwrite", "block_on_full", "variable_size",
                   "detach", "nonblocking")
ASYNC_PARAMETERS = ("callback", "capacity", "slot_size", "overwrite", "zerocopy", "variable_size")
DISPATCHER_VALID = {**QUEUE_VALID, "callback": st.sampled_from([print, len]), "detach": FLAGS,
                    "nonblocking": FLAGS}


PASSED = {"received": 200, "corrupt": 0, "out_of_order": 0, "missing": 0, "last": 199}


def sync_delivery(**options):
    """Moves 200 messages through a new dispatcher and closes it; the
    verifier's tally."""
    done = threading.Event()
    verifier = probes.verifier(expect=200, on_complete=done.set)
    dispatcher = SyncDispatcher(verifier, capacity=256, detach=False, **options)
    dispatcher.setup()
    producer = probes.start_producer(dispatcher, count=200)
    assert done.wait(20)
    assert producer.join(5)
    dispatcher.close()
    return verifier.tally


@SLOW_FUZZ
@given(st.data())
def test_sync_dispatcher(data):
    args, kwargs = data.draw(arguments(SYNC_PARAMETERS, DISPATCHER_VALID, required=1))
    made = attempt(SyncDispatcher, *args, **kwargs)
    dispatcher = made if succeeded(made) else SyncDispatcher(print)
    attempt(dispatcher.__init__, *args, **kwargs)

    setup_args, setup_kwargs = data.draw(arguments(("host", "recvbuf"), SETUP_VALID))
    if data.draw(st.booleans()):
        set_up = attempt(dispatcher.setup, *setup_args, **setup_kwargs)
    else:  # the table entry, as a native caller sets it up
        set_up = attempt(probes.call_setup, dispatcher, data.draw(st.booleans()), *setup_args[:2])

    # An initialised dispatcher refused the second __init__; a closed one
    # stays closed, so a new one takes over.
    nonblocking = data.draw(st.booleans())
    if succeeded(set_up):
        attempt(dispatcher.close)
        assert not succeeded(attempt(dispatcher.setup))
    assert sync_delivery(nonblocking=nonblocking) == PASSED


@SLOW_FUZZ
@given(st.data())
def test_async_dispatcher(loop, data):
    args, kwargs = data.draw(arguments(ASYNC_PARAMETERS, DISPATCHER_VALID, required=1))
    setup_args, setup_kwargs = data.draw(arguments(("host", "recvbuf"), SETUP_VALID))
    outside_loop = data.draw(st.booleans())
    if outside_loop:
        attempt(AsyncDispatcher(print).setup, *setup_args, **setup_kwargs)

    async def fuzz_then_deliver():
        made = attempt(AsyncDispatcher, *args, **kwargs)
        dispatcher = made if succeeded(made) else AsyncDispatcher(print)
        attempt(dispatcher.__init__, *args, **kwargs)
        if not outside_loop and succeeded(attempt(dispatcher.setup, *setup_args, **setup_kwargs)):
            await asyncio.sleep(0)
            attempt(dispatcher.close)
            await asyncio.sleep(0)
            assert not succeeded(attempt(dispatcher.setup))

        # Initialised once: a new dispatcher takes over.
        done = asyncio.Event()
        verifier = probes.verifier(awaitable=True, expect=200, on_complete=done.set)
        dispatcher = AsyncDispatcher(verifier, capacity=256)
        dispatcher.setup()
        producer = probes.start_producer(dispatcher, count=200)
        await asyncio.wait_for(done.wait(), 20)
        assert producer.join(5)
        dispatcher.close()
        return verifier.tally

    assert loop.run_until_complete(fuzz_then_deliver()) == PASSED


@FUZZ
@given(st.data())
def test_setup_socket(data):
    args, kwargs = data.draw(arguments(("blocking", "recvbuf"), {"blocking": FLAGS, **SETUP_VALID}, required=2))
    sock = attempt(ductwell.setup_socket, *args, **kwargs)
    if succeeded(sock):
        sock.close()
    ductwell.setup_socket(False, 4096).close()


# ---------------------------------------------------------------------------
# AsyncQueue

ASYNC_QUEUE_PARAMETERS = ("loop", "slot_size", "capacity", "overwrite", "zerocopy", "block_on_full")
ASYNC_QUEUE_VALID = {**QUEUE_VALID, "loop": st.none()}


async def collect(message):
    pass


async def fail(*args):
    raise Boom("async")


# Conditions that keep the protocol in name only: the queue runs
# `async with condition: condition.wait()` (or notify) through them.
class AenterNotAwaitable(asyncio.Condition):
    def __aenter__(self):
        return 42


class AexitRaises(asyncio.Condition):
    __aexit__ = fail


class AexitSuppresses(asyncio.Condition):
    async def __aexit__(self, *exc_info):
        await super().__aexit__(*exc_info)
        return True


class SpecialsAreInstances(asyncio.Condition):
    """__aenter__ and __aexit__ callable objects without __get__."""

    __aenter__ = CallableObject()
    __aexit__ = CallableObject()


class StaticSpecials(asyncio.Condition):
    __aenter__ = staticmethod(collect)
    __aexit__ = staticmethod(fail)


class WaitNotAwaitable(asyncio.Condition):
    def wait(self):
        return None


class NotifyRaises(asyncio.Condition):
    def notify(self, n=1):
        raise Boom("notify")

    notify_all = notify


def queue_state_values():
    """What the fields of a queue's state could be replaced with."""
    makers = [
        lambda: SPSCQueue(64, 8), lambda: SPSCQueue(64, 8, variable_size=True), lambda: SPSCQueue(1, 1),
        asyncio.Lock, asyncio.Condition, asyncio.Event, AenterNotAwaitable, AexitRaises, AexitSuppresses,
        SpecialsAreInstances, StaticSpecials, WaitNotAwaitable, NotifyRaises, lambda: collect, lambda: fail,
        lambda: None,
    ]
    return st.one_of(st.sampled_from(makers).map(lambda make: make()), values())


@st.composite
def queue_states(draw, state):
    fields = list(state)
    for index in draw(st.lists(st.integers(0, len(fields) - 1), max_size=3)):
        fields[index] = draw(queue_state_values())
    size = draw(st.sampled_from([len(fields)] * 4 + [0, len(fields) - 1, len(fields) + 1]))
    fields = (fields + [draw(values())])[:size]
    return tuple(fields) if draw(st.integers(0, 5)) else draw(values())


def state_of(queue):
    _, (_, tag, _), state = queue.__reduce__()
    return tag, state


async def round_trip(queue):
    await queue.push_obj(b"after")
    assert await asyncio.wait_for(queue.pop(), 5) == b"after"


async def cancel_other_tasks():
    """Ends what failed calls left running, so examples stay apart."""
    others = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
    for task in others:
        task.cancel()
    await asyncio.gather(*others, return_exceptions=True)


MESSAGE_ARGUMENTS = arguments(("msg",), {"msg": MESSAGES}, required=1)


QUEUE_OPERATIONS = ["push_buf", "push_obj", "push_str", "pop", "start_dispatcher", "shutdown", "__setstate__"]


async def run_operations(queue, data):
    """A few random calls of the queue's methods, each awaited briefly;
    whether any started a dispatch task."""
    dispatching = False
    for _ in range(data.draw(st.integers(1, 6))):
        operation = data.draw(st.sampled_from(QUEUE_OPERATIONS))
        if operation.startswith("push"):
            args, kwargs = data.draw(MESSAGE_ARGUMENTS)
        elif operation == "start_dispatcher":
            args, kwargs = data.draw(arguments(("callback",), {"callback": st.sampled_from([collect, fail])},
                                               required=1))
        elif operation == "__setstate__":
            args, kwargs = (data.draw(queue_states(state_of(AsyncQueue())[1])),), {}
        else:
            args, kwargs = tuple(data.draw(st.lists(values(), max_size=1 if operation == "pop" else 3))), {}
        result = attempt(getattr(queue, operation), *args, **kwargs)
        dispatching |= operation == "start_dispatcher" and succeeded(result)
        if succeeded(result) and operation not in ("start_dispatcher", "__setstate__"):
            await attempt_await(result)
    return dispatching


async def assert_usable(queue, dispatching):
    """A second __init__ is refused, unless the calls left no queue in (a
    state without one), and then it makes the queue usable again; otherwise
    a fresh queue moves a message (as it does when a dispatch task of the old
    one might compete for it)."""
    await cancel_other_tasks()
    if dispatching or not succeeded(attempt(queue.__init__)):
        queue = AsyncQueue()
    await round_trip(queue)
    await cancel_other_tasks()


@SLOW_FUZZ
@given(st.data())
def test_async_queue(loop, data):
    async def fuzz():
        args, kwargs = data.draw(arguments(ASYNC_QUEUE_PARAMETERS, ASYNC_QUEUE_VALID))
        made = attempt(AsyncQueue, *args, **kwargs)
        queue = made if succeeded(made) else AsyncQueue()
        attempt(queue.__init__, *args, **kwargs)
        await assert_usable(queue, await run_operations(queue, data))

    loop.run_until_complete(fuzz())


QUEUE_FIELDS = ("_callback", "_lock", "_loop", "_notify_cond", "_q", "_running", "_task")


@SLOW_FUZZ
@given(st.sampled_from(QUEUE_FIELDS), st.data())
def test_async_queue_with_an_odd_field(loop, field, data):
    async def fuzz():
        queue = AsyncQueue(capacity=64)
        state = list(state_of(queue)[1])
        state[QUEUE_FIELDS.index(field)] = data.draw(queue_state_values())
        if succeeded(attempt(queue.__setstate__, tuple(state))):
            await assert_usable(queue, await run_operations(queue, data))

    loop.run_until_complete(fuzz())


@FUZZ
@given(st.data())
def test_async_queue_restore_function(loop, data):
    async def fuzz():
        tag, state = state_of(AsyncQueue())
        valid = {
            "type": st.sampled_from([AsyncQueue, type("SubAsyncQueue", (AsyncQueue,), {}), object]),
            "checksum": st.one_of(st.just(tag), st.integers()),
            "state": queue_states(state),
        }
        args, kwargs = data.draw(arguments(("type", "checksum", "state"), valid, required=3))
        restored = attempt(_unpickle_AsyncQueue, *args, **kwargs)
        if succeeded(restored):
            await attempt_await(restored.push_obj(b"x"))
            await attempt_await(restored.pop())

        await round_trip(_unpickle_AsyncQueue(AsyncQueue, tag, state))
        await cancel_other_tasks()

    loop.run_until_complete(fuzz())
