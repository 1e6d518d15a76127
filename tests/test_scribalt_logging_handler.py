"""LoggingHandler and capture_logging: records of the standard logging
package in the sinks of a zelto Logger, each with its own logger name, time,
thread and location, beside the program's own logging configuration.

A LoggingHandler that names its Logger touches no process-wide state, so
those tests run here; what needs the process default logger or the whole
program's configuration runs in a child interpreter."""

import contextlib
import datetime
import errno
import io
import itertools
import json
import logging
import sys
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import logging_record_cases
from conftest import run_python
from zelto.scribalt import scribalt
from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler, capture_logging

_numbers = itertools.count()


class Target:
    """A zelto Logger of a name of its own, writing to a file with `pattern`."""

    def __init__(self, directory, pattern="%l|%v", level=Level.TRACE, filename=None):
        self.name = f"target-{next(_numbers)}"
        self.path = directory / f"{self.name}.log"
        self.logger = Logger(self.name, level, handlers=[FileHandler(filename or str(self.path), pattern=pattern)])

    def lines(self):
        return self.path.read_text().splitlines() if self.path.exists() else []


def standard_logger(*handlers, level=1):
    """A logging.Logger of its own, at `level`, whose only handlers are `handlers`."""
    logger = logging.getLogger(f"test.{next(_numbers)}")
    logger.setLevel(level)
    logger.propagate = False
    for handler in handlers:
        logger.addHandler(handler)
    return logger


class Recorded(logging.Handler):
    """Keeps every record it is given."""

    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


# ---- the class ------------------------------------------------------------------------------------


def test_the_class_and_its_constructor():
    handler = LoggingHandler()
    assert isinstance(handler, logging.Handler) and LoggingHandler.__bases__ == (logging.Handler,)
    assert (LoggingHandler.__module__, LoggingHandler.__qualname__) == ("zelto.scribalt.scribalt", "LoggingHandler")
    assert (handler.logger, handler.level, handler.formatter) == (None, logging.NOTSET, None)
    named = LoggingHandler("web", "INFO")
    assert (named.logger, named.level) == ("web", logging.INFO)
    assert LoggingHandler(level=logging.ERROR, logger="db").logger == "db"
    assert LoggingHandler.__doc__.startswith("LoggingHandler(logger=None, level=logging.NOTSET)\n")


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1,), {}, TypeError, "Argument 'logger' has incorrect type (expected str, got int)"),
    (("web", 0, 1), {}, TypeError, "__init__() takes at most 2 positional arguments (3 given)"),
    ((), {"name": "web"}, TypeError, "__init__() got an unexpected keyword argument 'name'"),
    ((None, "LOUD"), {}, ValueError, "Unknown level: 'LOUD'"),
])
def test_the_constructor_refuses_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error) as info:
        LoggingHandler(*args, **kwargs)
    assert str(info.value) == message


# ---- what a record keeps --------------------------------------------------------------------------

FIELDS = "%n|%t|%Y-%m-%d %H:%M:%S.%F|%s|%g|%#|%!|%l|%v"


def log_from_threads(logger, threads=4, records=50):
    def work(number):
        for i in range(records):
            logger.info("worker %d record %d", number, i)

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def test_records_keep_their_own_name_time_thread_and_location(tmp_path):
    target = Target(tmp_path, pattern=FIELDS)
    recorded = Recorded()
    log_from_threads(standard_logger(LoggingHandler(target.name), recorded))
    lines = target.lines()
    assert len(lines) == len(recorded.records) == 200
    for line, record in zip(lines, recorded.records):
        name, thread, stamp, filename, pathname, lineno, funcname, level, message = line.split("|")
        assert (name, int(thread), filename, pathname, int(lineno), funcname, level, message) == (
            record.name, record.thread, record.filename, record.pathname, record.lineno, record.funcName, "info",
            record.getMessage())
        seconds, nanoseconds = stamp.rsplit(".", 1)
        written = datetime.datetime.strptime(seconds, "%Y-%m-%d %H:%M:%S").timestamp() * 1e9 + int(nanoseconds)
        assert abs(written - record.created * 1e9) < 1000  # record.created: a double, to about 0.2 µs


def test_a_record_made_elsewhere_keeps_what_it_carries(tmp_path):
    target = Target(tmp_path, pattern=FIELDS)
    record = logging.makeLogRecord({"name": "uvicorn.access", "levelno": 25, "msg": "GET / %d", "args": (200,),
                                    "created": 1700000000.25, "thread": 4242, "pathname": "/srv/app/views.py",
                                    "lineno": 31, "funcName": "index"})
    LoggingHandler(target.name).handle(record)
    stamp = datetime.datetime.fromtimestamp(1700000000).strftime("%Y-%m-%d %H:%M:%S")
    assert target.lines() == [f"uvicorn.access|4242|{stamp}.250000000|views.py|/srv/app/views.py|31|index|info|GET / 200"]


def test_fields_that_are_no_text_are_shown_as_str_would_show_them(tmp_path):
    # logging.makeLogRecord() starts from a record whose name is None; a file
    # name with an undecodable byte holds a lone surrogate.
    target = Target(tmp_path, pattern="%n|%g|%!|%t|%v")
    handler = LoggingHandler(target.name)
    handler.handle(logging.makeLogRecord({"levelno": 20, "msg": "made", "thread": None, "lineno": 3}))
    handler.handle(logging.makeLogRecord({"levelno": 20, "name": "n", "msg": "undecodable", "pathname": "/srv/report-\udcff.py",
                                          "funcName": 7, "lineno": 3, "thread": 9}))
    assert target.lines() == ["None||None|0|made", "n|/srv/report-\\udcff.py|7|9|undecodable"]


def test_records_of_other_classes_are_read_as_python_reads_them(tmp_path, monkeypatch):
    # A record factory's subclass with a property and its own getMessage, and
    # a LogRecord whose instance dict hides the class's getMessage.
    class Tagged(logging.LogRecord):
        @property
        def funcName(self):
            return "tagged"

        @funcName.setter
        def funcName(self, value):
            pass

        def getMessage(self):
            return "[tagged] " + super().getMessage()

    target = Target(tmp_path, pattern="%!|%v")
    logger = standard_logger(LoggingHandler(target.name))
    monkeypatch.setattr(logging, "_logRecordFactory", Tagged)
    logger.info("made by %s", "a factory")
    monkeypatch.undo()
    hidden = logging.makeLogRecord({"levelno": 20, "msg": "class's", "funcName": "f", "lineno": 1,
                                    "getMessage": lambda: "the instance's"})
    logger.handle(hidden)
    assert target.lines() == ["tagged|[tagged] made by a factory", "f|the instance's"]


# What a record says of its thread and location, and how each pattern shows it.
WHERE = {"levelno": 20, "msg": "m", "thread": 4242, "pathname": "/srv/app/views.py", "lineno": 31, "funcName": "index"}


@pytest.mark.parametrize("pattern, line", [
    ("%l|%v", "info|m"),
    ("%t|%v", "4242|m"),
    ("%-8t|%v", "4242    |m"),
    ("%=8!t|%v", "  4242  |m"),
    ("%s|%v", "views.py|m"),
    ("%-20s|%v", "views.py            |m"),
    ("%g|%v", "/srv/app/views.py|m"),
    ("%5#|%v", "   31|m"),
    ("%=9!|%v", "  index  |m"),
    ("%3!!|%v", "ind|m"),
    ("[%7!] %v", "[  index] m"),  # '!' truncates, then "]" is no flag: the '!' was the function's name after all
    ("%@|%v", "/srv/app/views.py:31|m"),
    ("%%t %%s|%v", "%t %s|m"),
    ("%v|%-", "m|"),
])
def test_the_thread_and_location_are_shown_wherever_the_pattern_asks_for_them(tmp_path, pattern, line):
    target = Target(tmp_path, pattern=pattern)
    LoggingHandler(target.name).handle(logging.makeLogRecord(WHERE))
    assert target.lines() == [line]


def test_each_sink_shows_what_its_own_pattern_asks_for(tmp_path):
    paths = [tmp_path / "plain.log", tmp_path / "thread.log", tmp_path / "where.log"]
    patterns = ["%v", "%t %v", "%v at %s:%# in %!"]
    name = f"target-{next(_numbers)}"
    logger = Logger(name, Level.TRACE, handlers=[FileHandler(str(path), pattern=pattern)
                                                 for path, pattern in zip(paths, patterns)])
    LoggingHandler(name).handle(logging.makeLogRecord(WHERE))
    del logger
    assert [path.read_text() for path in paths] == ["m\n", "4242 m\n", "m at views.py:31 in index\n"]


class Unreadable(logging.LogRecord):
    """A record whose thread and location cannot be read."""

    def __init__(self):
        super().__init__("app", 20, "/srv/app/views.py", 31, "m", (), None, "index")

    def __getattribute__(self, name):
        if name in ("thread", "pathname", "lineno", "funcName"):
            raise AttributeError(f"no {name} here")
        return super().__getattribute__(name)


@pytest.mark.parametrize("pattern, missing", [
    ("[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v", None),  # FileHandler's default pattern shows neither
    ("%t|%v", "thread"),
    ("%s|%v", "pathname"),
    ("%#|%v", "pathname"),  # the location is read whole
    ("%-5!|%v", "pathname"),
])
def test_a_thread_or_location_no_sink_shows_is_not_read(tmp_path, capsys, pattern, missing):
    target = Target(tmp_path, pattern=pattern)
    LoggingHandler(target.name).handle(Unreadable())
    err = capsys.readouterr().err
    if missing:
        assert f"AttributeError: no {missing} here" in err and target.lines() == []
    else:
        assert err == "" and target.lines()[0].endswith("[app] [info] m")


@pytest.mark.parametrize("levelno, level", [
    (1, "trace"), (9, "trace"), (-5, "trace"), (-2 ** 70, "trace"), (10, "debug"), (19, "debug"), (20, "info"),
    (25, "info"), (30, "warning"), (35, "warning"), (40, "error"), (49, "error"), (50, "critical"),
    (100, "critical"), (2 ** 70, "critical"),
    # A record rebuilt from another sender's data may carry a float, which
    # the logging package compares with its levels as it compares an int.
    (25.0, "info"), (9.99, "trace"), (49.5, "error"), (float("inf"), "critical"), (float("-inf"), "trace"),
    (float("nan"), "trace"),
])
def test_levels_map_as_pylog_handler_maps_them(tmp_path, levelno, level):
    target = Target(tmp_path)
    LoggingHandler(target.name).handle(logging.makeLogRecord({"levelno": levelno, "msg": "x"}))
    assert target.lines() == [f"{level}|x"]


@pytest.mark.parametrize("created, shown", [
    (1700000000.25, "{1700000000}.250"),
    (1.5, "{1}.500"),
    (9.2e9, "{9200000000}.000"),                   # 2261: still within the clock
    (9223372035.5, "{9223372035}.500"),            # within the clock's last whole second
])
def test_the_time_shown_is_record_created_to_the_clocks_end(tmp_path, created, shown):
    target = Target(tmp_path, pattern="%Y-%m-%d %H:%M:%S.%e|%v")
    LoggingHandler(target.name).handle(logging.makeLogRecord({"levelno": 20, "msg": "x", "created": created}))
    seconds = int(shown[1:shown.index("}")])
    stamp = datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")
    assert target.lines() == [f"{stamp}{shown[shown.index('}') + 1:]}|x"]


@pytest.mark.parametrize("created", [
    9.3e9, 9223372036.0, 1e12,   # beyond the clock (2262): no wrapped-around year
    -1.25, float("inf"), float("nan"),
])
def test_a_time_the_clock_cannot_show_is_reported(tmp_path, capsys, created):
    target = Target(tmp_path, pattern="%Y|%v")
    handler = LoggingHandler(target.name)
    handler.handle(logging.makeLogRecord({"levelno": 20, "msg": "x", "created": created}))
    assert f"ValueError: record.created is out of range: {created!r}" in capsys.readouterr().err
    assert target.lines() == []


def test_records_below_the_target_loggers_level_are_not_written(tmp_path):
    target = Target(tmp_path, level=Level.WARN)
    logger = standard_logger(LoggingHandler(target.name))
    logger.info("dropped")
    logger.warning("kept")
    assert target.lines() == ["warning|kept"]


# ---- the text ----------------------------------------------------------------------------------


@pytest.mark.parametrize("case", logging_record_cases.cases(), ids=lambda case: case[0])
def test_text_is_the_default_formatters_without_a_blank_line(tmp_path, case):
    _, record, text = case
    target = Target(tmp_path, pattern="[%v]")
    before = dict(record.__dict__)
    LoggingHandler(target.name).handle(record)
    assert target.path.read_text() == f"[{text}]\n"
    assert record.__dict__ == before  # nothing cached in the record: other handlers render it as before


@pytest.fixture(scope="module")
def text_target(tmp_path_factory):
    return Target(tmp_path_factory.mktemp("text"), pattern="%v")


@settings(max_examples=500, deadline=None)
@given(st.lists(st.sampled_from(logging_record_cases.FORMAT_PIECES), max_size=6).map("".join),
       st.lists(st.sampled_from(logging_record_cases.ARGUMENTS), max_size=4).map(tuple))
def test_a_messages_arguments_are_formatted_as_str_mod_formats_them(text_target, msg, args):
    expected = logging_record_cases.formatted_text(msg, args)
    record = logging.LogRecord("cases", logging.INFO, __file__, 1, msg, args, None)
    written_before = text_target.path.stat().st_size if text_target.path.exists() else 0
    with contextlib.redirect_stderr(io.StringIO()) as err:
        LoggingHandler(text_target.name).handle(record)
    written = text_target.path.read_bytes()[written_before:]
    if expected is None:
        assert (written, err.getvalue().startswith("--- Logging error ---\n")) == (b"", True)
    else:
        assert (written, err.getvalue()) == (expected + b"\n", "")


def test_text_beyond_ascii_is_written_without_keeping_a_utf8_copy_in_the_str(tmp_path):
    target = Target(tmp_path, pattern="%v")
    msg, argument = "".join(["\u00e9", " %s"]), "\u00e9" * 1000  # made at run time: no cached UTF-8 form yet
    sizes = sys.getsizeof(msg), sys.getsizeof(argument)  # a cached UTF-8 form counts in a str's size
    standard_logger(LoggingHandler(target.name)).info(msg, argument)
    assert target.path.read_text() == f"\u00e9 {argument}\n"
    assert (sys.getsizeof(msg), sys.getsizeof(argument)) == sizes


def test_a_traceback_is_written_once_after_the_message(tmp_path):
    target = Target(tmp_path, pattern="%v")
    logger = standard_logger(LoggingHandler(target.name))
    try:
        1 / 0
    except ZeroDivisionError:
        logger.exception("failed %s", "here")
    text = target.path.read_text()
    assert text.startswith("failed here\nTraceback (most recent call last):\n")
    assert text.endswith("ZeroDivisionError: division by zero\n") and text.count("Traceback") == 1


def test_a_formatter_makes_the_text_with_extra_fields(tmp_path):
    target = Target(tmp_path, pattern="%n %v")
    handler = LoggingHandler(target.name)
    handler.setFormatter(logging.Formatter("%(levelname)s user=%(user)s %(message)s"))
    logger = standard_logger(handler)
    logger.warning("signed in", extra={"user": "ada"})
    assert target.lines() == [f"{logger.name} WARNING user=ada signed in"]


def test_a_subclass_that_formats_records_itself_is_used(tmp_path):
    class Shouting(LoggingHandler):
        def format(self, record):
            return record.getMessage().upper()

    target = Target(tmp_path, pattern="%v")
    standard_logger(Shouting(target.name)).info("quiet")
    assert target.lines() == ["QUIET"]


# ---- the target ---------------------------------------------------------------------------------


def test_a_named_target_is_looked_up_for_each_record(tmp_path, capsys):
    name = f"later-{next(_numbers)}"
    logger = standard_logger(LoggingHandler(name))
    logger.info("before the Logger exists")
    assert f"LookupError: no Logger named '{name}' is alive" in capsys.readouterr().err
    first = Logger(name, handlers=[FileHandler(str(tmp_path / "first.log"), pattern="%v")])
    logger.info("to the first")
    second = Logger(name, handlers=[FileHandler(str(tmp_path / "second.log"), pattern="%v")])
    logger.info("to the second")
    standard_logger(LoggingHandler("".join(name))).info("by an equal name")  # another str of the same text
    assert (tmp_path / "first.log").read_text() == "to the first\n"
    assert (tmp_path / "second.log").read_text() == "to the second\nby an equal name\n"
    del second  # the first does not come back
    logger.info("to nobody")
    assert f"LookupError: no Logger named '{name}' is alive" in capsys.readouterr().err
    del first


def test_without_a_name_records_go_to_the_default_logger_of_the_moment(tmp_path):
    run_python(f"""
        import logging
        from zelto.scribalt.scribalt import FileHandler, Logger, LoggingHandler

        logger = logging.getLogger("app")
        logger.addHandler(LoggingHandler())
        logger.propagate = False
        one = Logger("one", handlers=[FileHandler({str(tmp_path / "one.log")!r}, pattern="%n %v")], set_default=True)
        logger.warning("first")
        two = Logger("two", handlers=[FileHandler({str(tmp_path / "two.log")!r}, pattern="%n %v")], set_default=True)
        logger.warning("second")
    """)
    assert (tmp_path / "one.log").read_text() == "app first\n"
    assert (tmp_path / "two.log").read_text() == "app second\n"


# ---- failures ---------------------------------------------------------------------------------


class Unprintable:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


def record_without_args(msg):
    record = logging.makeLogRecord({"msg": msg, "levelno": logging.ERROR})
    del record.args  # getMessage() fails on str(msg) before it reads args
    return record


# (what fails, the call that logs it through a logger or straight to its handler, what the report says)
EMIT_FAILURES = [
    ("lone surrogate", lambda log, handler: log.warning("report-\udcff.csv"), "UnicodeEncodeError"),
    ("bad arguments", lambda log, handler: log.error("%d", "not a number"), "TypeError: %d format"),
    ("str() raises", lambda log, handler: log.error(Unprintable(ValueError("no text"))), "ValueError: no text"),
    ("str() raises, args gone", lambda log, handler: handler.handle(record_without_args(Unprintable(ValueError("no text")))),
     "ValueError: no text"),
    ("levelno no int", lambda log, handler: handler.handle(logging.makeLogRecord({"levelno": "high"})), "TypeError"),
    ("created NaN", lambda log, handler: handler.handle(logging.makeLogRecord({"levelno": 20, "created": float("nan")})),
     "ValueError: record.created is out of range: nan"),
]


@pytest.mark.parametrize("fail, report", [case[1:] for case in EMIT_FAILURES], ids=[c[0] for c in EMIT_FAILURES])
def test_a_failing_record_is_reported_by_handle_error_and_logging_goes_on(tmp_path, capsys, fail, report):
    target = Target(tmp_path)
    handler = LoggingHandler(target.name)
    logger = standard_logger(handler)
    fail(logger, handler)  # a line of its own: the report's call stack shows it
    logger.warning("went on")
    err = capsys.readouterr().err
    assert err.startswith("--- Logging error ---\nTraceback (most recent call last):\n")
    assert report in err and "Call stack:" in err
    assert "    fail(logger, handler)  # a line of its own" in err  # the standard handleError found the caller
    assert target.lines() == ["warning|went on"]


def test_a_failure_is_reported_with_the_traceback_through_logging_handler_handle(tmp_path, capsys):
    logger = standard_logger(LoggingHandler("nobody"))
    logger.info("to nobody")
    err = capsys.readouterr().err
    assert ", in handle\n    self.emit(record)\n" in err and "LookupError: no Logger named 'nobody' is alive" in err


def test_a_failure_in_an_emit_called_from_no_python_code_is_reported_as_the_standard_handlers_report_it():
    # An exit callback runs with no Python frame on the stack: the standard
    # handleError walks out of the failure's innermost frame (a Python
    # emit's own) and, finding nothing further out, names the record's line.
    result = run_python("""
        import atexit, logging
        from zelto.scribalt.scribalt import Logger, LoggingHandler, PyLogHandler

        Logger("exit", handlers=[], set_default=True, intercept_stdlib_logging=False)
        for handler in (LoggingHandler("nobody"), PyLogHandler(0)):
            atexit.register(handler.emit, logging.makeLogRecord(
                {"levelno": 20, "msg": "at exit \\udcff", "filename": "app.py", "lineno": 7}))
    """)
    reports = result.stderr.split("--- Logging error ---\n")
    assert len(reports) == 3 and reports[0] == "", result.stderr
    errors = ["UnicodeEncodeError", "LookupError: no Logger named 'nobody' is alive"]  # exit callbacks: last first
    for report, error in zip(reports[1:], errors):
        assert error in report and "Call stack:\nLogged from file app.py, line 7\n" in report, report
    assert "tb_frame" not in result.stderr and "Exception ignored" not in result.stderr


def test_a_sink_that_cannot_write_is_reported_by_handle_error(tmp_path, capsys, monkeypatch):
    lost = []
    monkeypatch.setattr(sys, "unraisablehook", lost.append)
    full = Target(tmp_path, filename="/dev/full")
    logger = standard_logger(LoggingHandler(full.name))
    logger.error("nowhere to go")
    err = capsys.readouterr().err
    assert err.startswith("--- Logging error ---\n") and "Message: 'nowhere to go'" in err
    # The sink keeps the record; the Logger's end tries it once more, and
    # reports it as lost for good.
    del full
    [report] = lost
    assert isinstance(report.exc_value, OSError) and report.exc_value.errno == errno.ENOSPC
    assert report.object == "zelto.scribalt.scribalt.Logger.__dealloc__"


@pytest.mark.parametrize("error", [RecursionError("deep"), KeyboardInterrupt()])
def test_recursion_errors_and_what_is_no_exception_propagate_as_from_the_standard_handlers(tmp_path, error):
    target = Target(tmp_path)
    logger = standard_logger(LoggingHandler(target.name))
    with pytest.raises(type(error)):
        logger.error(Unprintable(error))


class Replacing:
    """A filter that hands on a record of its own (a filter may since 3.12)."""

    def filter(self, record):
        return logging.makeLogRecord({"levelno": record.levelno, "msg": f"replaced {record.msg}"})


FILTERS = {
    "none": [],
    "a callable that passes": [lambda record: True],
    "a filter that drops": [logging.Filter("elsewhere")],
    "one passes, one drops": [lambda record: 1, lambda record: record.msg != "kept"],
    "a filter that replaces the record": [Replacing()],
}


@pytest.mark.parametrize("filters", FILTERS.values(), ids=FILTERS)
def test_handle_filters_and_answers_as_the_standard_handlers_do(tmp_path, filters):
    target = Target(tmp_path)
    handler, standard = LoggingHandler(target.name), Recorded()
    for each in (handler, standard):
        each.filters[:] = filters
    record = logging.makeLogRecord({"levelno": 20, "name": "app", "msg": "kept"})
    answered, expected = handler.handle(record), standard.handle(record)
    if isinstance(expected, logging.LogRecord):
        assert isinstance(answered, logging.LogRecord) and answered.msg == expected.msg
        assert (answered is record) == (expected is record)
    else:
        assert answered is expected
    assert target.lines() == [f"info|{kept.msg}" for kept in standard.records]


class LockWatcher(logging.Formatter):
    """Says, for each record it formats, whether the handler's lock was held."""

    def __init__(self, handler):
        super().__init__()
        self.handler, self.held = handler, []

    def format(self, record):
        lock = self.handler.lock
        self.held.append(lock is None or getattr(lock, "held", None) or lock._is_owned())
        return record.getMessage()


class CountingLock:
    def __init__(self):
        self.held, self.calls = False, []

    def acquire(self):
        self.held = True
        self.calls.append("acquire")

    def release(self):
        self.held = False
        self.calls.append("release")

    __enter__ = acquire

    def __exit__(self, *exc_info):
        self.release()


@pytest.mark.parametrize("lock", ["its own", "an RLock", "replaced", "None"])
def test_handle_holds_the_handlers_lock_around_emit_as_the_standard_handlers_do(tmp_path, lock):
    target = Target(tmp_path)
    handler, standard = LoggingHandler(target.name), Recorded()
    handler.setFormatter(LockWatcher(handler))
    if lock == "an RLock":
        handler.lock = threading.RLock()
    elif lock != "its own":
        handler.lock = standard.lock = CountingLock() if lock == "replaced" else None
    record = logging.makeLogRecord({"levelno": 20, "msg": "locked"})
    try:
        standard.handle(record)
    except Exception as error:  # `with None:` since 3.13
        with pytest.raises(type(error)):
            handler.handle(record)
        return
    handler.handle(record)
    assert handler.formatter.held == [True] and target.lines() == ["info|locked"]
    if lock == "replaced":
        assert handler.lock.calls == ["acquire", "release"] * 2 and not handler.lock.held
    elif lock != "None":
        assert not handler.lock._is_owned()


def wrap_counting(monkeypatch, owner, name, calls):
    original = getattr(owner, name)

    def wrapper(*args):
        calls.append(name)
        return original(*args)

    monkeypatch.setattr(owner, name, wrapper)


def a_subclass_overriding(name):
    def make(handler, monkeypatch, calls):
        subclass = type("Overriding", (LoggingHandler,), {})
        wrap_counting(monkeypatch, subclass, name, calls)
        handler.__class__ = subclass

    return make


REPLACED_PARTS = {
    **{f"the handler's own {name}": lambda h, mp, calls, name=name: wrap_counting(mp, h, name, calls)
       for name in ("emit", "filter", "acquire", "release")},
    **{f"a subclass's {name}": a_subclass_overriding(name) for name in ("emit", "filter", "acquire", "release")},
    "Handler.handle patched": lambda h, mp, calls: wrap_counting(mp, logging.Handler, "handle", calls),
    "Filterer.filter patched": lambda h, mp, calls: wrap_counting(mp, logging.Filterer, "filter", calls),
    "Handler.acquire patched": lambda h, mp, calls: wrap_counting(mp, logging.Handler, "acquire", calls),
}


@pytest.mark.parametrize("replace", REPLACED_PARTS.values(), ids=REPLACED_PARTS)
def test_handle_calls_what_replaces_a_part_of_the_standard_handle(tmp_path, monkeypatch, replace):
    target = Target(tmp_path)
    handler = LoggingHandler(target.name)

    def handle(message):
        handler.handle(logging.makeLogRecord({"levelno": 20, "msg": message}))

    handle("first")
    calls = []
    replace(handler, monkeypatch, calls)
    # What logging's own handle() calls of the replaced part (from 3.13 on it
    # holds the lock by `with self.lock:`, calling neither acquire nor release).
    logging.Handler.handle(handler, logging.makeLogRecord({"levelno": 20, "msg": "standard"}))
    standard_calls, calls[:] = list(calls), []
    handle("second")
    assert calls == standard_calls and target.lines() == ["info|first", "info|standard", "info|second"]
    monkeypatch.undo()
    handle("third")
    assert calls == standard_calls and target.lines()[-1] == "info|third"


def test_a_format_that_returns_no_str_is_reported(tmp_path, capsys):
    class Bytes(LoggingHandler):
        def format(self, record):
            return b"bytes"

    target = Target(tmp_path)
    standard_logger(Bytes(target.name)).info("x")
    assert "TypeError: format() returned bytes, not str" in capsys.readouterr().err


def test_raise_exceptions_off_keeps_failures_quiet(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(logging, "raiseExceptions", False)
    target = Target(tmp_path)
    standard_logger(LoggingHandler(target.name)).error("%d", "x")
    assert capsys.readouterr().err == ""


# ---- flush and close ------------------------------------------------------------------------------


def test_close_flushes_the_fast_mode_and_leaves_the_handler_writing(tmp_path):
    target = Target(tmp_path)
    target.logger.set_flush_policy(Level.OFF, 60.0)  # every record waits
    handler = LoggingHandler(target.name)
    logger = standard_logger(handler)
    logger.info("waits")
    assert target.lines() == []
    handler.flush()
    assert target.lines() == ["info|waits"]
    logger.info("waits again")
    handler.close()
    assert target.lines() == ["info|waits", "info|waits again"]
    logger.info("after close")
    target.logger.flush()
    assert target.lines()[-1] == "info|after close"


def test_flush_of_a_handler_whose_logger_is_gone_does_nothing():
    handler = LoggingHandler(f"gone-{next(_numbers)}")
    handler.flush()
    handler.close()


# ---- capture_logging ----------------------------------------------------------------------------


@pytest.fixture
def root_logger():
    """The root logger, as it was afterwards."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    yield root
    root.handlers[:] = handlers
    root.setLevel(level)


def test_capture_logging_joins_the_root_logger_once_and_leaves_the_rest_alone(tmp_path, root_logger):
    other = Recorded()
    root_logger.addHandler(other)
    root_logger.setLevel(logging.WARNING)
    target = Target(tmp_path, pattern="%n|%l|%v")
    handler = capture_logging(target.name)
    assert type(handler) is LoggingHandler and handler.logger == target.name
    assert capture_logging(target.name) is handler
    assert root_logger.handlers.count(handler) == 1 and other in root_logger.handlers
    assert root_logger.level == logging.WARNING
    logging.getLogger("lib").info("below the root's level")
    logging.getLogger("lib").warning("to both")
    assert target.lines() == ["lib|warning|to both"]
    assert [record.getMessage() for record in other.records] == ["to both"]
    root_logger.removeHandler(handler)
    logging.getLogger("lib").warning("undone")
    assert target.lines() == ["lib|warning|to both"]


def test_capture_logging_sets_the_level_and_replaces_handlers_only_when_asked(tmp_path, root_logger):
    class Watched(Recorded):
        closed = False

        def close(self):
            self.closed = True
            super().close()

    other = Watched()
    root_logger.addHandler(other)
    handler = capture_logging(level=logging.DEBUG, replace=True)
    assert root_logger.handlers == [handler] and root_logger.level == logging.DEBUG
    assert handler.logger is None and not other.closed
    target = Target(tmp_path)
    assert capture_logging(target.name) is not handler  # another target: another handler
    assert capture_logging(level="INFO") is handler and root_logger.level == logging.INFO


@pytest.mark.parametrize("target", ["None", "'app'"])
def test_capture_logging_after_a_takeover_takes_the_place_of_its_handler(tmp_path, target):
    # set_default=True made a PyLogHandler the root's handler: left there, it
    # would write every record into the same sinks a second time.
    result = run_python(f"""
        import io, logging
        from zelto.scribalt.scribalt import FileHandler, Logger, PyLogHandler, capture_logging

        app = Logger("app", handlers=[FileHandler({str(tmp_path / "app.log")!r}, pattern="%n %v")], set_default=True)
        root = logging.getLogger()
        takeover = root.handlers[0]
        closed = []
        takeover.close = lambda: closed.append(takeover)
        other = logging.StreamHandler(io.StringIO())
        root.addHandler(other)
        handler = capture_logging({target}, level=logging.INFO)
        assert root.handlers == [other, handler] and not closed, root.handlers
        logging.getLogger("lib").info("once")
        assert other.stream.getvalue() == "once\\n"
    """)
    assert (tmp_path / "app.log").read_text() == "lib once\n"


def test_threads_capturing_at_once_add_one_handler(root_logger):
    barrier = threading.Barrier(8)
    handlers = []

    def capture():
        barrier.wait()
        handlers.append(capture_logging("together"))

    threads = [threading.Thread(target=capture) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len({id(handler) for handler in handlers}) == 1
    assert [h for h in root_logger.handlers if isinstance(h, LoggingHandler)] == handlers[:1]


@pytest.mark.parametrize("call, error, message", [
    (lambda: capture_logging(1), TypeError, "Argument 'logger' has incorrect type (expected str, got int)"),
    (lambda: capture_logging(None, "INFO"), TypeError, "capture_logging() takes at most 1 positional argument (2 given)"),
    (lambda: capture_logging(level="LOUD", replace=True), ValueError, "Unknown level: 'LOUD'"),
])
def test_capture_logging_refuses_bad_arguments_and_changes_nothing(root_logger, call, error, message):
    handlers, level = root_logger.handlers[:], root_logger.level
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
    assert (root_logger.handlers, root_logger.level) == (handlers, level)


TYPICAL_PROGRAM = """
import io, json, logging, sys
from zelto.scribalt.scribalt import FileHandler, Logger, capture_logging

class Indented(logging.Formatter):
    def formatException(self, exc_info):
        return "    " + super().formatException(exc_info).replace("\\n", "\\n    ")

class Kept(logging.Handler):
    records = []
    def emit(self, record):
        self.records.append(sorted((key, str(value)) for key, value in vars(record).items()
                                   if key not in ("created", "msecs", "relativeCreated", "thread", "process",
                                                  "exc_info")))

root = logging.getLogger()
root.setLevel(logging.INFO)
if open(sys.argv[2]).read() == "captured":
    zelto = Logger("zelto", handlers=[FileHandler(sys.argv[1], pattern="%n %l %v")])
    capture_logging("zelto")  # the first handler of the root logger
streams = {"indented": io.StringIO(), "plain": io.StringIO()}
for name, formatter in [("indented", Indented("%(name)s %(message)s")), ("plain", None)]:
    handler = logging.StreamHandler(streams[name])
    handler.setFormatter(formatter)
    root.addHandler(handler)
root.addHandler(Kept())
db = logging.getLogger("app.db")
logging.getLogger("app").info("started %s", "now")
db.debug("below the level")
try:
    {}["key"]
except KeyError:
    db.exception("lookup failed")
logging.getLogger("app.web").warning("slow", stack_info=True)
db.error("done", extra={"user": "ada"})
print(json.dumps({**{name: stream.getvalue() for name, stream in streams.items()}, "records": Kept.records}))
"""


def test_the_programs_own_handlers_receive_the_same_with_capture_logging(tmp_path):
    path, mode, script = tmp_path / "zelto.log", tmp_path / "mode", tmp_path / "program.py"
    script.write_text(TYPICAL_PROGRAM)

    def run(how):
        mode.write_text(how)  # the same command both times: a stack shows it
        return json.loads(run_python(f"import runpy, sys; sys.argv = ['', {str(path)!r}, {str(mode)!r}]; "
                                     f"runpy.run_path({str(script)!r})").stdout)

    alone, captured = run("alone"), run("captured")
    assert captured == alone
    assert "\n    Traceback" in alone["indented"]  # the custom formatException was not preempted
    lines = path.read_text().splitlines()
    assert lines[0] == "app info started now"
    assert lines[1] == "app.db error lookup failed" and lines[2] == "Traceback (most recent call last):"
    assert "app.web warning slow" in lines and lines[-1] == "app.db error done"


# ---- writing: durability, the GIL, fork ---------------------------------------------------------


def test_a_record_is_the_operating_systems_when_the_logging_call_returns(tmp_path):
    result = run_python(f"""
        import logging, os
        from zelto.scribalt.scribalt import FileHandler, Logger, capture_logging

        zelto = Logger("zelto", handlers=[FileHandler({str(tmp_path / "z.log")!r}, pattern="%v")])
        capture_logging("zelto", level=logging.INFO)
        logging.info("kept")
        os._exit(3)
    """, check=False)
    assert result.returncode == 3
    assert (tmp_path / "z.log").read_text() == "kept\n"


@pytest.mark.parametrize("policy", ["", "zelto.set_flush_policy(Level.OFF, 0.05)"], ids=["durable", "fast"])
def test_forks_while_threads_log_through_the_handler_write_no_record_twice(tmp_path, policy):
    result = run_python(f"""
        import logging, os, sys, threading
        from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler

        zelto = Logger("forked", handlers=[FileHandler({str(tmp_path / "f.log")!r}, pattern="%v")])
        {policy}
        logger = logging.getLogger("app")
        logger.addHandler(LoggingHandler("forked"))
        logger.setLevel(logging.INFO)
        stop = threading.Event()
        counts = []

        def writer(number):
            i = 0
            while not stop.is_set():
                logger.info("parent %d %d", number, i)
                i += 1
            counts.append((number, i))

        writers = [threading.Thread(target=writer, args=(n,)) for n in range(3)]
        for thread in writers:
            thread.start()
        for child in range(30):
            pid = os.fork()
            if pid == 0:
                logger.warning("child %d", child)
                sys.exit(0)
            assert os.waitpid(pid, 0)[1] == 0
        stop.set()
        for thread in writers:
            thread.join()
        print(" ".join(f"{{n}}:{{c}}" for n, c in counts))
    """, timeout=240)
    counts = dict(pair.split(":") for pair in result.stdout.split())
    expected = sorted([f"parent {n} {i}" for n, c in counts.items() for i in range(int(c))]
                      + [f"child {n}" for n in range(30)])
    assert sorted((tmp_path / "f.log").read_text().splitlines()) == expected


def test_threads_writing_through_handlers_and_level_methods_together_keep_every_record_whole(tmp_path):
    # Run under AddressSanitizer by scripts/run-sanitized: the GIL is let go
    # while records that point into Python objects are written.
    target = Target(tmp_path, pattern="%n %t %v")
    handler = LoggingHandler(target.name)
    handler.setFormatter(logging.Formatter("%(message)s"))
    plain = standard_logger(LoggingHandler(target.name))
    formatted = standard_logger(handler)
    barrier = threading.Barrier(6)

    def work(number):
        barrier.wait()
        for i in range(500):
            (plain if number % 3 else formatted).info("%d %d %s", number, i, "x" * (i % 200))
            if number == 0:
                target.logger.info(f"direct {i}")

    workers = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    lines = target.lines()
    assert len(lines) == 6 * 500 + 500
    records = sorted(tuple(map(int, line.split()[2:4])) for line in lines if not line.startswith(target.name))
    assert records == [(n, i) for n in range(6) for i in range(500)]
    for line in lines:
        if not line.startswith(target.name):
            _, _, number, i, *rest = line.split(" ")
            assert rest == ["x" * (int(i) % 200)]


def test_a_target_replaced_and_dropped_while_threads_write_to_it_loses_no_record(tmp_path, capsys):
    # Run under AddressSanitizer by scripts/run-sanitized: a Logger dropped
    # while other threads write to its sinks without the GIL.
    name = f"replaced-{next(_numbers)}"
    files = []

    def replace_target():
        files.append(tmp_path / f"{name}-{len(files)}.log")
        return Logger(name, handlers=[FileHandler(str(files[-1]), pattern="%v")])  # the one before is dropped

    target = replace_target()
    writing = threading.Thread(target=log_from_threads, args=(standard_logger(LoggingHandler(name)),),
                               kwargs={"records": 2000})
    writing.start()
    while writing.is_alive() and len(files) < 200:
        target = replace_target()
        time.sleep(0.0005)  # the writers' turn
    writing.join()
    del target
    assert capsys.readouterr().err == ""
    written = [path.read_text().splitlines() for path in files]
    assert sum(1 for lines in written if lines) > 1  # the records went to several targets
    assert sorted(sum(written, [])) == sorted(f"worker {n} record {i}" for n in range(4) for i in range(2000))


def test_the_module_namespace_holds_the_new_names():
    assert scribalt.LoggingHandler is LoggingHandler and scribalt.capture_logging is capture_logging
