"""Bad input never crashes the logging module: random arguments for every
constructor, property, level method and restore function either work or raise
an ordinary exception, and the objects take a valid call afterwards.

Loggers write to files in a temporary directory; what needs the process
default logger (DefaultLogger, PyLogHandler, set_default) runs in a fresh
interpreter."""
import os
import pickle
import textwrap

import pytest
from hypothesis import given
from hypothesis import strategies as st

from conftest import run_python
from fuzz_strategies import arguments, attempt, fuzz_settings, levels, plain_texts, succeeded, values
from zelto import _testing as probes
from zelto.scribalt import scribalt
from zelto.scribalt.scribalt import (
    BasicConsoleHandler,
    ColorScheme,
    ConsoleHandler,
    FileHandler,
    Level,
    Logger,
    LogHandler,
    RotatingFileHandler,
    StderrHandler,
    StdoutHandler,
)

# bool(NotImplemented) warns.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

FUZZ = fuzz_settings(200)

# Constructor parameters, in order.
PARAMETERS = {
    LogHandler: ("color", "pattern", "level"),
    StdoutHandler: ("color", "pattern", "level", "max_level"),
    StderrHandler: ("color", "pattern", "level"),
    BasicConsoleHandler: ("color", "pattern", "level"),
    ConsoleHandler: ("color", "pattern", "max_stdout_level", "min_level"),
    FileHandler: ("filename", "color", "pattern", "level", "overwrite"),
    RotatingFileHandler: ("filename", "pattern", "level", "max_size", "max_files"),
    ColorScheme: ("trace_color", "debug_color", "info_color", "warn_color", "error_color", "critical_color"),
}
CLASSES = list(PARAMETERS)

# The properties of each class, its own and inherited.
PROPERTIES = {
    cls: sorted(name for name in dir(cls) if isinstance(getattr(cls, name), type(LogHandler.level)))
    for cls in CLASSES
}

COLORS = st.integers(-1, 255)
VALID = {
    "color": st.booleans(),
    "overwrite": st.booleans(),
    "pattern": st.text(max_size=20),
    "filename": st.text(max_size=20),
    "level": levels(),
    "max_level": levels(),
    "max_stdout_level": levels(),
    "min_level": levels(),
    "max_size": st.integers(1, 2**20),
    "max_files": st.integers(0, 10),
    **{name: COLORS for name in PARAMETERS[ColorScheme]},
}

# One complete, valid set of arguments per class: the follow-up call.
KNOWN_GOOD = {
    LogHandler: dict(color=False, pattern="%v", level=Level.WARN),
    StdoutHandler: dict(color=True, pattern="%v", level=Level.DEBUG, max_level=Level.ERROR),
    StderrHandler: dict(color=True, pattern="%v", level=Level.ERROR),
    BasicConsoleHandler: dict(color=True, pattern="%v", level=Level.INFO),
    ConsoleHandler: dict(color=False, pattern="%v", max_stdout_level=Level.WARN, min_level=Level.DEBUG),
    FileHandler: dict(filename="x.log", color=True, pattern="%v", level=Level.INFO, overwrite=True),
    RotatingFileHandler: dict(filename="r.log", pattern="%v", level=Level.INFO, max_size=100, max_files=2),
    ColorScheme: dict(trace_color=1, debug_color=2, info_color=3, warn_color=4, error_color=5, critical_color=6),
}

def restore_function(cls):
    return getattr(scribalt, f"_unpickle_{cls.__name__}")


# A Python subclass of each, importable so that its instances pickle.
SUBCLASSES = {cls: type(f"Sub{cls.__name__}", (cls,), {}) for cls in CLASSES}
globals().update({sub.__name__: sub for sub in SUBCLASSES.values()})


def assert_usable(obj):
    """A full, valid __init__ takes, every property reads it back, and the
    object pickles by value."""
    cls = next(base for base in type(obj).__mro__ if base in KNOWN_GOOD)
    good = KNOWN_GOOD[cls]
    obj.__init__(**good)
    for name, value in good.items():
        assert getattr(obj, name) == value
    copy = pickle.loads(pickle.dumps(obj))
    assert type(copy) is type(obj)
    assert {name: getattr(copy, name) for name in PROPERTIES[cls]} == {
        name: getattr(obj, name) for name in PROPERTIES[cls]}


# ---------------------------------------------------------------------------
# Handler descriptions and ColorScheme


@FUZZ
@given(st.sampled_from(CLASSES), st.data())
def test_description_constructors(cls, data):
    args, kwargs = data.draw(arguments(PARAMETERS[cls], VALID, required=cls in (FileHandler, RotatingFileHandler)))
    made = attempt(cls, *args, **kwargs)
    if succeeded(made):
        assert_usable(made)

    existing = cls(**KNOWN_GOOD[cls])
    attempt(existing.__init__, *args, **kwargs)
    assert_usable(existing)


@FUZZ
@given(st.sampled_from(CLASSES), st.data())
def test_description_properties(cls, data):
    obj = data.draw(st.sampled_from([cls(**KNOWN_GOOD[cls]), cls.__new__(cls)]))
    for _ in range(data.draw(st.integers(1, 4))):
        name = data.draw(st.sampled_from(PROPERTIES[cls]))
        if data.draw(st.integers(0, 5)) == 0:
            attempt(delattr, obj, name)
        else:
            attempt(setattr, obj, name, data.draw(st.one_of(VALID[name], values())))
        attempt(getattr, obj, name)  # a level outside 0..6 reads as ValueError
    assert_usable(obj)


def layout_of(cls):
    """(tag, state) as __reduce__ gives them for a valid instance (a set
    text field moves the state to the third item)."""
    _, (_, tag, state), *setstate = cls(**KNOWN_GOOD[cls]).__reduce__()
    return tag, state if state is not None else setstate[0]


@st.composite
def states(draw, cls):
    """Field tuples near the real one: right or wrong length, some fields
    replaced by anything; or something else altogether."""
    _, state = layout_of(cls)
    fields = list(state)
    for index in draw(st.lists(st.integers(0, len(fields) - 1), max_size=2)):
        fields[index] = draw(values())
    size = draw(st.sampled_from([len(fields)] * 4 + [0, len(fields) - 1, len(fields) + 1]))
    fields = (fields + [draw(values())])[:size]
    kind = draw(st.sampled_from(["fields"] * 4 + ["None", "anything"]))
    return tuple(fields) if kind == "fields" else None if kind == "None" else draw(values())


@FUZZ
@given(st.sampled_from(CLASSES), st.data())
def test_restore_functions(cls, data):
    tags = [layout_of(other)[0] for other in CLASSES]
    valid = {
        "type": st.one_of(st.sampled_from([cls, SUBCLASSES[cls]]),
                          st.sampled_from(CLASSES + list(SUBCLASSES.values()) + [object, int])),
        "checksum": st.one_of(st.just(layout_of(cls)[0]), st.sampled_from(tags), st.integers()),
        "state": states(cls),
    }
    args, kwargs = data.draw(arguments(("type", "checksum", "state"), valid, required=3))
    restored = attempt(restore_function(cls), *args, **kwargs)
    if succeeded(restored):
        assert isinstance(restored, cls)
        attempt(pickle.dumps, restored)
        assert_usable(restored)

    tag, state = layout_of(cls)
    assert_usable(restore_function(cls)(cls, tag, state))


@pytest.mark.parametrize("cls", [StdoutHandler, StderrHandler, ConsoleHandler, RotatingFileHandler])
def test_restore_functions_refuse_a_base_class(cls):
    # These inherit their base's __new__, which would make a base instance,
    # too small for the fields of the state: a write past the object.
    tag, state = layout_of(cls)
    with pytest.raises(TypeError, match=f"{cls.__base__.__name__} is not a subtype of .*{cls.__name__}$"):
        restore_function(cls)(cls.__base__, tag, state)


@FUZZ
@given(st.sampled_from(CLASSES), st.data())
def test_setstate(cls, data):
    obj = data.draw(st.sampled_from([cls(**KNOWN_GOOD[cls]), cls.__new__(cls)]))
    attempt(obj.__setstate__, data.draw(states(cls)))
    attempt(obj.__reduce__)
    assert_usable(obj)


# ---------------------------------------------------------------------------
# Logger: construction, and its level methods on a file sink


@pytest.fixture(scope="module")
def log_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("fuzz-logs")


class OddProperties(FileHandler):
    """A description whose attributes, read by Logger, are anything at all."""

    def __init__(self, filename, odd):
        super().__init__(filename)
        self.odd = odd

    @property
    def pattern(self):
        return self.odd

    @property
    def level(self):
        return self.odd


def file_names(log_dir):
    """Paths inside `log_dir` (any other text could name a real file), with
    NULs and surrogates that the encoding must cope with."""
    alphabet = st.sampled_from("abcXYZ019._-\x00\udc80\u00e9")
    return st.text(alphabet, min_size=1, max_size=12).map(lambda name: os.path.join(str(log_dir), name))


def handler_lists(log_dir):
    names = file_names(log_dir)
    handler = st.one_of(
        st.builds(FileHandler, names, overwrite=st.booleans(), level=levels(), pattern=st.text(max_size=20)),
        st.builds(RotatingFileHandler, names, max_size=st.integers(0, 2**64 - 1), max_files=st.integers(0, 300000)),
        st.builds(StdoutHandler, level=levels(), max_level=levels()),
        st.builds(ConsoleHandler),
        st.builds(OddProperties, names, values()),
        st.sampled_from([LogHandler.__new__(LogHandler), FileHandler.__new__(FileHandler)]),
        values(),
    )
    return st.lists(handler, max_size=3)


LOGGER_PARAMETERS = ("name", "level", "pattern", "handlers", "color_scheme", "set_default",
                     "intercept_stdlib_logging")


@FUZZ
@given(st.data())
def test_logger_constructor(log_dir, data):
    valid = {
        "name": plain_texts(),
        "level": levels(),
        "pattern": plain_texts(),
        "handlers": handler_lists(log_dir),
        "color_scheme": st.builds(ColorScheme, *[st.integers(-(2**31), 2**31 - 1)] * 6),
        # Making a logger the process default would redirect every other test.
        "set_default": st.sampled_from([False, 0, None, "", []]),
        "intercept_stdlib_logging": values(),
    }
    args, kwargs = data.draw(arguments(LOGGER_PARAMETERS, valid, only={"set_default"}, required=1))
    attempt(Logger, *args, **kwargs)

    path = log_dir / "after-constructor.log"
    logger = Logger("after", handlers=[FileHandler(str(path), pattern="%v", overwrite=True)])
    logger.info("still working")
    del logger
    assert path.read_text() == "still working\n"


LEVEL_METHODS = ["trace", "debug", "info", "warn", "error", "critical"]


class OverridingLogger(Logger):
    """Native callers reach this override through the method table."""

    def info(self, *args, **kwargs):
        return super().info(*args, **kwargs)


@FUZZ
@given(st.data())
def test_level_methods(log_dir, data):
    path = log_dir / "level-methods.log"
    cls = data.draw(st.sampled_from([Logger, OverridingLogger]))
    logger = cls("fuzz", level=data.draw(levels().filter(lambda level: level != Level.OFF)),
                 handlers=[FileHandler(str(path), pattern="%v", overwrite=True)])
    method = data.draw(st.sampled_from(LEVEL_METHODS))
    style = st.one_of(st.integers(-2, 256), st.integers(), st.integers().map(lambda n: n % 2**32 - 2**31))
    args, kwargs = data.draw(arguments(("msg", "fg_color", "bg_color", "effect"),
                                       {"msg": plain_texts(), "fg_color": style, "bg_color": style, "effect": style},
                                       required=1))
    attempt(getattr(logger, method), *args, **kwargs)

    # The same, through the native method table.
    msg = args[0] if args else kwargs.get("msg", "")
    block = data.draw(st.one_of(st.none(), st.lists(st.integers(-(2**31), 2**31 - 1), max_size=3).map(tuple)))
    attempt(probes.scribalt_call_level, logger, method, msg, data.draw(st.booleans()), block)

    logger.critical("still working")
    del logger
    assert path.read_text().endswith("still working\n")


# ---------------------------------------------------------------------------
# What writes through the process default logger, in a fresh interpreter.

DEFAULT_LOGGER_FUZZ = """
    import logging, os, tempfile
    from hypothesis import given, settings, HealthCheck, strategies as st
    from fuzz_strategies import arguments, attempt, plain_texts, texts, values
    from zelto import _testing as probes
    from zelto.scribalt import scribalt
    from zelto.scribalt.scribalt import DefaultLogger, FileHandler, Logger, PyLogHandler

    directory = tempfile.mkdtemp()
    sink = os.path.join(directory, "default.log")

    def file_default(**options):
        return Logger("default", handlers=[FileHandler(sink, pattern="%v")], set_default=True, **options)

    keep = file_default()

    exc_info = (ValueError, ValueError("x"), None)

    @st.composite
    def records(draw):  # a LogRecord with any of its fields replaced, or anything else
        record = logging.LogRecord("fuzz", 40, "f.py", 1, draw(texts()), None, None)
        for name in draw(st.lists(st.sampled_from(["msg", "args", "levelno", "exc_info", "stack_info"]))):
            setattr(record, name, draw(st.one_of(values(), st.just(exc_info))))
        return draw(st.one_of(st.just(record), values()))

    @settings(max_examples=MAX_EXAMPLES, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(st.data())
    def fuzz(data):
        global keep
        which = data.draw(st.sampled_from(["level", "native level", "handler", "logger", "restore", "new"]))
        if which == "level":
            method = getattr(DefaultLogger(), data.draw(st.sampled_from(
                ["trace", "debug", "info", "warn", "error", "critical"])))
            args, kwargs = data.draw(arguments(("msg", "fg_color", "bg_color", "effect"), {"msg": plain_texts()},
                                               required=1))
            attempt(method, *args, **kwargs)
        elif which == "native level":
            attempt(probes.scribalt_call_level, DefaultLogger(), "info", data.draw(values()), False, None)
        elif which == "handler":
            attempt(PyLogHandler, *data.draw(st.lists(values(), max_size=2)))
            handler = PyLogHandler(data.draw(st.integers(0, 60)))
            for name in data.draw(st.lists(st.sampled_from(["_debug", "_info", "_warn", "_error", "_critical"]))):
                setattr(handler, name, data.draw(values()))
            attempt(handler.emit, data.draw(records()))
            attempt(logging.getLogger("fuzz").error, data.draw(texts()))
        elif which == "logger":
            # Any truthy set_default replaces the default: with a file logger.
            args, kwargs = data.draw(arguments(("set_default", "intercept_stdlib_logging")))
            attempt(Logger, "candidate", scribalt.Level.TRACE, "%v", [FileHandler(sink, pattern="%v")], None,
                    *args, **kwargs)
        elif which == "restore":
            args, kwargs = data.draw(arguments(
                ("type", "checksum", "state"),
                {"type": st.sampled_from([DefaultLogger, object]),
                 "checksum": st.sampled_from([0xe3b0c44, 0xda39a3e, 0xd41d8cd]),
                 "state": st.tuples(values())}, required=3))
            attempt(scribalt._unpickle_DefaultLogger, *args, **kwargs)
            attempt(DefaultLogger().__setstate__, data.draw(values()))
        else:
            attempt(DefaultLogger, *data.draw(st.lists(values(), max_size=2)))
        keep = file_default()
        DefaultLogger().info("still working")

    fuzz()
    # Replacing the default lets go of the last file logger, which closes its file.
    keep = Logger("final", handlers=[FileHandler(os.path.join(directory, "final.log"))], set_default=True)
    with open(sink, "rb") as log:
        print("last line", log.read().splitlines()[-1])
"""


def test_default_logger_and_stdlib_bridge():
    code = textwrap.dedent(DEFAULT_LOGGER_FUZZ).replace("MAX_EXAMPLES", str(FUZZ.max_examples))
    result = run_python(code, timeout=300)
    assert "last line b'still working'" in result.stdout
