"""Message conversion: the exported functions and CBufferView, called natively
through zelto._testing, with the hold rules observed through buffer locking."""
import copy
import ctypes
import pickle
import sys

import pytest

from zelto import _testing as probes
from zelto.utils.ductwell import ductwell
from zelto.utils.ductwell.ductwell import CBufferView


class BytesSubclass(bytes):
    pass


class StrSubclass(str):
    pass


def capsule_name(capsule):
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    return get_name(capsule)


def test_export_table_lists_the_four_functions_with_their_signatures():
    exports = ductwell.__pyx_capi__
    assert {name: capsule_name(capsule) for name, capsule in exports.items()} == {
        "obj_to_cbuf": b"int (PyObject *, PyObject **, char const **, size_t *)",
        "buf_to_cbuf": b"int (PyObject *, Py_buffer *, char const **, size_t *)",
        "bytes_to_cbuf": b"int (PyObject *, char const **, size_t *)",
        "str_to_cbuf": b"int (PyObject *, char const **, size_t *)",
    }
    assert list(exports) == ["obj_to_cbuf", "buf_to_cbuf", "bytes_to_cbuf", "str_to_cbuf"]


CONVERSIONS = [
    ("bytes", b"abc", b"abc"),
    ("bytes", BytesSubclass(b"sub"), b"sub"),
    ("bytes", b"", b""),
    ("str", "h\u00e9llo \u20ac", "h\u00e9llo \u20ac".encode()),
    ("str", StrSubclass("sub"), b"sub"),
    ("str", "", b""),
    ("buf", bytearray(b"array"), b"array"),
    ("buf", memoryview(b"abcdef")[1:4], b"bcd"),
    ("buf", b"bytes have buffers", b"bytes have buffers"),
    ("obj", [1, 2, 3], b"\x01\x02\x03"),
    ("obj", (255, 0), b"\xff\x00"),
    ("obj", bytearray(b"copy"), b"copy"),
    ("obj", b"same", b"same"),
]


@pytest.mark.parametrize("function, message, expected", CONVERSIONS)
def test_conversion_points_at_the_message_bytes(function, message, expected):
    assert probes.convert(function, message) == expected


CONVERSION_FAILURES = [
    ("str", "lone \udc80 surrogate", UnicodeEncodeError),
    ("obj", 3, TypeError),
    ("obj", "text needs an encoding", TypeError),
    ("buf", 3, TypeError),
    ("buf", "text", TypeError),
    ("buf", memoryview(b"abcdef")[::2], BufferError),
]


@pytest.mark.parametrize("function, message, error", CONVERSION_FAILURES)
def test_failed_conversion_raises_and_clears_its_outputs(function, message, error):
    # The probe turns an output left set (*tmp, *data) into an AssertionError.
    with pytest.raises(error):
        probes.convert(function, message)


# -- CBufferView ------------------------------------------------------------

@pytest.mark.parametrize("arguments, kind, loader", [
    ((), 4, "load"),
    ((0,), 0, "load_bytes"),
    ((1,), 1, "load_str"),
    ((2,), 2, "load_buf"),
    ((3,), 3, "load_obj"),
    ((4,), 4, "load"),
    ((7,), 7, "load"),
    ((-1,), -1, "load"),
])
def test_kind_selects_the_loader(arguments, kind, loader):
    state = probes.view_state(CBufferView(*arguments))
    assert state == {"data_null": True, "len": 0, "msg_kind": kind, "buffer": None, "tmp": None,
                     "loader": loader}


def test_constructor_arguments():
    assert probes.view_state(CBufferView(msg_kind=1))["loader"] == "load_str"
    with pytest.raises(OverflowError):
        CBufferView(2**31)
    with pytest.raises(TypeError):
        CBufferView("1")
    with pytest.raises(TypeError, match=r"takes at most 1 positional argument \(2 given\)"):
        CBufferView(1, 2)


def test_a_python_subclass_is_a_view():
    class View(CBufferView):
        pass

    view = View(1)
    assert probes.view_load(view, "\u00e9") == b"\xc3\xa9"


ARRAY = bytearray(b"array")
LIST = [1, 2, 3]

# (kind, message, expected bytes, what the view holds afterwards)
VIEW_LOADS = [
    (0, b"bytes", b"bytes", None),
    (0, BytesSubclass(b"sub"), b"sub", None),
    (1, "h\u00e9", b"h\xc3\xa9", None),
    (2, ARRAY, b"array", "buffer"),
    (3, LIST, b"\x01\x02\x03", "tmp"),
    (4, BytesSubclass(b"sub"), b"sub", None),
    (4, StrSubclass("\u20ac"), b"\xe2\x82\xac", None),
    (4, ARRAY, b"array", "buffer"),
    (4, memoryview(b"view"), b"view", "buffer"),
    (4, LIST, b"\x01\x02\x03", "tmp"),
    (4, b"", b"", None),
    (4, "", b"", None),
]


@pytest.mark.parametrize("kind, message, expected, held", VIEW_LOADS)
def test_loader_converts_and_holds_by_kind(kind, message, expected, held):
    view = CBufferView(kind)
    assert probes.view_load(view, message) == expected
    state = probes.view_state(view)
    assert state["len"] == len(expected) and not state["data_null"]
    assert state["buffer"] is (message if held == "buffer" else None)
    assert (state["tmp"] == expected) if held == "tmp" else state["tmp"] is None


@pytest.mark.parametrize("kind, message, error", [
    (4, 3, TypeError),
    (3, 3, TypeError),
    (2, "text", TypeError),
    (1, "\udc80", UnicodeEncodeError),
    (4, "\udc80", UnicodeEncodeError),
])
def test_failed_load_raises(kind, message, error):
    view = CBufferView(kind)
    with pytest.raises(error):
        probes.view_load(view, message)


def test_table_entries_match_the_published_order():
    view = CBufferView(0)
    entries = ["load_bytes", "load_buf", "load_str", "load_obj", "load"]
    results = [probes.view_load(view, message, entry)
               for entry, message in zip(entries, [b"b", bytearray(b"u"), "s", [111], "auto"])]
    assert results == [b"b", b"u", b"s", b"o", b"auto"]


def test_held_buffer_locks_its_exporter_until_the_next_buffer_load():
    array = bytearray(b"abc")
    view = CBufferView(2)
    probes.view_load(view, array)
    with pytest.raises(BufferError):
        array.append(1)

    # Other loaders leave the held buffer alone.
    probes.view_load(view, "text", "load_str")
    probes.view_load(view, [1], "load_obj")
    probes.view_load(view, b"bytes", "load_bytes")
    with pytest.raises(BufferError):
        array.append(1)

    probes.view_load(view, bytearray(b"next"))
    array.append(1)
    assert array == b"abc\x01"


def test_view_destruction_releases_the_buffer():
    viewed = memoryview(bytearray(b"abc"))
    view = CBufferView()
    probes.view_load(view, viewed)
    with pytest.raises(BufferError):
        viewed.release()
    del view
    viewed.release()


def test_failed_buffer_load_has_released_the_previous_buffer():
    array = bytearray(b"abc")
    view = CBufferView(2)
    probes.view_load(view, array)
    with pytest.raises(TypeError):
        probes.view_load(view, 3)
    array.append(1)
    assert probes.view_state(view)["buffer"] is None


def test_converted_object_is_held_until_the_next_object_load():
    view = CBufferView(3)
    probes.view_load(view, bytearray(b"first"))
    first = probes.view_state(view)["tmp"]
    references = sys.getrefcount(first)

    probes.view_load(view, b"bytes", "load_bytes")
    assert probes.view_state(view)["tmp"] is first

    probes.view_load(view, [2])
    assert sys.getrefcount(first) == references - 1
    assert probes.view_state(view)["tmp"] == b"\x02"

    with pytest.raises(TypeError):
        probes.view_load(view, 3)
    assert probes.view_state(view)["tmp"] is None


def test_failed_str_load_leaves_no_data():
    view = CBufferView(1)
    probes.view_load(view, "ok")
    with pytest.raises(UnicodeEncodeError):
        probes.view_load(view, "\ud800")
    assert probes.view_state(view)["data_null"]


def test_pickling_is_refused():
    view = CBufferView()
    message = "no default __reduce__ due to non-trivial __cinit__"
    for attempt in (lambda: pickle.dumps(view), lambda: copy.copy(view), lambda: view.__setstate__(())):
        with pytest.raises(TypeError, match=message):
            attempt()
