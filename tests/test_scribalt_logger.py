"""Logger construction, DefaultLogger, and the native export table of zelto.scribalt.scribalt.

Sinks are inspected natively through zelto._testing, which reaches loggers the
way a third-party module does (export table and method tables). Anything that
changes the process default logger runs in a fresh interpreter.
"""

import copy
import gc
import json
import pickle

import pytest

from conftest import run_python
from zelto import _testing as probe
from zelto.scribalt import scribalt as s
from zelto.scribalt.scribalt import (
    BasicConsoleHandler,
    ColorScheme,
    ConsoleHandler,
    DefaultLogger,
    FileHandler,
    Level,
    LogHandler,
    Logger,
    RotatingFileHandler,
    StderrHandler,
    StdoutHandler,
)

CAPPED = "scribalt::spdlog_internal::MaxSinkLevel"


def sinks_of(logger):
    return [(sink["kind"], sink["level"]) for sink in probe.scribalt_spd_logger(logger)["sinks"]]


def run_json(code):
    """Runs `code` in a fresh interpreter; its last stdout line is JSON."""
    result = run_python(code)
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---- sinks made from descriptions ----------------------------------------------


def test_without_handlers_one_colour_console_sink_at_the_logger_level():
    for handlers in (None, []):
        logger = Logger("bare", Level.WARN, handlers=handlers)
        description = probe.scribalt_spd_logger(logger)
        assert (description["name"], description["level"]) == ("bare", Level.WARN)
        assert sinks_of(logger) == [("stdout_color", Level.WARN)]


def test_without_handlers_the_logger_pattern_is_used():
    result = run_python("""
        from zelto.scribalt.scribalt import Logger, Level
        Logger("p", Level.DEBUG, "P|%n|%l|%v").debug("shown")
        Logger("q", Level.INFO, "Q %v").debug("hidden")
    """)
    assert result.stdout == "P|p|debug|shown\n"


def test_sinks_follow_the_list_order_with_their_kinds_and_levels(tmp_path):
    handlers = [
        StdoutHandler(level=Level.DEBUG, max_level=Level.WARN),
        StderrHandler(color=True, level=Level.ERROR),
        StderrHandler(),
        ConsoleHandler(max_stdout_level=Level.WARN, min_level=Level.DEBUG),
        BasicConsoleHandler(level=Level.INFO),
        BasicConsoleHandler(color=True),
        FileHandler(str(tmp_path / "plain.log"), level=Level.ERROR),
        RotatingFileHandler(str(tmp_path / "rotating.log"), level=Level.CRITICAL),
    ]
    logger = Logger("ordered", Level.INFO, handlers=handlers)
    sinks = probe.scribalt_spd_logger(logger)["sinks"]
    assert [(sink["kind"], sink["level"]) for sink in sinks] == [
        (CAPPED, Level.DEBUG),
        ("stderr_color", Level.ERROR),
        ("stderr", Level.WARN),
        (CAPPED, Level.DEBUG), ("stderr_color", Level.ERROR),
        ("stdout", Level.INFO),
        ("stdout_color", Level.TRACE),
        ("file", Level.ERROR),
        ("rotating_file", Level.CRITICAL),
    ]
    assert sinks[-2]["filename"] == str(tmp_path / "plain.log")
    assert sinks[-1]["filename"] == str(tmp_path / "rotating.log")
    assert probe.scribalt_spd_logger(logger)["level"] == Level.INFO


def test_capped_console_sinks_route_by_level():
    result = run_python("""
        from zelto.scribalt.scribalt import Logger, StdoutHandler, ConsoleHandler, Level
        out = Logger("o", handlers=[StdoutHandler(pattern="out %l %v", level=Level.DEBUG, max_level=Level.INFO)])
        for method in ("trace", "debug", "info", "warn"):
            getattr(out, method)(method)
        split = Logger("s", handlers=[ConsoleHandler(color=False, pattern="split %l %v",
                                                     max_stdout_level=Level.DEBUG, min_level=Level.DEBUG)])
        for method in ("trace", "debug", "info", "error"):
            getattr(split, method)(method)
    """)
    assert result.stdout == "out debug debug\nout info info\nsplit debug debug\n"
    assert result.stderr == "split info info\nsplit error error\n"


def test_files_are_opened_appended_or_truncated(tmp_path):
    path = tmp_path / "a.log"
    path.write_text("old\n")
    logger = Logger("f", handlers=[FileHandler(str(path), pattern="%v")])
    logger.info("appended")
    del logger
    gc.collect()
    assert path.read_text() == "old\nappended\n"

    logger = Logger("f", handlers=[FileHandler(str(path), pattern="%v", overwrite=True)])
    logger.info("fresh")
    del logger
    gc.collect()
    assert path.read_text() == "fresh\n"


def test_rotating_file_rotates_by_size(tmp_path):
    path = tmp_path / "r.log"
    logger = Logger("r", handlers=[RotatingFileHandler(str(path), "%v", max_size=64, max_files=2)])
    for i in range(12):
        logger.info(f"line {i:02} padded to twenty")
    del logger
    gc.collect()
    # (and the hidden side file through which processes sharing it learn of its rotations)
    assert sorted(p.name for p in tmp_path.iterdir()) == [".r.log.rotation", "r.1.log", "r.2.log", "r.log"]
    assert path.read_text().endswith("line 11 padded to twenty\n")


# ---- descriptions are read through Python attributes ------------------------------


class RaisingColor(FileHandler):
    """FileHandler's colour is never read; its level comes from this property."""

    @property
    def color(self):
        raise AssertionError("color read")

    @property
    def level(self):
        return Level.ERROR


class RaisingLevel(ConsoleHandler):
    @property
    def level(self):
        raise AssertionError("level read")


def test_overridden_properties_are_honoured_and_unused_ones_not_read(tmp_path):
    logger = Logger("props", handlers=[RaisingColor(str(tmp_path / "x.log")), RaisingLevel(min_level=Level.INFO)])
    assert sinks_of(logger) == [("file", Level.ERROR), (CAPPED, Level.INFO), ("stderr_color", Level.WARN)]


def test_a_subclass_is_built_as_its_first_listed_base(tmp_path):
    class Both(RotatingFileHandler):
        pass

    logger = Logger("sub", handlers=[Both(str(tmp_path / "b.log"), max_size=10)])
    assert sinks_of(logger) == [("rotating_file", Level.TRACE)]


# ---- failures --------------------------------------------------------------------------


class NegativeSize(RotatingFileHandler):
    @property
    def max_size(self):
        return -1


@pytest.mark.parametrize("make, error, message", [
    (lambda p: Logger(3), TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda p: Logger("x", pattern=b"%v"), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got bytes)"),
    (lambda p: Logger("x", handlers=()), TypeError,
     "Argument 'handlers' has incorrect type (expected list, got tuple)"),
    (lambda p: Logger("x", color_scheme=1), TypeError,
     "Argument 'color_scheme' has incorrect type (expected zelto.scribalt.scribalt.ColorScheme, got int)"),
    (lambda p: Logger(), TypeError, "Logger() takes at least 1 positional argument (0 given)"),
    (lambda p: Logger("x", 0, "%v", [], None, False, True, 1), TypeError,
     "Logger() takes at most 7 positional arguments (8 given)"),
    (lambda p: Logger("x", level="high"), TypeError, "an integer is required"),
    (lambda p: Logger("x", handlers=[LogHandler()]), TypeError, "Unknown handler type"),
    (lambda p: Logger("x", handlers=[StdoutHandler(), "stdout"]), TypeError, "Unknown handler type"),
    # The name is encoded only after the handlers have been processed.
    (lambda p: Logger(None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (lambda p: Logger(None, handlers=[object()]), TypeError, "Unknown handler type"),
    (lambda p: Logger("x", pattern=None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (lambda p: Logger("x", handlers=[FileHandler(None)]), AttributeError,
     "'NoneType' object has no attribute 'encode'"),
    (lambda p: Logger("x", handlers=[LogHandler.__new__(StderrHandler)]), AttributeError,
     "'NoneType' object has no attribute 'encode'"),
    (lambda p: Logger("x", handlers=[StdoutHandler(max_level=9)]), ValueError, "9 is not a valid Level"),
    (lambda p: Logger("x", handlers=[NegativeSize(str(p / "n.log"))]), OverflowError,
     "can't convert negative value to size_t"),
    (lambda p: Logger("\udc80"), UnicodeEncodeError, None),
    (lambda p: Logger("x", handlers=[FileHandler(str(p / "not-a-dir" / "x.log"))]), NotADirectoryError, None),
    (lambda p: Logger("x", handlers=[RotatingFileHandler(str(p / "r.log"), max_size=0)]), RuntimeError, None),
], ids=lambda v: None)
def test_construction_failures(tmp_path, make, error, message):
    (tmp_path / "not-a-dir").write_text("a file where a directory should be")
    with pytest.raises(error) as info:
        make(tmp_path)
    if message is not None:
        assert str(info.value) == message


def test_a_pattern_of_none_is_fine_when_handlers_are_given(tmp_path):
    Logger("x", pattern=None, handlers=[FileHandler(str(tmp_path / "x.log"))])


def test_refused_construction_leaves_the_default_alone():
    names = run_json("""
        import json
        from zelto import _testing as probe
        from zelto.scribalt.scribalt import Logger, LogHandler
        before = probe.scribalt_logger_ptr()["name"]
        try:
            Logger("refused", handlers=[LogHandler()], set_default=True)
        except TypeError:
            pass
        print(json.dumps([before, probe.scribalt_logger_ptr()["name"]]))
    """)
    assert names == ["", ""]


def test_a_failing_redirection_keeps_the_new_default():
    outcome = run_json("""
        import json
        from zelto import _testing as probe
        from zelto.scribalt import scribalt
        del scribalt.py_logging
        try:
            scribalt.Logger("kept", set_default=True)
            error = None
        except NameError as e:
            error = str(e)
        print(json.dumps([error, probe.scribalt_logger_ptr()["name"]]))
    """)
    assert outcome == ["name 'py_logging' is not defined", "kept"]


# ---- the process default --------------------------------------------------------------


def test_set_default_switches_the_default_and_redirects_standard_logging():
    outcome = run_json("""
        import json, logging
        from zelto import _testing as probe
        from zelto.scribalt.scribalt import Logger, PyLogHandler
        initial = probe.scribalt_logger_ptr()
        first = Logger("first", set_default=True, intercept_stdlib_logging=False)
        untouched = logging.getLogger().handlers == [] and logging.getLogger().level == logging.WARNING
        second = Logger("second", set_default=True)
        root = logging.getLogger()
        del first, second
        print(json.dumps({
            "initial": [initial["name"], [s["kind"] for s in initial["sinks"]]],
            "untouched": untouched,
            "default": probe.scribalt_logger_ptr()["name"],
            "root": [[type(h).__name__ for h in root.handlers], root.level, root.handlers[0].level],
        }))
    """)
    assert outcome == {
        "initial": ["", ["stdout_color"]],
        "untouched": True,
        "default": "second",  # outlives its Logger
        "root": [["PyLogHandler"], 10, 10],
    }


def test_set_default_false_does_not_touch_standard_logging():
    assert run_json("""
        import json, logging
        from zelto.scribalt.scribalt import Logger
        marker = logging.NullHandler()
        logging.getLogger().addHandler(marker)
        Logger("quiet", set_default=False, intercept_stdlib_logging=True)
        print(json.dumps(logging.getLogger().handlers == [marker]))
    """) is True


def test_color_scheme_reaches_the_colour_console_sinks():
    # Colour sinks colour the level only on a terminal, so the child writes to a pty.
    result = run_python("""
        import os, pty, sys
        master, slave = pty.openpty()
        os.environ["TERM"] = "xterm"
        os.dup2(slave, 1)
        from zelto.scribalt.scribalt import Logger, ColorScheme, BasicConsoleHandler

        class Scheme(ColorScheme):
            pass

        plain = Logger("plain", handlers=[BasicConsoleHandler(color=True, pattern="%^%l%$")])
        plain.info("x")
        schemed = Logger("schemed", handlers=[BasicConsoleHandler(color=True, pattern="%^%l%$")],
                         color_scheme=Scheme(info_color=196, warn_color=34))
        schemed.info("x")
        schemed.warn("x")
        defaults = Logger("defaults", handlers=[BasicConsoleHandler(color=True, pattern="%^%l%$")],
                          color_scheme=ColorScheme())
        defaults.info("x")
        os.dup2(2, 1)
        os.close(slave)
        output = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: everything written has been read
                break
            if not chunk:
                break
            output += chunk
        sys.stderr.write(repr(output))
    """)
    output = eval(result.stderr)
    lines = output.split(b"\r\n")
    assert lines[1] == b"\x1b[38;5;196minfo\x1b[m"
    assert lines[2] == b"\x1b[34mwarning\x1b[m"
    assert lines[3] == lines[0]  # all -1: the sink's own colour stays


# ---- pickling ----------------------------------------------------------------------


def test_logger_refuses_pickling_and_copying():
    logger = Logger("p")
    for attempt in (lambda: pickle.dumps(logger), lambda: copy.copy(logger),
                    lambda: logger.__setstate__(())):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


class TaggedDefault(DefaultLogger):
    pass


def test_default_logger_pickles_by_value():
    assert DefaultLogger().__reduce__() == (s._unpickle_DefaultLogger, (DefaultLogger, 0xe3b0c44, ()))
    assert type(pickle.loads(pickle.dumps(DefaultLogger()))) is DefaultLogger
    tagged = TaggedDefault()
    tagged.owner = "me"
    restored = pickle.loads(pickle.dumps(tagged))
    assert (type(restored), restored.owner) == (TaggedDefault, "me")
    for tag in (0xe3b0c44, 0xda39a3e, 0xd41d8cd):
        assert type(s._unpickle_DefaultLogger(DefaultLogger, tag, None)) is DefaultLogger
    with pytest.raises(pickle.PickleError) as info:
        s._unpickle_DefaultLogger(DefaultLogger, 1, ())
    assert str(info.value) == "Incompatible checksums (0x1 vs (0xe3b0c44, 0xda39a3e, 0xd41d8cd) = ())"


def test_default_logger_takes_no_arguments():
    with pytest.raises(TypeError, match=r"takes exactly 0 positional arguments \(1 given\)"):
        DefaultLogger(1)


# ---- the export table ------------------------------------------------------------------


def test_export_table_names_and_signatures():
    capsules = {name: repr(capsule) for name, capsule in s.__pyx_capi__.items()}
    assert sorted(capsules) == ["get_logger", "get_logger_by_name", "get_logger_ptr"]
    assert '"SpdLogger (char const *)"' in capsules["get_logger_by_name"]
    assert ('"std::shared_ptr<spdlog::logger>  &(struct __pyx_opt_args_5zelto_8scribalt_8scribalt_get_logger_ptr '
            '*__pyx_optional_args)"') in capsules["get_logger_ptr"]
    assert ('"void (SpdLogger &, struct __pyx_opt_args_5zelto_8scribalt_8scribalt_get_logger '
            '*__pyx_optional_args)"') in capsules["get_logger"]


def test_native_tables_are_published():
    for cls in (Logger, DefaultLogger):
        assert "capsule" in repr(cls.__dict__["__pyx_vtable__"])


def test_get_spd_logger_shares_the_logger():
    logger = Logger("shared")
    by_table = probe.scribalt_spd_logger(logger)
    assert by_table["name"] == "shared"
    assert by_table["id"] == probe.scribalt_logger_ptr(1, "shared")["id"]


@pytest.mark.parametrize("lookup", [
    dict(), dict(count=0), dict(count=0, name="named"), dict(count=1, name=""),
    dict(count=2, name="", flag=0), dict(count=2, name="", flag=1), dict(count=1, name="nobody knows me"),
])
def test_lookups_that_give_the_default(lookup):
    named = Logger("named")
    default = probe.scribalt_logger_ptr()
    assert probe.scribalt_logger_ptr(**lookup)["id"] == default["id"]
    assert probe.scribalt_get_logger(**lookup) == (default, None)
    del named


def test_lookup_by_name_finds_a_live_logger_only():
    logger = Logger("findable")
    found = probe.scribalt_logger_ptr(1, "findable")
    assert found["id"] == probe.scribalt_spd_logger(logger)["id"]
    description, error = probe.scribalt_get_logger(2, "findable", 0)
    assert (description["id"], error) == (found["id"], None)
    del logger
    gc.collect()
    assert probe.scribalt_logger_ptr(1, "findable")["name"] == ""


def test_failed_lookups_leave_the_output_alone():
    default = probe.scribalt_logger_ptr()
    for prefilled, expected in ((True, default), (False, None)):
        description, error = probe.scribalt_get_logger(1, b"bytes", prefilled=prefilled)
        assert description == expected
        assert (type(error), str(error)) == (TypeError, "Expected str, got bytes")
    with pytest.raises(UnicodeEncodeError):
        probe.scribalt_logger_ptr(1, "\udc80")


def test_get_logger_by_name_consults_spdlogs_registry():
    assert probe.scribalt_logger_by_name("nobody registered this") is None
    Logger("built but not registered there")
    assert probe.scribalt_logger_by_name("built but not registered there") is None
    assert probe.scribalt_logger_by_name("")["name"] == ""  # spdlog's own default logger
