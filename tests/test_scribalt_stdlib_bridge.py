"""PyLogHandler and the redirection of the standard logging root logger.

Records go to the process default logger, so every scenario runs in a child
interpreter whose default logger writes to a file (or to its console).
"""

import json
import logging
import traceback

import pytest

from conftest import run_python
from zelto.scribalt.scribalt import PyLogHandler

SETUP = """
import gc, json, logging, sys, traceback
from zelto.scribalt import scribalt
from zelto.scribalt.scribalt import Logger, FileHandler, PyLogHandler

def close_default():
    # Another default lets the file logger go, which closes its file.
    global default
    Logger("closer", handlers=[], set_default=True, intercept_stdlib_logging=False)
    del default
    gc.collect()

default = Logger("main", handlers=[FileHandler(sys.argv[1], pattern=sys.argv[2])], set_default=True,
                 intercept_stdlib_logging={intercept})
"""


def bridged(tmp_path, body, *, pattern="%l|%v", intercept=True):
    """Runs `body` after making a file logger the default; returns the file's text."""
    path = tmp_path / "bridge.log"
    script = tmp_path / "script.py"
    script.write_text(SETUP.format(intercept=intercept) + body + "\nclose_default()\n")
    run_python(f"import runpy, sys; sys.argv = ['', {str(path)!r}, {pattern!r}]; "
               f"runpy.run_path({str(script)!r}, run_name='__main__')")
    return path.read_text()


# ---- the handler class ---------------------------------------------------------------


def test_handler_class_and_its_thresholds():
    handler = PyLogHandler(7)
    assert isinstance(handler, logging.Handler)
    assert PyLogHandler.__bases__ == (logging.Handler,)
    assert (PyLogHandler.__module__, PyLogHandler.__qualname__) == ("zelto.scribalt.scribalt", "PyLogHandler")
    assert handler.level == 7
    assert (handler._debug, handler._info, handler._warn, handler._error, handler._critical) == (10, 20, 30, 40, 50)
    assert PyLogHandler.__init__.__doc__ == "PyLogHandler.__init__(self, int level) -> None"
    assert PyLogHandler.emit.__doc__ == "PyLogHandler.emit(self, record)"
    assert handler.emit.__self__ is handler  # bound like a method
    assert PyLogHandler(level=3).level == 3


@pytest.mark.parametrize("args, error, message", [
    ((), TypeError, "__init__() takes exactly 1 positional argument (0 given)"),
    ((1, 2), TypeError, "__init__() takes exactly 1 positional argument (2 given)"),
    (("10",), TypeError, None),
    ((2 ** 31,), OverflowError, None),
])
def test_handler_refuses_bad_levels_before_anything_is_set(args, error, message):
    handler = PyLogHandler.__new__(PyLogHandler)
    with pytest.raises(error) as info:
        handler.__init__(*args)
    if message is not None:
        assert str(info.value) == message
    assert not hasattr(handler, "_debug") and not hasattr(handler, "level")


def test_emit_refuses_a_bad_call():
    with pytest.raises(TypeError, match=r"^emit\(\) takes exactly 1 positional argument \(0 given\)$"):
        PyLogHandler(0).emit()


# ---- level mapping -----------------------------------------------------------------------


def test_level_mapping(tmp_path):
    levels = [1, 5, 9, 10, 19, 20, 25, 30, 35, 40, 49, 50, 100]
    text = bridged(tmp_path, f"""
log = logging.getLogger("mapping")
log.setLevel(1)
log.addHandler(PyLogHandler(1))
log.propagate = False
for number in {levels!r}:
    log.log(number, str(number))
""")
    assert text.splitlines() == [
        "trace|1", "trace|5", "trace|9", "debug|10", "debug|19", "info|20", "info|25", "warning|30",
        "warning|35", "error|40", "error|49", "critical|50", "critical|100"]


def test_changed_thresholds_are_read_per_record(tmp_path):
    text = bridged(tmp_path, """
log = logging.getLogger("thresholds")
handler = PyLogHandler(0)
log.addHandler(handler)
log.setLevel(1)
log.propagate = False
log.info("before")
handler._info = 25
log.info("after")
handler._critical = 15
log.info("critical now")
""")
    assert text.splitlines() == ["info|before", "debug|after", "critical|critical now"]


def test_records_below_debug_are_written_at_trace(tmp_path):
    # A level-0 record passes a handler at 0 only on a logger that is itself at 0
    # (which defers to its parents), so the record is handed to emit directly.
    text = bridged(tmp_path, """
handler = PyLogHandler(0)
handler.handle(logging.LogRecord("direct", 0, __file__, 1, "zero", None, None))
""")
    assert text == "trace|zero\n"


# ---- the redirection -----------------------------------------------------------------


def test_redirected_root_writes_to_the_default_logger(tmp_path):
    text = bridged(tmp_path, """
logging.debug("debug %s", 1)
logging.warning("warned")
logging.log(5, "below DEBUG never reaches the handler")
logging.getLogger("child").error("from a child")
""")
    assert text.splitlines() == ["debug|debug 1", "warning|warned", "error|from a child"]


def test_redirection_replaces_every_root_handler_without_closing_it():
    result = run_python("""
        import json, logging
        from zelto.scribalt.scribalt import Logger, PyLogHandler

        class Watched(logging.Handler):
            closed = False
            def close(self):
                Watched.closed = True
                super().close()

        user = Watched()
        logging.getLogger().addHandler(user)
        other = logging.getLogger("other")
        other.addHandler(logging.NullHandler())
        Logger("one", set_default=True)
        first = logging.getLogger().handlers[0]
        Logger("two", set_default=True)
        root = logging.getLogger()
        print(json.dumps([[type(h).__name__ for h in root.handlers], root.handlers[0] is first,
                          root.handlers[0].level, root.level, Watched.closed, len(other.handlers)]))
    """)
    assert json.loads(result.stdout) == [["PyLogHandler"], False, 10, 10, False, 1]


def test_records_follow_a_replaced_default(tmp_path):
    other = tmp_path / "other.log"
    text = bridged(tmp_path, f"""
logging.info("first")
replacement = Logger("other", handlers=[FileHandler({str(other)!r}, pattern="%n %v")], set_default=True,
                     intercept_stdlib_logging=False)
logging.info("second")
""")
    assert text == "info|first\n"
    assert other.read_text() == "other second\n"


# ---- record text ---------------------------------------------------------------------


def test_exception_text_follows_the_message(tmp_path):
    text = bridged(tmp_path, """
def fail():
    1 / 0
try:
    fail()
except ZeroDivisionError:
    expected = traceback.format_exc()
    logging.exception("boom %d", 7)
with open(sys.argv[1] + ".expected", "w") as f:
    f.write(expected)
""", pattern="%v")
    expected = (tmp_path / "bridge.log.expected").read_text()
    assert expected.startswith("Traceback") and expected.endswith("ZeroDivisionError: division by zero\n")
    assert text == "boom 7\n" + expected  # no blank line after the traceback


def test_empty_exc_info_and_stack_text_in_order(tmp_path):
    text = bridged(tmp_path, """
logging.error("none", exc_info=(None, None, None))
try:
    raise KeyError("k")
except KeyError as e:
    logging.error("both", exc_info=[type(e), e, e.__traceback__], stack_info=True)
logging.warning("stack only", stack_info=True)
""", pattern="[%v]")
    none_text = "".join(traceback.format_exception(None, None, None)).rstrip("\n")
    assert text.startswith(f"[none\n{none_text}]\n[both\nTraceback (most recent call last):\n")
    both = text.split("[both\n", 1)[1].split("]\n[stack only", 1)[0]
    exception_part, stack_part = both.split("KeyError: 'k'\n", 1)
    assert stack_part.startswith("Stack (most recent call last):\n")
    stack_only = text.split("[stack only\n", 1)[1]
    assert stack_only.startswith("Stack (most recent call last):\n") and stack_only.endswith("]\n")


def test_record_text_follows_the_default_formatter_and_exc_text(tmp_path):
    # The cases shared with LoggingHandler's tests: exc_text is the traceback
    # when set, and no section leaves a blank line behind it.
    text = bridged(tmp_path, """
import logging_record_cases
handler = PyLogHandler(0)
cases = logging_record_cases.cases()
for _, record, _ in cases:
    handler.handle(record)
""", pattern="[%v]")
    from logging_record_cases import cases
    assert text == "".join(f"[{expected}]\n" for _, _, expected in cases())

def test_a_message_made_by_the_args_own_rmod_is_encoded_by_its_own_encode(tmp_path):
    # getMessage() gives `msg % args`, which args of a str subclass make with their __rmod__: its
    # result is encoded as `getMessage().encode()` encodes it, or the failure goes to handleError.
    text = bridged(tmp_path, """
class Loud(str):
    def encode(self, *args, **kwargs):
        return b"loud"

class Args(str):
    def __rmod__(self, msg):
        return {"loud": Loud(msg), "bytes": b"bytes, which have no encode()"}[str(self)]

handler = logging.getLogger().handlers[0]
reported = []
handler.handleError = lambda record: reported.append(type(sys.exc_info()[1]).__name__)
for args in ("loud", "bytes"):
    handler.handle(logging.makeLogRecord({"msg": "quiet %s", "args": Args(args), "levelno": logging.ERROR}))
logging.error("reported: %s", reported)
""", pattern="%v")
    assert text == "loud\nreported: ['AttributeError']\n"



def test_text_is_cut_at_the_first_nul_with_what_follows(tmp_path):
    text = bridged(tmp_path, """
try:
    1 / 0
except ZeroDivisionError:
    logging.exception("cut\\0here")
logging.warning("whole")
""", pattern="%v")
    assert text == "cut\nwhole\n"


def test_no_escape_sequences_on_consoles():
    result = run_python("""
        import logging
        from zelto.scribalt.scribalt import Logger, BasicConsoleHandler, StderrHandler
        Logger("console", handlers=[BasicConsoleHandler(color=True, pattern="%v"),
                                    StderrHandler(color=True, pattern="%v")], set_default=True)
        logging.error("plain")
    """)
    assert (result.stdout, result.stderr) == ("plain\n", "plain\n")


# ---- caller location ----------------------------------------------------------------------


def test_location_is_the_function_that_called_logging(tmp_path):
    (tmp_path / "imported.py").write_text("import logging\nlogging.getLogger(__name__).info('at import')\n")
    call = '    logging.getLogger(__name__).info("in g")'
    body = f"""
def g():
{call}

def h():
    g()

h()
sys.path.insert(0, {str(tmp_path)!r})
import imported
"""
    text = bridged(tmp_path, body, pattern="%g:%#:%! %v")
    line = (SETUP.format(intercept=True) + body).splitlines().index(call) + 1
    in_g, at_import = text.splitlines()
    assert in_g == f"script.py:{line}:g in g"
    # Module-level code is passed over: an import reports the import machinery.
    filename, _, rest = at_import.partition(":")
    assert "importlib" in filename and not rest.endswith(":<module> at import")


# ---- failures ------------------------------------------------------------------------------


def test_emit_failures_go_to_handle_error_and_the_logging_call_goes_on():
    result = run_python("""
        import json, logging, sys
        from zelto.scribalt import scribalt
        from zelto.scribalt.scribalt import Logger

        Logger("failing", handlers=[], set_default=True)
        handler = logging.getLogger().handlers[0]
        passed_on = []

        def handle_error(record):
            kind, error, _ = sys.exc_info()  # called while the failure is being handled
            passed_on.append([record.msg, f"{kind.__name__}: {error}"])

        handler.handleError = handle_error
        outcomes = []

        def attempt(call):
            try:
                outcomes.append(call())
            except BaseException as e:
                outcomes.append(f"{type(e).__name__}: {e}")

        attempt(lambda: logging.error("%d", "not a number"))
        attempt(lambda: logging.log(2 ** 31, "too high"))
        handler._warn = object()
        attempt(lambda: logging.warning("uncomparable"))

        class Deep:
            def __le__(self, other):
                raise RecursionError("too deep")

        handler._warn = Deep()
        attempt(lambda: logging.warning("recursion"))  # let through, as logging's own handlers do
        handler._warn = 30
        del scribalt.traceback
        attempt(lambda: logging.error("needs traceback", exc_info=(None, None, None)))
        attempt(lambda: logging.warning("fine"))
        print(json.dumps([outcomes, passed_on, sys.exc_info()[0] is None]))
    """)
    outcomes, passed_on, exc_info_restored = json.loads(result.stdout.splitlines()[-1])
    assert outcomes == [None, None, None, "RecursionError: too deep", None, None]
    assert [record for record, _ in passed_on] == ["%d", "too high", "uncomparable", "needs traceback"]
    errors = [error for _, error in passed_on]
    assert errors[0].startswith("TypeError: %d format")
    assert errors[1].startswith("OverflowError")
    assert errors[2].startswith("TypeError: '>=' not supported")
    assert errors[3] == "NameError: name 'traceback' is not defined"
    assert exc_info_restored


@pytest.mark.parametrize("failure, report", [
    ('logging.warning("report-\\udcff.csv")', "UnicodeEncodeError: 'utf-8' codec can't encode character"),
    ('logging.getLogger().handlers[0].handle(logging.makeLogRecord({"levelno": "high"}))', "TypeError"),
    ('logging.log(2 ** 31, "too high")', "OverflowError"),
    ('logging.error("on a full disk")', "Message: 'on a full disk'"),
], ids=["lone surrogate", "levelno no int", "levelno out of range", "full disk"])
def test_native_failures_are_reported_as_the_standard_handlers_report_theirs(tmp_path, failure, report):
    # The standard handleError prints the failure's traceback and then walks
    # out from its innermost frame to show where the record was logged.
    script = tmp_path / "program.py"
    script.write_text(f"""
import logging
from zelto.scribalt.scribalt import FileHandler, Logger

full = "full disk" in {failure!r}
Logger("failing", handlers=[FileHandler("/dev/full" if full else "/dev/null")], set_default=True)

def caller():
    {failure}  # the line the report shows

caller()
print("went on")
""")
    result = run_python(f"import runpy; runpy.run_path({str(script)!r})")
    assert result.stdout == "went on\n"
    assert result.stderr.startswith("--- Logging error ---\nTraceback (most recent call last):\n")
    assert report in result.stderr and "tb_frame" not in result.stderr
    call_stack = result.stderr.split("Call stack:\n", 1)[1]
    assert "in caller\n" in call_stack and "# the line the report shows" in call_stack


@pytest.mark.parametrize("raise_exceptions", [True, False])
def test_logging_raise_exceptions_decides_whether_a_failure_is_printed(raise_exceptions):
    result = run_python(f"""
        import logging
        from zelto.scribalt.scribalt import Logger

        Logger("failing", handlers=[], set_default=True)
        logging.raiseExceptions = {raise_exceptions}
        logging.error("%d", "not a number")
        print("went on")
    """)
    assert result.stdout.splitlines()[-1] == "went on"
    if raise_exceptions:
        assert "--- Logging error ---" in result.stderr
        assert "TypeError: %d format" in result.stderr
    else:
        assert result.stderr == ""
