"""Levels, handler descriptions and ColorScheme of zelto.scribalt.scribalt."""

import copy
import pickle
import re

import pytest

from zelto.scribalt import scribalt as s
from zelto.scribalt.scribalt import (
    BasicConsoleHandler,
    ColorScheme,
    ConsoleHandler,
    FileHandler,
    Level,
    LogHandler,
    RotatingFileHandler,
    StderrHandler,
    StdoutHandler,
)

PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v"


class Number:
    """Not an int, but has an integer value."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class Text(str):
    pass


def fields(obj, names):
    return {name: getattr(obj, name) for name in names}


# ---- Level -----------------------------------------------------------------


def test_level_is_an_int_enum_in_spdlog_numbering():
    assert [(m.name, m.value) for m in Level] == [
        ("TRACE", 0), ("DEBUG", 1), ("INFO", 2), ("WARN", 3), ("ERROR", 4), ("CRITICAL", 5), ("OFF", 6)]
    assert Level.INFO == 2
    assert Level(6) is Level.OFF
    assert issubclass(Level, int)
    assert Level.__module__ == "zelto.scribalt.scribalt"


# ---- construction ------------------------------------------------------------

DEFAULTS = [
    (LogHandler, (), dict(color=True, pattern=PATTERN, level=Level.TRACE)),
    (StdoutHandler, (), dict(color=False, pattern=PATTERN, level=Level.TRACE, max_level=Level.INFO)),
    (StderrHandler, (), dict(color=False, pattern=PATTERN, level=Level.WARN)),
    (BasicConsoleHandler, (), dict(color=False, pattern=PATTERN, level=Level.TRACE)),
    (ConsoleHandler, (), dict(color=True, pattern=PATTERN, level=Level.TRACE,
                              max_stdout_level=Level.INFO, min_level=Level.TRACE)),
    (FileHandler, ("a.log",), dict(filename="a.log", color=False, pattern=PATTERN, level=Level.TRACE,
                                   overwrite=False)),
    (RotatingFileHandler, ("r.log",), dict(filename="r.log", color=False, pattern=PATTERN, level=Level.TRACE,
                                           overwrite=False, max_size=1048576, max_files=3)),
    (ColorScheme, (), dict(trace_color=-1, debug_color=-1, info_color=-1, warn_color=-1, error_color=-1,
                           critical_color=-1)),
]


@pytest.mark.parametrize("cls, args, expected", DEFAULTS, ids=lambda v: getattr(v, "__name__", None))
def test_defaults(cls, args, expected):
    obj = cls(*args)
    assert fields(obj, expected) == expected
    for name, value in expected.items():
        assert type(getattr(obj, name)) is type(value), name


def test_arguments_by_position_and_keyword():
    h = StdoutHandler(1, "%v", Level.DEBUG, max_level=Level.WARN)
    assert fields(h, ["color", "pattern", "level", "max_level"]) == dict(
        color=True, pattern="%v", level=Level.DEBUG, max_level=Level.WARN)
    c = ConsoleHandler(False, "%v", Level.WARN, min_level=Level.DEBUG)
    assert (c.color, c.max_stdout_level, c.min_level, c.level) == (False, Level.WARN, Level.DEBUG, Level.TRACE)
    f = FileHandler("f.log", True, "%v", 3, overwrite=[1])
    assert fields(f, ["filename", "color", "pattern", "level", "overwrite"]) == dict(
        filename="f.log", color=True, pattern="%v", level=Level.WARN, overwrite=True)
    r = RotatingFileHandler("r.log", "%v", 4, 10, max_files=Number(7))
    assert (r.pattern, r.level, r.max_size, r.max_files, r.color) == ("%v", Level.ERROR, 10, 7, False)
    assert ColorScheme(5).trace_color == 5
    assert fields(ColorScheme(5), ["debug_color", "critical_color"]) == dict(debug_color=-1, critical_color=-1)
    assert ColorScheme(critical_color=Number(196)).critical_color == 196


def test_conversions():
    h = LogHandler(color="", level=Number(4), pattern=None)
    assert (h.color, h.level, h.pattern) == (False, Level.ERROR, None)
    assert FileHandler(None).filename is None  # refused only when a Logger is built from it


@pytest.mark.parametrize("call, error, message", [
    (lambda: LogHandler(pattern=b"%v"), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got bytes)"),
    (lambda: StdoutHandler(pattern=Text("%v")), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got Text)"),
    (lambda: FileHandler(1), TypeError, "Argument 'filename' has incorrect type (expected str, got int)"),
    (lambda: LogHandler(level="1"), TypeError, "an integer is required"),
    (lambda: ColorScheme(2 ** 31), OverflowError, None),
    (lambda: RotatingFileHandler("r.log", max_size=-1), OverflowError, "can't convert negative value to size_t"),
    (lambda: RotatingFileHandler("r.log", max_files=-1), OverflowError, "can't convert negative value to size_t"),
    (lambda: FileHandler(), TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    (lambda: LogHandler(1, "%v", 0, 0), TypeError, "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda: ColorScheme(shade=1), TypeError, "__init__() got an unexpected keyword argument 'shade'"),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


# ---- levels out of range -----------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda: StdoutHandler(level=9),
    lambda: StderrHandler(level=9),
    lambda: BasicConsoleHandler(level=-1),
    lambda: FileHandler("f.log", level=7),
    lambda: RotatingFileHandler("r.log", level=9),
])
def test_derived_constructors_refuse_levels_outside_the_enum(call):
    with pytest.raises(ValueError, match=r"^-?\d+ is not a valid Level$"):
        call()


def test_refused_constructor_stores_nothing():
    h = StdoutHandler()
    with pytest.raises(ValueError):
        h.__init__(True, "%v", 9, Level.ERROR)
    assert (h.color, h.pattern, h.max_level) == (False, PATTERN, Level.INFO)


def test_stored_out_of_range_level_raises_when_read_or_pickled():
    h = LogHandler(level=9)
    with pytest.raises(ValueError) as info:
        h.level
    assert str(info.value) == "9 is not a valid Level"
    with pytest.raises(ValueError, match="^9 is not a valid Level$"):
        pickle.dumps(h)

    s_ = StdoutHandler(max_level=9)
    with pytest.raises(ValueError, match="^9 is not a valid Level$"):
        s_.max_level
    c = ConsoleHandler(min_level=-3)
    with pytest.raises(ValueError, match="^-3 is not a valid Level$"):
        c.min_level


# ---- properties ----------------------------------------------------------------


def test_property_setters_convert_like_the_constructor():
    r = RotatingFileHandler("r.log")
    r.color = [0]
    r.level = Number(5)
    r.max_size = 5
    r.filename = "other.log"
    assert (r.color, r.level, r.max_size, r.filename) == (True, Level.CRITICAL, 5, "other.log")
    with pytest.raises(TypeError) as info:
        r.pattern = 3
    assert str(info.value) == "Expected str, got int"
    with pytest.raises(TypeError, match="^Expected str, got Text$"):
        r.filename = Text("x")
    with pytest.raises(OverflowError, match="^can't convert negative value to size_t$"):
        r.max_files = -1
    assert r.max_files == 3


@pytest.mark.parametrize("obj, name", [
    (FileHandler("f.log"), "pattern"), (FileHandler("f.log"), "filename"), (LogHandler(), "pattern")])
def test_deleting_a_text_property_sets_none(obj, name):
    delattr(obj, name)
    assert getattr(obj, name) is None


@pytest.mark.parametrize("obj, name", [
    (LogHandler(), "color"), (LogHandler(), "level"), (StdoutHandler(), "max_level"),
    (ConsoleHandler(), "min_level"), (FileHandler("f"), "overwrite"), (RotatingFileHandler("r"), "max_size"),
    (ColorScheme(), "warn_color")])
def test_deleting_any_other_property_is_refused(obj, name):
    with pytest.raises(NotImplementedError) as info:
        delattr(obj, name)
    assert str(info.value) == "__del__"


def test_class_tree_and_docstrings():
    for cls in (StdoutHandler, StderrHandler, BasicConsoleHandler, ConsoleHandler, FileHandler):
        assert cls.__bases__ == (LogHandler,)
    assert RotatingFileHandler.__bases__ == (FileHandler,)
    assert ColorScheme.__bases__ == (object,)
    assert LogHandler.__doc__ == (
        "LogHandler(bool color=True, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
        "Level level=Level.TRACE)")
    assert RotatingFileHandler.__doc__ == (
        "RotatingFileHandler(str filename, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
        "Level level=Level.TRACE, size_t max_size=1048576, size_t max_files=3)")
    for cls in (StdoutHandler, StderrHandler, BasicConsoleHandler, ConsoleHandler, FileHandler, ColorScheme):
        assert cls.__doc__.startswith(cls.__name__ + "(")


def test_new_without_constructor_has_none_text_and_zero_fields():
    r = RotatingFileHandler.__new__(RotatingFileHandler)
    assert fields(r, ["pattern", "filename", "color", "overwrite", "level", "max_size", "max_files"]) == dict(
        pattern=None, filename=None, color=False, overwrite=False, level=Level.TRACE, max_size=0, max_files=0)
    assert ColorScheme.__new__(ColorScheme).error_color == 0


# ---- pickling --------------------------------------------------------------------

SAMPLES = [
    LogHandler(False, "%v", Level.WARN),
    StdoutHandler(True, "%v", Level.DEBUG, Level.ERROR),
    StderrHandler(True, "%v", Level.CRITICAL),
    BasicConsoleHandler(True, "%l %v", Level.INFO),
    ConsoleHandler(False, "%v", Level.WARN, Level.DEBUG),
    FileHandler("f.log", True, "%v", Level.ERROR, True),
    RotatingFileHandler("r.log", "%v", Level.INFO, 4096, 9),
    ColorScheme(1, 2, 3, 4, 5, 6),
]

STATE_NAMES = {
    LogHandler: ["color", "level", "pattern"],
    StderrHandler: ["color", "level", "pattern"],
    BasicConsoleHandler: ["color", "level", "pattern"],
    StdoutHandler: ["color", "level", "max_level", "pattern"],
    ConsoleHandler: ["color", "level", "max_stdout_level", "min_level", "pattern"],
    FileHandler: ["color", "filename", "level", "overwrite", "pattern"],
    RotatingFileHandler: ["color", "filename", "level", "max_files", "max_size", "overwrite", "pattern"],
    ColorScheme: ["critical_color", "debug_color", "error_color", "info_color", "trace_color", "warn_color"],
}

TAGS = {
    LogHandler: (0xed0a034, 0x898f195, 0xda882a8),
    StderrHandler: (0xed0a034, 0x898f195, 0xda882a8),
    BasicConsoleHandler: (0xed0a034, 0x898f195, 0xda882a8),
    StdoutHandler: (0xabd6ee, 0x8fb38a4, 0x618cda8),
    ConsoleHandler: (0x657ea3e, 0x8438060, 0x1815032),
    FileHandler: (0x6d8a223, 0x70179c, 0x377dbcf),
    RotatingFileHandler: (0x2a7620a, 0xc011a13, 0x305a5e5),
    ColorScheme: (0x1f3eb33, 0x769ca9f, 0x8e69ee),
}


@pytest.mark.parametrize("obj", SAMPLES, ids=lambda o: type(o).__name__)
def test_pickle_round_trip(obj):
    cls = type(obj)
    names = STATE_NAMES[cls]
    restored = pickle.loads(pickle.dumps(obj))
    assert type(restored) is cls
    assert fields(restored, names) == fields(obj, names)
    assert fields(copy.copy(obj), names) == fields(obj, names)


@pytest.mark.parametrize("obj", SAMPLES, ids=lambda o: type(o).__name__)
def test_reduce_names_the_restore_function_the_first_tag_and_sorted_state(obj):
    cls = type(obj)
    reduced = obj.__reduce__()
    state = tuple(getattr(obj, name) for name in STATE_NAMES[cls])
    assert reduced[0] is getattr(s, "_unpickle_" + cls.__name__)
    if cls is ColorScheme:  # no text field: the two-element form
        assert reduced[1:] == ((cls, TAGS[cls][0], state),)
    else:
        assert reduced[1:] == ((cls, TAGS[cls][0], None), state)


def test_two_element_form_without_text_or_dict():
    h = StdoutHandler()
    del h.pattern
    assert h.__reduce__() == (s._unpickle_StdoutHandler, (StdoutHandler, 0xabd6ee,
                                                          (False, Level.TRACE, Level.INFO, None)))
    assert pickle.loads(pickle.dumps(h)).pattern is None


class Tagged(FileHandler):
    pass


def test_subclass_instance_attributes_survive():
    t = Tagged("t.log", level=Level.WARN)
    del t.pattern, t.filename
    t.owner = "me"
    reduced = t.__reduce__()
    assert reduced[2][-1] == {"owner": "me"}
    restored = pickle.loads(pickle.dumps(t))
    assert (type(restored), restored.owner, restored.level, restored.filename) == (Tagged, "me", Level.WARN, None)


@pytest.mark.parametrize("cls", list(TAGS), ids=lambda c: c.__name__)
def test_unpickle_accepts_all_three_tags(cls):
    restore = getattr(s, "_unpickle_" + cls.__name__)
    for tag in TAGS[cls]:
        assert type(restore(cls, tag, None)) is cls


@pytest.mark.parametrize("cls", list(TAGS), ids=lambda c: c.__name__)
def test_unpickle_refuses_other_checksums(cls):
    restore = getattr(s, "_unpickle_" + cls.__name__)
    expected = "Incompatible checksums (0x1234 vs (0x%x, 0x%x, 0x%x) = (%s))" % (
        *TAGS[cls], ", ".join(STATE_NAMES[cls]))
    with pytest.raises(pickle.PickleError) as info:
        restore(cls, 0x1234, None)
    assert str(info.value) == expected


def test_unpickle_log_handler_message_literally():
    with pytest.raises(pickle.PickleError) as info:
        s._unpickle_LogHandler(LogHandler, 0x1234, None)
    assert str(info.value) == (
        "Incompatible checksums (0x1234 vs (0xed0a034, 0x898f195, 0xda882a8) = (color, level, pattern))")


def test_setstate_checks_types():
    h = FileHandler("f.log")
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        h.__setstate__((False, 3, Level.INFO, False, None))
    with pytest.raises(TypeError):
        h.__setstate__([False, "f", 0, False, None])
    with pytest.raises(TypeError, match=re.escape("_unpickle_FileHandler() takes exactly 3 positional "
                                                  "arguments (2 given)")):
        s._unpickle_FileHandler(FileHandler, 0x6d8a223)
