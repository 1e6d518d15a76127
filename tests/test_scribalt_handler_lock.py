"""The lock of a LoggingHandler: what threading.RLock() is (the logging
package, threading.Condition and user code hold it as they hold an RLock),
taken natively around each record."""

import logging
import math
import signal
import threading
import time

import pytest

from conftest import run_python
from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler


def handler_lock():
    return LoggingHandler().lock


LOCK_KINDS = {"HandlerLock": handler_lock, "threading.RLock": threading.RLock}


def outcome(call):
    try:
        return "returned", call()
    except Exception as error:
        return type(error).__name__, str(error)


def in_other_thread(call):
    results = []
    thread = threading.Thread(target=lambda: results.append(outcome(call)))
    thread.start()
    thread.join()
    return results[0]


# Each scenario runs on a HandlerLock and on an RLock, which must answer alike.
SCENARIOS = {
    "taken again by its owner": lambda lock: [lock.acquire(), lock.acquire(), lock._is_owned(),
                                              lock.release(), lock._is_owned(), lock.release(), lock._is_owned()],
    "released once too often": lambda lock: [lock.acquire(), lock.release(), outcome(lock.release)],
    "released by another thread": lambda lock: [lock.acquire(), in_other_thread(lock.release), lock.release()],
    "held elsewhere, not blocking": lambda lock: [lock.acquire(),
                                                  in_other_thread(lambda: lock.acquire(blocking=False)),
                                                  in_other_thread(lambda: lock.acquire(False, -1)), lock.release()],
    "held elsewhere, with a timeout": lambda lock: [lock.acquire(),
                                                    in_other_thread(lambda: lock.acquire(timeout=0.05)),
                                                    in_other_thread(lambda: lock.acquire(True, 0)), lock.release()],
    "free, from another thread": lambda lock: [in_other_thread(lambda: (lock.acquire(timeout=1), lock.release())),
                                               lock.acquire(False), lock.release()],
    "the longest timeout": lambda lock: [lock.acquire(timeout=threading.TIMEOUT_MAX), lock.release(),
                                         in_other_thread(lambda: (lock.acquire(True, threading.TIMEOUT_MAX),
                                                                  lock.release()))],
    "as a context manager": lambda lock: [lock.__enter__(), lock._is_owned(), lock.__exit__(None, None, None),
                                          lock._is_owned()],
    "Condition's save and restore": lambda lock: [lock.acquire(), lock.acquire(), lock._release_save()[0],
                                                  lock._is_owned(), lock._acquire_restore((2, threading.get_ident())),
                                                  lock.release(), lock._is_owned(), lock.release(),
                                                  outcome(lock._release_save)],
    # Refused arguments: the same errors (an RLock's range messages vary with the version).
    **{f"acquire(blocking={blocking!r}, timeout={timeout!r})": (
        lambda lock, blocking=blocking, timeout=timeout, kind=kind: [
            outcome(lambda: lock.acquire(blocking, timeout))[0 if kind is OverflowError else slice(None)]])
       for blocking, timeout, kind in [(False, 1, ValueError), (True, -2, ValueError), (True, math.nan, ValueError),
                                       (True, 1e300, OverflowError), (True, 2**70, OverflowError),
                                       (True, "1", TypeError), (True, None, TypeError)]},
}


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_the_handlers_lock_answers_as_an_rlock(scenario):
    assert scenario(handler_lock()) == scenario(threading.RLock())


@pytest.mark.parametrize("make_lock", LOCK_KINDS.values(), ids=LOCK_KINDS)
def test_a_timed_wait_lasts_its_timeout(make_lock):
    lock = make_lock()
    lock.acquire()
    started = time.monotonic()
    assert in_other_thread(lambda: lock.acquire(timeout=0.2)) == ("returned", False)
    assert time.monotonic() - started >= 0.19


def test_a_condition_on_the_handlers_lock_waits_and_is_notified():
    condition = threading.Condition(handler_lock())
    ready = []

    def consumer():
        with condition:
            assert condition.wait_for(lambda: ready, timeout=30)

    thread = threading.Thread(target=consumer)
    thread.start()
    time.sleep(0.05)
    with condition:
        ready.append(True)
        condition.notify()
    thread.join(30)
    assert not thread.is_alive()


def test_records_wait_while_a_program_holds_the_handlers_lock_and_all_arrive(tmp_path):
    path = tmp_path / "held.log"
    target = Logger("held-lock", Level.TRACE, handlers=[FileHandler(str(path), pattern="%v")])
    handler = LoggingHandler(target.name)
    logger = logging.getLogger("test.held-lock")
    logger.propagate = False
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)

    def writer(number):
        for i in range(200):
            logger.info("%d %d", number, i)

    with handler.lock:
        writers = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
        for thread in writers:
            thread.start()
        time.sleep(0.1)
        assert not path.exists() or path.read_text() == ""  # every writer waits for the lock
    for thread in writers:
        thread.join(60)
    expected = sorted(f"{n} {i}" for n in range(4) for i in range(200))
    assert sorted(path.read_text().splitlines()) == expected


def test_a_thread_waiting_for_the_lock_gets_it_while_others_log_in_a_loop(tmp_path):
    # A thread that releases the lock and takes it again before it next lets
    # the GIL go must not take it ahead of the one waiting.
    target = Logger("busy-lock", Level.TRACE, handlers=[FileHandler(str(tmp_path / "busy.log"), pattern="%v")])
    handler = LoggingHandler(target.name)
    logger = logging.getLogger("test.busy-lock")
    logger.propagate = False
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    stop = threading.Event()

    def log_in_a_loop():
        while not stop.is_set():
            logger.info("busy")

    loggers = [threading.Thread(target=log_in_a_loop) for _ in range(2)]
    for thread in loggers:
        thread.start()
    try:
        for _ in range(20):
            assert handler.lock.acquire(timeout=30)
            handler.lock.release()
    finally:
        stop.set()
        for thread in loggers:
            thread.join(30)


def test_threads_contending_for_the_lock_all_get_it_in_turn():
    # Run under ThreadSanitizer by scripts/run-sanitized: the lock's state is
    # the GIL's, and every waiter sleeps without it.
    lock = handler_lock()
    inside, most_inside, rounds = [0], [0], 300

    def work():
        for i in range(rounds):
            with lock:
                inside[0] += 1
                most_inside[0] = max(most_inside[0], inside[0])
                if i % 7 == 0:
                    time.sleep(0)  # lets the GIL go with the lock held: others must sleep on it
                with lock:  # again, by its owner
                    pass
                inside[0] -= 1
            assert lock.acquire(timeout=0.001) in (True, False)
            if lock._is_owned():
                lock.release()

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert most_inside == [1] and inside == [0] and lock.acquire(False)


def test_a_signal_handler_that_raises_ends_a_wait_for_the_lock():
    result = run_python("""
        import signal, threading, time
        from zelto.scribalt.scribalt import LoggingHandler

        lock = LoggingHandler().lock
        held, done = threading.Event(), threading.Event()

        def holder():
            with lock:
                held.set()
                done.wait(30)

        def interrupt(signum, frame):
            raise TimeoutError("interrupted")

        thread = threading.Thread(target=holder)
        thread.start()
        held.wait(30)
        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        try:
            lock.acquire()
        except TimeoutError as error:
            print("raised", error, lock._is_owned())
        done.set()
        thread.join(30)
        # Signals whose handlers return leave the wait going.
        signal.signal(signal.SIGALRM, lambda *args: None)
        with lock:
            signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
            got = []
            waiter = threading.Thread(target=lambda: got.append(lock.acquire(timeout=0.3)))
            waiter.start()
            waiter.join(30)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("waited", got)
        print("free", lock.acquire(False))
    """)
    assert result.stdout.split("\n")[:3] == ["raised interrupted False", "waited [False]", "free True"]


SIGNAL_HANDLERS = {
    # It waits for the lock too, while the interrupted wait is still queued.
    "logs": ("logger.warning('from the signal handler')", ["from the signal handler", "from the main thread"]),
    # The holder releases the lock meanwhile.
    "lets the GIL go, then raises": ("time.sleep(0.4); raise TimeoutError", ["raised, owned: False"]),
}


@pytest.mark.parametrize("lock", ["HandlerLock", "threading.RLock"])
@pytest.mark.parametrize("on_alarm, lines", SIGNAL_HANDLERS.values(), ids=SIGNAL_HANDLERS)
def test_a_signal_handler_run_while_a_record_waits_for_the_lock(tmp_path, lock, on_alarm, lines):
    path = tmp_path / "alarmed.log"
    result = run_python(f"""
        import logging, signal, threading, time
        from zelto.scribalt.scribalt import FileHandler, Logger, LoggingHandler

        target = Logger("alarmed", handlers=[FileHandler({str(path)!r}, pattern="%v")])
        handler = LoggingHandler("alarmed")
        if {lock!r} == "threading.RLock":
            handler.lock = threading.RLock()
        logger = logging.getLogger("alarmed")
        logger.propagate = False
        logger.addHandler(handler)
        held = threading.Event()

        def holder():
            with handler.lock:
                held.set()
                time.sleep(0.2)

        def on_alarm(signum, frame):
            {on_alarm}

        thread = threading.Thread(target=holder)
        thread.start()
        held.wait(30)
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            logger.warning("from the main thread")
        except TimeoutError:
            print("raised, owned:", handler.lock._is_owned())
        thread.join(30)
        other = []
        waiter = threading.Thread(target=lambda: (other.append(handler.lock.acquire(timeout=10)), handler.release()))
        waiter.start()
        waiter.join(30)
        print("another thread takes it:", other)
    """, timeout=120)
    written = path.read_text().splitlines() if path.exists() else []
    assert written + result.stdout.splitlines() == lines + ["another thread takes it: [True]"]


def test_the_lock_is_free_in_the_child_of_a_fork_made_while_another_thread_held_it(tmp_path):
    result = run_python(f"""
        import logging, os, threading
        from zelto.scribalt.scribalt import FileHandler, Logger, LoggingHandler

        target = Logger("forked-lock", handlers=[FileHandler({str(tmp_path / "f.log")!r}, pattern="%v")])
        handler = LoggingHandler("forked-lock")
        logger = logging.getLogger("app")
        logger.addHandler(handler)
        held, done = threading.Event(), threading.Event()

        def holder():
            with handler.lock:
                held.set()
                done.wait(30)

        thread = threading.Thread(target=holder)
        thread.start()
        held.wait(30)
        pid = os.fork()
        if pid == 0:
            logger.warning("from the child")
            os._exit(0 if handler.lock.acquire(timeout=5) else 3)
        status = os.waitpid(pid, 0)[1]
        done.set()
        thread.join(30)
        logger.warning("from the parent")
        print(os.waitstatus_to_exitcode(status))
    """, timeout=120)
    assert result.stdout.split() == ["0"]
    assert (tmp_path / "f.log").read_text().splitlines() == ["from the child", "from the parent"]


def test_a_handler_is_given_the_lock_by_create_lock_and_registered_for_forks():
    handler = LoggingHandler()
    assert type(handler.lock).__name__ == "HandlerLock" and handler in logging._at_fork_reinit_lock_weakset
    old = handler.lock
    handler.lock.acquire()
    handler._at_fork_reinit()  # what logging runs in the child of a fork
    assert handler.lock is old and handler.lock.acquire(False) and in_other_thread(
        lambda: handler.lock.acquire(False)) == ("returned", False)
    handler.lock.release()
    assert "unlocked" in repr(handler.lock)
    with pytest.raises(TypeError):
        type(handler.lock)(1)
