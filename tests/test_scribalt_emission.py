"""The level methods of Logger and DefaultLogger: styling, sinks, caller location, overrides.

File output is read after the Logger is dropped (which closes its files);
console output is read from a child interpreter's stdout and stderr.
"""

import gc
import json

import pytest

from conftest import run_python
from zelto import _testing as probe
from zelto.scribalt.scribalt import (
    BasicConsoleHandler,
    ConsoleHandler,
    DefaultLogger,
    FileHandler,
    Level,
    Logger,
    StderrHandler,
    StdoutHandler,
)

METHODS = ["trace", "debug", "info", "warn", "error", "critical"]


def file_output(tmp_path, write, *, level=Level.TRACE, pattern="%v", handlers=(), cls=Logger):
    """Builds a logger on one file sink (plus `handlers`), runs write(logger), returns the file's text."""
    path = tmp_path / "out.log"
    logger = cls("emit", level, handlers=[FileHandler(str(path), pattern=pattern, overwrite=True), *handlers])
    try:
        write(logger)
    finally:
        del logger
        gc.collect()
    return path.read_text(encoding="utf-8", errors="surrogateescape")


# ---- the six methods -------------------------------------------------------------


def test_each_method_writes_at_its_level(tmp_path):
    text = file_output(tmp_path, lambda log: [getattr(log, m)(m) for m in METHODS], pattern="%l %v")
    assert text.splitlines() == ["trace trace", "debug debug", "info info", "warning warn", "error error",
                                 "critical critical"]


def test_the_logger_level_filters(tmp_path):
    text = file_output(tmp_path, lambda log: [getattr(log, m)(m) for m in METHODS], level=Level.WARN)
    assert text.splitlines() == ["warn", "error", "critical"]
    assert file_output(tmp_path, lambda log: [getattr(log, m)(m) for m in METHODS], level=Level.OFF) == ""


def test_a_sink_above_the_level_is_skipped_while_others_receive(tmp_path):
    high = tmp_path / "high.log"

    def write(log):
        log.info("only low")
        log.error("both")

    low_text = file_output(tmp_path, write, handlers=[FileHandler(str(high), pattern="%v", level=Level.ERROR)])
    assert (low_text, high.read_text()) == ("only low\nboth\n", "both\n")


def test_text_is_cut_at_the_first_nul(tmp_path):
    assert file_output(tmp_path, lambda log: log.info("before\0after\0more")) == "before\n"
    assert file_output(tmp_path, lambda log: log.info("\0")) == "\n"


def test_non_ascii_text_is_written_as_utf8(tmp_path):
    assert file_output(tmp_path, lambda log: log.info("grüße ✓")) == "grüße ✓\n"


def test_docstrings():
    for cls in (Logger, DefaultLogger):
        for method in METHODS:
            assert getattr(cls, method).__doc__ == (
                f"{cls.__name__}.{method}(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void")


# ---- arguments -----------------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize("call, error, message", [
    (lambda log: log.info(1), TypeError, "Argument 'msg' has incorrect type (expected str, got int)"),
    (lambda log: log.info(Text("x")), TypeError, "Argument 'msg' has incorrect type (expected str, got Text)"),
    (lambda log: log.info(b"x", 31), TypeError, "Argument 'msg' has incorrect type (expected str, got bytes)"),
    (lambda log: log.info(), TypeError, "info() takes at least 1 positional argument (0 given)"),
    (lambda log: log.warn("x", 1, 2, 3, 4), TypeError, "warn() takes at most 4 positional arguments (5 given)"),
    (lambda log: log.error("x", color=1), TypeError, "error() got an unexpected keyword argument 'color'"),
    (lambda log: log.info("x", 31, msg="y"), TypeError, "info() got multiple values for keyword argument 'msg'"),
    (lambda log: log.info("x", fg_color=2 ** 31), OverflowError, None),
    (lambda log: log.info("x", bg_color=-2 ** 31 - 1), OverflowError, None),
    (lambda log: log.info("x", effect=1.0), TypeError, None),
    (lambda log: log.info(None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (lambda log: log.trace(None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (lambda log: log.trace("lone \udc80 surrogate"), UnicodeEncodeError, None),
    (lambda log: log.critical(msg="\ud800"), UnicodeEncodeError, None),
], ids=lambda v: None)
@pytest.mark.parametrize("cls", [Logger, DefaultLogger])
def test_refused_messages_write_nothing(tmp_path, cls, call, error, message):
    """Checked before the level test: the logger is at info, trace is disabled."""
    path = tmp_path / "refused.log"
    logger = Logger("refused", Level.INFO, handlers=[FileHandler(str(path), pattern="%v")])
    target = DefaultLogger() if cls is DefaultLogger else logger
    with pytest.raises(error) as info:
        call(target)
    if message is not None:
        assert str(info.value) == message
    del logger, target
    gc.collect()
    assert path.read_text() == ""


def test_keyword_arguments(tmp_path):
    text = file_output(tmp_path, lambda log: log.info(effect=1, msg="kw", bg_color=44, fg_color=31))
    assert text == "kw\n"


# ---- per-message styling -------------------------------------------------------------

STYLES = [  # fg_color, bg_color, effect, what a console sink receives for "hi"
    (-1, -1, -1, "hi"),
    (31, -1, -1, "\x1b[31mhi\x1b[0m"),
    (196, -1, -1, "\x1b[38;5;196mhi\x1b[0m"),
    (5, -1, -1, "\x1b[38;5;5mhi\x1b[0m"),
    (1, -1, -1, "\x1b[38;5;1mhi\x1b[0m"),
    (97, -1, -1, "\x1b[97mhi\x1b[0m"),
    (0, -1, -1, "\x1b[38;5;0mhi\x1b[0m"),
    (-1, 44, -1, "\x1b[44mhi\x1b[0m"),
    (-1, 107, -1, "\x1b[107mhi\x1b[0m"),
    (-1, 31, -1, "\x1b[48;5;31mhi\x1b[0m"),
    (-1, 255, -1, "\x1b[48;5;255mhi\x1b[0m"),
    (31, 44, 4, "\x1b[4;31;44mhi\x1b[0m"),
    (-1, -1, 1, "\x1b[1mhi\x1b[0m"),
    (-1, -1, 9, "\x1b[9mhi\x1b[0m"),
    (-1, 100, 7, "\x1b[7;100mhi\x1b[0m"),
    (256, -1, 8, "hi"),
    (-2, 256, 0, "hi"),
    (-1, -1, 10, "hi"),
    (2 ** 31 - 1, -(2 ** 31), -5, "hi"),
]


def test_styling_reaches_console_sinks_only(tmp_path):
    path = tmp_path / "styled.log"
    result = run_python(f"""
        from zelto.scribalt.scribalt import Logger, BasicConsoleHandler, FileHandler
        logger = Logger("styled", handlers=[BasicConsoleHandler(pattern="%v"), FileHandler({str(path)!r}, pattern="%v")])
        for fg, bg, effect, _ in {STYLES!r}:
            logger.info("hi", fg, bg, effect)
    """)
    assert result.stdout.splitlines() == [expected for *_, expected in STYLES]
    assert path.read_text().splitlines() == ["hi"] * len(STYLES)


def test_every_console_kind_is_styled_whatever_its_colour_setting():
    result = run_python("""
        from zelto.scribalt.scribalt import (Logger, BasicConsoleHandler, StdoutHandler, StderrHandler,
                                              ConsoleHandler, DefaultLogger)
        handlers = [BasicConsoleHandler(color=False, pattern="basic %v"), BasicConsoleHandler(color=True, pattern="colour %v"),
                    StdoutHandler(color=False, pattern="capped %v", max_level=5), StdoutHandler(color=True, pattern="capped colour %v"),
                    StderrHandler(color=False, pattern="err %v", level=0), StderrHandler(color=True, pattern="err colour %v", level=0),
                    ConsoleHandler(color=False, pattern="split %v", max_stdout_level=1)]
        logger = Logger("consoles", handlers=handlers)
        logger.info("x", 32)
        logger.debug("y", -1, -1, 3)
        DefaultLogger().info("z", 33)  # the initial default: a colour console on stdout
    """)
    green, italic = "\x1b[32mx\x1b[0m", "\x1b[3my\x1b[0m"
    *stdout, default = result.stdout.splitlines()
    assert stdout == [
        f"basic {green}", f"colour {green}", f"capped {green}", f"capped colour {green}",
        f"basic {italic}", f"colour {italic}", f"capped {italic}", f"capped colour {italic}", f"split {italic}",
    ]
    assert default.endswith("] \x1b[33mz\x1b[0m") and "[info]" in default
    assert result.stderr.splitlines() == [f"err {green}", f"err colour {green}", f"split {green}",
                                          f"err {italic}", f"err colour {italic}"]


def test_unstyled_consoles_and_files_receive_the_same_text(tmp_path):
    path = tmp_path / "same.log"
    result = run_python(f"""
        from zelto.scribalt.scribalt import Logger, StdoutHandler, FileHandler
        Logger("same", handlers=[StdoutHandler(pattern="%l %v", max_level=6),
                                 FileHandler({str(path)!r}, pattern="%l %v")]).warn("plain text")
    """)
    assert result.stdout == path.read_text() == "warning plain text\n"


# ---- the default logger -------------------------------------------------------------


def test_default_logger_follows_the_current_default(tmp_path):
    first, second = tmp_path / "first.log", tmp_path / "second.log"
    result = run_python(f"""
        import gc
        from zelto.scribalt.scribalt import Logger, DefaultLogger, FileHandler
        default = DefaultLogger()
        default.info("to the initial default")
        a = Logger("a", handlers=[FileHandler({str(first)!r}, pattern="%n %v")], set_default=True)
        default.info("one")
        b = Logger("b", handlers=[FileHandler({str(second)!r}, pattern="%n %v")], set_default=True,
                   intercept_stdlib_logging=False)
        del a
        gc.collect()  # a is not the default any more: its file closes
        default.warn("two", 31)
        DefaultLogger().error("three")
    """)
    assert result.stdout.endswith("] to the initial default\n") and "[info]" in result.stdout
    assert first.read_text() == "a one\n"
    # The last default is kept alive by the back end and closed at exit.
    assert second.read_text() == "b two\nb three\n"


# ---- caller location --------------------------------------------------------------------


def location_lines(tmp_path, script, *, extra_files=()):
    """Runs `script` as the main file of a child interpreter; returns what its logger wrote."""
    for name, text in extra_files:
        (tmp_path / name).write_text(text)
    main = tmp_path / "main.py"
    main.write_text(f"""\
from zelto.scribalt.scribalt import Logger, FileHandler
log = Logger("where", handlers=[FileHandler({str(tmp_path / "where.log")!r}, pattern="%g:%#:%! %v")])
""" + script + "\ndel log\n")
    run_python(f"import runpy, sys; sys.path.insert(0, {str(tmp_path)!r}); runpy.run_path({str(main)!r}, "
               f"run_name='__main__')")
    return (tmp_path / "where.log").read_text().splitlines()


def test_location_of_a_function_called_by_another(tmp_path):
    lines = location_lines(tmp_path, """\
def f():
    log.info("in f")

def g():
    f()

g()
""")
    assert lines == ["main.py:7:g in f"]  # two lines of set-up come first


def test_location_from_top_level_code(tmp_path):
    lines = location_lines(tmp_path, """\
def f():
    log.info("in f")

f()
log.info("top")
""")
    # The run_path machinery lies beyond the main script: the first function frame outside it.
    assert lines[0].endswith(" in f") and not lines[0].startswith("main.py")
    assert lines[1].endswith(" top") and ":<module> " not in lines[1]


def test_location_with_nothing_beyond_the_main_script():
    result = run_python("""
        import sys
        from zelto.scribalt.scribalt import Logger, BasicConsoleHandler
        log = Logger("where", handlers=[BasicConsoleHandler(pattern="%g:%#:%! %v")])

        def f():
            log.info("in f")

        f()
        log.info("top")
    """)
    assert result.stdout.splitlines() == ["<string>:7:f in f", "<string>:10:<module> top"]


@pytest.mark.parametrize("filename, reported", [
    ("/some/dir/remote.py", "remote.py"),
    ("relative/dir/remote.py", "remote.py"),
    ("C:\\some\\dir\\remote.py", "C:\\some\\dir\\remote.py"),
    ("remote.py", "remote.py"),
])
def test_file_names_are_cut_after_the_last_slash_only(tmp_path, filename, reported):
    code = compile("def g(f):\n    f()\n", filename, "exec")
    namespace = {}
    exec(code, namespace)

    def write(log):
        namespace["g"](lambda: log.info("x"))

    assert file_output(tmp_path, write, pattern="%g:%#:%! %v") == f"{reported}:2:g x\n"


def test_a_native_caller_counts_as_part_of_the_python_function_that_called_it(tmp_path):
    def called_through_native_code(log):
        probe.scribalt_call_level(log, "info", "native", True)

    def g(log):
        called_through_native_code(log)

    line = g.__code__.co_firstlineno + 1
    assert file_output(tmp_path, g, pattern="%g:%#:%! %v") == f"test_scribalt_emission.py:{line}:g native\n"


# ---- overrides ------------------------------------------------------------------------


class Recording(Logger):
    calls = []

    def info(self, *args):
        self.calls.append(args)


class RecordingDefault(DefaultLogger):
    calls = []

    def warn(self, *args):
        self.calls.append(args)


class Plain(Logger):
    pass


@pytest.mark.parametrize("style, expected", [
    (None, ("m", -1, -1, -1)),
    ((), ("m", -1, -1, -1)),
    ((31,), ("m", 31, -1, -1)),
    ((31, 44), ("m", 31, 44, -1)),
    ((31, 44, 4), ("m", 31, 44, 4)),
])
def test_native_callers_reach_an_override_unless_they_skip_the_check(tmp_path, style, expected):
    Recording.calls = []
    logger = Recording("over", handlers=[FileHandler(str(tmp_path / "o.log"), pattern="%v")])
    probe.scribalt_call_level(logger, "info", "m", False, style)
    assert Recording.calls == [expected]
    assert all(type(value) is int for value in Recording.calls[0][1:])
    probe.scribalt_call_level(logger, "info", "m", True, style)
    probe.scribalt_call_level(logger, "debug", "not overridden", False, style)
    logger.info("from python")
    assert Recording.calls == [expected, ("from python",)]
    del logger
    gc.collect()
    assert (tmp_path / "o.log").read_text() == "m\nnot overridden\n"


def test_default_logger_overrides_from_native_callers():
    RecordingDefault.calls = []
    probe.scribalt_call_level(RecordingDefault(), "warn", "w", False, (1, 2, 3))
    assert RecordingDefault.calls == [("w", 1, 2, 3)]


def test_override_check_follows_class_and_instance_changes(tmp_path):
    seen = []
    logger = Plain("changes", handlers=[FileHandler(str(tmp_path / "c.log"), pattern="%v")])
    probe.scribalt_call_level(logger, "info", "native 1", False)  # the class answer may now be remembered
    logger.info = lambda *args: seen.append(("instance",) + args)
    probe.scribalt_call_level(logger, "info", "shadowed", False)
    del logger.info
    probe.scribalt_call_level(logger, "info", "native 2", False)
    Plain.info = lambda self, *args: seen.append(("class",) + args)
    try:
        probe.scribalt_call_level(logger, "info", "replaced", False)
    finally:
        del Plain.info
    probe.scribalt_call_level(logger, "info", "native 3", False)
    del logger
    gc.collect()
    assert seen == [("instance", "shadowed", -1, -1, -1), ("class", "replaced", -1, -1, -1)]
    assert (tmp_path / "c.log").read_text() == "native 1\nnative 2\nnative 3\n"


def test_an_override_that_raises_propagates_and_nothing_is_written(tmp_path):
    class Failing(Logger):
        def error(self, *args):
            raise KeyError("refused")

    def write(log):
        with pytest.raises(KeyError):
            probe.scribalt_call_level(log, "error", "e", False)

    assert file_output(tmp_path, write, cls=Failing) == ""


def test_native_callers_get_the_same_checks(tmp_path):
    def write(log):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'encode'"):
            probe.scribalt_call_level(log, "trace", None, True)
        probe.scribalt_call_level(log, "critical", "styled for consoles only", True, (31, 44, 1))

    assert file_output(tmp_path, write, level=Level.INFO) == "styled for consoles only\n"
