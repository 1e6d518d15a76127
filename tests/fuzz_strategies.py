"""Hypothesis strategies and checks for feeding native entry points arbitrary
Python values: every call must either work or raise an ordinary Python
exception, never crash, never leave the interpreter's error state broken."""
import asyncio

import pytest
from hypothesis import HealthCheck, event, settings
from hypothesis import strategies as st


def fuzz_settings(examples):
    """Settings for a fuzz test of `examples` examples, scaled by the active
    profile's max_examples against hypothesis' default of 100 (the "long"
    profile of conftest.py gives fifty times as many)."""
    return settings(max_examples=examples * settings.default.max_examples // 100, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


class Boom(Exception):
    """What the odd objects below raise."""


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")


class RaisingInt:
    def __int__(self):
        raise Boom("__int__")


class RaisingBool:
    def __bool__(self):
        raise Boom("__bool__")


class RaisingBytes:
    def __bytes__(self):
        raise Boom("__bytes__")


class RaisingIter:
    def __iter__(self):
        raise Boom("__iter__")


class RaisingLen:
    """Iterable, with a length hint that fails."""

    def __iter__(self):
        return iter([1, 2])

    def __len__(self):
        raise Boom("__len__")


class RaisingEq:
    def __eq__(self, other):
        raise Boom("__eq__")

    __hash__ = object.__hash__


class RaisingGetattr:
    def __getattr__(self, name):
        raise Boom(name)


class WrongIndex:
    """Integer protocols that return something other than an int."""

    def __index__(self):
        return "not an int"

    def __int__(self):
        return 1.5


class IntLike:
    """A value reachable only through __int__ or __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"IntLike({self.value!r})"


class BoolSubclassInt(int):
    """__int__ giving an int subclass, which CPython accepts with a warning."""

    def __int__(self):
        return True


class StrSubclass(str):
    pass


class RaisingEncodeStr(str):
    """A str whose encode() fails, for code that encodes non-exact str."""

    def encode(self, *args, **kwargs):
        raise Boom("encode")


class WrongEncodeStr(str):
    def encode(self, *args, **kwargs):
        return 42


class BytesSubclass(bytes):
    pass


class BadBytesIter:
    """Iterates values that do not fit in a byte."""

    def __iter__(self):
        return iter([1, 300, -1])


class CallableObject:
    def __call__(self, *args, **kwargs):
        return None


def released_memoryview():
    view = memoryview(b"released")
    view.release()
    return view


# Made afresh for each draw: some of them change when used.
ODD_OBJECTS = [
    RaisingIndex, RaisingInt, RaisingBool, RaisingBytes, RaisingIter, RaisingLen, RaisingEq, RaisingGetattr,
    WrongIndex, lambda: BoolSubclassInt(3), BadBytesIter, CallableObject, object, lambda: object,
    released_memoryview, lambda: memoryview(b"0123456789")[::2], lambda: NotImplemented, lambda: Ellipsis,
    lambda: type, lambda: int, lambda: (lambda *args: None), lambda: StrSubclass("sub"),
    lambda: RaisingEncodeStr("enc"), lambda: WrongEncodeStr("enc"), lambda: BytesSubclass(b"sub"),
    lambda: float("nan"), lambda: float("inf"), lambda: -0.0, lambda: 1e300, lambda: complex(1, 2),
    lambda: frozenset({1}), lambda: {1: 2}, lambda: range(3),
]

BOUNDARY_INTS = [
    0, 1, -1, 2, 6, 7, 255, 256, 65535, 65536, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**32 - 1, 2**32,
    2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, 2**100, -(2**100),
]


def integers():
    """Ints of every size, with the edges of the native integer types.

    Between 2**16 and 2**40 only the edges: a queue of that many slots is
    real memory (overwrite touches one word per slot), while larger ones are
    refused before anything is mapped."""
    return st.one_of(
        st.sampled_from(BOUNDARY_INTS),
        st.integers(-300, 300),
        st.integers(-(2**16), 2**16),
        st.integers(2**40, 2**200),
        st.integers(-(2**200), -(2**16)),
    )


def plain_texts():
    """Exact str, with NULs and lone surrogates."""
    everything = st.characters(blacklist_categories=())
    return st.text(st.one_of(everything, st.just("\x00"), st.sampled_from("\udc80\ud800")), max_size=40)


def texts():
    """plain_texts() and str subclasses, some with an odd encode()."""
    plain = plain_texts()
    return st.one_of(
        plain,
        plain.map(StrSubclass),
        plain.map(RaisingEncodeStr),
        plain.map(WrongEncodeStr),
    )


def binaries():
    data = st.binary(max_size=64)
    return st.one_of(
        data,
        data.map(bytearray),
        data.map(memoryview),
        data.map(lambda b: memoryview(b)[::2]),
        data.map(BytesSubclass),
    )


def levels():
    from zelto.scribalt.scribalt import Level

    return st.sampled_from(list(Level))


def values():
    """Any of the above, and small containers of them."""
    scalars = st.one_of(
        st.none(),
        st.booleans(),
        integers(),
        integers().map(IntLike),
        st.floats(),
        texts(),
        binaries(),
        levels(),
        st.sampled_from(ODD_OBJECTS).map(lambda make: make()),
    )
    return st.one_of(
        scalars,
        st.lists(st.one_of(st.integers(-2, 300), scalars), max_size=4),
        st.tuples(scalars, scalars),
    )


@st.composite
def arguments(draw, names, valid=None, value=None, only=(), required=0):
    """(args, kwargs) for a signature with parameters `names`: some given by
    position, some by keyword, and now and then one too many, an unknown
    keyword or a parameter given twice.

    A value comes from `valid[name]` three times in four (when given),
    otherwise from `value`, so that a good share of calls gets past the first
    checks to the later ones. Parameters in `only` take valid values alone
    (the mistakes above fail before any value is used). The first `required`
    parameters are rarely left out."""
    valid = valid or {}
    value = value if value is not None else values()

    def value_for(name):
        if name in only or (name in valid and draw(st.integers(0, 3)) > 0):
            return draw(valid[name])
        return draw(value)

    positional = draw(st.integers(0, len(names)))
    args = [value_for(name) for name in names[:positional]]
    kwargs = {
        name: value_for(name)
        for index, name in enumerate(names[positional:], positional)
        if draw(st.integers(0, 7)) > (0 if index < required else 3)
    }
    mistake = draw(st.sampled_from(["none"] * 12 + ["extra positional", "unknown keyword", "twice"]))
    if mistake == "extra positional":
        args = args + [draw(value)] * (len(names) + 1 - len(args))
    elif mistake == "unknown keyword":
        kwargs[draw(st.sampled_from(["bogus", "msg_kind2", "self", ""]))] = draw(value)
    elif mistake == "twice" and positional:
        kwargs[names[draw(st.integers(0, positional - 1))]] = draw(value)
    return tuple(args), kwargs


def _check_error_state():
    # A builtin's result is checked against the error indicator: an exception
    # left set by a native slot that reported success surfaces here as
    # SystemError "returned a result with an exception set".
    len(())


def succeeded(result):
    return not isinstance(result, BaseException)


def _answer(description, result):
    """Checks the error state after a call and notes the call's outcome
    (--hypothesis-show-statistics shows how often each call got through)."""
    try:
        _check_error_state()
    except SystemError as error:
        pytest.fail(f"{description} left an exception set: {error!r} (context {error.__context__!r})")
    event(f"{description}: {'ok' if succeeded(result) else type(result).__name__}")
    return result


def _name(callable_object):
    return getattr(callable_object, "__qualname__", type(callable_object).__name__)


def attempt(call, *args, **kwargs):
    """call(*args, **kwargs): its result, or the ordinary exception it raised.

    Fails the test for a SystemError (an error return without an exception
    set, a result with one set) and for an exception left pending. An
    exception comes back without its traceback, which would keep this frame,
    and so the call's arguments, alive in a cycle."""
    try:
        result = call(*args, **kwargs)
    except SystemError as error:
        pytest.fail(f"SystemError from {call!r}: {error}")
    except Exception as error:  # noqa: BLE001 - any ordinary exception is an answer
        result = error.with_traceback(None)
    return _answer(_name(call), result)


async def attempt_await(awaitable, timeout=0.05):
    """attempt() for what a coroutine method gave: awaits it, at most
    `timeout` seconds (then it is cancelled: asyncio.TimeoutError)."""
    try:
        result = await asyncio.wait_for(awaitable, timeout)
    except SystemError as error:
        pytest.fail(f"SystemError awaiting {awaitable!r}: {error}")
    except Exception as error:  # noqa: BLE001
        result = error.with_traceback(None)
    return _answer(f"await {_name(awaitable)}", result)
