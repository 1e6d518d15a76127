"""Logger's habits of the standard library: warning(), exception(), and the
read-only name and level."""

import gc
import logging
import sys

import pytest

from zelto.scribalt import scribalt
from zelto.scribalt.scribalt import FileHandler, Level, Logger


def file_output(tmp_path, write, *, level=Level.TRACE, pattern="%v"):
    """Builds a logger on one file sink, runs write(logger), returns the file's text once the logger is gone."""
    path = tmp_path / "out.log"
    logger = Logger("names", level, handlers=[FileHandler(str(path), pattern=pattern, overwrite=True)])
    try:
        write(logger)
    finally:
        del logger
        gc.collect()
    return path.read_text(encoding="utf-8")


def stdlib_text(message, exc_info):
    """What logging's default Formatter makes of logger.exception(message)."""
    record = logging.makeLogRecord({"msg": message, "levelno": logging.ERROR, "exc_info": exc_info})
    return logging.Formatter("%(message)s").format(record)


@pytest.mark.parametrize("call", [
    lambda log: log.warning("w"),
    lambda log: log.warning("w", 31),
    lambda log: log.warning(msg="w", fg_color=31, bg_color=44, effect=1),
])
def test_warning_is_warn(tmp_path, call):
    assert file_output(tmp_path, call, pattern="%l %v") == "warning w\n"


def test_warning_checks_its_arguments_as_warn_does():
    log = Logger("names", handlers=[FileHandler("/dev/null")])
    with pytest.raises(TypeError, match=r"^warning\(\)"):
        log.warning()
    with pytest.raises(TypeError, match="msg"):
        log.warning(b"bytes")
    with pytest.raises(AttributeError, match="encode"):
        log.warning(None)


def raise_chained():
    try:
        {}["missing"]
    except KeyError as cause:
        raise ValueError("bad\nvalue") from cause


@pytest.mark.parametrize("message", ["failed", "ends with a newline\n", ""])
def test_exception_appends_the_handled_traceback_as_the_standard_library_does(tmp_path, message):
    captured = []

    def write(log):
        try:
            raise_chained()
        except ValueError:
            captured.append(stdlib_text(message, sys.exc_info()))
            log.exception(message)

    text = file_output(tmp_path, write, pattern="%l|%v")
    assert text == f"error|{captured[0]}\n"
    assert "The above exception was the direct cause" in text


def test_exception_outside_an_except_block_says_so_as_the_standard_library_does(tmp_path):
    text = file_output(tmp_path, lambda log: log.exception("no exception"))
    assert text == stdlib_text("no exception", (None, None, None)) + "\n" == "no exception\nNoneType: None\n"


def test_a_disabled_exception_formats_no_traceback(tmp_path, monkeypatch):
    class Unusable:
        def __getattr__(self, name):
            raise AssertionError("the traceback was formatted")

    monkeypatch.setattr(scribalt, "traceback", Unusable())

    def write(log):
        try:
            raise KeyError("x")
        except KeyError:
            log.exception("below the level")

    assert file_output(tmp_path, write, level=Level.CRITICAL) == ""
    with pytest.raises(AttributeError, match="encode"):  # the message is checked first, as everywhere
        Logger("names", Level.OFF, handlers=[FileHandler("/dev/null")]).exception(None)


@pytest.mark.parametrize("arguments, name, level", [
    (("app",), "app", Level.TRACE),
    (("app.db", Level.WARN), "app.db", Level.WARN),
    (("ünïcode", 2), "ünïcode", Level.INFO),
    (("", Level.OFF), "", Level.OFF),
    (("std", 20), "std", Level.OFF),  # the standard library's INFO is above OFF: nothing is written
])
def test_name_and_level_are_the_built_loggers(arguments, name, level):
    log = Logger(*arguments, handlers=[FileHandler("/dev/null")])
    assert (log.name, log.level) == (name, level)
    assert type(log.level) is Level


@pytest.mark.parametrize("attribute", ["name", "level"])
def test_name_and_level_are_read_only(attribute):
    log = Logger("fixed", Level.INFO, handlers=[FileHandler("/dev/null")])
    with pytest.raises(AttributeError):
        setattr(log, attribute, "other")
    with pytest.raises(AttributeError):
        delattr(log, attribute)
    assert (log.name, log.level) == ("fixed", Level.INFO)
