"""ZelPipe: construction, its entries, and native producer/consumer threads
moving checksummed messages through it (zelto._testing)."""
import copy
import gc
import pickle
import weakref

import pytest

from conftest import run_python
from zelto import _testing as probes
from zelto.utils.ductwell.ductwell import ZelPipe

NO_QUEUE = -4


@pytest.mark.parametrize("options", [
    {},
    {"variable_size": True},
    {"capacity": 16, "slot_size": 64, "block_on_full": True},
    {"capacity": 16, "slot_size": 64, "variable_size": True, "zerocopy": True},
], ids=["fixed", "variable", "fixed-blocking", "variable-zerocopy"])
@pytest.mark.parametrize("use_table", [False, True], ids=["fields", "table"])
def test_a_million_messages_cross_in_order_and_intact(options, use_table):
    pipe = ZelPipe(**options)
    result = probes.pipe_transfer(pipe, 1_000_000, min_size=16, max_size=64, use_table=use_table)
    assert result == {"received": 1_000_000, "corrupt": 0, "out_of_order": 0, "push_error": 0, "pop_error": 0}


def test_entries_follow_variable_size():
    assert probes.pipe_entries(ZelPipe()) == ("push", "pop", "release")
    assert probes.pipe_entries(ZelPipe(variable_size=True)) == ("push_var", "pop_var", "release_var")


def test_construction_passes_the_options_to_the_queue_by_keyword():
    result = run_python("""
        import sys, types
        from zelto.spsc_queue import spsc_queue

        calls = []

        class RecordingQueue(spsc_queue.SPSCQueue):
            __slots__ = ()

            def __new__(cls, *args, **kwargs):
                calls.append((args, kwargs))
                return super().__new__(cls, *args, **kwargs)

        sys.modules["zelto.spsc_queue.spsc_queue"] = types.SimpleNamespace(SPSCQueue=RecordingQueue)
        from zelto.utils.ductwell.ductwell import ZelPipe

        ZelPipe()
        ZelPipe(8, 32, True, False, True, True)
        try:
            ZelPipe(capacity=-1)
        except OverflowError as error:
            print(error)
        print(calls)
    """)
    error, calls = result.stdout.splitlines()
    assert error == "can't convert negative value to size_t"
    defaults = dict(slot_size=2048, capacity=16384, overwrite=False, zerocopy=False, block_on_full=False)
    given = dict(slot_size=32, capacity=8, overwrite=False, zerocopy=True, block_on_full=True)
    assert calls == repr([((), defaults), ((), given)])


@pytest.mark.parametrize("arguments, error, message", [
    ({"capacity": -1}, OverflowError, "can't convert negative value to size_t"),
    ({"slot_size": -1}, OverflowError, "can't convert negative value to size_t"),
    ({"capacity": "16"}, TypeError, "integer"),
    ({"depth": 3}, TypeError, "unexpected keyword argument 'depth'"),
])
def test_bad_arguments_raise(arguments, error, message):
    with pytest.raises(error, match=message):
        ZelPipe(**arguments)


def test_too_many_positional_arguments():
    with pytest.raises(TypeError, match=r"__init__\(\) takes at most 6 positional arguments \(7 given\)"):
        ZelPipe(1, 2, 3, 4, 5, 6, 7)


def test_a_failed_init_leaves_no_entries_and_an_initialised_pipe_refuses_another():
    pipe = ZelPipe.__new__(ZelPipe)
    with pytest.raises(OverflowError):
        pipe.__init__(capacity=-1)
    assert probes.pipe_entries(pipe) == (None, None, None)
    pipe.__init__(variable_size=True)
    assert probes.pipe_entries(pipe) == ("push_var", "pop_var", "release_var")
    with pytest.raises(RuntimeError, match=r"ZelPipe.__init__\(\): this object is initialised already"):
        pipe.__init__()
    assert probes.pipe_entries(pipe) == ("push_var", "pop_var", "release_var")


def test_entries_of_a_pipe_without_queue_refuse():
    pipe = ZelPipe.__new__(ZelPipe)
    assert probes.pipe_entries(pipe) == (None, None, None)
    assert probes.pipe_call(pipe, "push", b"message") == NO_QUEUE
    assert probes.pipe_call(pipe, "push_var", b"message") == NO_QUEUE
    assert probes.pipe_call(pipe, "pop") == (NO_QUEUE, None)
    assert probes.pipe_call(pipe, "pop_var") == (NO_QUEUE, None)
    assert probes.pipe_call(pipe, "release") is None
    assert probes.pipe_call(pipe, "release_var") is None


def test_entries_forward_to_the_queue():
    pipe = ZelPipe(capacity=2, slot_size=8)
    assert [probes.pipe_call(pipe, "push", message) for message in (b"one", b"two", b"three")] == [1, 1, 0]
    assert probes.pipe_call(pipe, "pop") == (1, b"one")
    probes.pipe_call(pipe, "release")
    assert probes.pipe_call(pipe, "pop") == (1, b"two")
    probes.pipe_call(pipe, "release")
    assert probes.pipe_call(pipe, "push", b"123456789") < 0  # larger than a slot


def test_variable_size_release_leaves_the_queue_alone():
    pipe = ZelPipe(capacity=4, slot_size=16, variable_size=True)
    for message in (b"first", b"second"):
        assert probes.pipe_call(pipe, "push_var", message) == 1
    assert probes.pipe_call(pipe, "pop_var") == (1, b"first")
    probes.pipe_call(pipe, "release_var")
    assert probes.pipe_call(pipe, "pop_var") == (1, b"second")


def test_a_cycle_through_a_pipe_is_collected():
    class Pipe(ZelPipe):
        pass

    pipe = Pipe(capacity=2, slot_size=8)
    pipe.myself = pipe
    collected = weakref.ref(pipe)
    del pipe
    gc.collect()
    assert collected() is None


def test_pickling_is_refused():
    pipe = ZelPipe(capacity=2, slot_size=8)
    for attempt in (lambda: pickle.dumps(pipe), lambda: copy.copy(pipe), lambda: pipe.__setstate__(())):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            attempt()
