import copy
import pickle

import pytest

from zelto.spsc_queue.spsc_queue import SPSCQueue


def test_layout_and_native_table_are_published():
    assert SPSCQueue.__basicsize__ == 232
    capsule = SPSCQueue.__dict__["__pyx_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"


def test_options_are_read_only_properties():
    queue = SPSCQueue(64, capacity=8, overwrite=1, zerocopy=[], block_on_full="yes", variable_size=True)
    assert (queue.slot_size, queue.capacity) == (64, 8)
    assert (queue.overwrite, queue.zerocopy, queue.block_on_full, queue.variable_size) == (True, False, True, True)
    with pytest.raises(AttributeError):
        queue.capacity = 4


@pytest.mark.parametrize("args, error, message", [
    ((0, 8), ValueError, "slot_size"),
    ((8, 0), ValueError, "capacity"),
    ((-1, 8), OverflowError, "can't convert negative value to size_t"),
    ((8, -1), OverflowError, "can't convert negative value to size_t"),
    ((2**62, 2**62), ValueError, "overflows"),
    ((2**40, 2**20), MemoryError, "cannot allocate"),
    ((1.5, 8), TypeError, "integer"),
    ((8,), TypeError, "SPSCQueue() takes at least 2 positional arguments (1 given)"),
])
def test_bad_construction_raises_clearly(args, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        SPSCQueue(*args)


def test_close_is_idempotent():
    queue = SPSCQueue(8, 8)
    assert queue.close() is None
    assert queue.close() is None


def test_pickling_and_copying_are_refused():
    queue = SPSCQueue(8, 8)
    for operation in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            operation(queue)


def test_subclasses_construct_through_the_base():
    class Tagged(SPSCQueue):
        pass

    assert Tagged(16, 4).capacity == 4
