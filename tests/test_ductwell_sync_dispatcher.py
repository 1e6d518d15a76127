"""SyncDispatcher: construction, set-up and close, its consumer thread, and
native producers (zelto._testing) pushing checksummed messages into it."""
import gc
import os
import pickle
import socket
import sys
import threading
import time
import weakref

import pytest

from conftest import run_python, sync_consumer_threads, wait_until
from zelto import _testing as probes
from zelto.spsc_queue.spsc_queue import SPSCQueue
from zelto.utils.ductwell import ductwell
from zelto.utils.ductwell.ductwell import SyncDispatcher

SANITIZED = bool(os.environ.get("ZELTO_SANITIZED"))
A_MILLION = 100_000 if SANITIZED else 1_000_000
CLOSED, NO_QUEUE = -1, -4
DESCRIPTION = "zelto.utils.ductwell.ductwell.SyncDispatcher."

# (nonblocking, variable_size): the consumer loop and the table's push entry.
MODES = {
    (True, False): ("_SyncDispatcher__try_pop", "push_and_wake"),
    (True, True): ("_SyncDispatcher__try_pop_var", "push_var_and_wake"),
    (False, False): ("_SyncDispatcher__pop", "push"),
    (False, True): ("_SyncDispatcher__pop_var", "push_var"),
}
MODE_IDS = ["try_pop", "try_pop_var", "pop", "pop_var"]


def queue_of(dispatcher):
    return next(item for item in gc.get_referents(dispatcher) if isinstance(item, SPSCQueue))


def socket_of(dispatcher):
    return next((item for item in gc.get_referents(dispatcher) if isinstance(item, socket.socket)), None)


@pytest.fixture
def threads_back():
    """Checks that every consumer thread a test started has ended."""
    before = sync_consumer_threads()
    yield
    assert wait_until(lambda: sync_consumer_threads() <= before), "a consumer thread is still running"


@pytest.fixture
def unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(
        (report.exc_type, str(report.exc_value), report.object)))
    return reports


def started(callback, **options):
    dispatcher = SyncDispatcher(callback, **options)
    dispatcher.setup()
    return dispatcher


# ---------------------------------------------------------------------------
# Messages end to end


@pytest.mark.parametrize("nonblocking, variable_size", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("entry", ["push_fn", "table"])
def test_every_message_arrives_once_in_order_and_intact(threads_back, nonblocking, variable_size, entry):
    count = A_MILLION if entry == "push_fn" else A_MILLION // 10
    max_size = 200 if variable_size else 64
    done = threading.Event()
    verifier = probes.verifier(max_size=max_size, expect=count, on_complete=done.set)
    dispatcher = started(verifier, nonblocking=nonblocking, variable_size=variable_size, detach=False)
    push_entry = "push_fn" if entry == "push_fn" else MODES[nonblocking, variable_size][1]
    producer = probes.start_producer(dispatcher, count=count, entry=push_entry, max_size=max_size)

    assert done.wait(120)
    assert producer.join(10)
    dispatcher.close()
    assert verifier.tally == {"received": count, "corrupt": 0, "out_of_order": 0, "missing": 0, "last": count - 1}
    assert producer.refusals == {}


def test_an_empty_message_arrives_as_empty_bytes(threads_back):
    received = []
    dispatcher = started(received.append, nonblocking=False, detach=False)
    pusher = ductwell._WakeProbe(queue_of(dispatcher))  # a second head over the same queue
    for message in (b"", b"x", b""):
        assert pusher.push(message) == 1
    assert wait_until(lambda: len(received) == 3)
    dispatcher.close()
    assert received == [b"", b"x", b""]
    assert all(type(message) is bytes for message in received)


@pytest.mark.parametrize("nonblocking", [True, False], ids=["try_pop", "pop"])
def test_a_full_queue_refuses_and_only_refused_messages_go_missing(threads_back, nonblocking):
    count = 20_000
    verifier = probes.verifier()
    producer_done = threading.Event()

    def held_until_the_producer_is_done(message):
        producer_done.wait(60)  # the queue fills meanwhile, however fast the consumer would be
        verifier(message)

    dispatcher = started(held_until_the_producer_is_done, capacity=8, nonblocking=nonblocking, detach=False)
    producer = probes.start_producer(dispatcher, count=count, retry_full=False)
    assert producer.join(60)
    producer_done.set()
    assert wait_until(lambda: verifier.received == producer.stored)
    dispatcher.close()

    refused = producer.refusals.get(0, 0)
    tally = verifier.tally
    assert refused > 0, "the consumer kept up: nothing was refused"
    assert producer.refusals == {0: refused}
    assert producer.stored + refused == count
    assert tally["corrupt"] == tally["out_of_order"] == 0
    assert tally["missing"] + (count - 1 - tally["last"]) == refused


def test_the_consumer_keeps_one_thread_state_between_messages(threads_back):
    local = threading.local()
    seen = []

    def callback(message):
        local.count = getattr(local, "count", 0) + 1
        seen.append((threading.get_ident(), local.count))

    dispatcher = started(callback, detach=False)
    producer = probes.start_producer(dispatcher, count=20, interval=0.002)  # one GIL hold each
    assert producer.join(10)
    assert wait_until(lambda: len(seen) == 20)
    dispatcher.close()
    assert [count for _, count in seen] == list(range(1, 21))
    idents = {ident for ident, _ in seen}
    assert len(idents) == 1 and threading.get_ident() not in idents


def test_the_callback_runs_on_the_consumer_thread_while_the_main_thread_runs_python(threads_back):
    done = threading.Event()
    verifier = probes.verifier(expect=50_000, on_complete=done.set)
    dispatcher = started(verifier, nonblocking=False, detach=False)
    producer = probes.start_producer(dispatcher, count=50_000)
    deadline = time.monotonic() + 60
    while not done.is_set():  # busy with Python, never blocking
        assert time.monotonic() < deadline
    producer.join()
    dispatcher.close()
    assert verifier.tally["received"] == 50_000 and verifier.tally["missing"] == 0


# ---------------------------------------------------------------------------
# Failures on the consumer thread


@pytest.mark.parametrize("nonblocking, variable_size", MODES, ids=MODE_IDS)
def test_a_raising_callback_is_reported_and_ends_the_consumer(threads_back, unraisable, capfd,
                                                              nonblocking, variable_size):
    calls = []

    def callback(message):
        calls.append(message)
        raise ValueError("callback failed")

    dispatcher = started(callback, nonblocking=nonblocking, variable_size=variable_size, detach=False)
    producer = probes.start_producer(dispatcher, count=5)
    assert producer.join(10)
    assert wait_until(lambda: unraisable)
    time.sleep(0.05)  # room for a wrong second delivery
    # The failure closed the dispatcher: nothing is stored for nobody.
    later = probes.start_producer(dispatcher, count=3)
    assert later.join(10) and later.refusals == {CLOSED: 3}
    with pytest.raises(RuntimeError, match="the dispatcher is closed"):
        dispatcher.setup()
    dispatcher.close()

    loop = MODES[nonblocking, variable_size][0]
    assert unraisable == [(ValueError, "callback failed", DESCRIPTION + loop)]
    assert len(calls) == 1
    stderr = capfd.readouterr().err
    assert "Traceback (most recent call last)" in stderr and "ValueError: callback failed" in stderr


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
def test_a_callback_raising_a_base_exception_is_reported_too(threads_back, unraisable, capfd, error):
    def callback(message):
        raise error(3)

    dispatcher = started(callback, detach=False)
    probes.start_producer(dispatcher, count=2).join(10)
    assert wait_until(lambda: unraisable)
    dispatcher.close()  # the process is still here, and the consumer has ended
    assert unraisable == [(error, "3", DESCRIPTION + "_SyncDispatcher__try_pop")]
    assert f"{error.__name__}: 3" in capfd.readouterr().err


# ---------------------------------------------------------------------------
# close(), set-up refusals and the consumer's life


@pytest.mark.parametrize("nonblocking", [True, False], ids=["try_pop", "pop"])
def test_close_racing_a_full_speed_producer_delivers_nothing_after_it_and_writes_no_stray_byte(nonblocking):
    rounds = 40 if SANITIZED else 200
    reused = 0
    with socket.create_server(("127.0.0.1", 0)) as listener:
        for _ in range(rounds):
            verifier = probes.verifier()
            dispatcher = started(verifier, capacity=64, nonblocking=nonblocking, detach=False)
            old_socket = socket_of(dispatcher)
            old_number = old_socket.fileno() if old_socket else None
            producer = probes.start_producer(dispatcher, retry_full=False)
            assert wait_until(lambda: verifier.received > 0)
            dispatcher.close()
            delivered = verifier.received

            # Take the freed descriptor numbers at once, with TCP streams: a
            # wake-up sent through a stale number would land in one of them.
            clients = [socket.create_connection(listener.getsockname()) for _ in range(3)]
            servers = [listener.accept()[0] for _ in clients]
            reused += any(client.fileno() == old_number for client in clients)
            time.sleep(0.002)
            producer.stop()
            for server in servers:
                server.setblocking(False)
                with pytest.raises(BlockingIOError):
                    server.recv(16)
            for stream in clients + servers:
                stream.close()

            assert verifier.received == delivered
            tally = verifier.tally
            assert tally["corrupt"] == tally["out_of_order"] == 0
    if nonblocking:
        assert reused > rounds // 2, "the test never reused the wake-up socket's number"


@pytest.mark.parametrize("detach", [False, True])
def test_close_waits_for_a_joinable_consumer_and_not_for_a_detached_one(threads_back, detach):
    entered, release = threading.Event(), threading.Event()
    finished = []

    def callback(message):
        entered.set()
        release.wait(5)
        finished.append(True)

    dispatcher = started(callback, detach=detach)
    probes.start_producer(dispatcher, count=1).join(5)
    assert entered.wait(5)
    closer = threading.Thread(target=dispatcher.close)
    closer.start()
    closer.join(0.2)
    assert closer.is_alive() is (not detach)
    release.set()
    closer.join(5)
    assert not closer.is_alive()
    if not detach:
        assert finished  # close() came back only after the consumer's last call


@pytest.mark.parametrize("detach", [False, True])
def test_close_from_inside_the_callback_does_not_wait_for_itself(threads_back, detach):
    calls = []

    def callback(message):
        calls.append(message)
        dispatcher.close()

    dispatcher = started(callback, detach=detach)
    probes.start_producer(dispatcher, count=10).join(5)
    assert wait_until(lambda: calls)
    dispatcher.close()
    time.sleep(0.05)
    assert len(calls) == 1


def test_close_before_setup_and_twice_closes_the_queue_and_nothing_else(threads_back):
    dispatcher = SyncDispatcher(print)
    assert dispatcher.close() is None
    assert dispatcher.close() is None
    producer = probes.start_producer(dispatcher, count=3)
    assert producer.join(5)
    assert producer.refusals == {CLOSED: 3}
    assert socket_of(dispatcher) is None


def test_the_wake_up_socket_exists_only_in_nonblocking_mode(threads_back):
    polling = started(print)
    sock = socket_of(polling)
    assert sock is not None and sock.getblocking()
    assert sock.getsockname()[0] == "127.0.0.1"
    polling.close()
    assert socket_of(polling) is None and sock.fileno() == -1

    waiting = started(print, nonblocking=False)
    assert socket_of(waiting) is None
    waiting.close()


def test_a_second_setup_refuses_while_the_consumer_runs_and_after_close(threads_back):
    """Set up once: a second set-up would start a second consumer on the queue."""
    calls = []
    dispatcher = started(calls.append, detach=False)
    with pytest.raises(RuntimeError, match="set up already"):
        dispatcher.setup()
    with pytest.raises(RuntimeError, match=r"SyncDispatcher.__init__\(\): this object is initialised already"):
        dispatcher.__init__(calls.append)
    dispatcher.close()
    with pytest.raises(RuntimeError, match=r"SyncDispatcher.setup\(\): the dispatcher is closed"):
        dispatcher.setup()
    producer = probes.start_producer(dispatcher, count=3)
    producer.join(5)
    assert calls == [] and producer.refusals == {CLOSED: 3}


def test_an_instance_without_a_constructor_refuses(threads_back):
    dispatcher = SyncDispatcher.__new__(SyncDispatcher)
    with pytest.raises(RuntimeError, match="has no queue"):
        dispatcher.setup()
    for entry in ("push_and_wake", "push_var_and_wake", "push", "push_var"):
        producer = probes.start_producer(dispatcher, count=2, entry=entry)
        assert producer.join(5)
        assert producer.refusals == {NO_QUEUE: 2}
    with pytest.raises(ValueError, match="push_fn is null"):
        probes.start_producer(dispatcher, count=1)
    assert dispatcher.close() is None


def test_a_failed_setup_starts_no_thread_and_leaves_nothing_open(threads_back):
    received = []
    dispatcher = SyncDispatcher(received.append, detach=False)
    with pytest.raises(TypeError):
        dispatcher.setup(None)  # passes the argument check, fails in bind
    assert socket_of(dispatcher) is None
    dispatcher.setup()  # still new: set-up may be tried again
    assert probes.start_producer(dispatcher, count=3).join(10)
    assert wait_until(lambda: len(received) == 3)
    dispatcher.close()


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than the limit allows")
def test_a_consumer_thread_that_cannot_start_fails_setup_which_can_be_tried_again():
    result = run_python("""
        import resource, time
        from zelto.utils.ductwell.ductwell import SyncDispatcher

        received = []
        dispatcher = SyncDispatcher(received.append, capacity=16, slot_size=16, nonblocking=False, detach=False)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (in_use + (2 << 20), hard))  # no room for a thread's stack
        try:
            dispatcher.setup()
        except RuntimeError as error:
            print("RuntimeError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        dispatcher.setup()
        dispatcher.close()
        print("again")
    """)
    assert result.stdout.split() == ["RuntimeError", "again"]


@pytest.mark.parametrize("arguments, error, message", [
    ((5,), TypeError, "Argument 'host' has incorrect type (expected str, got int)"),
    ((b"127.0.0.1",), TypeError, "Argument 'host' has incorrect type (expected str, got bytes)"),
    (("127.0.0.1", 2**31), OverflowError, "value too large to convert to int"),
    (("127.0.0.1", 1.5), TypeError, None),
    (("127.0.0.1", 1, 2), TypeError, "setup() takes at most 2 positional arguments (3 given)"),
])
def test_setup_arguments(threads_back, arguments, error, message):
    dispatcher = SyncDispatcher(print)
    with pytest.raises(error) as raised:
        dispatcher.setup(*arguments)
    if message:
        assert str(raised.value) == message
    assert socket_of(dispatcher) is None  # refused before the socket was made
    dispatcher.close()


def test_setup_takes_keywords(threads_back):
    dispatcher = SyncDispatcher(print)
    dispatcher.setup(recvbuf=0, host="127.0.0.1")
    assert socket_of(dispatcher).getsockname()[0] == "127.0.0.1"
    dispatcher.close()


# ---------------------------------------------------------------------------
# The table's setup, close and consumer loops


def test_the_table_setup_and_close_run_a_subclass_override_unless_told_not_to(threads_back):
    calls = []

    class Overriding(SyncDispatcher):
        def setup(self, host, recvbuf):
            calls.append(("setup", host, recvbuf))

        def close(self):
            calls.append(("close",))

    dispatcher = Overriding(print, detach=False)
    probes.call_setup(dispatcher)
    probes.call_setup(dispatcher, host="localhost", recvbuf=0)
    probes.call_close(dispatcher)
    assert calls == [("setup", "127.0.0.1", 16777216), ("setup", "localhost", 0), ("close",)]
    assert socket_of(dispatcher) is None

    probes.call_setup(dispatcher, skip_override=True, host="127.0.0.1", recvbuf=0)
    assert socket_of(dispatcher) is not None
    probes.call_close(dispatcher, skip_override=True)
    assert socket_of(dispatcher) is None
    del dispatcher  # destruction closes through the override
    assert calls[3:] == [("close",)]


def test_the_table_setup_of_the_class_itself_checks_the_host(threads_back):
    dispatcher = SyncDispatcher(print)
    with pytest.raises(TypeError, match="Argument 'host' has incorrect type"):
        probes.call_setup(dispatcher, host=b"127.0.0.1")
    probes.call_setup(dispatcher)
    probes.call_close(dispatcher)


@pytest.mark.parametrize("loop, variable_size", [("pop", False), ("pop_var", True)])
def test_a_table_consumer_loop_runs_on_the_calling_thread_until_close(threads_back, loop, variable_size):
    done = threading.Event()
    verifier = probes.verifier(expect=10_000, on_complete=done.set)
    dispatcher = SyncDispatcher(verifier, nonblocking=False, variable_size=variable_size)
    consumer = threading.Thread(target=probes.consume, args=(dispatcher, loop))
    consumer.start()
    probes.start_producer(dispatcher, count=10_000).join(10)
    assert done.wait(10)
    with pytest.raises(RuntimeError, match="set up already"):
        dispatcher.setup()
    dispatcher.close()
    consumer.join(5)
    assert not consumer.is_alive()
    assert verifier.tally["missing"] == verifier.tally["out_of_order"] == 0


def test_a_table_consumer_loop_that_cannot_start_reports_why(unraisable):
    without_queue = SyncDispatcher.__new__(SyncDispatcher)
    probes.consume(without_queue, "pop")
    without_socket = SyncDispatcher(print)  # a polling loop needs setup()'s socket
    probes.consume(without_socket, "try_pop")
    assert unraisable == [
        (RuntimeError, "SyncDispatcher has no queue: its __init__ has not run", DESCRIPTION + "_SyncDispatcher__pop"),
        (RuntimeError, "the dispatcher has no wake-up socket", DESCRIPTION + "_SyncDispatcher__try_pop"),
    ]


# ---------------------------------------------------------------------------
# Destruction and garbage collection


@pytest.mark.parametrize("detach", [False, True])
def test_destruction_without_close_stops_the_consumer_and_lets_go_of_the_callback(threads_back, detach):
    class Callback:
        calls = 0

        def __call__(self, message):
            Callback.calls += 1

    callback = Callback()
    callback_gone = weakref.ref(callback)
    dispatcher = started(callback, detach=detach)
    probes.start_producer(dispatcher, count=100).join(5)  # the Producer goes with its reference
    assert wait_until(lambda: Callback.calls == 100)
    del dispatcher, callback
    assert wait_until(lambda: callback_gone() is None)


@pytest.mark.parametrize("nonblocking", [True, False], ids=["try_pop", "pop"])
@pytest.mark.parametrize("detach", [False, True])
def test_a_cycle_through_a_running_dispatcher_and_its_callback_is_collected(threads_back, nonblocking, detach):
    class Owner:
        def __init__(self):
            self.received = []
            self.dispatcher = started(self.on_message, nonblocking=nonblocking, detach=detach)

        def on_message(self, message):
            self.received.append(message)

    owner = Owner()
    probes.start_producer(owner.dispatcher, count=10).join(5)
    assert wait_until(lambda: len(owner.received) == 10)
    owner_gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert wait_until(lambda: owner_gone() is None, timeout=5)


def test_destruction_closes_through_a_subclass_override_and_reports_its_error(threads_back, unraisable):
    closed = []

    class Closing(SyncDispatcher):
        def close(self):
            closed.append(True)
            super().close()
            raise OSError("close failed")

    dispatcher = Closing(print, detach=False)
    dispatcher.setup()
    del dispatcher
    assert closed == [True]
    assert unraisable == [(OSError, "close failed", DESCRIPTION + "__dealloc__")]

    # The argument goes while int()'s TypeError is pending: it survives.
    with pytest.raises(TypeError, match="int()"):
        int(Closing(print))
    assert closed == [True, True]


def test_a_subclass_that_skips_close_still_stops_its_consumer_on_destruction(threads_back):
    class NotClosing(SyncDispatcher):
        def close(self):
            pass

    calls = []
    dispatcher = NotClosing(calls.append, detach=False)
    dispatcher.setup()
    del dispatcher


EXIT_WITH_RUNNING_CONSUMERS = """
    import sys, time
    from zelto import _testing as probes
    from zelto.utils.ductwell.ductwell import SyncDispatcher

    def napping(message):
        time.sleep(0.0002)  # the interpreter may end the thread when it takes the GIL back

    running = []
    for nonblocking in (True, False):
        for detach in (True, False):
            for callback in (probes.verifier(), napping):
                dispatcher = SyncDispatcher(callback, capacity=64, nonblocking=nonblocking, detach=detach)
                dispatcher.setup()
                running.append((dispatcher, probes.start_producer(dispatcher, retry_full=False)))
    time.sleep(0.1)
    print("ending", flush=True)
    {ending}
"""


@pytest.mark.parametrize("ending, code", [("pass", 0), ("sys.exit(7)", 7), ("raise KeyError('bye')", 1)])
def test_the_process_exits_with_its_code_while_consumers_deliver(ending, code):
    for _ in range(3):
        result = run_python(EXIT_WITH_RUNNING_CONSUMERS.replace("{ending}", ending), check=False, timeout=60)
        assert (result.returncode, result.stdout) == (code, "ending\n"), result.stderr
        assert "Fatal" not in result.stderr and "terminate" not in result.stderr


# ---------------------------------------------------------------------------
# Construction


def test_docstrings():
    assert SyncDispatcher.__doc__ == (
        "SyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, "
        "bool overwrite=False, bool block_on_full=False, bool variable_size=False, bool detach=True, "
        "bool nonblocking=True)")
    assert SyncDispatcher.setup.__doc__ == (
        "SyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void")
    assert SyncDispatcher.close.__doc__ == "SyncDispatcher.close(self) -> void"


def test_the_queue_gets_the_options():
    defaults = queue_of(SyncDispatcher(print))
    assert (defaults.capacity, defaults.slot_size) == (16384, 2048)
    assert not (defaults.zerocopy or defaults.overwrite or defaults.block_on_full or defaults.variable_size)
    given = queue_of(SyncDispatcher(print, 8, 32, True, True, True, True, False, False))
    assert (given.capacity, given.slot_size, given.zerocopy, given.overwrite, given.block_on_full) == (
        8, 32, True, True, True)
    assert not given.variable_size  # variable_size, detach and nonblocking stay with the dispatcher


def test_construction_passes_the_five_queue_options_by_keyword():
    result = run_python("""
        import sys, types
        from zelto.spsc_queue import spsc_queue

        calls = []

        class RecordingQueue(spsc_queue.SPSCQueue):
            __slots__ = ()

            def __new__(cls, *args, **kwargs):
                calls.append((args, sorted(kwargs.items())))
                return super().__new__(cls, *args, **kwargs)

        sys.modules["zelto.spsc_queue.spsc_queue"] = types.SimpleNamespace(SPSCQueue=RecordingQueue)
        from zelto.utils.ductwell.ductwell import SyncDispatcher

        SyncDispatcher(print, variable_size=True, detach=False, nonblocking=False)
        print(calls)
    """)
    assert result.stdout.strip() == (
        "[((), [('block_on_full', False), ('capacity', 16384), ('overwrite', False), "
        "('slot_size', 2048), ('zerocopy', False)])]")


@pytest.mark.parametrize("arguments, keywords, error, message", [
    ((), {}, TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    ((print,) + (1,) * 9, {}, TypeError, "__init__() takes at most 9 positional arguments (10 given)"),
    ((print,), {"capacity": -1}, OverflowError, "can't convert negative value to size_t"),
    ((print,), {"slot_size": -1}, OverflowError, "can't convert negative value to size_t"),
    ((print,), {"capacity": "8"}, TypeError, None),
    ((print,), {"queue": 1}, TypeError, "__init__() got an unexpected keyword argument 'queue'"),
])
def test_constructor_argument_errors(arguments, keywords, error, message):
    with pytest.raises(error) as raised:
        SyncDispatcher(*arguments, **keywords)
    if message:
        assert str(raised.value) == message


def test_a_failing_queue_constructor_leaves_the_callback_stored_and_no_queue():
    dispatcher = SyncDispatcher.__new__(SyncDispatcher)
    with pytest.raises(ValueError):
        dispatcher.__init__(len, capacity=0)
    assert not any(isinstance(item, SPSCQueue) for item in gc.get_referents(dispatcher))
    assert len in gc.get_referents(dispatcher)
    dispatcher.__init__(print)  # not initialised yet: accepted
    assert isinstance(queue_of(dispatcher), SPSCQueue)


def test_flags_take_any_truth_value(threads_back):
    received = []
    dispatcher = started(received.append, variable_size=[1], nonblocking=0, detach="")
    assert socket_of(dispatcher) is None
    probes.start_producer(dispatcher, count=3, entry="push_var").join(5)
    assert wait_until(lambda: len(received) == 3)
    dispatcher.close()


def test_dispatchers_cannot_be_pickled():
    dispatcher = SyncDispatcher(print)
    for attempt in (lambda: pickle.dumps(dispatcher), dispatcher.__reduce__, lambda: dispatcher.__setstate__(())):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            attempt()


def test_no_attributes_are_exposed():
    dispatcher = SyncDispatcher(print)
    for name in ("queue", "callback", "sock", "running", "detach", "push_fn"):
        assert not hasattr(dispatcher, name)
